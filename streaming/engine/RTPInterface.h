#ifndef ENGINE_RTPINTERFACE_H
#define ENGINE_RTPINTERFACE_H

// The network end of every RTP sink and RTCP instance: each packet goes to
// the UDP destinations of the groupsock and, framed with '$' (RFC 2326
// section 10.12), to every RTSP connection that asked for interleaved
// transport. Incoming packets come from either.
//
// The packets of one video frame go to a TCP connection in one call: they
// are held until the frame is complete (or the run grows long) and written
// back to back, so a viewer costs one system call per frame, not one per
// packet. A connection that joins a running stream, or that could not take
// a run, gets nothing until a packet a decoder can begin at (a key frame);
// a viewer that was told the RTP time it starts at (PLAY's rtptime) begins
// at the first such packet stamped at or after it, never inside a frame
// that was under way when it joined, and after the answer that told it;
// that packet carries the sequence number the answer gave (see JoinGate).
//
// One SocketDescriptor per TCP connection keeps the byte stream in step
// both ways: a run the kernel took only partly is finished before anything
// else (a later run or an RTSP answer) goes out on that connection, and the
// reader keeps bytes of an incomplete frame or request until the rest
// arrives. Output that does not fit waits for room to write; nothing here
// sleeps or blocks the event loop. Event-loop thread only.

#include "JoinGate.h"
#include "NetAddress.h"
#include "UsageEnvironment.h"

#include <cstdint>
#include <vector>

class Groupsock;
class HashTable;
class Medium;
class RTPInterface;
class SocketDescriptor;

// What the reader of a connection hands the object that owns it (an RTSP
// client session, a tunnelling connection). The owner pointer is the one
// given to SocketDescriptor::Attach.
struct ConnectionHooks {
    // Bytes arrived from the peer.
    void (*pfnActivity)(void* owner);
    // One complete request, NUL-terminated, with its body.
    void (*pfnRequest)(void* owner, char* request, unsigned length);
    // The connection is over: the peer closed it (error 0), reading failed
    // (errno), or a request did not end within MAX_REQUEST_SIZE bytes
    // (EMSGSIZE). The owner lets go with Close.
    void (*pfnEnded)(void* owner, int error);
};

// Called with every packet read successfully.
typedef void AuxHandlerFunc(void* clientData, unsigned char* packet, unsigned& packetSize);

// One (socket, channel) of an interface; deleting a record deletes the
// records after it.
class tcpStreamRecord {
public:
    tcpStreamRecord(int sock, uint8_t channel, tcpStreamRecord* next)
        : m_pNext(next), m_nSocket(sock), m_uChannel(channel), m_pDescriptor(nullptr),
          m_gate(JoinGate::AtSync(false)), m_uAnswer(0)
    {
    }
    virtual ~tcpStreamRecord() { delete m_pNext; }

    tcpStreamRecord* m_pNext;
    int m_nSocket;
    uint8_t m_uChannel;
    SocketDescriptor* m_pDescriptor;   // the connection's, alive while the record is
    JoinGate m_gate;     // nothing goes to it before a packet a decoder can begin at
    unsigned m_uAnswer;  // the connection's answer it waits for (0: none)
};

// The demultiplexer of one TCP connection. An owner that attaches has every
// request of the connection read and handed to it, before and while RTP is
// interleaved; the descriptor then owns the socket. Without an owner (the
// RTSP client's connection) it reads the socket only while interfaces are
// registered on it, and never closes it.
class SocketDescriptor {
public:
    enum {
        // A request must end within this many bytes, or the owner is told
        // the connection is over.
        MAX_REQUEST_SIZE = 9999,
        // Longer '$' frames are skipped unread: nothing of ours takes them.
        MAX_FRAME_SIZE = 8192,
        INPUT_BUFFER_SIZE = MAX_REQUEST_SIZE + 1,
        // The longest run of '$' frames sent in one call: a whole frame of
        // a sink's largest buffer (1 MiB) with its packets' headers, so that
        // a frame reaches a viewer whole or not at all.
        MAX_RUN_SIZE = 0x120000,
        // Answers that may wait behind the rest of a cut run: several whole
        // ones. An answer that would pass it is refused.
        MAX_PENDING_ANSWERS = 4 + 0xFFFF + 65536,
        // Output that may wait: the rest of a cut run and the answers.
        MAX_PENDING_OUTPUT = MAX_RUN_SIZE + MAX_PENDING_ANSWERS,
        // Once nobody needs the descriptor, how long its last output may
        // wait for the connection to take any of it: a viewer that reads
        // late, on a slow link or a busy machine, still gets its last
        // answer, and one that reads nothing lets the socket go.
        LINGER_LIMIT_US = 10000000,
        // However it reads, no viewer keeps a descriptor nobody needs
        // longer than this: one that trickles cannot hold it for good.
        LINGER_CAP_US = 60000000
    };

