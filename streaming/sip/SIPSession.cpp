/*
 * Moves SIP messages between a session's transport and its handlers, and keeps the device
 * registered. Bytes read from a TCP connection gather in m_strInput, are cut into whole messages,
 * parsed and handed to the device; HandleMessage looks up the handler in one shared table, which
 * InitSIPHandlers must have filled before. Messages built here go out through Send and SendText,
 * which pick the session's own connection, the one carrying it, or UDP. Registration state lives
 * in the device: SendRegister updates it and OnRegisterResponse checks answers against it.
 * Dispatching a message or closing a connection may delete the session, so the code after it must
 * not touch members unchecked.
 */
#include "SIPSession.h"

#include "MonoClock.h"
#include "Messages.h"
#include "SIPDevice.h"
#include "SIPVeltranoInterace.h"
#include "SIPLog.h"
#include "SIPStatusCode.h"
#include "SIPWriter.h"
#include "engine/RtspFraming.h"
#include "engine/SocketHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

CFuncMap<std::string, SIPHandler>& SIPHandlers()
{
    // Built on the first call, so the table exists however early it is asked for; callers get a
    // reference to this one table and can change it.
    static CFuncMap<std::string, SIPHandler> handlers;
    return handlers;
}

void InitSIPHandlers()
{
    CFuncMap<std::string, SIPHandler>& handlers = SIPHandlers();
    // Emptying first makes a second call leave exactly this set, without entries added since. The
    // keys must match the method name plus "_Request" or "_Response" that HandleMessage builds.
    handlers.m_map.clear();
    handlers.AddFunc("REGISTER_Response", &CSIPSession::OnRegisterResponse);
    handlers.AddFunc("INVITE_Request", &CSIPSession::OnInviteRequest);
    handlers.AddFunc("ACK_Request", &CSIPSession::OnAckRequest);
    handlers.AddFunc("BYE_Request", &CSIPSession::OnByeRequest);
    handlers.AddFunc("CANCEL_Request", &CSIPSession::OnCancelRequest);
    handlers.AddFunc("OPTIONS_Request", &CSIPSession::OnOptionsRequest);
}

std::string AllowedMethods()
{
    std::string allow;
    const auto& handlers = SIPHandlers().m_map;
    for (int m = SIP_REGISTER; m <= SIP_METHOD_LAST; ++m) {
        const std::string name = GetMethodName(m);
        // ACK is listed even without a handler. With the plain set REGISTER is left out, because
        // its only entry is "REGISTER_Response".
        if (m != SIP_ACK && handlers.find(name + "_Request") == handlers.end()) continue;
        allow += (allow.empty() ? "" : ", ") + name;
    }
    return allow;
}

// A TCP socket wins: the UDP socket is then stored as -1, so a session never holds both. The
// activity time starts at creation, which gives a new session the full idle time before the
// clean-up may take it.
CSIPSession::CSIPSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock, const SocketAddress* peer,
                         CSDPManager* manager)
    : m_nOriginID(0), m_nOriginVersion(0), m_pStream(nullptr), m_pClientSession(nullptr),
      m_fClosedByPeer(0), m_fClientClosing(0), m_fEnded(0), m_fPlaying(0), m_uHeld(0), m_nInviteCSeq(-1), m_ackTask(0), m_nAckInterval(0), m_nAckWaited(0), m_env(env), m_nTCPSock(tcpSock),
      m_nUDPSock(tcpSock >= 0 ? -1 : udpSock), m_peer(), m_strName(name ? name : ""), m_pManager(manager),
      m_tsLastActivity(), m_pDeleted(nullptr)
{
    if (peer) m_peer = *peer;
    if (m_nTCPSock >= 0) m_env.Scheduler().EnableReadHandler(m_nTCPSock, OnReadableS, this);
    CMonoClock::Now(&m_tsLastActivity);
}

