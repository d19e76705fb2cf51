/*
 * Sends MPEG-4 video elementary streams over RTP and describes them in SDP. The framer that feeds
 * the sink supplies both the picture ends, which become marker bits, and the configuration bytes,
 * which go into the fmtp line.
 */
#include "MPEG4ESVideoRTPSink.h"

#include "MPEG4VideoStreamFramer.h"

#include <cstdio>

MPEG4ESVideoRTPSink* MPEG4ESVideoRTPSink::createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                                    uint32_t rtpTimestampFrequency)
{
    return new MPEG4ESVideoRTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency);
}

MPEG4ESVideoRTPSink::MPEG4ESVideoRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                         uint32_t rtpTimestampFrequency)
    : VideoRTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency, "MP4V-ES"), m_fVOPIsPresent(false),
      m_pszFmtpLine(nullptr)
{
}

MPEG4ESVideoRTPSink::~MPEG4ESVideoRTPSink()
{
    delete[] m_pszFmtpLine;
}

bool MPEG4ESVideoRTPSink::AcceptsSource(MediaSource& source)
{
    return source.IsMPEG4VideoFramer();
}

void MPEG4ESVideoRTPSink::FinishFrameInPacket(unsigned fragmentationOffset, unsigned char* frameStart,
                                              unsigned numBytesInFrame, struct timeval framePresentationTime,
                                              unsigned numRemainingBytes)
{
    if (fragmentationOffset == 0) {
        // 00 00 01 B6 is the start code of a VOP. Only a frame's first fragment can show it, so
        // the answer is kept while the later fragments are sent.
        m_fVOPIsPresent = numBytesInFrame >= 4 && frameStart[0] == 0 && frameStart[1] == 0 && frameStart[2] == 1 &&
                          frameStart[3] == 0xB6;
    }
    MPEG4VideoStreamFramer* framer = static_cast<MPEG4VideoStreamFramer*>(m_pSource);
    if (framer != nullptr && framer->PictureEndMarker() && numRemainingBytes == 0) {
        MarkPacket();
        // The framer's flag is cleared once used, or the next frame would be marked as a picture
        // end too.
        framer->SetPictureEndMarker(false);
    }
    StampPacket(framePresentationTime);
}

// The sink owns the returned text, which lasts until the next call or the sink's destruction. Null
// means there is no source or its configuration is not known yet.
const char* MPEG4ESVideoRTPSink::ExtraSdpLine()
{
    delete[] m_pszFmtpLine;
    m_pszFmtpLine = nullptr;
    MPEG4VideoStreamFramer* framer = static_cast<MPEG4VideoStreamFramer*>(m_pSource);
    if (framer == nullptr) return nullptr;
    unsigned numConfigBytes;
    const unsigned char* config = framer->ConfigBytes(numConfigBytes);
    uint8_t profileLevel = framer->ProfileAndLevelIndication();
    if (profileLevel == 0 || config == nullptr || numConfigBytes == 0) return nullptr;

    const char* fmt = "a=fmtp:%d profile-level-id=%d;config=";
    int prefixSize = snprintf(nullptr, 0, fmt, PayloadType(), profileLevel);
    // Two hex digits for each configuration byte and 2 for the line end; the terminator is added
    // in the allocation. Three configuration bytes need the prefix plus 8.
    unsigned size = (unsigned)prefixSize + 2 * numConfigBytes + 2;
    m_pszFmtpLine = new char[size + 1];
    char* p = m_pszFmtpLine + snprintf(m_pszFmtpLine, size + 1, fmt, PayloadType(), profileLevel);
    // The limit of 3 leaves room for two digits and a terminator, which the next write overwrites.
    for (unsigned i = 0; i < numConfigBytes; ++i) p += snprintf(p, 3, "%02X", config[i]);
    snprintf(p, 3, "\r\n");
    return m_pszFmtpLine;
}
