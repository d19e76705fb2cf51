/*
 * Keeps delayed tasks in a ring of entries whose stored times are relative, so an entry's real
 * wait is the sum of the times from the front up to it. Insert and Unlink adjust the follower's
 * time so that the other sums stay the same. Synchronise subtracts the clock time passed since
 * m_tvLastSync, working from the front. An event loop would ask NextDelay how long to wait and
 * then call FireDue, which takes out one due entry and calls its OnTimeout.
 */
#include "DelayQueue.h"

#include "MonoClock.h"

#include <cstdio>
#include <ctime>

const TimeSpan ZeroDelay(0, 0);
const TimeSpan EndlessDelay(2147483647, 999999);

TimeValue (*g_pfnMonotonicClock)() = nullptr;

bool TimeValue::operator>=(const TimeValue& other) const
{
    return m_nSeconds > other.m_nSeconds ||
           (m_nSeconds == other.m_nSeconds && m_nUSeconds >= other.m_nUSeconds);
}

bool TimeValue::operator==(const TimeValue& other) const
{
    return m_nSeconds == other.m_nSeconds && m_nUSeconds == other.m_nUSeconds;
}

void TimeValue::operator+=(const TimeValue& other)
{
    // 64-bit sums: EndlessDelay plus a little must not wrap into the past.
    int64_t secs = (int64_t)m_nSeconds + other.m_nSeconds;
    // Both parts are below 1000000, so one carry is enough: 1 s 700000 us plus 0 s 500000 us gives
    // 1200000 us, stored as 2 s 200000 us.
    int32_t usecs = m_nUSeconds + other.m_nUSeconds;
    if (usecs >= 1000000) {
        usecs -= 1000000;
        ++secs;
    }
    if (secs > INT32_MAX) {
        secs = INT32_MAX;
        usecs = 999999;
    }
    m_nSeconds = (int32_t)secs;
    m_nUSeconds = usecs;
}

// Borrows one second when the microseconds go negative: 3 s 200000 us less 1 s 500000 us gives 1 s
// 700000 us. A negative result becomes zero, so a caller that must know the order has to compare
// first, as Synchronise does.
void TimeValue::operator-=(const TimeValue& other)
{
    int64_t secs = (int64_t)m_nSeconds - other.m_nSeconds;
    int32_t usecs = m_nUSeconds - other.m_nUSeconds;
    if (usecs < 0) {
        usecs += 1000000;
        --secs;
    }
    if (secs < 0) {
        secs = 0;
        usecs = 0;
    }
    m_nSeconds = (int32_t)secs;
    m_nUSeconds = usecs;
}

TimeSpan operator-(const TimeValue& a, const TimeValue& b)
{
    TimeValue result(a);
    result -= b;
    return TimeSpan(result);
}

TimeSpan operator*(short count, const TimeSpan& span)
{
    // Whole seconds are carried out of the microseconds: 3 times 1 s 500000 us gives 1500000 us,
    // hence 4 s 500000 us.
    int64_t usecs = (int64_t)count * span.USeconds();
    return TimeSpan((int32_t)(count * span.Seconds() + usecs / 1000000), (int32_t)(usecs % 1000000));
}

TimeValue MonotonicNow()
{
    if (g_pfnMonotonicClock) return g_pfnMonotonicClock();
    struct timespec ts;
    CMonoClock::Now(&ts);
    return TimeValue((int32_t)ts.tv_sec, (int32_t)(ts.tv_nsec / 1000));
}

void (*g_pfnWallClock)(struct timeval* now) = nullptr;

void WallClockNow(struct timeval* now)
{
    if (g_pfnWallClock)
        g_pfnWallClock(now);
    else
        gettimeofday(now, nullptr);
}

TimeSpan TimeUntil(const TimeValue& instant)
{
    return instant - MonotonicNow();
}

int DelayQueueEntry::sm_nTokenCounter = 0;

