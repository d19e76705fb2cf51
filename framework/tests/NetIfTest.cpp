// Interface, route and resolver functions, each test run again inside a
// network namespace of its own with an interface "eth0": nothing here
// touches the machine's interfaces, routes or name service.

#include "NetUtils.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// inet_addr gives the address in network byte order, the form in which the interface functions
// take and return addresses.
uint32_t Ip(const char* text)
{
    return inet_addr(text);
}

std::string IpText(uint32_t a)
{
    char buf[INET_ADDRSTRLEN];
    IPv4AddrToStr(&a, buf, sizeof(buf));
    return buf;
}

// Asks the kernel directly, so the check does not depend on the functions under test. The cleared
// record and the limit of IFNAMSIZ - 1 keep the name terminated. A failed request gives 0.
uint32_t Broadcast(const char* name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int rc = ioctl(fd, SIOCGIFBRDADDR, &ifr);
    close(fd);
    return rc == 0 ? ((struct sockaddr_in*)&ifr.ifr_broadaddr)->sin_addr.s_addr : 0;
}

// A further interface, up: a dummy, or a veth pair where there is no dummy.
int AddLink(const std::string& name, const std::string& peer)
{
    std::string add = "ip link add " + name + " type dummy 2>/dev/null || ip link add " + name +
                      " type veth peer name " + peer + " && ip link set " + peer + " up";
    if (system(add.c_str()) != 0) return -1;
    return system(("ip link set " + name + " up").c_str());
}

// nodad skips duplicate address detection. Without it the address would stay tentative for a while
// and the tests could read it too early.
int Ip6Add(const char* cidr)
{
    std::string cmd = std::string("ip -6 addr add ") + cidr + " dev eth0 nodad";
    return system(cmd.c_str());
}

} // namespace

TEST(NetIf, AddressNetmaskAndBroadcast)
{
    // Comes before any call that changes an interface, because what follows may touch only the
    // eth0 of the test's own namespace.
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);

    testing::internal::CaptureStdout();
    // An interface without an address and one that does not exist give the same result, so a
    // caller cannot tell them apart by it.
    EXPECT_EQ(GetIfIPAddr("eth0"), NETADDR_FAIL);   // no address yet
    EXPECT_EQ(GetIfIPAddr("nosuch0"), NETADDR_FAIL);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unable to read IP address!, err: "), std::string::npos);

    EXPECT_EQ(SetIfIPAddr("eth0", Ip("10.0.0.65")), 0);
    EXPECT_EQ(IpText(GetIfIPAddr("eth0")), "10.0.0.65");
    EXPECT_EQ(SetIfNetmask("eth0", Ip("255.255.255.192")), 0);
    EXPECT_EQ(IpText(GetIfNetmask("eth0")), "255.255.255.192");
    EXPECT_EQ(IpText(Broadcast("eth0")), "10.0.0.127");

    testing::internal::CaptureStdout();
    EXPECT_EQ(SetIfIPAddr("nosuch0", Ip("10.0.0.1")), -1);
    EXPECT_EQ(SetIfNetmask("nosuch0", Ip("255.255.255.0")), -1);
    EXPECT_EQ(GetIfNetmask("nosuch0"), NETADDR_FAIL);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to set IP address!\n"), std::string::npos);
    EXPECT_NE(out.find("Unable to read subnet mask!\n"), std::string::npos);
}

