#ifndef ENGINE_BASICTASKSCHEDULER_H
#define ENGINE_BASICTASKSCHEDULER_H

// The event loop of the streaming engine. It waits with epoll, so any
// descriptor the process may open can be watched, however high its number,
// and a wait costs the same with one viewer or a thousand.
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
#include <sys/epoll.h>
#include <time.h>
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
    size_t WatchedCount() const { return m_mWatched.size(); }

protected:
    BasicTaskScheduler();

    // The loop's one blocking call (epoll_pwait2 on the scheduler's set);
    // tests replace it to see the time-out.
    virtual int Wait(struct epoll_event* events, int maxEvents, const struct timespec* timeout);

private:
    // Adds events to, or takes them from, the socket's entry in the epoll
    // set; the entry goes when no event is left. False when the socket
    // cannot be watched (not open), which is logged.
    bool Watch(int sock, uint32_t events, bool on);
    // Puts the socket's entry into the epoll set (added: it is new there).
    bool Register(int sock, uint32_t events, uint32_t serial, bool added);
    // Makes the epoll set again from m_mWatched: the way to forget a
    // descriptor that was closed while still in the set.
    void RebuildWatchSet();
    // Takes this step's events into m_vReadyEvents before any handler runs
    // (handlers may change the watched set), runs the posted calls and drops
    // sockets that were closed while watched.
    void NoteReadiness(int count);
    void ClearReadiness();
    bool IsReady(int sock, uint32_t events) const;
    void ServeOneReadHandler();
    // Serves every write handler whose socket is ready.
    void ServeWriteHandlers();

    struct Watched {
        uint32_t events;   // epoll events
        uint32_t serial;   // tells this socket's events from an earlier one's with the same number
        bool unpollable;   // not in the epoll set: always ready
    };
    int m_nEpollFd;
    uint32_t m_uSerial;
    std::unordered_map<int, Watched> m_mWatched;    // socket -> what is watched
    std::vector<int> m_vUnpollable;                 // regular files and the like: always ready
    std::vector<struct epoll_event> m_vEvents;      // one wait's results
    std::vector<uint32_t> m_vReadyEvents;           // this step's events, by socket number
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
