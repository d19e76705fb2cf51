#include "ChildSignal.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The parent of pid from /proc/<pid>/stat, or -1.
pid_t ParentOf(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return -1;
    char line[512];
    bool read = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!read) return -1;
    // The command name in parentheses may hold anything: the fields follow its last ')'.
    const char* close = strrchr(line, ')');
    char state;
    int ppid;
    if (!close || sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

} // namespace

int CChildSignal::Child(pid_t pid, int sig)
{
    if (pid <= 0) return -1;
    // An unreaped child keeps its number: it cannot name another process.
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0) return -1;
    return kill(pid, sig);
}

int CChildSignal::Descendant(pid_t pid, int sig)
{
    if (pid <= 0) return -1;
    const pid_t self = getpid();
    pid_t at = pid;
    for (int depth = 0; depth < 64 && at > 1; ++depth) {
        at = ParentOf(at);
        if (at == self) return kill(pid, sig);
    }
    return -1;
}
