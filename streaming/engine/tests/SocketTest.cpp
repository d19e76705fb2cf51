/*
 * Checks the engine's socket, address, port-table and random-number helpers against real kernel
 * sockets on loopback, and inside a network namespace where the result depends on the interfaces
 * or on name resolution. Most tests create a CEngine, pass its Env() to a helper, and judge the
 * helper by its return value and by the text it leaves in ResultText(). What happened to a
 * descriptor is read back with getsockname, getsockopt or fcntl. The address family and
 * ReuseAddress are process-wide settings, so tests change them through scope objects that must be
 * declared before the sockets they should affect.
 */
#include "EngineTestUtil.h"

#include "TestNamespace.h"
#include "engine/NetAddress.h"
#include "engine/SocketHelpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>
#include <vector>

namespace {

SocketAddress LocalName(int sock)
{
    SocketAddress a{};
    // The length is read as well as written: it must hold the full size on entry, or the kernel
    // cuts the address to fit.
    socklen_t len = sizeof(a);
    getsockname(sock, &a.sa, &len);
    return a;
}

// Gives the port in host order; 0 means that the socket is not bound yet.
uint16_t LocalPort(int sock)
{
    SocketAddress a = LocalName(sock);
    return (uint16_t)GetSockAddrPort(&a.sa);
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself uses are included. The
// excess is the same in each call, which makes only the difference between two calls meaningful.
int OpenFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

} // namespace

// ---- datagram and stream sockets on loopback ----

TEST(SocketHelpers, DatagramSocketsTalkOverBothLoopbacks)
{
    struct Case {
        int v4only;
        int family;
        const char* loopback;
    } cases[] = {{1, AF_INET, "127.0.0.1"}, {0, AF_INET6, "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopback);
        // Lasts until the end of the iteration, so that both FreeUdpPort and the helpers work in
        // the family of this row.
        CFamilySwitch family(c.v4only);
        CEngine<> e;
        uint16_t port = FreeUdpPort(c.family);
        int s = OpenDatagramSocket(e.Env(), NetPort(port), true);
        ASSERT_GE(s, 0) << e.Env().ResultText();
        SocketAddress bound = LocalName(s);
        EXPECT_EQ(bound.sa.sa_family, c.family);
        EXPECT_EQ(GetSockAddrPort(&bound.sa), port);
        // The socket is bound to the wildcard address, which is why datagrams sent to the loopback
        // address reach it further down.
        EXPECT_EQ(IsAnySockAddr(&bound.sa), 1);
        int reuse = 0;
        socklen_t len = sizeof(reuse);
        getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
        EXPECT_EQ(reuse, 1);
        // The option belongs to the IPv4 level, so the IPv6 row skips it. It is read into one
        // byte, and len has to be set again because the earlier getsockopt call wrote to it.
        if (c.family == AF_INET) {
            unsigned char loop = 0;
            len = sizeof(loop);
            getsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &len);
            EXPECT_EQ(loop, 1);
        }

        CUdpReceiver peer(c.family);
        // This address carries no port of its own; sendDatagram takes the port as a separate
        // argument.
        SocketAddress to = TestAddr(c.loopback);
        ASSERT_TRUE(sendDatagram(e.Env(), s, to, NetPort(peer.Port()), 255, (const unsigned char*)"ping", 4))
            << e.Env().ResultText();
        EXPECT_EQ(peer.Receive(), "ping");

        // The way back uses five bytes instead of four, so a length left over from "ping" could
        // not pass for this one.
        SocketAddress self = TestAddr(c.loopback, port);
        ASSERT_EQ(sendto(peer.Fd(), "pong!", 5, 0, &self.sa, SocketAddressLength(self)), 5);
        unsigned char buf[32];
        SocketAddress from{};
        // Two seconds at most: a lost datagram fails the test instead of hanging it.
        struct timeval wait = {2, 0};
        EXPECT_EQ(RecvDatagram(e.Env(), s, buf, sizeof(buf), from, &wait), 5);
        // RecvDatagram's result is the only length known here, as the bytes carry no terminating
        // zero.
        EXPECT_EQ(std::string((const char*)buf, 5), "pong!");
        EXPECT_EQ(GetSockAddrPort(&from.sa), peer.Port());
        EXPECT_STREQ(AddrToText(from), c.loopback);
        close(s);
    }
}

// A socket opened for port 0 stays unbound until someone asks for its port. LocalPortOf then makes
// the system assign one, and a later query through getSourcePort has to find that same port, not
// bind again.
TEST(SocketHelpers, UnboundDatagramSocketGetsAPortOnDemand)
{
    CEngine<> e;
    int s = OpenDatagramSocket(e.Env(), NetPort(0), false);
    ASSERT_GE(s, 0);
    EXPECT_EQ(LocalPort(s), 0);   // left unbound
    NetPort port;
    ASSERT_TRUE(LocalPortOf(e.Env(), s, port));
    EXPECT_NE(port.Num(), 0);
    SocketAddress bound = LocalName(s);
    // No CFamilySwitch is active here, so this is also a check of the default family.
    EXPECT_EQ(bound.sa.sa_family, AF_INET);
    // Num() is in network order and GetSockAddrPort in host order; comparing those two directly
    // would fail on a little-endian machine.
    EXPECT_EQ(GetSockAddrPort(&bound.sa), port.HostOrder());
    NetPort again;
    ASSERT_TRUE(getSourcePort(e.Env(), s, again));
    EXPECT_EQ(again.Num(), port.Num());
    close(s);

    // With descriptor -1 both steps fail, and they report in different places: the bind on
    // standard output, getsockname in the result text.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LocalPortOf(e.Env(), -1, port));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bind failure\n");
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(std::string(e.Env().ResultText()).rfind("getsockname() error: ", 0), 0u);
}

TEST(SocketHelpers, StreamSocketsListenInTheConfiguredFamily)
{
    // The last row combines the IPv6 setting with force4 and expects AF_INET, so force4 overrides
    // the configured family.
    struct Case {
        int v4only;
        bool force4;
        int family;
        const char* loopback;
    } cases[] = {
        {1, false, AF_INET, "127.0.0.1"}, {0, false, AF_INET6, "::1"}, {0, true, AF_INET, "127.0.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopback);
        CFamilySwitch family(c.v4only);
        CEngine<> e;
        // Port 0: the system picks one that no other test can hold.
        int s = setupStreamSocket(e.Env(), NetPort(0), true, c.force4);
        ASSERT_GE(s, 0) << e.Env().ResultText();
        EXPECT_EQ(LocalName(s).sa.sa_family, c.family);
        EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(IsCloseOnExec(s));
        ASSERT_EQ(listen(s, 4), 0);
        // The port sits in a different member for each family and is in network order, hence the
        // choice and the ntohs.
        uint16_t port = ntohs(c.family == AF_INET ? LocalName(s).in4.sin_port : LocalName(s).in6.sin6_port);

        int client = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SocketAddress to = TestAddr(c.loopback, port);
        // The kernel completes the handshake from the listen queue, so this blocking connect
        // returns although nobody has called accept yet.
        ASSERT_EQ(connect(client, &to.sa, SocketAddressLength(to)), 0);
        ASSERT_EQ(send(client, "OPTIONS", 7, 0), 7);
        int conn = -1;
        SocketAddress peer{};
        // The listener does not block, so an accept that comes too early gives a negative result.
        // 200 tries with 10 ms between them allow about two seconds.
        for (int i = 0; i < 200 && conn < 0; ++i) {
            conn = AcceptStreamConnection(s, &peer, true);
            if (conn < 0) usleep(10000);
        }
        ASSERT_GE(conn, 0);
        EXPECT_EQ(peer.sa.sa_family, c.family);
        EXPECT_TRUE(IsCloseOnExec(conn));
        EXPECT_TRUE(HasNoDelay(conn));
        EXPECT_TRUE(fcntl(conn, F_GETFL) & O_NONBLOCK);

        // Data, then a time-out, then the peer's close: three results a
        // caller can tell apart.
        unsigned char buf[16];
        SocketAddress from{};
        struct timeval wait = {2, 0};
        struct timeval zero = {0, 0};
        EXPECT_EQ(readSocket(e.Env(), conn, buf, sizeof(buf), from, &wait), 7);
        // A zero time-out only polls. The seven bytes were taken by the read before, so there is
        // nothing left and the result is 0.
        EXPECT_EQ(readSocket(e.Env(), conn, buf, sizeof(buf), from, &zero), 0);
        close(client);
        // The end of the stream is readable at once, so this does not use up the two seconds. It
        // gives -1 because 0 already stands for a time-out.
        EXPECT_EQ(readSocket(e.Env(), conn, buf, sizeof(buf), from, &wait), -1);
        EXPECT_STREQ(e.Env().ResultText(), "recvfrom() error: the peer closed the connection");
        // For the same closed peer RecvExact gives 0, the number of bytes collected, where
        // readSocket gives -1. The null time-out would otherwise allow an endless wait.
        EXPECT_EQ(RecvExact(e.Env(), conn, buf, sizeof(buf), from, nullptr), 0);   // returns, never waits
        close(conn);
        close(s);

        // OpenStreamSocket leaves the socket blocking, unlike setupStreamSocket called with true
        // above; close-on-exec is set by both.
        int unbound = OpenStreamSocket(e.Env(), NetPort(0), false, c.force4);
        ASSERT_GE(unbound, 0);
        EXPECT_FALSE(fcntl(unbound, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(IsCloseOnExec(unbound));
        close(unbound);
    }
}

// An empty datagram is data, not a closed peer.
TEST(SocketHelpers, EmptyDatagramIsNoEndOfStream)
{
    CEngine<> e;
    uint16_t port = FreeUdpPort();
    int s = OpenDatagramSocket(e.Env(), NetPort(port), false);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(IsCloseOnExec(s));
    CUdpReceiver peer;
    SocketAddress to = TestAddr("127.0.0.1", port);
    // UDP sends a datagram even without payload, so 0 here means that zero bytes were sent, not
    // that nothing was.
    ASSERT_EQ(sendto(peer.Fd(), "", 0, 0, &to.sa, SocketAddressLength(to)), 0);
    unsigned char buf[16];
    SocketAddress from{};
    struct timeval wait = {2, 0};
    EXPECT_EQ(readSocket(e.Env(), s, buf, sizeof(buf), from, &wait), 0);
    // A time-out would also have returned 0. The sender's port is what proves that a datagram
    // arrived.
    EXPECT_EQ(GetSockAddrPort(&from.sa), peer.Port());
    close(s);
}

TEST(SocketHelpers, BindFailureReportsThePortAndLeaksNothing)
{
    CEngine<> e;
    // Must come before the first socket is opened: on Linux, two UDP sockets that both allow
    // address reuse can bind the same port, and the expected failure would not happen.
    ReuseOffScope noReuse;   // a second socket may not share the port
    EXPECT_EQ(ReuseAddress, 0);
    int first = OpenDatagramSocket(e.Env(), NetPort(FreeUdpPort()), false);
    ASSERT_GE(first, 0);
    uint16_t taken = LocalPort(first);
    // Taken while the first socket is open, so the later comparison covers the failed attempt
    // alone. An equal count means that the helper closed the descriptor it could not bind.
    int before = OpenFds();
    EXPECT_EQ(OpenDatagramSocket(e.Env(), NetPort(taken), false), -1);
    // For port 40000 the text would start with "bind() error (port number: 40000): ", followed by
    // the system's own wording of the error.
    EXPECT_EQ(std::string(e.Env().ResultText()),
              "bind() error (port number: " + std::to_string(taken) + "): " + strerror(EADDRINUSE));
    EXPECT_EQ(OpenFds(), before);
    close(first);
}

TEST(SocketHelpers, ReuseOffScopeRestoresReuse)
{
    {
        // The inner block ends this object's life before the last check, which expects the normal
        // value 1 again.
        ReuseOffScope scope;
        EXPECT_EQ(ReuseAddress, 0);
    }
    EXPECT_EQ(ReuseAddress, 1);
}

TEST(SocketHelpers, RecvDatagramToleratesRefusalAndTimeOut)
{
    CEngine<> e;
    int s = setupDatagramSocket(e.Env(), NetPort(0), true);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(IsCloseOnExec(s));
    unsigned char buf[16];
    // Starts out as a real address with a port, so that the cleared address expected after the
    // refusal can be told from one that was never touched.
    SocketAddress from = TestAddr("127.0.0.1", 9);
    struct timeval zero = {0, 0};
    NetPort port;
    ASSERT_TRUE(LocalPortOf(e.Env(), s, port));
    EXPECT_EQ(RecvDatagram(e.Env(), s, buf, sizeof(buf), from, &zero), 0);   // idle
    EXPECT_EQ(RecvDatagram(e.Env(), -1, buf, sizeof(buf), from, &zero), -1);

    // A peer port that nobody holds: the refusal comes back as a read of 0
    // with the sender's address cleared.
    SocketAddress closed = TestAddr("127.0.0.1", FreeUdpPort());
    // Linux reports an unreachable port only to a connected UDP socket. The send still succeeds;
    // the refusal arrives afterwards and is picked up by the next read.
    ASSERT_EQ(connect(s, &closed.sa, SocketAddressLength(closed)), 0);
    ASSERT_EQ(send(s, "x", 1, 0), 1);
    struct timeval wait = {2, 0};
    EXPECT_EQ(RecvDatagram(e.Env(), s, buf, sizeof(buf), from, &wait), 0);
    // Clearing keeps the family: the address becomes the IPv4 wildcard, not an unspecified one.
    EXPECT_EQ(from.sa.sa_family, AF_INET);
    EXPECT_EQ(IsAnySockAddr(&from.sa), 1);
    close(s);

    // Any other error is one.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The byte makes the pipe readable, so the wait ends at once and the receive itself fails, as
    // a pipe is no socket. An empty pipe would only run into the time-out.
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_EQ(RecvDatagram(e.Env(), fds[0], buf, sizeof(buf), from, &wait), -1);
    EXPECT_EQ(std::string(e.Env().ResultText()), std::string("recvfrom() error: ") + strerror(ENOTSOCK));
    close(fds[0]);
    close(fds[1]);
}

TEST(SocketHelpers, RecvExactCollectsUntilTheSizeIsThere)
{
    CEngine<> e;
    uint16_t port = FreeUdpPort();
    int s = OpenDatagramSocket(e.Env(), NetPort(port), false);
    ASSERT_GE(s, 0);
    CUdpReceiver peer;
    SocketAddress to = TestAddr("127.0.0.1", port);
    // Twelve bytes in three datagrams for a buffer of ten: 4 + 4 + 2. The buffer is full after
    // "ij", and the kernel drops the rest of a datagram that was read in part.
    for (const char* part : {"abcd", "efgh", "ijkl"}) sendto(peer.Fd(), part, 4, 0, &to.sa, SocketAddressLength(to));
    unsigned char buf[10];
    SocketAddress from{};
    struct timeval wait = {2, 0};
    EXPECT_EQ(RecvExact(e.Env(), s, buf, sizeof(buf), from, &wait), 10);
    EXPECT_EQ(std::string((const char*)buf, 10), "abcdefghij");
    struct timeval zero = {0, 0};
    // Nothing is left, not even "kl", so the poll finds no data and gives 0.
    EXPECT_EQ(RecvExact(e.Env(), s, buf, sizeof(buf), from, &zero), 0);
    close(s);
}

TEST(SocketHelpers, BufferSizesGrowTowardsTheRequest)
{
    CEngine<> e;
    int s = OpenDatagramSocket(e.Env(), NetPort(0), false);
    ASSERT_GE(s, 0);
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        SCOPED_TRACE(option == SO_SNDBUF ? "send" : "receive");
        // Starts small on purpose: the size must be below 51200, or the growth that follows would
        // have nothing to do.
        unsigned small = forceBufferSize(e.Env(), option, s, 4096);
        EXPECT_GE(small, 4096u);
        EXPECT_LT(small, 51200u);
        auto grow = option == SO_SNDBUF ? GrowSendBuffer : GrowReceiveBuffer;
        // A successful growth returns the size asked for, not the size in force. Linux doubles the
        // value it is given, so the size read back may be larger.
        EXPECT_EQ(grow(e.Env(), s, 51200), 51200u);
        unsigned now = getBufferSize(e.Env(), option, s);
        EXPECT_GE(now, 51200u);
        EXPECT_EQ(grow(e.Env(), s, 1000), now);   // not above: only read back
    }
    // The loop has already raised the send buffer to 51200 or more, so here the current size comes
    // back.
    EXPECT_EQ(increaseSendBufferTo(e.Env(), s, 51200), getBufferSize(e.Env(), SO_SNDBUF, s));
    close(s);
    // The descriptor is closed by now, so the query fails; a size of 0 stands for that failure.
    EXPECT_EQ(getBufferSize(e.Env(), SO_SNDBUF, s), 0u);
    EXPECT_EQ(std::string(e.Env().ResultText()).rfind("getBufferSize() error: ", 0), 0u);
}

TEST(SocketHelpers, BufferSizeWrappersPickTheirOption)
{
    CEngine<> e;
    int s = OpenDatagramSocket(e.Env(), NetPort(0), false);
    ASSERT_GE(s, 0);
    // The two requests differ so that a wrapper using the wrong option would show. With Linux's
    // doubling they read back as 16384 and 12288.
    unsigned send = ForceSendBuffer(e.Env(), s, 8192);
    unsigned receive = ForceReceiveBuffer(e.Env(), s, 6144);
    EXPECT_GE(send, 8192u);
    EXPECT_GE(receive, 6144u);
    EXPECT_NE(send, receive);
    EXPECT_EQ(getSendBufferSize(e.Env(), s), send);
    EXPECT_EQ(getBufferSize(e.Env(), SO_SNDBUF, s), send);
    EXPECT_EQ(getReceiveBufferSize(e.Env(), s), receive);
    EXPECT_EQ(getBufferSize(e.Env(), SO_RCVBUF, s), receive);
    close(s);

    testing::internal::CaptureStdout();
    // On the closed descriptor the setting fails too, which gives 0 and a line on standard output.
    EXPECT_EQ(ForceSendBuffer(e.Env(), s, 8192), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "setsockopt failure\n");
    EXPECT_EQ(getReceiveBufferSize(e.Env(), s), 0u);
    EXPECT_EQ(std::string(e.Env().ResultText()).rfind("getBufferSize() error: ", 0), 0u);
}

TEST(SocketHelpers, NonBlockingSwitch)
{
    int fds[2];
    // O_NONBLOCK is a flag of any open file description, so one end of a pipe serves as well as a
    // socket.
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_TRUE(makeSocketNonBlocking(fds[0]));
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(SetNonBlocking(-1));
}

TEST(SocketHelpers, NonMulticastGroupsNeedNoMembership)
{
    CEngine<> e;
    int s = OpenDatagramSocket(e.Env(), NetPort(0), false);
    ASSERT_GE(s, 0);
    // A marker: if any call below stored an error message, this text would be gone at the end.
    e.Env().SetResultText("untouched");
    // The second and third address are multicast by their prefix, but IsMulticastAddress says no
    // to them (see MulticastTest). For such groups, as for plain unicast addresses, joining and
    // leaving succeed with nothing to do.
    for (const char* group : {"10.1.2.3", "224.0.0.251", "ff05::2", "::1"}) {
        SocketAddress g = TestAddr(group);
        EXPECT_TRUE(joinMulticastGroup(e.Env(), s, g)) << group;
        EXPECT_TRUE(leaveMulticastGroup(s, g)) << group;
    }
    SocketAddress v6group = TestAddr("ff02::1:2");
    SocketAddress source = TestAddr("10.0.0.1");
    EXPECT_TRUE(joinSourceGroup(e.Env(), s, v6group, source));   // IPv4 groups only
    EXPECT_TRUE(leaveSourceGroup(s, v6group, source));
    EXPECT_STREQ(e.Env().ResultText(), "untouched");
    close(s);
}

// ---- addresses and ports ----

TEST(NetAddress, MulticastTest)
{
    struct Case {
        const char* address;
        bool multicast;
    } cases[] = {
        {"224.0.0.251", false}, {"224.0.0.0", false}, {"224.0.1.0", true}, {"224.0.1.1", true},
        {"239.255.255.255", true}, {"240.0.0.1", false}, {"192.0.2.1", false},
        {"ff02::1", true}, {"ff02::1:3", true}, {"ff05::2", false}, {"ff0e::1", false}, {"::1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsMulticastAddress(TestAddr(c.address)), c.multicast) << c.address;
}

TEST(NetAddress, PortIsKeptInNetworkOrder)
{
    // 554 is 0x022A, so the bytes in memory must be 02 2a whatever the byte order of the machine.
    NetPort p(554);
    unsigned char bytes[4];
    // Copies four bytes, so NetPort must be at least that large, with the port in the first two
    // bytes and zeros in the others.
    memcpy(bytes, &p, 4);
    EXPECT_EQ(bytes[0], 0x02);
    EXPECT_EQ(bytes[1], 0x2a);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(p.HostOrder(), 554);
    CEngine<> e;
    testing::internal::CaptureStderr();
    e.Env() << p;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "554");
}

TEST(NetAddress, AddressListsFromTextAndResolver)
{
    NetAddressList dotted("10.1.2.3");
    ASSERT_EQ(dotted.NumAddresses(), 1u);
    const NetAddress* first = dotted.FirstAddr();
    ASSERT_EQ(first->Length(), 4u);
    EXPECT_EQ(memcmp(first->Data(), "\x0a\x01\x02\x03", 4), 0);

    NetAddressList local("localhost");
    ASSERT_GE(local.NumAddresses(), 1u);
    NetAddressList::Iterator iter(local);
    unsigned count = 0;
    while (const NetAddress* a = iter.NextAddress()) {
        EXPECT_TRUE(a->Length() == 4 || a->Length() == 16);
        ++count;
    }
    EXPECT_EQ(count, local.NumAddresses());

    // Assignment has to replace a list that already holds entries, and assigning a list to itself
    // must not lose them.
    NetAddressList copy(dotted);
    copy = local;
    EXPECT_EQ(copy.NumAddresses(), local.NumAddresses());
    copy = copy;
    EXPECT_EQ(copy.NumAddresses(), local.NumAddresses());

    NetAddress zero(16);
    EXPECT_EQ(zero.Length(), 16u);
    EXPECT_EQ(zero.Data()[15], 0);
    NetAddress assigned(*first);
    // The target held four bytes before, so the assignment has to take over the new length as well
    // as the data.
    assigned = zero;
    EXPECT_EQ(assigned.Length(), 16u);
}

TEST(NetAddress, HostIPv4ByNameTakesTheFirstIPv4Address)
{
    SocketAddress a{};
    ASSERT_TRUE(HostIPv4ByName("10.1.2.3", a));
    EXPECT_EQ(a.sa.sa_family, AF_INET);
    EXPECT_STREQ(AddrToText(a), "10.1.2.3");

    NetAddressList local("localhost");
    const NetAddress* firstV4 = nullptr;
    NetAddressList::Iterator iter(local);
    // The resolver may list ::1 first, so the 16-byte entries are passed over and the first 4-byte
    // one is kept as the expected answer.
    while (const NetAddress* n = iter.NextAddress())
        if (n->Length() == 4 && firstV4 == nullptr) firstV4 = n;
    ASSERT_NE(firstV4, nullptr);
    ASSERT_TRUE(HostIPv4ByName("localhost", a));
    EXPECT_EQ(memcmp(&a.in4.sin_addr, firstV4->Data(), 4), 0);

    // A name with IPv6 addresses only: no IPv4 address to give.
    SocketAddress untouched = TestAddr("192.0.2.5");
    // On failure the output address must keep its former value, which the next check reads back.
    EXPECT_FALSE(HostIPv4ByName("::1", untouched));
    EXPECT_STREQ(AddrToText(untouched), "192.0.2.5");
}

// Inside a namespace without routes the resolver fails at once and no
// query leaves the machine.
TEST(NetAddress, UnresolvableNameGivesAnEmptyList)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    testing::internal::CaptureStdout();
    NetAddressList none("no-such-host.invalid");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "getaddrinfo fail\n");
    EXPECT_EQ(none.NumAddresses(), 0u);
    EXPECT_EQ(none.FirstAddr(), nullptr);
    SocketAddress a{};
    EXPECT_FALSE(HostIPv4ByName("no-such-host.invalid", a));
}

TEST(NetAddress, AddressPortTableKeys)
{
    AddressPortLookupTable table;
    SocketAddress a = TestAddr("192.0.2.7"), b = TestAddr("192.0.2.8");
    int v1 = 1, v2 = 2, v3 = 3;
    // Put returns the value it replaced, or null for a new key. The port is handed over in network
    // order.
    EXPECT_EQ(table.Put(a, b, htons(5000), &v1), nullptr);
    EXPECT_EQ(table.Put(a, b, htons(5001), &v2), nullptr);   // differs only in the port
    EXPECT_EQ(table.Find(a, b, htons(5000)), &v1);
    EXPECT_EQ(table.Find(a, b, htons(5001)), &v2);
    // The order of the two addresses is part of the key, so swapping them finds nothing.
    EXPECT_EQ(table.Find(b, a, htons(5000)), nullptr);

    // An IPv6 address whose first four bytes are an IPv4 address gives the
    // same key bytes.
    SocketAddress v6 = TestAddr("c000:207::");
    EXPECT_EQ(table.Find(v6, b, htons(5000)), &v1);
    EXPECT_EQ(table.Put(v6, b, htons(5000), &v3), &v1);

    int seen = 0;
    AddressPortLookupTable::Iterator iter(table);
    while (iter.Next()) ++seen;
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(table.Erase(a, b, htons(5000)));
    EXPECT_FALSE(table.Erase(a, b, htons(5000)));
}

TEST(NetAddress, TextsAndClearing)
{
    SocketAddress v4 = TestAddr("192.0.2.9", 80), v6 = TestAddr("2001:db8::5", 80);
    EXPECT_STREQ(AddrToText(v4), "192.0.2.9");
    EXPECT_STREQ(AddrToText(v6), "2001:db8::5");
    EXPECT_STREQ(AddrToText4(&v4.in4.sin_addr), "192.0.2.9");
    EXPECT_STREQ(AddrToText6(&v6.in6.sin6_addr), "2001:db8::5");
    clearAddress(v4);
    clearAddress(v6);
    EXPECT_STREQ(AddrToText(v4), "0.0.0.0");
    EXPECT_STREQ(AddrToText(v6), "::");
    EXPECT_EQ(GetSockAddrPort(&v4.sa), 80);

    // The time itself changes, so only the shape is checked: eight characters with colons at
    // positions 2 and 5.
    std::string clock = clockTimeText();
    ASSERT_EQ(clock.size(), 8u);
    EXPECT_EQ(clock[2], ':');
    EXPECT_EQ(clock[5], ':');
}

TEST(SocketHelpers, RandomNumbersFollowTheSeed)
{
    seedRandom(42);
    // Both functions draw from the state that seedRandom sets, so the second round must call them
    // in this same order.
    uint32_t a = nextRandom(), b = nextRandom32();
    seedRandom(42);
    EXPECT_EQ(nextRandom(), a);
    EXPECT_EQ(nextRandom32(), b);
    // nextRandom stays below 2^31.
    for (int i = 0; i < 100; ++i) EXPECT_LT(nextRandom(), 0x80000000u);
}

// Looking for the own addresses, found or not, does not seed the generator
// again: a stream made later never repeats an earlier stream's SSRC.
TEST(SocketHelpers, OwnAddressLookupsLeaveTheRandomSequence)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    CEngine<> e;
    seedRandom(42);
    // The undisturbed sequence for seed 42. The second run puts an address lookup between the
    // draws, so a lookup that seeded or drew would change the second or third number.
    std::vector<uint32_t> expected;
    for (int i = 0; i < 3; ++i) expected.push_back(nextRandom32());
    seedRandom(42);
    std::vector<uint32_t> drawn = {nextRandom32()};
    LocalIPv6Address(e.Env());
    drawn.push_back(nextRandom32());
    LocalIPv4Address(e.Env());
    drawn.push_back(nextRandom32());
    EXPECT_EQ(drawn, expected);
}

TEST(SocketHelpers, RandomSSMGroupsStayInTheSourceSpecificBlock)
{
    seedRandom(7);
    // Opposite extremes, so that the first address drawn sets both.
    uint32_t lowest = 0xFFFFFFFFu, highest = 0;
    for (int i = 0; i < 2000; ++i) {
        SocketAddress g = RandomSSMGroupAddress();
        ASSERT_EQ(g.sa.sa_family, AF_INET);
        uint32_t host = ntohl(g.in4.sin_addr.s_addr);
        ASSERT_GE(host, 0xE8000100u) << AddrToText(g);   // 232.0.1.0
        ASSERT_LE(host, 0xE8FFFFFEu) << AddrToText(g);   // 232.255.255.254
        // The membership helpers do nothing for addresses that fail this test, so a generated
        // group must pass it.
        EXPECT_TRUE(IsMulticastAddress(g));
        lowest = std::min(lowest, host);
        highest = std::max(highest, host);
    }
    // 0x00800000 is half of the 2^24 addresses in 232.x.x.x. The fixed seed makes the outcome
    // repeatable.
    EXPECT_GT(highest - lowest, 0x00800000u);   // spread over the block
}

// ---- the device's own address, inside a network namespace ----

TEST(SocketHelpers, OwnAddressesComeFromEth0)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    CEngine<> e;
    SocketAddress v4 = LocalIPv4Address(e.Env());
    EXPECT_EQ(v4.sa.sa_family, AF_INET);
    EXPECT_STREQ(AddrToText(v4), "192.0.2.1");
    SocketAddress v6 = LocalIPv6Address(e.Env());
    EXPECT_EQ(v6.sa.sa_family, AF_INET6);
    EXPECT_STREQ(AddrToText(v6), "2001:db8::1");
    // The scope is filled in even though 2001:db8::1 is not a link-local address.
    EXPECT_EQ(v6.in6.sin6_scope_id, if_nametoindex("eth0"));

    // IPv6 datagram sockets bind with the scope of "eth0".
    CFamilySwitch family(0);
    int s = OpenDatagramSocket(e.Env(), NetPort(FreeUdpPort(AF_INET6)), true);
    ASSERT_GE(s, 0) << e.Env().ResultText();
    EXPECT_EQ(LocalName(s).sa.sa_family, AF_INET6);
    close(s);
}

TEST(SocketHelpers, NoOwnAddressWhileEth0HasNone)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    CEngine<> e;
    SocketAddress v4 = LocalIPv4Address(e.Env());
    // A failed lookup shows in the returned address itself, as family 0.
    EXPECT_EQ(v4.sa.sa_family, 0);
    EXPECT_STREQ(e.Env().ResultText(), "This computer has an invalid IP address");

    // Found later: the next call tries again and keeps it.
    ASSERT_EQ(RunIp({"addr", "add", "192.0.2.1/24", "dev", "eth0"}), 0);
    v4 = LocalIPv4Address(e.Env());
    EXPECT_EQ(v4.sa.sa_family, AF_INET);
    EXPECT_STREQ(AddrToText(v4), "192.0.2.1");
}
