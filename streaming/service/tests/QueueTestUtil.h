#ifndef QUEUETESTUTIL_H
#define QUEUETESTUTIL_H

// A monotonic clock that the queue tests move by hand, and frame
// descriptors made to order.

#include "FrameDescriptor.h"
#include "MonoClock.h"

#include <cstring>

class CManualMonoClock {
public:
    explicit CManualMonoClock(int64_t startMs = 1000000)
    {
        sm_nNowNs = startMs * 1000000LL;
        CMonoClock::SetSource(NowS);
    }
    ~CManualMonoClock() { CMonoClock::SetSource(nullptr); }
    void SetMs(int64_t ms) { sm_nNowNs = ms * 1000000LL; }
    void AdvanceMs(int64_t ms) { sm_nNowNs += ms * 1000000LL; }
    int64_t Ms() const { return sm_nNowNs / 1000000LL; }
    static void NowS(struct timespec* ts) { *ts = CMonoClock::FromNs(sm_nNowNs); }

private:
    static int64_t sm_nNowNs;
};

// A frame captured at captureMs on the monotonic clock.
inline FrameDescriptor MakeFrame(int32_t sequence, int64_t captureMs, bool key = false, int rank = 0,
                                 uint32_t length = 100)
{
    FrameDescriptor d;
    memset(&d, 0, sizeof(d));
    d.sequence = sequence;
    d.mono.sec = (int32_t)(captureMs / 1000);
    d.mono.nsec = (int32_t)((captureMs % 1000) * 1000000);
    d.keyFrame = key ? 1 : 0;
    d.frameRank = (uint8_t)rank;
    d.length = length;
    return d;
}

#endif
