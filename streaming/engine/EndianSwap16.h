#ifndef ENGINE_ENDIANSWAP16_H
#define ENGINE_ENDIANSWAP16_H

// Byte-order filters for 16-bit audio samples. Each reads the input frame
// straight into the reader's buffer and turns the samples around in place;
// an odd trailing byte is dropped from the frame.

#include "FramedFilter.h"

class EndianSwap16 : public FramedFilter {
public:
    static EndianSwap16* createNew(UsageEnvironment& env, FramedSource* inputSource);

protected:
    EndianSwap16(UsageEnvironment& env, FramedSource* inputSource, bool swap);
    ~EndianSwap16() override;

private:
    void doGetNextFrame() override;
    static void AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    void AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes, struct timeval presentationTime,
                           unsigned durationInMicroseconds);

    bool m_fSwap;
};

// Network (big-endian) samples to the host's order: a swap on a
// little-endian host, a plain copy on a big-endian one.
class HostFromNetworkOrder16 : public EndianSwap16 {
public:
    static HostFromNetworkOrder16* createNew(UsageEnvironment& env, FramedSource* inputSource);

protected:
    HostFromNetworkOrder16(UsageEnvironment& env, FramedSource* inputSource);
    ~HostFromNetworkOrder16() override;
};

class NetworkFromHostOrder16 : public EndianSwap16 {
public:
    static NetworkFromHostOrder16* createNew(UsageEnvironment& env, FramedSource* inputSource);

protected:
    NetworkFromHostOrder16(UsageEnvironment& env, FramedSource* inputSource);
    ~NetworkFromHostOrder16() override;
};

#endif
