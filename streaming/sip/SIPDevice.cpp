#include "SIPDevice.h"

#include "GBTParser.h"
#include "MonoClock.h"
#include "GBTSession.h"
#include "Messages.h"
#include "NetUtils.h"
#include "SDPManager.h"
#include "SIPLog.h"
#include "SIPParser.h"
#include "SIPSession.h"
#include "SIPWriter.h"
#include "SysPath.h"
#include "TextFile.h"
#include "engine/SocketHelpers.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kStatusPath[] = "/tmp/SIP_Register_Status";
const char kLoopbackName[] = "SIPUDPReceiver";
const int64_t kCleanupMicroseconds = 60000000LL;
const unsigned kSendBuffer = 51200;

// The address the system would send from towards the peer.
std::string RouteAddressTowards(const SocketAddress& peer)
{
    const int sock = OpenSocket(peer.sa.sa_family, SOCK_DGRAM);
    if (sock < 0) return "";
    SocketAddress probe = peer;
    if (GetSockAddrPort(&probe.sa) <= 0) SetSockAddrPort(5060, &probe.sa);
    std::string text;
    SocketAddress local{};
    socklen_t length = sizeof(local);
    char buffer[128] = "";
    if (connect(sock, &probe.sa, SocketAddressLength(probe)) == 0 && getsockname(sock, &local.sa, &length) == 0 &&
        SockAddrToStr(&local.sa, buffer, sizeof(buffer)) == 0)
        text = buffer;
    close(sock);
    return text;
}

// The host part of an address, an IPv4 one mapped into IPv6 as IPv4; null
// for another family.
const unsigned char* HostBytes(const SocketAddress& address, unsigned& count)
{
    if (address.sa.sa_family == AF_INET) {
        count = 4;
        return (const unsigned char*)&address.in4.sin_addr;
    }
    if (address.sa.sa_family != AF_INET6) return nullptr;
    const unsigned char* bytes = address.in6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address.in6.sin6_addr)) {
        count = 4;
        return bytes + 12;
    }
    count = 16;
    return bytes;
}

// The request the text begins with, read only for the fields an answer
// copies; null when it is no request that can be answered (without Via, or
// an ACK).
const CSIPHeader* RequestToAnswer(CSIPParser& parser, char* text)
{
    const CSIPHeader* request = parser.ParseForAnswer(text) == 0 ? parser.Header() : nullptr;
    if (!request || !request->IsRequest() || request->m_lVia.m_list.empty() ||
        request->m_nMethodOrStatus == SIP_ACK)
        return nullptr;
    return request;
}

bool KnownBodyType(const std::string& type)
{
    return type.empty() || type == "application/sdp" || type == "application/manscdp" ||
           type == "application/manscdp+xml";
}

} // namespace

SIPSessionFactory g_pfnCreateSession = CreateSIPSession;
CSIPParser* (*g_pfnCreateParser)() = CreateSIPParser;
CSDPManager* (*g_pfnGetMediaManager)() = CSDPManager::GetInstanceS;

CSIPSession* CreateSIPSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                              const SocketAddress* peer, CSDPManager* manager)
{
    return new CSIPSession(env, name, tcpSock, udpSock, peer, manager);
}

CSIPParser* CreateSIPParser()
{
    return new CSIPParser();
}

int SIPModuleInit(int mode)
{
    if (mode == 1) {
        g_pfnCreateSession = CreateGBTSession;
        g_pfnCreateParser = CreateGBTParser;
        g_pfnGetMediaManager = CGBTManager::GetInstanceS;
        InitGBTHandlers();
        InitGBTElements();
    } else {
        g_pfnCreateSession = CreateSIPSession;
        g_pfnCreateParser = CreateSIPParser;
        g_pfnGetMediaManager = CSDPManager::GetInstanceS;
        InitSIPHandlers();
    }
    InitSIPTables();
    return WriteRegisterStatus("UNREGISTERED");
}

int WriteRegisterStatus(const char* text)
{
    if (!text || !*text) {
        if (unlink(CSysPath(kStatusPath)) == 0 || errno == ENOENT) return 0;
        return -1;
    }
    // A new file renamed over the old name: a link planted there is
    // replaced, never written through, and a reader never sees a part.
    return CTextFile::Replace(kStatusPath, text, 0644, false);
}

// ---- the device ----

CSIPDevice* CSIPDevice::sm_pCurrent = nullptr;
bool CSIPDevice::sm_fToldNoEth0 = false;

