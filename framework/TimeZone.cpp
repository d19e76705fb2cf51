/*
 * Checks a zone name character by character and then component by component, and hands an accepted
 * name to the C library through the process environment, taking the mutex only once the check has
 * passed.
 */
#include "TimeZone.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

bool CTimeZone::IsZoneName(const char* text)
{
    if (!text || !*text || text[0] == '/' || strlen(text) > 63) return false;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '+' || c == '-' || c == '.' || c == '/';
        if (!ok) return false;
    }
    // No ".." component anywhere.
    const char* p = text;
    // end + 1 steps over the slash: "a/../b" is cut into "a", ".." and "b" and fails at the
    // second, while "a..b" is one component of four characters and passes.
    while (p) {
        const char* end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        p = end ? end + 1 : nullptr;
    }
    return true;
}

int CTimeZone::SetZone(const char* name)
{
    if (!IsZoneName(name)) return -1;
    std::string value = std::string(":") + name;
    std::lock_guard<std::mutex> lock(Lock());
    setenv("TZ", value.c_str(), 1);
    tzset();
    return 0;
}

std::mutex& CTimeZone::Lock()
{
    static std::mutex s_mutex;
    return s_mutex;
}
