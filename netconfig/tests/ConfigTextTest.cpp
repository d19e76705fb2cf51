// The texts Switchboard reads and writes, without files or programs.

#include "ConfigText.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: a text and what SplitDNSText must make of it. In rows with rc -1 the three
// empty strings only fill the columns, since the loop below stops at the return value for them.
struct DNSCase {
    const char* text;
    int rc;
    const char* server1;
    const char* server2;
    const char* domain;
};

} // namespace

TEST(ConfigText, DNSTextSplitsIntoServersAndDomain)
{
    const DNSCase cases[] = {
        {"8.8.8.8-8.8.4.4-example.com", 0, "8.8.8.8", "8.8.4.4", "example.com"},
        // A domain keeps its hyphens.
        {"8.8.8.8-8.8.4.4-my-corp.example", 0, "8.8.8.8", "8.8.4.4", "my-corp.example"},
        // The front end's empty field is a single blank.
        {" - -corp.example", 0, "", "", "corp.example"},
        {"10.0.0.53- - ", 0, "10.0.0.53", "", ""},
        // A server field is an address or empty: a mistyped server refuses the section.
        {"8.8.8.8-999.1.1.1-example.com", -1, "", "", ""},
        {"8.8.8.8-my-corp.example", -1, "", "", ""},
        {"8.8.8.8- -my-corp.example", 0, "8.8.8.8", "", "my-corp.example"},
        {"1.2.3-8.8.4.4-lan", -1, "", "", ""},
        {"8.8.8.8", 0, "8.8.8.8", "", ""},
        // IPv6 name servers.
        {"2001:db8::53-fd00::1-lan", 0, "2001:db8::53", "fd00::1", "lan"},
        {"", 0, "", "", ""},
        // Nothing that would add a line or a directive passes.
        {"8.8.8.8-8.8.4.4-evil.com\nnameserver 6.6.6.6", -1, "", "", ""},
        {"8.8.8.8-8.8.4.4-a\";x", -1, "", "", ""},
        {"8.8.8.8-1.2.3.4 ;-x.com", -1, "", "", ""},
        {"8.8.8.8-8.8.4.4--corp.example", 0, "8.8.8.8", "8.8.4.4", "corp.example"},
        {"8.8.8.8-8.8.4.4-corp-.example", -1, "", "", ""},
    };
    for (const DNSCase& c : cases) {
        // Fresh fields for each row, so that a value left by an earlier text cannot satisfy a
        // later one.
        CConfigText::DNSFields f;
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // text tells which row failed.
        EXPECT_EQ(CConfigText::SplitDNSText(c.text, &f), c.rc) << c.text;
        if (c.rc != 0) continue;
        EXPECT_EQ(f.server1, c.server1) << c.text;
        EXPECT_EQ(f.server2, c.server2) << c.text;
        EXPECT_EQ(f.domain, c.domain) << c.text;
    }
}

TEST(ConfigText, ResolverAndDHCPClientFiles)
{
    CConfigText::DNSFields f;
    ASSERT_EQ(CConfigText::SplitDNSText("8.8.8.8-8.8.4.4-my-corp.example", &f), 0);
    // The whole text is compared, so the order of lines counts: the second server is written
    // before the first, the reverse of the resolver file below.
    EXPECT_EQ(CConfigText::MakeDhclientConf(f),
              "supersede domain-name \"my-corp.example\";\n"
              "prepend domain-name-servers 8.8.4.4;\n"
              "prepend domain-name-servers 8.8.8.8;\n");
    EXPECT_EQ(CConfigText::MakeResolvConf(f, "1.1.1.1"),
              "search my-corp.example\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n");

    // Blank servers: only the domain line, and the current first server stays.
    ASSERT_EQ(CConfigText::SplitDNSText(" - -corp.example", &f), 0);
    EXPECT_EQ(CConfigText::MakeDhclientConf(f), "supersede domain-name \"corp.example\";\n");
    // WriteDNSFiles takes the current server from the resolver file it is about to replace.
    // Without this fallback, saving a domain alone would leave the camera with no name server.
    EXPECT_EQ(CConfigText::MakeResolvConf(f, "2001:db8::1"), "search corp.example\nnameserver 2001:db8::1\n");
    // No current server: no empty "nameserver" line.
    EXPECT_EQ(CConfigText::MakeResolvConf(f, ""), "search corp.example\n");

    // An IPv6 server goes to the resolver only: DHCPv4 carries IPv4 servers.
    ASSERT_EQ(CConfigText::SplitDNSText("2001:db8::53-9.9.9.9-lan", &f), 0);
    EXPECT_EQ(CConfigText::MakeDhclientConf(f),
              "supersede domain-name \"lan\";\nprepend domain-name-servers 9.9.9.9;\n");
    EXPECT_EQ(CConfigText::MakeResolvConf(f, ""), "search lan\nnameserver 2001:db8::53\nnameserver 9.9.9.9\n");
}

