/*
 * Tests group sockets by sending real datagrams between them and plain CUdpReceiver sockets,
 * mostly over loopback. The multicast and source-specific tests first lay out eth0 in a network
 * namespace of their own, since they need its addresses and its multicast route. Further tests
 * cover the interface set, the table of sockets by port, the read handler and the printed form.
 * The last one needs no socket: it feeds hand-made RTP headers to a JoinGate and checks which
 * packet it begins with and how the sequence numbers are shifted.
 */
#include "EngineTestUtil.h"

#include "TestNamespace.h"
#include "engine/Groupsock.h"
#include "engine/SocketHelpers.h"

#include <arpa/inet.h>
#include <chrono>
#include <set>
#include <regex>
#include <net/if.h>
#include <unistd.h>

namespace {

const unsigned char* Bytes(const char* text) { return (const unsigned char*)text; }

// Walks the linked list from its head, so the result keeps the list's own order and a test can
// check where a new destination was put.
std::vector<uint16_t> DestPorts(const Groupsock& gs)
{
    std::vector<uint16_t> ports;
    for (const destRecord* d = gs.Dests(); d != nullptr; d = d->m_pNext) ports.push_back(d->m_port.HostOrder());
    return ports;
}

// A socket standing for any subclass: reads fail with a message.
class CFailingSocket : public Socket {
public:
    explicit CFailingSocket(UsageEnvironment& env, NetPort port = NetPort(0)) : Socket(env, port, false) {}
    bool ReadDatagram(unsigned char*, unsigned, unsigned& bytesRead, SocketAddress&) override
    {
        // The count is cleared and the message left in the environment, where the read handler
        // finds it when the read returns false.
        bytesRead = 0;
        Env().SetResultText("read failed here");
        return false;
    }
};

// Makes failing sockets on demand.
class CFailingSocketTable : public SocketLookupTable {
public:
    int m_nCreated = 0;

protected:
    Socket* CreateNew(UsageEnvironment& env, NetPort port) override
    {
        // Counts the attempts, including those whose bind fails, so a test can tell a socket found
        // in the table from one made anew.
        ++m_nCreated;
        return new CFailingSocket(env, port);
    }
};

// Relays nothing: the set test needs only two interfaces with distinct addresses.
class CRelay : public DirectedNetInterface {
public:
    bool WritePacket(const unsigned char*, unsigned) override { return true; }
    bool MayRelayFrom(UsageEnvironment&, const SocketAddress&) override { return false; }
};

// The environment prints to standard error, so the text is captured there. The cast changes the
// static type, and with it the overload of the output operator: the same object prints in its
// Socket form instead of its Groupsock form.
std::string Printed(UsageEnvironment& env, const Groupsock& gs, bool asSocket = false)
{
    testing::internal::CaptureStderr();
    if (asSocket)
        env << static_cast<const Socket&>(gs);
    else
        env << gs;
    return testing::internal::GetCapturedStderr();
}


} // namespace

TEST(Groupsock, UnicastSendsToEveryDestinationNewestFirst)
{
    CEngine<> e;
    Groupsock gs(e.Env(), TestAddr("0.0.0.0"), NetPort(0), 255);
    ASSERT_GE(gs.SocketNum(), 0);
    EXPECT_EQ(DestPorts(gs), std::vector<uint16_t>{0});   // the wildcard itself until cleared
    EXPECT_FALSE(gs.IsSSM());
    // Without this the wildcard entry would stay in the list beside the receivers added below.
    gs.ClearDests();
    EXPECT_EQ(gs.Dests(), nullptr);

    CUdpReceiver r1, r2, r3;
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(r1.Port()));
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(r2.Port()));
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(r3.Port()));
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(r1.Port()));   // already there
    // A new destination goes in front, hence r3, r2, r1. Adding r1 again neither makes a second
    // entry nor moves the first one forward.
    EXPECT_EQ(DestPorts(gs), (std::vector<uint16_t>{r3.Port(), r2.Port(), r1.Port()}));

    EXPECT_EQ(gs.SourcePort().Num(), 0);   // not known before the first send
    EXPECT_TRUE(gs.SendToDests(e.Env(), gs.TTL(), Bytes("rtp-1"), 5));
    EXPECT_NE(gs.SourcePort().Num(), 0);
    for (CUdpReceiver* r : {&r1, &r2, &r3}) {
        EXPECT_EQ(r->Receive(), "rtp-1");
        EXPECT_EQ(r->Receive(0), "");   // exactly one copy each
    }

    gs.RemoveDest(TestAddr("127.0.0.1"), NetPort(r2.Port()));
    gs.RemoveDest(TestAddr("127.0.0.1"), NetPort(1));   // none: nothing
    EXPECT_EQ(DestPorts(gs), (std::vector<uint16_t>{r3.Port(), r1.Port()}));
    gs.SendToDests(e.Env(), gs.TTL(), Bytes("rtp-2"), 5);
    EXPECT_EQ(r1.Receive(), "rtp-2");
    EXPECT_EQ(r3.Receive(), "rtp-2");
    // Checked last on purpose: r2 stood between r3 and r1, so a copy for it would have been sent
    // before the one r1 has already received.
    EXPECT_EQ(r2.Receive(0), "");
}

