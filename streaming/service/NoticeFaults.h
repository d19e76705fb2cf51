#ifndef NOTICEFAULTS_H
#define NOTICEFAULTS_H

// The frame notices that were refused or cut, counted by fault
// (EFrameNoticeFault): the first of each kind is told as a warning, later
// ones are only counted. Message thread.

#include "FrameNotice.h"

#include <functional>

class CNoticeFaults {
public:
    typedef std::function<void(const char* text)> WarnFn;

    explicit CNoticeFaults(WarnFn warn) : m_warn(std::move(warn)) {}

    // One reading of a notice: a fault for each field bounded (a bit of
    // cutMask), then the refusal's fault when refused.
    void CountParse(bool refused, int fault, unsigned cutMask);
    void Count(int fault);
    unsigned Get(int fault) const;

private:
    WarnFn m_warn;
    unsigned m_au[NOTICE_FAULTS] = {};
};

#endif
