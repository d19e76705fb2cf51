#include "RTPInterface.h"

#include "Groupsock.h"
#include "HashTable.h"
#include "Media.h"
#include "RtspFraming.h"
#include "SocketHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

const unsigned SOCKET_BUFFER_SIZE = 51200;

const char* const INLINE_METHODS[] = {"PLAY",     "SETUP",         "PAUSE",        "OPTIONS",
                                      "TEARDOWN", "DESCRIBE",      "GET_PARAMETER", "SET_PARAMETER"};

const char* KeyOf(int sock)
{
    return reinterpret_cast<const char*>(static_cast<intptr_t>(sock));
}

// 1: the bytes begin with a method name; 0: they may still grow into one;
// -1: they cannot.
int MatchMethod(const uint8_t* bytes, unsigned count)
{
    bool mayGrow = false;
    for (const char* method : INLINE_METHODS) {
        unsigned len = (unsigned)strlen(method);
        unsigned n = count < len ? count : len;
        if (memcmp(bytes, method, n) != 0) continue;
        if (count >= len) return 1;
        mayGrow = true;
    }
    return mayGrow ? 0 : -1;
}

}  // namespace

// ---- SocketDescriptor ----

const InterleavedSessionHooks* SocketDescriptor::sm_pHooks = nullptr;

void SocketDescriptor::SetSessionHooks(const InterleavedSessionHooks* hooks)
{
    sm_pHooks = hooks;
}

SocketDescriptor* SocketDescriptor::Lookup(UsageEnvironment& env, int sock, bool create)
{
    if (sock < 0) return nullptr;
    _Tables* tables = _Tables::ForEnvironment(env, create);
    if (tables == nullptr) return nullptr;
    HashTable*& table = tables->m_pSocketTable;
    if (table == nullptr) {
        if (!create) return nullptr;
        table = HashTable::create(ONE_WORD_HASH_KEYS);
    }
    SocketDescriptor* descriptor = static_cast<SocketDescriptor*>(table->Find(KeyOf(sock)));
    if (descriptor == nullptr && create) {
        descriptor = new SocketDescriptor(env, sock);
        table->Put(KeyOf(sock), descriptor);
    }
    return descriptor;
}

SocketDescriptor::SocketDescriptor(UsageEnvironment& env, int sock)
    : m_env(env), m_nSocket(sock), m_pChannels(HashTable::create(ONE_WORD_HASH_KEYS)),
      m_pClientSession(nullptr), m_uSenders(0), m_fReading(false), m_fBroken(false), m_pfDeleted(nullptr),
      m_pInBuffer(new uint8_t[MAX_FRAME_SIZE + 4 > MAX_REQUEST_SIZE ? MAX_FRAME_SIZE + 4 : MAX_REQUEST_SIZE]),
      m_uInLength(0), m_uSkipRemaining(0), m_pPending(nullptr), m_uPendingCapacity(0), m_uPendingOffset(0),
      m_uPendingLen(0), m_nFlushTask(0), m_uDropped(0)
{
}

SocketDescriptor::~SocketDescriptor()
{
    if (m_pfDeleted != nullptr) *m_pfDeleted = true;
    if (m_fReading) m_env.Scheduler().DisableReadHandler(m_nSocket);
    DrainBeforeRelease();
    m_env.Scheduler().RemoveDelayedTask(m_nFlushTask);

    _Tables* tables = _Tables::ForEnvironment(m_env, false);
    if (tables != nullptr && tables->m_pSocketTable != nullptr) {
        tables->m_pSocketTable->Erase(KeyOf(m_nSocket));
        if (tables->m_pSocketTable->Count() == 0) {
            delete tables->m_pSocketTable;
            tables->m_pSocketTable = nullptr;
            tables->ReleaseIfEmpty();
        }
    }
    delete m_pChannels;
    delete[] m_pInBuffer;
    delete[] m_pPending;
}

void SocketDescriptor::ReleaseIfUnused()
{
    if (m_uSenders == 0 && m_pChannels->Count() == 0) delete this;
}

void SocketDescriptor::RemoveSender()
{
    if (m_uSenders > 0) --m_uSenders;
    ReleaseIfUnused();
}

