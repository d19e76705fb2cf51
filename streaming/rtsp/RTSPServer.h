#ifndef RTSPSERVER_H
#define RTSPSERVER_H

// The RTSP 1.0 server: one listening socket, one client session per
// connection (and per stream pushed to a SIP peer), the table of named
// streams and the user database that sessions check digests against.
//
// The virtual hooks after the stream lookups let a subclass take part in
// naming, access control, logging and liveness. Everything runs in the
// event-loop thread. The stream service's message thread and the SIP code
// also call the stream-table and pushed-session operations marked "any
// thread": those hand their work to the loop and wait for it, so a caller
// must hold no lock that the loop's thread may wait for. The stream table
// and the two process-wide session registries keep their mutexes (stream
// table first).

#include "Authenticator.h"
#include "engine/DelayQueue.h"
#include "engine/Media.h"
#include "engine/NetAddress.h"
#include "ServerMediaSession.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <type_traits>

class HashTable;
class SocketDescriptor;
struct ConnectionHooks;
class UserAuthenticationDatabase;

class RTSPServer : public Medium {
public:
    class RTSPClientSession;

    enum {
        SHORT_LIVENESS_SECONDS = 10,
        LONG_LIVENESS_SECONDS = 90,
        LISTEN_BACKLOG = SOMAXCONN,  // a burst of players connecting at once waits for none
        // Send buffer of the connections: room for answers, so that a
        // client that asks and never reads fills no more before it is let
        // go. A connection that a stream is set up on gets room for a run
        // of a frame's packets (SocketDescriptor::MAX_RUN_SIZE).
        SOCKET_BUFFER_SIZE = 262144,
        ACCEPT_PAUSE_US = 100000,    // accepting rests this long after a failure
        // Connections open at once; at the bound the one idle longest
        // without a stream makes room, or the newcomer is refused.
        MAX_CONNECTIONS = 256,
        // A connection that has set up no stream ends after this long
        // without a request, whatever the client's address.
        IDLE_CONNECTION_SECONDS = 60
    };

    // Event codes of notifySessionEvent.
    enum {
        EVENT_PLAY = 0,
        EVENT_TEARDOWN = 1,
        EVENT_LIVENESS_TIMEOUT = 2,
        EVENT_READ_FAILURE = 4,
        EVENT_UNKNOWN_USER = 5,
        EVENT_CLIENT_REFUSED = 7,
        EVENT_VIEWER_LIMIT = 8,
        EVENT_STREAM_NOT_READY = 9
    };

    // Opens the listening socket and builds the server; null when the socket
    // cannot be opened (the reason is in the result message).
    static RTSPServer* createNew(UsageEnvironment& env, NetPort port = NetPort(554),
                                 UserAuthenticationDatabase* authDatabase = nullptr, unsigned livenessSeconds = 45);
    // A non-blocking listening socket on the port; port 0 takes one the system
    // picks and returns it in port. The socket, or -1.
    static int OpenListenSocket(UsageEnvironment& env, NetPort& port);
    static bool FindServerByName(UsageEnvironment& env, const char* name, RTSPServer*& result);

    bool IsRTSPServer() const override { return true; }
    // Ends every client session of the server, then closes every stream.
    ~RTSPServer() override;