CSIPSession::~CSIPSession()
{
    // Tells a read loop still on the stack that its session is gone; OnReadable checks this flag
    // before it touches a member again.
    if (m_pDeleted) *m_pDeleted = true;
    // The task was set up for this session, so it must not outlive it.
    m_env.Scheduler().RemoveDelayedTask(m_ackTask);
    // The BYE has to go before the client session is dropped and the socket closed below, since it
    // needs the dialog and may need that connection. A session marked ended sends none.
    if (!m_fEnded && m_pClientSession) SendBye();
    // A client session the RTSP server is closing is not closed again; one
    // closed here does not call back into the device.
    if (m_pClientSession && !m_fClientClosing) m_pClientSession->CloseSilently();
    m_pClientSession = nullptr;
    CSIPVeltranoInterace* server = m_pManager ? m_pManager->m_pInterface : nullptr;
    if (m_pStream && server) server->CloseSIPStream(m_pStream);
    m_pStream = nullptr;
    if (m_nTCPSock >= 0) {
        m_env.Scheduler().DisableReadHandler(m_nTCPSock);
        m_env.Scheduler().DisableWriteHandler(m_nTCPSock);
        close(m_nTCPSock);
    }
}

// The base session sends no keep-alive, and -1 says so; a derived session overrides this, as it
// does Alarm.
int CSIPSession::Keepalive(const char*, int, const char*, int)
{
    return -1;
}

int CSIPSession::Alarm(const char*, int, int)
{
    return -1;
}

// The CSeq method picks the handler because a response has no method in its start line. An OPTIONS
// request looks up "OPTIONS_Request", the answer to a REGISTER "REGISTER_Response".
int CSIPSession::HandleMessage(CSIPParser* parser)
{
    CSIPHeader* header = parser ? parser->Header() : nullptr;
    if (!header) return -1;
    const bool request = header->IsRequest() != 0;
    const bool ack = request && header->m_eCSeqMethod == SIP_ACK;
    const char* name = GetMethodName(header->m_eCSeqMethod);
    if (name) {
        const auto& handlers = SIPHandlers().m_map;
        auto it = handlers.find(std::string(name) + (request ? "_Request" : "_Response"));
        if (it != handlers.end()) {
            // The time is set before the call because the handler may delete the session.
            CMonoClock::Now(&m_tsLastActivity);
            return it->second(this, parser);   // may delete this session
        }
    }
    // 405 is for a method the device can name but has no handler for, 501 for one it cannot name.
    // The result stays -1 even when that answer was sent.
    if (request && !ack) Answer(header, name ? 405 : 501);
    return -1;
}

void CSIPSession::OnReadableS(void* session, int)
{
    if (session) static_cast<CSIPSession*>(session)->OnReadable();
}

void CSIPSession::OnReadable()
{
    if (m_nTCPSock < 0) return;
    unsigned char buffer[4096];
    SocketAddress from{};
    // A zero wait keeps the read from holding up the event loop, which other sessions share.
    struct timeval noWait = {0, 0};
    const int n = readSocket(m_env, m_nTCPSock, buffer, sizeof(buffer), from, &noWait);
    if (n < 0) {
        CloseConnection();
        return;
    }
    if (n == 0) return;
    m_strInput.append((const char*)buffer, (size_t)n);

    // The flag lives on the stack, not in the session, so it can still be read after a handler has
    // deleted the session.
    bool deleted = false;
    m_pDeleted = &deleted;
    while (!deleted) {
        // CR LF between messages are keep-alives (RFC 5626 section 3.5.1).
        const size_t start = m_strInput.find_first_not_of("\r\n");
        // With "\r\n\r\nOPTIONS ..." start is 4 and four bytes go; a buffer of line ends alone
        // gives npos and is emptied.
        m_strInput.erase(0, start == std::string::npos ? m_strInput.size() : start);
        if (m_strInput.empty()) break;
        const int length = SipMessageLength((const uint8_t*)m_strInput.data(), (unsigned)m_strInput.size(),
                                            MAX_RECEIVED);
        // The partial message stays in m_strInput, and the next read appends to it.
        if (length == RTSP_MESSAGE_INCOMPLETE) break;
        if (length < 0) {
            // The stream cannot be followed past such a message: it is the connection's last.
            CSIPDevice* device = CSIPDevice::Current();
            if (length == RTSP_MESSAGE_TOO_LONG && device)
                device->RefuseTooLarge(&m_strInput[0], m_peer, this);
            else
                SIPLog(LOG_LVL_WARNING, "SIP connection closed: a message that cannot be framed");
            CloseConnection();
            return;
        }
        // The message is copied out and removed from the input before it is dispatched. The parser
        // writes NULs into its text, and the copy outlives the session should the handler delete
        // it.
        std::string message = m_strInput.substr(0, (size_t)length);
        m_strInput.erase(0, (size_t)length);
        CMonoClock::Now(&m_tsLastActivity);
        CSIPParser* parser = g_pfnCreateParser();
        const int result = ParseMessage(&message[0], parser);
        // A failed parse is dispatched too, with its result, so the device decides what becomes of
        // it. The parser and its header are valid only until the delete below.
        if (CSIPDevice* device = CSIPDevice::Current()) device->Dispatch(parser, result, m_peer, this);
        delete parser;
    }
    // Only a session that still exists may be written to; clearing the pointer keeps the
    // destructor from later marking a flag that has left the stack.
    if (!deleted) m_pDeleted = nullptr;
}

