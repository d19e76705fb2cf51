#ifndef DELAYQUEUE_H
#define DELAYQUEUE_H

#include <cstdint>
#include <ctime>
#include <map>
#include <pthread.h>

class CBasicMsgSvr;

// The argument block of a task, copied into the queue. Its four words are the
// adding code's to use; each is wide enough to carry a pointer.
struct TaskArg {
    uintptr_t word[4];
};

typedef int (*TaskCallback)(void* user, TaskArg* arg, const struct timespec* due);

struct TaskInfo {
    int id;                 // assigned by the queue
    TaskCallback callback;
    void* user;
    TaskArg arg;
    int running;            // set while the queue runs the callback
};

// Orders due times: seconds, then nanoseconds.
struct stTimeValComp {
    bool operator()(const struct timespec& a, const struct timespec& b) const
    {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    }
};

// The timed work of one thread. Any thread may add, erase and query tasks;
// only the owner calls HandleTasks, which runs the due tasks in its thread
// without holding the lock. Tasks added meanwhile wait for its next pass.
// All times are CMonoClock's. The event loop keeps a queue of its own
// (streaming/engine/DelayQueue): that one serves a single thread without a
// lock and with task tokens the engine's callers hold, where this one is
// shared between threads and wakes its owner when a task is added.
class CDelayQueue {
public:
    typedef std::map<struct timespec, TaskInfo, stTimeValComp> TaskMap;

    CDelayQueue();
    virtual ~CDelayQueue();

    // Delays in microseconds; due = now + delay. A negative delay counts as 0.
    int AddTask(TaskCallback callback, void* user, TaskArg* arg, int delayUs);
    int AddTask(TaskCallback callback, void* user, int value, int delayUs);
    // due = *base (now when null) + delay.
    int AddTask(TaskInfo* task, const struct timespec* base, int delayUs);
    // The same with the delay in seconds.
    int AddTaskSec(TaskCallback callback, void* user, TaskArg* arg, int delaySec);
    int AddTaskSec(TaskCallback callback, void* user, int value, int delaySec);
    int AddTaskSec(TaskInfo* task, const struct timespec* base, int delaySec);

    // Runs every task whose due time has passed, in due order; the number run.
    // When none ran and wait is given: -1 for an empty queue, else the
    // microseconds until the first task, at most 1,000,000.
    int HandleTasks(int* wait = nullptr);

    // A descriptor that becomes readable whenever a task is added, for an
    // owner that rests until its first task is due: one added meanwhile,
    // from any thread, ends the rest. Made on first use; -1 when it cannot
    // be. Wake makes it readable without a task (the owner has to stop);
    // ClearWake reads it empty.
    int WakeFd();
    void Wake();
    void ClearWake();
    // The owner rests until its first task is due (waitUs, as HandleTasks
    // gives it), a task is added, a datagram comes at sock, or capMs pass.
    void Rest(int sock, int waitUs, int capMs);

    // Removes the earliest queued task of the callback that is not running,
    // in each map; 1 when one was removed, else -1.
    int EraseTask(TaskCallback callback);
    int IsTaskFound(TaskCallback callback, int value);
    int DropAllTasks();
    int DumpTasks();
    int CheckTimeShift(struct timespec* now);

protected:
    // Called for each task removed without having run.
    virtual void DiscardTask(TaskInfo* task) { (void)task; }

    pthread_mutex_t m_mutex;
    int m_nNextTaskId;
    TaskMap m_mDueTasks;
    TaskMap m_mNewTasks;
    struct timespec m_tsReference;
    int m_nWakeFd;   // guarded by m_mutex

private:
    CDelayQueue(const CDelayQueue&) = delete;
    CDelayQueue& operator=(const CDelayQueue&) = delete;

    int Insert(TaskInfo* task, const struct timespec* base, long long sec, long long nsec);
    void WakeLocked();
};

// A queue that can also send a copy of a message later.
class CDelayMsgQueue : public CDelayQueue {
public:
    ~CDelayMsgQueue() override;

    // dest is kept as a pointer: it must live until the send (endpoint ids
    // are string constants). 0, or -1 when the copy cannot be made.
    int AddMsgTask(CBasicMsgSvr* sender, const char* dest, unsigned char* data, int len, int delayUs);
    int AddMsgTaskSec(CBasicMsgSvr* sender, const char* dest, unsigned char* data, int len, int delaySec);

    static int DelayedMsgHandlerS(void* sender, TaskArg* arg, const struct timespec* due);

protected:
    void DiscardTask(TaskInfo* task) override;

private:
    int AddMsg(CBasicMsgSvr* sender, const char* dest, unsigned char* data, int len, int delay, bool sec);
};

// Waits the microseconds with select; 0 after a complete wait, else usleep's result.
int SelectSleep(int usec);

#endif
