/*
 * Drives a parser to produce frames and maps the stream's time codes onto the wall clock. A read
 * registers the reader's buffer with the parser; parsing then runs at once and again through
 * ContinueReadProcessingS, until a frame is complete and a task delivers it. During parsing the
 * parser calls SetTimeCode for a group and ComputePresentationTime for a frame, both working on
 * the timeline that Reset starts.
 */
#include "MPEGVideoStreamFramer.h"

#include "DelayQueue.h"
#include "MPEGVideoStreamParser.h"

#include <cmath>

namespace {

uint64_t TotalSeconds(const TimeCode& tc)
{
    return (uint64_t)tc.m_uDays * 86400 + (uint64_t)tc.m_uHours * 3600 + (uint64_t)tc.m_uMinutes * 60 +
           tc.m_uSeconds;
}

}  // namespace

// The parser stays null until the subclass constructor creates one, which is why Flush and
// doGetNextFrame test for it.
MPEGVideoStreamFramer::MPEGVideoStreamFramer(UsageEnvironment& env, FramedSource* inputSource)
    : FramedFilter(env, inputSource), m_dFrameRate(0.0), m_uPictureCount(0), m_fPictureEndMarker(false),
      m_tvPresentationTimeBase{0, 0}, m_dPictureTimeBase(0.0), m_uTcSecsBase(0), m_uPicturesAdjustment(0),
      m_fHaveSeenFirstTimeCode(false), m_pParser(nullptr)
{
    Reset();
}

MPEGVideoStreamFramer::~MPEGVideoStreamFramer()
{
    delete m_pParser;
}

void MPEGVideoStreamFramer::Flush()
{
    if (m_pParser != nullptr) m_pParser->Flush();
    Reset();
}

void MPEGVideoStreamFramer::Reset()
{
    m_uPictureCount = 0;
    m_fPictureEndMarker = false;
    m_uPicturesAdjustment = 0;
    m_dPictureTimeBase = 0.0;
    m_uTcSecsBase = 0;
    m_fHaveSeenFirstTimeCode = false;
    m_curGOPTimeCode = TimeCode();
    m_prevGOPTimeCode = TimeCode();
    WallClockNow(&m_tvPresentationTimeBase);
}

// The day count is carried in the current time code, so going from hour 23 to hour 0 adds 86400
// seconds instead of jumping back.
void MPEGVideoStreamFramer::SetTimeCode(unsigned hours, unsigned minutes, unsigned seconds, unsigned pictures,
                                        uint64_t picturesSinceLastGOP)
{
    TimeCode& tc = m_curGOPTimeCode;
    // The hours go back only past midnight.
    if (hours < tc.m_uHours) ++tc.m_uDays;
    tc.m_uHours = hours;
    tc.m_uMinutes = minutes;
    tc.m_uSeconds = seconds;
    tc.m_uPictures = pictures;
    if (!m_fHaveSeenFirstTimeCode) {
        // The first time code is the start of the timeline.
        m_uTcSecsBase = TotalSeconds(tc);
        // Keeps the first code's picture offset as a fraction of a second, so that the first
        // picture falls on the start of the timeline. With an unknown rate it is 0.
        m_dPictureTimeBase = m_dFrameRate == 0.0 ? 0.0 : pictures / m_dFrameRate;
        m_fHaveSeenFirstTimeCode = true;
        m_uPicturesAdjustment = 0;
        m_prevGOPTimeCode = tc;
    } else if (tc == m_prevGOPTimeCode) {
        // An encoder that does not move its time code: count on from the
        // previous group.
        m_uPicturesAdjustment += picturesSinceLastGOP;
    } else {
        m_uPicturesAdjustment = 0;
        m_prevGOPTimeCode = tc;
    }
}

