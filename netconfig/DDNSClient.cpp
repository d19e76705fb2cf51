/*
 * Registers and updates a host name at a dynamic-DNS service over TCP. Update and Register each
 * begin with Hello, which finds the service's address and fetches a token; they then build a
 * fixed-size request around it and pass it to SendRequest. Each message travels on a connection of
 * its own. Receive takes over the socket and closes it, so callers close it themselves only when
 * they fail before that. SetIdentity comes first, since the requests copy its fields. Abort ends a
 * wait in Connect, SendAll or Receive through an eventfd.
 */
#include "DDNSClient.h"
#include "MonoClock.h"
#include "NetUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clears a request and writes its header: the length field counts the plain
// message less 4, and the body goes enciphered.
template <class R>
void PutHeader(R* req, const char* command)
{
    // Zeroing comes first because PutText copies only the characters and relies on these zeros for
    // its padding.
    memset(req, 0, sizeof(*req));
    CDDNSReply::PutU32(req->header.length, (uint32_t)(sizeof(*req) - 4));
    memcpy(req->header.command, command, 3);
    // SendRequest reads this flag to decide whether to encipher the body.
    req->header.flag = 1;
}

// A text field: at most N - 1 characters, NUL-padded.
template <size_t N>
void PutText(char (&field)[N], const char* text)
{
    size_t n = text ? strnlen(text, N - 1) : 0;
    memcpy(field, text, n);
}

template <size_t N>
void CopyText(char (&field)[N], const char* text)
{
    snprintf(field, N, "%s", text ? text : "");
}

} // namespace

DDNSService DDNSService::Defaults()
{
    DDNSService s;
    s.host = "ddns.orvix.example";
    s.domain = ".orvix.example";
    s.key = "Orv1x7k";
    s.iv = "iv0rvx1";
    return s;
}

CDDNSClient::CDDNSClient(const DDNSService& service)
    : m_service(service), m_cipher(m_key, m_iv), m_uIdentity(1), m_uWebPort(80),
      m_nWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    memset(&m_helloReply, 0, sizeof(m_helloReply));
    memset(&m_lastReply, 0, sizeof(m_lastReply));
    m_szMAC[0] = m_szFullHost[0] = m_szVersion[0] = m_szModelName[0] = '\0';
    m_szRegToken[0] = m_szServiceAddr[0] = '\0';
    // m_cipher was given pointers to these arrays and reads them only when it runs, so filling
    // them here is early enough. A short key or IV is padded with zeros, a long one cut.
    memset(m_key, 0, sizeof(m_key));
    memset(m_iv, 0, sizeof(m_iv));
    memcpy(m_key, service.key.data(), service.key.size() < sizeof(m_key) ? service.key.size() : sizeof(m_key));
    memcpy(m_iv, service.iv.data(), service.iv.size() < sizeof(m_iv) ? service.iv.size() : sizeof(m_iv));
    // The hello is a header alone, flagged although it has no body.
    memset(&m_hello, 0, sizeof(m_hello));
    CDDNSReply::PutU32(m_hello.length, sizeof(m_hello) - 4);
    memcpy(m_hello.command, "006", 3);
    m_hello.flag = 1;
}

CDDNSClient::~CDDNSClient()
{
    // The key and IV do not outlive the client in memory.
    volatile unsigned char* k = m_key;
    for (size_t i = 0; i < sizeof(m_key); ++i) k[i] = 0;
    volatile unsigned char* v = m_iv;
    for (size_t i = 0; i < sizeof(m_iv); ++i) v[i] = 0;
    if (m_nWakeFd >= 0) close(m_nWakeFd);
}

void CDDNSClient::SetIdentity(const char* mac, const char* hostname, const char* version, const char* model,
                              uint8_t identity)
{
    CopyText(m_szMAC, mac);
    // The domain is appended as it stands, so it has to bring its own dot: "unit" with
    // ".d.example" gives "unit.d.example". A longer result is cut to the buffer.
    snprintf(m_szFullHost, sizeof(m_szFullHost), "%s%s", hostname ? hostname : "", m_service.domain.c_str());
    CopyText(m_szVersion, version);
    CopyText(m_szModelName, model);
    m_uIdentity = identity;
}

