/*
 * Runs the one-read-at-a-time handshake between a source and its reader. getNextFrame stores the
 * buffer and callbacks, raises m_fAwaiting and calls doGetNextFrame; DeliverFrame or SignalClosure
 * lowers the flag and calls the reader back, while CancelRead lowers it without a callback.
 */
#include "FramedSource.h"

#include <cstdlib>

FramedSource::FramedSource(UsageEnvironment& env)
    : MediaSource(env), m_pTo(nullptr), m_uMaxSize(0), m_uFrameSize(0), m_uNumTruncatedBytes(0),
      m_tvPresentationTime{0, 0}, m_uDurationInMicroseconds(0), m_pAfterGettingProc(nullptr),
      m_pAfterGettingData(nullptr), m_pOnCloseProc(nullptr), m_pOnCloseData(nullptr), m_fAwaiting(0)
{
}

FramedSource::~FramedSource()
{
}

bool FramedSource::LookupByName(UsageEnvironment& env, const char* name, FramedSource*& result)
{
    auto isFramed = [](const Medium& m) {
        // IsSource is checked first because the cast is valid only for a MediaSource.
        return m.IsSource() && static_cast<const MediaSource&>(m).IsFramedSource();
    };
    return FindOfKind(env, name, isFramed, " is not a framed source", result);
}

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, AfterGettingProc* afterGettingProc,
                                void* afterGettingData, OnCloseProc* onCloseProc, void* onCloseData)
{
    if (m_fAwaiting) {
        Env() << "FramedSource[" << (const void*)this
              << "]::getNextFrame(): attempting to read more than once at the same time!\n";
        exit(1);
    }
    m_pTo = to;
    m_uMaxSize = maxSize;
    m_pAfterGettingProc = afterGettingProc;
    m_pAfterGettingData = afterGettingData;
    m_pOnCloseProc = onCloseProc;
    m_pOnCloseData = onCloseData;
    // Cleared for each read, so a source that leaves them alone reports zero. m_uFrameSize is not
    // cleared and must be set by the source.
    m_uDurationInMicroseconds = 0;
    m_uNumTruncatedBytes = 0;
    // Raised before the source is asked, since it may deliver within this very call and lower the
    // flag again.
    m_fAwaiting = 1;
    doGetNextFrame();
}

void FramedSource::DeliverFrame(void* source)
{
    FramedSource* self = static_cast<FramedSource*>(source);
    // Lowered before the callback, which may itself call getNextFrame; otherwise that call would
    // end the process.
    self->m_fAwaiting = 0;
    if (self->m_pAfterGettingProc != nullptr)
        self->m_pAfterGettingProc(self->m_pAfterGettingData, self->m_uFrameSize, self->m_uNumTruncatedBytes,
                                  self->m_tvPresentationTime, self->m_uDurationInMicroseconds);
}

void FramedSource::SignalClosure(void* source)
{
    FramedSource* self = static_cast<FramedSource*>(source);
    self->m_fAwaiting = 0;
    if (self->m_pOnCloseProc != nullptr) self->m_pOnCloseProc(self->m_pOnCloseData);
}

void FramedSource::CancelRead()
{
    m_fAwaiting = 0;
    StopDelivery();
}

int FramedSource::SupplyStartRtpTime(uint32_t&)
{
    return 0;
}

void FramedSource::StopDelivery()
{
}
