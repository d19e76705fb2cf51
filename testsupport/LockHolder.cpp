#include "LockHolder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

CLockHolder::CLockHolder(int holdMs, const std::string& path, EHold hold)
{
    // A program of its own rather than a forked copy of the test, whose
    // other threads may hold the allocator's lock at the fork for ever.
    // Close-on-exec: a program the test starts must not keep the lock alive.
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    const std::string ms = std::to_string(holdMs);
    const char* const argv[] = {LOCK_HOLDER_PATH, path.c_str(), hold == WRITES ? "IMMEDIATE" : "EXCLUSIVE",
                                ms.c_str(), nullptr};
    m_pid = fork();
    if (m_pid == 0) {
        if (dup2(release[0], STDIN_FILENO) == STDIN_FILENO && dup2(ready[1], STDOUT_FILENO) == STDOUT_FILENO)
            execv(argv[0], const_cast<char* const*>(argv));
        _exit(1);
    }
    close(ready[1]);
    close(release[0]);
    m_nRelease = release[1];
    char c;
    if (m_pid < 0 || read(ready[0], &c, 1) != 1) Release();
    close(ready[0]);
}

void CLockHolder::Release()
{
    if (m_nRelease >= 0) close(m_nRelease);
    m_nRelease = -1;
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

CLockHolder::~CLockHolder()
{
    Release();
}