// The result goes back into a new resolver file through MakeResolvConf, so it must be one complete
// address or an empty string.
TEST(ConfigText, FirstNameserverKeepsAWholeIPv6Address)
{
    EXPECT_EQ(CConfigText::FirstNameserver("search x\nnameserver 192.168.0.1\nnameserver 8.8.8.8\n"),
              "192.168.0.1");
    // Written in full, an IPv6 address has 8 groups of 4 digits and 7 colons, 39 characters. It
    // must come back uncut and with its zeros as they stand.
    EXPECT_EQ(CConfigText::FirstNameserver("nameserver 2001:0db8:0000:0000:0000:ff00:0042:8329\n"),
              "2001:0db8:0000:0000:0000:ff00:0042:8329");
    // A tab may follow the keyword, and the blank and carriage return at the end are not part of
    // the address.
    EXPECT_EQ(CConfigText::FirstNameserver("nameserver\t10.1.1.1 \r\n"), "10.1.1.1");
    EXPECT_EQ(CConfigText::FirstNameserver("search x\n"), "");
    // A word that is no address counts as no server at all, the same result as a file without the
    // line.
    EXPECT_EQ(CConfigText::FirstNameserver("nameserver evil;\n"), "");
}

TEST(ConfigText, SnmpdConfInBothModes)
{
    // One record is changed step by step, so values set for one version are still there when the
    // other is tried.
    CConfigText::SNMPText t;
    t.version = 0;
    // With v1 off and v2 on, the group lines below name v2c alone.
    t.v1Enable = 0;
    t.v2Enable = 1;
    t.readCommunity = "camread";
    t.writeCommunity = "camwrite";
    // The fixed communities are set from the start, yet version 0 must write camread and camwrite
    // instead.
    t.fixedRead = "public";
    t.fixedWrite = "private";
    std::string conf;
    ASSERT_EQ(CConfigText::MakeSnmpdConf(t, &conf), 0);
    EXPECT_EQ(conf,
              "com2sec mynetR 0.0.0.0/0 camread\n"
              "com2sec mynetW 0.0.0.0/0 camwrite\n"
              "group MyRWGroup v2c mynetW\n"
              "group MyROGroup v2c mynetR\n"
              "view all included .1 80\n"
              "access MyROGroup \"\" any noauth exact all none none\n"
              "access MyRWGroup \"\" any noauth exact all all none\n"
              "syslocation \"\"\n"
              "syscontact \"\"\n");

    // From here the v2 switch and the configured communities are still set but must have no
    // effect: the com2sec lines take the fixed pair and the groups use usm.
    t.version = 1;
    t.user = "admin";
    // The blank is allowed because the password is written between quotes.
    t.password = "pass word1";
    // conf still holds the version 0 text, so the comparison also shows that the result replaces
    // it and is not appended.
    ASSERT_EQ(CConfigText::MakeSnmpdConf(t, &conf), 0);
    EXPECT_EQ(conf,
              "createUser admin MD5 \"pass word1\" DES\n"
              "rwuser admin auth\n"
              "com2sec mynetR 0.0.0.0/0 public\n"
              "com2sec mynetW 0.0.0.0/0 private\n"
              "group MyRWGroup usm mynetW\n"
              "group MyROGroup usm mynetR\n"
              "view all included .1 80\n"
              "access MyROGroup \"\" any auth exact all none none\n"
              "access MyRWGroup \"\" any auth exact all all none\n"
              "syslocation \"\"\n"
              "syscontact \"\"\n");

    // Values that would end a line, a word or a quoted text are refused.
    t.password = "x\" DES\nrwuser evil";
    // Copied as it is, this password would close its quotes and add a line "rwuser evil", giving a
    // second user write access.
    EXPECT_EQ(CConfigText::MakeSnmpdConf(t, &conf), -1);
    // The password is made valid again so that the user name alone causes the next refusal: it is
    // written without quotes, and a blank would split it in two.
    t.password = "fine";
    t.user = "ad min";
    EXPECT_EQ(CConfigText::MakeSnmpdConf(t, &conf), -1);
    t.version = 0;
    t.readCommunity = "pub\nrocommunity open";
    EXPECT_EQ(CConfigText::MakeSnmpdConf(t, &conf), -1);
    t.readCommunity = "";
    // An empty community is refused as well, since it would leave the com2sec line without its
    // last word.
    EXPECT_EQ(CConfigText::MakeSnmpdConf(t, &conf), -1);
}