void SocketDescriptor::RegisterInterface(uint8_t channel, RTPInterface* iface)
{
    bool wasEmpty = m_pChannels->Count() == 0;
    m_pChannels->Put(KeyOf(channel), iface);
    if (wasEmpty && !m_fReading && !m_fBroken) {
        TaskScheduler& scheduler = m_env.Scheduler();
        void* current = scheduler.ReadHandlerData(m_nSocket);
        if (current != this) m_pClientSession = current;
        scheduler.EnableReadHandler(m_nSocket, TcpReadHandlerS, this);
        m_fReading = true;
    }
}

void SocketDescriptor::DeregisterInterface(uint8_t channel, RTPInterface* iface)
{
    void* registered = m_pChannels->Find(KeyOf(channel));
    if (registered == nullptr || (iface != nullptr && registered != iface)) return;
    m_pChannels->Erase(KeyOf(channel));
    if (m_pChannels->Count() > 0) return;
    if (m_fReading) StopReading(true);
    ReleaseIfUnused();
}

void SocketDescriptor::StopReading(bool handBack)
{
    m_env.Scheduler().DisableReadHandler(m_nSocket);
    m_fReading = false;
    m_uInLength = 0;
    m_uSkipRemaining = 0;
    void* session = m_pClientSession;
    m_pClientSession = nullptr;
    if (handBack && session != nullptr && sm_pHooks != nullptr && sm_pHooks->pfnResumeRequestReading != nullptr)
        sm_pHooks->pfnResumeRequestReading(session);
}

void SocketDescriptor::TcpReadHandlerS(void* clientData, int)
{
    static_cast<SocketDescriptor*>(clientData)->TcpReadHandler();
}

void SocketDescriptor::TcpReadHandler()
{
    const unsigned capacity = MAX_FRAME_SIZE + 4 > MAX_REQUEST_SIZE ? MAX_FRAME_SIZE + 4 : MAX_REQUEST_SIZE;
    ssize_t n = recv(m_nSocket, m_pInBuffer + m_uInLength, capacity - m_uInLength, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The peer has gone: stop watching the socket and let the session's
        // own reader see the end and close the session.
        m_fBroken = true;
        StopReading(true);
        return;
    }
    if (n < 0) return;
    m_uInLength += (unsigned)n;
    ParseInput();
}

bool SocketDescriptor::ParseInput()
{
    bool deleted = false;
    m_pfDeleted = &deleted;
    unsigned pos = 0;
    bool progress = true;
    while (progress && pos < m_uInLength) {
        progress = false;
        uint8_t* p = m_pInBuffer + pos;
        unsigned avail = m_uInLength - pos;
        if (m_uSkipRemaining > 0) {
            unsigned n = avail < m_uSkipRemaining ? avail : m_uSkipRemaining;
            m_uSkipRemaining -= n;
            pos += n;
            progress = true;
            continue;
        }
        if (p[0] == '$') {
            if (avail < 4) break;
            uint8_t channel = p[1];
            unsigned size = (unsigned)p[2] << 8 | p[3];
            if (size > MAX_FRAME_SIZE || m_pChannels->Find(KeyOf(channel)) == nullptr) {
                // Nobody here takes it: drop it whole so that its payload is
                // never read as requests or frames.
                pos += 4;
                m_uSkipRemaining = size;
                progress = true;
                continue;
            }
            if (avail < 4 + size) break;
            pos += 4 + size;
            progress = true;
            if (!DispatchFrame(channel, p + 4, size)) return false;
            if (!m_fReading) break;
            continue;
        }
        int match = MatchMethod(p, avail);
        if (match == 0) break;   // the start of a method name: wait for the rest
        if (match < 0) {
            ++pos;                // not ours: skip to the next frame or request
            progress = true;
            continue;
        }
        int length = RtspMessageLength(p, avail, MAX_REQUEST_SIZE);
        if (length == RTSP_MESSAGE_INCOMPLETE) break;
        if (length < 0) {
            pos += avail < MAX_REQUEST_SIZE ? 1 : MAX_REQUEST_SIZE;
            progress = true;
            continue;
        }
        pos += (unsigned)length;
        progress = true;
        if (!DispatchRequest(p, (unsigned)length)) return false;
        if (!m_fReading) break;
    }
    m_pfDeleted = nullptr;
    if (!m_fReading) {
        m_uInLength = 0;
        return true;
    }
    if (pos > 0) {
        memmove(m_pInBuffer, m_pInBuffer + pos, m_uInLength - pos);
        m_uInLength -= pos;
    }
    return true;
}

