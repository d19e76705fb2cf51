#ifndef ENGINE_H264VIDEORTPSOURCE_H
#define ENGINE_H264VIDEORTPSOURCE_H

// H.264 over RTP (RFC 6184) received: single NAL unit packets, aggregation
// packets (STAP-A/B, MTAP16/24) split into their NAL units, and
// fragmentation units (FU-A/B) joined again. Each frame delivered is one
// NAL unit without a start code.

#include "MultiFramedRTPSource.h"

#include <cstdint>

class H264VideoRTPSource : public MultiFramedRTPSource {
public:
    static H264VideoRTPSource* createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                         unsigned timestampFrequency = 90000);

    const char* MimeType() override { return "video/H264"; }

    // NAL unit type of the packet being taken apart (1-23 single, 24-27
    // aggregation, 28-29 fragmentation).
    uint8_t CurPacketNALUnitType() const { return m_uCurPacketNALUnitType; }

protected:
    H264VideoRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                       unsigned timestampFrequency);
    ~H264VideoRTPSource() override;

    bool ProcessSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

private:
    friend class H264BufferedPacket;
    uint8_t m_uCurPacketNALUnitType;
};

// Splits aggregation packets at their length prefixes.
class H264BufferedPacket : public BufferedPacket {
public:
    explicit H264BufferedPacket(H264VideoRTPSource& source);
    ~H264BufferedPacket() override;

protected:
    unsigned NextEnclosedFrameSize(uint8_t*& framePtr, unsigned dataSize) override;

private:
    H264VideoRTPSource& m_source;
};

class H264BufferedPacketFactory : public BufferedPacketFactory {
public:
    BufferedPacket* CreateNewPacket(MultiFramedRTPSource* source) override;
};

// One parameter set of an SDP "sprop-parameter-sets" value.
class SPropRecord {
public:
    SPropRecord() : m_uSPropLength(0), m_pSPropBytes(nullptr) {}
    ~SPropRecord() { delete[] m_pSPropBytes; }

    unsigned m_uSPropLength;
    unsigned char* m_pSPropBytes;

private:
    SPropRecord(const SPropRecord&) = delete;
    SPropRecord& operator=(const SPropRecord&) = delete;
};

// Splits the value at commas and decodes each part from Base64. The caller
// releases the array with delete[]; null (and 0) for an empty value.
SPropRecord* ParseSPropParameterSets(const char* sPropParameterSetsStr, unsigned& numSPropRecords);

#endif