// Makes the eventfd readable, which ends the poll in Wait. Wait does not read the counter back, so
// later waits end as well.
void CDDNSClient::Abort()
{
    uint64_t one = 1;
    if (m_nWakeFd >= 0 && write(m_nWakeFd, &one, sizeof(one)) < 0) {
        // The counter is already set: the exchange ends anyway.
    }
}

// 1 when the socket has something to report, errors and hang-ups included, 0 on timeout, -1 on
// failure or abort. An abort wins over a ready socket.
int CDDNSClient::Wait(int sock, short events, int ms)
{
    struct pollfd fds[2] = {{sock, events, 0}, {m_nWakeFd, POLLIN, 0}};
    for (;;) {
        int rc = poll(fds, m_nWakeFd >= 0 ? 2 : 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN)) return -1;
        if (rc == 0) return 0;
        return 1;
    }
}

int CDDNSClient::Connect()
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PORT);
    if (inet_pton(AF_INET, m_szServiceAddr, &addr.sin_addr) != 1) return -1;

    int sock = OpenSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    if (sock < 0) return -1;
    if (connect(sock, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (errno != EINPROGRESS || Wait(sock, POLLOUT, WAIT_SEC * 1000) != 1 ||
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(sock);
            return -1;
        }
    }
    return sock;
}

