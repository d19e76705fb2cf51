/*
 * Wraps the system's socket calls for the network objects and puts the reason for many failures
 * into the environment's result message. Opening a socket creates it, sets address reuse and other
 * options, then binds it to the wildcard address; a step that fails closes the socket again. Reads
 * wait in poll before recvfrom, and the exact-length read loops over the single one. Looking up
 * the device's own address also seeds the random generator, so the first lookup affects later
 * random numbers. The address caches, the seed flag and the static text buffers are shared by all
 * callers.
 */
#include "SocketHelpers.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

int IPv4Only = 1;
int ReuseAddress = 1;

namespace {

const char* const OWN_INTERFACE = "eth0";

// Binds to the wildcard address of the family; IPv6 with the scope of "eth0".
int BindWildcard(int sock, int family, uint16_t portNetOrder)
{
    SocketAddress addr{};
    if (family == AF_INET) {
        addr.in4.sin_family = AF_INET;
        addr.in4.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.in4.sin_port = portNetOrder;
    } else {
        addr.in6.sin6_family = AF_INET6;
        addr.in6.sin6_addr = in6addr_any;
        addr.in6.sin6_port = portNetOrder;
        addr.in6.sin6_scope_id = if_nametoindex(OWN_INTERFACE);
    }
    // The length has to fit the family in use, so it is taken from the filled-in address and not
    // from the size of the union.
    return bind(sock, &addr.sa, SocketAddressLength(addr));
}

// Reports a failed bind (message first: closing changes errno) and closes.
int FailBind(UsageEnvironment& env, int sock, NetPort port)
{
    char text[64];
    snprintf(text, sizeof(text), "bind() error (port number: %d): ", (int)port.HostOrder());
    env.SetErrorText(text);
    close(sock);
    return -1;
}

bool SetReuse(UsageEnvironment& env, int sock)
{
    // The switch is read here, once for each new socket, so a ReuseOffScope affects just the
    // sockets opened while it lives. Reuse has to be set before the bind, which is when the system
    // looks at it.
    int reuse = ReuseAddress;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
        env.SetErrorText("setsockopt(SO_REUSEADDR) error: ");
        close(sock);
        return false;
    }
    return true;
}

// An empty datagram is data; an empty read of a stream socket is its end.
bool IsStreamSocket(int sock)
{
    int type = 0;
    socklen_t len = sizeof(type);
    return getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// Gives the port in network byte order. 0 stands both for a socket that is not bound yet and for a
// failed getsockname; LocalPortOf tells them apart by binding and asking again.
uint16_t BoundPort(int sock)
{
    SocketAddress addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(sock, &addr.sa, &len) != 0) return 0;
    return addr.in4.sin_port;   // bytes 2-3 in either family
}

unsigned GrowBuffer(UsageEnvironment& env, int option, int sock, unsigned requestedSize)
{
    unsigned current = getBufferSize(env, option, sock);
    // Each refusal moves the request halfway down to the current size: with 200 in force and 1000
    // wanted it tries 1000, 600, 400, 300 and so on. Integer division takes 201 to 200, which ends
    // the loop.
    while (requestedSize > current) {
        int size = (int)requestedSize;
        // The accepted request is returned as asked, without reading back what the system made of
        // it.
        if (setsockopt(sock, SOL_SOCKET, option, &size, sizeof(size)) >= 0) return requestedSize;
        requestedSize = (requestedSize + current) / 2;
    }
    return getBufferSize(env, option, sock);
}

std::atomic<bool> s_fSeeded{false};

// Seeds the generator unless it was seeded already: seeding it again from
// the clock starts the sequence over, and a stream made later may then get
// the SSRC of an earlier one.
void SeedFromClock(uint32_t extra)
{
    if (s_fSeeded.load()) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    // seedRandom sets s_fSeeded, so a seed given by any caller also stops later seeding from the
    // clock.
    seedRandom((unsigned)(now.tv_sec ^ now.tv_usec) ^ extra);
}

} // namespace

int AcceptStreamConnection(int listenSock, SocketAddress* from, bool makeNonBlocking)
{
    SocketAddress ignored;
    SocketAddress* address = from != nullptr ? from : &ignored;
    *address = SocketAddress{};
    socklen_t length = sizeof(*address);
    int sock = AcceptSocket(listenSock, &address->sa, &length, makeNonBlocking ? SOCK_NONBLOCK : 0);
    if (sock < 0) return -1;
    int one = 1;
    // The result is not checked: a connection without this option still works, only with more
    // delay.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return sock;
}

