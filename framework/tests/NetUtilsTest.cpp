/*
 * Checks the socket address, IP setting, link-local, Base64 and resolver helpers against fixed
 * inputs and expected results. The socket address tests build their records mainly through one
 * shared parser helper, and some print them back through another, so a parsing fault shows up in
 * several tests at once. Larger sets of inputs sit in local tables whose loops use non-fatal
 * checks, mostly tagged with the input, so one bad row does not hide the rest. Some checks read a
 * record's raw bytes and so depend on the platform's socket address layout. The resolver test
 * writes the configuration it reads through its own test root.
 */
#include "NetUtils.h"
#include "TestRoot.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Zeroing first gives port, flow and scope id a known value of 0, since parsing sets only family
// and address. A parse failure is recorded with the text but does not end the test, so the caller
// still gets a record.
DualSockAddr Rec(const char* text)
{
    DualSockAddr r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(StrToSockAddr(text, &r.sa), 1) << text;
    return r;
}

// The print result is not checked here. The preset text stands in for it: if printing fails and
// leaves the buffer alone, the caller compares against "unchanged" and its check fails.
std::string Text(const DualSockAddr& r)
{
    char buf[64] = "unchanged";
    SockAddrToStr(&r.sa, buf, sizeof(buf));
    return buf;
}

} // namespace

TEST(SockAddr, ParsesAndPrintsBothFamilies)
{
    // The output is the normal form, not an echo of the input: 2001:DB8:0:0::7 comes back in lower
    // case with its zero groups folded into one "::".
    struct Case { const char* in; int family; const char* out; } cases[] = {
        {"10.1.2.3", AF_INET, "10.1.2.3"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"::1", AF_INET6, "::1"},
        {"2001:DB8:0:0::7", AF_INET6, "2001:db8::7"},
        {"::ffff:10.1.2.3", AF_INET6, "10.1.2.3"},   // IPv4-mapped prints as IPv4
        {"fe80::1", AF_INET6, "fe80::1"},
    };
    for (const Case& c : cases) {
        DualSockAddr r = Rec(c.in);
        EXPECT_EQ(r.sa.sa_family, c.family) << c.in;
        EXPECT_EQ(Text(r), c.out) << c.in;
    }
    DualSockAddr v4 = Rec("10.1.2.3");
    // Two bytes of family and two of port come before an IPv4 address. An IPv6 record has four
    // more bytes of flow information, so its 16 address bytes run from 8 to 23.
    const unsigned char* b = (const unsigned char*)&v4 + 4;
    EXPECT_EQ(b[0], 10);   // network order at byte 4
    EXPECT_EQ(b[3], 3);
    DualSockAddr v6 = Rec("2001:db8::7");
    EXPECT_EQ(((const unsigned char*)&v6)[8], 0x20);   // address at byte 8
    EXPECT_EQ(((const unsigned char*)&v6)[23], 0x07);
}

TEST(SockAddr, RejectsNonAddressesAndKeepsOtherFields)
{
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "abc", "fe80::1%eth0", "::g"}) {
        DualSockAddr r;
        // A non-zero fill makes a write visible: if a refused text still set the family, byte 0
        // would no longer be 0xAB.
        memset(&r, 0xAB, sizeof(r));
        EXPECT_EQ(StrToSockAddr(bad, &r.sa), -1) << bad;
        EXPECT_EQ(((unsigned char*)&r)[0], 0xAB) << bad;
    }
    EXPECT_EQ(StrToSockAddr(nullptr, nullptr), -1);

    // A scoped record keeps its port, flow and scope id; only family and
    // address change.
    DualSockAddr r;
    memset(&r, 0, sizeof(r));
    r.in6.sin6_port = htons(5060);
    r.in6.sin6_flowinfo = 0x1234;
    r.in6.sin6_scope_id = 3;
    ASSERT_EQ(StrToSockAddr("fe80::2", &r.sa), 1);
    EXPECT_EQ(r.in6.sin6_scope_id, 3u);
    EXPECT_EQ(r.in6.sin6_flowinfo, 0x1234u);
    EXPECT_EQ(GetSockAddrPort(&r.sa), 5060);
    // The scope id of 3 does not appear in the printed text, which has no "%" suffix.
    EXPECT_EQ(Text(r), "fe80::2");
}

