#ifndef ENGINE_PCMFROMULAWAUDIOSOURCE_H
#define ENGINE_PCMFROMULAWAUDIOSOURCE_H

// G.711 mu-law expansion of audio on its way from a source to a sink.

#include "AudioSampleFilter.h"

#include <cstdint>

// One mu-law byte to a 16-bit linear sample.
int16_t uLawToLinear16(uint8_t code);

// mu-law bytes in, 16-bit host-order samples out (twice the size).
class PCMFromuLawAudioSource : public AudioSampleFilter {
public:
    static PCMFromuLawAudioSource* createNew(UsageEnvironment& env, FramedSource* inputSource);

protected:
    PCMFromuLawAudioSource(UsageEnvironment& env, FramedSource* inputSource);
    ~PCMFromuLawAudioSource() override;

private:
    unsigned InputBytesFor(unsigned maxSize) const override;
    void Convert(const unsigned char* in, unsigned inBytes, unsigned dropped, unsigned numTruncatedBytes) override;

};

#endif
