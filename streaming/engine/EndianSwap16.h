#ifndef ENGINE_ENDIANSWAP16_H
#define ENGINE_ENDIANSWAP16_H

// Byte-order filters for 16-bit audio samples. Each reads the input frame
// straight into the reader's buffer and turns the samples around in place;
// an odd trailing byte is dropped from the frame.

#include "AudioSampleFilter.h"

class EndianSwap16 : public AudioSampleFilter {
public:
    static EndianSwap16* createNew(UsageEnvironment& env, FramedSource* inputSource);

protected:
    EndianSwap16(UsageEnvironment& env, FramedSource* inputSource, bool swap);
    ~EndianSwap16() override;

private:
    unsigned InputBytesFor(unsigned maxSize) const override;
    void Convert(const unsigned char* in, unsigned inBytes, unsigned dropped, unsigned numTruncatedBytes) override;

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
