/*
 * Runs outside programs through posix_spawn, with no shell in between. Start picks the program and
 * redirects its descriptors for the public calls; the Run family then collects the exit status
 * with Wait, while Spawn leaves the child for its caller to reap.
 */
#include "SysExec.h"
#include "SysPath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

pid_t CSysExec::Start(const char* const argv[], int stdoutFd, int stdinFd)
{
    if (!argv || !argv[0] || !argv[0][0]) return -1;

    std::string program;
    const char* root = CSysPath::Root();
    if (root) {
        const char* slash = strrchr(argv[0], '/');
        // Just the last part of the name counts: with root "/sim", "/sbin/route" becomes
        // "/sim/bin/route". The child still sees argv[0] as passed.
        program = std::string(root) + "/bin/" + (slash ? slash + 1 : argv[0]);
        if (access(program.c_str(), X_OK) != 0) return -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, stdoutFd);
    }
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, stdinFd);
    }
    pid_t pid = -1;
    char* const* args = const_cast<char* const*>(argv);
    int rc = root ? posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ)
                  : posix_spawnp(&pid, argv[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int CSysExec::Wait(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int CSysExec::Run(const char* const argv[])
{
    pid_t pid = Start(argv, -1);
    return pid < 0 ? -1 : Wait(pid);
}

int CSysExec::RunOutput(const char* const argv[], std::string* out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = Start(argv, fds[1]);
    // The parent's write end must be closed before reading, or read would never report the end of
    // the output.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            if (out) out->append(buf, n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    return Wait(pid);
}

int CSysExec::RunInput(const char* const argv[], const char* inputPath)
{
    if (!inputPath) return -1;
    int fd = open(CSysPath(inputPath), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    pid_t pid = Start(argv, -1, fd);
    close(fd);
    return pid < 0 ? -1 : Wait(pid);
}

pid_t CSysExec::Spawn(const char* const argv[])
{
    return Start(argv, -1);
}