int WaitForSocket(int sock, short events, int timeoutMs)
{
    struct pollfd wait = {sock, events, 0};
    int ready = poll(&wait, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready <= 0) return ready;
    // May hold POLLERR, POLLHUP or POLLNVAL although they were not asked for, so callers must test
    // for the bit they want and not just for a positive value.
    return wait.revents;
}

// SetReuse and FailBind have already closed the socket when they report failure, so their callers
// here return at once and must not close it a second time.
int OpenDatagramSocket(UsageEnvironment& env, NetPort port, bool loop)
{
    int family = IPv4Only ? AF_INET : AF_INET6;
    int sock = OpenSocket(family, SOCK_DGRAM);
    if (sock < 0) {
        env.SetErrorText("unable to create datagram socket: ");
        return -1;
    }
    if (!SetReuse(env, sock)) return -1;

    if (family == AF_INET) {
        uint8_t flag = loop ? 1 : 0;
        if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &flag, sizeof(flag)) < 0) {
            env.SetErrorText("setsockopt(IP_MULTICAST_LOOP) error: ");
            close(sock);
            return -1;
        }
    }

    // An unbound socket is a valid result; LocalPortOf can bind it later to a port the kernel
    // picks.
    if (port.Num() == 0) return sock;
    if (BindWildcard(sock, family, port.Num()) != 0) return FailBind(env, sock, port);
    return sock;
}

int OpenStreamSocket(UsageEnvironment& env, NetPort port, bool makeNonBlocking, bool forceIPv4)
{
    int family = (forceIPv4 || IPv4Only) ? AF_INET : AF_INET6;
    int sock = OpenSocket(family, SOCK_STREAM);
    if (sock < 0) {
        env.SetErrorText("unable to create stream socket: ");
        return -1;
    }
    if (!SetReuse(env, sock)) return -1;

    if (port.Num() != 0 && BindWildcard(sock, family, port.Num()) != 0) return FailBind(env, sock, port);

    // Done last, on the finished socket. At this point nothing else has closed it, so the failure
    // path has to.
    if (makeNonBlocking && !SetNonBlocking(sock)) {
        env.SetErrorText("failed to make non-blocking: ");
        close(sock);
        return -1;
    }
    return sock;
}

bool SetNonBlocking(int sock)
{
    // The present flags are read first so that O_NONBLOCK is added to them; writing it alone would
    // clear the others.
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) >= 0;
}

