/*
 * Takes received H.264 RTP packets apart into NAL units and decodes the parameter sets of an SDP
 * description. ProcessSpecialHeader() works out how many leading bytes to skip and whether the
 * packet begins or completes a frame, and stores the packet's type in the source.
 * NextEnclosedFrameSize() reads that type back through its source reference to find the units in
 * an aggregation packet, so the stored type must belong to the packet being split.
 */
#include "H264VideoRTPSource.h"

#include "Base64.h"

#include <cstring>
#include <string>
#include <vector>

H264VideoRTPSource* H264VideoRTPSource::createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                                  unsigned timestampFrequency)
{
    return new H264VideoRTPSource(env, rtpGS, payloadFormat, timestampFrequency);
}

H264VideoRTPSource::H264VideoRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                       unsigned timestampFrequency)
    : MultiFramedRTPSource(env, rtpGS, payloadFormat, timestampFrequency, new H264BufferedPacketFactory()),
      m_uCurPacketNALUnitType(0)
{
}

H264VideoRTPSource::~H264VideoRTPSource()
{
}

bool H264VideoRTPSource::ProcessSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize)
{
    uint8_t* headerStart = packet->Data();
    unsigned packetSize = packet->DataSize();
    if (packetSize < 1) return false;

    m_uCurPacketNALUnitType = headerStart[0] & 0x1F;
    unsigned numBytesToSkip = 0;
    switch (m_uCurPacketNALUnitType) {
    case 24:   // STAP-A: the NAL header, then length-prefixed units
        numBytesToSkip = 1;
        m_fCurrentPacketBeginsFrame = m_fCurrentPacketCompletesFrame = true;
        break;
    case 25:   // STAP-B, MTAP16, MTAP24: the NAL header and a DON
    case 26:
    case 27:
        numBytesToSkip = 3;
        m_fCurrentPacketBeginsFrame = m_fCurrentPacketCompletesFrame = true;
        break;
    case 28:   // FU-A
    case 29: { // FU-B: as FU-A with a DON after the FU header
        unsigned donSize = m_uCurPacketNALUnitType == 29 ? 2 : 0;
        // Besides the headers, this covers the byte rewritten below at index 1 + donSize: an FU-B
        // needs at least 4 bytes.
        if (packetSize < 2 + donSize) return false;
        uint8_t fuIndicator = headerStart[0];
        uint8_t fuHeader = headerStart[1];
        bool startBit = (fuHeader & 0x80) != 0;
        bool endBit = (fuHeader & 0x40) != 0;
        if (startBit) {
            // The NAL header goes back in front of the payload: F and NRI
            // from the indicator, the type from the FU header.
            numBytesToSkip = 1 + donSize;
            // Indicator 7C and FU header 85 give 0x60 | 0x05 = 65, written over the FU header at
            // index 1. In an FU-B it replaces the second DON byte, at index 3.
            headerStart[numBytesToSkip] = (uint8_t)((fuIndicator & 0xE0) | (fuHeader & 0x1F));
        } else {
            numBytesToSkip = 2 + donSize;
        }
        // A middle fragment sets both flags to false, so it neither starts nor ends a NAL unit.
        m_fCurrentPacketBeginsFrame = startBit;
        m_fCurrentPacketCompletesFrame = endBit;
        break;
    }
    default:   // a single NAL unit
        // Types 1 to 23 pass with nothing skipped, since their first byte is already the NAL
        // header; 0, 30 and 31 are refused.
        if (m_uCurPacketNALUnitType == 0 || m_uCurPacketNALUnitType > 29) return false;
        m_fCurrentPacketBeginsFrame = m_fCurrentPacketCompletesFrame = true;
        break;
    }
    // Refuses a STAP-B or MTAP packet too short for its three leading bytes.
    if (numBytesToSkip > packetSize) return false;
    resultSpecialHeaderSize = numBytesToSkip;
    return true;
}

H264BufferedPacket::H264BufferedPacket(H264VideoRTPSource& source) : m_source(source)
{
}

H264BufferedPacket::~H264BufferedPacket()
{
}

unsigned H264BufferedPacket::NextEnclosedFrameSize(uint8_t*& framePtr, unsigned dataSize)
{
    // Per-unit prefix: 16-bit size, then for MTAP a DOND byte and a 16- or
    // 24-bit timestamp offset.
    unsigned prefix;
    switch (m_source.CurPacketNALUnitType()) {
    case 24:
    case 25: prefix = 2; break;
    case 26: prefix = 5; break;
    case 27: prefix = 6; break;
    // A single unit or a fragment takes up all the remaining data and has no size prefix.
    default: return dataSize;
    }
    if (dataSize < prefix) {
        // A broken tail: consume it without a frame.
        framePtr += dataSize;
        return 0;
    }
    // The size is big-endian: 01 02 means 258 bytes. If only 200 remain after the prefix, the unit
    // is cut to 200, so it cannot reach past the packet's data.
    unsigned nalSize = (unsigned)framePtr[0] << 8 | framePtr[1];
    framePtr += prefix;
    unsigned remaining = dataSize - prefix;
    return nalSize <= remaining ? nalSize : remaining;
}

BufferedPacket* H264BufferedPacketFactory::CreateNewPacket(MultiFramedRTPSource* source)
{
    // The cast requires an H264VideoRTPSource, whose constructor is what passes this factory to
    // the base class.
    return new H264BufferedPacket(*static_cast<H264VideoRTPSource*>(source));
}

SPropRecord* ParseSPropParameterSets(const char* sPropParameterSetsStr, unsigned& numSPropRecords)
{
    numSPropRecords = 0;
    if (sPropParameterSetsStr == nullptr || sPropParameterSetsStr[0] == '\0') return nullptr;

    std::vector<std::string> parts;
    const char* p = sPropParameterSetsStr;
    while (true) {
        const char* comma = strchr(p, ',');
        // Empty parts are kept, so two commas in a row still produce a record between them.
        parts.emplace_back(p, comma != nullptr ? (size_t)(comma - p) : strlen(p));
        if (comma == nullptr) break;
        p = comma + 1;
    }
    SPropRecord* records = new SPropRecord[parts.size()];
    for (size_t i = 0; i < parts.size(); ++i) {
        unsigned size = 0;
        // The record takes over the decoded buffer and frees it with delete[].
        records[i].m_pSPropBytes = Base64DecodeText(parts[i].c_str(), size, false);
        records[i].m_uSPropLength = size;
    }
    numSPropRecords = (unsigned)parts.size();
    return records;
}