    // The socket's descriptor; null when there is none and create is false.
    static SocketDescriptor* Lookup(UsageEnvironment& env, int sock, bool create);
    // The descriptor of an accepted connection, reading it for the owner
    // from now on; it closes the socket when it goes.
    static SocketDescriptor* Attach(UsageEnvironment& env, int sock, const ConnectionHooks& hooks, void* owner);
    // The owner lets go: reading stops, and the socket closes once the
    // output that waits has gone out (with flush, unless the connection
    // takes none of it for LINGER_LIMIT_US) or at once (without).
    void Close(bool flush);
    // Ends every descriptor that only waits to send its last output, now.
    static void CloseLingering(UsageEnvironment& env);

    // The first registered channel makes an owner-less descriptor read the
    // socket; with the last one it stops.
    void RegisterInterface(uint8_t channel, RTPInterface* iface);
    // Only the interface registered under the channel is removed (any, when
    // iface is null).
    void DeregisterInterface(uint8_t channel, RTPInterface* iface = nullptr);

    // An interface that sends on this connection; the descriptor lives while
    // it has an owner, senders or channels.
    void AddSender();
    void RemoveSender();

    // The owner is answering a request: streams added to the connection
    // meanwhile get nothing until EndAnswer, once the answer is queued, so
    // that no packet comes before the answer that starts its stream.
    void BeginAnswer();
    void EndAnswer();
    // The answer being made (0: none).
    unsigned AnswerUnderWay() const { return m_fAnswering ? m_uAnswer : 0; }

    // Sends a run of whole '$' frames (count of them) in one call. A run
    // that cannot go out now is dropped whole, or, once the kernel has taken
    // part of it, finished when the socket has room, before anything later;
    // false when it was dropped.
    bool SendFrames(const uint8_t* frames, unsigned length, unsigned count);
    // Sends bytes that are not a frame (an RTSP answer) on the connection,
    // never into the middle of a frame: behind the rest of a partly sent
    // frame and anything queued before. What the kernel does not take now
    // waits for room; frames are dropped meanwhile. Never blocks. 0, or -1
    // when the connection has failed or too much output is waiting (then
    // none of the bytes is sent).
    int SendText(const char* text, unsigned length);
    // Why SendText refused: the connection's error once it has failed (the
    // first one seen), else ENOBUFS: the peer reads too little of its output.
    int SendTextError() const;

    int Socket() const { return m_nSocket; }
    bool IsReading() const { return m_fReading; }
    // The peer closed the connection, or reading or sending failed for good.
    bool IsBroken() const { return m_fBroken || m_fPeerClosed; }
    unsigned PendingOutput() const { return m_uPendingLen; }
    // '$' frames dropped because the connection could not take them.
    unsigned DroppedPackets() const { return m_uDropped; }

private:
    SocketDescriptor(UsageEnvironment& env, int sock);
    virtual ~SocketDescriptor();

    bool InUse() const;
    // Deletes the descriptor once nobody uses it and its output is out;
    // inside a callback of the reader, when the reader returns.
    void ReleaseIfUnused();
    void StartReading();
    void StopReading();
    // Ends a stretch in which callbacks ran; may delete the descriptor.
    void LeaveCallbacks();

    static void TcpReadHandlerS(void* clientData, int condition);
    void TcpReadHandler();
    // Hands over complete frames and requests from the input buffer.
    void ParseInput();
    void DispatchFrame(uint8_t channel, const uint8_t* frame, unsigned size);
    void DispatchRequest(const uint8_t* text, unsigned length);
    void TellEnded(int error);

