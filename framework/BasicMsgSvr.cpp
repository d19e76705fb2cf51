/*
 * Binds a datagram socket to a file, hands each datagram that arrives to the handler registered
 * for its id, and sends messages and log lines to other endpoints. An owner calls InitMsgSvr to
 * bind, AddListener to enter the socket in the poll table, then MsgLoop, whose passes flush kept
 * log lines, run DoOwnTasks and call ProcessMsg. A ready descriptor leads through m_mSockHandlers
 * to a callback; the default one fills m_abRecvBuf and calls Dispatch, which searches
 * m_mMsgHandlers. Kept log lines are shared between threads under m_logMutex.
 */
#include "BasicMsgSvr.h"
#include "ProgramLifecycle.h"
#include "NetUtils.h"
#include "SysPath.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

volatile unsigned char g_fDebug = 0;
// Flipped by SIGUSR1 for all endpoints of the process at once; it turns on the message trace on
// standard error.
volatile int CBasicMsgSvr::sm_fShowMsg = 0;

namespace {

// sockaddr_un for a socket path; the length counts the family and the text.
socklen_t MakeUnixAddr(const char* path, struct sockaddr_un* addr)
{
    // The zero fill and the copy of at most sizeof(sun_path) - 1 bytes keep the path terminated: a
    // longer one is cut, and strlen stays in bounds.
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    CSysPath mapped(path);
    strncpy(addr->sun_path, mapped, sizeof(addr->sun_path) - 1);
    // The terminator is not counted: on Linux a mapped path of 8 characters gives 8 + 2 = 10.
    return (socklen_t)(strlen(addr->sun_path) + sizeof(addr->sun_family));
}

// poll() passes over entries with a negative descriptor, so free slots may stay anywhere in the
// table and the whole table is polled each time.
void FreePollEntry(struct pollfd* p)
{
    p->fd = -1;
    p->events = 0;
    p->revents = 0;
}

} // namespace

CBasicMsgSvr::CBasicMsgSvr()
    : m_uPassCount(0), m_nSock(-1), m_fRunning(1), m_nEntriesInUse(0),
      m_nPollTimeout(100), m_nRecvMode(1), m_fNothingReceived(0), m_nMsgLen(0),
      m_nPendingLogs(0), m_uLogsLost(0), m_devBound(0), m_inoBound(0)
{
    memset(m_szName, 0, sizeof(m_szName));
    memset(m_abRecvBuf, 0, sizeof(m_abRecvBuf));
    pthread_mutex_init(&m_mutex, nullptr);
    for (auto& p : m_pollfds) FreePollEntry(&p);
    // RegMsgHandler keeps the first handler of an id, so an owner's later registration for
    // MSG_ExitLoop has no effect.
    RegMsgHandler(MSG_ExitLoop, ExitLoopS);
}

CBasicMsgSvr::~CBasicMsgSvr()
{
    CProgramLifecycle::Forget(this);
    pthread_mutex_destroy(&m_mutex);
    // The own socket usually sits in slot 0 and is closed with the table. Closing it twice could
    // hit a descriptor another thread was given the same number for in between.
    bool ownClosed = false;
    for (auto& p : m_pollfds) {
        if (p.fd >= 0) {
            if (p.fd == m_nSock) ownClosed = true;
            close(p.fd);
        }
    }
    // An endpoint bound but never entered in its poll table still owns its socket.
    if (m_nSock >= 0 && !ownClosed) close(m_nSock);
    UnlinkOwnSocketFile();
}

void CBasicMsgSvr::UnlinkOwnSocketFile()
{
    if (m_strBoundPath.empty()) return;
    CSysPath path(m_strBoundPath.c_str());
    struct stat st;
    // A later endpoint's InitMsgSvr replaces the file under this name, so the path alone proves
    // nothing: the type and the device and inode noted at bind time must match too.
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == m_devBound && st.st_ino == m_inoBound)
        unlink(path);
    m_strBoundPath.clear();
}