TEST(Groupsock, AFailingDestinationDoesNotStopTheOthers)
{
    CEngine<> e;
    Groupsock gs(e.Env(), TestAddr("0.0.0.0"), NetPort(0), 255);
    gs.ClearDests();
    CUdpReceiver r;
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(r.Port()));
    // Added second, so it stands in front and is tried first; the good destination is reached only
    // if the loop goes on after the failure.
    gs.AddDest(TestAddr("::1"), NetPort(r.Port()));   // an IPv6 address on an IPv4 socket cannot be sent to
    EXPECT_TRUE(gs.SendToDests(e.Env(), 255, Bytes("still"), 5));
    EXPECT_EQ(r.Receive(), "still");
}

TEST(Groupsock, ChangeDestWithNothingNewChangesOnlyTheTtl)
{
    CEngine<> e;
    Groupsock gs(e.Env(), TestAddr("0.0.0.0"), NetPort(0), 255);
    gs.ClearDests();
    gs.ChangeDest(TestAddr("127.0.0.1"), NetPort(5), 3);   // no destinations: nothing
    EXPECT_EQ(gs.Dests(), nullptr);

    CUdpReceiver r;
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(r.Port()));
    // A wildcard address and port 0 mean that neither changes, so only the TTL of 7 is taken over.
    gs.ChangeDest(TestAddr("0.0.0.0"), NetPort(0), 7);
    ASSERT_NE(gs.Dests(), nullptr);
    EXPECT_EQ(gs.Dests()->m_groupId.TTL(), 7);
    EXPECT_EQ(gs.Dests()->m_port.HostOrder(), r.Port());
    EXPECT_STREQ(AddrToText(gs.Dests()->m_groupId.GroupAddress()), "127.0.0.1");
    // A TTL of -1 does not keep the 7 set just before: the entry ends up with 255.
    gs.ChangeDest(TestAddr("0.0.0.0"), NetPort(0), -1);
    EXPECT_EQ(gs.Dests()->m_groupId.TTL(), 255);

    // A unicast move rewrites address and port without reopening.
    CUdpReceiver other;
    int sock = gs.SocketNum();
    gs.ChangeDest(TestAddr("127.0.0.1"), NetPort(other.Port()), -1);
    EXPECT_EQ(gs.SocketNum(), sock);
    gs.SendToDests(e.Env(), 255, Bytes("moved"), 5);
    EXPECT_EQ(other.Receive(), "moved");
    // The new receiver already has its packet, so a zero wait is enough to show that the old one
    // was not sent a copy.
    EXPECT_EQ(r.Receive(0), "");
    EXPECT_STREQ(gs.Dests()->m_groupId.Scope().Key(), "nokey");
}