int CSIPDevice::SetupSocket(UsageEnvironment& env, NetPort& port, bool tcp)
{
    const int sock = tcp ? setupStreamSocket(env, port, true, false) : setupDatagramSocket(env, port, true);
    if (sock < 0) return -1;
    increaseSendBufferTo(env, sock, kSendBuffer);
    if (tcp && listen(sock, 20) < 0) {
        env.SetErrorText("listen() failed: ");
        close(sock);
        return -1;
    }
    if (port.Num() == 0 && !getSourcePort(env, sock, port)) {
        close(sock);
        return -1;
    }
    return sock;
}

CSIPDevice* CSIPDevice::CreateNew(UsageEnvironment& env, NetPort tcpPort, NetPort udpPort,
                                  UserAuthenticationDatabase*, int)
{
    delete sm_pCurrent;
    sm_pCurrent = nullptr;
    const int tcpSock = SetupSocket(env, tcpPort, true);
    if (tcpSock < 0) return nullptr;
    const int udpSock = SetupSocket(env, udpPort, false);
    if (udpSock < 0) {
        close(tcpSock);
        return nullptr;
    }
    sm_pCurrent = new CSIPDevice(env, tcpSock, tcpPort, udpSock, udpPort);
    return sm_pCurrent;
}

CSIPDevice::CSIPDevice(UsageEnvironment& env, int tcpSock, NetPort tcpPort, int udpSock, NetPort udpPort)
    : Medium(env), CSIPSessionMgr(env), m_nTCPSock(tcpSock), m_tcpPort(tcpPort), m_nUDPSock(udpSock),
      m_udpPort(udpPort), m_pLoopbackSession(nullptr), m_nKeepAliveSerial(1), m_cleanupTask(0), m_server(),
      m_owner(std::this_thread::get_id()), m_nClosingRetryAfter(0),
      m_transactions(env.Scheduler(), udpSock, TransactionTimedOutS, this), m_nRefused(0), m_nRefusalsLoggedNs(0),
      m_lastStranger(), m_pBatch(new CReadBatch)
{
    TaskScheduler& scheduler = env.Scheduler();
    scheduler.EnableReadHandler(m_nTCPSock, OnIncomingConnectionS, this);
    scheduler.EnableReadHandler(m_nUDPSock, OnUDPReadableS, this);
    SocketAddress loopback{};
    StrToSockAddr("127.0.0.1", &loopback.sa);
    SetSockAddrPort(m_udpPort.HostOrder(), &loopback.sa);
    m_pLoopbackSession = FindOrCreateSession(env, kLoopbackName, -1, m_nUDPSock, &loopback);
    char address[64] = "";
    if (GetIfIPv4AddrStr("eth0", address, sizeof(address)) == 0) m_strLocalAddress = address;
    if (m_strLocalAddress.empty() && !sm_fToldNoEth0) {
        sm_fToldNoEth0 = true;
        SIPLog(LOG_LVL_WARNING, "SIP: eth0 has no IPv4 address; using the address the system picks towards the server");
    }
    scheduler.MoveDelayedTask(m_cleanupTask, kCleanupMicroseconds, CleanupTaskS, this);
}

CSIPDevice::~CSIPDevice()
{
    CheckThread();
    TaskScheduler& scheduler = Env().Scheduler();
    scheduler.RemoveDelayedTask(m_cleanupTask);
    scheduler.RemoveDelayedTask(m_registration.refreshTask);
    while (!m_mSessions.empty()) RemoveSession(m_mSessions.begin()->first.c_str());
    m_pLoopbackSession = nullptr;
    scheduler.DisableReadHandler(m_nTCPSock);
    scheduler.DisableReadHandler(m_nUDPSock);
    close(m_nTCPSock);
    close(m_nUDPSock);
    if (sm_pCurrent == this) sm_pCurrent = nullptr;
}

void CSIPDevice::CheckThread() const
{
    assert(std::this_thread::get_id() == m_owner && "the SIP device is the event-loop thread's");
}

void CSIPDevice::SetCredentials(const char* user, const char* password)
{
    CheckThread();
    if (user && *user) m_strUser = user;
    if (password && *password) m_strPassword = password;
}

