/*
 * Narrows the multi-framed RTP sink to audio, handing its construction arguments on unchanged.
 */
#ifndef ENGINE_AUDIORTPSINK_H
#define ENGINE_AUDIORTPSINK_H

#include "MultiFramedRTPSink.h"

// An RTP sink whose SDP media kind is "audio".
class AudioRTPSink : public MultiFramedRTPSink {
public:
    const char* SdpMediaKind() const override { return "audio"; }

protected:
    // Protected, so a sink is made through a derived class; numChannels defaults to one.
    AudioRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType, uint32_t rtpTimestampFrequency,
                 const char* rtpPayloadFormatName, unsigned numChannels = 1)
        : MultiFramedRTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, numChannels)
    {
    }
};

#endif
