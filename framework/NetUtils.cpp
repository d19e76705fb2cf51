/*
 * Wraps the Linux socket, resolver, interface and routing calls for IPv4 and IPv6, and adds a
 * subnet check and Base64. The any, clear and compare functions take the address bytes from one
 * helper, which treats a family other than AF_INET as IPv6. Interface settings go through a
 * request record and a short-lived datagram socket, while the address lookups by interface walk
 * the getifaddrs list. IPv4 integers stay in network byte order between kernel and caller, so they
 * can be masked or given to inet_ntop without conversion. Results go into the caller's storage or,
 * for resolver lists and encoded text, into memory the caller frees.
 */
#include "NetUtils.h"
#include "SysExec.h"
#include "SysPath.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Address bytes of a record and their count: 4 for AF_INET, otherwise 16.
const unsigned char* AddrBytes(const struct sockaddr* rec, int* n)
{
    // A family that is not AF_INET, even an unset one, is read as IPv6. The record must then reach
    // 24 bytes: the address starts at byte 8 and takes 16.
    if (rec->sa_family == AF_INET) {
        *n = 4;
        return (const unsigned char*)&((const struct sockaddr_in*)rec)->sin_addr;
    }
    *n = 16;
    return (const unsigned char*)&((const struct sockaddr_in6*)rec)->sin6_addr;
}

bool IsAllZero(const unsigned char* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Whether the name can be an interface's, whole (at most 15 characters).
bool FitsIfName(const char* name)
{
    // IFNAMSIZ counts the ending zero byte, so a name that passes can be copied with strcpy into a
    // field of that size.
    return name && strlen(name) < IFNAMSIZ;
}

// An AF_INET datagram socket for interface requests and the request record
// with the name. A name too long for an interface goes as an empty name,
// which the kernel refuses like an absent interface: cut short, it could
// name another interface.
int OpenIfSocket(const char* name, struct ifreq* ifr, const char* failText)
{
    // The cleared record also stands for the empty name when the copy below is skipped, which
    // happens for a null name too.
    memset(ifr, 0, sizeof(*ifr));
    if (FitsIfName(name)) strcpy(ifr->ifr_name, name);
    // The caller owns this socket and has to close it after its request.
    int fd = OpenSocket(AF_INET, SOCK_DGRAM);
    if (fd < 0) puts(failText);
    return fd;
}

void SetIfrAddr(struct sockaddr* sa, uint32_t addr)
{
    struct sockaddr_in* in = (struct sockaddr_in*)sa;
    // sockaddr and sockaddr_in are both 16 bytes, so this clears exactly the one field and leaves
    // the port and padding zero.
    memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = addr;
}

uint32_t IfrAddr(const struct sockaddr* sa)
{
    return ((const struct sockaddr_in*)sa)->sin_addr.s_addr;
}

// One interface request that sets an IPv4 value; 0 or -1.
int SetIfValue(const char* name, unsigned long request, uint32_t value, const char* failText)
{
    struct ifreq ifr;
    int fd = OpenIfSocket(name, &ifr, "Socket Open Fail!");
    if (fd < 0) return -1;
    // The address, netmask and broadcast fields of ifreq are members of one union, so filling
    // ifr_addr serves whichever of these requests the caller passes.
    SetIfrAddr(&ifr.ifr_addr, value);
    int rc = ioctl(fd, request, &ifr);
    close(fd);
    if (rc < 0) {
        puts(failText);
        return -1;
    }
    return 0;
}

// The position of a character is its 6-bit value. Base64Value computes the reverse by ranges, so
// the two must change together.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Letters and digits map by their offset in a range: 'b' gives 1 + 26 = 27 and '9' gives 9 + 52 =
// 61. The result -1 tells Base64Decode to skip the character; the padding '=' falls under that as
// well.
int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Exactly four dotted decimal numbers, each 0..255, and nothing more: the
// text may go on to a shell or a configuration file, so "1.2.3.4;reboot"
// or "1.2.3.4 " is no address. False otherwise.
bool ParseDotted(const char* text, int out[4])
{
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        // A dot is required before the second, third and fourth number, so the pointer moves past
        // exactly one character here or parsing ends.
        if (i > 0 && *p++ != '.') return false;
        int digits = 0;
        int value = 0;
        // Up to four digits are read so that a fourth can be seen and refused below. The value
        // stays at 9999 or less, so it cannot overflow however long the text is.
        for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) value = value * 10 + (*p - '0');
        if (digits == 0 || digits > 3 || value > 255) return false;
        out[i] = value;
    }
    return *p == '\0';
}

