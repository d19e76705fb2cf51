#ifndef SIPSESSION_H
#define SIPSESSION_H

// The device's state for one conversation with its SIP server: a
// registration, a keep-alive or alarm exchange, a call, or one TCP
// connection. Made and deleted by the session table of the device; owned
// by the event-loop thread, like the device. A handler may delete its own
// session (through the table): nothing touches the session afterwards.

#include "SDPManager.h"
#include "SIPHeader.h"
#include "SIPParser.h"
#include "engine/NetAddress.h"
#include "engine/UsageEnvironment.h"
#include "rtsp/RTSPServer.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class ServerMediaSession;
class CSIPSession;
class CSIPWriter;

typedef int (*SIPHandler)(CSIPSession* session, CSIPParser* parser);

// What a call's stream is built for: the media the answer chose.
struct SIPCallMedia {
    int videoStream = 0;
    int localVideoPort = 0;
    int localAudioPort = 0;
    int videoPayload = 255;
    int audioPayload = 255;   // 255 without audio
    int64_t ssrc = -1;        // the program stream's, negative for the stream's own
    bool operator==(const SIPCallMedia& other) const
    {
        return videoStream == other.videoStream && localVideoPort == other.localVideoPort &&
               localAudioPort == other.localAudioPort && videoPayload == other.videoPayload &&
               audioPayload == other.audioPayload && ssrc == other.ssrc;
    }
};

// Where a call's media go, as its answer says: the caller's ports (0 for a
// stream it removed or did not offer) and the tracks on hold (bit 0 the
// video, bit 1 the audio), which send their RTCP alone.
struct SIPCallFlow {
    enum { HELD_VIDEO = 1u, HELD_AUDIO = 2u };
    int videoPort = 0;
    int audioPort = 0;
    unsigned held = 0;
};

// Message kind ("OPTIONS_Request", "REGISTER_Response", ...) -> handler.
CFuncMap<std::string, SIPHandler>& SIPHandlers();
// Empties the handler table and enters the plain SIP set.
void InitSIPHandlers();
// The methods with a request handler, for Allow: "INVITE, ACK, BYE, CANCEL, OPTIONS".
std::string AllowedMethods();

class CSIPSession {
public:
    // MAX_MESSAGE: the longest message sent. MAX_RECEIVED: the longest read
    // whole, in a datagram or on a connection: a UDP datagram's most (RFC
    // 3261 section 18.1.1); a longer one is refused 513.
    enum { MAX_MESSAGE = 4095, MAX_RECEIVED = 65535, MAX_PENDING_OUTPUT = 262144, IDLE_SECONDS = 60 };