// An entry linked to itself counts as not queued, which is what Unlink tests for. The counter is
// raised before use, so the first token is 1.
DelayQueueEntry::DelayQueueEntry(const TimeSpan& delay)
    : m_pNext(this), m_pPrev(this), m_deltaTimeRemaining(delay), m_nToken(++sm_nTokenCounter)
{
}

DelayQueueEntry::~DelayQueueEntry()
{
}

void DelayQueueEntry::OnTimeout()
{
    // Entries that keep this default must come from new, and nobody may touch them after they
    // fire.
    delete this;
}

void DelayQueueEntry::resetHandler()
{
}

AlarmHandler::AlarmHandler(DelayedTaskProc* proc, void* clientData, const TimeSpan& delay)
    : DelayQueueEntry(delay), m_pProc(proc), m_pClientData(clientData)
{
}

void AlarmHandler::OnTimeout()
{
    // A task given null client data still runs: a token was handed out for
    // it, so dropping it silently would lose work the caller was promised.
    // Only resetHandler, which clears the procedure too, disarms a task.
    if (m_pProc != nullptr) m_pProc(m_pClientData);
    // Deletion comes last because the procedure and its data are read from this object.
    DelayQueueEntry::OnTimeout();
}

void AlarmHandler::resetHandler()
{
    m_pProc = nullptr;
    m_pClientData = nullptr;
}

DelayQueue::DelayQueue() : DelayQueueEntry(EndlessDelay), m_tvLastSync(MonotonicNow())
{
}

DelayQueue::~DelayQueue()
{
    // Entries still queued are let go, neither run nor freed: their owners
    // (a medium's pending task, a scheduler being torn down) decide.
    while (First() != this) Unlink(First());
    m_reservedEntries.clear();
    m_detachedEntries.clear();
}

void DelayQueue::Insert(DelayQueueEntry* entry)
{
    // The stored times must be current before the new delay, which counts from now, is measured
    // against them.
    Synchronise();
    DelayQueueEntry* cur = First();
    // Walks past entries due earlier or at the same moment, so equal delays fire in the order they
    // were queued. With stored times 2 s and 3 s (due at 2 and 5), a delay of 4 s passes the
    // first, keeps 2 s, and stops before the second.
    while (entry->m_deltaTimeRemaining >= cur->m_deltaTimeRemaining) {
        entry->m_deltaTimeRemaining -= cur->m_deltaTimeRemaining;
        cur = cur->m_pNext;
    }
    // The follower now waits behind the new entry too, so it gives up that share: in the example 3
    // s becomes 1 s and it is still due at 5.
    cur->m_deltaTimeRemaining -= entry->m_deltaTimeRemaining;

    entry->m_pNext = cur;
    entry->m_pPrev = cur->m_pPrev;
    cur->m_pPrev = entry;
    entry->m_pPrev->m_pNext = entry;
}

void DelayQueue::Unlink(DelayQueueEntry* entry)
{
    if (entry == nullptr || entry->m_pNext == nullptr || entry == this) return;
    if (entry->m_pNext == entry) return;   // not queued
    // Hands the entry's time to its follower, which would otherwise come due too early. If the
    // follower is the sentinel, the saturating addition keeps its time from wrapping.
    entry->m_pNext->m_deltaTimeRemaining += entry->m_deltaTimeRemaining;
    entry->m_pPrev->m_pNext = entry->m_pNext;
    entry->m_pNext->m_pPrev = entry->m_pPrev;
    entry->m_pNext = entry->m_pPrev = entry;
}

DelayQueueEntry* DelayQueue::FindByToken(int token)
{
    for (DelayQueueEntry* cur = First(); cur != this; cur = cur->m_pNext)
        if (cur->m_nToken == token) return cur;
    return nullptr;
}

