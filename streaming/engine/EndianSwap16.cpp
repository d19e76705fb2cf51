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
    : FramedFilter(env, inputSource), m_fSwap(swap)
{
}

EndianSwap16::~EndianSwap16()
{
}

void EndianSwap16::doGetNextFrame()
{
    if (m_pInputSource == nullptr) {
        FramedSource::SignalClosure(this);
        return;
    }
    m_pInputSource->getNextFrame(m_pTo, m_uMaxSize, AfterGettingFrameS, this, FramedSource::SignalClosure,
                                 this);
}

void EndianSwap16::AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                      struct timeval presentationTime, unsigned durationInMicroseconds)
{
    static_cast<EndianSwap16*>(clientData)
        ->AfterGettingFrame(frameSize, numTruncatedBytes, presentationTime, durationInMicroseconds);
}

void EndianSwap16::AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes,
                                     struct timeval presentationTime, unsigned durationInMicroseconds)
{
    // The input may not report more than it was allowed to write.
    if (frameSize > m_uMaxSize) frameSize = m_uMaxSize;
    frameSize &= ~1u;
    if (m_fSwap) {
        for (unsigned i = 0; i < frameSize; i += 2) {
            unsigned char b = m_pTo[i];
            m_pTo[i] = m_pTo[i + 1];
            m_pTo[i + 1] = b;
        }
    }
    m_uFrameSize = frameSize;
    m_uNumTruncatedBytes = numTruncatedBytes;
    m_tvPresentationTime = presentationTime;
    m_uDurationInMicroseconds = durationInMicroseconds;
    FramedSource::DeliverFrame(this);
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

NetworkFromHostOrder16::NetworkFromHostOrder16(UsageEnvironment& env, FramedSource* inputSource)
    : EndianSwap16(env, inputSource, kHostIsLittleEndian)
{
}

NetworkFromHostOrder16::~NetworkFromHostOrder16()
{
}