// The time is whole seconds since the first time code plus pictures divided by the rate, added to
// the wall-clock base.
void MPEGVideoStreamFramer::ComputePresentationTime(uint64_t numAdditionalPictures)
{
    const TimeCode& tc = m_curGOPTimeCode;
    uint64_t totalSecs = TotalSeconds(tc);
    // A time code before the first one cannot go before the start.
    uint64_t tcSecs = totalSecs > m_uTcSecsBase ? totalSecs - m_uTcSecsBase : 0;
    double pictureTime =
        m_dFrameRate == 0.0
            ? 0.0
            : (double)(tc.m_uPictures + m_uPicturesAdjustment + numAdditionalPictures) / m_dFrameRate;
    // Borrows whole seconds so the subtraction below cannot go negative. If the timeline began at
    // picture 15 of 30 (0.5 s), picture 0 two seconds later becomes 1 s plus 1.0, and the result
    // is 1.5 s.
    while (pictureTime < m_dPictureTimeBase) {
        if (tcSecs > 0) --tcSecs;
        pictureTime += 1.0;
    }
    pictureTime -= m_dPictureTimeBase;

    int64_t offsetUs = (int64_t)tcSecs * 1000000 + llround(pictureTime * 1000000.0);
    // Carries microseconds into seconds: a base of 900000 us and an offset of 1250000 us give
    // 1150000, so two seconds are added and 150000 us remain.
    int64_t us = (int64_t)m_tvPresentationTimeBase.tv_usec + offsetUs % 1000000;
    m_tvPresentationTime.tv_sec = m_tvPresentationTimeBase.tv_sec + (time_t)(offsetUs / 1000000 + us / 1000000);
    m_tvPresentationTime.tv_usec = (suseconds_t)(us % 1000000);
}

void MPEGVideoStreamFramer::doGetNextFrame()
{
    if (m_pParser == nullptr) {
        SignalClosure(this);
        return;
    }
    m_pParser->RegisterReadInterest(m_pTo, m_uMaxSize);
    ContinueReadProcessing();
}

void MPEGVideoStreamFramer::StopDelivery()
{
    // Cancels a delivery that is already scheduled, so no frame reaches a reader that has stopped.
    Env().Scheduler().RemoveDelayedTask(m_nPendingTask);
    FramedFilter::StopDelivery();
}

void MPEGVideoStreamFramer::ContinueReadProcessingS(void* clientData, unsigned char*, unsigned, struct timeval)
{
    static_cast<MPEGVideoStreamFramer*>(clientData)->ContinueReadProcessing();
}

void MPEGVideoStreamFramer::ContinueReadProcessing()
{
    // Input that comes while no read is on, or while a parsed frame waits to
    // be delivered, stays buffered for the next read.
    if (!IsCurrentlyAwaitingData() || m_nPendingTask != 0) return;
    unsigned acquiredFrameSize = m_pParser->Parse();
    if (acquiredFrameSize > 0) {
        m_uFrameSize = m_pParser->CurFrameSize();
        m_uNumTruncatedBytes = m_pParser->NumTruncatedBytes();
        m_uDurationInMicroseconds =
            m_dFrameRate == 0.0 ? 0 : (unsigned)llround(m_uPictureCount * 1000000.0 / m_dFrameRate);
        // Cleared once the duration is computed, so a following header frame that sets no count
        // lasts 0.
        m_uPictureCount = 0;
        // From a task: a reader that asks again at once does not nest.
        m_nPendingTask = Env().Scheduler().AddDelayedTask(0, DeliverFrameS, this);
    } else if (m_pParser->InputExhausted()) {
        // No frame came out and the input is used up, so the reader is told of the end instead of
        // waiting on.
        m_pParser->ReportInputClosure();
    }
}

void MPEGVideoStreamFramer::DeliverFrameS(void* clientData)
{
    MPEGVideoStreamFramer* self = static_cast<MPEGVideoStreamFramer*>(clientData);
    // Cleared before delivery, because the reader may ask for the next frame from within it and
    // ContinueReadProcessing returns early while a task is pending.
    self->m_nPendingTask = 0;
    DeliverFrame(self);
}