TEST(NetIf, HardwareAddress)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);

    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(GetIfMACAddr("eth0", mac), 0);
    EXPECT_NE(memcmp(mac, "\0\0\0\0\0\0", 6), 0);

    // Some drivers refuse a new hardware address while the interface is up.
    system("ip link set eth0 down");
    // The first byte, 0x02, marks a locally administered address for a single station. An odd
    // first byte would make it a multicast address, which the kernel does not accept for an
    // interface.
    unsigned char set[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(SetIfMACAddr("eth0", set), 0);
    // The setter takes a writable array, so this checks that it leaves the caller's bytes alone.
    EXPECT_EQ(memcmp(set, "\x02\x11\x22\x33\x44\x55", 6), 0);
    ASSERT_EQ(GetIfMACAddr("eth0", mac), 0);
    EXPECT_EQ(memcmp(mac, set, 6), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(GetIfMACAddr("nosuch0", mac), -1);
    EXPECT_EQ(SetIfMACAddr("nosuch0", set), -1);
    // The comparison is exact: the reader prints one line, and the failing setter prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to read MAC address!\n");
}

TEST(NetIf, DefaultGatewayIsReadAndReplaced)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    ASSERT_EQ(system("ip addr add 10.0.0.65/26 dev eth0"), 0);

    EXPECT_EQ(GetDefaultGateway("eth0"), NETADDR_FAIL);
    EXPECT_EQ(SetDefaultGateway("eth0", Ip("10.0.0.126")), 0);
    EXPECT_EQ(IpText(GetDefaultGateway("eth0")), "10.0.0.126");
    // The interface is named whole: "eth" is not "eth0".
    EXPECT_EQ(GetDefaultGateway("eth"), NETADDR_FAIL);
    EXPECT_EQ(GetDefaultGateway("lo"), NETADDR_FAIL);

    // A second call replaces the default route rather than adding one.
    EXPECT_EQ(SetDefaultGateway("eth0", Ip("10.0.0.100")), 0);
    EXPECT_EQ(IpText(GetDefaultGateway("eth0")), "10.0.0.100");
    // GetDefaultGateway names a single gateway and could hide a second route, so the table itself
    // is read to show that the old one is gone.
    std::string routes;
    FILE* p = popen("ip -4 route show default", "r");
    char line[256];
    while (p && fgets(line, sizeof(line), p)) routes += line;
    if (p) pclose(p);
    EXPECT_EQ(routes.find("10.0.0.126"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.0.0.100"), std::string::npos) << routes;

    // A gateway the kernel refuses falls back to the route program with the
    // gateway as one argument, and still reports the failure.
    {
        CTestRoot root;
        root.AddStandIn("route");
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetDefaultGateway("eth0", Ip("192.168.5.1")), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Failed to set default gateway!"), std::string::npos);
        // The log puts \x1f after each argument, so the gateway is seen to be one argument. The
        // string is split because a hex escape takes in every hex digit that follows: \x1f joined
        // to "default" or to "192" would read on into the text.
        EXPECT_EQ(root.StandInLog("route"), "add\x1f" "default\x1fgw\x1f" "192.168.5.1\x1f\n");
    }
}

TEST(NetIf, PreferredAddressesOfAnInterface)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);

    char v4text[INET_ADDRSTRLEN] = "untouched", v6text[INET6_ADDRSTRLEN] = "untouched";
    EXPECT_EQ(GetIfIPv4AddrStr("eth0", v4text, sizeof(v4text)), -1);
    EXPECT_STREQ(v4text, "untouched");

    // Marks that no result here would give: 0xdeadbeef for IPv4 and bytes of 0xAB for IPv6. A
    // lookup that fails must leave both as they are.
    uint32_t v4 = 0xdeadbeef;
    struct sockaddr_in6 v6;
    memset(&v6, 0xAB, sizeof(v6));
    EXPECT_EQ(GetIfAddrs("nosuch0", &v4, &v6), -1);   // absent: a failure, both untouched
    EXPECT_EQ(v4, 0xdeadbeefu);
    EXPECT_EQ(((unsigned char*)&v6)[0], 0xAB);

    ASSERT_EQ(system("ip addr add 10.0.0.65/26 dev eth0"), 0);
    ASSERT_EQ(Ip6Add("fe80::1234/64"), 0);
    EXPECT_EQ(GetIfAddrs("eth0", &v4, &v6), 0);
    EXPECT_EQ(IpText(v4), "10.0.0.65");
    // A link-local address other than the one made from eth0's MAC is preferred.
    EXPECT_EQ(v6.sin6_family, AF_INET6);
    ASSERT_EQ(IPv6AddrToStr(&v6.sin6_addr, v6text, sizeof(v6text)), 0);
    EXPECT_STREQ(v6text, "fe80::1234");
    // A link-local address means something only together with its interface, so the scope id must
    // carry the index of eth0.
    EXPECT_EQ(v6.sin6_scope_id, if_nametoindex("eth0"));

    // A global address comes before any link-local one.
    ASSERT_EQ(Ip6Add("2001:db8::5/64"), 0);
    EXPECT_EQ(GetIfIPv4AddrStr("eth0", v4text, sizeof(v4text)), 0);
    EXPECT_STREQ(v4text, "10.0.0.65");
    // The link-local address chosen above is still there; the answer changes only because a global
    // one was added.
    EXPECT_EQ(GetIfIPv6AddrStr("eth0", v6text, sizeof(v6text)), 0);
    EXPECT_STREQ(v6text, "2001:db8::5");
    char a[INET_ADDRSTRLEN] = "", b[INET6_ADDRSTRLEN] = "";
    EXPECT_EQ(GetIfAddrStrs("eth0", a, sizeof(a), b, sizeof(b)), 0);
    EXPECT_STREQ(a, "10.0.0.65");
    EXPECT_STREQ(b, "2001:db8::5");
    EXPECT_EQ(GetIfAddrStrs("nosuch0", a, sizeof(a), b, sizeof(b)), -1);

    // Only one of the two outputs may be asked for.
    uint32_t only = 0;
    // A null output is skipped and does not make the call fail.
    EXPECT_EQ(GetIfAddrs("eth0", &only, nullptr), 0);
    EXPECT_EQ(IpText(only), "10.0.0.65");
}

