#ifndef ENGINE_MPEG4ESVIDEORTPSINK_H
#define ENGINE_MPEG4ESVIDEORTPSINK_H

#include "VideoRTPSink.h"

#include <cstdint>

// MPEG-4 Visual elementary streams over RTP ("MP4V-ES", RFC 6416): header
// frames share a packet with what follows, a VOP ends its packet and may be
// fragmented after other frames; the marker bit is on the last packet of a
// picture. Reads only from an MPEG4VideoStreamFramer.
class MPEG4ESVideoRTPSink : public VideoRTPSink {
public:
    static MPEG4ESVideoRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                          uint32_t rtpTimestampFrequency);

    // "a=fmtp:<pt> profile-level-id=<n>;config=<hex>\r\n"; null until the
    // source has found its configuration.
    const char* ExtraSdpLine() override;

protected:
    MPEG4ESVideoRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                        uint32_t rtpTimestampFrequency);
    ~MPEG4ESVideoRTPSink() override;

    bool AcceptsSource(MediaSource& source) override;
    void FinishFrameInPacket(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
                             struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    bool MayFragmentAfterPacketStart() const override { return true; }
    bool FrameMayFollowOthers(unsigned char*, unsigned) const override { return !m_fVOPIsPresent; }

private:
    bool m_fVOPIsPresent;   // the last frame began a VOP
    char* m_pszFmtpLine;
};

#endif