bool SocketDescriptor::DispatchFrame(uint8_t channel, const uint8_t* frame, unsigned size)
{
    RTPInterface* iface = static_cast<RTPInterface*>(m_pChannels->Find(KeyOf(channel)));
    if (iface == nullptr || iface->m_pReadHandler == nullptr) return true;
    iface->m_pNextTcpFrame = frame;
    iface->m_uNextTcpReadSize = (uint16_t)size;
    iface->m_nNextTcpReadSocket = m_nSocket;
    iface->m_uNextTcpReadChannel = channel;
    bool* deleted = m_pfDeleted;
    iface->m_pReadHandler(iface->m_pOwner, SOCKET_READABLE);
    if (*deleted) return false;
    // The interface is still ours only while it is registered.
    if (m_pChannels->Find(KeyOf(channel)) == iface) {
        iface->m_pNextTcpFrame = nullptr;
        iface->m_nNextTcpReadSocket = -1;
        iface->m_uNextTcpReadSize = 0;
    }
    return true;
}

bool SocketDescriptor::DispatchRequest(const uint8_t* text, unsigned length)
{
    // A copy: handling the request may delete this descriptor and its buffer.
    char request[MAX_REQUEST_SIZE + 1];
    memcpy(request, text, length);
    request[length] = '\0';
    bool teardown = length >= 8 && memcmp(request, "TEARDOWN", 8) == 0;

    void* session = m_pClientSession;
    if (session == nullptr || sm_pHooks == nullptr) {
        if (teardown) StopReading(false);
        return true;
    }
    bool* deleted = m_pfDeleted;
    if (sm_pHooks->pfnTouchLiveness != nullptr) sm_pHooks->pfnTouchLiveness(session);
    if (!*deleted && m_pClientSession != nullptr && sm_pHooks->pfnHandleInlineRequest != nullptr)
        sm_pHooks->pfnHandleInlineRequest(m_pClientSession, request, length);
    return !*deleted;
}

bool SocketDescriptor::SendFrame(uint8_t channel, const uint8_t* packet, unsigned size)
{
    if (m_fBroken || size > 0xFFFF) {
        ++m_uDropped;
        return false;
    }
    if (m_uPendingLen > 0 && !FlushPending()) {
        // The connection has not taken the frame before this one yet: this
        // packet is dropped whole, so the stream stays in step.
        ++m_uDropped;
        return false;
    }
    uint8_t header[4] = {'$', channel, (uint8_t)(size >> 8), (uint8_t)size};
    struct iovec iov[2] = {{header, 4}, {const_cast<uint8_t*>(packet), size}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t sent = sendmsg(m_nSocket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    const unsigned total = size + 4;
    if (sent == (ssize_t)total) return true;
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) m_fBroken = true;
        ++m_uDropped;
        return false;
    }
    // Part of the frame is on its way: keep the rest and finish it first.
    unsigned from = (unsigned)sent;
    if (from < 4) QueueOutput(header + from, 4 - from);
    unsigned packetFrom = from < 4 ? 0 : from - 4;
    QueueOutput(packet + packetFrom, size - packetFrom);
    ScheduleFlush();
    return true;
}

