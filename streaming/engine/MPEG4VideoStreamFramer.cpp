/*
 * Holds two configurations for an MPEG-4 stream: the one being collected and the last complete
 * one. The parser, created in the constructor, starts a new one, appends header units to it and
 * then completes or abandons it. Readers of ConfigBytes therefore see a whole configuration or
 * none, and abandoning a new one leaves the complete one in place.
 */
#include "MPEG4VideoStreamFramer.h"

#include "MPEG4VideoStreamParser.h"

#include <cstring>

MPEG4VideoStreamFramer* MPEG4VideoStreamFramer::createNew(UsageEnvironment& env, FramedSource* inputSource)
{
    return new MPEG4VideoStreamFramer(env, inputSource);
}

MPEG4VideoStreamFramer::MPEG4VideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource)
    : MPEGVideoStreamFramer(env, inputSource), m_uProfileAndLevelIndication(0), m_pConfigBytes(nullptr),
      m_uNumConfigBytes(0), m_uNewProfileAndLevelIndication(0), m_pNewConfigBytes(nullptr), m_uNumNewConfigBytes(0)
{
    m_pParser = new MPEG4VideoStreamParser(this, inputSource);
}

MPEG4VideoStreamFramer::~MPEG4VideoStreamFramer()
{
    delete[] m_pConfigBytes;
    delete[] m_pNewConfigBytes;
}

void MPEG4VideoStreamFramer::StartNewConfig(uint8_t profileAndLevelIndication)
{
    AbandonNewConfig();
    m_uNewProfileAndLevelIndication = profileAndLevelIndication;
}

void MPEG4VideoStreamFramer::AppendToNewConfig(const unsigned char* bytes, unsigned numBytes)
{
    // Grows to the exact size: 30 bytes held and 10 new ones give a buffer of 40.
    unsigned char* grown = new unsigned char[m_uNumNewConfigBytes + numBytes];
    if (m_uNumNewConfigBytes > 0) memcpy(grown, m_pNewConfigBytes, m_uNumNewConfigBytes);
    if (numBytes > 0) memcpy(grown + m_uNumNewConfigBytes, bytes, numBytes);
    delete[] m_pNewConfigBytes;
    m_pNewConfigBytes = grown;
    m_uNumNewConfigBytes += numBytes;
}

void MPEG4VideoStreamFramer::CompleteNewConfig()
{
    // The collected buffer changes owner without a copy, so the new pointer must be cleared below
    // or it would be deleted twice. Pointers obtained earlier from ConfigBytes dangle from here
    // on.
    delete[] m_pConfigBytes;
    m_pConfigBytes = m_pNewConfigBytes;
    m_uNumConfigBytes = m_uNumNewConfigBytes;
    m_uProfileAndLevelIndication = m_uNewProfileAndLevelIndication;
    m_pNewConfigBytes = nullptr;
    m_uNumNewConfigBytes = 0;
}

void MPEG4VideoStreamFramer::AbandonNewConfig()
{
    delete[] m_pNewConfigBytes;
    m_pNewConfigBytes = nullptr;
    m_uNumNewConfigBytes = 0;
    m_uNewProfileAndLevelIndication = 0;
}
