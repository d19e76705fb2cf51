/*
 * Sends H.264 NAL units as RTP packets and describes the stream in an SDP fmtp line. The first
 * pull puts a fragmenter between the framer and the base class, so m_pSource then points to the
 * fragmenter and the framer is reached through InputSource(). Each finished piece is stamped, and
 * marked if it ends an access unit. StopPlaying() takes this chain apart again.
 */
#include "H264VideoRTPSink.h"

#include "H264FUAFragmenter.h"
#include "H264VideoStreamFramer.h"

#include <cstdio>

H264VideoRTPSink* H264VideoRTPSink::createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                              uint32_t profileLevelId, const char* spropParameterSets)
{
    return new H264VideoRTPSink(env, rtpGS, rtpPayloadType, profileLevelId, spropParameterSets);
}

H264VideoRTPSink::H264VideoRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                   uint32_t profileLevelId, const char* spropParameterSets)
    : VideoRTPSink(env, rtpGS, rtpPayloadType, 90000, "H264"), m_pOurFragmenter(nullptr), m_pszFmtpLine(nullptr)
{
    const char* fmt = "a=fmtp:%d packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=%s\r\n";
    const char* sprop = spropParameterSets != nullptr ? spropParameterSets : "";
    // This first call only measures, so the buffer fits a long parameter set string. The mask
    // keeps the level id to six hex digits: 0x1F prints as 00001F.
    int size = snprintf(nullptr, 0, fmt, rtpPayloadType, profileLevelId & 0xFFFFFF, sprop);
    m_pszFmtpLine = new char[size + 1];
    snprintf(m_pszFmtpLine, size + 1, fmt, rtpPayloadType, profileLevelId & 0xFFFFFF, sprop);
}

H264VideoRTPSink::~H264VideoRTPSink()
{
    // Stop first: the packetiser must not read from a closed fragmenter.
    StopPlaying();
    delete[] m_pszFmtpLine;
}

void H264VideoRTPSink::StopPlaying()
{
    // The base class stops while the fragmenter still exists. m_pSource pointed to that
    // fragmenter, so it is cleared too.
    MultiFramedRTPSink::StopPlaying();
    Medium::CloseMedium(m_pOurFragmenter);
    m_pOurFragmenter = nullptr;
    m_pSource = nullptr;
}

bool H264VideoRTPSink::AcceptsSource(MediaSource& source)
{
    return source.IsH264Framer();
}

bool H264VideoRTPSink::PullNextFrame()
{
    if (m_pOurFragmenter == nullptr) {
        // The 12 bytes are the fixed RTP header: a packet limit of 1400 leaves pieces of at most
        // 1388.
        m_pOurFragmenter = new H264FUAFragmenter(Env(), m_pSource, PacketOutBuffer::DEFAULT_BUFFER_SIZE,
                                                 MaxPacketSize() - 12);
        m_pSource = m_pOurFragmenter;
    }
    return MultiFramedRTPSink::PullNextFrame();
}

void H264VideoRTPSink::FinishFrameInPacket(unsigned, unsigned char*, unsigned, struct timeval framePresentationTime,
                                           unsigned)
{
    if (m_pOurFragmenter != nullptr && m_pOurFragmenter->LastFragmentCompletedNalUnit()) {
        // The cast below relies on AcceptsSource(), which admits only sources that report an H.264
        // framer.
        FramedSource* framer = m_pOurFragmenter->InputSource();
        if (framer != nullptr && static_cast<H264VideoStreamFramer*>(framer)->NalUnitEndsFrame()) MarkPacket();
    }
    StampPacket(framePresentationTime);
}

bool H264VideoRTPSink::PacketBeginsSyncPoint() const
{
    const unsigned char* payload = PacketPayload();
    const unsigned size = PacketPayloadSize();
    if (size == 0) return false;
    unsigned type = payload[0] & 0x1F;
    if (type == 28) {
        // FU-A: only the first fragment begins its NAL unit.
        if (size < 2 || !(payload[1] & 0x80)) return false;
        // Payload 7C 85 is a first fragment of type 5 and counts; 7C 05, a later fragment, was
        // refused above.
        type = payload[1] & 0x1F;
    }
    return type == 5 || type == 7;
}
