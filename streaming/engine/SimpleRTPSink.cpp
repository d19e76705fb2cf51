/*
 * Builds a frame-by-frame RTP sender on MultiFramedRTPSink, adding a private copy of the SDP media
 * type and a choice about the marker bit. The constructor settles both once. Later, as each frame
 * or fragment is finished in a packet, the stored choice decides whether the packet is marked
 * before the base class does its own work.
 */
#include "SimpleRTPSink.h"

#include "HashTable.h"

#include <cstring>

SimpleRTPSink* SimpleRTPSink::createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                                        uint32_t rtpTimestampFrequency, const char* sdpMediaTypeString,
                                        const char* rtpPayloadFormatName, unsigned numChannels,
                                        bool allowMultipleFramesPerPacket, bool doNormalMBitRule)
{
    return new SimpleRTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency, sdpMediaTypeString,
                             rtpPayloadFormatName, numChannels, allowMultipleFramesPerPacket, doNormalMBitRule);
}

SimpleRTPSink::SimpleRTPSink(UsageEnvironment& env, Groupsock* rtpGS, uint8_t rtpPayloadType,
                             uint32_t rtpTimestampFrequency, const char* sdpMediaTypeString,
                             const char* rtpPayloadFormatName, unsigned numChannels,
                             bool allowMultipleFramesPerPacket, bool doNormalMBitRule)
    : MultiFramedRTPSink(env, rtpGS, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, numChannels),
      m_pszSDPMediaTypeString(DupText(sdpMediaTypeString != nullptr ? sdpMediaTypeString : "unknown")),
      m_fAllowMultipleFramesPerPacket(allowMultipleFramesPerPacket), m_fSetMBitOnLastFrames(false)
{
    // Compared against the copy, so a null media type has already become "unknown" and gets no
    // marker. The match is exact and case-sensitive.
    m_fSetMBitOnLastFrames = doNormalMBitRule && (strcmp(m_pszSDPMediaTypeString, "video") == 0 ||
                                                  strcmp(m_pszSDPMediaTypeString, "application") == 0);
}

SimpleRTPSink::~SimpleRTPSink()
{
    delete[] m_pszSDPMediaTypeString;
}

void SimpleRTPSink::FinishFrameInPacket(unsigned fragmentationOffset, unsigned char* frameStart,
                                        unsigned numBytesInFrame, struct timeval framePresentationTime,
                                        unsigned numRemainingBytes)
{
    // A frame split so that 1800, 400 and then 0 bytes remain marks only its third packet.
    if (numRemainingBytes == 0 && m_fSetMBitOnLastFrames) MarkPacket();
    MultiFramedRTPSink::FinishFrameInPacket(fragmentationOffset, frameStart, numBytesInFrame, framePresentationTime,
                                            numRemainingBytes);
}
