/*
 * Sends one stream's packets over UDP and, as '$' frames, inside RTSP connections, and splits what
 * those connections receive into frames and requests. An RTPInterface passes a packet to its
 * groupsock at once but holds the framed copy until the frame ends, then offers the run to its TCP
 * streams. They write through a SocketDescriptor, one per socket number in a table of the
 * environment, shared by the connection's owner, senders and channels. Input goes from the
 * scheduler through ParseInput to the owner's hooks or an interface's read handler, which fetches
 * the frame with HandleRead before it returns. A descriptor deletes itself once nobody uses it and
 * its queued output is gone.
 */
#include "RTPInterface.h"

#include "Groupsock.h"
#include "HashTable.h"
#include "Media.h"
#include "RtspFraming.h"
#include "SocketHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

// Asked for on the groupsock's UDP socket; the TCP connections are not resized here.
const unsigned SOCKET_BUFFER_SIZE = 51200;

// Compared as case-sensitive prefixes: what follows the name, even a missing space, is left to the
// request parser.
const char* const INLINE_METHODS[] = {"PLAY",     "SETUP",         "PAUSE",        "OPTIONS",
                                      "TEARDOWN", "DESCRIBE",      "GET_PARAMETER", "SET_PARAMETER"};

// The number itself is the key, carried in a pointer that must never be dereferenced. Sockets and
// channels both use it, in separate tables made with ONE_WORD_HASH_KEYS.
const char* KeyOf(int sock)
{
    return reinterpret_cast<const char*>(static_cast<intptr_t>(sock));
}