    // tcpSock >= 0: the session reads and writes that connection (and owns
    // it); otherwise it sends on the device's UDP socket to the peer.
    CSIPSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock, const SocketAddress* peer,
                CSDPManager* manager);
    virtual ~CSIPSession();

    virtual int Keepalive(const char* server, int port, const char* status, int serial);
    virtual int Alarm(const char* server, int port, int input);

    // The handler's result, or -1. A request without handler is answered
    // 405 (ACK never is); a response without one is dropped.
    int HandleMessage(CSIPParser* parser);
    static void OnReadableS(void* session, int condition);
    void OnReadable();
    int ParseMessage(char* text, CSIPParser* parser);
    static void SetStatus(int code, CSIPHeader* response);
    // Send the message whole or not at all: 0, or -1.
    int SendResponse(CSIPHeader* response, CSDPHeader* body);
    int SendRequest(CSIPHeader* request, CSDPHeader* body);
    // The message's text, or "" when it cannot be written.
    static std::string MessageText(CSIPHeader* header, CSDPHeader* body, CSIPWriter* writer = nullptr);
    // Sends written text whole or not at all: 0, or -1.
    int SendText(const std::string& text);
    // Answers the request with the status and no body (a To-tag added,
    // Allow with 405, Retry-After when retryAfter > 0).
    int Answer(const CSIPHeader* request, int code, int retryAfter = 0);
    // 1 when the clean-up may remove the session (it is then marked ended).
    int IsIdle(const struct timespec& now);
    // The same test without marking.
    bool Idle(const struct timespec& now) const;
    // Whether the request belongs to the session's call: the dialog's
    // Call-ID and both its tags (RFC 3261 section 12.2.2).
    bool InDialog(const CSIPHeader& request) const;
    // Whether the ACK acknowledges the final answer to the INVITE last
    // answered: its CSeq number and the answer's To- and From-tags.
    bool AcksFinalAnswer(const CSIPHeader& ack) const;
    // Whether the request is of the transaction of the INVITE last answered
    // (RFC 3261 section 17.2.3): its top Via branch and its CSeq number.
    bool RepeatsInvite(const CSIPHeader& request) const;
    // Whether the CANCEL names the INVITE last answered (RFC 3261 section
    // 9.2), by its branch.
    bool CancelsInvite(const CSIPHeader& cancel) const;
    // The final status that refuses an INVITE that is not the session's to
    // take (RFC 3261 sections 8.2.2.2 and 12.2.2), 0 for one it takes: 481
    // for a To-tag of another dialog; without a To-tag, 482 for a request
    // merged with the INVITE last answered, 486 for a second call on the
    // Call-ID of a call that lasts.
    int ForeignInviteStatus(const CSIPHeader& invite) const;

    static int OnOptionsRequest(CSIPSession* session, CSIPParser* parser);
    static int OnInviteRequest(CSIPSession* session, CSIPParser* parser);
    static int OnAckRequest(CSIPSession* session, CSIPParser* parser);
    static int OnByeRequest(CSIPSession* session, CSIPParser* parser);
    static int OnCancelRequest(CSIPSession* session, CSIPParser* parser);
    // Chooses the first payload of the offer's media of that kind that a
    // configured medium serves. 0 (the answer gets it, or none fits), or -1
    // when the offer has no such media or there is no media manager.
    int AnswerMedia(int kind, int* port, int* payloadType, int* stream, CSDPHeader& offer, CSDPHeader& answer);
    // BYE to the caller along the dialog, with the device's own Via.
    void SendBye();
    // The Request-URI of a request to the caller: its Contact's URI, the
    // peer's address without a Contact. -1 when the Contact does not read
    // as one SIP URI.
    static int GetRequestURI(const std::string& contact, const SocketAddress& peer, std::string* uri);

    // Registration on the device's lasting registration dialog (this is its
    // session). Each sends a REGISTER answering the server's current
    // challenge, if it has sent one: 0 when sent, else -1.
    int Register(const char* server, int port, int expiry);
    int Unregister(const char* server, int port);
    int Reregister(int expiry);
    static int OnRegisterResponse(CSIPSession* session, CSIPParser* parser);

    const std::string& Name() const { return m_strName; }
    int TCPSocket() const { return m_nTCPSock; }
    // The session is carried by the connection of that session (named),
    // which reads and writes for it.
    void SetConnection(const std::string& connection) { m_strConnection = connection; }
    const std::string& Connection() const { return m_strConnection; }
    // Its messages go over TCP: a connection of its own, or one carrying it.
    bool OverTCP() const { return m_nTCPSock >= 0 || !m_strConnection.empty(); }
    const SocketAddress& Peer() const { return m_peer; }
    const struct timespec& LastActivity() const { return m_tsLastActivity; }
    // Carries a pushed stream: never idle, never evicted.
    bool HasCall() const { return m_pClientSession != nullptr; }

    // The call of the session (SIP call handling).
    SIPCallMedia m_media;
    int m_nOriginID;        // the answer's origin: session id and version
    int m_nOriginVersion;
    std::string m_strOffer; // what the offer the call follows asks for, its origin aside
    ServerMediaSession* m_pStream;
    RTSPServer::RTSPClientSession* m_pClientSession;
    int m_fClosedByPeer;
    int m_fClientClosing;   // its pushed client session is being closed by the server
    CSIPRequestHeader m_dialog;
    int m_fEnded;           // destroying the session sends no BYE
    int m_fPlaying;         // the ACK started the stream
    unsigned m_uHeld;       // the tracks the answer holds (SIPCallFlow)
    int m_nInviteCSeq;      // of the INVITE last answered, -1 before one
    std::string m_strInviteBranch;   // its top Via branch: a CANCEL names it
    DelayedTaskId m_ackTask;   // repeats the final answer over UDP until the ACK
    int m_nAckInterval;        // ms until the next repetition
    int m_nAckWaited;          // ms since the final answer
    CSIPResponseHeader m_finalResponse;   // to that INVITE, sent again on its retransmission
    std::unique_ptr<CSDPHeader> m_pAnswer;

