#ifndef SYSCLOCK_H
#define SYSCLOCK_H

#include <sys/time.h>

// The one place where a service sets the system clock. On the camera it is
// settimeofday; with ORVIX_ROOT set (the simulated camera and the tests) the
// requested time is only recorded, one line "<seconds> <microseconds>" per
// call appended to "$ORVIX_ROOT/settime.log", and the machine's clock stays.
class CSysClock {
public:
    // 0, or -1 when the clock could not be set (or the record not written).
    static int SetTime(const struct timeval* tv);
    // Name of the record file in the root folder.
    static const char* RecordName() { return "settime.log"; }
};

#endif