TEST(ConfigText, WpaSupplicantConf)
{
    std::string conf;
    ASSERT_EQ(CConfigText::MakeWpaSupplicantConf(2, "cam01", "key pass", &conf), 0);
    // The three certificate paths must stay equal to those in kCertificates, where
    // InstallCertificate puts the uploaded files; changing one side alone leaves the supplicant
    // without its certificates.
    EXPECT_EQ(conf,
              "ctrl_interface=/tmp/wpa_supplicant\n"
              "ctrl_interface_group=0\n"
              "eapol_version=2\n"
              "ap_scan=0\n"
              "fast_reauth=1\n"
              "\n"
              "network={\n"
              "\tssid=\"1x-test\"\n"
              "\tkey_mgmt=IEEE8021X\n"
              "\teap=TLS\n"
              "\tidentity=\"cam01\"\n"
              "\tca_cert=\"/usr/local/etc/CA_CERT\"\n"
              "\tclient_cert=\"/usr/local/etc/CLIENT_CERT\"\n"
              "\tprivate_key=\"/usr/local/etc/CLIENT_PRIVATEKEY\"\n"
              "\tprivate_key_passwd=\"key pass\"\n"
              "\teapol_flags=0\n"
              "}\n");
    // This identity would close its quotes and the network block, then open a block of its own.
    EXPECT_EQ(CConfigText::MakeWpaSupplicantConf(2, "a\"\n}\nnetwork={", "p", &conf), -1);
    EXPECT_EQ(CConfigText::MakeWpaSupplicantConf(2, "id", "p\\", &conf), -1);
}

TEST(ConfigText, SupplicantStatus)
{
    EXPECT_EQ(CConfigText::ParseAuthStatus("wpa_state=COMPLETED\n"), 2);
    EXPECT_EQ(CConfigText::ParseAuthStatus("wpa_state=ASSOCIATED\n"), 1);
    // PollAuthStatus passes on every line with "wpa_state" in it, so more than one can arrive;
    // here the later ASSOCIATED decides, not the COMPLETED before it.
    EXPECT_EQ(CConfigText::ParseAuthStatus("wpa_state=COMPLETED\nwpa_state=ASSOCIATED\n"), 1);
    EXPECT_EQ(CConfigText::ParseAuthStatus("wpa_state=DISCONNECTED\n"), 0);
    // Empty text gives 0, the same value PollAuthStatus uses when no supplicant runs.
    EXPECT_EQ(CConfigText::ParseAuthStatus(""), 0);
}

