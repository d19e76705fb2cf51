/*
 * Plays the server end of a protocol with one request per connection, on a background thread.
 * Start binds the port and launches Run, which accepts one client at a time and passes it to
 * Serve. Serve reads and records the request, then sends a reply and closes, or in silent mode
 * keeps the connection open. The recorded requests are shared with the test's thread under
 * m_mutex.
 */
#include "TestDDNSServer.h"
#include "OpenSSLTool.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

uint32_t U32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void PutU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

bool ReadFull(int fd, unsigned char* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // The 3000 ms limit is for one wait, not for the whole read. A timeout, an error or a
        // close by the peer fails the read even if part of the bytes came.
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return false;
        ssize_t r = recv(fd, buf + done, n - done, 0);
        if (r <= 0) return false;
        done += (size_t)r;
    }
    return true;
}

} // namespace

CTestDDNSServer::CTestDDNSServer(const std::string& key, const std::string& iv)
    : m_strKey(key), m_strIV(iv), m_strToken("tok-0123456789a"), m_strReplyCommand("002"), m_nNextReply(0),
      m_fSilent(false), m_nSplitMs(0), m_nListen(-1), m_fStop(false)
{
}

CTestDDNSServer::~CTestDDNSServer()
{
    Stop();
}

int CTestDDNSServer::Start()
{
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(9002);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_nListen, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(m_nListen, 16) != 0) {
        close(m_nListen);
        m_nListen = -1;
        return -1;
    }
    m_thread = std::thread(&CTestDDNSServer::Run, this);
    return 0;
}

void CTestDDNSServer::Stop()
{
    // The join comes before the closes because the thread uses m_nListen and m_vHeld without a
    // lock. An idle Run sees the flag within about 50 ms; a request being served is finished
    // first.
    m_fStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_nListen >= 0) close(m_nListen);
    m_nListen = -1;
    for (int fd : m_vHeld) close(fd);
    m_vHeld.clear();
}

std::vector<CTestDDNSServer::Request> CTestDDNSServer::Requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vRequests;
}

void CTestDDNSServer::Run()
{
    while (!m_fStop) {
        struct pollfd p = {m_nListen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) Serve(fd);
    }
}

void CTestDDNSServer::Serve(int fd)
{
    unsigned char hdr[8];
    if (!ReadFull(fd, hdr, sizeof(hdr))) {
        close(fd);
        return;
    }
    Request req;
    req.command.assign((const char*)hdr + 4, 3);
    req.flag = hdr[7];
    req.plain.assign(hdr, hdr + 8);
    req.wireSize = 8;
    // The length field counts what follows it, with the body at its plain size: 20 gives 20 + 4 -
    // 8 = 16 body bytes.
    size_t plainBody = U32(hdr) + 4 - 8;
    if (req.command != "006" && plainBody > 0) {
        // Padding adds 1 to 8 bytes to fill the last 8-byte block, so 16 plain bytes travel as (16
        // / 8 + 1) * 8 = 24.
        size_t wireBody = req.flag ? (plainBody / 8 + 1) * 8 : plainBody;
        std::vector<unsigned char> body(wireBody);
        if (wireBody > 1024 || !ReadFull(fd, body.data(), wireBody)) {
            close(fd);
            return;
        }
        req.wireSize += wireBody;
        std::vector<unsigned char> plain = req.flag ? OpenSSLBlowfish(false, m_strKey, m_strIV, body) : body;
        req.plain.insert(req.plain.end(), plain.begin(), plain.end());
    }
    {
        // Recorded before the reply goes out, so a client that has its answer can rely on the
        // request being in Requests().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vRequests.push_back(req);
    }
    if (m_fSilent) {
        // Kept open so that the client meets silence and not a close.
        m_vHeld.push_back(fd);
        return;
    }

    std::vector<unsigned char> body;
    bool encrypt = true;
    std::string command = m_strReplyCommand;
    if (req.command == "006") {
        body.assign(16, 0);
        memcpy(body.data(), m_strToken.data(), m_strToken.size() < 16 ? m_strToken.size() : 16);
        command = "006";
    } else {
        Reply r = m_nNextReply < m_vReplies.size() ? m_vReplies[m_nNextReply++] : Reply{0, "", true};
        body.assign(4 + r.text.size() + 1, 0);
        PutU32(body.data(), (uint32_t)r.status);
        memcpy(body.data() + 4, r.text.data(), r.text.size());
        encrypt = r.encrypt;
    }
    unsigned char out[8];
    // The length again ignores padding: status 4, text "ab" and its zero byte make a body of 7, so
    // the field holds 8 + 7 - 4 = 11 although 8 enciphered bytes follow.
    PutU32(out, (uint32_t)(8 + body.size() - 4));
    memcpy(out + 4, command.data(), 3);
    out[7] = encrypt ? 1 : 0;
    std::vector<unsigned char> wire(out, out + 8);
    std::vector<unsigned char> tail = encrypt ? OpenSSLBlowfish(true, m_strKey, m_strIV, body) : body;
    wire.insert(wire.end(), tail.begin(), tail.end());
    size_t first = m_nSplitMs > 0 ? 8 : wire.size();
    send(fd, wire.data(), first, MSG_NOSIGNAL);
    if (first < wire.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_nSplitMs));
        send(fd, wire.data() + first, wire.size() - first, MSG_NOSIGNAL);
    }
    close(fd);
}