int CSIPSession::ParseMessage(char* text, CSIPParser* parser)
{
    return parser ? parser->Parse(text) : -1;
}

void CSIPSession::SetStatus(int code, CSIPHeader* response)
{
    if (!response) return;
    // In a response these two shared fields hold the status code and the reason phrase; in a
    // request they hold the method and the URI.
    response->m_nMethodOrStatus = code;
    response->m_strURIOrReason = CSIPStatusCode::GetReason(code);
}

int CSIPSession::SendResponse(CSIPHeader* response, CSDPHeader* body)
{
    return Send(response, body);
}

int CSIPSession::SendRequest(CSIPHeader* request, CSDPHeader* body)
{
    return Send(request, body);
}

int CSIPSession::Answer(const CSIPHeader* request, int code, int retryAfter)
{
    CSIPResponseHeader response;
    // The second argument is false for 100 alone, the one status whose To needs no tag under RFC
    // 3261.
    if (response.CopyForResponse(request, code != 100) != 0) return -1;
    SetStatus(code, &response);
    if (code == 405) response.SetHeader("Allow", AllowedMethods().c_str());
    if (retryAfter > 0) response.SetHeader("Retry-After", std::to_string(retryAfter).c_str());
    return SendResponse(&response, nullptr);
}

std::string CSIPSession::MessageText(CSIPHeader* header, CSDPHeader* body, CSIPWriter* writer)
{
    // One byte more than MAX_MESSAGE leaves room for the closing NUL. A message that does not fit
    // gives "", which Send turns into -1, so no cut-off message goes out.
    char text[MAX_MESSAGE + 1];
    CSIPWriter plain;
    if ((writer ? writer : &plain)->WriteMessage(header, body, text, sizeof(text)) != 0) {
        SIPLog(LOG_LVL_WARNING, "SIP message not sent: it is incomplete, holds a line break or exceeds %d bytes",
               MAX_MESSAGE);
        return "";
    }
    return text;
}

int CSIPSession::Send(CSIPHeader* header, CSDPHeader* body, CSIPWriter* writer)
{
    const std::string text = MessageText(header, body, writer);
    if (text.empty()) return -1;
    // Over UDP a request is sent again until answered, an answer kept for
    // the request's repeats.
    CSIPDevice* device = CSIPDevice::Current();
    // Noted before it is sent, and for UDP only: TCP does its own repeating. A message that could
    // not be written has already returned above and is never noted.
    if (device && !OverTCP()) device->Transactions().NoteSent(*header, text, m_peer);
    return SendText(text);
}

int CSIPSession::SendText(const std::string& text)
{
    if (text.empty()) return -1;
    // The order matters: the session's own connection first, then the connection that carries it,
    // and UDP only when it has neither.
    if (m_nTCPSock >= 0) return SendBytes(text.data(), text.size());
    if (!m_strConnection.empty()) {
        CSIPDevice* device = CSIPDevice::Current();
        // Looked up by name on each send, because the carrying session may have been deleted
        // meanwhile. If it is gone the result is -1, with no fallback to UDP. The inner SendText
        // goes no deeper, as that session has a socket of its own.
        CSIPSession* connection = device ? device->FindSession(m_strConnection) : nullptr;
        return connection && connection->m_nTCPSock >= 0 ? connection->SendText(text) : -1;
    }
    const ssize_t sent = sendto(m_nUDPSock, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, &m_peer.sa,
                                SocketAddressLength(m_peer));
    return sent == (ssize_t)text.size() ? 0 : -1;
}

