// The Switchboard program in a network namespace of the test's own, with
// "eth0" a dummy interface: start-up, configuration sections and shutdown.

#include "ConsoleText.h"
#include "ChildSignal.h"
#include "Messages.h"
#include "NetUtils.h"
#include "SwitchboardHarness.h"
#include "TestDDNSServer.h"
#include "TestDatabase.h"
#include "TestNamespace.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string IfAddr(const char* name)
{
    char buf[INET_ADDRSTRLEN] = "";
    GetIfIPv4AddrStr(name, buf, sizeof(buf));
    return buf;
}

std::string Gateway(const char* name)
{
    uint32_t gw = GetDefaultGateway(name);
    char buf[INET_ADDRSTRLEN] = "";
    if (gw != NETADDR_FAIL) IPv4AddrToStr(&gw, buf, sizeof(buf));
    return buf;
}

std::string IPv6Addresses()
{
    return CommandOutput("ip -6 addr show dev eth0");
}

mode_t Mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string LinkTarget(const std::string& path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, n) : std::string();
}

void Settle(int ms = 300)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

TEST(Switchboard, StartAppliesStaticAddressingAndEndsInOrder)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    ASSERT_TRUE(sb.Run("UPDATE Network SET IPv6Mode = 0, IPv6Address = '2001:db8::10', IPv6Prefix = 64;"));

    EXPECT_EQ(IfAddr("eth0"), "192.168.0.100");
    EXPECT_EQ(Gateway("eth0"), "192.168.0.1");
    char mask[INET_ADDRSTRLEN];
    uint32_t m = GetIfNetmask("eth0");
    IPv4AddrToStr(&m, mask, sizeof(mask));
    EXPECT_STREQ(mask, "255.255.255.0");

    // IPv6: the EUI-64 link-local address of eth0's MAC and the static one.
    unsigned char mac[6];
    ASSERT_EQ(GetIfMACAddr("eth0", mac), 0);
    unsigned char ll[16];
    MacToLinkLocalIPv6(mac, ll);
    char llText[INET6_ADDRSTRLEN];
    IPv6AddrToStr(ll, llText, sizeof(llText));
    std::string v6 = IPv6Addresses();
    EXPECT_NE(v6.find(std::string(llText) + "/64"), std::string::npos) << v6;
    EXPECT_NE(v6.find("2001:db8::10/64"), std::string::npos) << v6;
    EXPECT_NE(sb.Calls("ifconfig").find("eth0 add 2001:db8::10/64 \n"), std::string::npos);

    // Liveness about once a second.
    EXPECT_TRUE(Eventually([&] { return sb.Liveness() >= 2; }));

    EXPECT_TRUE(Eventually([&] { return sb.Calls("httpd.sh").find("-p 80 -f /usr/local/httpd/conf/httpd.conf ") == 0; }));
    EXPECT_EQ(LinkTarget(sb.root.RootPath("/etc/localtime")), "/usr/share/zoneinfo/UTC");
    EXPECT_EQ(Mode(sb.root.RootPath("/usr/local/snmp/sbin/snmpd.conf")), 0600u);
    EXPECT_NE(sb.root.ReadFile("/usr/local/snmp/sbin/snmpd.conf").find("group MyROGroup v2c mynetR\n"),
              std::string::npos);
    EXPECT_TRUE(Eventually([&] { return !sb.Calls("run.sh").empty(); }));

    EXPECT_EQ(sb.Stop(SIGTERM), 0);
    EXPECT_FALSE(Exists("Net"));
}

