#ifndef SIPDEVICE_H
#define SIPDEVICE_H

// The SIP device as the stream service drives it: module set-up, one device
// per RTSP server build with its UDP socket and TCP listener on the SIP
// port, the receive paths that route each message to its session, and the
// operations of registration, keep-alive, alarms and the current call.
//
// The device is owned by the event-loop thread: it is created there, its
// sockets and timers are served there, and the stream service's message
// thread reaches it only by posting to the loop (no device mutex; a call
// from another thread trips a debug check). It obeys only its SIP server,
// the address the registration, keep-alive and alarm calls name.

#include "SIPChallenge.h"
#include "SIPSessionMgr.h"
#include "SIPSession.h"
#include "SIPTransactions.h"
#include "engine/Media.h"
#include "engine/NetAddress.h"

#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>

class CSDPManager;
class CSIPHeader;
class CSIPParser;
class CSIPSession;
class UserAuthenticationDatabase;

// The device's one lasting registration with its server: the dialog every
// REGISTER continues (Call-ID, From tag, rising CSeq) and the server's
// current challenge, kept while the device lives.
struct SIPRegistration {
    std::string server;      // address text the dialog was made for
    std::string callID;
    std::string uri;
    std::string to;
    std::string from;
    std::string contact;
    int cseq = 0;            // of the last REGISTER sent
    int expiry = 3600;       // asked for, in seconds
    int granted = 0;         // by the last 2xx, in seconds; 0 before one
    int unregister = 0;      // REGISTERs carry Expires 0
    int challengesAnswered = 0;   // since the last refresh began
    int failures = 0;        // refreshes failed in a row
    SIPChallenge challenge;
    DelayedTaskId refreshTask = 0;
};

// The factories of the mode: session, parser and media manager.
typedef CSIPSession* (*SIPSessionFactory)(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                                          const SocketAddress* peer, CSDPManager* manager);
extern SIPSessionFactory g_pfnCreateSession;
extern CSIPParser* (*g_pfnCreateParser)();
extern CSDPManager* (*g_pfnGetMediaManager)();
CSIPSession* CreateSIPSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                              const SocketAddress* peer, CSDPManager* manager);
CSIPParser* CreateSIPParser();

// mode 1: GB/T 28181; any other value: plain SIP. 0, or -1 when no SIP
// device can run in that mode.
int SIPModuleInit(int mode);

// Replaces "/tmp/SIP_Register_Status" by the text (no line end), or removes
// it for an empty text. 0, or -1.
int WriteRegisterStatus(const char* text);

class CSIPDevice : public Medium, public CSIPSessionMgr {
public:
    enum {
        UDP_READS_PER_TURN = 16,
        REREGISTER_SECONDS = 900,   // the longest a registration goes unrefreshed
        RETRY_FIRST_SECONDS = 4,    // after a failed REGISTER, doubling up to the refresh interval
        REFUSALS_LOG_SECONDS = 60,  // refused strangers are logged at most this often
        UNREADY_RETRY_SECONDS = 5,  // Retry-After while the device is not yet told its server and user
        TRANSACTION_MS = CSIPTransactions::TIMEOUT_MS,
    };

    // Replaces the current device by one listening on the TCP port and
    // reading the UDP port (0: the system chooses); null when a socket
    // cannot be opened.
    static CSIPDevice* CreateNew(UsageEnvironment& env, NetPort tcpPort, NetPort udpPort,
                                 UserAuthenticationDatabase* users, int flags);
    ~CSIPDevice() override;
    // The device that exists, or null.
    static CSIPDevice* Current() { return sm_pCurrent; }

    void SetCredentials(const char* user, const char* password);
    int Register(const char* server, int port, int expiry);
    int Reregister(const char* server, int port, int expiry);
    int Unregister(const char* server, int port);
    int SendKeepAlive(const char* server, int port, const char* status);
    int SendAlarm(const char* server, int port, int input);
    int CloseCurrentCall(const char* server);

    // The address and port the device's messages name as its own.
    const char* GetLocalAddress();
    // Host order; -1 without a current device.
    static int GetLocalPort(bool tcp);
    const std::string& UserName() const { return m_strUser; }
    const std::string& Password() const { return m_strPassword; }
    // Whether the address is the SIP server's (the port is not compared).
    bool IsServer(const SocketAddress& address) const;
    SIPRegistration& Registration() { return m_registration; }
    void SetCurrentCall(const std::string& name) { m_strCurrentCall = name; }
    // The refresh of the registration, due before a grant of that many
    // seconds lapses; a grant of 0 or less stops refreshing. The device's
    // one schedule of re-registration.
    void ScheduleRefresh(int grantedSeconds);
    // Seconds from a grant to its refresh: within 900 s, one transaction
    // time-out before a long grant lapses, halfway through a short one.
    static int RefreshDelaySeconds(int grantedSeconds);
    // Seconds before the next try after that many failed REGISTERs in a
    // row: RETRY_FIRST_SECONDS doubling, at most the refresh interval of
    // the grant (the one asked for before any).
    static int RetryDelaySeconds(int failures, int grantedSeconds);
    // The next REGISTER of the registration in that many seconds.
    void RefreshIn(int seconds);
    // The server granted the registration for that many seconds.
    void RegistrationGranted(int grantedSeconds);
    // The REGISTER failed (no answer, an error, a challenge that cannot be
    // answered): tried again soon.
    void RegistrationFailed();
    CSIPTransactions& Transactions() { return m_transactions; }
    // The stream service rebuilds its server in that many seconds: calls
    // until then are refused with 503 and Retry-After.
    void SetClosing(int retryAfterSeconds);
    int ClosingRetryAfter() const { return m_nClosingRetryAfter; }

