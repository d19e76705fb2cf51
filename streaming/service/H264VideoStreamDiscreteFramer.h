#ifndef H264VIDEOSTREAMDISCRETEFRAMER_H
#define H264VIDEOSTREAMDISCRETEFRAMER_H

// The framer between a DeviceSource and the H.264 RTP sink: the source
// hands out whole NAL units already, so each read passes straight through
// into the reader's buffer, and the end of an access unit is what the
// source says of the unit it delivered. Owns the source. Event-loop thread.

#include "engine/H264VideoStreamFramer.h"

class DeviceSource;

class H264VideoStreamDiscreteFramer : public H264VideoStreamFramer {
public:
    static H264VideoStreamDiscreteFramer* createNew(UsageEnvironment& env, DeviceSource* inputSource);

    bool NalUnitEndsFrame() override { return m_fEndsFrame; }

protected:
    H264VideoStreamDiscreteFramer(UsageEnvironment& env, DeviceSource* inputSource);

    void doGetNextFrame() override;

private:
    static void AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);

    DeviceSource* m_pDevice;
    bool m_fEndsFrame;
};

#endif
