#include "H264FUAFragmenter.h"

#include <cstring>

namespace {
const uint8_t FU_A_TYPE = 28;
const uint8_t FU_START = 0x80;
const uint8_t FU_END = 0x40;
}

H264FUAFragmenter::H264FUAFragmenter(UsageEnvironment& env, FramedSource* inputSource,
                                     unsigned inputBufferSize, unsigned maxOutputSize)
    : FramedFilter(env, inputSource), m_pInputBuffer(new uint8_t[inputBufferSize < 2 ? 2 : inputBufferSize]),
      m_uInputBufferSize(inputBufferSize < 2 ? 2 : inputBufferSize), m_uMaxOutputSize(maxOutputSize),
      m_uNumValidDataBytes(1), m_uCurDataOffset(1), m_uSavedNumTruncatedBytes(0),
      m_fLastFragmentCompletedNalUnit(true)
{
}

H264FUAFragmenter::~H264FUAFragmenter()
{
    delete[] m_pInputBuffer;
    // The framer belongs to whoever made it, not to the fragmenter.
    m_pInputSource = nullptr;
}

void H264FUAFragmenter::doGetNextFrame()
{
    if (m_uNumValidDataBytes == 1) {
        if (m_pInputSource == nullptr) {
            SignalClosure(this);
            return;
        }
        m_pInputSource->getNextFrame(&m_pInputBuffer[1], m_uInputBufferSize - 1, AfterGettingFrameS, this,
                                     FramedSource::SignalClosure, this);
        return;
    }

    if (m_uMaxSize < m_uMaxOutputSize) {
        Env() << "H264FUAFragmenter::doGetNextFrame(): fMaxSize (" << m_uMaxSize << ") is smaller than expected\n";
    } else {
        m_uMaxSize = m_uMaxOutputSize;
    }
    m_fLastFragmentCompletedNalUnit = true;

    if (m_uCurDataOffset == 1) {
        unsigned nalSize = m_uNumValidDataBytes - 1;
        if (nalSize <= m_uMaxSize) {
            // The NAL header goes as the encoder wrote it: its NRI tells the
            // decoder whether other pictures refer to this one.
            Deliver(&m_pInputBuffer[1], nalSize);
            m_uCurDataOffset = m_uNumValidDataBytes;
        } else if (m_uMaxSize < 3) {
            // No room for a fragment that carries data: the NAL unit cannot go.
            m_uNumTruncatedBytes = nalSize;
            Deliver(m_pInputBuffer, 0);
            m_uCurDataOffset = m_uNumValidDataBytes;
        } else {
            uint8_t nalHeader = m_pInputBuffer[1];
            m_pInputBuffer[0] = (uint8_t)((nalHeader & 0xE0) | FU_A_TYPE);
            m_pInputBuffer[1] = (uint8_t)(FU_START | (nalHeader & 0x1F));
            Deliver(m_pInputBuffer, m_uMaxSize);
            m_uCurDataOffset += m_uMaxSize - 1;
            m_fLastFragmentCompletedNalUnit = false;
        }
    } else if (m_uMaxSize < 3) {
        m_uNumTruncatedBytes = m_uNumValidDataBytes - m_uCurDataOffset;
        Deliver(m_pInputBuffer, 0);
        m_uCurDataOffset = m_uNumValidDataBytes;
    } else {
        // The two bytes in front of the next piece have been sent already:
        // they take the FU indicator and header.
        m_pInputBuffer[m_uCurDataOffset - 2] = m_pInputBuffer[0];
        m_pInputBuffer[m_uCurDataOffset - 1] = (uint8_t)(m_pInputBuffer[1] & ~FU_START);
        unsigned numBytesToSend = 2 + m_uNumValidDataBytes - m_uCurDataOffset;
        if (numBytesToSend > m_uMaxSize) {
            numBytesToSend = m_uMaxSize;
            m_fLastFragmentCompletedNalUnit = false;
        } else {
            m_pInputBuffer[m_uCurDataOffset - 1] |= FU_END;
            m_uNumTruncatedBytes = m_uSavedNumTruncatedBytes;
        }
        Deliver(&m_pInputBuffer[m_uCurDataOffset - 2], numBytesToSend);
        m_uCurDataOffset += numBytesToSend - 2;
    }

    if (m_uCurDataOffset >= m_uNumValidDataBytes) m_uNumValidDataBytes = m_uCurDataOffset = 1;
    DeliverFrame(this);
}

void H264FUAFragmenter::Deliver(const uint8_t* from, unsigned size)
{
    if (size > 0) memmove(m_pTo, from, size);
    m_uFrameSize = size;
}

void H264FUAFragmenter::AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           struct timeval presentationTime, unsigned durationInMicroseconds)
{
    static_cast<H264FUAFragmenter*>(clientData)
        ->AfterGettingFrame(frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds);
}

void H264FUAFragmenter::AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes,
                                          struct timeval presentationTime, unsigned durationInMicroseconds)
{
    m_tvPresentationTime = presentationTime;
    m_uDurationInMicroseconds = durationInMicroseconds;
    if (frameSize == 0) {
        // An empty NAL unit goes up as an empty frame, which ends the packet
        // being built, instead of being read again at once.
        m_uNumTruncatedBytes = numTruncatedBytes;
        m_uFrameSize = 0;
        m_fLastFragmentCompletedNalUnit = true;
        DeliverFrame(this);
        return;
    }
    m_uNumValidDataBytes += frameSize;
    m_uSavedNumTruncatedBytes = numTruncatedBytes;
    doGetNextFrame();
}