int CBasicMsgSvr::InitMsgSvr(const char* id, int mode)
{
    // An endpoint binds once: a second call after a success is refused. The results are -1 for
    // this or a missing id, -2 for no socket and -3 for a failed bind.
    if (!id || m_nSock >= 0 || !*id) return -1;

    // bind() fails on a name that exists, so a socket file left by an earlier run has to go first.
    unlink(CSysPath(id));
    int sock = OpenSocket(AF_UNIX, SOCK_DGRAM);
    // At most three characters are kept: "abcd" gives the name "abc". The name goes out as the
    // sender of log and liveness messages.
    strncpy(m_szName, id, 3);
    m_szName[3] = '\0';
    if (sock < 0) return -2;

    int sndbuf = 0x40000;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

    // Only the camera's own user may send to a service: the socket file is
    // made with mode 0600 (on Linux the socket's mode set before bind is the
    // file's), so there is no moment with the umask's mode.
    fchmod(sock, 0600);
    struct sockaddr_un addr;
    socklen_t len = MakeUnixAddr(id, &addr);
    if (bind(sock, (struct sockaddr*)&addr, len) != 0) {
        close(sock);
        m_nSock = -1;
        return -3;
    }
    // Set only once the bind has succeeded, so the call can be repeated after a failure.
    m_nSock = sock;
    // If this stat fails, m_strBoundPath stays empty and the destructor leaves the file alone.
    struct stat st;
    if (stat(CSysPath(id), &st) == 0) {
        m_strBoundPath = id;
        m_devBound = st.st_dev;
        m_inoBound = st.st_ino;
    }

    // In mode 0 ProcessMsg skips poll and receives straight away on every pass, so a blocking
    // socket would hold up DoOwnTasks until a message came.
    if (mode == 0) {
        fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
        m_nRecvMode = 0;
    }
    signal(SIGUSR1, SignalHandler);
    signal(SIGUSR2, SignalHandler);
    return 0;
}

// Rebuilds the table with the own socket alone, so it belongs before any AddClient: entries made
// earlier would be dropped without being closed. A callback already set for the own socket is
// kept, which lets an owner install another one first.
void CBasicMsgSvr::AddListener()
{
    if (m_mSockHandlers.find(m_nSock) == m_mSockHandlers.end())
        m_mSockHandlers[m_nSock] = SockHandler{this, IncomingMsgHandlerS};
    for (auto& p : m_pollfds) FreePollEntry(&p);
    m_pollfds[0].fd = m_nSock;
    m_pollfds[0].events = POLL_EVENTS;
    m_nEntriesInUse = 1;
}

int CBasicMsgSvr::RegMsgHandler(int id, MsgHandler handler)
{
    // emplace leaves an existing entry as it is: a second handler for the same id is ignored, and
    // the result is still 0.
    m_mMsgHandlers.emplace(id, handler);
    return 0;
}

int CBasicMsgSvr::MsgLoop()
{
    // The flag is looked at between passes only. With the initial timeout of 100 ms and a quiet
    // socket, an exit asked for by another thread takes effect after that wait at the latest, plus
    // the time of the owner's tasks.
    while (m_fRunning) {
        ++m_uPassCount;
        FlushPendingLogs();
        DoOwnTasks();
        ProcessMsg();
    }
    return 0;
}

