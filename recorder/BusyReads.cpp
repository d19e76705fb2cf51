/*
 * Keeps the settings tables still to be read as bits of one mask: Read() tries each through the
 * owner's callback, and while one is busy a delayed task calls Read(0).
 */
#include "BusyReads.h"

namespace {

// How long a busy table waits before it is read again.
const int kRetryUs = 500000;

} // namespace

CBusyReads::CBusyReads(CBasicMsgSvr* loop, CDelayQueue* queue, ReadFn read, void* owner, const char* who)
    : m_pLoop(loop), m_pQueue(queue), m_pfnRead(read), m_pOwner(owner), m_pszWho(who), m_nPending(0),
      m_fQueued(false), m_fBusyLogged(false)
{
}

int CBusyReads::RetryS(void* user, TaskArg* arg, const struct timespec* due)
{
    (void)arg;
    (void)due;
    CBusyReads* self = static_cast<CBusyReads*>(user);
    // Cleared before Read(), which queues the next retry only when none is marked as queued.
    self->m_fQueued = false;
    self->Read(0);
    return 0;
}

void CBusyReads::Read(int tables)
{
    m_nPending |= tables;
    // A read that failed (-1) clears its bit too; only READ_BUSY leaves it owed.
    for (int bit = 1; bit != 0 && bit <= m_nPending; bit <<= 1)
        if ((m_nPending & bit) && m_pfnRead(m_pOwner, bit) != READ_BUSY) m_nPending &= ~bit;
    if (!m_nPending) {
        if (m_fBusyLogged) m_pLoop->SendLogF(LOG_LVL_INFO, "%s Settings read after the database was busy", m_pszWho);
        m_fBusyLogged = false;
        return;
    }
    if (!m_fBusyLogged)
        m_pLoop->SendLogF(LOG_LVL_WARNING, "%s Database busy: settings kept, read again once it is free", m_pszWho);
    m_fBusyLogged = true;
    if (!m_fQueued) {
        m_fQueued = true;
        m_pQueue->AddTask(RetryS, this, nullptr, kRetryUs);
    }
}
