/*
 * Compresses 16-bit linear audio to mu-law, one byte for each sample. createNew refuses an unknown
 * byte order, InputBytesFor turns an output limit into the input size, and Convert assembles each
 * sample, encodes it with Linear16TouLaw and sets the sizes in output bytes.
 */
#include "uLawFromPCMAudioSource.h"

#include <cstring>

namespace {

const int kBias = 132;
const int kClip = 32635;

} // namespace

uint8_t Linear16TouLaw(int16_t sample)
{
    int value = sample;
    int sign = 0;
    if (value < 0) {
        sign = 0x80;
        value = -value;   // -32768 becomes 32768 and is clipped below
    }
    if (value > kClip) value = kClip;
    // At most 32635 + 132 = 32767, which still fits in 15 bits.
    value += kBias;

    int exponent = 7;
    // Finds the highest set bit; the bias guarantees one at bit 7 or above. Sample 1000 becomes
    // 1132, whose top bit is 10: exponent 3, mantissa 1, code 0xCE.
    for (int mask = 0x4000; exponent > 0 && (value & mask) == 0; mask >>= 1) --exponent;
    int mantissa = (value >> (exponent + 3)) & 0x0F;
    uint8_t code = (uint8_t)~(sign | (exponent << 4) | mantissa);
    // Zero arises for the largest negative magnitudes, such as -32768.
    return code == 0 ? 0x02 : code;
}

uLawFromPCMAudioSource* uLawFromPCMAudioSource::createNew(UsageEnvironment& env, FramedSource* inputSource,
                                                          int byteOrdering)
{
    if (byteOrdering < 0 || byteOrdering > NETWORK_ORDER) {
        env.SetResultText("uLawFromPCMAudioSource::createNew(): bad \"byteOrdering\" parameter");
        return nullptr;
    }
    return new uLawFromPCMAudioSource(env, inputSource, byteOrdering);
}

uLawFromPCMAudioSource::uLawFromPCMAudioSource(UsageEnvironment& env, FramedSource* inputSource,
                                               int byteOrdering)
    : AudioSampleFilter(env, inputSource, false), m_nByteOrdering(byteOrdering)
{
}

uLawFromPCMAudioSource::~uLawFromPCMAudioSource()
{
}

unsigned uLawFromPCMAudioSource::InputBytesFor(unsigned maxSize) const
{
    return 2 * maxSize;
}

void uLawFromPCMAudioSource::Convert(const unsigned char* in, unsigned inBytes, unsigned,
                                     unsigned numTruncatedBytes)
{
    // An odd last byte is ignored.
    unsigned count = inBytes / 2;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char* p = &in[2 * i];
        int16_t sample;
        switch (m_nByteOrdering) {
        case LITTLE_ENDIAN_ORDER: sample = (int16_t)(p[0] | (p[1] << 8)); break;
        case NETWORK_ORDER: sample = (int16_t)((p[0] << 8) | p[1]); break;
        default: memcpy(&sample, p, 2); break;
        }
        m_pTo[i] = Linear16TouLaw(sample);
    }
    m_uFrameSize = count;
    m_uNumTruncatedBytes = numTruncatedBytes / 2;
}
