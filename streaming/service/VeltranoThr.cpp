#include "VeltranoThr.h"

#include "StreamerConfig.h"

#include "BasicMsgThr.h"
#include "SIPDevice.h"
#include "SIPLog.h"
#include "engine/BasicTaskScheduler.h"
#include "engine/BasicUsageEnvironment.h"
#include "engine/MultiFramedRTPSink.h"
#include "engine/SocketHelpers.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/UserAuthenticationDatabase.h"

#include <chrono>
#include <cstdio>
#include <sched.h>

int CVeltranoThr::sm_fStop = 0;

namespace {
thread_local bool tl_fLoopThread = false;
// The thread object whose loop runs on this thread.
thread_local CVeltranoThr* tl_pLoop = nullptr;

} // namespace

CVeltranoThr::CVeltranoThr()
    : m_nHeartbeat(0), m_pServer(nullptr), m_pSIPDevice(nullptr), m_nSIPGeneration(0), m_thread(), m_fThreadStarted(0), m_fRebuild(0),
      m_pServerStop(nullptr), m_pLoopScheduler(nullptr), m_nExitStatus(0)
{
}

CVeltranoThr::~CVeltranoThr()
{
}

int CVeltranoThr::StartThread(int priorityOffset)
{
    if (CBasicMsgThr::CreateThread(&m_thread, ThreadFuncS, this, SCHED_RR, priorityOffset) != 0) return -1;
    m_fThreadStarted = 1;
    return 0;
}

int CVeltranoThr::JoinThread()
{
    if (!m_fThreadStarted) return -1;
    pthread_join(m_thread, nullptr);
    m_fThreadStarted = 0;
    return 0;
}

void* CVeltranoThr::ThreadFuncS(void* obj)
{
    if (obj) static_cast<CVeltranoThr*>(obj)->Run();
    return nullptr;
}

int CVeltranoThr::PostToLoop(std::function<void()> call)
{
    std::lock_guard<std::mutex> lock(m_mtxStop);
    if (!m_pLoopScheduler) return -1;
    return m_pLoopScheduler->PostCall(std::move(call));
}

void CVeltranoThr::RequestRebuild()
{
    std::lock_guard<std::mutex> lock(m_mtxStop);
    m_fRebuild = 1;
    if (m_pServerStop) m_pServerStop->store(1);
}

void CVeltranoThr::RequestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mtxStop);
        sm_fStop = 1;
        if (m_pServerStop) m_pServerStop->store(1);
    }
    m_cvStop.notify_all();
}

int CVeltranoThr::IsServerStopping()
{
    std::lock_guard<std::mutex> lock(m_mtxStop);
    return m_pServerStop && m_pServerStop->load() != 0;
}

void CVeltranoThr::SIPLogS(int level, const char* text)
{
    if (tl_pLoop) tl_pLoop->LoopLog(level, text);
}

bool CVeltranoThr::IsLoopThread()
{
    return tl_fLoopThread;
}

int CVeltranoThr::IsStopRequested()
{
    std::lock_guard<std::mutex> lock(m_mtxStop);
    return sm_fStop;
}

void CVeltranoThr::WaitForStop()
{
    std::unique_lock<std::mutex> lock(m_mtxStop);
    while (!sm_fStop) m_cvStop.wait_for(lock, std::chrono::seconds(1));
}

bool CVeltranoThr::PauseUnlessStopped(int seconds)
{
    std::unique_lock<std::mutex> lock(m_mtxStop);
    return m_cvStop.wait_for(lock, std::chrono::seconds(seconds), [] { return sm_fStop != 0; });
}

void CVeltranoThr::Run()
{
    tl_fLoopThread = true;
    tl_pLoop = this;

    bool listenFailing = false;   // log a port that stays busy once, not every retry
    while (!IsStopRequested()) {
        {
            std::lock_guard<std::mutex> lock(m_mtxStop);
            m_fRebuild = 0;
        }
        StreamerConfig cfg;
        GetStreamerConfig(&cfg);

        BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
        UsageEnvironment* env = scheduler ? BasicUsageEnvironment::createNew(*scheduler) : nullptr;
        UserAuthenticationDatabase* users = env ? CreateUserDatabase() : nullptr;
        IPv4Only = cfg.IPv6Enable == 1 ? 0 : 1;
        m_pServer = env ? CreateServer(*env, cfg.RTSPPort, users) : nullptr;
        if (!m_pServer) {
            if (!listenFailing) {
                char text[256];
                snprintf(text, sizeof(text), "Fail to start RTSP server on port %d: %.200s", cfg.RTSPPort,
                         env ? env->ResultText() : "out of memory");
                LoopLog(LOG_LVL_ERROR, text);
                listenFailing = true;
            }
            delete users;
            if (env) env->Dispose();
            delete scheduler;
            if (PauseUnlessStopped(REBUILD_PAUSE_SECONDS)) break;
            continue;
        }
        listenFailing = false;

        if (GetSIPMode() != 0) {
            FillGBTManager();
            const int port = GetSIPLocalPort();
            g_pfnSIPLog = SIPLogS;
            m_pSIPDevice = CSIPDevice::CreateNew(*env, NetPort((uint16_t)port), NetPort((uint16_t)port), users, 65);
            if (m_pSIPDevice)
                ScheduleSIPRegister(++m_nSIPGeneration);
            else
                LoopLog(LOG_LVL_WARNING, "SIP device not available");
        }
        MultiFramedRTPSink::sm_nLargePackets = cfg.IPFragmentation;

        std::atomic<char> stop(0);
        scheduler->SetHeartbeat(&m_nHeartbeat);
        {
            std::lock_guard<std::mutex> lock(m_mtxStop);
            m_pServerStop = &stop;
            m_pLoopScheduler = scheduler;
            // A request that came while building: these settings may be old already.
            if (m_fRebuild || sm_fStop) stop.store(1);
        }
        scheduler->RunEventLoop(&stop);
        {
            std::lock_guard<std::mutex> lock(m_mtxStop);
            m_pServerStop = nullptr;
            m_pLoopScheduler = nullptr;
        }
        const bool rebuild = stop.load() != 0;
        if (!rebuild) {
            LoopLog(LOG_LVL_ERROR, "Event loop failed: Broadcaster stops");
            m_nExitStatus.store(1);
            RequestStop();
        }

        delete m_pSIPDevice;
        m_pSIPDevice = nullptr;
        Medium::CloseMedium(m_pServer);
        m_pServer = nullptr;
        delete users;
        env->Dispose();
        delete scheduler;

        if (rebuild && PauseUnlessStopped(REBUILD_PAUSE_SECONDS)) break;
    }
}