TEST(ConfigText, TemporarySettings)
{
    CConfigText::TempIPInfo t;
    // The carriage return after the subnet must not end up in the value, and the unknown key
    // "Other" is passed over without spoiling the lines after it.
    CConfigText::ParseTempIP("IP: 10.1.2.3\nSubnet: 255.255.0.0\r\nGateway: 10.1.0.1\nOther: x\n"
                             "IPv6: 2001:db8::5\nIPv6Prefix: 64\n",
                             &t);
    EXPECT_EQ(t.ip, "10.1.2.3");
    EXPECT_EQ(t.subnet, "255.255.0.0");
    EXPECT_EQ(t.gateway, "10.1.0.1");
    EXPECT_EQ(t.ipv6, "2001:db8::5");
    EXPECT_EQ(t.prefix, "64");
    EXPECT_TRUE(CConfigText::IsTempIPComplete(t, true));

    CConfigText::ParseTempIP("IP: 10.1.2.3\nSubnet: 255.255.0.0\n", &t);
    EXPECT_FALSE(CConfigText::IsTempIPComplete(t, false));
    CConfigText::ParseTempIP("IP: 10.1.2.3\nSubnet: 255.255.0.0\nGateway: 10.1.0.1\n", &t);
    EXPECT_TRUE(CConfigText::IsTempIPComplete(t, false));
    // The second argument asks for the IPv6 fields too, so the same record is complete for IPv4
    // alone and incomplete with IPv6.
    EXPECT_FALSE(CConfigText::IsTempIPComplete(t, true));
}

TEST(ConfigText, ManualTimeText)
{
    int y, mo, d, h, mi, s;
    // Fourteen digits, cut as 2024 02 29 23 59 58; the date is a leap day, which must pass.
    ASSERT_EQ(CConfigText::ParseTimeText("20240229235958", &y, &mo, &d, &h, &mi, &s), 0);
    EXPECT_EQ(y, 2024);
    EXPECT_EQ(mo, 2);
    EXPECT_EQ(d, 29);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(mi, 59);
    EXPECT_EQ(s, 58);
    // In order: year 0, thirteen digits, month 13, day 0, hour 24, a letter among the digits, no
    // text, and a sign that brings thirteen digits up to the right length.
    for (const char* bad : {"00000101000000", "2024130100000", "20241301000000", "20240100000000",
                            "20240101240000", "2024010112x000", "", "-2024010100000"})
        EXPECT_EQ(CConfigText::ParseTimeText(bad, &y, &mo, &d, &h, &mi, &s), -1) << bad;
}

TEST(ConfigText, HostNamesAndWords)
{
    EXPECT_TRUE(CConfigText::IsHostName("pool.ntp.org"));
    EXPECT_TRUE(CConfigText::IsHostName("time-1.example"));
    // DoNTPSync hands the name to ntpdate as an argument, where a leading hyphen would make it an
    // option.
    EXPECT_FALSE(CConfigText::IsHostName("-u"));
    EXPECT_FALSE(CConfigText::IsHostName("a..b"));
    EXPECT_FALSE(CConfigText::IsHostName("a b"));
    EXPECT_TRUE(CConfigText::IsConfigWord("pub-lic_1"));
    EXPECT_TRUE(CConfigText::IsQuotable("with blank"));
    EXPECT_TRUE(CConfigText::IsQuotable("it's #1"));
}

