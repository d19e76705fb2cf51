#include "PCMFromuLawAudioSource.h"

#include <cstring>

namespace {

const int kBias = 132;

} // namespace

int16_t uLawToLinear16(uint8_t code)
{
    code = (uint8_t)~code;
    int sign = code & 0x80;
    int exponent = (code >> 4) & 0x07;
    int mantissa = code & 0x0F;
    int magnitude = (((mantissa << 3) + kBias) << exponent) - kBias;
    return (int16_t)(sign ? -magnitude : magnitude);
}

PCMFromuLawAudioSource* PCMFromuLawAudioSource::createNew(UsageEnvironment& env, FramedSource* inputSource)
{
    return new PCMFromuLawAudioSource(env, inputSource);
}

PCMFromuLawAudioSource::PCMFromuLawAudioSource(UsageEnvironment& env, FramedSource* inputSource)
    : FramedFilter(env, inputSource), m_inputBuffer()
{
}

PCMFromuLawAudioSource::~PCMFromuLawAudioSource()
{
}

void PCMFromuLawAudioSource::doGetNextFrame()
{
    if (m_pInputSource == nullptr) {
        FramedSource::SignalClosure(this);
        return;
    }
    unsigned bytesToRead = m_uMaxSize / 2;
    if (m_inputBuffer.size() < bytesToRead) m_inputBuffer.resize(bytesToRead);
    m_pInputSource->getNextFrame(m_inputBuffer.data(), bytesToRead, AfterGettingFrameS, this,
                                 FramedSource::SignalClosure, this);
}

void PCMFromuLawAudioSource::AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                                struct timeval presentationTime,
                                                unsigned durationInMicroseconds)
{
    static_cast<PCMFromuLawAudioSource*>(clientData)
        ->AfterGettingFrame(frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds);
}

void PCMFromuLawAudioSource::AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes,
                                               struct timeval presentationTime, unsigned durationInMicroseconds)
{
    // Never trust the input to have stayed within what it was given.
    unsigned count = frameSize;
    if (count > m_uMaxSize / 2) count = m_uMaxSize / 2;
    if (count > (unsigned)m_inputBuffer.size()) count = (unsigned)m_inputBuffer.size();
    int16_t sample;
    for (unsigned i = 0; i < count; ++i) {
        sample = uLawToLinear16(m_inputBuffer[i]);
        memcpy(m_pTo + 2 * i, &sample, 2);
    }
    m_uFrameSize = 2 * count;
    m_uNumTruncatedBytes = 2 * (numTruncatedBytes + (frameSize - count));
    m_tvPresentationTime = presentationTime;
    m_uDurationInMicroseconds = durationInMicroseconds;
    FramedSource::DeliverFrame(this);
}
