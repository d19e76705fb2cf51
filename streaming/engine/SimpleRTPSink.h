#ifndef ENGINE_SIMPLERTPSINK_H
#define ENGINE_SIMPLERTPSINK_H

#include "MultiFramedRTPSink.h"

// Any payload that goes frame by frame: G.711 and G.726 audio, the program
// stream, analytics records, metadata documents. With the marker rule, for
// media type "video" or "application", the last packet of each frame carries
// the marker bit; audio never does.
class SimpleRTPSink : public MultiFramedRTPSink {
public:
    static SimpleRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                    uint32_t rtpTimestampFrequency, const char* sdpMediaTypeString,
                                    const char* rtpPayloadFormatName, unsigned numChannels = 1,
                                    bool allowMultipleFramesPerPacket = true, bool doNormalMBitRule = true);

    const char* SdpMediaKind() const override { return m_pszSDPMediaTypeString; }

protected:
    SimpleRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType, uint32_t rtpTimestampFrequency,
                  const char* sdpMediaTypeString, const char* rtpPayloadFormatName, unsigned numChannels,
                  bool allowMultipleFramesPerPacket, bool doNormalMBitRule);
    ~SimpleRTPSink() override;

    void FinishFrameInPacket(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
                             struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    bool FrameMayFollowOthers(unsigned char*, unsigned) const override { return m_fAllowMultipleFramesPerPacket; }

private:
    char* m_pszSDPMediaTypeString;
    bool m_fAllowMultipleFramesPerPacket;
    bool m_fSetMBitOnLastFrames;
};

#endif
