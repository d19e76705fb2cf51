#ifndef ENGINE_BASICTASKSCHEDULER_H
#define ENGINE_BASICTASKSCHEDULER_H

// The event loop of the streaming engine. It waits with poll(), so any
// descriptor the process may open can be watched, however high its number.
//
// Single-threaded by design: the scheduler, its delay queue and its handler
// list belong to the event-loop thread, and every call must come from that
// thread (or be serialised with it by the caller). The one exception is the
// posted-call queue (PostCall/RunCall), guarded by its own mutex and woken
// through an eventfd that the loop watches; the watch variable and the
// heartbeat counter are atomics.

#include "DelayQueue.h"
#include "UsageEnvironment.h"

#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unordered_map>
#include <vector>

class HandlerSet;

class BasicTaskScheduler0 : public TaskScheduler {
public:
    ~BasicTaskScheduler0() override;

    DelayedTaskId AddDelayedTask(int64_t microseconds, DelayedTaskProc* proc,
                                 void* clientData) override;
    void RemoveDelayedTask(DelayedTaskId& id) override;
    void RunEventLoop(std::atomic<char>* watch = nullptr) override;
    int MsToNextTask() override;
    int PostCall(std::function<void()> call) override;
    int RunCall(std::function<void()> call) override;

    // One step: wait for a readable socket or the first due task, serve at
    // most one read handler, then run at most one due task.
    virtual void SingleStep(unsigned maxDelayTime = 0) = 0;

protected:
    BasicTaskScheduler0();

    // Runs every call posted so far (and clears the wake-up descriptor).
    void RunPostedCalls();
    // The descriptor that becomes readable when a call is posted.
    int WakeFd() const { return m_nWakeFd; }

    DelayQueue m_delayQueue;
    HandlerSet* m_pHandlers;
    int m_nLastServedSocket;   // -1: none
    std::atomic<char>* m_pWatch;

private:
    std::mutex m_postMutex;                      // guards the three below
    std::deque<std::function<void()>> m_posted;
    bool m_fLoopRunning;
    std::thread::id m_loopThread;
    int m_nWakeFd;
};

class BasicTaskScheduler : public BasicTaskScheduler0 {
public:
    // The longest wait, in whole seconds (the microseconds of the first
    // task's remaining time are kept).
    enum { MAX_WAIT_SECONDS = 3 };

    static BasicTaskScheduler* createNew();
    ~BasicTaskScheduler() override;

    // A negative socket is ignored; any other is watched.
    void EnableReadHandler(int sock, ReadHandlerProc* proc, void* clientData) override;
    void DisableReadHandler(int sock) override;
    void* ReadHandlerData(int sock) override;
    void EnableWriteHandler(int sock, ReadHandlerProc* proc, void* clientData) override;
    void DisableWriteHandler(int sock) override;

    void SingleStep(unsigned maxDelayTime = 0) override;

    // Sockets watched for reading, writing or both.
    size_t WatchedCount() const { return m_mSlots.size(); }

protected:
    BasicTaskScheduler();

    // The loop's one blocking call (ppoll); tests replace it to see the time-out.
    virtual int Poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout);

private:
    // Adds events to, or takes them from, the socket's poll entry; the
    // entry goes when no event is left.
    void Watch(int sock, short events, bool on);
    // Takes this step's poll result into m_vReadyEvents before any handler
    // runs (handlers may change the poll entries), runs the posted calls
    // and drops sockets that were closed while watched.
    void NoteReadiness();
    void ClearReadiness();
    bool IsReady(int sock, short events) const;
    void ServeOneReadHandler();
    // Serves every write handler whose socket is ready.
    void ServeWriteHandlers();

    std::vector<struct pollfd> m_vPollFds;    // [0] the wake-up descriptor, when there is one
    size_t m_uFirstSocketSlot;
    std::unordered_map<int, size_t> m_mSlots; // socket -> its entry in m_vPollFds
    std::vector<short> m_vReadyEvents;        // this step's events, by socket number
    std::vector<int> m_vReadySockets;         // the sockets with events this step
    HandlerSet* m_pWriteHandlers;
};

// One watched socket of the scheduler.
class HandlerDescriptor {
public:
    ~HandlerDescriptor();   // unlinks itself

private:
    friend class HandlerSet;
    friend class HandlerIterator;
    friend class BasicTaskScheduler;

    HandlerDescriptor();
    void LinkBefore(HandlerDescriptor* next);

    int m_nSocket;
    ReadHandlerProc* m_pProc;
    void* m_pClientData;
    HandlerDescriptor* m_pNext;
    HandlerDescriptor* m_pPrev;
};

// Circular list of descriptors, most recently added first; the sentinel
// (socket -1) is embedded. An index by socket keeps lookups constant however
// many sockets are watched.
class HandlerSet {
public:
    HandlerSet();
    ~HandlerSet();

    // Replaces the procedure of an existing descriptor in place (it keeps its
    // position); otherwise adds a descriptor at the front.
    void SetHandler(int sock, ReadHandlerProc* proc, void* clientData);
    void DropHandler(int sock);
    HandlerDescriptor* Lookup(int sock) const;

private:
    friend class HandlerIterator;
    HandlerDescriptor m_sentinel;
    std::unordered_map<int, HandlerDescriptor*> m_mIndex;

    HandlerSet(const HandlerSet&) = delete;
    HandlerSet& operator=(const HandlerSet&) = delete;
};

class HandlerIterator {
public:
    explicit HandlerIterator(HandlerSet& set);

    // The next descriptor front to back, or null at the end.
    HandlerDescriptor* Advance();
    void Rewind();

private:
    HandlerSet& m_set;
    HandlerDescriptor* m_pCurrent;
};

#endif
