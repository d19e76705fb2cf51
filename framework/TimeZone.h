#ifndef TIMEZONE_H
#define TIMEZONE_H

#include <mutex>

// Time-zone names and the process's zone. A name sent by the web front end
// selects a file below "/usr/share/zoneinfo" and nothing else. Setting TZ and
// reading local time (localtime_r, mktime, the C library's timezone and
// daylight) happen under one lock, so no thread reads a zone half changed.
// Thread: any.
class CTimeZone {
public:
    // A zone name below "/usr/share/zoneinfo": not empty, not absolute, no ".."
    // component, at most 63 characters of letters, digits and "_+-./".
    static bool IsZoneName(const char* text);

    // TZ becomes ":" and the name, then tzset; under the lock. 0, or -1 for a
    // name that is not a zone name (nothing changes).
    static int SetZone(const char* name);

    // Held around every local-time computation of a thread that can meet SetZone.
    static std::mutex& Lock();
};

#endif