    static void WritableS(void* clientData, int condition);
    static void LingerExpiredS(void* clientData);
    // The last output has LINGER_LIMIT_US from now to make progress.
    void StartLingerLimit();
    // Sends what waits, as far as the kernel takes it now; true when
    // nothing waits any more.
    bool FlushPending();
    // Appends to the output that waits for room.
    void QueueOutput(const uint8_t* bytes, unsigned count);
    void NoteBroken(int error);

    UsageEnvironment& m_env;
    int m_nSocket;
    HashTable* m_pChannels;          // channel id -> RTPInterface
    const ConnectionHooks* m_pHooks;
    void* m_pOwner;
    bool m_fOwnsSocket;
    unsigned m_uSenders;
    bool m_fReading;
    bool m_fBroken;                  // sending or reading failed
    int m_nBrokenError;              // the errno that broke it
    bool m_fPeerClosed;
    bool m_fLingering;
    unsigned m_uCallbackDepth;       // reader callbacks running
    bool m_fReleasePending;          // released inside a callback

    uint8_t* m_pInBuffer;
    unsigned m_uInStart;             // first byte not yet taken
    unsigned m_uInLength;
    unsigned m_uSkipRemaining;       // bytes of an unwanted '$' frame still to drop
    char* m_pRequest;                // the request being handed over

    uint8_t* m_pPending;             // rest of a partly sent frame, answers behind it
    unsigned m_uPendingCapacity;
    unsigned m_uPendingOffset;
    unsigned m_uPendingLen;
    unsigned m_uPendingRun;   // of m_uPendingLen, the rest of a cut run (always first)
    bool m_fWatchingWrites;
    DelayedTaskId m_nLingerTask;
    DelayedTaskId m_nLingerCapTask;
    unsigned m_uDropped;
    bool m_fAnswering;
    unsigned m_uAnswer;              // numbers the answers, never 0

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
    // A viewer that joins: a TCP stream that begins where the gate opens,
    // numbered as it says (see RTPSink::JoinGateFrom). One already there
    // begins again so.
    void JoinTcpChannel(int sock, uint8_t channel, const JoinGate& gate);
    // The last packet sent left its frame unfinished.
    bool FrameUnderWay() const { return m_fFrameOpen; }
    bool HasTcpStreams() const { return m_pTcpStreams != nullptr; }

    enum {
        // A viewer may begin with this packet (the start of a key frame).
        PACKET_SYNC = 1,
        // The packet completes a frame: what is held for TCP goes out now.
        PACKET_ENDS_FRAME = 2,
        PACKET_ALONE = PACKET_SYNC | PACKET_ENDS_FRAME
    };
    // To every UDP destination at once, and to every TCP stream with the
    // other packets of its frame; a stream or destination that waits for a
    // sync point skips packets until one comes. false when a TCP stream that
    // should have had packets now was dropped from them (UDP results are
    // not judged).
    bool SendPacket(const uint8_t* packet, unsigned size, unsigned flags = PACKET_ALONE);
    // Sends what is held for the TCP streams now; the stream has stopped,
    // so the next packet begins a frame.
    bool FlushHeld();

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

    // The record of the connection's channel, or null.
    tcpStreamRecord* FindTcpStream(int sock, uint8_t channel) const;
    // Sends the held packets, the last of which ends its frame or not.
    bool SendHeld(bool endsFrame);
    // Numbers the held packets as a stream whose gate shifts them by shift gets them.
    void ShiftHeld(uint16_t shift);

    Medium* m_pOwner;
    Groupsock* m_pGroupsock;
    tcpStreamRecord* m_pTcpStreams;
    // The packets held for the TCP streams, as '$' frames with the channel
    // id m_uHeldChannel and sequence numbers shifted by m_uHeldSeqShift;
    // where each begins; the flags each was sent with.
    std::vector<uint8_t> m_vHeld;
    std::vector<uint32_t> m_vHeldAt;
    std::vector<uint8_t> m_vHeldFlags;
    uint8_t m_uHeldChannel;
    uint16_t m_uHeldSeqShift;
    bool m_fFrameOpen;   // the last packet sent left its frame unfinished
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
