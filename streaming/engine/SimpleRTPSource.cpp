/*
 * Receives RTP payloads whose special header is a fixed number of bytes with nothing in them to
 * parse. The base class keeps the frame state, and the per-packet hook here updates it from the
 * marker bit.
 */
#include "SimpleRTPSource.h"

#include "HashTable.h"

SimpleRTPSource* SimpleRTPSource::createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                            unsigned timestampFrequency, const char* mimeType, unsigned offset,
                                            bool useMBitForFrameEnd)
{
    return new SimpleRTPSource(env, rtpGS, payloadFormat, timestampFrequency, mimeType, offset,
                               useMBitForFrameEnd);
}

SimpleRTPSource::SimpleRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                 unsigned timestampFrequency, const char* mimeType, unsigned offset,
                                 bool useMBitForFrameEnd)
    : MultiFramedRTPSource(env, rtpGS, payloadFormat, timestampFrequency),
      m_pszMimeType(DupText(mimeType != nullptr ? mimeType : "")), m_uOffset(offset),
      m_fUseMBitForFrameEnd(useMBitForFrameEnd)
{
}

SimpleRTPSource::~SimpleRTPSource()
{
    delete[] m_pszMimeType;
}

bool SimpleRTPSource::ProcessSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize)
{
    // A payload exactly as long as the offset is accepted and leaves no data bytes; a shorter one
    // is refused with the frame flags untouched.
    if (packet->DataSize() < m_uOffset) return false;
    // A frame begins after a packet that ended the previous one.
    m_fCurrentPacketBeginsFrame = m_fCurrentPacketCompletesFrame;
    // Must follow the line above, which needs the previous packet's value. Markers 0, 1, 0 make
    // the third packet begin a frame.
    m_fCurrentPacketCompletesFrame = !m_fUseMBitForFrameEnd || packet->RTPMarkerBit();
    resultSpecialHeaderSize = m_uOffset;
    return true;
}
