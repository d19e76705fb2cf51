#ifndef ENGINE_H264VIDEOSTREAMFRAMER_H
#define ENGINE_H264VIDEOSTREAMFRAMER_H

#include "FramedFilter.h"

// A source of H.264 NAL units (without start codes), one per frame. The
// H.264 RTP sink reads only from such a framer: it needs to know which NAL
// unit ends an access unit to set the RTP marker bit.
class H264VideoStreamFramer : public FramedFilter {
public:
    bool IsH264Framer() const override { return true; }

    // Whether the NAL unit just delivered ends an access unit.
    virtual bool NalUnitEndsFrame() = 0;

protected:
    H264VideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource)
        : FramedFilter(env, inputSource)
    {
    }
};

#endif
