/*
 * Sets the machine's clock or, under a root folder, logs the requested time instead.
 */
#include "SysClock.h"
#include "SysPath.h"

#include <cstdio>
#include <string>

int CSysClock::SetTime(const struct timeval* tv)
{
    if (!tv) return -1;
    const char* root = CSysPath::Root();
    if (!root) return settimeofday(tv, nullptr) == 0 ? 0 : -1;

    std::string path = std::string(root) + "/" + RecordName();
    FILE* f = fopen(path.c_str(), "ae");
    if (!f) return -1;
    fprintf(f, "%lld %ld\n", (long long)tv->tv_sec, (long)tv->tv_usec);
    // Buffered text is written out here, so a full disk may first show at fclose.
    return fclose(f) == 0 ? 0 : -1;
}