TEST(ConfigText, EachCharacterThatEndsAWordOrAQuoteIsRefused)
{
    // A word stands unquoted in a file, so it is the stricter test: a blank, "'" and "#" pass only
    // as quotable. The text with \x7f is written as two literals because the b would otherwise be
    // read as another hex digit.
    const struct {
        const char* text;
        bool word;
        bool quotable;
    } cases[] = {
        {"a\"b", false, false},
        {"a'b", false, true},
        {"a\\b", false, false},
        {"a#b", false, true},
        {"a b", false, true},
        {"a\tb", false, false},
        {"a\nb", false, false},
        {"a\rb", false, false},
        {"a\x7f" "b", false, false},
        {"a\xc3\xa9", false, false},
        {"", false, false},
        {"ab", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CConfigText::IsConfigWord(c.text), c.word) << c.text;
        EXPECT_EQ(CConfigText::IsQuotable(c.text), c.quotable) << c.text;
    }
    // The limit from both sides: 127 characters pass, 128 do not.
    const std::string longest(127, 'x');
    EXPECT_TRUE(CConfigText::IsConfigWord(longest.c_str()));
    EXPECT_TRUE(CConfigText::IsQuotable(longest.c_str()));
    EXPECT_FALSE(CConfigText::IsConfigWord((longest + "x").c_str()));
    EXPECT_FALSE(CConfigText::IsQuotable((longest + "x").c_str()));
}

TEST(ConfigText, KernelIPv6AddressLines)
{
    CConfigText::IfInet6Entry e;
    // Index and prefix are hexadecimal: 40 is 4 * 16 = 64. The 32 address digits make eight groups
    // of four, from fe80 to 6677.
    ASSERT_EQ(CConfigText::ParseIfInet6Line("fe800000000000000211223344556677 02 40 20 80     eth0", &e), 0);
    EXPECT_EQ(e.group[0], 0xfe80u);
    EXPECT_EQ(e.group[7], 0x6677u);
    EXPECT_EQ(e.index, 2u);
    EXPECT_EQ(e.prefix, 64u);
    EXPECT_STREQ(e.device, "eth0");
    // Indexes above 255 print with three digits; long names stay whole.
    ASSERT_EQ(CConfigText::ParseIfInet6Line("00000000000000000000000000000001 1a2 80 10 80 veth-long-name0", &e), 0);
    // 0x1a2 is 256 + 160 + 2 = 418, too large for two hex digits.
    EXPECT_EQ(e.index, 0x1a2u);
    EXPECT_EQ(e.prefix, 128u);
    // Fifteen characters, the longest name Linux gives an interface; the refused name with "01" at
    // its end has sixteen.
    EXPECT_STREQ(e.device, "veth-long-name0");
    // Most of these lines differ from a valid one in a single field, so each refusal points at one
    // check. Prefix 81, for instance, is 8 * 16 + 1 = 129, one above the limit.
    for (const char* bad : {
             "garbage",
             "00000000000000000000000000000001 01 80 10 80 -x",
             // Hex digits only: no sign, no "0x", no blank inside a group.
             "-0000000000000000000000000000001 01 80 10 80 eth0",
             "+0000000000000000000000000000001 01 80 10 80 eth0",
             "0x00000000000000000000000000001 01 80 10 80 eth0",
             "fe80 000000000000000211223344556 02 40 20 80 eth0",
             "00000000000000000000000000000001 -1 80 10 80 eth0",
             "00000000000000000000000000000001 01 +80 10 80 eth0",
             "00000000000000000000000000000001 01 80 0x10 80 eth0",
             "0000000000000000000000000000000g 01 80 10 80 eth0",
             // A short address, a missing field, a prefix beyond 128.
             "000000000000000000000000000001 01 80 10 80 eth0",
             "00000000000000000000000000000001 01 80 10 eth0",
             "00000000000000000000000000000001 01 81 10 80 eth0",
             "00000000000000000000000000000001 01 80 10 80",
             // A name longer than an interface name can be is no name.
             "00000000000000000000000000000001 01 80 10 80 veth-long-name01",
             "00000000000000000000000000000001 01 80 10 80 eth0 extra",
         })
        EXPECT_EQ(CConfigText::ParseIfInet6Line(bad, &e), -1) << bad;
    // Capital hex digits and the newline left by reading a line from a file are both accepted, and
    // the newline stays out of the device name.
    ASSERT_EQ(CConfigText::ParseIfInet6Line("FE800000000000000211223344556677 02 40 20 80 eth0\n", &e), 0);
    EXPECT_EQ(e.group[0], 0xfe80u);
    EXPECT_STREQ(e.device, "eth0");
}