TEST(Groupsock, ReadsLeaveSixteenBytesOfTheBufferFree)
{
    CEngine<> e;
    // The port is picked beforehand because the peer must know where to send.
    uint16_t port = FreeUdpPort();
    Groupsock gs(e.Env(), TestAddr("0.0.0.0"), NetPort(port), 255);
    ASSERT_GE(gs.SocketNum(), 0);
    CUdpReceiver peer;
    SocketAddress to = TestAddr("127.0.0.1", port);
    std::string big(1500, 'p');
    ASSERT_EQ(sendto(peer.Fd(), big.data(), big.size(), 0, &to.sa, SocketAddressLength(to)), 1500);

    unsigned char buf[1450];
    unsigned n = 0;
    SocketAddress from{};
    ASSERT_TRUE(gs.ReadDatagram(buf, sizeof(buf), n, from));
    // The buffer holds 1450 bytes and 16 stay free, so 1434 of the 1500 are read. UDP drops the
    // other 66, which is why the next read finds nothing.
    EXPECT_EQ(n, 1434u);
    EXPECT_EQ(GetSockAddrPort(&from.sa), peer.Port());
    EXPECT_FALSE(gs.IsOwnEcho(e.Env(), from));

    // Nothing there: true with nothing read, at once, since the event loop
    // reads here.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(gs.ReadDatagram(buf, sizeof(buf), n, from));
    EXPECT_EQ(n, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(Groupsock, SendsOverIPv6Loopback)
{
    // Declared before the engine, so the engine is built with IPv6 on and is gone before the
    // switch returns to IPv4.
    CFamilySwitch family(0);
    CEngine<> e;
    Groupsock gs(e.Env(), TestAddr("::"), NetPort(0), 255);
    ASSERT_GE(gs.SocketNum(), 0) << e.Env().ResultText();
    gs.ClearDests();
    CUdpReceiver r1(AF_INET6), r2(AF_INET6);
    gs.AddDest(TestAddr("::1"), NetPort(r1.Port()));
    gs.AddDest(TestAddr("::1"), NetPort(r2.Port()));
    gs.AddDest(TestAddr("::1"), NetPort(r1.Port()));
    // The third call repeats the first, so duplicates are recognised among IPv6 destinations too.
    EXPECT_EQ(DestPorts(gs).size(), 2u);
    gs.SendToDests(e.Env(), 255, Bytes("six"), 3);
    EXPECT_EQ(r1.Receive(), "six");
    EXPECT_EQ(r2.Receive(), "six");
}

// A multicast group inside the test's own network namespace: a plain
// receiver socket joins the group, the groupsock sends to it (and to a
// unicast client beside it), and a move to another port rejoins the group.
TEST(Groupsock, MulticastReachesAReceiverThatJoinedTheGroup)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    CEngine<> e;
    const char* group = "239.255.42.1";
    uint16_t port = FreeUdpPort();
    CUdpReceiver listener(AF_INET, port, "0.0.0.0");
    ASSERT_EQ(listener.JoinGroup(group), 0);

    Groupsock gs(e.Env(), TestAddr(group), NetPort(port), 1);
    ASSERT_GE(gs.SocketNum(), 0) << e.Env().ResultText();
    CUdpReceiver unicast;
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(unicast.Port()));
    gs.SendToDests(e.Env(), gs.TTL(), Bytes("mcast"), 5);
    EXPECT_EQ(listener.Receive(), "mcast");
    EXPECT_EQ(unicast.Receive(), "mcast");

    // The groupsock joined too and loops its own packet back: its own echo.
    unsigned char buf[64];
    unsigned n = 0;
    SocketAddress from{};
    ASSERT_TRUE(gs.ReadDatagram(buf, sizeof(buf), n, from));
    ASSERT_EQ(n, 5u);
    // The echo bears eth0's address, because the group traffic leaves through the route set up on
    // that interface.
    EXPECT_STREQ(AddrToText(from), "192.0.2.1");
    EXPECT_TRUE(gs.IsOwnEcho(e.Env(), from));

    // Move the group stream (the first destination, the unicast one was
    // added in front) to a new port: the socket is reopened there and joins
    // the group again.
    gs.RemoveDest(TestAddr("127.0.0.1"), NetPort(unicast.Port()));
    uint16_t newPort = FreeUdpPort();
    CUdpReceiver listener2(AF_INET, newPort, "0.0.0.0");
    ASSERT_EQ(listener2.JoinGroup(group), 0);
    // The wildcard address keeps the group and only the port is new. For a multicast destination
    // this takes a new socket, unlike the unicast move, which keeps its descriptor.
    gs.ChangeDest(TestAddr("0.0.0.0"), NetPort(newPort), -1);
    EXPECT_EQ(gs.Dests()->m_port.HostOrder(), newPort);
    gs.SendToDests(e.Env(), gs.TTL(), Bytes("moved"), 5);
    EXPECT_EQ(listener2.Receive(), "moved");
    // This listener is still a member of the group, so only the changed port keeps the packet from
    // it. The short wait leaves time for a stray copy to arrive.
    EXPECT_EQ(listener.Receive(200), "");
    ASSERT_TRUE(gs.ReadDatagram(buf, sizeof(buf), n, from));   // member on the new socket
    EXPECT_EQ(std::string((const char*)buf, n), "moved");

    gs.LeaveAllGroups();
}

