#include "BasicTaskScheduler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// ---- BasicTaskScheduler0: delayed tasks and the loop ----

BasicTaskScheduler0::BasicTaskScheduler0()
    : m_pHandlers(new HandlerSet), m_nLastServedSocket(-1), m_pWatch(nullptr)
{
}

BasicTaskScheduler0::~BasicTaskScheduler0()
{
    delete m_pHandlers;
    // Tasks still queued were made here by AddDelayedTask; they go with the
    // scheduler, unrun.
    m_delayQueue.DeleteEntries();
}

DelayedTaskId BasicTaskScheduler0::AddDelayedTask(int64_t microseconds, DelayedTaskProc* proc,
                                                  void* clientData)
{
    if (microseconds < 0) microseconds = 0;
    TimeSpan delay((int32_t)(microseconds / 1000000), (int32_t)(microseconds % 1000000));
    AlarmHandler* alarm = new AlarmHandler(proc, clientData, delay);
    m_delayQueue.Insert(alarm);
    return (DelayedTaskId)alarm->Token();
}

void BasicTaskScheduler0::RemoveDelayedTask(DelayedTaskId& id)
{
    DelayQueueEntry* entry = m_delayQueue.UnlinkByToken((int)id);
    delete entry;
    id = 0;
}

void BasicTaskScheduler0::RunEventLoop(std::atomic<char>* watch)
{
    m_pWatch = watch;
    for (;;) {
        if (watch != nullptr && watch->load() != 0) return;
        SingleStep(0);
        ++m_uStepCount;
        if (m_pHeartbeat != nullptr) m_pHeartbeat->fetch_add(1, std::memory_order_relaxed);
        if (m_nErrorState != 0) return;
    }
}

int BasicTaskScheduler0::MsToNextTask()
{
    const TimeSpan& next = m_delayQueue.NextDelay();
    return (int)((uint32_t)next.Seconds() * 1000u + (uint32_t)(next.USeconds() / 1000));
}

// ---- BasicTaskScheduler: read handlers and one step ----

BasicTaskScheduler* BasicTaskScheduler::createNew()
{
    return new BasicTaskScheduler();
}

BasicTaskScheduler::BasicTaskScheduler() : m_nSocketBound(0)
{
    FD_ZERO(&m_readSet);
}

BasicTaskScheduler::~BasicTaskScheduler()
{
}

void BasicTaskScheduler::EnableReadHandler(int sock, ReadHandlerProc* proc, void* clientData)
{
    if (sock < 0) return;
    if (sock >= FD_SETSIZE) {
        // Setting such a bit would write past the read set.
        fprintf(stderr,
                "\t[BasicTaskScheduler:EnableReadHandler] socket %d is beyond the read set (%d); not watched\n",
                sock, FD_SETSIZE);
        return;
    }
    FD_SET(sock, &m_readSet);
    m_pHandlers->SetHandler(sock, proc, clientData);
    if (sock >= m_nSocketBound) m_nSocketBound = sock + 1;
}

void BasicTaskScheduler::DisableReadHandler(int sock)
{
    if (sock < 0 || sock >= FD_SETSIZE) return;
    FD_CLR(sock, &m_readSet);
    m_pHandlers->DropHandler(sock);
    if (sock + 1 == m_nSocketBound) m_nSocketBound = sock;
}

void* BasicTaskScheduler::ReadHandlerData(int sock)
{
    if (sock < 0 || sock >= FD_SETSIZE || !FD_ISSET(sock, &m_readSet)) return nullptr;
    HandlerDescriptor* h = m_pHandlers->Lookup(sock);
    return h ? h->m_pClientData : nullptr;
}

int BasicTaskScheduler::Select(int nfds, fd_set* readSet, struct timeval* timeout)
{
    return select(nfds, readSet, nullptr, nullptr, timeout);
}