int CBasicMsgSvr::ProcessMsg()
{
    if (m_nRecvMode == 0) {
        IncomingMsgHandler(POLLIN, m_nSock);
        return 0;
    }

    // A timeout (0) and an error such as a signal's EINTR (-1) both just end the pass; MsgLoop
    // comes round again.
    if (poll(m_pollfds, POLL_ENTRIES, m_nPollTimeout) <= 0) return 0;

    for (int i = 0; i < POLL_ENTRIES; ++i) {
        struct pollfd& p = m_pollfds[i];
        if (p.fd < 0 || p.revents == 0) continue;
        // Descriptor and events are copied and revents cleared before the callback, which may free
        // this slot or give it to another client.
        int fd = p.fd;
        int revents = (short)p.revents;
        p.revents = 0;
        // A hang-up ends the pass at once. Other ready entries are not lost, as the next poll
        // reports them again.
        if (revents & (POLLHUP | POLLRDHUP)) {
            RemoveClient(fd);
            return 0;
        }
        auto it = m_mSockHandlers.find(fd);
        if (it == m_mSockHandlers.end()) {
            if (sm_fShowMsg) fprintf(stderr, "[%s:poll] No handler for poll event\n", m_szName);
            return 0;
        }
        // The walk goes on afterwards, so one pass can serve several ready descriptors, with one
        // callback for each.
        it->second.callback(revents, it->second.user, fd);
    }
    return 0;
}

int CBasicMsgSvr::IncomingMsgHandler(int revents, int fd)
{
    if (!(revents & POLLIN)) return 0;
    m_fNothingReceived = 0;

    char* buf = m_abRecvBuf;
    char from[112];
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(fd, buf, RECV_BUF_SIZE, 0, (struct sockaddr*)from, &fromLen);
    // In the non-blocking mode a result below 1 is the usual sign of an empty queue, so it is only
    // noted in m_fNothingReceived, which an owner can read to pace its loop. In the polling mode
    // it ends the loop.
    if (n < 1) {
        if (m_nRecvMode != 0) {
            m_fRunning = 0;
            return -1;
        }
        m_fNothingReceived = 1;
        return 0;
    }
    Dispatch(n);
    // The buffer is zero past what arrived, so a handler that reads more sees
    // zeros, never an earlier message: only this datagram's bytes are cleared.
    memset(buf, 0, (size_t)n);
    return 0;
}

void CBasicMsgSvr::Dispatch(ssize_t len)
{
    // Nothing in the system sends less than a header; such a datagram is dropped.
    if ((size_t)len < sizeof(MsgHeader)) return;
    m_nMsgLen = (int)len;

    MsgHeader* hdr = (MsgHeader*)m_abRecvBuf;
    int id = hdr->id;
    // A lookup with operator[] would add a null handler for an unknown id, and the next such
    // message would call it.
    auto it = m_mMsgHandlers.find(id);
    if (it == m_mMsgHandlers.end()) {
        if (sm_fShowMsg)
            fprintf(stderr, "[%s:MsgLoop] Got msg(%d) from %c%c%c, flag: %02X => But, handler is not found!!!\n",
                    m_szName, id, hdr->sender[0], hdr->sender[1], hdr->sender[2], hdr->flag);
        return;
    }
    if (sm_fShowMsg)
        fprintf(stderr, "[%s:MsgLoop] Got msg(%d) from %c%c%c, flag: %02X\n",
                m_szName, id, hdr->sender[0], hdr->sender[1], hdr->sender[2], hdr->flag);
    it->second(this, hdr);
}

// obj is the user pointer stored by AddListener or AddClient. The call through it is virtual, so a
// derived class's own IncomingMsgHandler is reached.
int CBasicMsgSvr::IncomingMsgHandlerS(int revents, void* obj, int fd)
{
    return static_cast<CBasicMsgSvr*>(obj)->IncomingMsgHandler(revents, fd);
}

// Only clears the flag: the pass under way is finished first, and the socket stays bound until the
// endpoint is destroyed.
void CBasicMsgSvr::ExitLoop()
{
    m_fRunning = 0;
}

int CBasicMsgSvr::ExitLoopS(void* svr, MsgHeader*)
{
    static_cast<CBasicMsgSvr*>(svr)->ExitLoop();
    return 0;
}

int CBasicMsgSvr::SendTo(const char* dest, const void* data, int len)
{
    return SendToS(m_nSock, dest, data, len);
}

