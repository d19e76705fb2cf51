#ifndef ENGINE_USAGEENVIRONMENT_H
#define ENGINE_USAGEENVIRONMENT_H

// The two objects every medium of the streaming engine hangs on: the usage
// environment (result message, console output) and the task scheduler
// (delayed tasks and socket read handlers).
//
// The engine is single-threaded: every object below belongs to the one
// event-loop thread, and nothing here locks. Another thread reaches the
// loop's objects only through PostCall/RunCall; besides those, the only words
// it may touch are the loop's watch variable (to stop it) and the heartbeat
// counter (to see it alive), both atomics owned by the caller.

#include <atomic>
#include <cstdint>
#include <functional>

class TaskScheduler;

// Token of a queued delayed task; 0 means none.
typedef uint32_t DelayedTaskId;
typedef void DelayedTaskProc(void* clientData);
// condition is SOCKET_READABLE for read handlers, SOCKET_WRITABLE for write
// handlers.
typedef void ReadHandlerProc(void* clientData, int condition);

enum { SOCKET_READABLE = 2, SOCKET_WRITABLE = 4 };

class UsageEnvironment {
public:
    // Deletes the environment once the media framework and the socket layer
    // have released their state; until then it stays allocated.
    void Dispose();

    TaskScheduler& Scheduler() const { return m_scheduler; }

    void* MediaState() const { return m_pMediaState; }
    void SetMediaState(void* state) { m_pMediaState = state; }
    void* SocketState() const { return m_pSocketState; }
    void SetSocketState(void* state) { m_pSocketState = state; }

    virtual const char* ResultText() const = 0;
    virtual void SetResultText(const char* text) = 0;
    virtual void SetResultText(const char* text1, const char* text2) = 0;
    virtual void SetResultText(const char* text1, const char* text2, const char* text3) = 0;
    // The text followed by the description of the calling thread's errno.
    virtual void SetErrorText(const char* text) = 0;
    virtual void AppendResultText(const char* text) = 0;
    virtual void PrintResultText() = 0;

    virtual int LastErrno() const = 0;

    // Console output on standard error; no line end is added.
    virtual UsageEnvironment& operator<<(const char* text) = 0;
    virtual UsageEnvironment& operator<<(int value) = 0;
    virtual UsageEnvironment& operator<<(unsigned value) = 0;
    virtual UsageEnvironment& operator<<(double value) = 0;
    virtual UsageEnvironment& operator<<(const void* pointer) = 0;

protected:
    explicit UsageEnvironment(TaskScheduler& scheduler);
    virtual ~UsageEnvironment();

private:
    void* m_pMediaState;    // the media framework's tables (Medium)
    void* m_pSocketState;   // reserved for the socket layer; nothing sets it
    TaskScheduler& m_scheduler;

    UsageEnvironment(const UsageEnvironment&) = delete;
    UsageEnvironment& operator=(const UsageEnvironment&) = delete;
};

class TaskScheduler {
public:
    virtual ~TaskScheduler();

    // Runs proc(clientData) once after the delay (a negative delay is 0).
    virtual DelayedTaskId AddDelayedTask(int64_t microseconds, DelayedTaskProc* proc,
                                         void* clientData) = 0;
    // Cancels the task if it is still queued; id becomes 0 in every case.
    virtual void RemoveDelayedTask(DelayedTaskId& id) = 0;
    // RemoveDelayedTask(id), then id = AddDelayedTask(microseconds, proc, clientData).
    virtual void MoveDelayedTask(DelayedTaskId& id, int64_t microseconds, DelayedTaskProc* proc,
                                 void* clientData);

    virtual void EnableReadHandler(int sock, ReadHandlerProc* proc, void* clientData) = 0;
    virtual void DisableReadHandler(int sock) = 0;
    virtual void* ReadHandlerData(int sock) = 0;
    // Watches a socket for room to write: proc(clientData, SOCKET_WRITABLE)
    // runs on each pass in which the socket is writable, until disabled.
    // Independent of the socket's read handler.
    virtual void EnableWriteHandler(int sock, ReadHandlerProc* proc, void* clientData) = 0;
    virtual void DisableWriteHandler(int sock) = 0;

    // Steps until *watch is non-zero or the scheduler has failed for good.
    virtual void RunEventLoop(std::atomic<char>* watch = nullptr) = 0;
    virtual int MsToNextTask();

    // Hands a call to the loop's thread; any thread may post. Calls run on
    // the loop's thread in the order posted, before the step's socket and
    // timer work. Returns 0, or -1 when the call cannot be queued.
    virtual int PostCall(std::function<void()> call) = 0;
    // Runs the call on the loop's thread and returns once it has run. On the
    // loop's own thread, or while no thread is inside RunEventLoop, it runs
    // at once on the caller's thread. Returns what PostCall returned.
    virtual int RunCall(std::function<void()> call) = 0;

    uint32_t StepCount() const { return m_uStepCount; }
    // The caller's counter, incremented after every step (the liveness
    // watchdog of another thread reads it); null for none.
    void SetHeartbeat(std::atomic<int>* heartbeat) { m_pHeartbeat = heartbeat; }
    // 0 while healthy, -1 once the loop's wait has failed; never reset.
    int ErrorState() const { return m_nErrorState; }

protected:
    TaskScheduler();

    uint32_t m_uStepCount;
    std::atomic<int>* m_pHeartbeat;
    int m_nErrorState;

private:
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;
};

#endif
