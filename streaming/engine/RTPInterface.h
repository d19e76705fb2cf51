#ifndef ENGINE_RTPINTERFACE_H
#define ENGINE_RTPINTERFACE_H

// The network end of every RTP sink and RTCP instance: each packet goes to
// the UDP destinations of the groupsock and, framed with '$' (RFC 2326
// section 10.12), to every RTSP connection that asked for interleaved
// transport. Incoming packets come from either.
//
// One SocketDescriptor per TCP connection keeps the interleaved byte stream
// in step both ways: a frame the kernel took only partly is finished before
// anything else (a later frame or an RTSP answer) goes out on that
// connection, and the reader keeps bytes of an incomplete frame or RTSP
// request until the rest arrives. Nothing here sleeps or blocks the event
// loop. Event-loop thread only.

#include "NetAddress.h"
#include "UsageEnvironment.h"

#include <cstdint>

class Groupsock;
class Medium;
class RTPInterface;

// What the interleaved reader needs of the RTSP client session that was
// reading the connection before it; set once by the RTSP server. The session
// pointer is the socket's read-handler client data at the time of takeover.
struct InterleavedSessionHooks {
    // Restarts the session's liveness timer.
    void (*pfnTouchLiveness)(void* session);
    // Answers one complete request that arrived among the interleaved data.
    void (*pfnHandleInlineRequest)(void* session, char* request, unsigned length);
    // Gives the socket back to the session's own reader; the session checks
    // that it still exists.
    void (*pfnResumeRequestReading)(void* session);
};

// Called with every packet read successfully.
typedef void AuxHandlerFunc(void* clientData, unsigned char* packet, unsigned& packetSize);

// One (socket, channel) of an interface; deleting a record deletes the
// records after it.
class tcpStreamRecord {
public:
    tcpStreamRecord(int sock, uint8_t channel, tcpStreamRecord* next)
        : m_pNext(next), m_nSocket(sock), m_uChannel(channel)
    {
    }
    virtual ~tcpStreamRecord() { delete m_pNext; }

    tcpStreamRecord* m_pNext;
    int m_nSocket;
    uint8_t m_uChannel;
};

class SocketDescriptor {
public:
    enum {
        MAX_REQUEST_SIZE = 4096,
        // Longer '$' frames are skipped unread: nothing of ours takes them.
        MAX_FRAME_SIZE = 8192,
        // Delay between attempts to finish a partly sent frame.
        FLUSH_RETRY_US = 5000,
        // Longest wait for room when the descriptor goes with output queued.
        DRAIN_LIMIT_MS = 1000,
        // Output that may wait behind a cut frame: the frame's rest and
        // several whole answers.
        MAX_PENDING_OUTPUT = 4 + 0xFFFF + 65536
    };

    static void SetSessionHooks(const InterleavedSessionHooks* hooks);

    // The socket's descriptor; null when there is none and create is false.
    static SocketDescriptor* Lookup(UsageEnvironment& env, int sock, bool create);

    // The first registered channel takes the socket's reading over from the
    // session that had it.
    void RegisterInterface(uint8_t channel, RTPInterface* iface);
    // Only the interface registered under the channel is removed (any, when
    // iface is null). The last one out gives reading back to the session.
    void DeregisterInterface(uint8_t channel, RTPInterface* iface = nullptr);

    // An interface that sends on this connection; the descriptor lives while
    // it has senders or channels.
    void AddSender() { ++m_uSenders; }
    void RemoveSender();

    // Sends one '$' frame. A packet that cannot go out whole now is dropped,
    // or, once the kernel has taken part of it, finished from a retry task
    // before any later frame; false when the packet was dropped.
    bool SendFrame(uint8_t channel, const uint8_t* packet, unsigned size);
    // Sends bytes that are not a frame (an RTSP answer) on the connection,
    // never into the middle of a frame: behind the rest of a partly sent
    // frame and anything queued before. What the kernel does not take now
    // waits and goes out from the retry task before any later frame; frames
    // are dropped meanwhile. Never blocks. 0, or -1 when the connection has
    // failed or too much output is waiting (then none of the bytes is sent).
    int SendText(const char* text, unsigned length);
    // Sends what waits, as far as the kernel takes it now; 0 when nothing
    // waits any more.
    int Flush() { return FlushPending() ? 0 : -1; }

