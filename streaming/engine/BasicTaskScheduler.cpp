#include "BasicTaskScheduler.h"

#include <algorithm>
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

// ---- BasicTaskScheduler: watched sockets and one step ----

namespace {

// What counts as ready for each kind of handler: a socket with an error or
// a hung-up peer is served too, so that its handler's read or write sees it.
const uint32_t READ_READY = EPOLLIN | EPOLLHUP | EPOLLERR;
const uint32_t WRITE_READY = EPOLLOUT | EPOLLHUP | EPOLLERR;

// An entry's data: the socket in the low half, the registration's serial in
// the high half, so that an event left over from a closed socket is told
// from one of a new socket with the same number.
uint64_t EventTag(int sock, uint32_t serial)
{
    return (uint64_t)serial << 32 | (uint32_t)sock;
}

} // namespace

BasicTaskScheduler* BasicTaskScheduler::createNew()
{
    return new BasicTaskScheduler();
}

BasicTaskScheduler::BasicTaskScheduler()
    : m_nEpollFd(-1), m_uSerial(0), m_pWriteHandlers(new HandlerSet)
{
    RebuildWatchSet();
}

BasicTaskScheduler::~BasicTaskScheduler()
{
    if (m_nEpollFd >= 0) close(m_nEpollFd);
    delete m_pWriteHandlers;
}

bool BasicTaskScheduler::Register(int sock, uint32_t events, uint32_t serial, bool added)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = EventTag(sock, serial);
    // The set may still hold the number from a socket closed while watched
    // (ADD fails), or have lost it with that socket (MOD fails).
    if (!added) {
        if (epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, sock, &ev) == 0) return true;
        if (errno != ENOENT) return false;
    }
    if (epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, sock, &ev) == 0) return true;
    return errno == EEXIST && epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, sock, &ev) == 0;
}

bool BasicTaskScheduler::Watch(int sock, uint32_t events, bool on)
{
    auto it = m_mWatched.find(sock);
    const bool known = it != m_mWatched.end();
    const uint32_t before = known ? it->second.events : 0;
    const uint32_t after = on ? before | events : before & ~events;
    if (after == 0) {
        if (!known) return true;
        if (it->second.unpollable)
            m_vUnpollable.erase(std::find(m_vUnpollable.begin(), m_vUnpollable.end(), sock));
        else
            epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, sock, nullptr);
        m_mWatched.erase(it);
        return true;
    }
    if (known && it->second.unpollable) {
        it->second.events = after;
        return true;
    }
    const uint32_t serial = known ? it->second.serial : ++m_uSerial;
    if (Register(sock, after, serial, !known)) {
        m_mWatched[sock] = {after, serial, false};
        return true;
    }
    if (errno == EPERM) {
        // A regular file has no readiness to wait for: it is always ready,
        // as poll() reports it.
        m_mWatched[sock] = {after, serial, true};
        m_vUnpollable.push_back(sock);
        return true;
    }
    fprintf(stderr, "\t[BasicTaskScheduler] socket %d cannot be watched, err: %s\n", sock, strerror(errno));
    if (known) {
        epoll_ctl(m_nEpollFd, EPOLL_CTL_DEL, sock, nullptr);
        m_mWatched.erase(it);
        m_pHandlers->DropHandler(sock);
        m_pWriteHandlers->DropHandler(sock);
    }
    return false;
}

void BasicTaskScheduler::RebuildWatchSet()
{
    if (m_nEpollFd >= 0) close(m_nEpollFd);
    m_nEpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_nEpollFd < 0) {
        fprintf(stderr, "\t[BasicTaskScheduler] epoll_create1() fails, err: %s\n", strerror(errno));
        m_nErrorState = -1;
        return;
    }
    if (WakeFd() >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = EventTag(WakeFd(), 0);
        epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, WakeFd(), &ev);
    }
    std::vector<int> closed;
    for (auto& entry : m_mWatched) {
        if (entry.second.unpollable) continue;
        if (!Register(entry.first, entry.second.events, entry.second.serial, true)) closed.push_back(entry.first);
    }
    // A socket closed while still watched: dropped, and the loop goes on
    // serving the others.
    for (int sock : closed) {
        fprintf(stderr,
                "\t[BasicTaskScheduler:SingleStep] socket %d was closed while watched; its read handler is dropped\n",
                sock);
        m_mWatched.erase(sock);
        m_pHandlers->DropHandler(sock);
        m_pWriteHandlers->DropHandler(sock);
    }
}

void BasicTaskScheduler::EnableReadHandler(int sock, ReadHandlerProc* proc, void* clientData)
{
    if (sock < 0) return;
    if (Watch(sock, EPOLLIN, true)) m_pHandlers->SetHandler(sock, proc, clientData);
}

void BasicTaskScheduler::DisableReadHandler(int sock)
{
    if (sock < 0) return;
    Watch(sock, EPOLLIN, false);
    m_pHandlers->DropHandler(sock);
}

void BasicTaskScheduler::EnableWriteHandler(int sock, ReadHandlerProc* proc, void* clientData)
{
    if (sock < 0) return;
    if (Watch(sock, EPOLLOUT, true)) m_pWriteHandlers->SetHandler(sock, proc, clientData);
}

