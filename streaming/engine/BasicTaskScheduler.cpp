#include "BasicTaskScheduler.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

// ---- BasicTaskScheduler0: delayed tasks and the loop ----

BasicTaskScheduler0::BasicTaskScheduler0()
    : m_pHandlers(new HandlerSet), m_nLastServedSocket(-1), m_pWatch(nullptr), m_fLoopRunning(false),
      m_nWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_nWakeFd < 0)
        fprintf(stderr, "\t[BasicTaskScheduler0] eventfd() fails, err: %s; posted calls cannot wake the loop\n",
                strerror(errno));
}

BasicTaskScheduler0::~BasicTaskScheduler0()
{
    if (m_nWakeFd >= 0) close(m_nWakeFd);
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
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_fLoopRunning = true;
        m_loopThread = std::this_thread::get_id();
    }
    for (;;) {
        if (watch != nullptr && watch->load() != 0) break;
        SingleStep(0);
        ++m_uStepCount;
        if (m_pHeartbeat != nullptr) m_pHeartbeat->fetch_add(1, std::memory_order_relaxed);
        if (m_nErrorState != 0) break;
    }
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_fLoopRunning = false;
        m_loopThread = std::thread::id();
    }
    // Calls posted before the loop stopped still run, so no RunCall caller
    // is left waiting; later ones run on their caller's thread.
    RunPostedCalls();
}

int BasicTaskScheduler0::PostCall(std::function<void()> call)
{
    if (!call || m_nWakeFd < 0) return -1;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_posted.push_back(std::move(call));
    }
    uint64_t one = 1;
    // The counter only saturates after 2^64-2 unread posts; a failed write
    // still leaves the call queued for the next drain.
    ssize_t n = write(m_nWakeFd, &one, sizeof(one));
    (void)n;
    return 0;
}

int BasicTaskScheduler0::RunCall(std::function<void()> call)
{
    if (!call) return -1;
    std::unique_lock<std::mutex> lock(m_postMutex);
    if (!m_fLoopRunning || m_loopThread == std::this_thread::get_id()) {
        lock.unlock();
        call();
        return 0;
    }
    if (m_nWakeFd < 0) return -1;
    std::mutex doneMutex;
    std::condition_variable doneCond;
    bool done = false;
    m_posted.push_back([&] {
        call();
        std::lock_guard<std::mutex> doneLock(doneMutex);
        done = true;
        doneCond.notify_one();
    });
    lock.unlock();
    uint64_t one = 1;
    ssize_t n = write(m_nWakeFd, &one, sizeof(one));
    (void)n;
    std::unique_lock<std::mutex> doneLock(doneMutex);
    doneCond.wait(doneLock, [&] { return done; });
    return 0;
}

void BasicTaskScheduler0::RunPostedCalls()
{
    uint64_t count;
    if (m_nWakeFd >= 0) {
        ssize_t n = read(m_nWakeFd, &count, sizeof(count));
        (void)n;
    }
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        calls.swap(m_posted);
    }
    // A call may post again; those wait for the next pass.
    for (auto& call : calls) call();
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

BasicTaskScheduler::BasicTaskScheduler() : m_nSocketBound(0), m_pWriteHandlers(new HandlerSet)
{
    FD_ZERO(&m_readSet);
    FD_ZERO(&m_writeSet);
}

BasicTaskScheduler::~BasicTaskScheduler()
{
    delete m_pWriteHandlers;
}

// Socket numbers a select() set can hold; others are refused visibly.
static bool FitsSelectSet(int sock, const char* caller)
{
    if (sock < 0) return false;
    if (sock >= FD_SETSIZE) {
        fprintf(stderr, "\t[BasicTaskScheduler:%s] socket %d is beyond the read set (%d); not watched\n", caller,
                sock, FD_SETSIZE);
        return false;
    }
    return true;
}

void BasicTaskScheduler::EnableReadHandler(int sock, ReadHandlerProc* proc, void* clientData)
{
    // Setting the bit of a larger number would write past the read set.
    if (!FitsSelectSet(sock, "EnableReadHandler")) return;
    FD_SET(sock, &m_readSet);
    m_pHandlers->SetHandler(sock, proc, clientData);
    if (sock >= m_nSocketBound) m_nSocketBound = sock + 1;
}

