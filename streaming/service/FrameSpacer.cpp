/*
 * Keeps a source running without blocking and picks the frame its stream starts on. After an empty
 * read WaitForFrame arms the waker and sets a timer; whichever fires first reaches WakeUp, which
 * cancels the wait and calls Resume. Pushes arrive on the producer's thread, so the waker only
 * posts a call to the event loop. Sub-stream calls run inside UseIfLive, and the locals they fill
 * keep their defaults when the sub-stream is gone.
 */
#include "FrameSpacer.h"

#include "MonoClock.h"
#include "engine/UsageEnvironment.h"

// Told by the sub-stream after each push (producer's thread); it hands the
// wake-up to the event loop once per wait. Shared with the posted calls, so
// that a call still queued when the source goes finds it gone.
class CFrameSpacer::CWaker : public CFrameWaker, public std::enable_shared_from_this<CFrameSpacer::CWaker> {
public:
    CWaker(TaskScheduler& scheduler, CFrameSpacer* target) : m_scheduler(scheduler), m_pTarget(target) {}

    void FrameQueued(CSubStream*) override
    {
        // The exchange lets one push per arming through; further pushes return here without
        // posting.
        if (!m_fArmed.exchange(false)) return;
        // The posted call holds its own reference, so the waker outlives the source until that
        // call has run.
        std::shared_ptr<CWaker> self = shared_from_this();
        m_scheduler.PostCall([self] {
            if (self->m_pTarget) self->m_pTarget->WakeUp();
        });
    }

    TaskScheduler& m_scheduler;
    CFrameSpacer* m_pTarget;             // event-loop thread; null once the source is gone
    std::atomic<bool> m_fArmed{false};   // a wait is on: the next push wakes the source
};

thread_local int CFrameSpacer::sm_nDirectDepth = 0;

CFrameSpacer::CFrameSpacer(UsageEnvironment& env, CSubStream* subStream)
    : m_env(env), m_nSessionNumber(-1), m_pSubStream(subStream), m_fRebasePending(0), m_nBaseSequence(0),
      m_tvBase{0, 0}, m_nLastInterval(0), m_nLastDeliveryNs(0), m_uRetryTask(0), m_fWaiting(0), m_fWakerAdded(0)
{
}

CFrameSpacer::~CFrameSpacer()
{
    StopWaiting();
    // Calls already posted find null and do nothing. This runs on the event loop, as they do, so
    // the two cannot overlap.
    if (m_pWaker) m_pWaker->m_pTarget = nullptr;
    // The sub-stream holds a plain pointer to the waker and must forget it before m_pWaker is
    // released.
    if (m_fWakerAdded) {
        CWaker* waker = m_pWaker.get();
        CSubStream::UseIfLive(m_pSubStream, [waker](CSubStream* sub) { sub->RemoveWaker(waker); });
    }
}

int64_t CFrameSpacer::RetryDelayUs(int interval, int lastInterval, int motionControl, bool delivered,
                                   int64_t elapsedNs, int firstOffsetUs)
{
    if (motionControl) return interval > 1000 ? interval : 1000;
    int64_t delay;
    if (!delivered) {
        // With an interval of 40000 and an offset of -1000 the first retry comes after 29000.
        delay = (int64_t)interval * 3 / 4 + firstOffsetUs;
    } else {
        int64_t ms = elapsedNs / 1000000;
        if (ms / 1000 > ELAPSED_SECONDS_CAP) ms = (int64_t)ELAPSED_SECONDS_CAP * 1000;
        // With a last interval of 40000 and 15.7 ms elapsed, 15 ms count and 25000 remain. A
        // longer silence makes this negative, and the final line raises it to 1000.
        delay = lastInterval - ms * 1000;
    }
    if (delay > interval) delay = interval;
    return delay < 1000 ? 1000 : delay;
}

int CFrameSpacer::ReadDescriptor(FrameDescriptor* desc, int* left)
{
    int rc = -1;
    const int session = m_nSessionNumber;
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) {
        const int current = sub->GetSessionNumber();
        // rc is still -1 here, so a sub-stream that serves another session looks the same to the
        // caller as one that is gone.
        if (current == -1 || current != session) return;
        rc = sub->ReadFrame(desc, left, 0) == 0 ? 1 : 0;
    });
    return rc;
}

bool CFrameSpacer::IsCurrent(CSubStream* subStream, int sessionNumber)
{
    bool current = false;
    CSubStream::UseIfLive(subStream, [&](CSubStream* sub) {
        const int number = sub->GetSessionNumber();
        current = number != -1 && number == sessionNumber;
    });
    return current;
}