int CDDNSClient::SendAll(int sock, const unsigned char* data, int len)
{
    int done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process. send may take only part of the data, so done moves on by what went out.
        ssize_t n = send(sock, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (int)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (Wait(sock, POLLOUT, WAIT_SEC * 1000) != 1) return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

int CDDNSClient::Receive(int sock, unsigned char* buf)
{
    // One deadline covers the whole reply, so a service that sends a byte at a time cannot stretch
    // it.
    const int64_t deadline = CMonoClock::NowNs() + (int64_t)REPLY_WAITS * WAIT_SEC * 1000000000LL;
    int want = HEADER, have = 0;
    while (have < want) {
        int64_t leftMs = (deadline - CMonoClock::NowNs()) / 1000000;
        // A timeout of Wait (0) goes on to recv, which reports EAGAIN and brings the loop back to
        // the deadline check; a negative result, such as an abort, ends the loop at once.
        if (leftMs <= 0 || Wait(sock, POLLIN, leftMs < WAIT_SEC * 1000 ? (int)leftMs : WAIT_SEC * 1000) < 0) break;
        ssize_t n = recv(sock, buf + have, want - have, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        have += (int)n;
        // The header says how long the whole message is.
        if (have == HEADER && want == HEADER) {
            want = CDDNSReply::WireSize(buf);
            if (want < 0) break;
        }
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return have == want ? have : -1;
}

int CDDNSClient::Hello()
{
    // The address is looked up once and kept, so later calls go straight to connecting.
    if (!m_szServiceAddr[0]) {
        struct addrinfo* res = nullptr;
        int rc = m_service.host.empty() ? EAI_NONAME : GetHostAddrInfo(m_service.host.c_str(), &res);
        if (rc != 0) {
            fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
            return -1;
        }
        for (struct addrinfo* ai = res; ai && !m_szServiceAddr[0]; ai = ai->ai_next) {
            // Connect uses IPv4 only, so the first IPv4 result is taken.
            if (ai->ai_family == AF_INET)
                inet_ntop(AF_INET, &((struct sockaddr_in*)ai->ai_addr)->sin_addr, m_szServiceAddr,
                          sizeof(m_szServiceAddr));
        }
        freeaddrinfo(res);
        if (!m_szServiceAddr[0]) return -1;
    }
    int sock = Connect();
    if (sock < 0) return -1;
    if (SendAll(sock, (const unsigned char*)&m_hello, sizeof(m_hello)) != 0) {
        close(sock);
        return -1;
    }
    unsigned char buf[CDDNSReply::WIRE_MAX + 1];
    int n = Receive(sock, buf);
    return n < 0 ? -1 : CDDNSReply::ParseHello(m_cipher, buf, n, &m_helloReply);
}

template <class R>
void CDDNSClient::PutIdentity(R* req)
{
    PutText(req->mac, m_szMAC);
    PutText(req->version, m_szVersion);
    PutText(req->model, m_szModelName);
    CDDNSReply::PutU32(req->webPort, m_uWebPort);
    req->identity = m_uIdentity;
}

void CDDNSClient::BuildUpdate(DDNSUpdateRequest* req)
{
    PutHeader(req, "001");
    PutText(req->token, m_helloReply.token);
    PutIdentity(req);
}

void CDDNSClient::BuildRegister(DDNSRegisterRequest* req)
{
    PutHeader(req, "003");
    // The registration token is kept apart because the next hello refills m_helloReply, while
    // BuildFollowUp still needs this one.
    memset(m_szRegToken, 0, sizeof(m_szRegToken));
    memcpy(m_szRegToken, m_helloReply.token, strnlen(m_helloReply.token, sizeof(req->token) - 1));
    PutText(req->token, m_szRegToken);
    PutText(req->host, m_szFullHost);
    PutIdentity(req);
}

void CDDNSClient::BuildFollowUp(DDNSFollowUpRequest* req)
{
    PutHeader(req, "004");
    PutText(req->token, m_szRegToken);
    PutText(req->mac, m_szMAC);
    PutText(req->text, m_lastReply.text);
}

int CDDNSClient::Update()
{
    if (Hello() != 0) return RESULT_FAILED;
    DDNSUpdateRequest req;
    BuildUpdate(&req);
    return SendRequest((unsigned char*)&req, sizeof(req));
}

int CDDNSClient::Register()
{
    if (Hello() != 0) return RESULT_FAILED;
    DDNSRegisterRequest req;
    BuildRegister(&req);
    return SendRequest((unsigned char*)&req, sizeof(req));
}

int CDDNSClient::UpdateWithFollowUps()
{
    int status = Update();
    // A positive status is the number of follow-ups to send, capped at MAX_FOLLOWUPS; 0 or less
    // sends none. Each follow-up carries the text of m_lastReply, which ReadReply refills in
    // between, and its own result is ignored.
    int count = status > MAX_FOLLOWUPS ? (int)MAX_FOLLOWUPS : status;
    for (int i = 0; i < count; ++i) {
        DDNSFollowUpRequest req;
        BuildFollowUp(&req);
        SendRequest((unsigned char*)&req, sizeof(req));
    }
    return 0;
}

int CDDNSClient::SendRequest(unsigned char* request, int plainSize)
{
    // The upper bound keeps the copy and the padded ciphertext within wire.
    if (!request || plainSize < HEADER || plainSize > REQUEST_MAX) return RESULT_FAILED;
    int sock = Connect();
    if (sock < 0) return RESULT_FAILED;
    unsigned char wire[REQUEST_MAX + CBlowfishCipher::BLOCK];
    memcpy(wire, request, HEADER);
    int len = plainSize;
    // Byte 7 is the header flag. The header itself stays plain and keeps the length of the plain
    // message; only the body grows, so 40 bytes become 48.
    if (request[7] == 1) {
        int c = m_cipher.Encrypt(request + HEADER, plainSize - HEADER, wire + HEADER);
        if (c < 0) {
            close(sock);
            return RESULT_FAILED;
        }
        len = HEADER + c;
    } else {
        memcpy(wire + HEADER, request + HEADER, plainSize - HEADER);
    }
    if (SendAll(sock, wire, len) != 0) {
        close(sock);
        return RESULT_FAILED;
    }
    return ReadReply(sock);
}

int CDDNSClient::ReadReply(int sock)
{
    unsigned char buf[CDDNSReply::WIRE_MAX + 1];
    int n = Receive(sock, buf);
    int32_t status;
    if (n < 0 || CDDNSReply::ParseStatus(m_cipher, buf, n, &m_lastReply, &status) != 0) return RESULT_FAILED;
    return status;
}
