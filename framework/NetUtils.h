#ifndef NETUTILS_H
#define NETUTILS_H

// Address, interface, route, resolver and Base64 helpers of every service.
// They keep no state; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// The dual-stack address record: a sockaddr_in when the family is AF_INET,
// otherwise (also for an unset family) a sockaddr_in6. Every record helper
// below takes a struct sockaddr* that points at storage of at least 28
// bytes (this union, a sockaddr_in6 or a sockaddr_storage).
union DualSockAddr {
    struct sockaddr     sa;
    struct sockaddr_in  in4;
    struct sockaddr_in6 in6;
};
static_assert(sizeof(DualSockAddr) == 28, "the address record is 28 bytes");
static_assert(offsetof(struct sockaddr_in, sin_port) == 2 &&
              offsetof(struct sockaddr_in, sin_addr) == 4 &&
              sizeof(struct sockaddr_in) == 16, "IPv4 record layout");
static_assert(offsetof(struct sockaddr_in6, sin6_port) == 2 &&
              offsetof(struct sockaddr_in6, sin6_flowinfo) == 4 &&
              offsetof(struct sockaddr_in6, sin6_addr) == 8 &&
              offsetof(struct sockaddr_in6, sin6_scope_id) == 24, "IPv6 record layout");

// IPv4 addresses as integers are in network byte order (first octet lowest).
// GetIfIPAddr, GetIfNetmask and GetDefaultGateway give this value on failure;
// it cannot be told from 255.255.255.255.
const uint32_t NETADDR_FAIL = 0xFFFFFFFFu;

// ---- sockets ----

// Every socket of the services and the streaming library is made by these
// two, close-on-exec, so that no program a service starts inherits an
// endpoint, a listener or a viewer's connection. accept's flags may add
// SOCK_NONBLOCK. The socket, or -1 with errno set.
int OpenSocket(int family, int type);
int AcceptSocket(int listenSock, struct sockaddr* from, socklen_t* length, int flags);

// ---- address records ----

// inet_pton as IPv4 (family 2, address at byte 4), else as IPv6 (family 10,
// address at byte 8); other fields untouched. 1, or -1 for neither.
int StrToSockAddr(const char* text, struct sockaddr* rec);
// Address text; an IPv4-mapped IPv6 address as a.b.c.d. A family other than
// AF_INET and AF_INET6 leaves the buffer as it was. 0, or -1.
int SockAddrToStr(const struct sockaddr* rec, char* buf, int size);
// inet_ntop of 4 or 16 address bytes. 0, or -1.
int IPv4AddrToStr(const void* addr, char* buf, int size);
int IPv6AddrToStr(const void* addr, char* buf, int size);
// Port in host order, stored in network order for families 2 and 10.
int SetSockAddrPort(uint16_t port, struct sockaddr* rec);
// Port in host order for families 2 and 10, else -1.
int GetSockAddrPort(const struct sockaddr* rec);
// 1 when the address bytes are all zero.
int IsAnySockAddr(const struct sockaddr* rec);
// IPv4: exactly 127.0.0.1; IPv6: ::1.
int IsLoopbackSockAddr(const struct sockaddr* rec);
// memcmp of the address bytes against zero.
int CompareSockAddrWithAny(const struct sockaddr* rec);
// Zeroes the address bytes; returns the record.
struct sockaddr* ClearSockAddrAddress(struct sockaddr* rec);
// n bytes as unsigned values from the first: 1, -1, or 0 (equal or n <= 0).
int CompareAddrBytes(const void* a, const void* b, int n);
// The addresses only (4 bytes when a is IPv4, else 16); not families or ports.
int CompareSockAddr(const struct sockaddr* a, const struct sockaddr* b);

// ---- resolver ----

struct addrinfo;
// The services' resolver query: getaddrinfo of the host without a service,
// any family, stream sockets, with the canonical name. 0 with *res set (the
// caller frees it with freeaddrinfo), else getaddrinfo's error and *res null.
int GetHostAddrInfo(const char* host, struct addrinfo** res);

// The first usable result of the host fills one record: an IPv4 address other
// than 0.0.0.0 and 127.0.0.1 the IPv4 record (when given), an IPv6 address the
// IPv6 record (when given). -1 when the lookup fails, else 0.
int ResolveHostAddr(const char* host, struct sockaddr_in* v4, struct sockaddr_in6* v6);
// IPv4 addresses of the host other than 127.0.0.1, in result order, at most
// capacity. The count, or -1.
int ResolveHostIPv4List(const char* host, uint32_t* addrs, int capacity);
// The text after "search" / the first two "nameserver" values of
// "/etc/resolv.conf" (32-byte buffers). -1 when the file is missing.
int ReadResolvSearch(char* search);
int ReadResolvNameservers(char* server1, char* server2);

// ---- interfaces and routes (IPv4 values in network byte order) ----

// Interfaces are named whole: "eth0" is not "eth01", and a name longer than
// an interface name can be is no interface's.

uint32_t GetIfIPAddr(const char* name);
int SetIfIPAddr(const char* name, uint32_t addr);
uint32_t GetIfNetmask(const char* name);
// Sets the netmask and the broadcast address derived from the interface's
// address; 0 when both were set.
int SetIfNetmask(const char* name, uint32_t netmask);
// The 6-byte hardware address into mac. 0, or -1.
int GetIfMACAddr(const char* name, unsigned char* mac);
// Sets the hardware address; on success mac holds the address as set. 0, or -1.
int SetIfMACAddr(const char* name, unsigned char* mac);
// The interface's IPv4 address and its preferred IPv6 address (a global one
// before a link-local one). An output stays untouched when the interface has
// no such address. 0, or -1 when the interface is absent or the interface
// list cannot be read.
int GetIfAddrs(const char* name, uint32_t* v4, struct sockaddr_in6* v6);
// The same as text; -1 when the interface has no such address (buffer untouched).
int GetIfIPv4AddrStr(const char* name, char* buf, int size);
int GetIfIPv6AddrStr(const char* name, char* buf, int size);
// Both texts; -1 when the interface has neither.
int GetIfAddrStrs(const char* name, char* v4buf, int v4size, char* v6buf, int v6size);
// The modified EUI-64 link-local address of a MAC address.
void MacToLinkLocalIPv6(const unsigned char* mac, unsigned char* out);
// "fe80:0000:0000:0000:%04x:%04x:%04x:%04x" of a MAC text into a 46-byte buffer.
char* MakeAutoConfIPv6Addr(const char* macText, char* buf);
// The gateway of the interface's first route with one, from "/proc/net/route".
uint32_t GetDefaultGateway(const char* name);
// Replaces the interface's default route by one through the gateway.
int SetDefaultGateway(const char* name, uint32_t gateway);
// 0 valid; -1 address wrong or outside the gateway's subnet; -2 netmask
// wrong; -3 gateway wrong.
int ip_check(const char* addr, const char* netmask, const char* gateway);

// ---- Base64 (RFC 4648, standard alphabet, padded, no line breaks) ----

// *out receives a malloc'ed text that the caller frees. 0, or -1.
int Base64Encode(const void* data, int len, char** out);
// Skips every character outside the alphabet; at most capacity bytes. The
// number of bytes written.
int Base64Decode(const char* text, void* buf, int capacity);

#endif