TEST(Switchboard, UnopenableDatabaseEndsWithStatusOneAndBindsNothing)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    sb.Prepare("", false);
    auto start = std::chrono::steady_clock::now();
    ASSERT_GT(sb.Start(), 0);
    EXPECT_EQ(sb.WaitExit(10000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(Exists("Net"));
    EXPECT_EQ(IfAddr("eth0"), "");
}

// SIGTERM, SIGINT, message 6 (a SIGINT to itself) and message 7 all end the
// service in order: the dynamic-DNS thread joined, "Net" removed, status 0.
TEST(Switchboard, SignalsAndStopMessagesEndTheSameWay)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    const struct {
        const char* name;
        int signal;    // sent to the process, or 0
        int message;   // sent to "Net" when no signal is
        const char* line;
    } cases[] = {
        {"SIGTERM", SIGTERM, 0, "Switchboard: stopped on SIGTERM, exit status 0"},
        {"SIGINT", SIGINT, 0, "Switchboard: stopped on SIGINT, exit status 0"},
        {"message 6", 0, MSG_Terminate, "Switchboard: stopped on SIGINT, exit status 0"},
        {"message 7", 0, MSG_ExitLoop, "Switchboard: stopped, exit status 0"},
    };
    CSwitchboardHarness sb;
    sb.Prepare("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(sb.Start(), 0);
        ASSERT_TRUE(sb.WaitLog("Network Process Start."));
        if (c.signal) {
            EXPECT_EQ(sb.Stop(c.signal), 0);
        } else {
            sb.SendInt(c.message, 0, 0);
            EXPECT_EQ(sb.WaitExit(10000), 0);
        }
        EXPECT_FALSE(Exists("Net"));
        EXPECT_EQ(LastLine(sb.Console()), c.line);
    }
}

TEST(Switchboard, TerminateSignalsOnlyTheProcessItsPidFileNames)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    ASSERT_TRUE(sb.Run(""));
    EXPECT_EQ(std::stol(sb.root.ReadFile("/tmp/Switchboard.pid")), (long)sb.pid);

    // A pid file naming another process: that process is left alone.
    pid_t other = -1;
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), nullptr), 0);
    sb.root.WriteFile("/tmp/Switchboard.pid", std::to_string(other) + "\n");
    sb.SendInt(MSG_Terminate, 0, 0);
    Settle(500);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process was signalled";
    EXPECT_EQ(sb.WaitExit(0), -2) << "Switchboard ended";
    CChildSignal::Child(other, SIGKILL);
    waitpid(other, nullptr, 0);

    // No pid file: nothing happens.
    unlink(sb.root.RootPath("/tmp/Switchboard.pid").c_str());
    sb.SendInt(MSG_Terminate, 0, 0);
    Settle(300);
    EXPECT_EQ(sb.WaitExit(0), -2);

    sb.root.WriteFile("/tmp/Switchboard.pid", std::to_string(sb.pid) + "\n");
    sb.SendInt(MSG_Terminate, 0, 0);
    EXPECT_EQ(sb.WaitExit(5000), 0);
}

TEST(Switchboard, AddressAndDNSSections)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    sb.Prepare("");
    sb.root.WriteFile("/etc/resolv.conf", "nameserver 2001:db8::53\n");
    ASSERT_GT(sb.Start(), 0);
    ASSERT_TRUE(sb.WaitLog("Network Process Start."));

    // Blank server fields, a domain with hyphens: the current first server
    // (an IPv6 one) stays whole, and no empty line appears.
    sb.SendConfig(CFG_DNS, " - -my-corp.example");
    ASSERT_TRUE(sb.WaitLog(" Complete updating DNS setting to system."));
    EXPECT_EQ(sb.root.ReadFile("/etc/dhclient.conf"), "supersede domain-name \"my-corp.example\";\n");
    EXPECT_EQ(sb.root.ReadFile("/etc/resolv.conf"), "search my-corp.example\nnameserver 2001:db8::53\n");
    EXPECT_EQ(sb.WaitMsg(sb.str, MSG_StopStreamer).size(), sizeof(MsgInt));

    // A value that would add a line, or a mistyped second server, is refused
    // before any file is touched.
    int refused = 0;
    for (const char* text : {"8.8.8.8-8.8.4.4-x.example\nnameserver 6.6.6.6", "8.8.8.8-999.1.1.1-example.com"}) {
        sb.SendConfig(CFG_DNS, text);
        ++refused;
        ASSERT_TRUE(Eventually([&] { return sb.CountLog(" Updating DNS setting failed.") == refused; })) << text;
        EXPECT_EQ(sb.root.ReadFile("/etc/resolv.conf"), "search my-corp.example\nnameserver 2001:db8::53\n");
        EXPECT_EQ(sb.root.ReadFile("/etc/dhclient.conf"), "supersede domain-name \"my-corp.example\";\n");
    }
    EXPECT_EQ(sb.CountLog(" Complete updating DNS setting to system."), 1);

    // Unchanged addressing: the DNS overrides stay and nobody is told.
    sb.SendConfig(CFG_Address, "");
    EXPECT_TRUE(sb.WaitMsg(sb.str, MSG_StopStreamer, 800).empty());
    EXPECT_EQ(sb.root.ReadFile("/etc/dhclient.conf"), "supersede domain-name \"my-corp.example\";\n");

    ASSERT_EQ(sb.Sql("UPDATE Network SET IPAddress = '192.168.0.120';"), 0);
    sb.SendConfig(CFG_Address2, "");
    std::vector<unsigned char> stop = sb.WaitMsg(sb.str, MSG_StopStreamer);
    ASSERT_EQ(stop.size(), sizeof(MsgInt));
    int32_t value;
    memcpy(&value, stop.data() + 8, 4);
    EXPECT_EQ(value, -1);
    EXPECT_TRUE(sb.WaitLog(" Static Address setting changed to =[192.168.0.120]"));
    EXPECT_TRUE(Eventually([] { return IfAddr("eth0") == "192.168.0.120"; })) << IfAddr("eth0");

    // The new addressing applies even when the streaming service is not there to hear of it.
    unlink(EP_STREAMER);
    ASSERT_EQ(sb.Sql("UPDATE Network SET IPAddress = '192.168.0.130';"), 0);
    sb.SendConfig(CFG_Address, "");
    EXPECT_TRUE(sb.WaitLog(" Sending MSG_StopStreamer to Broadcaster. Failed."));
    EXPECT_TRUE(Eventually([] { return IfAddr("eth0") == "192.168.0.130"; })) << IfAddr("eth0");

    sb.SendConfig(CFG_ARPPing, "");
    EXPECT_EQ(sb.WaitMsg(sb.arp, MSG_ARPPingUse).size(), sizeof(MsgHeader));
    EXPECT_EQ(sb.Stop(), 0);
}