int SocketDescriptor::SendText(const char* text, unsigned length)
{
    if (m_uPendingLen > 0) FlushPending();
    if (m_fBroken || m_uPendingLen + (unsigned long)length > MAX_PENDING_OUTPUT) return -1;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    unsigned sent = 0;
    while (m_uPendingLen == 0 && sent < length) {
        ssize_t n = send(m_nSocket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += (unsigned)n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        m_fBroken = true;
        return -1;
    }
    if (sent == length) return 0;
    // The answer waits whole (or its rest, once it has begun) behind what
    // is queued, so it never splits a frame and a frame never splits it.
    QueueOutput(bytes + sent, length - sent);
    ScheduleFlush();
    return 0;
}

void SocketDescriptor::QueueOutput(const uint8_t* bytes, unsigned count)
{
    if (count == 0) return;
    if (m_uPendingLen == 0) m_uPendingOffset = 0;
    if (m_uPendingOffset + m_uPendingLen + count > m_uPendingCapacity) {
        unsigned needed = m_uPendingLen + count;
        if (needed > m_uPendingCapacity) {
            unsigned capacity = m_uPendingCapacity > 0 ? m_uPendingCapacity : 4 + 0xFFFF;
            while (capacity < needed) capacity *= 2;
            uint8_t* grown = new uint8_t[capacity];
            if (m_uPendingLen > 0) memcpy(grown, m_pPending + m_uPendingOffset, m_uPendingLen);
            delete[] m_pPending;
            m_pPending = grown;
            m_uPendingCapacity = capacity;
        } else {
            memmove(m_pPending, m_pPending + m_uPendingOffset, m_uPendingLen);
        }
        m_uPendingOffset = 0;
    }
    memcpy(m_pPending + m_uPendingOffset + m_uPendingLen, bytes, count);
    m_uPendingLen += count;
}

bool SocketDescriptor::FlushPending()
{
    while (m_uPendingLen > 0) {
        ssize_t sent = send(m_nSocket, m_pPending + m_uPendingOffset, m_uPendingLen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ScheduleFlush();
                return false;
            }
            m_fBroken = true;
            m_uPendingLen = 0;
            return false;
        }
        m_uPendingOffset += (unsigned)sent;
        m_uPendingLen -= (unsigned)sent;
    }
    m_env.Scheduler().RemoveDelayedTask(m_nFlushTask);
    return true;
}

// The connection may outlive its interleaved streams (the session keeps it
// for further requests), so the rest of a frame or a queued answer must still
// go out whole, or the byte stream would be out of step for good.
void SocketDescriptor::DrainBeforeRelease()
{
    if (m_uPendingLen == 0 || m_fBroken) return;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!FlushPending() && !m_fBroken) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long leftMs = DRAIN_LIMIT_MS - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
        if (leftMs <= 0) break;
        struct pollfd pfd = {m_nSocket, POLLOUT, 0};
        poll(&pfd, 1, (int)leftMs);
    }
}

void SocketDescriptor::ScheduleFlush()
{
    if (m_nFlushTask == 0) m_nFlushTask = m_env.Scheduler().AddDelayedTask(FLUSH_RETRY_US, FlushTaskS, this);
}

void SocketDescriptor::FlushTaskS(void* clientData)
{
    SocketDescriptor* self = static_cast<SocketDescriptor*>(clientData);
    self->m_nFlushTask = 0;
    self->FlushPending();
}

// ---- RTPInterface ----

RTPInterface::RTPInterface(Medium* owner, Groupsock* gs)
    : m_pOwner(owner), m_pGroupsock(gs), m_pTcpStreams(nullptr), m_uNextTcpReadSize(0), m_nNextTcpReadSocket(-1),
      m_uNextTcpReadChannel(0xFF), m_pNextTcpFrame(nullptr), m_pReadHandler(nullptr), m_pAuxReadHandler(nullptr),
      m_pAuxReadHandlerData(nullptr)
{
    if (gs != nullptr && gs->SocketNum() >= 0) {
        SetNonBlocking(gs->SocketNum());
        GrowSendBuffer(owner->Env(), gs->SocketNum(), SOCKET_BUFFER_SIZE);
    }
}

RTPInterface::~RTPInterface()
{
    StopNetworkReading();
    while (m_pTcpStreams != nullptr) RemoveTcpChannel(m_pTcpStreams->m_nSocket, m_pTcpStreams->m_uChannel);
}

UsageEnvironment& RTPInterface::Env() const
{
    return m_pOwner->Env();
}

void RTPInterface::AddTcpChannel(int sock, uint8_t channel)
{
    if (sock < 0) return;
    for (tcpStreamRecord* s = m_pTcpStreams; s != nullptr; s = s->m_pNext)
        if (s->m_nSocket == sock && s->m_uChannel == channel) return;
    m_pTcpStreams = new tcpStreamRecord(sock, channel, m_pTcpStreams);
    SocketDescriptor::Lookup(Env(), sock, true)->AddSender();
    if (m_pReadHandler != nullptr) SocketDescriptor::Lookup(Env(), sock, true)->RegisterInterface(channel, this);
}

