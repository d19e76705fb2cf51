#ifndef ENGINE_H264VIDEORTPSINK_H
#define ENGINE_H264VIDEORTPSINK_H

#include "VideoRTPSink.h"

#include <cstdint>

class H264FUAFragmenter;

// H.264 over RTP (RFC 6184, packetization-mode 1): one NAL unit or FU-A
// fragment per packet; the marker bit on the packet that ends an access
// unit, as the framer says. Reads only from an H264VideoStreamFramer.
class H264VideoRTPSink : public VideoRTPSink {
public:
    // profileLevelId: the 24-bit profile-level-id; spropParameterSets: the
    // Base64 parameter sets of the fmtp line.
    static H264VideoRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                       uint32_t profileLevelId, const char* spropParameterSets);

    void StopPlaying() override;
    // "a=fmtp:<pt> packetization-mode=1;profile-level-id=...;sprop-parameter-sets=...\r\n"
    const char* ExtraSdpLine() override { return m_pszFmtpLine; }

protected:
    H264VideoRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType, uint32_t profileLevelId,
                     const char* spropParameterSets);
    ~H264VideoRTPSink() override;

    bool AcceptsSource(MediaSource& source) override;
    bool PullNextFrame() override;
    void FinishFrameInPacket(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
                             struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    bool FrameMayFollowOthers(unsigned char*, unsigned) const override { return false; }
    // A viewer begins at a sequence parameter set or an IDR picture; an
    // access unit goes to TCP viewers whole, at its marker.
    bool PacketBeginsSyncPoint() const override;
    bool PacketEndsFrame() const override { return IsPacketMarked(); }

private:
    H264FUAFragmenter* m_pOurFragmenter;
    char* m_pszFmtpLine;
};

#endif