int CSIPSession::SendBytes(const char* bytes, size_t length)
{
    // A direct send is tried only when nothing waits; otherwise these bytes would overtake older
    // ones and break up the message before them.
    if (m_strOutput.empty()) {
        const ssize_t sent = send(m_nTCPSock, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == (ssize_t)length) return 0;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        // Of 1000 bytes with 600 taken, the last 400 are queued and OnWritable sends them later. A
        // full socket buffer or an interrupted call counts as 0 taken.
        const size_t taken = sent > 0 ? (size_t)sent : 0;
        bytes += taken;
        length -= taken;
        m_env.Scheduler().EnableWriteHandler(m_nTCPSock, OnWritableS, this);
    }
    // A peer that reads nothing does not make the device hoard its answers.
    if (m_strOutput.size() + length > MAX_PENDING_OUTPUT) {
        SIPLog(LOG_LVL_WARNING, "SIP message not sent: the connection's peer is not reading");
        return -1;
    }
    m_strOutput.append(bytes, length);
    return 0;
}

void CSIPSession::OnWritableS(void* session, int)
{
    if (session) static_cast<CSIPSession*>(session)->OnWritable();
}

void CSIPSession::OnWritable()
{
    if (m_nTCPSock < 0) return;
    if (!m_strOutput.empty()) {
        const ssize_t sent = send(m_nTCPSock, m_strOutput.data(), m_strOutput.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // This may delete the session, hence the return straight after it.
            CloseConnection();
            return;
        }
        if (sent > 0) m_strOutput.erase(0, (size_t)sent);
    }
    // A socket with room is writable nearly all the time, so a handler left on with nothing to
    // send would keep waking the loop. SendBytes turns it on again when needed.
    if (m_strOutput.empty()) m_env.Scheduler().DisableWriteHandler(m_nTCPSock);
}

// Callers must return at once, since the session may no longer exist afterwards.
void CSIPSession::CloseConnection()
{
    CSIPDevice* device = CSIPDevice::Current();
    if (device && device->HasSession(this)) {
        device->RemoveSession(m_strName.c_str());   // deletes this session
        return;
    }
    // Not in a table: stop reading the dead connection at least.
    m_env.Scheduler().DisableReadHandler(m_nTCPSock);
    m_env.Scheduler().DisableWriteHandler(m_nTCPSock);
}

bool CSIPSession::Idle(const struct timespec& now) const
{
    // The session named "SIPUDPReceiver" and one with a call never count as idle, however long
    // they are silent.
    if (m_strName == "SIPUDPReceiver" || m_pClientSession) return false;
    const int64_t idle = CMonoClock::ToNs(now) - CMonoClock::ToNs(m_tsLastActivity);
    // Exactly 60 seconds already counts as idle. The limit is 60000000000 ns, too large for 32
    // bits, hence the 64-bit arithmetic.
    return idle >= (int64_t)IDLE_SECONDS * 1000000000LL;
}

int CSIPSession::IsIdle(const struct timespec& now)
{
    if (!Idle(now)) return 0;
    m_fEnded = 1;
    return 1;
}

bool CSIPSession::InDialog(const CSIPHeader& request) const
{
    // An empty stored Call-ID means no dialog; without this test a request lacking a Call-ID could
    // match a session without a call. Of To and From only the tags are compared, so a changed
    // display name does no harm.
    return !m_dialog.m_strCallID.empty() && request.m_strCallID == m_dialog.m_strCallID &&
           CSIPHeader::TagOf(request.m_strTo) == CSIPHeader::TagOf(m_dialog.m_strTo) &&
           CSIPHeader::TagOf(request.m_strFrom) == CSIPHeader::TagOf(m_dialog.m_strFrom);
}

