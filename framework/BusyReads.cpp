#include "BusyReads.h"
#include "MonoClock.h"

CBusyReads::CBusyReads(CBasicMsgSvr* loop, CDelayQueue* queue, ReadFn read, void* owner, const char* who,
                       int retryUs)
    : m_pLoop(loop), m_pQueue(queue), m_pfnRead(read), m_pOwner(owner), m_pszWho(who), m_nRetryUs(retryUs),
      m_nPending(0), m_fQueued(false), m_nBusySinceNs(0)
{
}

int CBusyReads::RetryS(void* user, TaskArg* arg, const struct timespec* due)
{
    (void)arg;
    (void)due;
    CBusyReads* self = static_cast<CBusyReads*>(user);
    self->m_fQueued = false;
    self->Read(0);
    return 0;
}

int CBusyReads::Read(int tables)
{
    int result = 0;
    m_nPending |= tables;
    for (int bit = 1; bit != 0 && bit <= m_nPending; bit <<= 1) {
        if (!(m_nPending & bit)) continue;
        const int rc = m_pfnRead(m_pOwner, bit);
        if (rc == READ_BUSY) continue;
        if (rc < 0) result = -1;
        m_nPending &= ~bit;
    }
    if (!m_nPending) {
        if (m_nBusySinceNs)
            m_pLoop->SendLogF(LOG_LVL_INFO, "%s Settings read after the database was busy for %lld ms", m_pszWho,
                              (long long)((CMonoClock::NowNs() - m_nBusySinceNs) / 1000000));
        m_nBusySinceNs = 0;
        return result;
    }
    AwaitFree();
    return result;
}

void CBusyReads::Owe(int tables)
{
    m_nPending |= tables;
    if (m_nPending) AwaitFree();
}

void CBusyReads::AwaitFree()
{
    if (!m_nBusySinceNs) {
        m_nBusySinceNs = CMonoClock::NowNs();
        m_pLoop->SendLogF(LOG_LVL_WARNING, "%s Database busy: settings kept, read again once it is free", m_pszWho);
    }
    if (!m_fQueued) {
        m_fQueued = true;
        m_pQueue->AddTask(RetryS, this, nullptr, m_nRetryUs);
    }
}