void RTPInterface::RemoveTcpChannel(int sock, uint8_t channel)
{
    for (tcpStreamRecord** link = &m_pTcpStreams; *link != nullptr; link = &(*link)->m_pNext) {
        tcpStreamRecord* s = *link;
        if (s->m_nSocket != sock || s->m_uChannel != channel) continue;
        *link = s->m_pNext;
        s->m_pNext = nullptr;
        delete s;
        if (m_nNextTcpReadSocket == sock && m_uNextTcpReadChannel == channel) {
            m_nNextTcpReadSocket = -1;
            m_pNextTcpFrame = nullptr;
        }
        SocketDescriptor* descriptor = SocketDescriptor::Lookup(Env(), sock, false);
        if (descriptor != nullptr) {
            // Still counted as a sender, so the deregistration cannot free it.
            descriptor->DeregisterInterface(channel, this);
            descriptor->RemoveSender();
        }
        return;
    }
}

bool RTPInterface::SendPacket(const uint8_t* packet, unsigned size)
{
    if (m_pGroupsock != nullptr) m_pGroupsock->SendToDests(Env(), m_pGroupsock->TTL(), packet, size);
    bool ok = true;
    for (tcpStreamRecord* s = m_pTcpStreams; s != nullptr; s = s->m_pNext) {
        SocketDescriptor* descriptor = SocketDescriptor::Lookup(Env(), s->m_nSocket, false);
        if (descriptor == nullptr || !descriptor->SendFrame(s->m_uChannel, packet, size)) ok = false;
    }
    return ok;
}

void RTPInterface::StartNetworkReading(ReadHandlerProc* handler)
{
    if (m_pGroupsock != nullptr && m_pGroupsock->SocketNum() >= 0)
        Env().Scheduler().EnableReadHandler(m_pGroupsock->SocketNum(), handler, m_pOwner);
    m_pReadHandler = handler;
    for (tcpStreamRecord* s = m_pTcpStreams; s != nullptr; s = s->m_pNext)
        SocketDescriptor::Lookup(Env(), s->m_nSocket, true)->RegisterInterface(s->m_uChannel, this);
}

void RTPInterface::StopNetworkReading()
{
    if (m_pGroupsock != nullptr && m_pGroupsock->SocketNum() >= 0 && m_pGroupsock->SocketNum() < 10000 &&
        m_pReadHandler != nullptr)
        Env().Scheduler().DisableReadHandler(m_pGroupsock->SocketNum());
    m_pReadHandler = nullptr;
    for (tcpStreamRecord* s = m_pTcpStreams; s != nullptr; s = s->m_pNext) {
        SocketDescriptor* descriptor = SocketDescriptor::Lookup(Env(), s->m_nSocket, false);
        if (descriptor != nullptr) descriptor->DeregisterInterface(s->m_uChannel, this);
    }
    m_nNextTcpReadSocket = -1;
    m_pNextTcpFrame = nullptr;
}

bool RTPInterface::HandleRead(uint8_t* buffer, unsigned maxSize, unsigned& bytesRead, SocketAddress& from,
                              int& tcpSocket, uint8_t& tcpChannel, bool& packetReadWasIncomplete)
{
    packetReadWasIncomplete = false;
    bytesRead = 0;
    if (m_nNextTcpReadSocket < 0 || m_pNextTcpFrame == nullptr) {
        tcpSocket = -1;
        if (m_pGroupsock == nullptr) return false;
        if (!m_pGroupsock->ReadDatagram(buffer, maxSize, bytesRead, from)) return false;
    } else {
        tcpSocket = m_nNextTcpReadSocket;
        tcpChannel = m_uNextTcpReadChannel;
        bytesRead = m_uNextTcpReadSize < maxSize ? m_uNextTcpReadSize : maxSize;
        memcpy(buffer, m_pNextTcpFrame, bytesRead);
        m_pNextTcpFrame = nullptr;
        m_nNextTcpReadSocket = -1;
        m_uNextTcpReadSize = 0;
    }
    if (m_pAuxReadHandler != nullptr) m_pAuxReadHandler(m_pAuxReadHandlerData, buffer, bytesRead);
    return true;
}