int CSIPDevice::NoteServer(const char* server, int port)
{
    if (!server || !*server) return -1;
    SocketAddress address{};
    if (StrToSockAddr(server, &address.sa) != 1) return -1;
    SetSockAddrPort(port > 0 && port <= 65535 ? port : 5060, &address.sa);
    char text[128] = "";
    if (SockAddrToStr(&address.sa, text, sizeof(text)) != 0) return -1;
    m_server = address;
    if (m_strServer != text) {
        m_strServer = text;
        if (m_strLocalAddress.empty()) m_strRouteAddress = RouteAddressTowards(m_server);
    }
    return 0;
}

bool CSIPDevice::IsServer(const SocketAddress& address) const
{
    return !m_strServer.empty() && FromServerHost(address);
}

bool CSIPDevice::FromServerHost(const SocketAddress& from) const
{
    unsigned count = 0, serverCount = 0;
    const unsigned char* bytes = HostBytes(from, count);
    const unsigned char* server = HostBytes(m_server, serverCount);
    return bytes && server && count == serverCount && memcmp(bytes, server, count) == 0;
}

int CSIPDevice::Register(const char* server, int port, int expiry)
{
    CheckThread();
    Env().Scheduler().MoveDelayedTask(m_cleanupTask, kCleanupMicroseconds, CleanupTaskS, this);
    if (NoteServer(server, port) != 0) return -1;
    CSIPSession* session = RegistrationSession();
    return session ? session->Register(server, port, expiry) : -1;
}

int CSIPDevice::Reregister(const char* server, int port, int expiry)
{
    CheckThread();
    if (NoteServer(server, port) != 0) return -1;
    CSIPSession* session = RegistrationSession();
    return session ? session->Reregister(expiry) : -1;
}

int CSIPDevice::Unregister(const char* server, int port)
{
    CheckThread();
    if (NoteServer(server, port) != 0) return -1;
    CSIPSession* session = RegistrationSession();
    return session ? session->Unregister(server, port) : -1;
}

CSIPSession* CSIPDevice::RegistrationSession()
{
    SIPRegistration& reg = m_registration;
    if (m_strUser.empty() || m_strServer.empty()) return nullptr;
    const std::string server = m_strServer + "/" + std::to_string(GetSockAddrPort(&m_server.sa));
    if (reg.callID.empty() || reg.server != server) {
        char first[32], second[32];
        if (FormatRandom("%d", first, sizeof(first)) != 0 || FormatRandom("%d", second, sizeof(second)) != 0)
            return nullptr;
        const std::string callID = std::string(first) + second + "@" + GetLocalAddress();
        CSIPRequestHeader dialog;
        if (dialog.BuildRequest(SIP_REGISTER, callID.c_str(), m_strUser.c_str(), m_strServer.c_str(),
                                GetLocalAddress(), m_udpPort.HostOrder(), false) != 0)
            return nullptr;
        if (!reg.callID.empty()) {
            RemoveSession(reg.callID.c_str());
            m_transactions.Cancel(reg.callID, SIP_REGISTER);
        }
        Env().Scheduler().RemoveDelayedTask(reg.refreshTask);
        reg = SIPRegistration();
        reg.server = server;
        reg.callID = callID;
        reg.uri = dialog.m_strURIOrReason;
        reg.to = dialog.m_strTo;
        reg.from = dialog.m_strFrom;
        reg.contact = dialog.m_strContact;
    }
    return FindOrCreateSession(Env(), reg.callID.c_str(), -1, m_nUDPSock, &m_server);
}

int CSIPDevice::RefreshDelaySeconds(int grantedSeconds)
{
    const int beforeLapse = grantedSeconds > 2 * TRANSACTION_MS / 1000 ? grantedSeconds - TRANSACTION_MS / 1000
                                                                       : (grantedSeconds + 1) / 2;
    return beforeLapse < REREGISTER_SECONDS ? beforeLapse : REREGISTER_SECONDS;
}

void CSIPDevice::ScheduleRefresh(int grantedSeconds)
{
    if (grantedSeconds > 0)
        RefreshIn(RefreshDelaySeconds(grantedSeconds));
    else
        Env().Scheduler().RemoveDelayedTask(m_registration.refreshTask);
}

void CSIPDevice::RefreshIn(int seconds)
{
    Env().Scheduler().MoveDelayedTask(m_registration.refreshTask, seconds * 1000000LL, RefreshRegistrationS, this);
}

int CSIPDevice::RetryDelaySeconds(int failures, int grantedSeconds)
{
    const int longest = RefreshDelaySeconds(grantedSeconds);
    int delay = RETRY_FIRST_SECONDS;
    for (int i = 1; i < failures && delay < longest; ++i) delay *= 2;
    return delay < longest ? delay : longest;
}