    int Socket() const { return m_nSocket; }
    bool IsReading() const { return m_fReading; }
    // The peer closed the connection, or reading or sending failed for good.
    bool IsBroken() const { return m_fBroken; }
    unsigned PendingOutput() const { return m_uPendingLen; }
    unsigned DroppedPackets() const { return m_uDropped; }

private:
    SocketDescriptor(UsageEnvironment& env, int sock);
    virtual ~SocketDescriptor();

    void ReleaseIfUnused();
    void StopReading(bool handBack);

    static void TcpReadHandlerS(void* clientData, int condition);
    void TcpReadHandler();
    // Consumes complete frames and requests from the input buffer; false when
    // the descriptor was deleted by a callback.
    bool ParseInput();
    bool DispatchFrame(uint8_t channel, const uint8_t* frame, unsigned size);
    bool DispatchRequest(const uint8_t* text, unsigned length);

    static void FlushTaskS(void* clientData);
    bool FlushPending();
    // Sends what still waits before the descriptor goes, waiting at most
    // DRAIN_LIMIT_MS for room.
    void DrainBeforeRelease();
    void ScheduleFlush();
    // Appends to the output that waits for the connection.
    void QueueOutput(const uint8_t* bytes, unsigned count);

    UsageEnvironment& m_env;
    int m_nSocket;
    class HashTable* m_pChannels;   // channel id -> RTPInterface
    void* m_pClientSession;          // reader of the socket before takeover
    unsigned m_uSenders;
    bool m_fReading;
    bool m_fBroken;
    bool* m_pfDeleted;               // set by the destructor while a callback runs

    uint8_t* m_pInBuffer;
    unsigned m_uInLength;
    unsigned m_uSkipRemaining;       // bytes of an unwanted '$' frame still to drop

    uint8_t* m_pPending;             // rest of a partly sent frame, answers behind it
    unsigned m_uPendingCapacity;
    unsigned m_uPendingOffset;
    unsigned m_uPendingLen;
    DelayedTaskId m_nFlushTask;
    unsigned m_uDropped;

    static const InterleavedSessionHooks* sm_pHooks;

    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;
};

class RTPInterface {
public:
    // owner: the RTP sink or RTCP instance that holds the interface; it is
    // the client data of the read handler. gs may be null (TCP only).
    RTPInterface(Medium* owner, Groupsock* gs);
    virtual ~RTPInterface();

    Groupsock* Gs() const { return m_pGroupsock; }
    Medium* Owner() const { return m_pOwner; }
    UsageEnvironment& Env() const;

    void AddTcpChannel(int sock, uint8_t channel);
    // The same as AddTcpChannel: the UDP destinations are kept.
    void SetTcpChannel(int sock, uint8_t channel) { AddTcpChannel(sock, channel); }
    void RemoveTcpChannel(int sock, uint8_t channel);
    bool HasTcpStreams() const { return m_pTcpStreams != nullptr; }

    // To every UDP destination and every TCP stream; false when it reached
    // none of the TCP streams it should have (UDP results are not judged).
    bool SendPacket(const uint8_t* packet, unsigned size);

    void StartNetworkReading(ReadHandlerProc* handler);
    void StopNetworkReading();

    // One packet: a UDP datagram, or the interleaved frame the connection's
    // reader has just handed over (tcpSocket then names the connection, else
    // -1). A frame longer than maxSize is cut. false on a read failure.
    bool HandleRead(uint8_t* buffer, unsigned maxSize, unsigned& bytesRead, SocketAddress& from,
                    int& tcpSocket, uint8_t& tcpChannel, bool& packetReadWasIncomplete);

    void SetAuxiliaryReadHandler(AuxHandlerFunc* handler, void* clientData)
    {
        m_pAuxReadHandler = handler;
        m_pAuxReadHandlerData = clientData;
    }

private:
    friend class SocketDescriptor;

    Medium* m_pOwner;
    Groupsock* m_pGroupsock;
    tcpStreamRecord* m_pTcpStreams;
    uint16_t m_uNextTcpReadSize;
    int m_nNextTcpReadSocket;         // -1: no frame handed over
    uint8_t m_uNextTcpReadChannel;    // 0xFF: none
    const uint8_t* m_pNextTcpFrame;
    ReadHandlerProc* m_pReadHandler;
    AuxHandlerFunc* m_pAuxReadHandler;
    void* m_pAuxReadHandlerData;

    RTPInterface(const RTPInterface&) = delete;
    RTPInterface& operator=(const RTPInterface&) = delete;
};

#endif