TEST(Switchboard, TimeSections)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    ASSERT_TRUE(sb.Run(""));
    std::string settime = sb.root.Root() + "/settime.log";

    // Out of range: reported as a failure, the clock untouched.
    sb.SendConfig(CFG_Time, "TST20370101000000");
    EXPECT_TRUE(sb.WaitLog(" Manual Time setting or PC Time Sync. failed."));
    EXPECT_FALSE(Exists(settime));
    sb.SendConfig(CFG_Time, "TST20240229120000");
    ASSERT_TRUE(sb.WaitLog("Setting Date & Time explicitly(2024/02/29 12:00:00)"));
    EXPECT_EQ(sb.root.ReadFile("/settime.log"), "1709208000 0\n");

    // A zone that does not exist fails and can be sent again once it does.
    sb.SendConfig(CFG_Time, "TMZAsia/Tokyo");
    EXPECT_TRUE(sb.WaitLog(" Setting Time Zone failed."));
    sb.root.WriteFile("/usr/share/zoneinfo/Asia/Tokyo", "TZif-stand-in");
    sb.SendConfig(CFG_Time, "TMZAsia/Tokyo");
    EXPECT_TRUE(sb.WaitLog(" Update Time Zone(Asia/Tokyo)"));
    EXPECT_EQ(LinkTarget(sb.root.RootPath("/etc/localtime")), "/usr/share/zoneinfo/Asia/Tokyo");
    EXPECT_TRUE(Eventually([&] { return sb.DbValue("SELECT TimeZone FROM Network") == "Asia/Tokyo"; }));
    sb.SendConfig(CFG_Time, "TMZ../../../etc/passwd");
    Settle();
    EXPECT_EQ(LinkTarget(sb.root.RootPath("/etc/localtime")), "/usr/share/zoneinfo/Asia/Tokyo");

    // Midnight of 2000-01-01 at UTC+14 lies before what the clock takes: a
    // failure, not a silent success (needs the machine's zone data to convert).
    if (access("/usr/share/zoneinfo/Pacific/Kiritimati", R_OK) == 0) {
        sb.root.WriteFile("/usr/share/zoneinfo/Pacific/Kiritimati", "TZif-stand-in");
        sb.SendConfig(CFG_Time, "TMZPacific/Kiritimati");
        ASSERT_TRUE(sb.WaitLog(" Update Time Zone(Pacific/Kiritimati)"));
        int failures = sb.CountLog(" Manual Time setting or PC Time Sync. failed.");
        sb.SendConfig(CFG_Time, "TST20000101000000");
        EXPECT_TRUE(Eventually(
            [&] { return sb.CountLog(" Manual Time setting or PC Time Sync. failed.") == failures + 1; }));
        EXPECT_EQ(sb.root.ReadFile("/settime.log"), "1709208000 0\n");
    }

    // Time from NTP: a manual time changes nothing, a server that would read
    // as an option is never handed to ntpdate.
    ASSERT_EQ(sb.Sql("UPDATE Network SET TimeMode = 2, NTPServer = '-d';"), 0);
    sb.SendConfig(CFG_Time, "NTP");
    EXPECT_TRUE(sb.WaitLog(" NTP Synchronization failed."));
    EXPECT_EQ(sb.Calls("ntpdate"), "");
    ASSERT_EQ(sb.Sql("UPDATE Network SET NTPServer = 'time-1.example';"), 0);
    sb.SendConfig(CFG_Time, "TST20240301000000");
    sb.SendConfig(CFG_Time, "NTP");
    EXPECT_TRUE(sb.WaitLog("DoNTPSync cmd=[/usr/sbin/ntpdate time-1.example]"));
    EXPECT_TRUE(Eventually([&] { return sb.Calls("ntpdate").find("time-1.example \n") == 0; }, 30000))
        << sb.Calls("ntpdate");
    EXPECT_EQ(sb.Calls("ntpdate").find("-d"), std::string::npos);
    EXPECT_EQ(sb.root.ReadFile("/settime.log"), "1709208000 0\n");
    EXPECT_EQ(sb.Stop(), 0);
}