TEST(SockAddr, PrintingOtherFamiliesOrShortBuffersFails)
{
    DualSockAddr r;
    memset(&r, 0, sizeof(r));
    r.sa.sa_family = AF_UNIX;
    char buf[64] = "unchanged";
    EXPECT_EQ(SockAddrToStr(&r.sa, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "unchanged");

    DualSockAddr v4 = Rec("192.168.100.200");
    // The address needs 15 characters and a terminator, so 8 bytes cannot hold it and the call
    // must fail instead of cutting the text short.
    char small[8];
    EXPECT_EQ(SockAddrToStr(&v4.sa, small, sizeof(small)), -1);
    char text[INET6_ADDRSTRLEN];
    // The initialiser zeroes the bytes it does not name, which gives fe80::9 once the last is set.
    // Read as IPv4, only the first four bytes count: fe 80 00 00 is 254.128.0.0.
    unsigned char raw[16] = {0xfe, 0x80};
    raw[15] = 9;
    EXPECT_EQ(IPv6AddrToStr(raw, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "fe80::9");
    EXPECT_EQ(IPv4AddrToStr(raw, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "254.128.0.0");
}

TEST(SockAddr, PortsOnlyForTheTwoFamilies)
{
    DualSockAddr v4 = Rec("10.0.0.1"), v6 = Rec("::1");
    EXPECT_EQ(SetSockAddrPort(554, &v4.sa), 0);
    EXPECT_EQ(SetSockAddrPort(8554, &v6.sa), 0);
    // 554 is 0x022a, stored high byte first.
    EXPECT_EQ(((unsigned char*)&v4)[2], 0x02);   // network order at byte 2
    EXPECT_EQ(((unsigned char*)&v4)[3], 0x2a);
    EXPECT_EQ(GetSockAddrPort(&v4.sa), 554);
    EXPECT_EQ(GetSockAddrPort(&v6.sa), 8554);

    DualSockAddr none;
    // A zeroed record has family 0, which is neither IPv4 nor IPv6, so there is no port field to
    // set or read.
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(SetSockAddrPort(1, &none.sa), -1);
    EXPECT_EQ(GetSockAddrPort(&none.sa), -1);
    EXPECT_EQ(SetSockAddrPort(1, nullptr), -1);
}

TEST(SockAddr, UnspecifiedAndLoopbackTests)
{
    struct Case { const char* in; int any; int loop; } cases[] = {
        {"0.0.0.0", 1, 0}, {"127.0.0.1", 0, 1}, {"127.0.0.2", 0, 0}, {"10.0.0.1", 0, 0},
        {"::", 1, 0},      {"::1", 0, 1},       {"::ffff:127.0.0.1", 0, 0}, {"fe80::1", 0, 0},
    };
    for (const Case& c : cases) {
        DualSockAddr r = Rec(c.in);
        EXPECT_EQ(IsAnySockAddr(&r.sa), c.any) << c.in;
        EXPECT_EQ(IsLoopbackSockAddr(&r.sa), c.loop) << c.in;
        EXPECT_EQ(CompareSockAddrWithAny(&r.sa) == 0, c.any == 1) << c.in;
    }
    DualSockAddr r = Rec("2001:db8::1");
    SetSockAddrPort(80, &r.sa);
    // Clearing wipes the address only. The family must survive for the next check to recognise
    // "::", and the port set above stays 80.
    EXPECT_EQ(ClearSockAddrAddress(&r.sa), &r.sa);
    EXPECT_EQ(IsAnySockAddr(&r.sa), 1);
    EXPECT_EQ(GetSockAddrPort(&r.sa), 80);
    DualSockAddr two = Rec("::2");
    EXPECT_GT(CompareSockAddrWithAny(&two.sa), 0);
}

TEST(SockAddr, ComparesAddressBytesOnly)
{
    unsigned char a[] = {1, 2, 0x80}, b[] = {1, 2, 0x7f};
    EXPECT_EQ(CompareAddrBytes(a, b, 3), 1);   // unsigned: 0x80 > 0x7f
    EXPECT_EQ(CompareAddrBytes(b, a, 3), -1);
    EXPECT_EQ(CompareAddrBytes(a, b, 2), 0);
    EXPECT_EQ(CompareAddrBytes(a, b, 0), 0);
    // A zero or negative length compares nothing and counts as equal.
    EXPECT_EQ(CompareAddrBytes(a, b, -1), 0);

    struct Case { const char* a; const char* b; int result; } cases[] = {
        {"10.0.0.1", "10.0.0.2", -1}, {"10.0.0.9", "10.0.0.2", 1}, {"192.168.1.1", "192.168.1.1", 0},
        {"::1", "::2", -1},           {"2001:db8::1", "2001:db8::1", 0},
    };
    for (const Case& c : cases) {
        DualSockAddr ra = Rec(c.a), rb = Rec(c.b);
        // The ports differ on purpose: if they took part in the comparison, the rows with equal
        // addresses would no longer give 0.
        SetSockAddrPort(1, &ra.sa);
        SetSockAddrPort(2, &rb.sa);
        EXPECT_EQ(CompareSockAddr(&ra.sa, &rb.sa), c.result) << c.a << " " << c.b;
    }
}

TEST(IpCheck, ValidatesAddressNetmaskAndGateway)
{
    struct Case { const char* a; const char* m; const char* g; int result; } cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.1", 0},
        {"192.168.1.0", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.1.10", "255.255.255.0", "192.168.1.255", -3},
        {"192.168.1.10", "255.255.255.0", "192.168.1.0", -3},
        {"192.168.1.10", "255.255.255.255", "192.168.1.1", -2},
        {"192.168.1.10", "255.0.255.0", "192.168.1.1", -2},
        {"192.168.1.10", "254.0.0.0", "192.168.1.1", -2},
        {"192.168.1.10", "255.255.253.0", "192.168.1.1", -2},
        {"192.168.1.10", "255.255.255.0", "192.168.2.1", -1},
        {"1.2.3", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.1.10", "255.255.255.0", "1.2.3", -1},
        {"10.0.0.64", "255.255.255.192", "10.0.0.65", -1},
        {"10.0.0.65", "255.255.255.192", "10.0.0.127", -3},
        {"10.0.0.65", "255.255.255.192", "10.0.0.126", 0},
        {"10.1.0.0", "255.255.0.0", "10.1.0.1", -1},
        {"10.1.255.255", "255.255.0.0", "10.1.0.1", -1},
        {"10.1.0.255", "255.255.0.0", "10.1.0.1", 0},
        {"10.0.0.1", "255.0.0.0", "10.255.255.254", 0},
        {"x.y.z.w.v", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.1.10", "255.255.255.0", "gatewayxx", -3},
        {"192.168.1.10", "netmaskxx", "192.168.1.1", -2},
        // Octets outside 0..255 are refused, not wrapped.
        {"192.168.1.300", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.1.10", "255.255.255.0", "192.168.1.256", -3},
        {"192.168.1.10", "255.255.255.-64", "192.168.1.1", -2},
        // An address and nothing more: no trailing text, no signs or spaces.
        {"192.168.1.1;reboot", "255.255.255.0", "192.168.1.254", -1},
        {"192.168.1.10", "255.255.255.0;x", "192.168.1.1", -2},
        {"192.168.1.10", "255.255.255.0", "192.168.1.1 && reboot", -3},
        {"192.168.1.10 ", "255.255.255.0", "192.168.1.1", -1},
        {" 192.168.1.10", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.1.10", "255.255.255.0", "+192.168.1.1", -3},
        {"192.168.1.10.5", "255.255.255.0", "192.168.1.1", -1},
        {"192.168..10", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.1.0010", "255.255.255.0", "192.168.1.1", -1},
        {"192.168.001.010", "255.255.255.0", "192.168.1.1", 0},
    };
    for (const Case& c : cases) {
        // Only one capture of standard error can be open at a time, so each pass must collect its
        // text before the next begins. The text is dropped here; the exact message is checked once
        // after the loop.
        testing::internal::CaptureStderr();
        int rc = ip_check(c.a, c.m, c.g);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result) << c.a << " / " << c.m << " / " << c.g;
        (void)err;
    }
    testing::internal::CaptureStderr();
    // The message lists the netmask first, then address and gateway, unlike the order of the
    // parameters.
    EXPECT_EQ(ip_check("192.168.1.10", "255.255.255.0", "192.168.2.1"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ip_check wrong ipaddr or gateway [255.255.255.0], [192.168.1.10], [192.168.2.1]\n");
}

TEST(LinkLocal, Eui64FromTheMacAddress)
{
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    unsigned char ll[16];
    // The interface half is the MAC with ff:fe put in its middle and bit 0x02 of the first byte
    // flipped, so 00:11:22:33:44:55 becomes 0211:22ff:fe33:4455 behind fe80::.
    MacToLinkLocalIPv6(mac, ll);
    char text[INET6_ADDRSTRLEN];
    ASSERT_EQ(IPv6AddrToStr(ll, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "fe80::211:22ff:fe33:4455");

    // This text form writes all eight groups in full, without "::". The flip works both ways: a
    // first byte of 02 becomes 00.
    struct Case { const char* mac; const char* out; } cases[] = {
        {"00:11:22:33:44:55", "fe80:0000:0000:0000:0211:22ff:fe33:4455"},
        {"02:AB:CD:EF:01:23", "fe80:0000:0000:0000:00ab:cdff:feef:0123"},
        {"00:11:22", "fe80:0000:0000:0000:0211:2200:0000:0000"},   // short: no ff:fe either
    };
    for (const Case& c : cases) {
        // Eight groups of four digits and seven colons make 39 characters, so 46 bytes leave room
        // for the terminator.
        char buf[46];
        testing::internal::CaptureStderr();
        EXPECT_EQ(MakeAutoConfIPv6Addr(c.mac, buf), buf);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(buf, c.out) << c.mac;
        EXPECT_EQ(err, std::string("AutoConf IPv6 Addr. = ") + c.out + "\n");
    }
}

TEST(Base64, Rfc4648Vectors)
{
    struct Case { const char* data; const char* text; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"}, {"ab", "YWI="},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        ASSERT_EQ(Base64Encode(c.data, (int)strlen(c.data), &out), 0);
        EXPECT_STREQ(out, c.text);
        // The encoder allocates its output and the caller owns it, to be released with free.
        free(out);

        char buf[16];
        // The decoder reports a byte count, and the zero fill provides the terminator that the
        // string comparison needs.
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(Base64Decode(c.text, buf, sizeof(buf)), (int)strlen(c.data));
        EXPECT_STREQ(buf, c.data);
    }
}

TEST(Base64, DecodeSkipsForeignCharactersAndKeepsToCapacity)
{
    char buf[16];
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(Base64Decode(" Zm9v\r\nYm\tFy ", buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "foobar");

    memset(buf, 0, sizeof(buf));
    // Eight symbols carry six bytes, but the capacity stops the output inside the second group:
    // three bytes of the first and one of the second.
    EXPECT_EQ(Base64Decode("Zm9vYmFy", buf, 4), 4);
    EXPECT_STREQ(buf, "foob");
    // The first four symbols give three bytes; the fifth holds only six bits, too few for another
    // byte.
    EXPECT_EQ(Base64Decode("Zm9vY", buf, sizeof(buf)), 3);   // a lone last symbol yields nothing
    EXPECT_EQ(Base64Decode("Zm9vYmFy", buf, 0), 0);

    // Every byte value survives the round trip, with the URL-unsafe symbols.
    unsigned char all[256];
    for (int i = 0; i < 256; ++i) all[i] = (unsigned char)i;
    char* text = nullptr;
    ASSERT_EQ(Base64Encode(all, sizeof(all), &text), 0);
    // 256 bytes fill 85 groups of three and start one more, so 86 groups of four symbols make 344
    // characters.
    EXPECT_EQ(strlen(text), 4u * ((256 + 2) / 3));
    EXPECT_NE(strchr(text, '+'), nullptr);
    EXPECT_NE(strchr(text, '/'), nullptr);
    unsigned char back[300];
    EXPECT_EQ(Base64Decode(text, back, sizeof(back)), 256);
    EXPECT_EQ(memcmp(all, back, 256), 0);
    free(text);
    EXPECT_EQ(Base64Encode(nullptr, 3, &text), -1);
}

TEST(Resolv, SearchAndNameserversFromResolvConf)
{
    CTestRoot root;
    char search[32] = "untouched", ns1[32] = "untouched", ns2[32] = "untouched";
    // No resolv.conf has been written in this test root yet, so both reads fail.
    EXPECT_EQ(ReadResolvSearch(search), -1);
    EXPECT_EQ(ReadResolvNameservers(ns1, ns2), -1);

    root.WriteFile("/etc/resolv.conf", "# generated\nsearch example.lan\nnameserver 10.0.0.53\n"
                                       "nameserver 10.0.0.54\nnameserver 10.0.0.55\n");
    EXPECT_EQ(ReadResolvSearch(search), 0);
    EXPECT_EQ(ReadResolvNameservers(ns1, ns2), 0);
    // The line end stays with the value.
    EXPECT_STREQ(search, "example.lan\n");
    EXPECT_STREQ(ns1, "10.0.0.53\n");
    EXPECT_STREQ(ns2, "10.0.0.54\n");

    // This file has no search line. That is not an error: the read returns 0 and leaves the
    // caller's buffer as it was, so success alone does not mean a value was found.
    root.WriteFile("/etc/resolv.conf", "nameserver " + std::string(50, 'a') + "\n");
    strcpy(search, "untouched");
    EXPECT_EQ(ReadResolvSearch(search), 0);
    EXPECT_STREQ(search, "untouched");
    EXPECT_EQ(ReadResolvNameservers(ns1, ns2), 0);
    // The value of 50 characters is cut to fit the 32-byte buffer with its terminator, which also
    // drops the line end kept in the shorter values above.
    EXPECT_EQ(strlen(ns1), 31u);   // at most 31 characters
}