void CFrameSpacer::WaitForFrame(int firstOffsetUs)
{
    StopWaiting();
    int interval = 0, motion = 0;
    size_t queued = 0;
    if (!m_pWaker) m_pWaker = std::make_shared<CWaker>(m_env.Scheduler(), this);
    // Arming must precede the look at the queue length. The other way round, a push in between
    // would be neither counted nor able to wake the source.
    m_pWaker->m_fArmed.store(true);
    CWaker* waker = m_pWaker.get();
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) {
        // Registered once and kept until the destructor; between waits the cleared flag makes its
        // calls do nothing.
        if (!m_fWakerAdded) {
            sub->AddWaker(waker);
            m_fWakerAdded = 1;
        }
        interval = sub->GetFrameInterval();
        motion = sub->GetMotionControl();
        // A push between the empty read and the arming above woke nobody.
        queued = sub->QueueLength();
    });
    int64_t delay = 0;
    // Frames already queued give a delay of 0, but still through a task, so the source is not
    // re-entered from its own read.
    if (queued == 0) {
        const int64_t elapsed = m_nLastDeliveryNs ? CMonoClock::NowNs() - m_nLastDeliveryNs : 0;
        delay = RetryDelayUs(interval, m_nLastInterval, motion, m_nLastDeliveryNs != 0, elapsed, firstOffsetUs);
    }
    m_fWaiting = 1;
    m_uRetryTask = m_env.Scheduler().AddDelayedTask(delay, RetryS, this);
}

void CFrameSpacer::StopWaiting()
{
    // A call already posted cannot be taken back. WakeUp ignores it while m_fWaiting is 0; during
    // a later wait it merely causes an early read.
    if (m_pWaker) m_pWaker->m_fArmed.store(false);
    m_env.Scheduler().RemoveDelayedTask(m_uRetryTask);
    m_fWaiting = 0;
}

void CFrameSpacer::WakeUp()
{
    if (!m_fWaiting) return;
    StopWaiting();
    // The source may be gone when Resume returns.
    ++sm_nDirectDepth;
    Resume();
    // The counter is static, so this is valid even if Resume destroyed the source.
    --sm_nDirectDepth;
}

void CFrameSpacer::RetryS(void* spacer)
{
    CFrameSpacer* self = static_cast<CFrameSpacer*>(spacer);
    // This timer has fired, so its id is dropped before StopWaiting could pass it on for removal.
    self->m_uRetryTask = 0;
    self->WakeUp();
}

void CFrameSpacer::CheckRequestMark()
{
    const int64_t now = CMonoClock::NowNs();
    bool fresh = false;
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) {
        struct timespec mark;
        if (sub->GetRequestMark(&mark) != 0) return;
        // A fresh mark is left in place, so until it is a second old each call clears the base
        // again.
        if (CMonoClock::ToNs(mark) > now - REQUEST_MARK_NS)
            fresh = true;
        else
            sub->ClearRequestMark();
    });
    if (fresh) {
        m_tvBase = MsgTimeVal{0, 0};
        m_nBaseSequence = 0;
    }
}

bool CFrameSpacer::TakeBase(const FrameDescriptor& desc, int left)
{
    // This base is provisional: m_fRebasePending stays set until a frame is accepted, even if
    // several are refused first.
    if (m_tvBase.tv_sec == 0 && m_tvBase.tv_usec == 0) {
        m_tvBase = desc.wall;
        m_nBaseSequence = desc.sequence;
        m_fRebasePending = 1;
    }
    if (!m_fRebasePending) return true;
    // Start on live frames: a frame with a newer one of its kind behind it
    // is old already (the program stream's audio behind a key frame is not).
    bool old = false;
    // With nothing queued behind it, the frame is the newest there is and is accepted without
    // asking.
    if (left > 0)
        CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) {
            old = sub->QueuesKindOf(desc);
            if (old) sub->Flush();
        });
    if (old) return false;
    // Taken again because the provisional base may come from an earlier frame that was refused.
    m_tvBase = desc.wall;
    m_nBaseSequence = desc.sequence;
    m_fRebasePending = 0;
    return true;
}

// Keeps the interval as it was at this delivery, because RetryDelayUs counts the remaining time
// from that one and caps it with the current one.
void CFrameSpacer::NoteDelivery()
{
    int interval = 0;
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) { interval = sub->GetFrameInterval(); });
    m_nLastInterval = interval;
    m_nLastDeliveryNs = CMonoClock::NowNs();
}