TEST(Switchboard, CertificatesStayInsideTheUploadFolder)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    sb.Prepare("");
    sb.root.WriteFile("/tmp/ca.pem", "CA CERT");
    sb.root.WriteFile("/etc/passwd", "root:x:0:0\n");
    ASSERT_EQ(symlink(sb.root.RootPath("/etc/passwd").c_str(), sb.root.RootPath("/tmp/link.pem").c_str()), 0);
    // A hard link in the upload folder is another name of a file elsewhere.
    ASSERT_EQ(chmod(sb.root.RootPath("/etc/passwd").c_str(), 0644), 0);
    ASSERT_EQ(link(sb.root.RootPath("/etc/passwd").c_str(), sb.root.RootPath("/tmp/hard.pem").c_str()), 0);
    // A folder of the upload's path that is a link leads out of the upload folder.
    sb.root.WriteFile("/etc/secret.key", "KEY");
    ASSERT_EQ(symlink(sb.root.RootPath("/etc").c_str(), sb.root.RootPath("/tmp/up").c_str()), 0);
    sb.root.WriteFile("/tmp/sub/client.pem", "BELOW");
    ASSERT_GT(sb.Start(), 0);
    ASSERT_TRUE(sb.WaitLog("Network Process Start."));

    sb.SendConfig(CFG_CACert, "/tmp/ca.pem");
    std::vector<unsigned char> echo = sb.WaitMsg(sb.web, MSG_ConfigUpdate);
    ASSERT_EQ(echo.size(), sizeof(MsgHeader));
    EXPECT_EQ(MsgFlag(echo), CFG_CACert);
    EXPECT_EQ(sb.root.ReadFile("/usr/local/etc/CA_CERT"), "CA CERT");
    EXPECT_EQ(Mode(sb.root.RootPath("/usr/local/etc/CA_CERT")), 0600u);
    EXPECT_FALSE(Exists(sb.root.RootPath("/tmp/ca.pem")));
    EXPECT_TRUE(Eventually([&] { return sb.DbValue("SELECT CACertificate FROM IEEE802") == "1"; }));

    for (const char* path : {"/etc/passwd", "/tmp/../etc/passwd", "/tmp/link.pem", "/tmp/hard.pem",
                             "/tmp/missing.pem", "/tmp/up/secret.key", "/tmp/up/../up/secret.key",
                             "/tmp/sub/client.pem", "/tmp/sub", "/tmp/", "/tmp/.", "/tmp//client.pem",
                             "/tmpx/client.pem"}) {
        int section = strstr(path, "key") ? CFG_ClientKey : CFG_ClientCert;
        sb.SendConfig(section, path);
        echo = sb.WaitMsg(sb.web, MSG_ConfigUpdate);
        EXPECT_EQ(MsgFlag(echo), section) << path;
        EXPECT_FALSE(Exists(sb.root.RootPath("/usr/local/etc/CLIENT_CERT"))) << path;
        EXPECT_FALSE(Exists(sb.root.RootPath("/usr/local/etc/CLIENT_PRIVATEKEY"))) << path;
    }
    EXPECT_EQ(sb.root.ReadFile("/etc/passwd"), "root:x:0:0\n");
    EXPECT_EQ(Mode(sb.root.RootPath("/etc/passwd")), 0644u);
    EXPECT_EQ(sb.root.ReadFile("/etc/secret.key"), "KEY");
    EXPECT_EQ(sb.root.ReadFile("/tmp/sub/client.pem"), "BELOW");
    EXPECT_EQ(sb.DbValue("SELECT ClientCertificate FROM IEEE802"), "0");
    EXPECT_EQ(sb.DbValue("SELECT ClientPrivateKey FROM IEEE802"), "0");

    sb.SendInt(MSG_ConfigUpdate, CFG_DeleteCert, 0);
    Settle();
    EXPECT_FALSE(Exists(sb.root.RootPath("/usr/local/etc/CA_CERT")));
    EXPECT_EQ(sb.Stop(), 0);
}