    // ---- lookups and hooks ----
    // The stream of a name, with "Master-0"/"Slave-0" standing for the names
    // the subclass gives streams 0 and 1; null answers 404. Any thread.
    virtual ServerMediaSession* FindSessionByName(const char* streamName);
    // Exact lookup. Any thread.
    virtual ServerMediaSession* FindSession(const char* streamName);
    // Nonzero refuses a new viewer (401, event 8, connection closed).
    virtual int isViewerLimitReached();
    virtual void notifySessionEvent(int code, const SocketAddress* clientAddress, int a, int b);
    // closing 0 after a successful DESCRIBE; 1 when a viewer's connection is
    // lost or any session times out.
    virtual void noteClientConnection(const SocketAddress* clientAddress, int closing);
    // Nonzero: that client gets the short liveness time-out.
    virtual int useShortLivenessTimeout(const SocketAddress* clientAddress);
    // Sets *index to 0 or 1 when the name stands for stream "Master-0" or "Slave-0".
    virtual int streamIndexForName(const char* streamName, int* index);
    // 0 and the name of stream 0 or 1 in the buffer; else no such stream.
    virtual int streamNameForIndex(int index, char* buffer, int bufferSize);
    // Nonzero: every client gets the long liveness time-out.
    virtual int useLongLivenessTimeout();
    // The address filter: 0 refuses the client (401, event 7).
    virtual int isClientAllowed(int clientSocket, const SocketAddress* clientAddress, const char* urlSuffix);
    // May rewrite both texts in place before a request is dispatched.
    virtual void rewriteRequestURL(char* urlPreSuffix, int preSuffixSize, char* urlSuffix, int suffixSize);
    // A pushed session is ending (only its address may still be read).
    virtual void noteClientSessionClosed(RTSPClientSession* session);
    // A pushed session released the stream that sent from this RTP socket.
    virtual void noteStreamSocketReleased(int rtpSocket, int pushed);
    virtual void reservedHook1();
    virtual void reservedHook2();

    // ---- streams (any thread) ----
    // Enters the stream under its name; a stream it replaces is removed.
    void AddSession(ServerMediaSession* stream);
    // Takes the stream out of the table; closes it now when no client
    // session holds it, else once the last one lets go.
    void RemoveSession(ServerMediaSession* stream);
    void RemoveSessionByName(const char* streamName);

    // Viewers counted for the viewer limit (process-wide); as many as the
    // connection bound lets in.
    int CountClientSessions();
    // Client sessions alive in the process, pushed ones included.
    static unsigned CountRegisteredSessions();

    // "rtsp://address[:port]/" of the address the client reached (the
    // interface's IPv6 address without a socket); a new[] text.
    char* URLPrefix(int clientSocket = -1, uint16_t* familyOut = nullptr);
    char* StreamURL(ServerMediaSession* stream, int clientSocket = -1, uint16_t* familyOut = nullptr);

    // Any thread.
    void CloseAllViewerSessions();
    // Every client session with a connection that plays the stream ends:
    // each track says RTCP BYE and the connection closes after what is
    // queued, so that its player comes back for what the stream became. A
    // session answering a request now is let be: it is asking afresh.
    // Pushed sessions are left to their calls. Event-loop thread.
    void EndViewersOfStream(ServerMediaSession* stream);

    // Any thread. A session without an RTSP connection that sends the first two tracks
    // of the stream to the destination's ports a/a+1 and b/b+1; a stream
    // already in use is shared. Null for a null stream, or when no track
    // could be set up.
    RTSPClientSession* CreatePushSession(ServerMediaSession* stream, const SocketAddress& destination,
                                         uint16_t rtpPortA, uint16_t rtpPortB);

    // ---- process-wide session registries ----
    static int RegisterViewer(RTSPClientSession* session);
    static int IsViewer(RTSPClientSession* session);
    static int RegisterSession(RTSPClientSession* session);
    static int IsRegisteredSession(RTSPClientSession* session);
    static void UnregisterSession(RTSPClientSession* session);
    // Every session that holds the stream lets go of it and of its tracks.
    static void DetachSessionsFromStream(ServerMediaSession* stream);

    // The bound on connections and the idle time of those without a stream.
    void SetConnectionLimits(unsigned maxConnections, unsigned idleSeconds);
    // Connections open at once; a server whose viewer limit is a setting follows it.
    virtual unsigned ConnectionBound() { return m_uMaxConnections; }
    unsigned ConnectionCount() const { return m_uConnections; }
    unsigned IdleConnectionSeconds() const { return m_uIdleSeconds; }

    NetPort Port() const { return m_port; }
    int ListenSocket() const { return m_nListenSocket; }
    unsigned LivenessSeconds() const { return m_uLivenessSeconds; }
    UserAuthenticationDatabase* AuthDatabase() const { return m_pAuthDatabase; }

protected:
    RTSPServer(UsageEnvironment& env, int listenSocket, NetPort port, UserAuthenticationDatabase* authDatabase,
               unsigned livenessSeconds);

private:
    friend class RTSPClientSession;