void BasicTaskScheduler::DisableWriteHandler(int sock)
{
    if (sock < 0) return;
    Watch(sock, EPOLLOUT, false);
    m_pWriteHandlers->DropHandler(sock);
}

void* BasicTaskScheduler::ReadHandlerData(int sock)
{
    if (sock < 0) return nullptr;
    HandlerDescriptor* h = m_pHandlers->Lookup(sock);
    return h ? h->m_pClientData : nullptr;
}

int BasicTaskScheduler::Wait(struct epoll_event* events, int maxEvents, const struct timespec* timeout)
{
    int n = epoll_pwait2(m_nEpollFd, events, maxEvents, timeout, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    // A kernel before 5.11: whole milliseconds, rounded up so that a due
    // task is never woken for early.
    const long long ms = (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
    return epoll_wait(m_nEpollFd, events, maxEvents, (int)ms);
}

void BasicTaskScheduler::SingleStep(unsigned)
{
    const TimeSpan& next = m_delayQueue.NextDelay();
    struct timespec timeout;
    timeout.tv_sec = next.Seconds() > MAX_WAIT_SECONDS ? MAX_WAIT_SECONDS : next.Seconds();
    timeout.tv_nsec = (long)next.USeconds() * 1000;
    if (!m_vUnpollable.empty()) timeout = {0, 0};

    const size_t room = m_mWatched.size() + 1 < 64 ? 64 : m_mWatched.size() + 1;
    if (m_vEvents.size() < room) m_vEvents.resize(room);
    int ready = Wait(m_vEvents.data(), (int)m_vEvents.size(), &timeout);
    if (ready < 0) {
        int err = errno;
        if (err != EINTR && err != EAGAIN) {
            fprintf(stderr, "\t[BasicTaskScheduler:SingleStep] select() fails, errno: %d, err: %s\n", err,
                    strerror(err));
            m_nErrorState = -1;
            usleep(10000);
            return;
        }
        // Interrupted: only the due task runs this step.
    } else if (ready > 0 || !m_vUnpollable.empty()) {
        NoteReadiness(ready);
        ServeWriteHandlers();
        ServeOneReadHandler();
        ClearReadiness();
    }

    m_delayQueue.FireDue();
}

void BasicTaskScheduler::NoteReadiness(int count)
{
    bool wake = false, stale = false;
    auto note = [this](int sock, uint32_t events) {
        if ((size_t)sock >= m_vReadyEvents.size()) m_vReadyEvents.resize((size_t)sock + 1, 0);
        if (m_vReadyEvents[sock] == 0) m_vReadySockets.push_back(sock);
        m_vReadyEvents[sock] |= events;
    };
    for (int i = 0; i < count; ++i) {
        const uint64_t tag = m_vEvents[i].data.u64;
        const int sock = (int)(uint32_t)tag;
        const uint32_t serial = (uint32_t)(tag >> 32);
        if (sock == WakeFd() && serial == 0) {
            wake = true;
            continue;
        }
        // An event of a socket closed while watched (its file still open
        // elsewhere), or of an earlier socket with this number: the set is
        // made again without it before the next wait.
        auto it = m_mWatched.find(sock);
        if (it == m_mWatched.end() || it->second.serial != serial || fcntl(sock, F_GETFD) < 0) {
            stale = true;
            continue;
        }
        note(sock, m_vEvents[i].events);
    }
    for (int sock : m_vUnpollable) note(sock, m_mWatched[sock].events);
    if (stale) RebuildWatchSet();
    if (wake) RunPostedCalls();
}

void BasicTaskScheduler::ClearReadiness()
{
    for (int sock : m_vReadySockets) m_vReadyEvents[sock] = 0;
    m_vReadySockets.clear();
}

bool BasicTaskScheduler::IsReady(int sock, uint32_t events) const
{
    return (size_t)sock < m_vReadyEvents.size() && (m_vReadyEvents[sock] & events) != 0;
}

void BasicTaskScheduler::ServeOneReadHandler()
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
            if (IsReady(sock, READ_READY) && h->m_pProc != nullptr) {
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

void BasicTaskScheduler::ServeWriteHandlers()
{
    // A handler may enable or disable others, so each one is looked up again
    // just before its call.
    for (int sock : m_vReadySockets) {
        if (!IsReady(sock, WRITE_READY)) continue;
        HandlerDescriptor* h = m_pWriteHandlers->Lookup(sock);
        if (h != nullptr && h->m_pProc != nullptr) h->m_pProc(h->m_pClientData, SOCKET_WRITABLE);
    }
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

HandlerDescriptor* HandlerSet::Lookup(int sock) const
{
    auto it = m_mIndex.find(sock);
    return it == m_mIndex.end() ? nullptr : it->second;
}

void HandlerSet::SetHandler(int sock, ReadHandlerProc* proc, void* clientData)
{
    HandlerDescriptor* h = Lookup(sock);
    if (h == nullptr) {
        h = new HandlerDescriptor;
        h->LinkBefore(m_sentinel.m_pNext);
        h->m_nSocket = sock;
        m_mIndex[sock] = h;
    }
    h->m_pProc = proc;
    h->m_pClientData = clientData;
}

void HandlerSet::DropHandler(int sock)
{
    auto it = m_mIndex.find(sock);
    if (it == m_mIndex.end()) return;
    delete it->second;
    m_mIndex.erase(it);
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
