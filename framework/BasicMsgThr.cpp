/*
 * Runs an endpoint's message loop in a thread of its own. StartThread creates it with
 * BasicThreadFuncS as entry, which names the thread, runs DoInitTask and stays in MsgLoop until
 * the running flag is cleared; JoinThread waits for that.
 */
#include "BasicMsgThr.h"

CBasicMsgThr::CBasicMsgThr() : m_tid(0), m_nMinBufSize(0), m_fStarted(0), m_nSchedPolicy(SCHED_FIFO)
{
}

CBasicMsgThr::~CBasicMsgThr()
{
}

int CBasicMsgThr::CreateThread(pthread_t* tid, void* (*fn)(void*), void* arg, int policy, int priority)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    if (priority <= 0) {
        struct sched_param param;
        // On Linux SCHED_FIFO spans 1 to 99, so a priority of -5 gives (99 + 1) / 2 - 5 = 45.
        // Without PTHREAD_EXPLICIT_SCHED the policy and this value would be ignored.
        param.sched_priority = (sched_get_priority_max(policy) + sched_get_priority_min(policy)) / 2 + priority;
        if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0 ||
            pthread_attr_setschedpolicy(&attr, policy) != 0 || pthread_attr_setschedparam(&attr, &param) != 0) {
            pthread_attr_destroy(&attr);
            return -1;
        }
    }
    int rc = pthread_create(tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

int CBasicMsgThr::StartThread(int priority)
{
    if (CreateThread(&m_tid, BasicThreadFuncS, this, m_nSchedPolicy, priority) != 0) return -1;
    m_fStarted = 1;
    return 0;
}

void* CBasicMsgThr::BasicThreadFuncS(void* obj)
{
    CBasicMsgThr* thr = static_cast<CBasicMsgThr*>(obj);
    if (!thr) return nullptr;
    thr->m_fStarted = 1;
    // Named after its endpoint, so that a profile tells the threads apart.
    if (thr->m_szName[0]) pthread_setname_np(pthread_self(), thr->m_szName);
    thr->DoInitTask();
    thr->MsgLoop();
    return nullptr;
}

// Does not stop the loop: ExitLoop must come first or this waits on.
int CBasicMsgThr::JoinThread()
{
    if (!m_fStarted) return -1;
    pthread_join(m_tid, nullptr);
    m_fStarted = 0;
    return 0;
}