int RecvDatagram(UsageEnvironment& env, int sock, unsigned char* buffer, unsigned bufferSize,
                 SocketAddress& from, struct timeval* timeout)
{
    if (sock < 0) return -1;

    // poll rather than a descriptor set: any socket number can be waited on.
    int ms = -1;
    if (timeout != nullptr) {
        // Microseconds are rounded up, so a wait of 1 microsecond becomes 1 ms and not 0, which
        // would make poll return at once. 2 s and 1500 microseconds give 2002 ms. The sum is 64
        // bits wide so that a long time-out can be cut to INT_MAX below.
        long long total = (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = total > INT_MAX ? INT_MAX : (total < 0 ? 0 : (int)total);
    }
    int ready = WaitForSocket(sock, POLLIN, ms);
    if (timeout != nullptr && ready == 0) return 0;
    if (ready < 0) {
        int err = env.LastErrno();
        // An interrupted wait returns -1 without replacing the result message.
        if (err == EINTR || err == EAGAIN) return -1;
        env.SetErrorText("select() error: ");
        return -1;
    }
    // poll can report an error condition without POLLIN. The read still goes ahead, because
    // recvfrom then fetches the socket's pending error, such as ECONNREFUSED, which is sorted out
    // below.
    if (!(ready & POLLIN)) env.SetResultText("select() error - !FD_ISSET");

    socklen_t len = sizeof(SocketAddress);
    ssize_t n = recvfrom(sock, buffer, bufferSize, 0, &from.sa, &len);
    // A zero-length read counts as data for a datagram socket, and also when the caller offered no
    // room, since recvfrom then returns 0 on a connection that is still open.
    if (n > 0 || (n == 0 && (bufferSize == 0 || !IsStreamSocket(sock)))) return (int)n;
    if (n == 0) {
        // End of stream: the peer has closed the connection.
        env.SetResultText("recvfrom() error: the peer closed the connection");
        return -1;
    }

    int err = env.LastErrno();
    if (err == ECONNREFUSED || err == EAGAIN || err == EHOSTUNREACH) {
        // A peer that went away or nothing left to read: not an error.
        clearAddress(from);
        return 0;
    }
    env.SetErrorText("recvfrom() error: ");
    return -1;
}

// The time-out applies to each read anew, so the whole call can take longer than one time-out. The
// result is the count so far, never -1: an error, a closed peer and a time-out all just end the
// loop, and the caller compares the count with bufferSize.
int RecvExact(UsageEnvironment& env, int sock, unsigned char* buffer, unsigned bufferSize,
              SocketAddress& from, struct timeval* timeout)
{
    unsigned total = 0;
    while (total < bufferSize) {
        int n = RecvDatagram(env, sock, buffer + total, bufferSize - total, from, timeout);
        if (n <= 0) break;
        total += (unsigned)n;
    }
    return (int)total;
}

bool sendDatagram(UsageEnvironment& env, int sock, const SocketAddress& address, NetPort port,
                  uint8_t ttl, const unsigned char* buffer, unsigned bufferSize)
{
    // The TTL stays set on the socket, so a later send with ttl 0 goes out with the value of the
    // last call that gave one.
    if (ttl != 0) {
        if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) < 0) {
            env.SetErrorText("setsockopt(IP_MULTICAST_TTL) error: ");
            return false;
        }
    }
    // The port goes into a copy, which leaves the caller's address as it was.
    SocketAddress dest = address;
    dest.in4.sin_port = port.Num();   // bytes 2-3 in either family
    ssize_t sent = sendto(sock, buffer, bufferSize, 0, &dest.sa, sizeof(dest));
    return sent == (ssize_t)bufferSize;
}

bool LocalPortOf(UsageEnvironment& env, int sock, NetPort& port)
{
    uint16_t num = BoundPort(sock);
    if (num == 0) {
        // Not bound yet: let the kernel pick a port.
        if (BindWildcard(sock, AF_INET, 0) != 0 && BindWildcard(sock, AF_INET6, 0) != 0)
            printf("bind failure\n");
        num = BoundPort(sock);
    }
    if (num == 0) {
        env.SetErrorText("getsockname() error: ");
        return false;
    }
    // BoundPort gives network order while NetPort is built from host order, hence the conversion.
    port = NetPort(ntohs(num));
    return true;
}

bool joinMulticastGroup(UsageEnvironment& env, int sock, const SocketAddress& group)
{
    if (!IsMulticastAddress(group)) return true;
    int rc;
    if (group.sa.sa_family == AF_INET) {
        struct ip_mreq req;
        req.imr_multiaddr = group.in4.sin_addr;
        // INADDR_ANY leaves the choice of interface to the system, unlike the IPv6 branch, which
        // names one.
        req.imr_interface.s_addr = htonl(INADDR_ANY);
        rc = setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req));
    } else {
        struct ipv6_mreq req;
        req.ipv6mr_multiaddr = group.in6.sin6_addr;
        req.ipv6mr_interface = if_nametoindex(OWN_INTERFACE);
        rc = setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof(req));
    }
    if (rc < 0) {
        env.SetErrorText("setsockopt(IP_ADD_MEMBERSHIP) error: ");
        return false;
    }
    return true;
}

// The group and interface have to match those of the join, so both functions fill the request the
// same way. No environment is passed, so a failure leaves its reason in errno only.
bool leaveMulticastGroup(int sock, const SocketAddress& group)
{
    if (!IsMulticastAddress(group)) return true;
    if (group.sa.sa_family == AF_INET) {
        struct ip_mreq req;
        req.imr_multiaddr = group.in4.sin_addr;
        req.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof(req)) >= 0;
    }
    struct ipv6_mreq req;
    req.ipv6mr_multiaddr = group.in6.sin6_addr;
    req.ipv6mr_interface = if_nametoindex(OWN_INTERFACE);
    return setsockopt(sock, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &req, sizeof(req)) >= 0;
}

