#ifndef ENGINE_ULAWFROMPCMAUDIOSOURCE_H
#define ENGINE_ULAWFROMPCMAUDIOSOURCE_H

// G.711 mu-law compression of 16-bit linear audio on its way from a source
// to a sink.

#include "FramedFilter.h"

#include <cstdint>
#include <vector>

// One 16-bit linear sample to mu-law: magnitude clipped at 32635, bias 132,
// all bits inverted, and an encoded 0x00 trapped to 0x02.
uint8_t Linear16TouLaw(int16_t sample);

// 16-bit samples in, mu-law bytes out (half the size).
class uLawFromPCMAudioSource : public FramedFilter {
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
    void doGetNextFrame() override;
    static void AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    void AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                           unsigned durationInMicroseconds);

    int m_nByteOrdering;
    std::vector<unsigned char> m_inputBuffer;   // grows, never shrinks
};

#endif
