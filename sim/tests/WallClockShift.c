/* A wall clock for one process tree: preloaded into a program, it moves the
 * time of day that program reads by the seconds written in the file that
 * WALL_CLOCK_SHIFT_FILE names, read again at every call, so that a test can
 * set a program's clock back or forward while it runs without touching the
 * machine's. The monotonic clocks are left as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long Shift(void)
{
    const char* path = getenv("WALL_CLOCK_SHIFT_FILE");
    long seconds = 0;
    FILE* f = path ? fopen(path, "re") : NULL;
    if (f) {
        if (fscanf(f, "%ld", &seconds) != 1) seconds = 0;
        fclose(f);
    }
    return seconds;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz)
{
    static int (*real)(struct timeval*, void*);
    if (!real) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    int rc = real(tv, tz);
    if (rc == 0) tv->tv_sec += Shift();
    return rc;
}

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    static int (*real)(clockid_t, struct timespec*);
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int rc = real(clock, ts);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec += Shift();
    return rc;
}

time_t time(time_t* out)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
