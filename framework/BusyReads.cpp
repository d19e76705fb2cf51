/*
 * Keeps an ordered list of owed table bits and works it off through the owner's read callback.
 * Requests enter through Enqueue; a pass in Read takes tables from the front until none is left or
 * the database is busy. AwaitFree then queues RetryS, which resumes with Read(0).
 */
#include "BusyReads.h"
#include "MonoClock.h"

#include <algorithm>

CBusyReads::CBusyReads(CBasicMsgSvr* loop, CDelayQueue* queue, ReadFn read, void* owner, const char* who,
                       int retryUs)
    : m_pLoop(loop), m_pQueue(queue), m_pfnRead(read), m_pOwner(owner), m_pszWho(who), m_nRetryUs(retryUs),
      m_nPending(0), m_fReading(false), m_fBusyOwed(false), m_fQueued(false), m_nBusySinceNs(0)
{
}

int CBusyReads::RetryS(void* user, TaskArg* arg, const struct timespec* due)
{
    (void)arg;
    (void)due;
    CBusyReads* self = static_cast<CBusyReads*>(user);
    // Cleared before the read, so that a database still busy can queue the next retry.
    self->m_fQueued = false;
    self->Read(0);
    return 0;
}

void CBusyReads::Enqueue(int tables)
{
    // With 1 and 2 owed in that order, a request for 5 (bits 1 and 4) leaves 2, 1, 4.
    for (int bit = 1; bit != 0 && bit <= tables; bit <<= 1) {
        if (!(tables & bit)) continue;
        m_vOrder.erase(std::remove(m_vOrder.begin(), m_vOrder.end(), bit), m_vOrder.end());
        m_vOrder.push_back(bit);
        m_nPending |= bit;
    }
}

int CBusyReads::Read(int tables)
{
    Enqueue(tables);
    if (m_fReading) return 0;
    m_fReading = true;
    m_fBusyOwed = false;
    int result = 0;
    bool busy = false;
    while (!m_vOrder.empty()) {
        const int table = m_vOrder.front();
        m_vOrder.erase(m_vOrder.begin());
        // Taken off before the callback, so a request for the same table from within the read owes
        // it afresh.
        m_nPending &= ~table;
        const int rc = m_pfnRead(m_pOwner, table);
        if (rc == READ_BUSY) {
            // First again: the reads behind it wait, so that none overtakes it.
            m_vOrder.erase(std::remove(m_vOrder.begin(), m_vOrder.end(), table), m_vOrder.end());
            m_vOrder.insert(m_vOrder.begin(), table);
            m_nPending |= table;
            busy = true;
            break;
        }
        if (rc < 0) result = -1;
        if (m_fBusyOwed) {
            busy = true;
            break;
        }
    }
    m_fReading = false;
    if (!busy) {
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
    Enqueue(tables);
    if (m_nPending && !m_fReading) AwaitFree();
}

void CBusyReads::OweBusy(int tables)
{
    Enqueue(tables);
    if (m_fReading)
        m_fBusyOwed = true;
    else
        AwaitFree();
}

void CBusyReads::AwaitFree()
{
    if (!m_nBusySinceNs) {
        m_nBusySinceNs = CMonoClock::NowNs();
        m_pLoop->SendLogF(LOG_LVL_WARNING, "%s Database busy: settings kept, read again once it is free", m_pszWho);
    }
    // One retry serves all owed tables, however many requests arrive meanwhile.
    if (!m_fQueued) {
        m_fQueued = true;
        m_pQueue->AddTask(RetryS, this, nullptr, m_nRetryUs);
    }
}
