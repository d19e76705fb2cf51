#ifndef ENGINE_DELAYQUEUE_H
#define ENGINE_DELAYQUEUE_H

// The scheduler's delayed tasks: a delta-ordered queue on the monotonic
// clock. Each entry keeps only the time by which it follows the entry in
// front of it, so aging the queue touches only its front. Event-loop thread
// only, like the scheduler that owns it: it takes no lock, unlike the
// message threads' framework/DelayQueue, which other threads add to.

#include "UsageEnvironment.h"

#include <cstdint>
#include <set>
#include <sys/time.h>

// Seconds and microseconds (0..999999); arithmetic never goes below zero.
class TimeValue {
public:
    TimeValue() : m_nSeconds(0), m_nUSeconds(0) {}
    TimeValue(int32_t seconds, int32_t useconds) : m_nSeconds(seconds), m_nUSeconds(useconds) {}

    int32_t Seconds() const { return m_nSeconds; }
    int32_t USeconds() const { return m_nUSeconds; }

    bool operator>=(const TimeValue& other) const;
    bool operator==(const TimeValue& other) const;
    bool operator<(const TimeValue& other) const { return !(*this >= other); }
    bool operator!=(const TimeValue& other) const { return !(*this == other); }

    void operator+=(const TimeValue& other);
    void operator-=(const TimeValue& other);

private:
    int32_t m_nSeconds;
    int32_t m_nUSeconds;
};

// A TimeValue read as a duration.
class TimeSpan : public TimeValue {
public:
    TimeSpan() {}
    TimeSpan(int32_t seconds, int32_t useconds) : TimeValue(seconds, useconds) {}
    TimeSpan(const TimeValue& value) : TimeValue(value) {}
};

// Zero when b is the later value.
TimeSpan operator-(const TimeValue& a, const TimeValue& b);
TimeSpan operator*(short count, const TimeSpan& span);

extern const TimeSpan ZeroDelay;
extern const TimeSpan EndlessDelay;   // 2147483647 s 999999 us

// The clock of every delayed task; wall-clock changes never move a timer.
TimeValue MonotonicNow();
// Where MonotonicNow reads the time: CLOCK_MONOTONIC when null. Tests set it
// to step time without waiting.
extern TimeValue (*g_pfnMonotonicClock)();
// The wall clock of frame pacing (gettimeofday unless g_pfnWallClock is set,
// as tests do to move both clocks together).
void WallClockNow(struct timeval* now);
extern void (*g_pfnWallClock)(struct timeval* now);
// Time from now until a monotonic instant; zero when it has passed.
TimeSpan TimeUntil(const TimeValue& instant);

class DelayQueueEntry {
public:
    virtual ~DelayQueueEntry();

    // Called once the entry is due and unlinked; by default deletes it.
    virtual void OnTimeout();
    virtual void resetHandler();

    int Token() const { return m_nToken; }
    const TimeSpan& Remaining() const { return m_deltaTimeRemaining; }

protected:
    explicit DelayQueueEntry(const TimeSpan& delay);

private:
    friend class DelayQueue;
    DelayQueueEntry* m_pNext;
    DelayQueueEntry* m_pPrev;
    TimeSpan m_deltaTimeRemaining;
    int m_nToken;

    static int sm_nTokenCounter;

    DelayQueueEntry(const DelayQueueEntry&) = delete;
    DelayQueueEntry& operator=(const DelayQueueEntry&) = delete;
};

// The entry of one delayed task: runs the procedure once, then deletes itself.
class AlarmHandler : public DelayQueueEntry {
public:
    AlarmHandler(DelayedTaskProc* proc, void* clientData, const TimeSpan& delay);

    void OnTimeout() override;
    void resetHandler() override;

private:
    DelayedTaskProc* m_pProc;
    void* m_pClientData;
};

// A circular list whose sentinel is the queue itself (remaining time
// EndlessDelay); the first entry is the one due soonest.
class DelayQueue : public DelayQueueEntry {
public:
    DelayQueue();
    ~DelayQueue() override;

    void Insert(DelayQueueEntry* entry);
    void Unlink(DelayQueueEntry* entry);
    DelayQueueEntry* UnlinkByToken(int token);
    DelayQueueEntry* FindByToken(int token);
    void Reschedule(DelayQueueEntry* entry, const TimeSpan& delay);
    void Reschedule(int token, const TimeSpan& delay);

    // The first entry's remaining time: zero at once when it is due,
    // otherwise after aging the queue.
    const TimeSpan& NextDelay();
    // Runs the first entry if it is due; one entry at most.
    void FireDue();
    void Synchronise();
    // Unlinks and deletes every entry; CleanupEntries also says so on
    // standard error.
    void DeleteEntries();
    void CleanupEntries();
    // Takes the entry out without passing its remaining time on to the one
    // behind it, and keeps it in the detached set. Returns the entry that was
    // behind it (the queue itself when it was the last); null for null or
    // the queue itself.
    DelayQueueEntry* DetachEntry(DelayQueueEntry* entry);

    bool IsEmpty() const { return First() == this; }
    // Entries taken out with DetachEntry, by address; the queue owns none.
    const std::set<DelayQueueEntry*>& DetachedEntries() const { return m_detachedEntries; }

private:
    DelayQueueEntry* First() const { return m_pNext; }

    TimeValue m_tvLastSync;
    std::set<DelayQueueEntry*> m_reservedEntries;   // never filled
    std::set<DelayQueueEntry*> m_detachedEntries;
};

#endif