// 1: the bytes begin with a method name; 0: they may still grow into one;
// -1: they cannot.
int MatchMethod(const uint8_t* bytes, unsigned count)
{
    // With "SET" the first three bytes fit SETUP and SET_PARAMETER, so the answer is 0 and the
    // caller waits; with "SETX" both fail at the fourth byte and the answer is -1.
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

SocketDescriptor* SocketDescriptor::Lookup(UsageEnvironment& env, int sock, bool create)
{
    // Without create this is a pure query: it returns null rather than build a table or a
    // descriptor.
    if (sock < 0) return nullptr;
    _Tables* tables = _Tables::ForEnvironment(env, create);
    if (tables == nullptr) return nullptr;
    // A reference, so that the table made below is stored in the environment's shared record and
    // not in a local copy.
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

// Gives a connection's input to an owner. The hooks are kept by address, so they must outlive the
// attachment.
SocketDescriptor* SocketDescriptor::Attach(UsageEnvironment& env, int sock, const ConnectionHooks& hooks, void* owner)
{
    // One still sending the last output of an earlier connection under this
    // number lost its socket when that connection closed.
    SocketDescriptor* stale = Lookup(env, sock, false);
    if (stale != nullptr && stale->m_fLingering) delete stale;
    SocketDescriptor* descriptor = Lookup(env, sock, true);
    if (descriptor == nullptr) return nullptr;
    descriptor->m_pHooks = &hooks;
    descriptor->m_pOwner = owner;
    // From here on the destructor closes the socket. A descriptor made only through Lookup, for a
    // connection someone else keeps, leaves it open.
    descriptor->m_fOwnsSocket = true;
    // A descriptor that interleaved channels already use may be reading; its buffered input then
    // stays and simply gains an owner.
    if (!descriptor->m_fReading) descriptor->StartReading();
    return descriptor;
}

void SocketDescriptor::CloseLingering(UsageEnvironment& env)
{
    _Tables* tables = _Tables::ForEnvironment(env, false);
    if (tables == nullptr || tables->m_pSocketTable == nullptr) return;
    // Collected first, because each destructor erases its entry from the table being iterated, and
    // the last one deletes the table itself.
    std::vector<SocketDescriptor*> lingering;
    HashValueIterator iter(*tables->m_pSocketTable);
    while (SocketDescriptor* d = static_cast<SocketDescriptor*>(iter.Next()))
        if (d->m_fLingering) lingering.push_back(d);
    for (SocketDescriptor* d : lingering) delete d;
}

SocketDescriptor::SocketDescriptor(UsageEnvironment& env, int sock)
    : m_env(env), m_nSocket(sock), m_pChannels(HashTable::create(ONE_WORD_HASH_KEYS)), m_pHooks(nullptr),
      m_pOwner(nullptr), m_fOwnsSocket(false), m_uSenders(0), m_fReading(false), m_fBroken(false), m_nBrokenError(0),
      m_fPeerClosed(false), m_fLingering(false), m_uCallbackDepth(0), m_fReleasePending(false), m_pInBuffer(new uint8_t[INPUT_BUFFER_SIZE]),
      m_uInStart(0), m_uInLength(0), m_uSkipRemaining(0), m_pRequest(new char[MAX_REQUEST_SIZE + 1]),
      m_pPending(nullptr), m_uPendingCapacity(0), m_uPendingOffset(0), m_uPendingLen(0), m_uPendingRun(0), m_fWatchingWrites(false),
      m_nLingerTask(0), m_nLingerCapTask(0), m_uDropped(0), m_fAnswering(false), m_uAnswer(0)
{
}

SocketDescriptor::~SocketDescriptor()
{
    TaskScheduler& scheduler = m_env.Scheduler();
    // Handlers and timers go before the socket is closed: they carry this pointer, and the system
    // may give the number to a new connection straight after the close.
    if (m_fReading) scheduler.DisableReadHandler(m_nSocket);
    if (m_fWatchingWrites) scheduler.DisableWriteHandler(m_nSocket);
    scheduler.RemoveDelayedTask(m_nLingerTask);
    scheduler.RemoveDelayedTask(m_nLingerCapTask);

    _Tables* tables = _Tables::ForEnvironment(m_env, false);
    if (tables != nullptr && tables->m_pSocketTable != nullptr) {
        tables->m_pSocketTable->Erase(KeyOf(m_nSocket));
        // The last descriptor takes the table with it; Lookup makes a new one when it is needed
        // again.
        if (tables->m_pSocketTable->Count() == 0) {
            delete tables->m_pSocketTable;
            tables->m_pSocketTable = nullptr;
            tables->ReleaseIfEmpty();
        }
    }
    if (m_fOwnsSocket) close(m_nSocket);
    delete m_pChannels;
    delete[] m_pInBuffer;
    delete[] m_pRequest;
    delete[] m_pPending;
}

// Three independent kinds of user keep a descriptor: the owner, the stream records that send
// through it, and the channels registered for input.
bool SocketDescriptor::InUse() const
{
    return m_pOwner != nullptr || m_uSenders > 0 || m_pChannels->Count() > 0;
}

// May delete this object, so a caller must not touch a member afterwards. It is called whenever a
// user leaves and does nothing while another one remains.
void SocketDescriptor::ReleaseIfUnused()
{
    if (InUse() || m_fLingering) return;
    // A read callback is still on the stack and ParseInput will look at the members again, so the
    // release is only noted; LeaveCallbacks carries it out.
    if (m_uCallbackDepth > 0) {
        m_fReleasePending = true;
        return;
    }
    // The connection may go on without us (the RTSP client keeps it), so
    // the rest of a frame or a queued answer must still go out whole, or the
    // byte stream would be out of step for good.
    if (m_fBroken || FlushPending()) {
        delete this;
        return;
    }
    // Nobody is left to take input. Two timers bound the wait: WritableS restarts the linger limit
    // each time the peer takes some bytes, while the cap runs on, so a peer that reads very slowly
    // cannot hold the descriptor forever.
    if (m_fReading) StopReading();
    m_fLingering = true;
    StartLingerLimit();
    m_nLingerCapTask = m_env.Scheduler().AddDelayedTask(LINGER_CAP_US, LingerExpiredS, this);
}

void SocketDescriptor::StartLingerLimit()
{
    m_env.Scheduler().MoveDelayedTask(m_nLingerTask, LINGER_LIMIT_US, LingerExpiredS, this);
}

// Counterpart of the increment in TcpReadHandler. The release is decided anew, since a later
// callback may have taken the descriptor into use again. It has to be the handler's last step
// because the object may be gone after it.
void SocketDescriptor::LeaveCallbacks()
{
    if (--m_uCallbackDepth > 0 || !m_fReleasePending) return;
    m_fReleasePending = false;
    ReleaseIfUnused();
}

void SocketDescriptor::LingerExpiredS(void* clientData)
{
    // The task that fired is out of the queue already; the destructor
    // removes the other one.
    delete static_cast<SocketDescriptor*>(clientData);
}

// Detaches the owner, so no hook runs again. Without flush the queue is dropped, even the rest of
// a half-sent frame. Stream records that still send keep the descriptor, and with it the socket,
// until they are removed.
void SocketDescriptor::Close(bool flush)
{
    m_pOwner = nullptr;
    m_pHooks = nullptr;
    if (!flush) m_uPendingLen = m_uPendingRun = 0;
    if (m_fReading) StopReading();
    ReleaseIfUnused();
}

void SocketDescriptor::AddSender()
{
    ++m_uSenders;
    if (!m_fLingering) return;
    // Used again before its last output went: it stays.
    m_fLingering = false;
    m_env.Scheduler().RemoveDelayedTask(m_nLingerTask);
    m_env.Scheduler().RemoveDelayedTask(m_nLingerCapTask);
}

void SocketDescriptor::RemoveSender()
{
    if (m_uSenders > 0) --m_uSenders;
    ReleaseIfUnused();
}

// Numbers the answers so that a stream record can tell the one it waits for from a later one. In a
// record 0 means that it waits for none, so the counter steps over 0 when it wraps.
void SocketDescriptor::BeginAnswer()
{
    if (++m_uAnswer == 0) m_uAnswer = 1;
    m_fAnswering = true;
}

void SocketDescriptor::EndAnswer()
{
    m_fAnswering = false;
}

void SocketDescriptor::RegisterInterface(uint8_t channel, RTPInterface* iface)
{
    m_pChannels->Put(KeyOf(channel), iface);
    // A lingering descriptor is not read from; AddTcpChannel therefore calls AddSender, which ends
    // the lingering, before it registers.
    if (!m_fReading && !IsBroken() && !m_fLingering) StartReading();
}

// A null iface removes whatever is registered on the channel; otherwise only the caller's own
// registration goes, so an interface cannot remove one that has taken over its channel.
void SocketDescriptor::DeregisterInterface(uint8_t channel, RTPInterface* iface)
{
    void* registered = m_pChannels->Find(KeyOf(channel));
    if (registered == nullptr || (iface != nullptr && registered != iface)) return;
    m_pChannels->Erase(KeyOf(channel));
    // With neither owner nor channel nobody would use the input, and reading on would take bytes
    // away from whoever keeps the connection.
    if (m_pChannels->Count() == 0 && m_pOwner == nullptr && m_fReading) StopReading();
    ReleaseIfUnused();
}

void SocketDescriptor::StartReading()
{
    m_env.Scheduler().EnableReadHandler(m_nSocket, TcpReadHandlerS, this);
    m_fReading = true;
}

// Also throws away buffered input and a half-skipped frame, so a later start parses afresh. Called
// from within a callback, it ends ParseInput's loop and leaves nothing for it to compact.
void SocketDescriptor::StopReading()
{
    m_env.Scheduler().DisableReadHandler(m_nSocket);
    m_fReading = false;
    m_uInStart = m_uInLength = 0;
    m_uSkipRemaining = 0;
}

void SocketDescriptor::TcpReadHandlerS(void* clientData, int)
{
    static_cast<SocketDescriptor*>(clientData)->TcpReadHandler();
}

void SocketDescriptor::TcpReadHandler()
{
    // The buffer must hold at least a whole frame with its 4-byte header, and a whole request.
    // Were it full of an incomplete one, recv would be asked for 0 bytes, and its result 0 would
    // be taken for a close.
    ssize_t n = recv(m_nSocket, m_pInBuffer + m_uInLength, INPUT_BUFFER_SIZE - m_uInLength, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Raised before the first hook runs, so that a hook which closes the connection cannot delete
    // the object under this method.
    ++m_uCallbackDepth;
    if (n <= 0) {
        // The peer has gone (a close still lets what waits go out).
        int error = n < 0 ? errno : 0;
        if (n < 0) NoteBroken(errno);
        m_fPeerClosed = true;
        StopReading();
        TellEnded(error);
    } else {
        m_uInLength += (unsigned)n;
        // Runs for any bytes received, even part of a message. The hook may detach the owner,
        // which is why ParseInput checks the owner again for itself.
        if (m_pOwner != nullptr && m_pHooks->pfnActivity != nullptr) m_pHooks->pfnActivity(m_pOwner);
        ParseInput();
    }
    LeaveCallbacks();
}

// Error is 0 for an orderly close, the errno of a failed read, or EMSGSIZE for input that is no
// usable request. Both callers stop reading first, so the owner is told once and may close from
// inside the hook.
void SocketDescriptor::TellEnded(int error)
{
    if (m_pOwner != nullptr && m_pHooks->pfnEnded != nullptr) m_pHooks->pfnEnded(m_pOwner, error);
}

// Every callback may stop or restart reading, register or deregister
// channels, or release the descriptor (which then waits for the loop to
// end): the loop rereads its state from the members after each one.
void SocketDescriptor::ParseInput()
{
    while (m_fReading && m_uInStart < m_uInLength) {
        const uint8_t* p = m_pInBuffer + m_uInStart;
        unsigned avail = m_uInLength - m_uInStart;
        // The rest of a dropped frame may span several reads: with 1000 bytes to skip and 300
        // here, 300 go now and 700 stay counted for the next call.
        if (m_uSkipRemaining > 0) {
            unsigned n = avail < m_uSkipRemaining ? avail : m_uSkipRemaining;
            m_uSkipRemaining -= n;
            m_uInStart += n;
            continue;
        }
        if (p[0] == '$') {
            if (avail < 4) break;
            uint8_t channel = p[1];
            // The length is big-endian and leaves out the header: bytes 0x05 0xB4 give 5 * 256 +
            // 180 = 1460.
            unsigned size = (unsigned)p[2] << 8 | p[3];
            m_uInStart += 4;
            if (size > MAX_FRAME_SIZE || m_pChannels->Find(KeyOf(channel)) == nullptr) {
                // Nobody here takes it: drop it whole so that its payload is
                // never read as requests or frames.
                m_uSkipRemaining = size;
                continue;
            }
            if (avail < 4 + size) {
                // The payload is not complete yet. The header is put back so that the next read
                // parses the frame again from its '$'.
                m_uInStart -= 4;
                break;
            }
            // Moved on before the callback: the handler may stop reading, which sets the position
            // to 0, and adding the size after that would put it beyond the buffered length.
            m_uInStart += size;
            // The frame is handed over in place. It stays valid during the call because the buffer
            // is compacted only after the loop.
            DispatchFrame(channel, p + 4, size);
            continue;
        }
        if (p[0] == '\r' || p[0] == '\n') {
            ++m_uInStart;   // between messages
            continue;
        }
        // Among interleaved data only a known method starts a request.
        if (m_pOwner == nullptr || m_pChannels->Count() > 0) {
            int match = MatchMethod(p, avail);
            if (match == 0) break;
            if (match < 0) {
                ++m_uInStart;   // not ours: skip to the next frame or request
                continue;
            }
        }
        int length = RtspMessageLength(p, avail, MAX_REQUEST_SIZE);
        if (length == RTSP_MESSAGE_INCOMPLETE) break;
        // Neither complete nor able to become so. Without an owner the search goes on one byte
        // further; with one the connection is given up, as the start of the next request can no
        // longer be found.
        if (length < 0) {
            if (m_pOwner == nullptr) {
                ++m_uInStart;
                continue;
            }
            StopReading();
            TellEnded(EMSGSIZE);
            break;
        }
        m_uInStart += (unsigned)length;
        DispatchRequest(p, (unsigned)length);
    }
    // The incomplete rest moves to the front, which gives the next recv the largest room.
    if (m_uInStart > 0) {
        memmove(m_pInBuffer, m_pInBuffer + m_uInStart, m_uInLength - m_uInStart);
        m_uInLength -= m_uInStart;
        m_uInStart = 0;
    }
}

void SocketDescriptor::DispatchFrame(uint8_t channel, const uint8_t* frame, unsigned size)
{
    RTPInterface* iface = static_cast<RTPInterface*>(m_pChannels->Find(KeyOf(channel)));
    // The frame has already been passed over in the buffer, so returning here drops it cleanly
    // between two messages.
    if (iface == nullptr || iface->m_pReadHandler == nullptr) return;
    // Lends the frame to the interface for the length of the handler call; HandleRead copies it
    // out.
    iface->m_pNextTcpFrame = frame;
    iface->m_uNextTcpReadSize = (uint16_t)size;
    iface->m_nNextTcpReadSocket = m_nSocket;
    iface->m_uNextTcpReadChannel = channel;
    iface->m_pReadHandler(iface->m_pOwner, SOCKET_READABLE);
    // The interface is still there only while it is registered.
    if (m_pChannels->Find(KeyOf(channel)) == iface) {
        // Withdraws a frame the handler did not fetch; otherwise a later HandleRead, called for a
        // datagram, would follow a pointer into reused buffer space.
        iface->m_pNextTcpFrame = nullptr;
        iface->m_nNextTcpReadSocket = -1;
        iface->m_uNextTcpReadSize = 0;
    }
}

void SocketDescriptor::DispatchRequest(const uint8_t* text, unsigned length)
{
    // Requests of a connection without owner (the server's own, on the
    // client's connection) are not answered here.
    if (m_pOwner == nullptr || m_pHooks->pfnRequest == nullptr) return;
    // The copy gives the hook a terminated string: in the input buffer the next message may follow
    // directly. The request buffer has one byte beyond MAX_REQUEST_SIZE for the terminator.
    memcpy(m_pRequest, text, length);
    m_pRequest[length] = '\0';
    m_pHooks->pfnRequest(m_pOwner, m_pRequest, length);
}

// Takes a run of count whole frames or none of it. True also covers a run that was sent in part
// and queued for the rest; false means that not one byte went out and all its frames count as
// dropped.
bool SocketDescriptor::SendFrames(const uint8_t* frames, unsigned length, unsigned count)
{
    if (IsBroken() || (m_uPendingLen > 0 && !FlushPending())) {
        // Broken, or the connection has not taken the run before this one
        // yet: this run is dropped whole, so the stream stays in step.
        m_uDropped += count;
        return false;
    }
    ssize_t sent;
    do {
        sent = send(m_nSocket, frames, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == (ssize_t)length) return true;
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) NoteBroken(errno);
        m_uDropped += count;
        return false;
    }
    // Part of the run is on its way: keep the rest and finish it first.
    QueueOutput(frames + sent, length - (unsigned)sent);
    // The queue was empty, so the rest of the run lies at its front. If 4000 of 10000 bytes went,
    // 6000 are pending and all 6000 belong to the run.
    m_uPendingRun = length - (unsigned)sent;
    return true;
}

void SocketDescriptor::NoteBroken(int error)
{
    m_fBroken = true;
    // The first error is kept, as it names the cause; later ones are mostly its consequences.
    if (m_nBrokenError == 0) m_nBrokenError = error;
}

// Meant to be asked after SendText returned -1: ENOBUFS when the connection works but too many
// answers wait, otherwise the error that ended it, or EPIPE when none was recorded.
int SocketDescriptor::SendTextError() const
{
    if (!IsBroken()) return ENOBUFS;
    return m_nBrokenError != 0 ? m_nBrokenError : EPIPE;
}

// Returns 0 once the answer is sent or queued, and -1 when the connection is broken or the limit
// is reached.
int SocketDescriptor::SendText(const char* text, unsigned length)
{
    if (m_uPendingLen > 0) FlushPending();
    // Answers are bounded apart from the rest of a run before them, however
    // long a run is.
    if (IsBroken() || m_uPendingLen - m_uPendingRun + (unsigned long)length > MAX_PENDING_ANSWERS) return -1;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    unsigned sent = 0;
    // Sent directly only while nothing is queued; otherwise the answer would overtake the end of a
    // frame.
    while (m_uPendingLen == 0 && sent < length) {
        ssize_t n = send(m_nSocket, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += (unsigned)n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        NoteBroken(errno);
        return -1;
    }
    // The answer waits whole (or its rest, once it has begun) behind what
    // is queued, so it never splits a frame and a frame never splits it.
    QueueOutput(bytes + sent, length - sent);
    return 0;
}

// Copies the bytes behind those already waiting and has the scheduler report when the socket can
// take more.
void SocketDescriptor::QueueOutput(const uint8_t* bytes, unsigned count)
{
    if (count == 0) return;
    if (m_uPendingLen == 0) m_uPendingOffset = 0;
    // No room behind the data does not yet mean too small. With capacity 65539, offset 60000, 3000
    // pending and 5000 new, the end would be 68000, but 8000 fit once the data is moved to the
    // front.
    if (m_uPendingOffset + m_uPendingLen + count > m_uPendingCapacity) {
        unsigned needed = m_uPendingLen + count;
        if (needed > m_uPendingCapacity) {
            // Starts at 65539 bytes, the largest '$' frame with its header, and doubles from
            // there: a need of 70000 gives 131078.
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
    if (!m_fWatchingWrites) {
        m_env.Scheduler().EnableWriteHandler(m_nSocket, WritableS, this);
        m_fWatchingWrites = true;
    }
}

// True when nothing waits any more on a working connection; false when the socket is full for now
// or has failed. A failure empties the queue, since it can no longer be delivered.
bool SocketDescriptor::FlushPending()
{
    while (m_uPendingLen > 0) {
        ssize_t sent = send(m_nSocket, m_pPending + m_uPendingOffset, m_uPendingLen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            NoteBroken(errno);
            m_uPendingLen = m_uPendingRun = 0;
            break;
        }
        m_uPendingOffset += (unsigned)sent;
        m_uPendingLen -= (unsigned)sent;
        // The run lies before the answers, so sent bytes count against it first: with 6500 pending
        // and a run of 6000, sending 6200 leaves 300 pending and a run of 0.
        m_uPendingRun -= (unsigned)sent < m_uPendingRun ? (unsigned)sent : m_uPendingRun;
    }
    // A cut run may have grown the queue to a frame's size: it goes, so an
    // idle connection keeps no such buffer.
    delete[] m_pPending;
    m_pPending = nullptr;
    m_uPendingCapacity = 0;
    // Reached with an empty queue too, so the watch also ends after Close has discarded the
    // output. Left on, it would fire whenever the socket is writable.
    if (m_fWatchingWrites) {
        m_env.Scheduler().DisableWriteHandler(m_nSocket);
        m_fWatchingWrites = false;
    }
    return !m_fBroken;
}

void SocketDescriptor::WritableS(void* clientData, int)
{
    SocketDescriptor* self = static_cast<SocketDescriptor*>(clientData);
    const unsigned waiting = self->m_uPendingLen;
    bool flushed = self->FlushPending();
    // A descriptor in use just goes on; only a lingering one is deleted here, once its output is
    // out or the connection has failed.
    if (!self->m_fLingering) return;
    if (flushed || self->m_fBroken) {
        delete self;
        return;
    }
    // The viewer still reads: its last output has the whole limit again.
    if (self->m_uPendingLen < waiting) self->StartLingerLimit();
}

// ---- RTPInterface ----

RTPInterface::RTPInterface(Medium* owner, Groupsock* gs)
    : m_pOwner(owner), m_pGroupsock(gs), m_pTcpStreams(nullptr), m_uHeldChannel(0), m_uHeldSeqShift(0),
      m_fFrameOpen(false),
      m_uNextTcpReadSize(0), m_nNextTcpReadSocket(-1),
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
    // Reading ends first, so no handler can run for an interface being taken apart. The loop then
    // removes the head record until none is left, which gives back each descriptor's sender count.
    StopNetworkReading();
    while (m_pTcpStreams != nullptr) RemoveTcpChannel(m_pTcpStreams->m_nSocket, m_pTcpStreams->m_uChannel);
}

UsageEnvironment& RTPInterface::Env() const
{
    return m_pOwner->Env();
}

tcpStreamRecord* RTPInterface::FindTcpStream(int sock, uint8_t channel) const
{
    for (tcpStreamRecord* s = m_pTcpStreams; s != nullptr; s = s->m_pNext)
        if (s->m_nSocket == sock && s->m_uChannel == channel) return s;
    return nullptr;
}

void RTPInterface::AddTcpChannel(int sock, uint8_t channel)
{
    // Adding the same socket and channel twice changes nothing, so the sender count stays at one
    // per record.
    if (sock < 0 || FindTcpStream(sock, channel) != nullptr) return;
    m_pTcpStreams = new tcpStreamRecord(sock, channel, m_pTcpStreams);
    // As a sender of it, the record keeps the descriptor alive.
    SocketDescriptor* descriptor = SocketDescriptor::Lookup(Env(), sock, true);
    descriptor->AddSender();
    m_pTcpStreams->m_pDescriptor = descriptor;
    // Remembers the RTSP answer being made on this connection, if any; SendHeld keeps packets back
    // until it has ended.
    m_pTcpStreams->m_uAnswer = descriptor->AnswerUnderWay();
    if (m_pReadHandler != nullptr) descriptor->RegisterInterface(channel, this);
}

// Like AddTcpChannel, but the gate decides at which packet the stream begins. A record that exists
// already gets the new gate and also waits for the answer now under way.
void RTPInterface::JoinTcpChannel(int sock, uint8_t channel, const JoinGate& gate)
{
    AddTcpChannel(sock, channel);
    tcpStreamRecord* s = FindTcpStream(sock, channel);
    if (s == nullptr) return;
    s->m_gate = gate;
    s->m_uAnswer = s->m_pDescriptor->AnswerUnderWay();
}

void RTPInterface::RemoveTcpChannel(int sock, uint8_t channel)
{
    // Walking by the address of the link lets the head and a middle record be unlinked in the same
    // way.
    for (tcpStreamRecord** link = &m_pTcpStreams; *link != nullptr; link = &(*link)->m_pNext) {
        tcpStreamRecord* s = *link;
        if (s->m_nSocket != sock || s->m_uChannel != channel) continue;
        *link = s->m_pNext;
        s->m_pNext = nullptr;
        delete s;
        // A frame lent from this channel and not yet fetched is withdrawn, as the descriptor
        // holding its bytes may be deleted below.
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

// The result speaks only for the TCP side: true while packets are merely held, false when a stream
// did not take its run or the packet is too large for a frame.
bool RTPInterface::SendPacket(const uint8_t* packet, unsigned size, unsigned flags)
{
    const bool endsFrame = (flags & PACKET_ENDS_FRAME) != 0;
    if (m_pGroupsock != nullptr)
        m_pGroupsock->SendToDests(Env(), m_pGroupsock->TTL(), packet, size, (flags & PACKET_SYNC) != 0, endsFrame);
    bool ok = true;
    if (m_pTcpStreams != nullptr && size > 0xFFFF) {
        ok = false;   // no '$' frame can carry it
    } else if (m_pTcpStreams != nullptr) {
        // A frame longer than a run goes out in several.
        if (m_vHeld.size() + 4 + size > SocketDescriptor::MAX_RUN_SIZE) SendHeld(false);
        // Offsets of the '$' rather than pointers, because the vector may move its bytes as it
        // grows.
        m_vHeldAt.push_back((uint32_t)m_vHeld.size());
        m_vHeldFlags.push_back((uint8_t)flags);
        // A size of 1460 is written as 0x05 0xB4. The channel is the one last used; SendHeld
        // overwrites it where a stream has another.
        const uint8_t header[4] = {'$', m_uHeldChannel, (uint8_t)(size >> 8), (uint8_t)size};
        m_vHeld.insert(m_vHeld.end(), header, header + 4);
        m_vHeld.insert(m_vHeld.end(), packet, packet + size);
        if (endsFrame) ok = SendHeld(true);
    }
    m_fFrameOpen = !endsFrame;
    return ok;
}

// Sends what is held without waiting for a packet that ends the frame, and treats the frame as
// ended.
bool RTPInterface::FlushHeld()
{
    m_fFrameOpen = false;
    return SendHeld(true);
}

// One buffer serves all TCP streams: channel bytes and sequence numbers are rewritten in place for
// each, and the members remember what the buffer now contains, so equal neighbours cost no
// rewrite. Returns false when a stream refused its run; a stream still waiting at its gate does
// not count as a failure.
bool RTPInterface::SendHeld(bool endsFrame)
{
    if (m_vHeld.empty()) return true;
    bool ok = true;
    const size_t count = m_vHeldAt.size();
    for (tcpStreamRecord* s = m_pTcpStreams; s != nullptr; s = s->m_pNext) {
        // A stream added while its connection's answer is being made gets
        // nothing before that answer.
        if (s->m_uAnswer != 0 && s->m_pDescriptor->AnswerUnderWay() == s->m_uAnswer) {
            s->m_gate.Missed(endsFrame);
            continue;
        }
        s->m_uAnswer = 0;
        // A gate that may open now numbers from the sender's own numbers.
        if (!s->m_gate.IsOpen()) ShiftHeld(0);
        size_t first = 0;
        // Looks for the first packet the gate lets through; the rest of the run follows without
        // being asked about. If the third of 5 is admitted, first is 2 and 3 packets go out.
        while (first < count) {
            const uint32_t at = m_vHeldAt[first];
            const uint32_t end = first + 1 < count ? m_vHeldAt[first + 1] : (uint32_t)m_vHeld.size();
            const uint8_t flags = m_vHeldFlags[first];
            if (s->m_gate.Admits(m_vHeld.data() + at + 4, end - at - 4, (flags & PACKET_SYNC) != 0,
                                 (flags & PACKET_ENDS_FRAME) != 0))
                break;
            ++first;
        }
        if (first == count) continue;
        if (s->m_uChannel != m_uHeldChannel) {
            m_uHeldChannel = s->m_uChannel;
            for (uint32_t at : m_vHeldAt) m_vHeld[at + 1] = m_uHeldChannel;
        }
        // Asked for only after the gate has admitted a packet, since opening may settle the shift.
        ShiftHeld(s->m_gate.SeqShift());
        const uint32_t from = m_vHeldAt[first];
        const bool sent = s->m_pDescriptor->SendFrames(m_vHeld.data() + from, (unsigned)(m_vHeld.size() - from),
                                                       (unsigned)(count - first));
        // A stream that missed packets begins again at a sync point after
        // them: a decoder could not use what follows the gap.
        if (!sent) {
            s->m_gate.Missed(endsFrame);
            ok = false;
        }
    }
    // Emptied whatever the streams took, as nothing is kept for a retry. New packets arrive
    // unshifted, so the shift returns to 0; the channel may stay, because SendPacket writes it
    // into the new headers.
    m_vHeld.clear();
    m_vHeldAt.clear();
    m_vHeldFlags.clear();
    m_uHeldSeqShift = 0;
    return ok;
}

// Brings the held numbers from the present shift to the wanted one by the difference, modulo
// 65536: going from 5 to 3 adds 65534, which is 2 less. Shift 0 restores the sender's own numbers.
void RTPInterface::ShiftHeld(uint16_t shift)
{
    if (shift == m_uHeldSeqShift) return;
    const size_t count = m_vHeldAt.size();
    for (size_t i = 0; i < count; ++i) {
        const uint32_t at = m_vHeldAt[i] + 4;
        const uint32_t end = i + 1 < count ? m_vHeldAt[i + 1] : (uint32_t)m_vHeld.size();
        ShiftSequenceNumber(m_vHeld.data() + at, end - at, (uint16_t)(shift - m_uHeldSeqShift));
    }
    m_uHeldSeqShift = shift;
}

void RTPInterface::StartNetworkReading(ReadHandlerProc* handler)
{
    if (m_pGroupsock != nullptr && m_pGroupsock->SocketNum() >= 0)
        Env().Scheduler().EnableReadHandler(m_pGroupsock->SocketNum(), handler, m_pOwner);
    // Set before the streams register; AddTcpChannel looks at it to register streams added later.
    // Both paths call the handler with the owner as its data.
    m_pReadHandler = handler;
    for (tcpStreamRecord* s = m_pTcpStreams; s != nullptr; s = s->m_pNext)
        SocketDescriptor::Lookup(Env(), s->m_nSocket, true)->RegisterInterface(s->m_uChannel, this);
}

// Ends input only. The stream records stay, so sending goes on, and as senders they keep their
// descriptors alive through the deregistration.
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

// Fetches one packet, from the lent TCP frame if there is one, else from the groupsock. The
// sender's address is filled in only for a datagram and the channel only for a frame; a tcpSocket
// of -1 tells the caller which it was.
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
        // The frame is used up, so a second call within the same handler turns to the groupsock
        // instead of returning it again.
        m_pNextTcpFrame = nullptr;
        m_nNextTcpReadSocket = -1;
        m_uNextTcpReadSize = 0;
    }
    if (m_pAuxReadHandler != nullptr) m_pAuxReadHandler(m_pAuxReadHandlerData, buffer, bytesRead);
    return true;
}
