#ifndef ENGINE_VIDEORTPSINK_H
#define ENGINE_VIDEORTPSINK_H

#include "MultiFramedRTPSink.h"

// An RTP sink whose SDP media kind is "video"; always one channel.
class VideoRTPSink : public MultiFramedRTPSink {
public:
    const char* SdpMediaKind() const override { return "video"; }

protected:
    VideoRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType, uint32_t rtpTimestampFrequency,
                 const char* rtpPayloadFormatName)
        : MultiFramedRTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, 1)
    {
    }
};

#endif
