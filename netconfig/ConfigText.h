#ifndef CONFIGTEXT_H
#define CONFIGTEXT_H

// The texts that Switchboard reads and writes, without any I/O: the DNS
// text of the web front end, the supervisor's temporary settings, a manual
// time, the kernel's IPv6 address list and the supplicant's status on the
// reading side; the resolver, DHCP-client, SNMP-daemon and supplicant files
// on the writing side. A value that cannot stand in its file (a line end, a
// quote, a leading '-' where a program would take it for an option) is
// refused here, before any file or program sees it.
// Any thread may call them; they keep no state.

#include <ctime>
#include <string>

class CConfigText {
public:
    // ---- values ----

    static bool IsIPv4Address(const char* text);
    // An IPv4 or IPv6 address.
    static bool IsIPAddress(const char* text);
    // A host or domain name: labels of letters, digits and '-' (not at either
    // end of a label) joined by single dots, at most 253 characters.
    static bool IsHostName(const char* text);
    // One word of a configuration file: 1..127 printable characters without
    // blanks, quotes, backslash or '#'.
    static bool IsConfigWord(const char* text);
    // Text that can stand between double quotes: 1..127 printable characters
    // (blanks allowed) without '"' or backslash.
    static bool IsQuotable(const char* text);

    // ---- DNS (the text of configuration section 4004) ----

    // Fields separated by '-', runs of '-' counting as one: first name server,
    // second name server, domain. A field that begins with a blank is empty;
    // a server field is that or an address. The domain is the rest of the
    // text, so it keeps its own hyphens.
    struct DNSFields {
        std::string server1;
        std::string server2;
        std::string domain;
    };
    // 0, or -1 when a server is not an address or the domain not a host name
    // (nothing is to be written).
    static int SplitDNSText(const char* text, DNSFields* out);
    // "/etc/dhclient.conf": the domain and the IPv4 servers, the first server
    // ending up first. IPv6 servers are not DHCPv4 options and stay out.
    static std::string MakeDhclientConf(const DNSFields& dns);
    // The first "nameserver" value of a resolver file, "" when there is none
    // or it is not an address.
    static std::string FirstNameserver(const std::string& resolvConf);
    // "/etc/resolv.conf": search line, the first server (or the current one
    // when the text left it empty), the second server. No empty lines.
    static std::string MakeResolvConf(const DNSFields& dns, const std::string& currentFirst);

    // ---- SNMP daemon ----

    struct SNMPText {
        int version;            // 1 SNMPv3 mode, other values community mode
        int v1Enable;
        int v2Enable;
        std::string readCommunity;
        std::string writeCommunity;
        std::string user;       // SNMPv3
        std::string password;   // SNMPv3
        std::string fixedRead;  // the service's own words of the SNMPv3 template
        std::string fixedWrite;
    };
    // 0 with the "snmpd.conf" text, -1 when a value cannot stand in the file.
    static int MakeSnmpdConf(const SNMPText& snmp, std::string* out);

    // ---- 802.1X supplicant ----

    // The "wpa_supplicant.conf" text for EAP-TLS. 0, or -1 when the identity
    // or the key password cannot stand between quotes.
    static int MakeWpaSupplicantConf(int eapolVersion, const char* id, const char* password, std::string* out);
    // 2 for a line with "COMPLETED", 1 for one with "ASSOCIATED" (the last
    // such line decides), else 0.
    static int ParseAuthStatus(const std::string& status);

    // ---- supervisor's temporary settings ("/usr/local/daemon/tempip.txt") ----

    struct TempIPInfo {
        std::string ip;
        std::string subnet;
        std::string gateway;
        std::string ipv6;
        std::string prefix;
    };
    static void ParseTempIP(const std::string& content, TempIPInfo* out);
    static bool IsTempIPComplete(const TempIPInfo& info, bool ipv6On);

    // ---- manual time ("TST" text) ----

    // YYYYMMDDhhmmss, all digits, each field in its range; month from 1.
    // 0, or -1 (also for the year 0).
    static int ParseTimeText(const char* text, int* year, int* month, int* day, int* hour, int* min, int* sec);

    // ---- "/proc/net/if_inet6" ----

    struct IfInet6Entry {
        unsigned int group[8];
        unsigned int index;
        unsigned int prefix;
        unsigned int scope;
        unsigned int flags;
        char device[16];
    };
    // 0, or -1 for a line that is not an entry.
    static int ParseIfInet6Line(const char* line, IfInet6Entry* out);
};

#endif