// "eth0" is not "eth01" and not "eth0" followed by more: every function
// that looks an interface up takes its name whole, and an absent one fails.
TEST(NetIf, InterfacesAreNamedWhole)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    ASSERT_EQ(AddLink("eth01", "peth01"), 0);
    ASSERT_EQ(AddLink("abcdefghijklmno", "pabcdefghijklmn"), 0);   // 15 characters, the most
    // Each interface gets a network of its own, 10.0, 10.9 or 10.7, so an address in an answer
    // tells which interface was looked up.
    ASSERT_EQ(system("ip addr add 10.0.0.1/24 dev eth0"), 0);
    ASSERT_EQ(system("ip addr add 10.9.0.1/24 dev eth01"), 0);
    ASSERT_EQ(system("ip addr add 10.7.0.1/24 dev abcdefghijklmno"), 0);
    ASSERT_EQ(Ip6Add("2001:db8::1/64"), 0);

    uint32_t v4 = 0;
    struct sockaddr_in6 v6;
    memset(&v6, 0, sizeof(v6));
    EXPECT_EQ(GetIfAddrs("eth0", &v4, &v6), 0);
    EXPECT_EQ(IpText(v4), "10.0.0.1");
    char text[INET6_ADDRSTRLEN] = "";
    EXPECT_EQ(GetIfIPv4AddrStr("eth01", text, sizeof(text)), 0);
    EXPECT_STREQ(text, "10.9.0.1");

    // Absent, or more than an interface name can hold: a failure, never
    // the interface whose name begins the same.
    CTestRoot root;
    root.AddStandIn("route");
    // These are a shorter name, one with a trailing space, one that continues eth01, and one of 16
    // characters. An interface name holds 15 and a NUL, so cutting the last one to fit would give
    // the existing abcdefghijklmno.
    const char* absent[] = {"eth", "eth0 ", "eth012", "abcdefghijklmnop"};
    testing::internal::CaptureStdout();
    for (const char* name : absent) {
        SCOPED_TRACE(name);
        uint32_t none = 0xdeadbeef;
        EXPECT_EQ(GetIfAddrs(name, &none, &v6), -1);
        EXPECT_EQ(none, 0xdeadbeefu);
        EXPECT_EQ(GetIfIPv4AddrStr(name, text, sizeof(text)), -1);
        EXPECT_EQ(GetIfIPv6AddrStr(name, text, sizeof(text)), -1);
        EXPECT_EQ(GetIfIPAddr(name), NETADDR_FAIL);
        EXPECT_EQ(GetIfNetmask(name), NETADDR_FAIL);
        unsigned char mac[6];
        EXPECT_EQ(GetIfMACAddr(name, mac), -1);
        EXPECT_EQ(SetIfIPAddr(name, Ip("10.5.0.1")), -1);
        EXPECT_EQ(SetIfNetmask(name, Ip("255.255.0.0")), -1);
        // This gateway lies in the network of abcdefghijklmno, so a lookup that cut the long name
        // would find the interface and succeed.
        EXPECT_EQ(SetDefaultGateway(name, Ip("10.7.0.254")), -1);
    }
    // Ends the capture, whose text is not needed; it only keeps the expected error messages out of
    // the test output.
    testing::internal::GetCapturedStdout();
    // A gateway that the kernel refuses is passed on to the route program, but an unknown
    // interface must fail before that step.
    EXPECT_EQ(root.StandInLog("route"), "");   // no route set through another interface
    EXPECT_EQ(IpText(GetIfIPAddr("abcdefghijklmno")), "10.7.0.1");
    EXPECT_EQ(IpText(GetIfNetmask("abcdefghijklmno")), "255.255.255.0");
    EXPECT_EQ(GetDefaultGateway("abcdefghijklmno"), NETADDR_FAIL);
}