int CSIPSession::OnOptionsRequest(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    if (!session || !request) return -1;
    // Built here rather than through Answer because a 200 to OPTIONS also carries Allow and
    // Accept.
    CSIPResponseHeader response;
    if (response.CopyForResponse(request, true) != 0) return -1;
    SetStatus(200, &response);
    response.SetHeader("Allow", AllowedMethods().c_str());
    response.SetHeader("Accept", "application/sdp");
    return session->SendResponse(&response, nullptr);
}

// ---- registration ----

namespace {

const char kConnecting[] = "Connecting to SIP Server";
// Written for every final refusal of the registration, not just for a 401.
const char kUnauthorized[] = "UNAUTHORIZED";
// Challenges answered again within one refresh when the server calls the
// nonce stale: a bound against a server that never stops.
const int kMaxChallengeAnswers = 4;

// The seconds the server granted: the Contact's expires, else Expires.
int GrantedSeconds(const CSIPHeader& response)
{
    const size_t at = response.m_strContact.find(";expires=");
    // 9 is the length of ";expires=", so "<sip:a@b>;expires=1800" gives 1800. Text that is no
    // number gives 0, which OnRegisterResponse treats as no grant.
    if (at != std::string::npos) return atoi(response.m_strContact.c_str() + at + 9);
    return response.m_nExpires;
}

} // namespace

int CSIPSession::Register(const char*, int, int expiry)
{
    CSIPDevice* device = CSIPDevice::Current();
    if (!device) return -1;
    // A new registration ends an earlier wish to unregister and forgets past failures. The server
    // and port arguments are not used; the addresses come from the device's registration.
    device->Registration().unregister = 0;
    device->Registration().failures = 0;
    return Reregister(expiry);
}

int CSIPSession::Unregister(const char*, int)
{
    CSIPDevice* device = CSIPDevice::Current();
    if (!device) return -1;
    SIPRegistration& reg = device->Registration();
    // Stays set until Register clears it, so a REGISTER sent in between, a challenge's answer
    // included, also asks for expiry 0.
    reg.unregister = 1;
    reg.challengesAnswered = 0;
    device->ScheduleRefresh(0);
    return SendRegister();
}

int CSIPSession::Reregister(int expiry)
{
    CSIPDevice* device = CSIPDevice::Current();
    if (!device || expiry <= 0) return -1;
    SIPRegistration& reg = device->Registration();
    reg.expiry = expiry;
    // The count of answered challenges runs per refresh, so each refresh may answer anew.
    reg.challengesAnswered = 0;
    if (reg.unregister) return SendRegister();
    // Its answer or its time-out brings the next REGISTER; should neither
    // ever come, it is due all the same.
    device->RefreshIn(CSIPDevice::TRANSACTION_MS / 1000 + CSIPDevice::RETRY_FIRST_SECONDS);
    const int result = SendRegister();
    if (result != 0) device->RegistrationFailed();
    return result;
}

int CSIPSession::SendRegister()
{
    CSIPDevice* device = CSIPDevice::Current();
    if (!device || device->UserName().empty()) return -1;
    SIPRegistration& reg = device->Registration();
    // Only the session named after the registration's Call-ID may send, which keeps all REGISTERs
    // in one dialog with one CSeq sequence.
    if (reg.callID != m_strName) return -1;
    const bool tcp = OverTCP();
    CSIPRequestHeader request;
    if (request.BuildStoredRequest(SIP_REGISTER, reg.uri.c_str(), reg.contact.c_str(), reg.to.c_str(),
                                   reg.from.c_str(), reg.callID.c_str(), reg.cseq, device->GetLocalAddress(),
                                   CSIPDevice::GetLocalPort(tcp), tcp) != 0)
        return -1;
    // Expires 0 asks the server to remove the binding (RFC 3261 section 10.2.2).
    request.m_nExpires = reg.unregister ? 0 : reg.expiry;
    // The last challenge is kept, so a refresh carries credentials at once instead of waiting to
    // be challenged. The digest covers the same URI as the request line, so both take reg.uri.
    if (reg.challenge.status) {
        std::string authorization;
        if (BuildAuthorization(&reg.challenge, device->UserName().c_str(), device->Password().c_str(), "REGISTER",
                               reg.uri.c_str(), &authorization) != 0)
            return -1;
        request.SetHeader(reg.challenge.status == 407 ? "Proxy-Authorization" : "Authorization",
                          authorization.c_str());
    }
    // Stored before sending, since OnRegisterResponse accepts only an answer with this number.
    reg.cseq = request.m_nCSeq;
    WriteRegisterStatus(kConnecting);
    // One REGISTER at a time (RFC 3261 section 10.2): the one before is not sent again.
    device->Transactions().Cancel(reg.callID, SIP_REGISTER);
    // Must follow the cancel: Send notes the new request under the same Call-ID and method, so the
    // other order would cancel the new REGISTER.
    return SendRequest(&request, nullptr);
}

