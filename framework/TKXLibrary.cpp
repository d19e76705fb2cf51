#include "TKXLibrary.h"
#include "MonoClock.h"
#include "SysPath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

CTKXMap<std::string, long> CTKXSystem::sm_mPIDs;

void CTKXStateTimer::Start()
{
    CMonoClock::Now(&m_tsStart);
}

bool CTKXStateTimer::IsHolding() const
{
    if (!IsStarted()) return false;
    struct timespec now;
    CMonoClock::Now(&now);
    time_t end = m_tsStart.tv_sec + m_nDuration;
    return now.tv_sec < end || (now.tv_sec == end && now.tv_nsec < m_tsStart.tv_nsec);
}

void CTKXSuicideTimer::SuicideTimer(int)
{
    // _exit: exit() is not safe in a signal handler and could hang on the
    // very locks that keep the shutdown from finishing.
    _exit(255);
}

long CTKXSystem::ReadPIDFile(const char* name)
{
    if (!name) return -1;
    char path[1024];
    snprintf(path, sizeof(path), "/tmp/%s.pid", name);
    FILE* f = fopen(CSysPath(path), "re");
    if (!f) return -1;
    char line[1024];
    long pid = -1;
    if (fgets(line, sizeof(line), f)) pid = strtol(line, nullptr, 10);
    fclose(f);
    return pid;
}

int CTKXSystem::WritePIDFile(const char* name)
{
    if (!name) return -1;
    char path[1024];
    snprintf(path, sizeof(path), "/tmp/%s.pid", name);
    FILE* f = fopen(CSysPath(path), "we");
    if (!f) return -1;
    int ok = fprintf(f, "%ld", (long)getpid()) > 0;
    return fclose(f) == 0 && ok ? 0 : -1;
}

namespace {

// Whether "/proc/<pid>/stat" names the process name. The kernel keeps at
// most 15 characters of a command name, so a longer name is compared in
// that length; the name must match whole, not be a part of another.
bool ProcessIsNamed(long pid, const char* name)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    FILE* f = fopen(CSysPath(path), "re");
    if (!f) return false;
    char line[128];
    bool named = false;
    if (fgets(line, sizeof(line), f)) {
        // The command name may itself hold parentheses: it ends at the last ')'.
        char* open = strchr(line, '(');
        char* close = strrchr(line, ')');
        if (open && close && close > open) {
            size_t len = (size_t)(close - open - 1);
            size_t want = strlen(name);
            if (want > 15) want = 15;
            named = len == want && strncmp(open + 1, name, len) == 0;
        }
    }
    fclose(f);
    return named;
}

} // namespace

long CTKXSystem::FindPID(const char* name)
{
    if (!name || !*name) return -1;
    auto cached = sm_mPIDs.m_map.find(name);
    if (cached != sm_mPIDs.m_map.end() && ProcessIsNamed(cached->second, name)) return cached->second;

    DIR* dir = opendir(CSysPath("/proc"));
    if (!dir) return -1;
    long found = -1;
    while (struct dirent* e = readdir(dir)) {
        long pid = strtol(e->d_name, nullptr, 10);
        if (pid <= 0) continue;
        if (ProcessIsNamed(pid, name)) {
            found = pid;
            break;
        }
    }
    closedir(dir);
    if (found > 0) sm_mPIDs.Update(name, found);
    return found;
}