// Tells which outputs were written. A return of 0 from GetIfAddrsFound means no more than that the
// interface exists, and an address value alone cannot show whether it was filled in.
struct IfAddrsFound {
    bool v4 = false;
    bool v6 = false;
};

// The interface's addresses; the name must match whole ("eth0" is not
// "eth01"). -1 when the list cannot be read or has no such interface.
int GetIfAddrsFound(const char* name, uint32_t* v4, struct sockaddr_in6* v6, IfAddrsFound* found)
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        printf("getifaddrs fail, err: %s\n", strerror(errno));
        return -1;
    }

    const struct sockaddr_in6* global = nullptr;
    const struct sockaddr_in6* linkLocal = nullptr;
    // The eth0 address is derived once at most per successful read, when a second link-local
    // address makes it necessary.
    bool haveEui = false;
    bool present = false;
    unsigned char eui[16];
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name || strcmp(ifa->ifa_name, name) != 0) continue;
        // Set before the address test, since an entry without an address still proves that the
        // interface exists.
        present = true;
        if (!ifa->ifa_addr) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            // Each further IPv4 entry overwrites the one before, so the last in the list stays. A
            // null v4 or v6 means that the caller does not want that family.
            if (v4) {
                *v4 = ((const struct sockaddr_in*)ifa->ifa_addr)->sin_addr.s_addr;
                found->v4 = true;
            }
        } else if (ifa->ifa_addr->sa_family == AF_INET6 && v6) {
            const struct sockaddr_in6* a = (const struct sockaddr_in6*)ifa->ifa_addr;
            const unsigned char* b = a->sin6_addr.s6_addr;
            // Addresses beginning fe80 are kept apart as link-local, because they serve only when
            // no global address turns up.
            if (b[0] == 0xfe && b[1] == 0x80) {
                if (!linkLocal) {
                    linkLocal = a;
                } else {
                    if (!haveEui) {
                        unsigned char mac[6];
                        if (GetIfMACAddr("eth0", mac) == 0) {
                            MacToLinkLocalIPv6(mac, eui);
                            haveEui = true;
                        }
                    }
                    // With several link-local addresses, the one formed from eth0's MAC gives way
                    // to a different one. If the formed address comes first, the second replaces
                    // it; if it comes second, the first stays. Without a readable MAC the later
                    // address wins.
                    if (!haveEui || memcmp(b, eui, 16) != 0) linkLocal = a;
                }
            } else if (!IsAllZero(b, 16)) {
                global = a;
            }
        }
    }
    // Both pointers lead into the getifaddrs list, so the chosen record is copied out before the
    // list is freed.
    const struct sockaddr_in6* best = global ? global : linkLocal;
    if (best && v6) {
        memcpy(v6, best, sizeof(*v6));
        found->v6 = true;
    }
    freeifaddrs(list);
    return present ? 0 : -1;
}

// The first "/etc/resolv.conf" lines that begin with key: the text after
// skip characters, at most 31 characters, into each of the n buffers.
int ReadResolvValues(const char* key, size_t skip, char* const bufs[], int n)
{
    FILE* f = fopen(CSysPath("/etc/resolv.conf"), "re");
    if (!f) return -1;
    char line[64];
    int filled = 0;
    size_t keyLen = strlen(key);
    while (filled < n && fgets(line, sizeof(line), f)) {
        // The length test keeps line + skip inside the text: a bare key without a value is shorter
        // than skip and is passed over.
        if (strncmp(line, key, keyLen) != 0 || strlen(line) < skip) continue;
        // A null buffer still uses up its line, so a caller that passes null for the first
        // nameserver gets the second one in the second buffer.
        if (bufs[filled]) {
            strncpy(bufs[filled], line + skip, 31);
            bufs[filled][31] = '\0';
        }
        ++filled;
    }
    fclose(f);
    // Finding fewer lines than buffers is no failure. The remaining buffers keep what they held,
    // so a caller that must notice this sets them beforehand.
    return 0;
}

} // namespace

// ---- sockets ----

int OpenSocket(int family, int type)
{
    // The flag goes in with the creating call rather than a later fcntl, so that no other thread
    // can start a program between the two steps.
    return socket(family, type | SOCK_CLOEXEC, 0);
}

