/*
 * Passes NAL units from the device source to the reader without a buffer of its own. A read goes
 * on to the source with the reader's buffer and size, and the callback copies the results into
 * this object before delivering them.
 */
#include "H264VideoStreamDiscreteFramer.h"

#include "DeviceSource.h"

H264VideoStreamDiscreteFramer* H264VideoStreamDiscreteFramer::createNew(UsageEnvironment& env,
                                                                        DeviceSource* inputSource)
{
    // A null source gives a null framer, so callers must check the result.
    return inputSource ? new H264VideoStreamDiscreteFramer(env, inputSource) : nullptr;
}

H264VideoStreamDiscreteFramer::H264VideoStreamDiscreteFramer(UsageEnvironment& env, DeviceSource* inputSource)
    : H264VideoStreamFramer(env, inputSource), m_pDevice(inputSource), m_fEndsFrame(true)
{
}

void H264VideoStreamDiscreteFramer::doGetNextFrame()
{
    m_pInputSource->getNextFrame(m_pTo, m_uMaxSize, AfterGettingFrameS, this, FramedSource::SignalClosure, this);
}

void H264VideoStreamDiscreteFramer::AfterGettingFrameS(void* clientData, unsigned frameSize,
                                                       unsigned numTruncatedBytes, struct timeval presentationTime,
                                                       unsigned durationInMicroseconds)
{
    H264VideoStreamDiscreteFramer* self = static_cast<H264VideoStreamDiscreteFramer*>(clientData);
    // Taken before DeliverFrame, because the reader can ask NalUnitEndsFrame from inside that call
    // and must get the answer for this unit.
    self->m_fEndsFrame = self->m_pDevice->LastNalEndsFrame();
    self->m_uFrameSize = frameSize;
    self->m_uNumTruncatedBytes = numTruncatedBytes;
    self->m_tvPresentationTime = presentationTime;
    self->m_uDurationInMicroseconds = durationInMicroseconds;
    FramedSource::DeliverFrame(self);
}
