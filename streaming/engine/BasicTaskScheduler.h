#ifndef ENGINE_BASICTASKSCHEDULER_H
#define ENGINE_BASICTASKSCHEDULER_H

// The select()-based event loop of the streaming engine.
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
#include <sys/select.h>
#include <thread>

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
    // The longest select() wait, in whole seconds (the microseconds of the
    // first task's remaining time are kept).
    enum { MAX_SELECT_SECONDS = 3 };

    static BasicTaskScheduler* createNew();
    ~BasicTaskScheduler() override;

    // A socket number the read set cannot hold (>= FD_SETSIZE) is refused
    // with a message on standard error; a negative one is ignored.
    void EnableReadHandler(int sock, ReadHandlerProc* proc, void* clientData) override;
    void DisableReadHandler(int sock) override;
    void* ReadHandlerData(int sock) override;
    void EnableWriteHandler(int sock, ReadHandlerProc* proc, void* clientData) override;
    void DisableWriteHandler(int sock) override;

    void SingleStep(unsigned maxDelayTime = 0) override;

    int SocketBound() const { return m_nSocketBound; }

protected:
    BasicTaskScheduler();

    // The loop's one blocking call; tests replace it to see the time-out.
    virtual int Select(int nfds, fd_set* readSet, fd_set* writeSet, struct timeval* timeout);

private:
    // select() failed with EBADF: drops every watched socket that is no
    // longer open. Returns how many were dropped.
    int DropClosedSockets();
    void ServeOneReadHandler(const fd_set& ready);
    // Serves every write handler whose socket is ready.
    void ServeWriteHandlers(const fd_set& ready);

    int m_nSocketBound;   // above the highest socket of either set
    fd_set m_readSet;
    fd_set m_writeSet;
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
// (socket -1) is embedded.
class HandlerSet {
public:
    HandlerSet();
    ~HandlerSet();

    // Replaces the procedure of an existing descriptor in place (it keeps its
    // position); otherwise adds a descriptor at the front.
    void SetHandler(int sock, ReadHandlerProc* proc, void* clientData);
    void DropHandler(int sock);
    HandlerDescriptor* Lookup(int sock);

private:
    friend class HandlerIterator;
    HandlerDescriptor m_sentinel;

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