namespace {

int SourceMembership(int sock, int option, const SocketAddress& group, const SocketAddress& source)
{
    struct ip_mreq_source req;
    req.imr_multiaddr = group.in4.sin_addr;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    req.imr_sourceaddr = source.in4.sin_addr;
    // Three IPv4 addresses of 4 bytes each, without padding. The fields are set by name because
    // their order differs between platforms.
    static_assert(sizeof(req) == 12, "source membership request is 12 bytes");
    return setsockopt(sock, IPPROTO_IP, option, &req, sizeof(req));
}

} // namespace

bool joinSourceGroup(UsageEnvironment& env, int sock, const SocketAddress& group, const SocketAddress& source)
{
    if (!IsMulticastAddress(group) || group.sa.sa_family != AF_INET) return true;
    if (SourceMembership(sock, IP_ADD_SOURCE_MEMBERSHIP, group, source) < 0) {
        env.SetErrorText("setsockopt(IP_ADD_SOURCE_MEMBERSHIP) error: ");
        return false;
    }
    return true;
}

bool leaveSourceGroup(int sock, const SocketAddress& group, const SocketAddress& source)
{
    // The same test as in joinSourceGroup, so leaving a group whose join did nothing succeeds too.
    if (!IsMulticastAddress(group) || group.sa.sa_family != AF_INET) return true;
    return SourceMembership(sock, IP_DROP_SOURCE_MEMBERSHIP, group, source) >= 0;
}

unsigned getBufferSize(UsageEnvironment& env, int option, int sock)
{
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(sock, SOL_SOCKET, option, &size, &len) < 0) {
        env.SetErrorText("getBufferSize() error: ");
        return 0;
    }
    // On Linux the kernel doubles the value it is given to allow for its own bookkeeping, so a
    // request for 100000 that is within the limit reads back as 200000.
    return (unsigned)size;
}

unsigned GrowSendBuffer(UsageEnvironment& env, int sock, unsigned requestedSize)
{
    return GrowBuffer(env, SO_SNDBUF, sock, requestedSize);
}

unsigned GrowReceiveBuffer(UsageEnvironment& env, int sock, unsigned requestedSize)
{
    return GrowBuffer(env, SO_RCVBUF, sock, requestedSize);
}

// Asks once, for a larger or a smaller size, where GrowBuffer only raises and retries. After a
// refusal the result is the size still in force.
unsigned forceBufferSize(UsageEnvironment& env, int option, int sock, unsigned size)
{
    int value = (int)size;
    if (setsockopt(sock, SOL_SOCKET, option, &value, sizeof(value)) < 0) printf("setsockopt failure\n");
    return getBufferSize(env, option, sock);
}

unsigned getSendBufferSize(UsageEnvironment& env, int sock)
{
    return getBufferSize(env, SO_SNDBUF, sock);
}

unsigned getReceiveBufferSize(UsageEnvironment& env, int sock)
{
    return getBufferSize(env, SO_RCVBUF, sock);
}

unsigned ForceSendBuffer(UsageEnvironment& env, int sock, unsigned size)
{
    return forceBufferSize(env, SO_SNDBUF, sock, size);
}

unsigned ForceReceiveBuffer(UsageEnvironment& env, int sock, unsigned size)
{
    return forceBufferSize(env, SO_RCVBUF, sock, size);
}

namespace {
SocketAddress s_ownIPv4{};
SocketAddress s_ownIPv6{};
} // namespace

SocketAddress LocalIPv4Address(UsageEnvironment& env)
{
    // Only a found address sets the family, so a failed lookup is repeated at the next call, while
    // a found address is kept for the life of the process.
    if (s_ownIPv4.sa.sa_family == AF_INET) return s_ownIPv4;

    uint32_t addr = 0;
    if (GetIfAddrs(OWN_INTERFACE, &addr, nullptr) == 0 && addr != 0) {
        s_ownIPv4 = SocketAddress{};
        s_ownIPv4.in4.sin_family = AF_INET;
        s_ownIPv4.in4.sin_addr.s_addr = addr;
    } else {
        env.SetResultText("This computer has an invalid IP address");
    }
    SeedFromClock(0);
    return s_ownIPv4;
}