TEST(Groupsock, IPv6LinkLocalMulticastOnEth0)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    CFamilySwitch family(0);
    CEngine<> e;
    uint16_t port = FreeUdpPort(AF_INET6);
    CUdpReceiver listener(AF_INET6, port, "::");
    int listenerSock = listener.Fd();
    SocketAddress group = TestAddr("ff02::1:42");
    // A link-local group exists on every link, so the address alone does not say which one is
    // meant; the scope id ties it to eth0.
    group.in6.sin6_scope_id = if_nametoindex("eth0");
    // The receiver's own JoinGroup handles IPv4 only, so the engine's helper joins on its raw
    // descriptor.
    ASSERT_TRUE(joinMulticastGroup(e.Env(), listenerSock, group)) << e.Env().ResultText();

    Groupsock gs(e.Env(), group, NetPort(port), 1);
    ASSERT_GE(gs.SocketNum(), 0) << e.Env().ResultText();
    gs.SendToDests(e.Env(), gs.TTL(), Bytes("six-m"), 5);
    EXPECT_EQ(listener.Receive(), "six-m");
    EXPECT_TRUE(leaveMulticastGroup(listenerSock, group));
}

TEST(Groupsock, StartsWithClearedCountersAndNoMembers)
{
    CEngine<> e;
    Groupsock gs(e.Env(), TestAddr("0.0.0.0"), NetPort(0), 255);
    for (const TrafficStats* t : {&gs.IncomingStats(), &gs.OutgoingStats(), &gs.RelayedIncomingStats(),
                                  &gs.RelayedOutgoingStats()}) {
        EXPECT_EQ(t->m_flPackets, 0.0f);
        EXPECT_EQ(t->m_flBytes, 0.0f);
    }
    EXPECT_EQ(gs.Members().Count(), 0u);
    // Sending counts nothing.
    CUdpReceiver r;
    gs.AddDest(TestAddr("127.0.0.1"), NetPort(r.Port()));
    gs.SendToDests(e.Env(), 255, Bytes("x"), 1);
    EXPECT_EQ(gs.OutgoingStats().m_flPackets, 0.0f);
}

TEST(DirectedNetInterfaceSet, HoldsEachInterfaceOnce)
{
    DirectedNetInterfaceSet set;
    CRelay a, b;
    EXPECT_EQ(set.Add(&a), nullptr);
    EXPECT_EQ(set.Add(&b), nullptr);
    // Add returns null for a newcomer and the present member for a duplicate, so a non-null result
    // means that nothing was added.
    EXPECT_EQ(set.Add(&a), &a);   // already a member
    EXPECT_EQ(set.Count(), 2u);

    // Collected into an ordered set, so the test does not depend on the order in which the
    // iterator yields the members.
    std::set<DirectedNetInterface*> seen;
    DirectedNetInterfaceSet::Iterator iter(set);
    while (DirectedNetInterface* i = iter.Next()) seen.insert(i);
    EXPECT_EQ(seen, (std::set<DirectedNetInterface*>{&a, &b}));

    EXPECT_TRUE(set.Remove(&a));
    EXPECT_FALSE(set.Remove(&a));
    EXPECT_EQ(set.Count(), 1u);
}

