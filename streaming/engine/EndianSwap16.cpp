/*
 * Swaps the two bytes of each 16-bit sample within the reader's buffer and sets the frame size and
 * truncation count. The two derived filters differ from the base only in the flag they pass: they
 * swap only on a little-endian host, while the base's createNew asks for a swap on every host.
 */
#include "EndianSwap16.h"

namespace {

// The host differs from network order only when it is little-endian.
const bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

} // namespace

EndianSwap16* EndianSwap16::createNew(UsageEnvironment& env, FramedSource* inputSource)
{
    return new EndianSwap16(env, inputSource, true);
}

EndianSwap16::EndianSwap16(UsageEnvironment& env, FramedSource* inputSource, bool swap)
    : AudioSampleFilter(env, inputSource, true), m_fSwap(swap)
{
}

EndianSwap16::~EndianSwap16()
{
}

unsigned EndianSwap16::InputBytesFor(unsigned maxSize) const
{
    // Swapping does not change the size, so the input may fill the reader's whole buffer.
    return maxSize;
}

void EndianSwap16::Convert(const unsigned char*, unsigned inBytes, unsigned, unsigned numTruncatedBytes)
{
    // The samples are already in the reader's buffer; an odd trailing byte is dropped.
    unsigned frameSize = inBytes & ~1u;
    // The size was rounded down to even, 7 bytes to 6, so i + 1 stays inside the frame. Bytes 12
    // 34 become 34 12.
    if (m_fSwap) {
        for (unsigned i = 0; i < frameSize; i += 2) {
            unsigned char b = m_pTo[i];
            m_pTo[i] = m_pTo[i + 1];
            m_pTo[i + 1] = b;
        }
    }
    m_uFrameSize = frameSize;
    // Passes on the input's count; the dropped odd byte is not added to it.
    m_uNumTruncatedBytes = numTruncatedBytes;
}

HostFromNetworkOrder16* HostFromNetworkOrder16::createNew(UsageEnvironment& env, FramedSource* inputSource)
{
    return new HostFromNetworkOrder16(env, inputSource);
}

HostFromNetworkOrder16::HostFromNetworkOrder16(UsageEnvironment& env, FramedSource* inputSource)
    : EndianSwap16(env, inputSource, kHostIsLittleEndian)
{
}

HostFromNetworkOrder16::~HostFromNetworkOrder16()
{
}

NetworkFromHostOrder16* NetworkFromHostOrder16::createNew(UsageEnvironment& env, FramedSource* inputSource)
{
    return new NetworkFromHostOrder16(env, inputSource);
}

// Uses the same flag as the opposite direction, because swapping two bytes is its own inverse.
NetworkFromHostOrder16::NetworkFromHostOrder16(UsageEnvironment& env, FramedSource* inputSource)
    : EndianSwap16(env, inputSource, kHostIsLittleEndian)
{
}

NetworkFromHostOrder16::~NetworkFromHostOrder16()
{
}