void BasicTaskScheduler::SingleStep(unsigned)
{
    fd_set readSet = m_readSet;

    const TimeSpan& next = m_delayQueue.NextDelay();
    struct timeval timeout;
    timeout.tv_sec = next.Seconds() > MAX_SELECT_SECONDS ? MAX_SELECT_SECONDS : next.Seconds();
    timeout.tv_usec = next.USeconds();

    int ready = Select(m_nSocketBound, &readSet, &timeout);
    if (ready < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN) {
            // Interrupted: only the due task runs this step.
        } else if (err == EBADF && DropClosedSockets() > 0) {
            // A socket was closed while still watched: it is dropped and the
            // loop goes on serving the others.
        } else {
            fprintf(stderr, "\t[BasicTaskScheduler:SingleStep] select() fails, errno: %d, err: %s\n", err,
                    strerror(err));
            m_nErrorState = -1;
            usleep(10000);
            return;
        }
    } else if (ready > 0) {
        ServeOneReadHandler(readSet);
    }

    m_delayQueue.FireDue();
}

void BasicTaskScheduler::ServeOneReadHandler(const fd_set& ready)
{
    HandlerIterator iter(*m_pHandlers);
    HandlerDescriptor* h = nullptr;

    // Start just after the socket served last, so that busy sockets take turns.
    if (m_nLastServedSocket >= 0) {
        while ((h = iter.Advance()) != nullptr)
            if (h->m_nSocket == m_nLastServedSocket) break;
        if (h == nullptr) {
            m_nLastServedSocket = -1;
            iter.Rewind();
        }
    }

    for (int pass = 0; pass < 2; ++pass) {
        while ((h = iter.Advance()) != nullptr) {
            int sock = h->m_nSocket;
            if (FD_ISSET(sock, &ready) && FD_ISSET(sock, &m_readSet) && h->m_pProc != nullptr) {
                m_nLastServedSocket = sock;
                h->m_pProc(h->m_pClientData, SOCKET_READABLE);
                return;
            }
        }
        if (m_nLastServedSocket < 0) return;
        if (pass == 0) iter.Rewind();
    }
    m_nLastServedSocket = -1;
}

int BasicTaskScheduler::DropClosedSockets()
{
    int dropped = 0;
    for (int sock = 0; sock < m_nSocketBound; ++sock) {
        if (!FD_ISSET(sock, &m_readSet)) continue;
        if (fcntl(sock, F_GETFD) != -1 || errno != EBADF) continue;
        fprintf(stderr,
                "\t[BasicTaskScheduler:SingleStep] socket %d was closed while watched; its read handler is dropped\n",
                sock);
        DisableReadHandler(sock);
        ++dropped;
    }
    return dropped;
}

// ---- handler list ----

HandlerDescriptor::HandlerDescriptor()
    : m_nSocket(-1), m_pProc(nullptr), m_pClientData(nullptr), m_pNext(this), m_pPrev(this)
{
}

HandlerDescriptor::~HandlerDescriptor()
{
    m_pNext->m_pPrev = m_pPrev;
    m_pPrev->m_pNext = m_pNext;
}

void HandlerDescriptor::LinkBefore(HandlerDescriptor* next)
{
    m_pNext = next;
    m_pPrev = next->m_pPrev;
    next->m_pPrev = this;
    m_pPrev->m_pNext = this;
}

HandlerSet::HandlerSet()
{
}

HandlerSet::~HandlerSet()
{
    while (m_sentinel.m_pNext != &m_sentinel) delete m_sentinel.m_pNext;
}

HandlerDescriptor* HandlerSet::Lookup(int sock)
{
    for (HandlerDescriptor* h = m_sentinel.m_pNext; h != &m_sentinel; h = h->m_pNext)
        if (h->m_nSocket == sock) return h;
    return nullptr;
}

void HandlerSet::SetHandler(int sock, ReadHandlerProc* proc, void* clientData)
{
    HandlerDescriptor* h = Lookup(sock);
    if (h == nullptr) {
        h = new HandlerDescriptor;
        h->LinkBefore(m_sentinel.m_pNext);
        h->m_nSocket = sock;
    }
    h->m_pProc = proc;
    h->m_pClientData = clientData;
}

void HandlerSet::DropHandler(int sock)
{
    delete Lookup(sock);
}

HandlerIterator::HandlerIterator(HandlerSet& set) : m_set(set), m_pCurrent(&set.m_sentinel)
{
}

HandlerDescriptor* HandlerIterator::Advance()
{
    m_pCurrent = m_pCurrent->m_pNext;
    if (m_pCurrent == &m_set.m_sentinel) return nullptr;
    return m_pCurrent;
}

void HandlerIterator::Rewind()
{
    m_pCurrent = &m_set.m_sentinel;
}
