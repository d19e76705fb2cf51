#include "SIPSession.h"

#include "MonoClock.h"
#include "Messages.h"
#include "SIPDevice.h"
#include "SIPLog.h"
#include "SIPStatusCode.h"
#include "SIPWriter.h"
#include "engine/RtspFraming.h"
#include "engine/SocketHelpers.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

CFuncMap<std::string, SIPHandler>& SIPHandlers()
{
    static CFuncMap<std::string, SIPHandler> handlers;
    return handlers;
}

void InitSIPHandlers()
{
    CFuncMap<std::string, SIPHandler>& handlers = SIPHandlers();
    handlers.m_map.clear();
    handlers.AddFunc("OPTIONS_Request", &CSIPSession::OnOptionsRequest);
}

std::string AllowedMethods()
{
    std::string allow;
    const auto& handlers = SIPHandlers().m_map;
    for (int m = SIP_REGISTER; m <= SIP_METHOD_LAST; ++m) {
        const std::string name = GetMethodName(m);
        if (m != SIP_ACK && handlers.find(name + "_Request") == handlers.end()) continue;
        allow += (allow.empty() ? "" : ", ") + name;
    }
    return allow;
}

CSIPSession::CSIPSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock, const SocketAddress* peer,
                         CSDPManager* manager)
    : m_nLocalVideoPort(0), m_nLocalAudioPort(0), m_nVideoStream(0), m_pStream(nullptr), m_pClientSession(nullptr),
      m_fClosedByPeer(0), m_fClientClosing(0), m_fEnded(0), m_env(env), m_nTCPSock(tcpSock),
      m_nUDPSock(tcpSock >= 0 ? -1 : udpSock), m_peer(), m_strName(name ? name : ""), m_pManager(manager),
      m_tsLastActivity(), m_pDeleted(nullptr)
{
    if (peer) m_peer = *peer;
    if (m_nTCPSock >= 0) m_env.Scheduler().EnableReadHandler(m_nTCPSock, OnReadableS, this);
    CMonoClock::Now(&m_tsLastActivity);
}

CSIPSession::~CSIPSession()
{
    if (m_pDeleted) *m_pDeleted = true;
    if (m_nTCPSock >= 0) {
        m_env.Scheduler().DisableReadHandler(m_nTCPSock);
        m_env.Scheduler().DisableWriteHandler(m_nTCPSock);
        close(m_nTCPSock);
    }
}

int CSIPSession::Keepalive(const char*, int, const char*, int)
{
    return -1;
}

int CSIPSession::Alarm(const char*, int, int)
{
    return -1;
}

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
            CMonoClock::Now(&m_tsLastActivity);
            return it->second(this, parser);   // may delete this session
        }
    }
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
    struct timeval noWait = {0, 0};
    const int n = readSocket(m_env, m_nTCPSock, buffer, sizeof(buffer), from, &noWait);
    if (n < 0) {
        CloseConnection();
        return;
    }
    if (n == 0) return;
    m_strInput.append((const char*)buffer, (size_t)n);

    bool deleted = false;
    m_pDeleted = &deleted;
    while (!deleted) {
        // CR LF between messages are keep-alives (RFC 5626 section 3.5.1).
        const size_t start = m_strInput.find_first_not_of("\r\n");
        m_strInput.erase(0, start == std::string::npos ? m_strInput.size() : start);
        if (m_strInput.empty()) break;
        const int length = SipMessageLength((const uint8_t*)m_strInput.data(), (unsigned)m_strInput.size(),
                                            MAX_TCP_MESSAGE);
        if (length == RTSP_MESSAGE_INCOMPLETE) break;
        if (length < 0) {
            SIPLog(LOG_LVL_WARNING, "SIP connection closed: a message that cannot be framed");
            CloseConnection();
            return;
        }
        std::string message = m_strInput.substr(0, (size_t)length);
        m_strInput.erase(0, (size_t)length);
        CSIPParser* parser = g_pfnCreateParser();
        const int result = ParseMessage(&message[0], parser);
        if (CSIPDevice* device = CSIPDevice::Current()) device->Dispatch(parser, result, m_peer, this);
        delete parser;
    }
    if (!deleted) m_pDeleted = nullptr;
}

int CSIPSession::ParseMessage(char* text, CSIPParser* parser)
{
    return parser ? parser->Parse(text) : -1;
}

void CSIPSession::SetStatus(int code, CSIPHeader* response)
{
    if (!response) return;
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

int CSIPSession::Answer(const CSIPHeader* request, int code)
{
    CSIPResponseHeader response;
    if (response.CopyForResponse(request, code != 100) != 0) return -1;
    SetStatus(code, &response);
    if (code == 405) response.SetHeader("Allow", AllowedMethods().c_str());
    return SendResponse(&response, nullptr);
}

int CSIPSession::Send(CSIPHeader* header, CSDPHeader* body)
{
    char text[MAX_MESSAGE + 1];
    CSIPWriter writer;
    if (writer.WriteMessage(header, body, text, sizeof(text)) != 0) {
        SIPLog(LOG_LVL_WARNING, "SIP message not sent: it is incomplete, holds a line break or exceeds %d bytes",
               MAX_MESSAGE);
        return -1;
    }
    const size_t length = strlen(text);
    if (m_nTCPSock >= 0) return SendBytes(text, length);
    const ssize_t sent = sendto(m_nUDPSock, text, length, MSG_DONTWAIT | MSG_NOSIGNAL, &m_peer.sa,
                                SocketAddressLength(m_peer));
    return sent == (ssize_t)length ? 0 : -1;
}

int CSIPSession::SendBytes(const char* bytes, size_t length)
{
    if (m_strOutput.empty()) {
        const ssize_t sent = send(m_nTCPSock, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == (ssize_t)length) return 0;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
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
            CloseConnection();
            return;
        }
        if (sent > 0) m_strOutput.erase(0, (size_t)sent);
    }
    if (m_strOutput.empty()) m_env.Scheduler().DisableWriteHandler(m_nTCPSock);
}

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

int CSIPSession::IsIdle(const struct timespec& now)
{
    if (m_strName == "SIPUDPReceiver" || m_pClientSession) return 0;
    const int64_t idle = CMonoClock::ToNs(now) - CMonoClock::ToNs(m_tsLastActivity);
    if (idle < (int64_t)IDLE_SECONDS * 1000000000LL) return 0;
    m_fEnded = 1;
    return 1;
}

int CSIPSession::OnOptionsRequest(CSIPSession* session, CSIPParser* parser)
{
    CSIPHeader* request = parser ? parser->Header() : nullptr;
    if (!session || !request) return -1;
    CSIPResponseHeader response;
    if (response.CopyForResponse(request, true) != 0) return -1;
    SetStatus(200, &response);
    response.SetHeader("Allow", AllowedMethods().c_str());
    response.SetHeader("Accept", "application/sdp");
    return session->SendResponse(&response, nullptr);
}