    // Runs the work on the loop's thread (at once when called there, or when
    // no loop runs) and returns its result.
    template <class TWork>
    auto OnLoop(TWork work) -> decltype(work());

    static void AcceptConnectionS(void* server, int condition);
    void AcceptConnection();
    static void ResumeAcceptingS(void* server);
    // Ends the connection that has been idle longest without a stream;
    // false when every connection has one.
    bool MakeRoomForConnection();
    ServerMediaSession* LookupLocked(const char* streamName);

    static std::set<RTSPClientSession*> sm_viewerRegistry;
    static std::set<RTSPClientSession*> sm_sessionRegistry;
    static std::mutex sm_registryMutex;

    int m_nListenSocket;
    NetPort m_port;
    UserAuthenticationDatabase* m_pAuthDatabase;
    unsigned m_uLivenessSeconds;
    HashTable* m_pStreams;   // name -> ServerMediaSession
    unsigned m_uSessionIdCounter;
    std::recursive_mutex m_streamMutex;
    DelayedTaskId m_nAcceptPauseTask;
    unsigned m_uMaxConnections;
    unsigned m_uIdleSeconds;
    unsigned m_uConnections;   // client sessions with a connection
};

// The server side of one RTSP connection, or of a stream pushed to a SIP
// peer (no connection). The connection's descriptor reads every request and
// hands it here whole, and queues the answers that do not fit. A session
// ends itself (End) after an answer that closes the connection, when the
// connection fails or its output passes its bound, or when the client falls
// silent. Event-loop thread only, except where marked.
class RTSPServer::RTSPClientSession {
public:
    enum { RESPONSE_BUFFER_SIZE = 10000, MAX_STREAM_NAME = 31 };

    RTSPClientSession(RTSPServer& server, unsigned sessionId, int clientSocket, const SocketAddress& clientAddress);

    // Answers one complete request text (NUL-terminated).
    void HandleRequest(const char* request, unsigned length);
    static void HandleInlineRequest(void* session, char* request, unsigned length);
    // Restarts the liveness timer; null and ended sessions are ignored.
    // Also the receiver-report handler of the session's streams. Any thread.
    static void TouchLiveness(void* session);

    // ---- pushed sessions (any thread) ----
    // Starts every set-up track; a held one sends its RTCP alone.
    int StartStreams();
    // Holds the tracks whose bit is set (bit 0 the first) from the next
    // start on, and lets the others send.
    void HoldStreams(unsigned mask);
    // The RTP socket of each set-up track in order (-1 for one never set up).
    int GetStreamSocks(int* sockets, int maxCount);
    // Ends the session without telling the server's noteClientSessionClosed.
    void CloseSilently();

    RTSPServer& Server() const { return m_server; }
    unsigned SessionId() const { return m_uSessionId; }
    ServerMediaSession* Stream() const { return m_pStream; }
    int ClientSocket() const { return m_nClientSocket; }
    const SocketAddress& ClientAddress() const { return m_clientAddress; }
    int IsPushed() const { return m_fIsPushed; }
    int IsMulticast() const { return m_fMulticastStream; }

private:
    friend class RTSPServer;

    // Why a session ends; End tells the server accordingly.
    enum EEnd {
        END_AFTER_ANSWER,      // an answer closed the connection (TEARDOWN, 404, ...)
        END_CONNECTION_LOST,   // the peer closed, reading failed, a request was too long
        END_OUTPUT_OVERFLOW,   // the client does not read its answers
        END_TIMED_OUT,         // liveness expired
        END_SILENTLY,          // a pushed session closed by its SIP call
        END_BY_SERVER,         // the server goes, or closes its viewers
        END_STREAM_ENDED       // the server ended the stream it plays
    };

    struct StreamEntry {
        ServerMediaSubsession* subsession;
        void* streamToken;
        int prepared;   // PrepareStream succeeded: the track streams to this client
        int held;       // pushed: the track sends its RTCP alone
    };