void BasicTaskScheduler::DisableReadHandler(int sock)
{
    if (sock < 0 || sock >= FD_SETSIZE) return;
    FD_CLR(sock, &m_readSet);
    m_pHandlers->DropHandler(sock);
    if (sock + 1 == m_nSocketBound && !FD_ISSET(sock, &m_readSet) && !FD_ISSET(sock, &m_writeSet))
        m_nSocketBound = sock;
}

void BasicTaskScheduler::EnableWriteHandler(int sock, ReadHandlerProc* proc, void* clientData)
{
    if (!FitsSelectSet(sock, "EnableWriteHandler")) return;
    FD_SET(sock, &m_writeSet);
    m_pWriteHandlers->SetHandler(sock, proc, clientData);
    if (sock >= m_nSocketBound) m_nSocketBound = sock + 1;
}

void BasicTaskScheduler::DisableWriteHandler(int sock)
{
    if (sock < 0 || sock >= FD_SETSIZE) return;
    FD_CLR(sock, &m_writeSet);
    m_pWriteHandlers->DropHandler(sock);
    if (sock + 1 == m_nSocketBound && !FD_ISSET(sock, &m_readSet) && !FD_ISSET(sock, &m_writeSet))
        m_nSocketBound = sock;
}

void* BasicTaskScheduler::ReadHandlerData(int sock)
{
    if (sock < 0 || sock >= FD_SETSIZE || !FD_ISSET(sock, &m_readSet)) return nullptr;
    HandlerDescriptor* h = m_pHandlers->Lookup(sock);
    return h ? h->m_pClientData : nullptr;
}

int BasicTaskScheduler::Select(int nfds, fd_set* readSet, fd_set* writeSet, struct timeval* timeout)
{
    return select(nfds, readSet, writeSet, nullptr, timeout);
}

void BasicTaskScheduler::SingleStep(unsigned)
{
    fd_set readSet = m_readSet;
    fd_set writeSet = m_writeSet;

    const TimeSpan& next = m_delayQueue.NextDelay();
    struct timeval timeout;
    timeout.tv_sec = next.Seconds() > MAX_SELECT_SECONDS ? MAX_SELECT_SECONDS : next.Seconds();
    timeout.tv_usec = next.USeconds();

    int nfds = m_nSocketBound;
    int wake = WakeFd();
    if (wake >= 0 && wake < FD_SETSIZE) {
        FD_SET(wake, &readSet);
        if (wake >= nfds) nfds = wake + 1;
    }

    int ready = Select(nfds, &readSet, &writeSet, &timeout);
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
        if (wake >= 0 && wake < FD_SETSIZE && FD_ISSET(wake, &readSet)) {
            RunPostedCalls();
            FD_CLR(wake, &readSet);
        }
        ServeWriteHandlers(writeSet);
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

void BasicTaskScheduler::ServeWriteHandlers(const fd_set& ready)
{
    // A handler may enable or disable others, so the ready sockets are
    // taken first and each one's handler looked up again before its call.
    int readySocks[FD_SETSIZE];
    int count = 0;
    HandlerIterator iter(*m_pWriteHandlers);
    while (HandlerDescriptor* h = iter.Advance())
        if (FD_ISSET(h->m_nSocket, &ready)) readySocks[count++] = h->m_nSocket;
    for (int i = 0; i < count; ++i) {
        int sock = readySocks[i];
        if (!FD_ISSET(sock, &m_writeSet)) continue;
        HandlerDescriptor* h = m_pWriteHandlers->Lookup(sock);
        if (h != nullptr && h->m_pProc != nullptr) h->m_pProc(h->m_pClientData, SOCKET_WRITABLE);
    }
}

int BasicTaskScheduler::DropClosedSockets()
{
    int dropped = 0;
    for (int sock = 0; sock < m_nSocketBound; ++sock) {
        if (!FD_ISSET(sock, &m_readSet) && !FD_ISSET(sock, &m_writeSet)) continue;
        if (fcntl(sock, F_GETFD) != -1 || errno != EBADF) continue;
        fprintf(stderr,
                "\t[BasicTaskScheduler:SingleStep] socket %d was closed while watched; its read handler is dropped\n",
                sock);
        DisableReadHandler(sock);
        DisableWriteHandler(sock);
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
