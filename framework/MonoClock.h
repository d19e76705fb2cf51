#ifndef MONOCLOCK_H
#define MONOCLOCK_H

// The monotonic clock of the services: frame ages, reader activity,
// boosts, timers and waits. A wall-clock step never moves it. Any thread
// reads it; tests put a clock of their own in its place before their
// threads start.

#include <cstdint>
#include <ctime>

class CMonoClock {
public:
    typedef void (*Source)(struct timespec* now);

    static void Now(struct timespec* now)
    {
        if (sm_pfnSource)
            sm_pfnSource(now);
        else
            clock_gettime(CLOCK_MONOTONIC, now);
    }
    static int64_t NowNs()
    {
        struct timespec ts;
        Now(&ts);
        return ToNs(ts);
    }
    static int64_t ToNs(const struct timespec& ts) { return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec; }
    static int64_t ToNs(int32_t sec, int32_t nsec) { return (int64_t)sec * 1000000000LL + nsec; }
    static struct timespec FromNs(int64_t ns)
    {
        struct timespec ts;
        ts.tv_sec = (time_t)(ns / 1000000000LL);
        ts.tv_nsec = (long)(ns % 1000000000LL);
        return ts;
    }

    // Null restores the system clock.
    static void SetSource(Source source) { sm_pfnSource = source; }

private:
    static Source sm_pfnSource;
};

#endif
