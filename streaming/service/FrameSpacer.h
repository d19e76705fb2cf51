#ifndef FRAMESPACER_H
#define FRAMESPACER_H

// What the camera's frame sources (DeviceSource, JPEGDeviceSource, VASource)
// share: the sub-stream they read, the check that it is still the one they
// were made for, the start of a stream on live frames (rebase), and how a
// source that found its queue empty gets going again. A source never waits
// for a frame: it asks its sub-stream to wake it (a call posted to the event
// loop after the next push) and keeps a retry timer as well, spaced by the
// frame interval, so that a stream whose encoder stopped is noticed too.
//
// Event-loop thread, like the source it is a base of. The sub-stream
// belongs to the message thread, which may delete a SIP call's sub-streams
// at any time: every use of the pointer happens under the live registry's
// mutex after a check that the sub-stream is still there.

#include "FrameDescriptor.h"
#include "SubStream.h"
#include "engine/FramedSource.h"

#include <atomic>
#include <cstdint>
#include <memory>

class TaskScheduler;
class UsageEnvironment;

class CFrameSpacer {
public:
    enum {
        MAX_FRAME_BYTES = 1048576,   // larger descriptors are refused
        REQUEST_MARK_NS = 1000000000,
        ELAPSED_SECONDS_CAP = 2147482,
        MAX_DIRECT_DEPTH = 16,       // deliveries nested in one wake-up
    };

    virtual ~CFrameSpacer();

    // Set by the maker right after construction: the sub-stream's session
    // number the source serves.
    void SetSessionNumber(int number) { m_nSessionNumber = number; }
    int GetSessionNumber() const { return m_nSessionNumber; }
    CSubStream* GetSubStream() const { return m_pSubStream; }

    // The retry delay (microseconds) after an empty read: one frame interval
    // in motion-controlled mode; else what is left of the interval since the
    // last delivery (elapsed time counted in whole milliseconds), or before
    // any delivery 3/4 of the interval plus firstOffsetUs; kept within 1 ms
    // and the current interval.
    static int64_t RetryDelayUs(int interval, int lastInterval, int motionControl, bool delivered,
                                int64_t elapsedNs, int firstOffsetUs);
    // Whether the sub-stream is alive and still serves that session number.
    static bool IsCurrent(CSubStream* subStream, int sessionNumber);

protected:
    CFrameSpacer(UsageEnvironment& env, CSubStream* subStream);

    // 1 with a descriptor (left: how many stay queued behind it), 0 when the
    // queue is empty, -1 when the sub-stream is gone or serves a newer
    // stream (the source should close).
    int ReadDescriptor(FrameDescriptor* desc, int* left);
    // The same check without reading: 0 when the sub-stream is current.
    int CheckCurrent() { return IsCurrent(m_pSubStream, m_nSessionNumber) ? 0 : -1; }
    // Runs fn on the sub-stream while it is alive; false when it is gone.
    template <class F>
    bool WithSubStream(F fn)
    {
        return CSubStream::UseIfLive(m_pSubStream, fn);
    }

    // After an empty read: wake the source when a frame is pushed, and
    // retry after RetryDelayUs in any case. Resume is called on the loop.
    void WaitForFrame(int firstOffsetUs);
    // The reader gave up its read: no wake-up or retry is pending after this.
    void StopWaiting();
    // Called when a wait ends; the source reads again if it still has a read.
    virtual void Resume() = 0;

    // A fresh client request (younger than a second) clears the base, so the
    // stream starts again on live frames; an older mark is cleared.
    void CheckRequestMark();
    // Rebase: false when the frame must not go out because a newer frame of
    // its kind is queued behind it (the queue is flushed; the caller reads
    // again at once).
    bool TakeBase(const FrameDescriptor& desc, int left);
    void NoteDelivery();

    // Inside a wake-up (1 and more: how many deliveries deep), a delivery
    // goes to the reader at once: the frame was waited for and nothing else
    // of the reader's is under way. Elsewhere (a read begun by a PLAY, whose
    // answer must go first) it goes from a task. Event-loop thread.
    static thread_local int sm_nDirectDepth;

    UsageEnvironment& m_env;
    int m_nSessionNumber;
    CSubStream* m_pSubStream;

    // Pacing state.
    int m_fRebasePending;
    int32_t m_nBaseSequence;
    MsgTimeVal m_tvBase;          // both 0: no base
    int m_nLastInterval;          // frame interval at the last delivery
    int64_t m_nLastDeliveryNs;    // monotonic; 0: never delivered

private:
    class CWaker;
    static void RetryS(void* spacer);
    void WakeUp();

    uint32_t m_uRetryTask;
    int m_fWaiting;
    int m_fWakerAdded;                  // the sub-stream calls m_pWaker after each push
    std::shared_ptr<CWaker> m_pWaker;
};

// A camera source: the reader's kind of source (TSource, a FramedSource)
// with the pacing base. Stopping a read cancels the delivery and any wait;
// a wait that ends reads again if the reader still waits.
template <class TSource>
class CSpacedSource : public TSource, public CFrameSpacer {
public:
    int SupplyStartRtpTime(uint32_t&) override { return 0; }

protected:
    CSpacedSource(UsageEnvironment& env, CSubStream* subStream) : TSource(env), CFrameSpacer(env, subStream) {}

    void StopDelivery() override
    {
        this->Env().Scheduler().RemoveDelayedTask(this->m_nPendingTask);
        StopWaiting();
    }
    void Resume() override
    {
        if (this->IsCurrentlyAwaitingData()) this->doGetNextFrame();
    }
    // ReadDescriptor, closing the source when its sub-stream is not current
    // (-1 then: the source may be gone, nothing of it may be touched).
    int ReadOrClose(FrameDescriptor* desc, int* left)
    {
        const int rc = ReadDescriptor(desc, left);
        if (rc < 0) FramedSource::SignalClosure(static_cast<FramedSource*>(this));
        return rc;
    }
    // Completes the read, stamped with the capture time: at once within a
    // wake-up (the source may be gone afterwards), else from a task. endsFrame
    // notes the delivery for the retry spacing.
    void DeliverCaptured(const MsgTimeVal& wall, bool endsFrame)
    {
        this->m_tvPresentationTime.tv_sec = wall.tv_sec;
        this->m_tvPresentationTime.tv_usec = wall.tv_usec;
        if (endsFrame) NoteDelivery();
        if (sm_nDirectDepth > 0 && sm_nDirectDepth < MAX_DIRECT_DEPTH) {
            ++sm_nDirectDepth;
            FramedSource::DeliverFrame(static_cast<FramedSource*>(this));
            --sm_nDirectDepth;
            return;
        }
        this->m_nPendingTask =
            this->Env().Scheduler().AddDelayedTask(0, FramedSource::DeliverFrame, static_cast<FramedSource*>(this));
    }
};

#endif
