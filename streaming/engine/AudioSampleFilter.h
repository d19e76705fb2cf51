#ifndef ENGINE_AUDIOSAMPLEFILTER_H
#define ENGINE_AUDIOSAMPLEFILTER_H

// What the audio sample filters share: read one input frame (into a buffer of
// the filter's own, or straight into the reader's buffer when the samples are
// converted in place), convert it, and deliver it with the input's times.

#include "FramedFilter.h"

#include <vector>

class AudioSampleFilter : public FramedFilter {
protected:
    AudioSampleFilter(UsageEnvironment& env, FramedSource* inputSource, bool inPlace);
    ~AudioSampleFilter() override;

    // Input bytes that convert to at most maxSize output bytes.
    virtual unsigned InputBytesFor(unsigned maxSize) const = 0;
    // Converts inBytes of input into m_pTo and sets m_uFrameSize and
    // m_uNumTruncatedBytes. inBytes is what the input delivered, never more
    // than it was asked for; dropped counts what it claimed beyond that.
    virtual void Convert(const unsigned char* in, unsigned inBytes, unsigned dropped,
                         unsigned numTruncatedBytes) = 0;

private:
    void doGetNextFrame() override;
    static void AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);

    bool m_fInPlace;
    unsigned m_uAsked;                          // input bytes asked for by the current read
    std::vector<unsigned char> m_inputBuffer;   // grows, never shrinks
};

#endif