void CSIPDevice::RegistrationGranted(int grantedSeconds)
{
    m_registration.failures = 0;
    m_registration.granted = grantedSeconds;
    ScheduleRefresh(grantedSeconds);
}

void CSIPDevice::RegistrationFailed()
{
    SIPRegistration& reg = m_registration;
    if (reg.unregister || reg.callID.empty()) return;
    ++reg.failures;
    const int delay = RetryDelaySeconds(reg.failures, reg.granted > 0 ? reg.granted : reg.expiry);
    SIPLog(LOG_LVL_WARNING, "SIP registration tried again in %d s", delay);
    RefreshIn(delay);
}

void CSIPDevice::TransactionTimedOutS(void* device, int method, const std::string& callID)
{
    CSIPDevice* self = static_cast<CSIPDevice*>(device);
    if (method == SIP_REGISTER && callID == self->m_registration.callID) {
        SIPLog(LOG_LVL_WARNING, "SIP server did not answer the registration");
        self->RegistrationFailed();
        return;
    }
    const char* name = GetMethodName(method);
    SIPLog(LOG_LVL_WARNING, "SIP server did not answer the camera's %s (Call-ID %.64s)", name ? name : "request",
           callID.c_str());
}

void CSIPDevice::RefreshRegistrationS(void* device)
{
    CSIPDevice* self = static_cast<CSIPDevice*>(device);
    if (!self || self != sm_pCurrent) return;
    self->m_registration.refreshTask = 0;
    CSIPSession* session = self->RegistrationSession();
    if (session) session->Reregister(self->m_registration.expiry);
}

void CSIPDevice::SetClosing(int retryAfterSeconds)
{
    CheckThread();
    m_nClosingRetryAfter = retryAfterSeconds;
    SIPLog(LOG_LVL_PROGRESS, "SIP calls wait for the rebuilt server: INVITE is answered 503 for %d s",
           retryAfterSeconds);
}

int CSIPDevice::SendKeepAlive(const char* server, int port, const char* status)
{
    CheckThread();
    if (!status || !*status || NoteServer(server, port) != 0) return -1;
    CSIPSession* session = FindOrCreateSession(Env(), nullptr, -1, m_nUDPSock, &m_server);
    if (!session) return -1;
    // The serial number counts keep-alives sent: the platform sees no gaps.
    const int result = session->Keepalive(server, port, status, m_nKeepAliveSerial);
    if (result == 0) ++m_nKeepAliveSerial;
    // The calls live on when the server answers it (Dispatch), not because it was sent.
    return result;
}

int CSIPDevice::SendAlarm(const char* server, int port, int input)
{
    CheckThread();
    if (NoteServer(server, port) != 0) return -1;
    CSIPSession* session = FindOrCreateSession(Env(), nullptr, -1, m_nUDPSock, &m_server);
    return session ? session->Alarm(server, port, input) : -1;
}

int CSIPDevice::CloseCurrentCall(const char*)
{
    CheckThread();
    // Only a session that exists is ended: none is made for the purpose.
    CSIPSession* call = FindSession(m_strCurrentCall);
    if (!call || !call->HasCall()) return -1;
    return RemoveSession(m_strCurrentCall.c_str());
}

const char* CSIPDevice::GetLocalAddress()
{
    return m_strLocalAddress.empty() ? m_strRouteAddress.c_str() : m_strLocalAddress.c_str();
}

int CSIPDevice::GetLocalPort(bool tcp)
{
    if (!sm_pCurrent) return -1;
    return tcp ? sm_pCurrent->m_tcpPort.HostOrder() : sm_pCurrent->m_udpPort.HostOrder();
}

// ---- receiving ----

void CSIPDevice::OnUDPReadableS(void* device, int)
{
    if (device) static_cast<CSIPDevice*>(device)->OnUDPReadable();
}