TEST(SocketLookupTable, MakesASocketPerPortOnceAndDropsFailures)
{
    CEngine<> e;
    CFailingSocketTable table;
    uint16_t port = FreeUdpPort();
    bool created = false;
    Socket* s = table.Fetch(e.Env(), NetPort(port), created);
    ASSERT_NE(s, nullptr) << e.Env().ResultText();
    EXPECT_TRUE(created);
    EXPECT_GE(s->SocketNum(), 0);
    EXPECT_EQ(table.Fetch(e.Env(), NetPort(port), created), s);
    // The flag is an output: the first fetch set it to true, and the second, which found the
    // socket, has to set it back.
    EXPECT_FALSE(created);
    EXPECT_EQ(table.m_nCreated, 1);

    // A socket that cannot be made (its port is taken) is not entered.
    CFailingSocket taken(e.Env(), NetPort(0));
    NetPort takenPort;
    // The system picked the port of the socket above, so its number has to be read back before it
    // can be asked for again.
    ASSERT_TRUE(LocalPortOf(e.Env(), taken.SocketNum(), takenPort));
    {
        // With address reuse the second bind to this port could succeed, so reuse is off just for
        // this fetch.
        ReuseOffScope noReuse;
        EXPECT_EQ(table.Fetch(e.Env(), takenPort, created), nullptr);
    }
    // The count still rises to 2: the socket object was made, its bind failed, and the table gave
    // back null.
    EXPECT_EQ(table.m_nCreated, 2);
    EXPECT_FALSE(created);
    // Searching backwards from position 0 tests for a prefix; the port number and the system's
    // text after it vary.
    EXPECT_EQ(std::string(e.Env().ResultText()).rfind("bind() error (port number: ", 0), 0u);

    // Taken out before the delete below, so the table does not keep a pointer to a freed socket.
    EXPECT_TRUE(table.Remove(s));
    EXPECT_FALSE(table.Remove(s));
    EXPECT_FALSE(table.Remove(nullptr));
    delete s;   // the table owns none
}

