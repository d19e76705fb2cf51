/*
 * Implements the socket, address and network helpers that the engine tests share. CUdpReceiver
 * binds in its constructor and reads the port back, and a failure leaves the descriptor at -1. The
 * network helpers change the interfaces and routes of the namespace they run in, so they belong
 * inside a test's own one.
 */
#include "EngineTestUtil.h"
#include "SysExec.h"
#include "TestNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

// One value for the process, because the engine's clock hooks are plain function pointers with no
// object to read from.
TimeValue CManualClock::sm_now;

CUdpReceiver::CUdpReceiver(int family, uint16_t port, const char* address) : m_nFd(-1), m_uPort(0)
{
    m_nFd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_nFd < 0) return;
    // Only a port named may be shared: with reuse, the system may give a
    // port it picks to two receivers at once.
    int one = 1;
    if (port != 0) setsockopt(m_nFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = (struct sockaddr_in*)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address ? address : "127.0.0.1", &a->sin_addr);
        len = sizeof(*a);
    } else {
        auto* a = (struct sockaddr_in6*)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address ? address : "::1", &a->sin6_addr);
        len = sizeof(*a);
    }
    if (bind(m_nFd, (struct sockaddr*)&ss, len) != 0) {
        close(m_nFd);
        m_nFd = -1;
        return;
    }
    len = sizeof(ss);
    getsockname(m_nFd, (struct sockaddr*)&ss, &len);
    // The port lies at the same offset in the IPv4 and IPv6 address records, so this one cast
    // serves both families.
    m_uPort = ntohs(((struct sockaddr_in*)&ss)->sin_port);
}

CUdpReceiver::~CUdpReceiver()
{
    if (m_nFd >= 0) close(m_nFd);
}

std::string CUdpReceiver::Receive(int timeoutMs)
{
    struct pollfd p = {m_nFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[65536];
    ssize_t n = recv(m_nFd, buf, sizeof(buf), MSG_DONTWAIT);
    // An empty datagram and a failed read also give "", so a caller cannot tell them from a
    // time-out.
    return n > 0 ? std::string(buf, n) : "";
}

int CUdpReceiver::JoinGroup(const char* group)
{
    struct ip_mreq req = {};
    inet_pton(AF_INET, group, &req.imr_multiaddr);
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(m_nFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) == 0 ? 0 : -1;
}

SocketAddress TestAddr(const char* text, uint16_t port)
{
    SocketAddress a{};
    StrToSockAddr(text, &a.sa);
    SetSockAddrPort(port, &a.sa);
    return a;
}

bool IsCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool HasNoDelay(int fd)
{
    int on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

uint16_t FreeUdpPort(int family)
{
    // The probe closes its socket on return, which frees the port but does not reserve it.
    CUdpReceiver probe(family);
    return probe.Port();
}

int RunIp(std::initializer_list<const char*> args)
{
    std::vector<const char*> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program's argument array must end with a null pointer.
    argv.push_back(nullptr);
    return CSysExec::Run(argv.data()) == 0 ? 0 : -1;
}

int LayOutEth0(bool withAddresses)
{
    if (CTestNamespace::AddEth0() != 0) return -1;
    if (!withAddresses) return 0;
    if (RunIp({"addr", "add", "192.0.2.1/24", "dev", "eth0"}) != 0) return -1;
    // With nodad the address skips duplicate address detection and can be bound at once.
    if (RunIp({"-6", "addr", "add", "2001:db8::1/64", "dev", "eth0", "nodad"}) != 0) return -1;
    return RunIp({"route", "add", "224.0.0.0/4", "dev", "eth0"});
}