protected:
    // Written by the given writer (a plain one without), sent whole or not at all.
    int Send(CSIPHeader* header, CSDPHeader* body, CSIPWriter* writer = nullptr);
    int SendBytes(const char* bytes, size_t length);
    static void OnWritableS(void* session, int condition);
    void OnWritable();
    int SendRegister();
    // Answers the INVITE on the call that has begun; -1 when it did not.
    int AnswerInvite(CSIPHeader& request, CSDPHeader& offer);
    // Answers a re-INVITE of the call (RFC 3261 section 14.2, RFC 3264
    // section 8): an offer that asks nothing new gets the answer the call
    // has; one that moves the media moves the stream to the new address,
    // with an answer one version on; one the stream cannot follow (another
    // format, SSRC or media) is refused 488, and the call goes on as it was.
    int AnswerReinvite(CSIPHeader& request, CSDPHeader& offer);
    // The answer to the offer, with that origin, the media it names and
    // where they go: 0, or the status that refuses the offer.
    int MakeAnswer(const CSIPHeader& request, CSDPHeader& offer, int originID, int originVersion,
                   CSDPHeader* answer, SIPCallMedia* media, SIPCallFlow* flow);
    // The stream service's stream of the call and a pushed session of it
    // towards the caller, as StartSIPStream answers.
    int StartCallStream(const SIPCallMedia& media, const SIPCallFlow& flow, const CSDPHeader& offer,
                        ServerMediaSession** stream, RTSPServer::RTSPClientSession** pushed);
    // Starts the pushed session, its held tracks with RTCP alone.
    void Play();
    // Refuses the re-INVITE with 488 and a Warning (RFC 3261 section 14.2).
    int RefuseReinvite(int warning, const char* text);
    // Sends the call's 200 with its answer, repeated until the ACK.
    int AcceptInvite();
    // Refuses the INVITE with code, its final answer.
    int DeclineInvite(int code);
    // The caller ended the call: 200 to its request, and the session goes.
    static int EndByPeer(CSIPSession* session, const CSIPHeader& request);
    // Over UDP the INVITE's final answer goes again until the ACK (RFC 3261
    // sections 13.3.1.4 and 17.2.1): at T1, doubling to T2. Without an ACK
    // in 64*T1 an accepted call ends with BYE; a refusal's transaction ends.
    void RepeatUntilAck();
    static void RepeatAnswerS(void* session);
    // Hands a 200's Date to the stream service when it reads as a time.
    void ForwardServerTime(const CSIPHeader& response);
    // Ends the session because its connection is gone.
    void CloseConnection();

    UsageEnvironment& m_env;
    int m_nTCPSock;
    int m_nUDPSock;
    SocketAddress m_peer;
    std::string m_strName;
    CSDPManager* m_pManager;
    struct timespec m_tsLastActivity;
    std::string m_strInput;    // TCP bytes not yet framed
    std::string m_strOutput;   // TCP bytes the connection has not taken yet
    std::string m_strConnection;   // the session whose connection carries this one, "" for none
    bool* m_pDeleted;          // set while a read handler runs; the destructor marks it

private:
    CSIPSession(const CSIPSession&) = delete;
    CSIPSession& operator=(const CSIPSession&) = delete;
};

#endif