int CBasicMsgSvr::SendToS(int sock, const char* dest, const void* data, int len)
{
    // errno is set because SendLog reads it after a failure: a stale EAGAIN would make it keep a
    // line that an unbound endpoint cannot send.
    if (!data || sock < 0 || !dest) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_un addr;
    socklen_t alen = MakeUnixAddr(dest, &addr);
    // A peer whose receive queue is full fails this one send; the sender's
    // loop never waits for a peer that does not read.
    return (int)sendto(sock, data, len, MSG_DONTWAIT, (struct sockaddr*)&addr, alen);
}

int CBasicMsgSvr::SendLogMsg(int level, const char* text)
{
    MsgStr msg;
    // The whole structure is sent whatever the text's length, so the unused part must not carry
    // old stack bytes.
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, m_szName, sizeof(msg.hdr.sender));
    msg.hdr.id = MSG_Log;
    msg.hdr.flag = (uint16_t)level;
    snprintf(msg.text, sizeof(msg.text), "%s", text ? text : "");
    // The length counts the terminator: "ab" gives 3, and a null text, sent as an empty one, gives
    // 1.
    msg.len = (int32_t)strlen(msg.text) + 1;
    return SendTo(EP_LOG, &msg, sizeof(msg));
}

// The caller holds m_logMutex. A line is removed only after its send, so one refused by a full
// queue keeps its place at the front.
void CBasicMsgSvr::FlushPendingLogsLocked()
{
    while (!m_dPendingLogs.empty()) {
        const std::pair<int, std::string>& l = m_dPendingLogs.front();
        if (SendLogMsg(l.first, l.second.c_str()) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Sent, or no log service to take it: gone either way.
        m_dPendingLogs.pop_front();
        // The notice of lost lines joins the emptied queue, so the loop runs once more and sends
        // it, or keeps it like any other line. The count is reset first, so the notice is made
        // once.
        if (m_dPendingLogs.empty() && m_uLogsLost) {
            char text[96];
            snprintf(text, sizeof(text), "%u log lines were lost: the log service took none for too long", m_uLogsLost);
            m_uLogsLost = 0;
            m_dPendingLogs.emplace_back(LOG_LVL_WARNING, text);
        }
    }
    m_nPendingLogs = (int)m_dPendingLogs.size();
}

void CBasicMsgSvr::FlushPendingLogs()
{
    // The atomic count spares the loop a lock on each quiet pass. A line added just after this
    // check is sent on a later pass.
    if (m_nPendingLogs == 0) return;
    std::lock_guard<std::mutex> lock(m_logMutex);
    FlushPendingLogsLocked();
}

int CBasicMsgSvr::SendLog(int level, const char* text)
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    // Older lines go first. The new one is sent directly only when none is left waiting, otherwise
    // it would overtake them.
    FlushPendingLogsLocked();
    if (m_dPendingLogs.empty()) {
        int rc = SendLogMsg(level, text);
        // Errors other than a full queue, such as no log service, go back to the caller and the
        // line is not kept.
        if (rc >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return rc;
    }
    // With 64 lines kept, the next one pushes out the oldest and raises the lost count by one. A
    // kept line returns 0, like a sent one.
    if (m_dPendingLogs.size() >= PENDING_LOGS_MAX) {
        m_dPendingLogs.pop_front();
        ++m_uLogsLost;
    }
    m_dPendingLogs.emplace_back(level, text ? text : "");
    m_nPendingLogs = (int)m_dPendingLogs.size();
    return 0;
}

int CBasicMsgSvr::SendLogF(int level, const char* fmt, ...)
{
    char text[MSGSTR_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return SendLog(level, text);
}

int CBasicMsgSvr::SendLiveness(int ms)
{
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, m_szName, sizeof(msg.hdr.sender));
    msg.hdr.id = MSG_Liveness;
    msg.hdr.flag = 0;
    // Zero stands for 60000; other values go out unchanged.
    msg.value = ms ? ms : 60000;
    return SendTo(EP_MAIN, &msg, sizeof(msg));
}

void CBasicMsgSvr::SignalHandler(int sig)
{
    // Only async-signal-safe calls here: fixed texts written with write().
    if (sig == SIGUSR1) {
        sm_fShowMsg = sm_fShowMsg ? 0 : 1;
    } else if (sig == SIGUSR2) {
        // Arrays rather than pointers, so that sizeof gives the text's length; the 1 taken off is
        // the terminator.
        static const char on[] = "==== Got signal to Toggle Debug Print out status !!(Debug:ON)===\n";
        static const char off[] = "==== Got signal to Toggle Debug Print out status !!(Debug:OFF)===\n";
        if (g_fDebug) {
            ssize_t r = write(STDERR_FILENO, off, sizeof(off) - 1);
            (void)r;
        } else {
            ssize_t r = write(STDERR_FILENO, on, sizeof(on) - 1);
            (void)r;
        }
        g_fDebug = !g_fDebug;
    }
}

// Reads and discards waiting datagrams without calling handlers, one per ready descriptor in each
// round, and returns how many went.
int CBasicMsgSvr::FlushIncomingMsg()
{
    int dropped = 0;
    // A buffer of its own, because m_abRecvBuf must stay all zero between datagrams.
    char buf[RECV_BUF_SIZE];
    while (poll(m_pollfds, POLL_ENTRIES, 0) > 0) {
        bool any = false;
        for (auto& p : m_pollfds) {
            if (p.fd < 0 || !(p.revents & POLLIN)) continue;
            if (recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
                ++dropped;
                any = true;
            }
        }
        // An entry reporting only a hang-up or an error keeps poll() above 0 with nothing to read;
        // without this the loop would not end.
        if (!any) break;
    }
    return dropped;
}

// Slot 0 belongs to the own socket, which leaves six for clients. Adding a descriptor already
// present succeeds without taking a second slot. On -1 the table is full and the descriptor is
// still the caller's to close.
int CBasicMsgSvr::AddClient(int fd)
{
    bool present = false;
    for (int i = 1; i < POLL_ENTRIES; ++i)
        if (m_pollfds[i].fd == fd) present = true;
    if (!present) {
        int slot = -1;
        for (int i = 1; i < POLL_ENTRIES && slot < 0; ++i)
            if (m_pollfds[i].fd < 0) slot = i;
        if (slot < 0) return -1;
        m_pollfds[slot].fd = fd;
        m_pollfds[slot].events = POLL_EVENTS;
        m_pollfds[slot].revents = 0;
        ++m_nEntriesInUse;
    }
    if (m_mSockHandlers.find(fd) == m_mSockHandlers.end())
        m_mSockHandlers[fd] = SockHandler{this, IncomingMsgHandlerS};
    return 0;
}

// The search starts at slot 1, so the own socket cannot be removed here.
int CBasicMsgSvr::RemoveClient(int fd)
{
    for (int i = 1; i < POLL_ENTRIES; ++i) {
        if (m_pollfds[i].fd != fd) continue;
        FreePollEntry(&m_pollfds[i]);
        --m_nEntriesInUse;
        // Erased before the close: once closed, the number can be given to a new descriptor, which
        // must not inherit this callback.
        m_mSockHandlers.erase(fd);
        close(fd);
        return 0;
    }
    return -1;
}

int CBasicMsgSvr::IncomingConnectionHandler(int revents, int fd)
{
    if (!(revents & POLLIN)) return 0;
    int client = AcceptSocket(fd, nullptr, nullptr, 0);
    if (client < 0) return -1;
    // With all six client slots taken, the new connection is closed at once, as nothing would poll
    // it.
    if (AddClient(client) != 0) {
        close(client);
        return -1;
    }
    return 0;
}

// Meant as a SockHandler callback for a listening socket, with the endpoint as its user pointer.
int CBasicMsgSvr::IncomingConnectionHandlerS(int revents, void* obj, int fd)
{
    return static_cast<CBasicMsgSvr*>(obj)->IncomingConnectionHandler(revents, fd);
}