int AcceptSocket(int listenSock, struct sockaddr* from, socklen_t* length, int flags)
{
    return accept4(listenSock, from, length, flags | SOCK_CLOEXEC);
}

// ---- address records ----

int StrToSockAddr(const char* text, struct sockaddr* rec)
{
    // IPv4 is tried first; text with colons fails there and goes on to IPv6. The family is set
    // after a successful parse, so text that is neither leaves the family unchanged.
    if (!text || !rec) return -1;
    struct sockaddr_in* in4 = (struct sockaddr_in*)rec;
    if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        return 1;
    }
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)rec;
    if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        return 1;
    }
    return -1;
}

int SockAddrToStr(const struct sockaddr* rec, char* buf, int size)
{
    if (!rec || !buf || size <= 0) return -1;
    if (rec->sa_family == AF_INET)
        return IPv4AddrToStr(&((const struct sockaddr_in*)rec)->sin_addr, buf, size);
    if (rec->sa_family != AF_INET6) return -1;
    const struct in6_addr* a = &((const struct sockaddr_in6*)rec)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a)) return IPv4AddrToStr(a->s6_addr + 12, buf, size);
    return IPv6AddrToStr(a, buf, size);
}

int IPv4AddrToStr(const void* addr, char* buf, int size)
{
    if (!addr || !buf || size <= 0) return -1;
    // inet_ntop returns null when the text and its ending zero do not fit. INET_ADDRSTRLEN (16) is
    // enough for IPv4, and INET6_ADDRSTRLEN (46) below for IPv6.
    return inet_ntop(AF_INET, addr, buf, (socklen_t)size) ? 0 : -1;
}

int IPv6AddrToStr(const void* addr, char* buf, int size)
{
    if (!addr || !buf || size <= 0) return -1;
    return inet_ntop(AF_INET6, addr, buf, (socklen_t)size) ? 0 : -1;
}

int SetSockAddrPort(uint16_t port, struct sockaddr* rec)
{
    if (!rec) return -1;
    if (rec->sa_family == AF_INET) {
        ((struct sockaddr_in*)rec)->sin_port = htons(port);
        return 0;
    }
    if (rec->sa_family == AF_INET6) {
        ((struct sockaddr_in6*)rec)->sin6_port = htons(port);
        return 0;
    }
    return -1;
}

// The result is an int so that -1 lies outside the port range 0..65535. Port 0 is an ordinary
// result and means a record whose port is not set.
int GetSockAddrPort(const struct sockaddr* rec)
{
    if (!rec) return -1;
    if (rec->sa_family == AF_INET) return ntohs(((const struct sockaddr_in*)rec)->sin_port);
    if (rec->sa_family == AF_INET6) return ntohs(((const struct sockaddr_in6*)rec)->sin6_port);
    return -1;
}

int IsAnySockAddr(const struct sockaddr* rec)
{
    if (!rec) return 0;
    int n;
    const unsigned char* b = AddrBytes(rec, &n);
    return IsAllZero(b, n) ? 1 : 0;
}

int IsLoopbackSockAddr(const struct sockaddr* rec)
{
    if (!rec) return 0;
    if (rec->sa_family == AF_INET)
        return ((const struct sockaddr_in*)rec)->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 1 : 0;
    return IN6_IS_ADDR_LOOPBACK(&((const struct sockaddr_in6*)rec)->sin6_addr) ? 1 : 0;
}

// Only the sign or zero of the result means something. A null record gives 0 too, the same as an
// all-zero address, so callers that must tell them apart check for null first.
int CompareSockAddrWithAny(const struct sockaddr* rec)
{
    static const unsigned char zero[16] = {0};
    if (!rec) return 0;
    int n;
    const unsigned char* b = AddrBytes(rec, &n);
    return memcmp(b, zero, n);
}

struct sockaddr* ClearSockAddrAddress(struct sockaddr* rec)
{
    if (!rec) return rec;
    int n;
    // Dropping const is allowed here because the record came in writable. Family and port lie
    // outside these bytes and survive.
    unsigned char* b = (unsigned char*)AddrBytes(rec, &n);
    memset(b, 0, n);
    return rec;
}

int CompareAddrBytes(const void* a, const void* b, int n)
{
    const unsigned char* pa = (const unsigned char*)a;
    const unsigned char* pb = (const unsigned char*)b;
    for (int i = 0; i < n; ++i) {
        if (pa[i] > pb[i]) return 1;
        if (pa[i] < pb[i]) return -1;
    }
    return 0;
}

