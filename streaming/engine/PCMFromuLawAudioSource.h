#ifndef ENGINE_PCMFROMULAWAUDIOSOURCE_H
#define ENGINE_PCMFROMULAWAUDIOSOURCE_H

// G.711 mu-law expansion of audio on its way from a source to a sink.

#include "FramedFilter.h"

#include <cstdint>
#include <vector>

// One mu-law byte to a 16-bit linear sample.
int16_t uLawToLinear16(uint8_t code);

// mu-law bytes in, 16-bit host-order samples out (twice the size).
class PCMFromuLawAudioSource : public FramedFilter {
public:
    static PCMFromuLawAudioSource* createNew(UsageEnvironment& env, FramedSource* inputSource);

protected:
    PCMFromuLawAudioSource(UsageEnvironment& env, FramedSource* inputSource);
    ~PCMFromuLawAudioSource() override;

private:
    void doGetNextFrame() override;
    static void AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    void AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                           unsigned durationInMicroseconds);

    std::vector<unsigned char> m_inputBuffer;   // grows, never shrinks
};

#endif