TEST(Switchboard, SupplicantAndSNMPFilesHoldTheirSecretsSafely)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    ASSERT_TRUE(sb.Run("UPDATE SpecialFeature SET Value = 'rdword' WHERE Key = 'SNMPv3ReadWord';"
                       "UPDATE SpecialFeature SET Value = 'wrword' WHERE Key = 'SNMPv3WriteWord';"));
    std::string wpa = "/usr/local/etc/wpa_supplicant.conf";
    std::string snmpd = "/usr/local/snmp/sbin/snmpd.conf";

    // Enabled without a client certificate: the file is left empty.
    ASSERT_EQ(sb.Sql("UPDATE IEEE802 SET Enable = 1, ID = 'cam01', Password = 'pw', CACertificate = 1;"), 0);
    sb.SendConfig(CFG_IEEE8021X, "");
    EXPECT_TRUE(sb.WaitLog("EAP_ID or Private key password is empty !"));
    EXPECT_EQ(sb.root.ReadFile(wpa), "");
    EXPECT_EQ(sb.Calls("run_wpa_supplicant.sh"), "");

    ASSERT_EQ(sb.Sql("UPDATE IEEE802 SET ClientCertificate = 1, ClientPrivateKey = 1;"), 0);
    sb.SendConfig(CFG_IEEE8021X, "");
    Settle(500);
    EXPECT_NE(sb.root.ReadFile(wpa).find("\tprivate_key_passwd=\"pw\"\n"), std::string::npos);
    EXPECT_EQ(Mode(sb.root.RootPath(wpa)), 0600u);
    EXPECT_TRUE(Eventually([&] { return !sb.Calls("run_wpa_supplicant.sh").empty(); }));

    // While a supplicant runs, its state is polled and stored.
    sb.root.AddStandIn("wpa_cli", 0, "Selected interface eth0\\nwpa_state=COMPLETED\\n");
    std::string fake = sb.root.RootPath("/bin/wpa_supplicant");
    ASSERT_EQ(system(("cp /bin/sleep " + fake).c_str()), 0);
    pid_t supplicant = -1;
    const char* args[] = {fake.c_str(), "60", nullptr};
    ASSERT_EQ(posix_spawn(&supplicant, fake.c_str(), nullptr, nullptr, const_cast<char* const*>(args), nullptr), 0);
    EXPECT_TRUE(Eventually([&] { return sb.DbValue("SELECT AuthStatus FROM IEEE802") == "2"; }, 20000));
    EXPECT_EQ(sb.root.ReadFile("/usr/local/etc/802.1x.status"), "wpa_state=COMPLETED\n");
    EXPECT_NE(sb.Calls("wpa_cli").find("-p/tmp/wpa_supplicant status \n"), std::string::npos);
    CChildSignal::Child(supplicant, SIGKILL);
    waitpid(supplicant, nullptr, 0);

    // An identity that would end its quotes is refused; the old file stays.
    ASSERT_EQ(sb.Sql("UPDATE IEEE802 SET ID = 'x\"\n}\nnetwork={';"), 0);
    sb.SendConfig(CFG_IEEE8021X, "");
    EXPECT_TRUE(sb.WaitLog("cannot be written to wpa_supplicant.conf"));
    EXPECT_NE(sb.root.ReadFile(wpa).find("\tidentity=\"cam01\"\n"), std::string::npos);

    // SNMPv3: the template's words are settings; a password that would end
    // its quotes leaves the old file and the daemon stopped.
    std::string before = sb.root.ReadFile(snmpd);
    ASSERT_EQ(sb.Sql("UPDATE Network SET SNMPVersion = 1, SNMPv3Enable = 1, SNMPSecurityName = 'admin', "
                     "SNMPPassword = 'pa\" DES\nrwuser evil';"),
              0);
    sb.SendConfig(CFG_SNMP, "");
    EXPECT_TRUE(sb.WaitLog("SNMP settings cannot be written to snmpd.conf."));
    EXPECT_EQ(sb.root.ReadFile(snmpd), before);
    ASSERT_EQ(sb.Sql("UPDATE Network SET SNMPPassword = 'pass phrase';"), 0);
    sb.SendConfig(CFG_SNMP, "");
    Settle(500);
    std::string conf = sb.root.ReadFile(snmpd);
    EXPECT_NE(conf.find("createUser admin MD5 \"pass phrase\" DES\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("com2sec mynetR 0.0.0.0/0 rdword\ncom2sec mynetW 0.0.0.0/0 wrword\n"), std::string::npos);
    EXPECT_EQ(Mode(sb.root.RootPath(snmpd)), 0600u);
    EXPECT_EQ(sb.Stop(), 0);
}

TEST(Switchboard, TemporarySettingsApplyOnceAndAreDeleted)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    struct Case {
        const char* file;
        const char* sql;
        const char* address;
        bool taken;
        bool incomplete;
    } cases[] = {
        {"IP: 10.9.8.7\nSubnet: 255.255.255.0\nGateway: 10.9.8.1\nIPv6: 2001:db8::77\nIPv6Prefix: 64\n", "",
         "10.9.8.7", true, false},
        // Without a gateway: reported, and the database's addressing applies.
        {"IP: 10.9.8.7\nSubnet: 255.255.255.0\n", "", "192.168.0.100", false, true},
        // Complete but wrong: the database's DHCP stays in force, with its fallback address.
        {"IP: 10.9.8.7\nSubnet: 255.0.255.0\nGateway: 10.9.8.1\nIPv6: 2001:db8::77\nIPv6Prefix: 64\n",
         "UPDATE Network SET IPMode = 1;", "192.168.0.16", false, false},
    };
    for (const Case& c : cases) {
        CSwitchboardHarness sb;
        sb.Prepare(std::string("UPDATE Network SET IPv6Mode = 0, IPv6Address = '2001:db8::10', IPv6Prefix = 64;") +
                   c.sql);
        sb.root.WriteFile("/usr/local/daemon/tempip.txt", c.file);
        ASSERT_GT(sb.Start(), 0);
        ASSERT_TRUE(sb.WaitLog("Network Process Start."));
        EXPECT_EQ(IfAddr("eth0"), c.address) << c.file;
        EXPECT_EQ(sb.SawLog("Invalid temp IP info."), c.incomplete);
        EXPECT_EQ(sb.SawLog("temp IP info, IP:"), c.taken);
        if (c.taken) {
            EXPECT_TRUE(sb.WaitLog("temp IP info, IP: 10.9.8.7 (0708090A), subnet: 255.255.255.0 (00FFFFFF), "
                                   "gateway: 10.9.8.1 (0108090A), IPv6: 2001:db8::77/64"));
            EXPECT_NE(IPv6Addresses().find("2001:db8::77/64"), std::string::npos);
        }
        Settle();
        EXPECT_FALSE(Exists(sb.root.RootPath("/usr/local/daemon/tempip.txt")));
        // The database keeps its own addressing.
        EXPECT_EQ(sb.DbValue("SELECT IPAddress FROM Network"), "192.168.0.100");
        EXPECT_EQ(sb.Stop(), 0);
        EXPECT_EQ(system("ip -6 addr flush dev eth0; ip -4 addr flush dev eth0"), 0);
    }
}