TEST(NetIf, ResolverFillsTheRecordOfTheFirstUsableResult)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);

    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
    // The records start cleared because the family field is how a caller learns which one was
    // filled: 0 means that it was not.
    memset(&v4, 0, sizeof(v4));
    memset(&v6, 0, sizeof(v6));
    EXPECT_EQ(ResolveHostAddr("10.1.2.3", &v4, &v6), 0);
    EXPECT_EQ(v4.sin_family, AF_INET);
    EXPECT_EQ(IpText(v4.sin_addr.s_addr), "10.1.2.3");
    EXPECT_EQ(v6.sin6_family, 0);

    // Clears the result of the first lookup, so a family of 0 below shows that an IPv6 address
    // leaves the IPv4 record alone.
    memset(&v4, 0, sizeof(v4));
    EXPECT_EQ(ResolveHostAddr("2001:db8::9", &v4, &v6), 0);
    EXPECT_EQ(v4.sin_family, 0);
    EXPECT_EQ(v6.sin6_family, AF_INET6);

    // Loopback and unspecified IPv4 results are not usable; an IPv6 result
    // needs an IPv6 record.
    memset(&v6, 0, sizeof(v6));
    // Returns 0 although no record is filled. Success means that the name was resolved, so a
    // caller must also look at the family before using an address.
    EXPECT_EQ(ResolveHostAddr("127.0.0.1", &v4, &v6), 0);
    EXPECT_EQ(ResolveHostAddr("0.0.0.0", &v4, &v6), 0);
    EXPECT_EQ(ResolveHostAddr("::1", &v4, nullptr), 0);
    EXPECT_EQ(v4.sin_family, 0);
    EXPECT_EQ(v6.sin6_family, 0);
    // The ending .invalid is reserved and never names a real host, so this lookup fails whatever
    // name service is at hand.
    EXPECT_EQ(ResolveHostAddr("no-such-host.invalid", &v4, &v6), -1);
    EXPECT_EQ(ResolveHostAddr(nullptr, &v4, &v6), -1);

    struct addrinfo* res = nullptr;
    ASSERT_EQ(GetHostAddrInfo("2001:db8::9", &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET6);
    EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
    // The list belongs to the caller, who must free it after a successful call.
    freeaddrinfo(res);
    EXPECT_NE(GetHostAddrInfo(nullptr, &res), 0);
    // The failed call sets the pointer to null. Otherwise it would still point at the list freed
    // just above.
    EXPECT_EQ(res, nullptr);

    uint32_t list[4];
    EXPECT_EQ(ResolveHostIPv4List("10.1.2.3", list, 4), 1);
    EXPECT_EQ(IpText(list[0]), "10.1.2.3");
    // A count of 0 says that the host was resolved but gave no usable address; -1 says that the
    // lookup failed or had nowhere to write.
    EXPECT_EQ(ResolveHostIPv4List("127.0.0.1", list, 4), 0);
    EXPECT_EQ(ResolveHostIPv4List("10.1.2.3", list, 0), 0);
    EXPECT_EQ(ResolveHostIPv4List("10.1.2.3", nullptr, 4), -1);
    // The failure is reported on the error stream here, not on standard output as in the interface
    // functions, so that stream is captured.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ResolveHostIPv4List("no-such-host.invalid", list, 4), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("getaddrinfo"), std::string::npos);
}