SocketAddress LocalIPv6Address(UsageEnvironment& env)
{
    if (s_ownIPv6.sa.sa_family == AF_INET6) return s_ownIPv6;

    struct sockaddr_in6 found;
    memset(&found, 0, sizeof(found));
    found.sin6_family = AF_INET6;
    if (GetIfAddrs(OWN_INTERFACE, nullptr, &found) == 0 && !IsAnySockAddr((struct sockaddr*)&found)) {
        s_ownIPv6 = SocketAddress{};
        s_ownIPv6.in6.sin6_family = AF_INET6;
        s_ownIPv6.in6.sin6_addr = found.sin6_addr;
        s_ownIPv6.in6.sin6_scope_id = if_nametoindex(OWN_INTERFACE);
    } else {
        env.SetResultText("This computer has an invalid IP address");
    }
    uint32_t word;
    // Mixes the first four bytes of the address's interface part into the seed, so devices that
    // start at the same moment can differ. Without an address the word is 0 and the clock alone
    // counts.
    memcpy(&word, s_ownIPv6.in6.sin6_addr.s6_addr + 8, sizeof(word));
    SeedFromClock(word);
    return s_ownIPv6;
}

// Starts the sequence anew at every call, even when it was seeded before; the check for that is in
// SeedFromClock.
void seedRandom(unsigned seed)
{
    srandom(seed);
    s_fSeeded = true;
}

uint32_t nextRandom()
{
    return (uint32_t)random();
}

uint32_t nextRandom32()
{
    uint32_t first = (uint32_t)random();
    uint32_t second = (uint32_t)random();
    // random() gives 31 bits, so bit 31 of first is 0. The shift keeps just the lowest bit of
    // second and puts it there: an odd second sets the top bit, an even one leaves it clear.
    return first | (second << 31);
}

SocketAddress RandomSSMGroupAddress()
{
    const uint32_t first = 0xE8000100u;   // 232.0.1.0
    const uint32_t last = 0xE8FFFFFEu;    // 232.255.255.254
    SocketAddress group{};
    group.in4.sin_family = AF_INET;
    // The range holds 0xFFFEFF = 16776959 addresses. The remainder runs from 0 to 16776958, so
    // both ends can come up. The sum is in host order until htonl.
    group.in4.sin_addr.s_addr = htonl(first + nextRandom() % (last - first + 1));
    return group;
}

bool HostIPv4ByName(const char* hostname, SocketAddress& address)
{
    NetAddressList list(hostname);
    NetAddressList::Iterator iter(list);
    while (const NetAddress* found = iter.NextAddress()) {
        // Entries of another length, such as 16-byte IPv6 addresses, are passed over. If no entry
        // fits, address stays untouched.
        if (found->Length() != 4) continue;
        address = SocketAddress{};
        address.in4.sin_family = AF_INET;
        memcpy(&address.in4.sin_addr, found->Data(), 4);
        return true;
    }
    return false;
}

const char* AddrToText4(const void* addressBytes)
{
    // Separate from the buffer of AddrToText6, so one text of each family can be in use together,
    // but two of the same family cannot.
    static char text[INET6_ADDRSTRLEN];
    if (IPv4AddrToStr(addressBytes, text, sizeof(text)) != 0) text[0] = '\0';
    return text;
}

const char* AddrToText6(const void* addressBytes)
{
    static char text[INET6_ADDRSTRLEN];
    if (IPv6AddrToStr(addressBytes, text, sizeof(text)) != 0) text[0] = '\0';
    return text;
}

const char* AddrToText(const SocketAddress& addr)
{
    if (addr.sa.sa_family == AF_INET) return AddrToText4(&addr.in4.sin_addr);
    return AddrToText6(&addr.in6.sin6_addr);
}

std::string AddrPortText(const SocketAddress& addr)
{
    const uint16_t port = addr.sa.sa_family == AF_INET ? addr.in4.sin_port : addr.in6.sin6_port;
    // The text is copied out of the static buffer here, so several results can be used in one log
    // line.
    return std::string(AddrToText(addr)) + " port " + std::to_string(ntohs(port));
}

const char* clockTimeText()
{
    static char text[9];
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t secs = now.tv_sec;
    char full[32];
    if (ctime_r(&secs, full) == nullptr) {
        text[0] = '\0';
        return text;
    }
    // ctime_r writes a fixed layout, as in "Thu Jan  1 00:00:00 1970", where the time begins at
    // offset 11 and is 8 characters long.
    memcpy(text, full + 11, 8);
    text[8] = '\0';
    return text;
}

void clearAddress(SocketAddress& addr)
{
    ClearSockAddrAddress(&addr.sa);
}
