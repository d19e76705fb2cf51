#ifndef ENGINE_ULAWFROMPCMAUDIOSOURCE_H
#define ENGINE_ULAWFROMPCMAUDIOSOURCE_H

// G.711 mu-law compression of 16-bit linear audio on its way from a source
// to a sink.

#include "AudioSampleFilter.h"

#include <cstdint>

// One 16-bit linear sample to mu-law: magnitude clipped at 32635, bias 132,
// all bits inverted, and an encoded 0x00 trapped to 0x02.
uint8_t Linear16TouLaw(int16_t sample);

// 16-bit samples in, mu-law bytes out (half the size).
class uLawFromPCMAudioSource : public AudioSampleFilter {
public:
    // Byte order of the input samples.
    enum { HOST_ORDER = 0, LITTLE_ENDIAN_ORDER = 1, NETWORK_ORDER = 2 };

    // Null with a result message for an ordering above 2.
    static uLawFromPCMAudioSource* createNew(UsageEnvironment& env, FramedSource* inputSource,
                                             int byteOrdering = HOST_ORDER);

protected:
    uLawFromPCMAudioSource(UsageEnvironment& env, FramedSource* inputSource, int byteOrdering);
    ~uLawFromPCMAudioSource() override;

private:
    unsigned InputBytesFor(unsigned maxSize) const override;
    void Convert(const unsigned char* in, unsigned inBytes, unsigned dropped, unsigned numTruncatedBytes) override;

    int m_nByteOrdering;
};

#endif