int CompareSockAddr(const struct sockaddr* a, const struct sockaddr* b)
{
    if (!a || !b) return 0;
    int n;
    const unsigned char* pa = AddrBytes(a, &n);
    // The family of a fixes both the offset and the length; that of b is not looked at. The order
    // is meaningful when both records have the same family. A null record above gives 0, the same
    // as equal.
    const unsigned char* pb = a->sa_family == AF_INET
        ? (const unsigned char*)&((const struct sockaddr_in*)b)->sin_addr
        : (const unsigned char*)&((const struct sockaddr_in6*)b)->sin6_addr;
    return CompareAddrBytes(pa, pb, n);
}

// ---- resolver ----

int GetHostAddrInfo(const char* host, struct addrinfo** res)
{
    if (!res) return EAI_FAIL;
    *res = nullptr;
    if (!host) return EAI_NONAME;
    struct addrinfo hints;
    // getaddrinfo requires the unused hint fields to be zero or null.
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host, nullptr, &hints, res);
    if (rc != 0) *res = nullptr;
    return rc;
}

// Fills at most one of the two records, whichever usable result comes first in resolver order. A
// lookup that succeeds without a usable result also returns 0 with both records untouched, so
// callers can clear them beforehand to notice it.
int ResolveHostAddr(const char* host, struct sockaddr_in* v4, struct sockaddr_in6* v6)
{
    struct addrinfo* res = nullptr;
    if (GetHostAddrInfo(host, &res) != 0) return -1;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        if (ai->ai_family == AF_INET && v4) {
            const struct sockaddr_in* a = (const struct sockaddr_in*)ai->ai_addr;
            // These addresses would lead back to this host, so the search goes on to the next
            // result instead of ending.
            if (a->sin_addr.s_addr == 0 || a->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
            memcpy(v4, a, sizeof(*v4));
            break;
        }
        if (ai->ai_family == AF_INET6 && v6) {
            memcpy(v6, ai->ai_addr, sizeof(*v6));
            break;
        }
    }
    freeaddrinfo(res);
    return 0;
}

int ResolveHostIPv4List(const char* host, uint32_t* addrs, int capacity)
{
    if (!addrs) return -1;
    if (capacity <= 0) return 0;
    struct addrinfo* res = nullptr;
    if (GetHostAddrInfo(host, &res) != 0) {
        perror("getaddrinfo");
        return -1;
    }
    int count = 0;
    for (struct addrinfo* ai = res; ai && count < capacity; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        uint32_t a = ((const struct sockaddr_in*)ai->ai_addr)->sin_addr.s_addr;
        // Skipped results take no slot, so the array is filled without gaps and the count equals
        // the entries written.
        if (a == htonl(INADDR_LOOPBACK)) continue;
        addrs[count++] = a;
    }
    freeaddrinfo(res);
    return count;
}

int ReadResolvSearch(char* search)
{
    char* const bufs[] = {search};
    return ReadResolvValues("search", 7, bufs, 1);
}

int ReadResolvNameservers(char* server1, char* server2)
{
    char* const bufs[] = {server1, server2};
    return ReadResolvValues("nameserver", 11, bufs, 2);
}

// ---- interfaces and routes ----

uint32_t GetIfIPAddr(const char* name)
{
    struct ifreq ifr;
    int fd = OpenIfSocket(name, &ifr, "Socket Open Fail!");
    if (fd < 0) return NETADDR_FAIL;
    int rc = ioctl(fd, SIOCGIFADDR, &ifr);
    // Saved before close, which may change errno, so that the message names the error of the
    // request.
    int err = errno;
    close(fd);
    if (rc < 0) {
        printf("Unable to read IP address!, err: %s\n", strerror(err));
        return NETADDR_FAIL;
    }
    return IfrAddr(&ifr.ifr_addr);
}

int SetIfIPAddr(const char* name, uint32_t addr)
{
    return SetIfValue(name, SIOCSIFADDR, addr, "Failed to set IP address!");
}

uint32_t GetIfNetmask(const char* name)
{
    struct ifreq ifr;
    int fd = OpenIfSocket(name, &ifr, "Socket Open Fail!");
    if (fd < 0) return NETADDR_FAIL;
    int rc = ioctl(fd, SIOCGIFNETMASK, &ifr);
    close(fd);
    if (rc < 0) {
        puts("Unable to read subnet mask!");
        return NETADDR_FAIL;
    }
    return IfrAddr(&ifr.ifr_netmask);
}

