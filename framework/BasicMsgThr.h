#ifndef BASICMSGTHR_H
#define BASICMSGTHR_H

#include "DBMsgSvr.h"

#include <pthread.h>
#include <sched.h>

// A database endpoint whose message loop runs in a thread of its own. The
// creator binds it (Initialize), may choose the scheduling policy, and starts
// it; the new thread runs DoInitTask and then the loop.
class CBasicMsgThr : public CDBMsgSvr {
public:
    CBasicMsgThr();
    ~CBasicMsgThr() override;

    virtual int Initialize(const char* id, int mode) { (void)id; (void)mode; return 0; }
    virtual int StopThread() { return 0; }
    virtual int DoInitTask() { return 0; }
    virtual int GetMinBufSize() { return m_nMinBufSize; }

    // priority > 0: inherited scheduling; <= 0: the policy member at
    // (max + min) / 2 + priority.
    int StartThread(int priority);
    int JoinThread();

    // Creates a thread: priority > 0 with inherited scheduling, <= 0 with the
    // policy at (max + min) / 2 + priority. 0, or -1.
    static int CreateThread(pthread_t* tid, void* (*fn)(void*), void* arg, int policy, int priority);

    void SetSchedPolicy(int policy) { m_nSchedPolicy = policy; }
    int GetSchedPolicy() const { return m_nSchedPolicy; }
    int IsStarted() const { return m_fStarted; }

    static void* BasicThreadFuncS(void* obj);

protected:
    pthread_t m_tid;
    int m_nMinBufSize;
    volatile int m_fStarted;
    int m_nSchedPolicy;
};

#endif