TEST(Switchboard, LinkStateNoticesForTheLinkLED)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    sb.Prepare("INSERT INTO SpecialFeature VALUES ('LinkLEDSupport', '1');");
    ASSERT_GT(sb.Start(), 0);
    // The first read is announced even though the link is up as assumed.
    std::vector<unsigned char> notice = sb.WaitMsg(sb.evt, MSG_LinkStatus);
    ASSERT_EQ(notice.size(), sizeof(MsgHeader));
    EXPECT_EQ(MsgFlag(notice), 1);
    EXPECT_TRUE(sb.WaitMsg(sb.evt, MSG_LinkStatus, 1500).empty());

    sb.root.WriteFile("/sys/class/net/eth0/operstate", "down\n");
    notice = sb.WaitMsg(sb.evt, MSG_LinkStatus);
    ASSERT_EQ(notice.size(), sizeof(MsgHeader));
    EXPECT_EQ(MsgFlag(notice), 0);
    // A link that stays down is announced once, not every second.
    EXPECT_TRUE(sb.WaitMsg(sb.evt, MSG_LinkStatus, 2500).empty());
    EXPECT_EQ(sb.Stop(), 0);
}

TEST(Switchboard, DynamicDNSResultsReachTheWebFrontEnd)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    sb.Prepare("UPDATE SpecialFeature SET Value = '127.0.0.1' WHERE Key = 'DDNSServer';"
               "UPDATE SpecialFeature SET Value = '.cams.example' WHERE Key = 'DDNSDomain';"
               "UPDATE SpecialFeature SET Value = 'K3y-abc' WHERE Key = 'DDNSKey';"
               "UPDATE SpecialFeature SET Value = 'Iv-1234' WHERE Key = 'DDNSIV';");
    CTestDDNSServer server("K3y-abc", "Iv-1234");
    ASSERT_EQ(server.Start(), 0);
    server.SetReplies({{-11, "taken", true}, {2, "more", true}, {0, "", true}, {0, "", false}});
    ASSERT_GT(sb.Start(), 0);
    ASSERT_TRUE(sb.WaitLog("Network Process Start."));

    // Unchanged settings are answered at once.
    sb.SendConfig(CFG_DDNS, "");
    std::vector<unsigned char> result = sb.WaitMsg(sb.web, MSG_DDNSResult);
    ASSERT_EQ(result.size(), sizeof(MsgHeader));
    EXPECT_EQ(MsgFlag(result), 0);

    // A registration answered with -11 counts and is reported as 2.
    ASSERT_EQ(sb.Sql("UPDATE Network SET DDNSEnable = 1, DDNSHostname = 'door';"), 0);
    sb.SendConfig(CFG_DDNS, "");
    result = sb.WaitMsg(sb.web, MSG_DDNSResult, 20000);
    ASSERT_EQ(result.size(), sizeof(MsgHeader));
    EXPECT_EQ(MsgFlag(result), 2);
    std::vector<CTestDDNSServer::Request> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].command, "006");
    EXPECT_EQ(reqs[1].command, "003");
    ASSERT_EQ(reqs[1].plain.size(), 164u);
    const char* body = (const char*)reqs[1].plain.data();
    unsigned char mac[6];
    ASSERT_EQ(GetIfMACAddr("eth0", mac), 0);
    char macText[20];
    snprintf(macText, sizeof(macText), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    EXPECT_STREQ(body + 24, macText);
    EXPECT_STREQ(body + 44, "door.cams.example");
    EXPECT_STREQ(body + 84, "1.0.0");   // the default System row
    EXPECT_STREQ(body + 116, "QDV4300R");

    // Turned off: the old registration gets its update and follow-ups, and 0 is reported.
    ASSERT_EQ(sb.Sql("UPDATE Network SET DDNSEnable = 0;"), 0);
    sb.SendConfig(CFG_DDNS, "");
    result = sb.WaitMsg(sb.web, MSG_DDNSResult, 20000);
    ASSERT_EQ(result.size(), sizeof(MsgHeader));
    EXPECT_EQ(MsgFlag(result), 0);
    reqs = server.Requests();
    std::string commands;
    for (const auto& r : reqs) commands += r.command + " ";
    EXPECT_EQ(commands, "006 003 006 001 004 004 ");

    // A service that stops answering does not hold up the end of the process.
    server.SetSilent(true);
    ASSERT_EQ(sb.Sql("UPDATE Network SET DDNSEnable = 1, DDNSHostname = 'door2';"), 0);
    sb.SendConfig(CFG_DDNS, "");
    EXPECT_TRUE(Eventually([&] { return server.Requests().size() > reqs.size(); }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sb.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A settings read that fails (the database held by another process beyond
// the busy policy) changes nothing and is logged; the next message reads it.
TEST(Switchboard, AFailedSettingsReadChangesNothingAndIsLogged)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CSwitchboardHarness sb;
    ASSERT_TRUE(sb.Run(""));
    const std::string snmpd = "/usr/local/snmp/sbin/snmpd.conf";
    const std::string before = sb.root.ReadFile(snmpd);
    ASSERT_EQ(sb.Sql("UPDATE Network SET SNMPVersion = 1, SNMPv3Enable = 1, SNMPSecurityName = 'admin', "
                     "SNMPPassword = 'pass phrase';"),
              0);
    {
        CLockHolder lock(CLockHolder::UNTIL_RELEASED, sb.root.RootPath("/usr/local/orvix/vuzedi.db"));
        sb.SendConfig(CFG_SNMP, "");
        EXPECT_TRUE(sb.WaitLog("DB access failed"));
    }
    EXPECT_EQ(sb.root.ReadFile(snmpd), before);

    sb.SendConfig(CFG_SNMP, "");
    EXPECT_TRUE(Eventually([&] {
        return sb.root.ReadFile(snmpd).find("createUser admin MD5 \"pass phrase\" DES\n") != std::string::npos;
    }));
    EXPECT_EQ(sb.Stop(), 0);
}

// Started while another process holds the database for long, Switchboard
// waits for it instead of ending or configuring the network from guesses,
// and says so once; a stop meanwhile (a signal, message 6 or message 7 to
// "Net") ends it while the lock still holds; once the lock ends it starts
// as always.
TEST(Switchboard, WaitsAtStartForADatabaseAnotherProcessHolds)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    const std::string waiting = "Switchboard: waiting for the database /usr/local/orvix/vuzedi.db, which another "
                                "process holds, to read its settings\n";
    const struct {
        const char* name;
        int signal;   // 0: the message, or none
        int id;       // 0: starts once the lock ends
    } cases[] = {
        {"SIGTERM", SIGTERM, 0},
        {"message 6", 0, MSG_Terminate},
        {"message 7", 0, MSG_ExitLoop},
        {"starts once the lock ends", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSwitchboardHarness sb;
        sb.Prepare("");
        CLockHolder lock(CLockHolder::UNTIL_RELEASED, sb.root.RootPath("/usr/local/orvix/vuzedi.db"));
        ASSERT_TRUE(lock.Held());
        ASSERT_GT(sb.Start(), 0);
        ASSERT_TRUE(Eventually([&] { return sb.Console().find(waiting) != std::string::npos; }, 60000))
            << sb.Console();
        EXPECT_EQ(sb.Calls("ifconfig"), "") << "the network was set before the settings were read";
        if (c.signal) {
            EXPECT_EQ(sb.Stop(c.signal), 0) << sb.Console();
        } else if (c.id) {
            // Sent again until it ends: "Net" is bound just after the line.
            int status = -2;
            for (int i = 0; i < 600 && (status = sb.WaitExit(0)) == -2; ++i) {
                sb.SendInt(c.id, 0, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (status == -2) status = sb.WaitExit(60000);
            EXPECT_EQ(status, 0) << sb.Console();
        }
        if (c.signal || c.id) {
            EXPECT_TRUE(lock.Held());
            continue;
        }
        lock.Release();
        EXPECT_TRUE(sb.WaitLog("Network Process Start.", 60000)) << sb.Console();
        const std::string console = sb.Console();
        EXPECT_EQ(console.find(waiting), console.rfind(waiting)) << console;
        EXPECT_EQ(sb.Stop(), 0);
    }
}
