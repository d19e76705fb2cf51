/*
 * Expands 8-bit mu-law audio to 16-bit linear samples as a filter between a source and its reader.
 * The size limit is halved for the input, because each byte read becomes two bytes in Convert.
 */
#include "PCMFromuLawAudioSource.h"

#include <cstring>

namespace {

const int kBias = 132;

} // namespace

int16_t uLawToLinear16(uint8_t code)
{
    // Mu-law bytes travel with all bits inverted.
    code = (uint8_t)~code;
    int sign = code & 0x80;
    int exponent = (code >> 4) & 0x07;
    int mantissa = code & 0x0F;
    // Code 0xFF gives (132 << 0) - 132 = 0; code 0x00 gives ((120 + 132) << 7) - 132 = 32124,
    // negated by its sign.
    int magnitude = (((mantissa << 3) + kBias) << exponent) - kBias;
    return (int16_t)(sign ? -magnitude : magnitude);
}

PCMFromuLawAudioSource* PCMFromuLawAudioSource::createNew(UsageEnvironment& env, FramedSource* inputSource)
{
    return new PCMFromuLawAudioSource(env, inputSource);
}

PCMFromuLawAudioSource::PCMFromuLawAudioSource(UsageEnvironment& env, FramedSource* inputSource)
    : AudioSampleFilter(env, inputSource, false)
{
}

PCMFromuLawAudioSource::~PCMFromuLawAudioSource()
{
}

unsigned PCMFromuLawAudioSource::InputBytesFor(unsigned maxSize) const
{
    return maxSize / 2;
}

void PCMFromuLawAudioSource::Convert(const unsigned char* in, unsigned inBytes, unsigned dropped,
                                     unsigned numTruncatedBytes)
{
    int16_t sample;
    for (unsigned i = 0; i < inBytes; ++i) {
        sample = uLawToLinear16(in[i]);
        // memcpy sets no alignment demand on the output pointer.
        memcpy(m_pTo + 2 * i, &sample, 2);
    }
    m_uFrameSize = 2 * inBytes;
    m_uNumTruncatedBytes = 2 * (numTruncatedBytes + dropped);
}