TEST(Groupsock, ReadHandlerDrainsOneDatagramPerCall)
{
    CEngine<> e;
    uint16_t port = FreeUdpPort();
    Groupsock gs(e.Env(), TestAddr("0.0.0.0"), NetPort(port), 255);
    ASSERT_GE(gs.SocketNum(), 0);
    e.Scheduler().EnableReadHandler(gs.SocketNum(), Socket::ReadHandlerS, &gs);
    CUdpReceiver peer;
    SocketAddress to = TestAddr("127.0.0.1", port);
    for (const char* text : {"one", "two"})
        ASSERT_EQ(sendto(peer.Fd(), text, 3, 0, &to.sa, SocketAddressLength(to)), 3);

    // Two datagrams are waiting, yet one step calls the handler once and takes only the first.
    e.Scheduler().SingleStep();
    char left[8];
    // Reads from the descriptor itself, past the groupsock, to see what was left; without waiting,
    // so a wrongly emptied socket fails the test instead of hanging it.
    ASSERT_EQ(recv(gs.SocketNum(), left, sizeof(left), MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(left, 3), "two");   // the first was read and dropped
    // The groupsock is destroyed before the engine, so the scheduler must drop its pointer to it
    // first.
    e.Scheduler().DisableReadHandler(gs.SocketNum());

    // A failed read prints the result message.
    CFailingSocket failing(e.Env());
    testing::internal::CaptureStderr();
    // Called directly with the socket as its data, just as the scheduler would call it.
    Socket::ReadHandlerS(&failing, SOCKET_READABLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read failed here");
}

TEST(Groupsock, PrintsItsSocketGroupPortAndTtl)
{
    CEngine<> e;
    uint16_t port = FreeUdpPort();
    Groupsock gs(e.Env(), TestAddr("0.0.0.0"), NetPort(port), 7);
    ASSERT_GE(gs.SocketNum(), 0);
    std::string num = std::to_string(gs.SocketNum());
    // The time of day varies, so it is matched by pattern only. The whole output must match, which
    // also rules out a line break at the end.
    EXPECT_TRUE(std::regex_match(Printed(e.Env(), gs),
                                 std::regex("\\d\\d:\\d\\d:\\d\\d Groupsock\\(" + num + ": 0\\.0\\.0\\.0, " +
                                            std::to_string(port) + ", 7\\)")))
        << Printed(e.Env(), gs);
    EXPECT_TRUE(std::regex_match(Printed(e.Env(), gs, true),
                                 std::regex("\\d\\d:\\d\\d:\\d\\d Socket\\(" + num + "\\)")))
        << Printed(e.Env(), gs, true);
}

// A source-specific groupsock on eth0 of the test's own namespace: only
// the filtered source gets through, and it prints that source.
TEST(Groupsock, SourceSpecificGroupsockDropsOtherSenders)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    // A second address on the same interface gives the test a sender that differs from the
    // filtered source.
    ASSERT_EQ(RunIp({"addr", "add", "192.0.2.2/24", "dev", "eth0"}), 0);
    CEngine<> e;
    uint16_t port = FreeUdpPort();
    Groupsock gs(e.Env(), TestAddr("232.1.2.3"), TestAddr("192.0.2.1"), NetPort(port));
    ASSERT_GE(gs.SocketNum(), 0) << e.Env().ResultText();
    EXPECT_TRUE(gs.IsSSM());
    EXPECT_EQ(gs.TTL(), 255);
    std::string printed = Printed(e.Env(), gs);
    EXPECT_NE(printed.find(" Groupsock(" + std::to_string(gs.SocketNum()) + ": 232.1.2.3, " +
                           std::to_string(port) + ", SSM source: 192.0.2.1)"),
              std::string::npos)
        << printed;

    CUdpReceiver other(AF_INET, 0, "192.0.2.2"), source(AF_INET, 0, "192.0.2.1");
    // The datagrams go to eth0's own address, not to the group, so the kernel's source filter for
    // the group plays no part: ReadDatagram itself drops the wrong sender.
    SocketAddress to = TestAddr("192.0.2.1", port);
    unsigned char buf[64];
    // Starts at 99 so that the zero expected below must have been written by the read.
    unsigned n = 99;
    SocketAddress from{};
    ASSERT_EQ(sendto(other.Fd(), "nope", 4, 0, &to.sa, SocketAddressLength(to)), 4);
    ASSERT_TRUE(gs.ReadDatagram(buf, sizeof(buf), n, from));
    // A dropped packet looks like an empty read: true, with no bytes.
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(sendto(source.Fd(), "yes", 3, 0, &to.sa, SocketAddressLength(to)), 3);
    ASSERT_TRUE(gs.ReadDatagram(buf, sizeof(buf), n, from));
    EXPECT_EQ(std::string((const char*)buf, n), "yes");
}

// Where a receiver that joins a running stream begins, packet by packet:
// the first packet a gate admits, for gates and packets that differ only in
// their numbers. A gate told the sequence number its receiver begins with
// gives it to that packet and shifts the later ones as much; a packet the
// receiver misses later leaves a gap.
TEST(JoinGate, BeginsAtTheFirstSyncPointOfItsStart)
{
    struct Packet {
        uint32_t timestamp;
        bool sync, endsFrame;
    };
    // Compare two cases: a packet stamped 900 is 100 before the start of 1000, so the gate waits.
    // One stamped 5 is 999995 before the start of 1000000, further than this, so the gate stops
    // waiting for the start and takes the next sync point.
    const uint32_t kPatience = 180000;
    // Successive packets carry 0xFFFE, 0xFFFF, 0 and 1.
    const uint16_t kFirstSeq = 7, kSenderSeq = 0xFFFE;   // the sender's numbers wrap
    // Timestamps compare modulo 2^32: in the case across the wrap, 0xFFFFFE00 is 256 before the
    // start, while 0x10 is 272 after it. In the case of the frame under way, both packets stamped
    // 1000 are passed over, although they are sync points at the start; the first one stamped 1100
    // is no sync point, so the fourth packet is the first taken.
    struct {
        const char* name;
        JoinGate gate;
        std::vector<Packet> packets;
        size_t first;   // the packets' size: none
        int firstSeq;   // the number the first packet gets: -1, its own
    } cases[] = {
        {"a sync point", JoinGate::AtSync(false), {{5, false, true}, {6, true, true}}, 1, -1},
        {"stamped before the start", JoinGate::AtTime(1000, false, kPatience, kFirstSeq),
         {{900, true, true}, {950, true, true}, {1000, true, true}, {1100, true, true}}, 2, kFirstSeq},
        {"in the frame under way", JoinGate::AtTime(1000, true, kPatience, kFirstSeq),
         {{1000, true, false}, {1000, true, true}, {1100, false, false}, {1100, true, true}}, 3, kFirstSeq},
        {"across the wrap", JoinGate::AtTime(0xFFFFFF00u, false, kPatience, kFirstSeq),
         {{0xFFFFFE00u, true, true}, {0x10, true, true}, {0x20, false, true}}, 1, kFirstSeq},
        {"no sync point at the start yet", JoinGate::AtTime(1000, false, kPatience, kFirstSeq),
         {{999, true, true}, {1000, false, true}}, 2, kFirstSeq},
        {"a source on another clock", JoinGate::AtTime(1000000, false, kPatience, kFirstSeq),
         {{5, false, true}, {6, true, true}}, 1, kFirstSeq},
        {"at once", JoinGate::AtTime(1000, false, kPatience, kSenderSeq), {{1000, true, true}, {1001, true, true}}, 0,
         kSenderSeq},
        {"open", JoinGate(), {{5, false, false}}, 0, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet count stands for "none yet", which also makes the check for i below expect a
        // refusal until a packet is admitted.
        size_t first = c.packets.size();
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const uint16_t seq = (uint16_t)(kSenderSeq + i);
            // A bare RTP header: version 2, payload type 96, then the sequence number with its
            // high byte first. The timestamp fills bytes 4 to 7 below, so 1000 becomes 00 00 03
            // E8.
            uint8_t rtp[12] = {0x80, 96, (uint8_t)(seq >> 8), (uint8_t)seq};
            for (int b = 0; b < 4; ++b) rtp[4 + b] = (uint8_t)(c.packets[i].timestamp >> (24 - 8 * b));
            const bool admitted = c.gate.Admits(rtp, sizeof(rtp), c.packets[i].sync, c.packets[i].endsFrame);
            if (admitted && first == c.packets.size()) first = i;
            // Once it has begun, it takes every packet, numbered on from its first.
            EXPECT_EQ(admitted, first <= i) << i;
            if (!admitted) continue;
            // Rewrites the header in place. When the third packet is the first admitted, its
            // number 0 becomes 7, and the same shift turns the next one's 1 into 8.
            ShiftSequenceNumber(rtp, sizeof(rtp), c.gate.SeqShift());
            // With -1 the gate was given no number, so the packet must keep the sender's own.
            const uint16_t firstSeq = c.firstSeq >= 0 ? (uint16_t)c.firstSeq : (uint16_t)(kSenderSeq + first);
            EXPECT_EQ(rtp[2] << 8 | rtp[3], (uint16_t)(firstSeq + (i - first))) << i;
        }
        EXPECT_EQ(first, c.first);
    }

    // Missed packets: it begins again at a sync point, numbered as before.
    JoinGate gate = JoinGate::AtTime(1000, false, kPatience, kFirstSeq);
    // Sequence number 0x1234 and timestamp 1000, exactly the gate's start, so this packet is
    // admitted at once and becomes number 7.
    uint8_t rtp[12] = {0x80, 96, 0x12, 0x34, 0, 0, 0x03, 0xE8};
    ASSERT_TRUE(gate.Admits(rtp, sizeof(rtp), true, true));
    gate.Missed(true);
    rtp[3] = 0x40;
    // The timestamp has not changed; it is the lack of a sync point that keeps the packet out
    // after the miss.
    EXPECT_FALSE(gate.Admits(rtp, sizeof(rtp), false, true));
    rtp[3] = 0x41;
    ASSERT_TRUE(gate.Admits(rtp, sizeof(rtp), true, true));
    ShiftSequenceNumber(rtp, sizeof(rtp), gate.SeqShift());
    // The shift from the first start is kept: 0x1241 - 0x1234 = 13, so the packet becomes 7 + 13 =
    // 20 and the receiver sees the gap.
    EXPECT_EQ(rtp[2] << 8 | rtp[3], kFirstSeq + 0x0D);
}
