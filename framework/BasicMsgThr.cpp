#include "BasicMsgThr.h"

CBasicMsgThr::CBasicMsgThr() : m_tid(0), m_nMinBufSize(0), m_fStarted(0), m_nSchedPolicy(SCHED_FIFO)
{
}

CBasicMsgThr::~CBasicMsgThr()
{
}

int CBasicMsgThr::StartThread(int priority)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    if (priority <= 0) {
        struct sched_param param;
        param.sched_priority = (sched_get_priority_max(m_nSchedPolicy) + sched_get_priority_min(m_nSchedPolicy)) / 2
                               + priority;
        if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0 ||
            pthread_attr_setschedpolicy(&attr, m_nSchedPolicy) != 0 ||
            pthread_attr_setschedparam(&attr, &param) != 0) {
            pthread_attr_destroy(&attr);
            return -1;
        }
    }
    int rc = pthread_create(&m_tid, &attr, BasicThreadFuncS, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) return -1;
    m_fStarted = 1;
    return 0;
}

void* CBasicMsgThr::BasicThreadFuncS(void* obj)
{
    CBasicMsgThr* thr = static_cast<CBasicMsgThr*>(obj);
    if (!thr) return nullptr;
    thr->m_fStarted = 1;
    thr->DoInitTask();
    thr->MsgLoop();
    return nullptr;
}

int CBasicMsgThr::JoinThread()
{
    if (!m_fStarted) return -1;
    pthread_join(m_tid, nullptr);
    m_fStarted = 0;
    return 0;
}