DelayQueueEntry* DelayQueue::UnlinkByToken(int token)
{
    DelayQueueEntry* entry = FindByToken(token);
    Unlink(entry);
    // Null when no queued entry has the token; otherwise the caller now holds the entry, which is
    // not deleted here.
    return entry;
}

void DelayQueue::Reschedule(DelayQueueEntry* entry, const TimeSpan& delay)
{
    if (entry == nullptr) return;
    // Must come before the new delay is stored, since Unlink passes the old remaining time to the
    // follower.
    Unlink(entry);
    entry->m_deltaTimeRemaining = delay;
    Insert(entry);
}

void DelayQueue::Reschedule(int token, const TimeSpan& delay)
{
    Reschedule(FindByToken(token), delay);
}

const TimeSpan& DelayQueue::NextDelay()
{
    // A first entry already at zero is due whatever the clock says, so the clock is not read. The
    // returned reference points into the entry and is valid only while that entry exists.
    if (!(First()->m_deltaTimeRemaining == ZeroDelay)) Synchronise();
    return First()->m_deltaTimeRemaining;
}

void DelayQueue::FireDue()
{
    if (!(First()->m_deltaTimeRemaining == ZeroDelay)) Synchronise();
    DelayQueueEntry* first = First();
    // Nothing runs when the queue is empty or the first entry still has time left. Other entries
    // due at the same moment stay at zero for the next calls.
    if (first == this || !(first->m_deltaTimeRemaining == ZeroDelay)) return;
    // Unlinked first, so the task may queue or remove others.
    Unlink(first);
    first->OnTimeout();
}

void DelayQueue::Synchronise()
{
    TimeValue now = MonotonicNow();
    // Tested separately because the subtraction below yields zero when the clock has stepped back.
    // In that case the first entry is made due at once rather than left waiting.
    bool backwards = now < m_tvLastSync;
    TimeSpan elapsed = now - m_tvLastSync;
    m_tvLastSync = now;

    DelayQueueEntry* cur = First();
    if (backwards) {
        elapsed = cur->m_deltaTimeRemaining;
    } else if (elapsed.Seconds() >= 1 && cur->m_deltaTimeRemaining.Seconds() == 0) {
        // After a stall only the first entry (and those due with it) comes
        // due; the later ones do not age by the stall.
        elapsed = cur->m_deltaTimeRemaining;
    }

    // Spends the elapsed time from the front: with stored times 2 s and 3 s and 4 s elapsed, the
    // first drops to zero and the second to 1 s. The sentinel never ages.
    while (cur != this && elapsed >= cur->m_deltaTimeRemaining) {
        elapsed -= cur->m_deltaTimeRemaining;
        cur->m_deltaTimeRemaining = ZeroDelay;
        cur = cur->m_pNext;
    }
    if (cur != this) cur->m_deltaTimeRemaining -= elapsed;
}

void DelayQueue::DeleteEntries()
{
    while (First() != this) {
        DelayQueueEntry* entry = First();
        // The entry's destructor does not unlink it, so it must leave the ring before it is
        // deleted.
        Unlink(entry);
        delete entry;
    }
}

void DelayQueue::CleanupEntries()
{
    DeleteEntries();
    fputs("DelayQueue:CleanupEntries) exit\n", stderr);
}

DelayQueueEntry* DelayQueue::DetachEntry(DelayQueueEntry* entry)
{
    if (entry == nullptr || entry == this) return nullptr;
    DelayQueueEntry* behind = entry->m_pNext;
    // Unlike Unlink, the follower's time is left alone, so everything behind comes due earlier by
    // the detached entry's share: with stored times 2 s and 3 s, detaching the first makes the
    // second due in 3 s instead of 5 s.
    entry->m_pPrev->m_pNext = entry->m_pNext;
    entry->m_pNext->m_pPrev = entry->m_pPrev;
    entry->m_pNext = entry->m_pPrev = entry;
    m_detachedEntries.insert(entry);
    return behind;
}
