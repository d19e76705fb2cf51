/*
 * Raises the process's soft limit on open files as far as the hard limit allows, and reports what
 * holds afterwards.
 */
#include "OpenFileLimit.h"

rlim_t COpenFileLimit::SoftLimitFor(rlim_t wanted, rlim_t soft, rlim_t hard)
{
    if (soft == RLIM_INFINITY || (soft >= wanted)) return soft;
    // With wanted 4096, soft 1024 and hard 2048 the target is 2048, and Raise returns -1.
    return hard != RLIM_INFINITY && hard < wanted ? hard : wanted;
}

int COpenFileLimit::Raise(rlim_t wanted, rlim_t* soft, rlim_t* hard)
{
    struct rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) return -1;
    const rlim_t target = SoftLimitFor(wanted, now.rlim_cur, now.rlim_max);
    if (target != now.rlim_cur) {
        struct rlimit raised = {target, now.rlim_max};
        // On failure the old soft limit stays in now and is what gets reported.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) now.rlim_cur = target;
    }
    if (soft) *soft = now.rlim_cur;
    if (hard) *hard = now.rlim_max;
    return now.rlim_cur == RLIM_INFINITY || now.rlim_cur >= wanted ? 0 : -1;
}