int SetIfNetmask(const char* name, uint32_t netmask)
{
    // The address is needed for the broadcast value, so it is read before anything changes, and a
    // failure here leaves the interface as it was.
    uint32_t addr = GetIfIPAddr(name);
    if (addr == NETADDR_FAIL) return -1;
    int rcMask = SetIfValue(name, SIOCSIFNETMASK, netmask, "Failed to set subnet mask!");
    uint32_t broadcast = (addr & netmask) | ~netmask;
    int rcBrd = SetIfValue(name, SIOCSIFBRDADDR, broadcast, "Failed to set broadcast address!");
    return (rcMask == 0 && rcBrd == 0) ? 0 : -1;
}

int GetIfMACAddr(const char* name, unsigned char* mac)
{
    if (!mac) return -1;
    struct ifreq ifr;
    int fd = OpenIfSocket(name, &ifr, "Failed to open socket!");
    if (fd < 0) return -1;
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc < 0) {
        puts("Unable to read MAC address!");
        return -1;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int SetIfMACAddr(const char* name, unsigned char* mac)
{
    if (!mac) return -1;
    struct ifreq ifr;
    int fd = OpenIfSocket(name, &ifr, "Failed to open socket!");
    if (fd < 0) return -1;
    // The kernel compares this family with the type of the interface, so an address marked as
    // Ethernet suits Ethernet-type interfaces.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    int rc = ioctl(fd, SIOCSIFHWADDR, &ifr);
    close(fd);
    if (rc < 0) return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int GetIfAddrs(const char* name, uint32_t* v4, struct sockaddr_in6* v6)
{
    if (!name) return -1;
    IfAddrsFound found;
    return GetIfAddrsFound(name, v4, v6, &found);
}

int GetIfIPv4AddrStr(const char* name, char* buf, int size)
{
    if (!name) return -1;
    uint32_t v4 = 0;
    IfAddrsFound found;
    // Return value and flag are both needed: the first fails for an absent interface, the second
    // for one without an IPv4 address.
    if (GetIfAddrsFound(name, &v4, nullptr, &found) != 0 || !found.v4) return -1;
    return IPv4AddrToStr(&v4, buf, size);
}

int GetIfIPv6AddrStr(const char* name, char* buf, int size)
{
    if (!name) return -1;
    struct sockaddr_in6 v6;
    IfAddrsFound found;
    if (GetIfAddrsFound(name, nullptr, &v6, &found) != 0 || !found.v6) return -1;
    return IPv6AddrToStr(&v6.sin6_addr, buf, size);
}

int GetIfAddrStrs(const char* name, char* v4buf, int v4size, char* v6buf, int v6size)
{
    if (!name) return -1;
    uint32_t v4 = 0;
    struct sockaddr_in6 v6;
    IfAddrsFound found;
    if (GetIfAddrsFound(name, &v4, &v6, &found) != 0 || (!found.v4 && !found.v6)) return -1;
    // Conversion is tried just for a family that was found, so the other buffer stays untouched.
    // If the IPv6 text does not fit, the IPv4 buffer has already been written although -1 is
    // returned.
    if (found.v4 && IPv4AddrToStr(&v4, v4buf, v4size) != 0) return -1;
    if (found.v6 && IPv6AddrToStr(&v6.sin6_addr, v6buf, v6size) != 0) return -1;
    return 0;
}

// Splits the MAC in two halves, puts ff fe between them and flips the universal/local bit (value
// 2) of the first byte. The MAC 00:11:22:33:44:55 gives fe80::211:22ff:fe33:4455. Reads 6 bytes
// and writes 16.
void MacToLinkLocalIPv6(const unsigned char* mac, unsigned char* out)
{
    memset(out, 0, 16);
    out[0] = 0xfe;
    out[1] = 0x80;
    out[8] = mac[0] ^ 2;
    out[9] = mac[1];
    out[10] = mac[2];
    out[11] = 0xff;
    out[12] = 0xfe;
    out[13] = mac[3];
    out[14] = mac[4];
    out[15] = mac[5];
}

char* MakeAutoConfIPv6Addr(const char* macText, char* buf)
{
    unsigned int b[6] = {0, 0, 0, 0, 0, 0};
    int n = macText ? sscanf(macText, "%02X:%02X:%02X:%02X:%02X:%02X",
                             &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) : 0;
    unsigned int ff = 0xFF, fe = 0xFE;
    // Without six numbers the ff fe filler is dropped too, but text is still produced: a null MAC
    // gives fe80:0000:0000:0000:0200:0000:0000:0000, where 0200 comes from the flipped bit alone.
    if (n != 6) ff = fe = 0;
    b[0] ^= 2;
    // The masks hold each group to four hex digits, so the text is 39 characters and fits the
    // 46-byte buffer.
    snprintf(buf, 46, "fe80:0000:0000:0000:%04x:%04x:%04x:%04x",
             ((b[0] << 8) | b[1]) & 0xFFFF, ((b[2] << 8) | ff) & 0xFFFF,
             ((fe << 8) | b[3]) & 0xFFFF, ((b[4] << 8) | b[5]) & 0xFFFF);
    fprintf(stderr, "AutoConf IPv6 Addr. = %s\n", buf);
    return buf;
}

uint32_t GetDefaultGateway(const char* name)
{
    FILE* f = fopen(CSysPath("/proc/net/route"), "re");
    if (!f) {
        puts("Do not support /proc file system?");
        return NETADDR_FAIL;
    }
    char line[256];
    uint32_t result = NETADDR_FAIL;
    // The heading row of the table does not scan as a name and two hex numbers, so the field count
    // below drops it.
    while (fgets(line, sizeof(line), f)) {
        char iface[IFNAMSIZ + 1];
        unsigned long dest = 0, gw = 0;
        // The interface field must name the interface whole: "eth1" is not "eth10".
        if (sscanf(line, "%16s %lx %lx", iface, &dest, &gw) != 3 || !name || strcmp(iface, name) != 0)
            continue;
        if (dest == 0xFFFFFFFFul || gw == 0xFFFFFFFFul) {
            puts("Unable to read routing table!");
            break;
        }
        // A gateway of 0 marks a directly connected network, so the search goes on. The hex number
        // is already the network-order value: on a little-endian machine 0101A8C0 is 192.168.1.1.
        if (gw != 0) {
            result = (uint32_t)gw;
            break;
        }
    }
    fclose(f);
    return result;
}

int SetDefaultGateway(const char* name, uint32_t gateway)
{
    // An absent interface fails here: the route program below would set the
    // default route on whichever interface reaches the gateway.
    if (!FitsIfName(name) || if_nametoindex(name) == 0) return -1;
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));
    // Destination and mask both 0 describe the default route. The same record serves the delete
    // and then the add, and its gateway stays zero for the delete.
    SetIfrAddr(&rt.rt_dst, 0);
    SetIfrAddr(&rt.rt_genmask, 0);
    char dev[IFNAMSIZ];
    memset(dev, 0, sizeof(dev));
    strcpy(dev, name);
    rt.rt_dev = dev;
    rt.rt_flags = RTF_UP;

    int fd = OpenSocket(AF_INET, SOCK_DGRAM);
    if (fd < 0) {
        puts("Socket Open Fail!");
        return -1;
    }
    // With no gateway found there is nothing to delete. Otherwise the old route goes first, and
    // ESRCH, no such route, counts as deleted.
    bool replace = GetDefaultGateway(name) == NETADDR_FAIL;
    if (!replace) {
        replace = ioctl(fd, SIOCDELRT, &rt) == 0 || errno == ESRCH;
    }
    if (!replace) {
        close(fd);
        puts("Failed to delete default gateway!");
        return -1;
    }
    SetIfrAddr(&rt.rt_gateway, gateway);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    int rc = ioctl(fd, SIOCADDRT, &rt);
    close(fd);
    if (rc == 0) return 0;

    puts("Failed to set default gateway!");
    // In network order the bytes in memory are the octets in the order they are written, so they
    // can be printed one by one.
    const unsigned char* o = (const unsigned char*)&gateway;
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    const char* argv[] = {"route", "add", "default", "gw", text, nullptr};
    CSysExec::Run(argv);
    return -1;
}

