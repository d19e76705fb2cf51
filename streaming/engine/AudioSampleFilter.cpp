/*
 * Carries one read through an audio filter: the reader's space decides how much input is
 * requested, and the callback limits, converts and delivers what arrives. m_uAsked links the two
 * halves.
 */
#include "AudioSampleFilter.h"

AudioSampleFilter::AudioSampleFilter(UsageEnvironment& env, FramedSource* inputSource, bool inPlace)
    : FramedFilter(env, inputSource), m_fInPlace(inPlace), m_uAsked(0)
{
}

AudioSampleFilter::~AudioSampleFilter()
{
}

void AudioSampleFilter::doGetNextFrame()
{
    if (m_pInputSource == nullptr) {
        FramedSource::SignalClosure(this);
        return;
    }
    m_uAsked = InputBytesFor(m_uMaxSize);
    unsigned char* into = m_pTo;
    if (!m_fInPlace) {
        // Resizing may move the storage, so the pointer is taken afterwards.
        if (m_inputBuffer.size() < m_uAsked) m_inputBuffer.resize(m_uAsked);
        into = m_inputBuffer.data();
    }
    m_pInputSource->getNextFrame(into, m_uAsked, AfterGettingFrameS, this, FramedSource::SignalClosure, this);
}

void AudioSampleFilter::AfterGettingFrameS(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                           struct timeval presentationTime, unsigned durationInMicroseconds)
{
    AudioSampleFilter* self = static_cast<AudioSampleFilter*>(clientData);
    // Never trust the input to have stayed within what it was given.
    unsigned inBytes = frameSize > self->m_uAsked ? self->m_uAsked : frameSize;
    // If 320 bytes were asked for and 400 are claimed, Convert gets 320 and 80 dropped.
    self->Convert(self->m_fInPlace ? self->m_pTo : self->m_inputBuffer.data(), inBytes, frameSize - inBytes,
                  numTruncatedBytes);
    // The times must be set before delivery hands the frame to the reader.
    self->m_tvPresentationTime = presentationTime;
    self->m_uDurationInMicroseconds = durationInMicroseconds;
    FramedSource::DeliverFrame(self);
}