void CSIPDevice::OnUDPReadable()
{
    CheckThread();
    // A turn's worth of datagrams in one system call: a burst costs one
    // wait of the loop and one read, and other sockets still get their turn.
    CReadBatch& b = *m_pBatch;
    for (int i = 0; i < UDP_READS_PER_TURN; ++i) {
        b.iov[i].iov_base = b.text[i];
        b.iov[i].iov_len = sizeof(b.text[i]) - 1;
        b.msgs[i].msg_hdr = msghdr();
        b.msgs[i].msg_hdr.msg_name = &b.from[i].sa;
        b.msgs[i].msg_hdr.msg_namelen = sizeof(b.from[i]);
        b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: a datagram's length as sent, even one longer than its slot.
    const int count = recvmmsg(m_nUDPSock, b.msgs, UDP_READS_PER_TURN, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    b.answers = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned n = b.msgs[i].msg_len;
        if (n == 0) continue;
        const bool whole = n <= CSIPSession::MAX_RECEIVED && !(b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC);
        char* text = b.text[i];
        text[whole ? n : (unsigned)CSIPSession::MAX_RECEIVED] = '\0';
        // Who sent it is known before a byte is read: a stranger costs little.
        if (!IsServer(b.from[i])) {
            RefuseStranger(text, b.from[i]);
            continue;
        }
        if (!whole) {
            RefuseTooLarge(text, b.from[i], nullptr);
            continue;
        }
        CSIPParser* parser = g_pfnCreateParser();
        const int result = parser->Parse(text);
        Dispatch(parser, result, b.from[i], nullptr);
        delete parser;
    }
    // The strangers' answers of the turn in one system call.
    for (int i = 0; i < b.answers; ++i) {
        b.out[i].iov_base = &b.answer[i][0];
        b.out[i].iov_len = b.answer[i].size();
        b.sends[i].msg_hdr = msghdr();
        b.sends[i].msg_hdr.msg_name = &b.to[i].sa;
        b.sends[i].msg_hdr.msg_namelen = SocketAddressLength(b.to[i]);
        b.sends[i].msg_hdr.msg_iov = &b.out[i];
        b.sends[i].msg_hdr.msg_iovlen = 1;
    }
    if (b.answers > 0) sendmmsg(m_nUDPSock, b.sends, (unsigned)b.answers, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void CSIPDevice::RefuseStranger(char* text, const SocketAddress& from)
{
    CSIPParser parser;
    const CSIPHeader* request = RequestToAnswer(parser, text);
    if (!request) return;
    CSIPResponseHeader response;
    response.CopyForResponse(request, true);
    // Before it is told its server (a device just rebuilt) the device
    // cannot tell the server from a stranger: it asks everyone to come
    // back instead of forbidding its own server to (RFC 3261 section 21.4.4).
    const bool unready = m_strServer.empty();
    CSIPSession::SetStatus(unready ? 503 : 403, &response);
    if (unready) response.SetHeader("Retry-After", std::to_string(UNREADY_RETRY_SECONDS).c_str());
    CReadBatch& b = *m_pBatch;
    CSIPWriter writer;
    std::string& answer = b.answer[b.answers];
    answer.clear();
    if (writer.WriteMessage(&response, nullptr, answer) == 0 && answer.size() <= CSIPSession::MAX_MESSAGE)
        b.to[b.answers++] = from;
    if (unready) return;
    // The first refusal after a quiet spell is told at once; the rest are
    // counted into the clean-up's line, once a minute.
    ++m_nRefused;
    m_lastStranger = from;
    if (m_nRefusalsLoggedNs == 0 ||
        CMonoClock::NowNs() - m_nRefusalsLoggedNs >= REFUSALS_LOG_SECONDS * 1000000000LL)
        LogRefusals();
}

void CSIPDevice::LogRefusals()
{
    if (m_nRefused == 0) return;
    char address[128] = "";
    SockAddrToStr(&m_lastStranger.sa, address, sizeof(address));
    if (m_nRefused == 1)
        SIPLog(LOG_LVL_WARNING, "SIP request from %s refused: it is not the SIP server", address);
    else
        SIPLog(LOG_LVL_WARNING, "SIP requests refused: %u from addresses other than the SIP server (the last from %s)",
               m_nRefused, address);
    m_nRefused = 0;
    m_nRefusalsLoggedNs = CMonoClock::NowNs();
}

void CSIPDevice::Dispatch(CSIPParser* parser, int parseResult, const SocketAddress& from, CSIPSession* connection)
{
    CheckThread();
    CSIPHeader* header = parser ? parser->Header() : nullptr;
    if (!header) return;
    const bool fromServer = IsServer(from);
    if (!header->IsRequest()) {
        if (!fromServer || parseResult < 0 || header->m_fMalformed || header->m_nVersion != 20) return;
        if (!connection && !m_transactions.Answered(*header)) return;
        TouchCalls();
        CSIPSession* session = FindSession(header->m_strCallID);
        if (session) session->HandleMessage(parser);
        return;
    }
    // Without a Via a response has nowhere to go (RFC 3261 section 18.2.2).
    if (header->m_lVia.m_list.empty()) return;
    const int method = header->m_nMethodOrStatus;
    int code = 0;
    int retryAfter = 0;
    if (!fromServer && m_strServer.empty()) {
        code = 503;
        retryAfter = UNREADY_RETRY_SECONDS;
    } else if (!fromServer)
        code = 403;
    else if (header->m_fMalformed)
        code = 400;
    else if (header->m_nVersion != 20)
        code = 505;
    else if (parseResult == -1 && !KnownBodyType(header->m_strContentType))
        code = 415;
    else if (parseResult < 0 || !header->HasMandatoryFields() || header->m_nCSeq < 0 ||
             header->m_strMethodText != header->CSeqMethodText())
        code = 400;
    else if (method == SIP_METHOD_NONE)
        code = 501;
    if (code) {
        if (method != SIP_ACK) AnswerStatelessly(*header, code, from, connection, retryAfter);
        return;
    }
    // Any request of the server shows it alive, and with it its calls.
    TouchCalls();
    // Over UDP a request other than INVITE (whose session keeps its own
    // answer) and ACK is one transaction: a repeat gets the same answer.
    std::string transaction;
    if (!connection && method != SIP_INVITE && method != SIP_ACK) {
        transaction = CSIPTransactions::Key(*header);
        if (m_transactions.Retransmitted(transaction, from)) return;
    }
    // Sessions are found by Call-ID, over UDP and over any connection.
    const std::string& callID = header->m_strCallID;
    CSIPSession* session = FindSession(callID);
    // A BYE belongs to a dialog that exists (RFC 3261 section 12.2.2), a
    // CANCEL to an INVITE received (section 9.2).
    if (!session && (method == SIP_BYE || method == SIP_CANCEL)) {
        AnswerStatelessly(*header, 481, from, connection);
        return;
    }
    if (!session) {
        session = FindOrCreateSession(Env(), callID.c_str(), -1, connection ? -1 : m_nUDPSock, &from);
        if (session && connection) session->SetConnection(connection->Name());
    }
    if (!session) {
        if (method != SIP_ACK) AnswerStatelessly(*header, 503, from, connection);
        return;
    }
    if (!transaction.empty()) m_transactions.Begin(transaction);
    session->HandleMessage(parser);   // may delete the session
    if (!transaction.empty()) m_transactions.End();
}

void CSIPDevice::RefuseTooLarge(char* text, const SocketAddress& from, CSIPSession* connection)
{
    CSIPParser parser;
    if (const CSIPHeader* request = RequestToAnswer(parser, text)) AnswerStatelessly(*request, 513, from, connection);
    char address[128] = "";
    SockAddrToStr(&from.sa, address, sizeof(address));
    SIPLog(LOG_LVL_WARNING, "SIP message from %s refused: longer than %d bytes%s", address,
           CSIPSession::MAX_RECEIVED, connection ? "; its connection is closed" : "");
}

void CSIPDevice::AnswerStatelessly(const CSIPHeader& request, int code, const SocketAddress& to,
                                   CSIPSession* connection, int retryAfter)
{
    if (connection) {
        connection->Answer(&request, code, retryAfter);
        return;
    }
    CSIPSession answerer(Env(), "", -1, m_nUDPSock, &to, nullptr);
    answerer.Answer(&request, code, retryAfter);
}

void CSIPDevice::OnIncomingConnectionS(void* device, int)
{
    if (device) static_cast<CSIPDevice*>(device)->OnIncomingConnection();
}

void CSIPDevice::OnIncomingConnection()
{
    CheckThread();
    SocketAddress peer{};
    const int sock = AcceptStreamConnection(m_nTCPSock, &peer, true);
    if (sock < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) Env().SetErrorText("accept() failed: ");
        return;
    }
    // Only the server may talk to the device over a connection of its own.
    if (!IsServer(peer)) {
        close(sock);
        return;
    }
    increaseSendBufferTo(Env(), sock, kSendBuffer);
    if (!FindOrCreateSession(Env(), nullptr, sock, -1, &peer)) close(sock);
}

void CSIPDevice::CleanupTaskS(void* device)
{
    CSIPDevice* self = static_cast<CSIPDevice*>(device);
    if (!self || self != sm_pCurrent) return;
    self->CleanupIdleSessions();
    self->LogRefusals();
    self->Env().Scheduler().MoveDelayedTask(self->m_cleanupTask, kCleanupMicroseconds, CleanupTaskS, self);
}