int ip_check(const char* addr, const char* netmask, const char* gateway)
{
    if (!addr || !netmask || !gateway) return -1;
    if (strlen(addr) < 7 || strlen(netmask) < 7 || strlen(gateway) < 7) return -1;
    int m[4], a[4], g[4];
    // The netmask is parsed first, so a wrong netmask is reported as -2 even when the address or
    // gateway text is wrong as well.
    if (!ParseDotted(netmask, m)) return -2;
    if (!ParseDotted(addr, a)) return -1;
    if (!ParseDotted(gateway, g)) return -3;

    // A contiguous prefix of 8 to 31 bits.
    if (m[0] != 255) return -2;
    int k = 1;
    while (k < 4 && m[k] == 255) ++k;
    if (k == 4) return -2;
    bool validOctet = false;
    for (int i = 1; i <= 8; ++i)
        if (m[k] == 256 - (1 << i)) validOctet = true;
    if (!validOctet) return -2;
    for (int i = k + 1; i < 4; ++i)
        if (m[i] != 0) return -2;

    for (int i = 0; i < 4; ++i) {
        if (((a[i] ^ g[i]) & m[i]) != 0) {
            fprintf(stderr, "%s wrong ipaddr or gateway [%d.%d.%d.%d], [%d.%d.%d.%d], [%d.%d.%d.%d]\n",
                    "ip_check", m[0], m[1], m[2], m[3], a[0], a[1], a[2], a[3], g[0], g[1], g[2], g[3]);
            return -1;
        }
    }

    auto restIs = [k](const int* v, int value) {
        for (int i = k + 1; i < 4; ++i)
            if (v[i] != value) return false;
        return true;
    };
    int block = 256 - m[k];
    for (int s = 0; s < 256; s += block) {
        if ((a[k] == s && restIs(a, 0)) || (a[k] == s + block - 1 && restIs(a, 255))) return -1;
        if ((g[k] == s && restIs(g, 0)) || (g[k] == s + block - 1 && restIs(g, 255))) return -3;
    }
    return 0;
}

