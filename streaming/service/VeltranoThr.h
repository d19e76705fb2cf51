#ifndef VELTRANOTHR_H
#define VELTRANOTHR_H

// The event-loop thread: it builds the streaming engine's world (scheduler,
// environment, RTSP server and, with SIP, the SIP device), runs its event
// loop, and tears it down and builds it again when the message thread asks
// for a rebuild. It is the only thread that touches that world; another
// thread reaches it only through PostToLoop, the stop request and the
// heartbeat. The stop mutex guards the stop flag, the rebuild request, the
// running server's stop byte and the scheduler that PostToLoop posts to.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <pthread.h>

class RTSPServer;
class TaskScheduler;
class CSIPDevice;
class UsageEnvironment;
class UserAuthenticationDatabase;
struct StreamerConfig;

class CVeltranoThr {
public:
    enum { REBUILD_PAUSE_SECONDS = 3, RECLAMATION_SECONDS = 45 };

    CVeltranoThr();
    virtual ~CVeltranoThr();

    // offset <= 0: SCHED_RR at the middle priority + offset; > 0: default
    // attributes. 0, or -1 when the thread cannot be made so.
    int StartThread(int priorityOffset);
    int JoinThread();
    static void* ThreadFuncS(void* obj);

    // Hands a call to the running event loop: 0, or -1 when no loop runs
    // (the call is dropped). The call runs on the event-loop thread.
    int PostToLoop(std::function<void()> call);

    // The message thread's requests: a rebuild (the running server stops
    // and the thread builds again, with the settings of that moment), and
    // the process stop. Neither waits.
    void RequestRebuild();
    void RequestStop();
    int IsStopRequested();
    // Waits until the stop flag is set, checking at least once a second.
    void WaitForStop();
    // 0, or 1 after the event loop failed.
    int ExitStatus() const { return m_nExitStatus.load(); }
    // 1 while the running loop has been asked to stop (for a rebuild or the
    // process stop): the server then builds no new streams.
    int IsServerStopping();
    // Whether the caller is the event-loop thread.
    static bool IsLoopThread();
    // The running SIP device (event-loop thread only); null without one.
    CSIPDevice* SIPDevice() const { return m_pSIPDevice; }

    // The process stop flag.
    static int sm_fStop;

    // Incremented by the scheduler after every step of the event loop.
    std::atomic<int> m_nHeartbeat;

protected:
    // What each build of the loop asks of the process that owns the thread:
    // its settings, the server and user database it serves with, its SIP
    // device's needs and its log. Called on the event-loop thread.
    virtual void GetStreamerConfig(StreamerConfig* cfg) = 0;
    virtual UserAuthenticationDatabase* CreateUserDatabase() = 0;
    virtual RTSPServer* CreateServer(UsageEnvironment& env, int port, UserAuthenticationDatabase* users) = 0;
    virtual int GetSIPMode() const = 0;
    virtual int GetSIPLocalPort() = 0;
    virtual void FillGBTManager() = 0;
    // Queues the registration of the device of that generation.
    virtual void ScheduleSIPRegister(int generation) = 0;
    virtual void LoopLog(int level, const char* text) = 0;

    // The running server and SIP device: event-loop thread only.
    RTSPServer* m_pServer;
    CSIPDevice* m_pSIPDevice;
    int m_nSIPGeneration;   // counts the devices made, so that a task finds its own

private:
    void Run();
    // The SIP device's log lines, on the loop thread: where the owner's go.
    static void SIPLogS(int level, const char* text);
    // Waits the pause unless a stop comes first; true when stopping.
    bool PauseUnlessStopped(int seconds);

    pthread_t m_thread;
    int m_fThreadStarted;
    std::mutex m_mtxStop;
    std::condition_variable m_cvStop;
    int m_fRebuild;                   // a rebuild was asked since the last build began
    std::atomic<char>* m_pServerStop; // the running loop's watch variable; null when none
    TaskScheduler* m_pLoopScheduler;  // the running loop's scheduler; null when none
    std::atomic<int> m_nExitStatus;
};

#endif
