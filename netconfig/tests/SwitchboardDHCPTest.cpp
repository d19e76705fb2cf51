// Switchboard in DHCP mode inside the test's network namespace: its "eth0" is
// one end of a veth pair whose other end lies in a second namespace with a
// real DHCP server (dnsmasq); the DHCP client stand-in runs ISC dhclient.

#include "Messages.h"
#include "ChildSignal.h"
#include "NetUtils.h"
#include "SwitchboardHarness.h"
#include "TestNamespace.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int Run(const std::string& cmd)
{
    return system(cmd.c_str());
}

bool Have(const char* program)
{
    return Run(std::string("command -v ") + program + " >/dev/null 2>&1 || test -x /usr/sbin/" + program +
               " || test -x /sbin/" + program) == 0;
}

std::string IfAddr(const char* name)
{
    char buf[INET_ADDRSTRLEN] = "";
    GetIfIPv4AddrStr(name, buf, sizeof(buf));
    return buf;
}

// The network beyond eth0: a namespace of its own holding "peth0", where a
// DHCP server may run.
class CServerSide {
public:
    CServerSide() : m_holder(-1), m_dnsmasq(-1)
    {
        m_holder = Spawn({"unshare", "-n", "sleep", "600"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string ns = "nsenter -t " + std::to_string(m_holder) + " -n ";
        m_fReady = m_holder > 0 && Run("ip link set lo up") == 0 &&
                   Run("ip link add eth0 type veth peer name peth0") == 0 &&
                   Run("ip link set peth0 netns " + std::to_string(m_holder)) == 0 &&
                   Run("ip link set eth0 up") == 0 && Run(ns + "ip link set lo up") == 0 &&
                   Run(ns + "ip link set peth0 up") == 0;
        m_strEnter = ns;
    }
    ~CServerSide()
    {
        for (pid_t p : {m_dnsmasq, m_holder}) {
            if (p <= 0) continue;
            CChildSignal::Child(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    }
    bool Ready() const { return m_fReady; }

    // dnsmasq on peth0 with the server address (CIDR), the range and the router.
    bool StartDHCP(const std::string& serverCidr, const std::string& range, const std::string& router,
                   const std::string& dir)
    {
        if (Run(m_strEnter + "ip addr add " + serverCidr + " dev peth0") != 0) return false;
        std::vector<std::string> args = {"nsenter", "-t", std::to_string(m_holder), "-n", "dnsmasq",
                                         "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                         "--no-hosts", "--port=0", "--interface=peth0", "--bind-interfaces",
                                         "--no-ping", "--dhcp-range=" + range + ",255.255.255.0,1h",
                                         "--dhcp-leasefile=" + dir + "/dnsmasq.leases", "--user=root",
                                         "--pid-file=" + dir + "/dnsmasq.pid"};
        // dnsmasq names itself as the router unless told otherwise.
        args.push_back(router.empty() ? std::string("--dhcp-option=3") : "--dhcp-option=3," + router);
        m_dnsmasq = Spawn(args);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return m_dnsmasq > 0 && waitpid(m_dnsmasq, nullptr, WNOHANG) == 0;
    }

private:
    pid_t m_holder;
    pid_t m_dnsmasq;
    bool m_fReady;
    std::string m_strEnter;
};

// Polls the database until the value begins with the prefix.
bool WaitDbPrefix(CSwitchboardHarness& sb, const std::string& sql, const std::string& prefix, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (sb.DbValue(sql).compare(0, prefix.size(), prefix) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace

#define REQUIRE_DHCP_PROGRAMS()                                                       \
    do {                                                                              \
        if (!Have("dnsmasq") || !Have("dhclient"))                                    \
            GTEST_SKIP() << "dnsmasq or dhclient is not installed";                   \
    } while (0)

struct LeaseCase {
    const char* name;
    const char* server;         // server address with prefix on peth0
    const char* range;
    const char* router;         // empty: the server names no router
    const char* address;        // the leased address
    const char* gateway;        // Gateway in the database afterwards
    bool dnsAfter;              // lease again with DNS overrides in dhclient.conf
};

void PrintTo(const LeaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class SwitchboardLease : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(SwitchboardLease, IsAppliedStoredAndAnnounced)
{
    REQUIRE_DHCP_PROGRAMS();
    ORVIX_RUN_IN_NAMESPACE("-n");
    const LeaseCase& c = GetParam();
    CSwitchboardHarness sb;
    CServerSide net;
    ASSERT_TRUE(net.Ready());
    ASSERT_TRUE(net.StartDHCP(c.server, c.range, c.router, sb.root.Dir()));
    ASSERT_TRUE(sb.Run("UPDATE Network SET IPMode = 1;"));

    ASSERT_TRUE(sb.WaitLog(std::string(" DHCP OK Addr. changed to =[") + c.address + "]", 30000));
    EXPECT_TRUE(WaitDbPrefix(sb, "SELECT IPAddress FROM Network", c.address, 15));
    EXPECT_EQ(sb.DbValue("SELECT SubnetMask FROM Network"), "255.255.255.0");
    EXPECT_EQ(sb.DbValue("SELECT Gateway FROM Network"), c.gateway);
    EXPECT_EQ(IfAddr("eth0"), c.address);
    EXPECT_FALSE(sb.SawLog(" Fail to lease ip address."));

    // The new address is announced to the event service and the streamer.
    std::vector<unsigned char> ev = sb.WaitMsg(sb.evt, MSG_IPChanged);
    ASSERT_EQ(ev.size(), sizeof(MsgEvent));
    EXPECT_EQ(((MsgEvent*)ev.data())->code, 32);
    EXPECT_EQ(sb.WaitMsg(sb.str, MSG_StopStreamer).size(), sizeof(MsgInt));
    EXPECT_TRUE(sb.WaitLog(std::string(" IP: ") + c.address));

    if (c.dnsAfter) {
        // The DHCP client takes the file written for the DNS settings and leases again.
        std::string ok = std::string(" DHCP OK Addr. changed to =[") + c.address + "]";
        sb.SendConfig(CFG_DNS, "8.8.8.8-2001:db8::53-my-corp.example");
        EXPECT_TRUE(Eventually([&] { return sb.CountLog(ok) == 2; }, 30000));
        EXPECT_EQ(sb.root.ReadFile("/etc/dhclient.conf"),
                  "supersede domain-name \"my-corp.example\";\nprepend domain-name-servers 8.8.8.8;\n");
    }
    EXPECT_EQ(sb.Stop(), 0);
}

const LeaseCase kLeases[] = {
    {"Routed", "192.168.50.1/24", "192.168.50.100,192.168.50.100", "192.168.50.1", "192.168.50.100",
     "192.168.50.1", true},
    // The fallback address itself handed out by the server is a lease too.
    {"FallbackAddress", "192.168.0.2/24", "192.168.0.16,192.168.0.16", "192.168.0.1", "192.168.0.16",
     "192.168.0.1", false},
    // A network without a router: the lease stands and the stored gateway stays.
    {"NoRouter", "192.168.60.1/24", "192.168.60.100,192.168.60.100", "", "192.168.60.100", "192.168.0.1", false},
};

INSTANTIATE_TEST_SUITE_P(DHCP, SwitchboardLease, ::testing::ValuesIn(kLeases),
                         [](const ::testing::TestParamInfo<LeaseCase>& info) { return info.param.name; });

TEST(SwitchboardDHCP, FallbackAddressWhileNoServerAnswersAndTheLinkComesAndGoes)
{
    REQUIRE_DHCP_PROGRAMS();
    ORVIX_RUN_IN_NAMESPACE("-n");
    CSwitchboardHarness sb;
    CServerSide net;
    ASSERT_TRUE(net.Ready());
    ASSERT_TRUE(sb.Run("UPDATE Network SET IPMode = 1;"));
    EXPECT_EQ(IfAddr("eth0"), "192.168.0.16");
    uint32_t gw = GetDefaultGateway("eth0");
    char gwText[16] = "";
    IPv4AddrToStr(&gw, gwText, sizeof(gwText));
    EXPECT_STREQ(gwText, "192.168.0.1");

    // The message loop keeps answering while the lease is pending.
    sb.SendConfig(CFG_DDNS, "");
    EXPECT_EQ(sb.WaitMsg(sb.web, MSG_DDNSResult, 5000).size(), sizeof(MsgHeader));

    ASSERT_TRUE(sb.WaitLog(" Fail to lease ip address.", 30000));
    EXPECT_TRUE(sb.WaitLog(" DHCP FAIL ADDR=[192.168.0.16]"));
    EXPECT_EQ(IfAddr("eth0"), "192.168.0.16");
    EXPECT_EQ(sb.DbValue("SELECT IPAddress FROM Network"), "192.168.0.100");

    sb.root.WriteFile("/sys/class/net/eth0/operstate", "down\n");
    EXPECT_TRUE(sb.WaitLog(" Ethernet Link down."));
    EXPECT_EQ(sb.WaitMsg(sb.str, MSG_StopStreamer).size(), sizeof(MsgInt));
    size_t calls = sb.Calls("dhclient").size();
    sb.root.WriteFile("/sys/class/net/eth0/operstate", "up\n");
    EXPECT_TRUE(sb.WaitLog(" Ethernet Link up."));
    EXPECT_TRUE(Eventually([&] { return sb.Calls("dhclient").size() > calls; }));
    EXPECT_EQ(sb.Stop(), 0);
}

TEST(SwitchboardDHCP, DHCPv6AddressThatArrivesLateIsNotRequestedAgain)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    ASSERT_TRUE(sb.Run("UPDATE Network SET IPv6Enable = 1, IPv6Mode = 2;"));
    EXPECT_TRUE(Eventually([&] { return sb.Calls("dhclient") == "-6 eth0 \n"; })) << sb.Calls("dhclient");
    EXPECT_FALSE(sb.Calls("stop_dhcpv6.sh").empty());

    // The DHCPv6 client's address comes after the attempt was judged.
    ASSERT_EQ(system("ip -6 addr add 2001:db8::99/64 dev eth0 nodad"), 0);
    int restarts = sb.CountLog(" Restart mDNSd(Bonjour).");
    EXPECT_TRUE(Eventually([&] { return sb.CountLog(" Restart mDNSd(Bonjour).") > restarts; }));

    // Past the 30-s retry: the address counts, the client is not started over.
    std::this_thread::sleep_for(std::chrono::seconds(32));
    EXPECT_FALSE(sb.SawLog("Retry Failed DHCPv6 request..."));
    EXPECT_EQ(sb.Calls("dhclient"), "-6 eth0 \n");
    EXPECT_EQ(sb.Stop(), 0);
}