// ---- Base64 ----

int Base64Encode(const void* data, int len, char** out)
{
    if (!out || len < 0 || (len > 0 && !data)) return -1;
    const unsigned char* p = (const unsigned char*)data;
    // Every started group of three bytes takes four characters, plus the ending zero: 4 bytes need
    // 4 * 2 + 1 = 9. Empty input gives an empty text that must be freed too.
    char* text = (char*)malloc(4 * (((size_t)len + 2) / 3) + 1);
    if (!text) return -1;
    char* t = text;
    int i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        *t++ = kBase64[v >> 18];
        *t++ = kBase64[(v >> 12) & 63];
        *t++ = kBase64[(v >> 6) & 63];
        *t++ = kBase64[v & 63];
    }
    if (len - i == 1) {
        // One byte left over fills two symbols, the second padded with zero bits. The byte 0xFF
        // gives the values 63 and 48, so the text is "/w==".
        uint32_t v = (uint32_t)p[i] << 16;
        *t++ = kBase64[v >> 18];
        *t++ = kBase64[(v >> 12) & 63];
        *t++ = '=';
        *t++ = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8;
        *t++ = kBase64[v >> 18];
        *t++ = kBase64[(v >> 12) & 63];
        *t++ = kBase64[(v >> 6) & 63];
        *t++ = '=';
    }
    *t = '\0';
    *out = text;
    return 0;
}

// Gathers four 6-bit values into 24 bits and writes them as three bytes. The output gets no ending
// zero, so callers use the returned count.
int Base64Decode(const char* text, void* buf, int capacity)
{
    if (!text || !buf || capacity <= 0) return 0;
    unsigned char* out = (unsigned char*)buf;
    int written = 0;
    uint32_t group = 0;
    int symbols = 0;
    auto put = [&](unsigned char b) {
        // The check is made for each byte because a group of three can cross the end of the
        // buffer.
        if (written < capacity) out[written++] = b;
    };
    for (const unsigned char* c = (const unsigned char*)text; *c && written < capacity; ++c) {
        int v = Base64Value(*c);
        if (v < 0) continue;
        group = group << 6 | (uint32_t)v;
        if (++symbols == 4) {
            put((unsigned char)(group >> 16));
            put((unsigned char)(group >> 8));
            put((unsigned char)group);
            group = 0;
            symbols = 0;
        }
    }
    // Two symbols hold 12 bits, of which the low 4 are padding; three hold 18 with 2 of padding.
    // "/w" gives 63 * 64 + 48 = 4080, and shifted right by 4 that is 255. A single symbol has too
    // few bits for a byte and is dropped.
    if (symbols == 2) {
        put((unsigned char)(group >> 4));
    } else if (symbols == 3) {
        put((unsigned char)(group >> 10));
        put((unsigned char)(group >> 2));
    }
    return written;
}