    // Routes one parsed message: requests without Via are dropped; a
    // stranger's requests are answered 403 (503 with Retry-After while the
    // device is not yet told its server) and its responses dropped;
    // malformed requests are answered 400, 415, 501 or 505; a request
    // reaches the session of its Call-ID (carried by the connection it came
    // on, over TCP), a response only an existing session. Over UDP a
    // retransmitted request gets its first answer again, and a repeated
    // final answer to the camera's own request is absorbed.
    void Dispatch(CSIPParser* parser, int parseResult, const SocketAddress& from, CSIPSession* connection);
    // A message longer than CSIPSession::MAX_RECEIVED, of which the text
    // holds the start: a request is answered 513 from its first lines
    // (RFC 3261 section 21.5.14), and the refusal logged. Over a
    // connection, which the caller then closes, the line says so.
    void RefuseTooLarge(char* text, const SocketAddress& from, CSIPSession* connection);

protected:
    CSIPDevice(UsageEnvironment& env, int tcpSock, NetPort tcpPort, int udpSock, NetPort udpPort);

    static int SetupSocket(UsageEnvironment& env, NetPort& port, bool tcp);
    static void OnUDPReadableS(void* device, int condition);
    static void OnIncomingConnectionS(void* device, int condition);
    static void CleanupTaskS(void* device);
    void OnUDPReadable();
    void OnIncomingConnection();
    // Remembers the server named by a call and arms the clean-up.
    int NoteServer(const char* server, int port);
    // A status answer to a request that has no session.
    void AnswerStatelessly(const CSIPHeader& request, int code, const SocketAddress& to, CSIPSession* connection,
                           int retryAfter = 0);
    void CheckThread() const;
    // The session of the registration dialog, the dialog begun when none
    // exists for this server. Null when none can be made.
    CSIPSession* RegistrationSession();
    static void RefreshRegistrationS(void* device);
    static void TransactionTimedOutS(void* device, int method, const std::string& callID);
    // Whether the datagram's source is the server's host (port not compared).
    bool FromServerHost(const SocketAddress& from) const;
    // A stranger's request answered 403 from its first lines only; its
    // answers dropped. Counted for the log.
    void RefuseStranger(char* text, const SocketAddress& from);
    void LogRefusals();

    int m_nTCPSock;
    NetPort m_tcpPort;
    int m_nUDPSock;
    NetPort m_udpPort;
    CSIPSession* m_pLoopbackSession;
    std::string m_strLocalAddress;     // eth0's IPv4 address; empty without
    std::string m_strRouteAddress;     // the address the system picks towards the server
    std::string m_strUser;
    std::string m_strPassword;
    int m_nKeepAliveSerial;
    std::string m_strCurrentCall;      // the session of the INVITE last answered 200
    DelayedTaskId m_cleanupTask;
    SocketAddress m_server;
    std::string m_strServer;           // address text; empty while none is known
    std::thread::id m_owner;
    SIPRegistration m_registration;
    int m_nClosingRetryAfter;          // 0 while calls are served
    CSIPTransactions m_transactions;
    unsigned m_nRefused;               // strangers' requests refused since the last log line
    int64_t m_nRefusalsLoggedNs;       // monotonic; 0 before any
    SocketAddress m_lastStranger;
    // One turn's datagrams, each read whole, and the strangers' answers to
    // them. One per device: about 1 MiB, left unwritten by the device, so
    // that a slot's pages are touched only as far as datagrams fill it.
    struct CReadBatch {
        char text[UDP_READS_PER_TURN][CSIPSession::MAX_RECEIVED + 1];
        SocketAddress from[UDP_READS_PER_TURN];
        struct iovec iov[UDP_READS_PER_TURN];
        struct mmsghdr msgs[UDP_READS_PER_TURN];
        std::string answer[UDP_READS_PER_TURN];
        SocketAddress to[UDP_READS_PER_TURN];
        struct iovec out[UDP_READS_PER_TURN];
        struct mmsghdr sends[UDP_READS_PER_TURN];
        int answers = 0;
    };
    std::unique_ptr<CReadBatch> m_pBatch;

    static CSIPDevice* sm_pCurrent;
    static bool sm_fToldNoEth0;   // the missing eth0 address is logged once
};

#endif