int CSIPSession::OnRegisterResponse(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* response = parser ? parser->Header() : nullptr;
    CSIPDevice* device = CSIPDevice::Current();
    if (!session || !response || !device) return -1;
    SIPRegistration& reg = device->Registration();
    // Only the answer to the REGISTER last sent counts.
    if (response->m_strCallID != reg.callID || response->m_nCSeq != reg.cseq) return -1;
    const int code = response->m_nMethodOrStatus;
    // A provisional answer decides nothing; the final one is still to come.
    if (code < 200) return 0;
    if (code < 300) {
        if (reg.unregister) {
            WriteRegisterStatus("UNREGISTERED");
            return 0;
        }
        session->ForwardServerTime(*response);
        WriteRegisterStatus("OK");
        const int granted = GrantedSeconds(*response);
        // The shorter time wins. Having asked for 3600, a grant of 1800 gives 1800, while 7200, 0
        // or a negative value gives 3600.
        device->RegistrationGranted(granted > 0 && granted < reg.expiry ? granted : reg.expiry);
        return 0;
    }
    // Every way the registration fails below is logged, said in the status
    // file and tried again soon.
    const char* refusal = nullptr;
    SIPChallenge challenge;
    // In this chain refusal stays null when the challenge can be answered, is "" when the reason
    // was already logged, and otherwise holds the text to log below.
    if (code != 401 && code != 407) {
        SIPLog(LOG_LVL_WARNING, "SIP server refused the registration: %d", code);
        refusal = "";
    } else if (ParseChallenge(response->GetHeader(code == 401 ? "www-authenticate" : "proxy-authenticate"),
                              &challenge) != 0) {
        refusal = "its challenge cannot be read (no Digest realm and nonce)";
    } else if (!ChallengeAlgorithmKnown(challenge)) {
        SIPLog(LOG_LVL_WARNING, "SIP server asks for the digest algorithm %.64s, which the device lacks",
               challenge.algorithm.c_str());
        refusal = "";
    } else if (reg.challengesAnswered > 0 && (!challenge.stale || reg.challengesAnswered >= kMaxChallengeAnswers)) {
        // A second challenge within one refresh means the credentials were
        // refused, unless the server only calls the nonce stale.
        refusal = "it refused the device's credentials";
    } else if (device->Password().empty()) {
        refusal = "the device has no password to answer its challenge with";
    }
    if (refusal) {
        if (*refusal) SIPLog(LOG_LVL_WARNING, "SIP server's %d to the registration: %s", code, refusal);
        WriteRegisterStatus(kUnauthorized);
        device->RegistrationFailed();
        return -1;
    }
    // The status marks the challenge as present and later chooses between Authorization and
    // Proxy-Authorization.
    challenge.status = code;
    reg.challenge = challenge;
    // The first challenge finds 0 and is answered. A second is answered only if stale, and so on
    // up to four answers; a fifth challenge is refused.
    ++reg.challengesAnswered;
    // Calls SendRegister and not Reregister, which would reset the count and let a refusing server
    // keep the exchange going without end.
    if (session->SendRegister() == 0) return 0;
    device->RegistrationFailed();
    return -1;
}

void CSIPSession::ForwardServerTime(const CSIPHeader& response)
{
    char text[32];
    // A Date that does not format into the buffer is dropped without a log entry, and the
    // registration still counts as granted.
    if (FormatServerTime(response.GetHeader("date"), text, sizeof(text)) != 0) return;
    CSIPVeltranoInterace* server = m_pManager ? m_pManager->m_pInterface : nullptr;
    if (server) server->ForwardTimeSync(text);
}