    // The one way a session goes: the server's notes for the reason, then
    // the streams, the connection and the registries are let go.
    void End(EEnd why, int error = 0);
    virtual ~RTSPClientSession();
    static void ConnectionEndedS(void* session, int error);
    static const ConnectionHooks sm_connectionHooks;
    // Queues the answer on the connection: 0, or why it could not (the
    // connection's error, or ENOBUFS when it holds too much unsent output).
    int SendResponse(const char* text, size_t length);

    void HandleOptions(const char* cseq);
    void HandleDescribe(const char* cseq, const char* urlSuffix, const char* fullRequest);
    int CheckAuthorization(const char* cmdName, const char* cseq, const char* urlSuffix, const char* fullRequest);
    // The checks of DESCRIBE, and of a SETUP on a connection that has not
    // passed them: address filter, credentials and viewer limit.
    int AdmitClient(const char* cmdName, const char* cseq, const char* urlSuffix, const char* fullRequest);
    void HandleSetup(const char* cseq, const char* urlPreSuffix, const char* urlSuffix, const char* fullRequest);
    void HandleWithinSession(const char* cmdName, const char* urlPreSuffix, const char* urlSuffix,
                             const char* cseq, const char* fullRequest);
    void HandlePlay(ServerMediaSubsession* subsession, const char* cseq, const char* fullRequest);

    // The one refusal of a client: a fresh nonce and the challenge answer,
    // with the event reported when one is given.
    void Challenge(const char* cseq, int event = -1);
    void AnswerNotFound(const char* cseq);
    void AnswerNotSupported(const char* cseq);
    void AnswerBadRequest();
    void AnswerBadTransport(const char* cseq);

    void SetStream(ServerMediaSession* stream);
    // Ends every track stream of the session.
    void ReleaseStreams();
    // Lets go of the stream (and its reference); closes it when it was
    // removed from the server meanwhile and this was its last holder.
    void DropStream();
    int LivenessSecondsFor();
    void RestartLivenessTimer();
    // A connection that has set up no stream: it times out after the
    // server's idle time even from loopback or without liveness checks.
    bool IsIdleConnection() const;
    static void LivenessExpiredS(void* session);
    void LivenessExpired();
    int SetupPushedStreams(ServerMediaSession* stream, uint16_t rtpPortA, uint16_t rtpPortB);

    RTSPServer& m_server;
    unsigned m_uSessionId;
    ServerMediaSession* m_pStream;
    int m_nClientSocket;
    SocketDescriptor* m_pConnection;   // reads and writes the socket; null for a pushed session
    SocketAddress m_clientAddress;
    DelayedTaskId m_nLivenessTask;
    TimeValue m_tvLastActivity;
    char m_responseBuffer[RESPONSE_BUFFER_SIZE];
    int m_fMulticastStream;
    int m_fStayOpen;
    int m_fPlayAfterSetup;
    Authenticator m_authenticator;
    uint8_t m_uTcpChannelCounter;
    unsigned m_uStreamCount;
    StreamEntry* m_pStreams;
    char m_szDescribedStreamName[MAX_STREAM_NAME + 1];
    uint16_t m_uSdpFamily;
    int m_fMetadataRequested;
    int m_fNotifyOnClose;
    int m_fIsPushed;
    int m_fHoldsStreamRef;   // counted in the stream's reference count
    int m_fAdmitted;         // passed the access checks on this connection
    bool m_fFlushOnClose;    // queued answers still go out after the end
    bool m_fInRequest;       // answering a request now

    RTSPClientSession(const RTSPClientSession&) = delete;
    RTSPClientSession& operator=(const RTSPClientSession&) = delete;
};

template <class TWork>
auto RTSPServer::OnLoop(TWork work) -> decltype(work())
{
    if constexpr (std::is_void_v<decltype(work())>) {
        Env().Scheduler().RunCall(work);
    } else {
        decltype(work()) result{};
        Env().Scheduler().RunCall([&] { result = work(); });
        return result;
    }
}

#endif
