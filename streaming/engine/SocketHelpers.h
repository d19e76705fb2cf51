#ifndef ENGINE_SOCKETHELPERS_H
#define ENGINE_SOCKETHELPERS_H

// Socket functions of the engine's network objects: UDP and TCP sockets in
// the configured address family, reads with a time-out, sends, multicast
// membership, buffer sizes, the device's own address, random numbers and
// address printing. A failing helper leaves the reason in the environment's
// result message (with the system's error text) and never leaks a socket.
// Event-loop thread only: the switches, caches and text buffers below are
// unprotected.

#include "NetAddress.h"
#include "UsageEnvironment.h"

#include <cstdint>
#include <string>
#include <sys/time.h>

// New sockets are IPv4 while non-zero, else IPv6 (IPv4 peers then arrive as
// mapped addresses). Set before any socket is made.
extern int IPv4Only;
// The SO_REUSEADDR value of every new socket.
extern int ReuseAddress;

// Turns address reuse off while it lives (back to 1 afterwards).
class ReuseOffScope {
public:
    ReuseOffScope() { ReuseAddress = 0; }
    ~ReuseOffScope() { ReuseAddress = 1; }
};

// Sockets come from the framework's OpenSocket and AcceptSocket only, so
// every one is close-on-exec.

// Accepts one pending connection, close-on-exec, non-blocking when asked,
// with TCP_NODELAY: what is written to a viewer leaves at once instead of
// waiting for the acknowledgement of the segment before. The sender's
// address into from when given. The socket, or -1 with errno as accept's.
int AcceptStreamConnection(int listenSock, SocketAddress* from, bool makeNonBlocking);
// Waits up to timeoutMs (negative: for ever) for the events on the socket:
// the events that came (non-zero), 0 on time-out, -1 on failure (errno set).
int WaitForSocket(int sock, short events, int timeoutMs);

// port 0: left unbound. IPv4 sockets get IP_MULTICAST_LOOP = loop.
int OpenDatagramSocket(UsageEnvironment& env, NetPort port, bool loop);
// port 0: left unbound. forceIPv4 makes an IPv4 socket whatever IPv4Only says.
int OpenStreamSocket(UsageEnvironment& env, NetPort port, bool makeNonBlocking, bool forceIPv4);
bool SetNonBlocking(int sock);

// Waits up to the time-out (null: for ever), then reads one datagram, or
// what a stream socket holds. Bytes read; 0 on time-out and (with the
// sender's address cleared) on ECONNREFUSED, EAGAIN and EHOSTUNREACH; -1 on
// error and when the peer of a stream socket has closed it, so that a
// caller waiting for a closed peer is not left waiting.
int RecvDatagram(UsageEnvironment& env, int sock, unsigned char* buffer, unsigned bufferSize,
                 SocketAddress& from, struct timeval* timeout);
// RecvDatagram until bufferSize bytes have come or a read gives nothing.
int RecvExact(UsageEnvironment& env, int sock, unsigned char* buffer, unsigned bufferSize,
              SocketAddress& from, struct timeval* timeout);
// ttl != 0 sets IP_MULTICAST_TTL first. true only when every byte was sent.
bool sendDatagram(UsageEnvironment& env, int sock, const SocketAddress& address, NetPort port,
                  uint8_t ttl, const unsigned char* buffer, unsigned bufferSize);
// The socket's local port; an unbound socket is bound to port 0 first.
bool LocalPortOf(UsageEnvironment& env, int sock, NetPort& port);

// A non-multicast address succeeds without any call. IPv6 groups are
// joined on "eth0".
bool joinMulticastGroup(UsageEnvironment& env, int sock, const SocketAddress& group);
bool leaveMulticastGroup(int sock, const SocketAddress& group);
// Source-specific membership; IPv4 groups only (others succeed at once).
bool joinSourceGroup(UsageEnvironment& env, int sock, const SocketAddress& group,
                     const SocketAddress& source);
bool leaveSourceGroup(int sock, const SocketAddress& group, const SocketAddress& source);

// option: SO_SNDBUF or SO_RCVBUF. 0 on failure.
unsigned getBufferSize(UsageEnvironment& env, int option, int sock);
// Raises the buffer towards the requested size, halving the step while the
// system refuses; the size in force when nothing larger was accepted.
unsigned GrowSendBuffer(UsageEnvironment& env, int sock, unsigned requestedSize);
unsigned GrowReceiveBuffer(UsageEnvironment& env, int sock, unsigned requestedSize);
unsigned forceBufferSize(UsageEnvironment& env, int option, int sock, unsigned size);
unsigned getSendBufferSize(UsageEnvironment& env, int sock);
unsigned getReceiveBufferSize(UsageEnvironment& env, int sock);
unsigned ForceSendBuffer(UsageEnvironment& env, int sock, unsigned size);
unsigned ForceReceiveBuffer(UsageEnvironment& env, int sock, unsigned size);

// The IPv4 / preferred IPv6 address of "eth0", cached once found (and the
// random generator seeded from the clock, unless it was seeded already).
// Family 0 and "This computer has an invalid IP address" as the result
// message while there is none.
SocketAddress LocalIPv4Address(UsageEnvironment& env);
SocketAddress LocalIPv6Address(UsageEnvironment& env);

void seedRandom(unsigned seed);
uint32_t nextRandom();     // 31 bits
uint32_t nextRandom32();   // 32 bits
// A random source-specific IPv4 group, 232.0.1.0 to 232.255.255.254.
SocketAddress RandomSSMGroupAddress();

// The first IPv4 address of a host name (a dotted text as it is, else
// through the resolver): true and a family-2 record, or false.
bool HostIPv4ByName(const char* hostname, SocketAddress& address);

// Address texts in static buffers, overwritten by the next call.
const char* AddrToText4(const void* addressBytes);
const char* AddrToText6(const void* addressBytes);
const char* AddrToText(const SocketAddress& addr);
// "<address> port <port>", as log lines name a peer.
std::string AddrPortText(const SocketAddress& addr);
// HH:MM:SS of the local time in a static buffer.
const char* clockTimeText();
// Zeroes the address bytes (4 for IPv4, else 16).
void clearAddress(SocketAddress& addr);

// The names the SIP device uses for the same helpers.
inline int setupStreamSocket(UsageEnvironment& env, NetPort port, bool makeNonBlocking, bool forceIPv4)
{
    return OpenStreamSocket(env, port, makeNonBlocking, forceIPv4);
}
inline int setupDatagramSocket(UsageEnvironment& env, NetPort port, bool loop)
{
    return OpenDatagramSocket(env, port, loop);
}
inline unsigned increaseSendBufferTo(UsageEnvironment& env, int sock, unsigned requestedSize)
{
    return GrowSendBuffer(env, sock, requestedSize);
}
inline bool getSourcePort(UsageEnvironment& env, int sock, NetPort& port)
{
    return LocalPortOf(env, sock, port);
}
inline bool makeSocketNonBlocking(int sock)
{
    return SetNonBlocking(sock);
}
inline int readSocket(UsageEnvironment& env, int sock, unsigned char* buffer, unsigned bufferSize,
                      SocketAddress& from, struct timeval* timeout)
{
    return RecvDatagram(env, sock, buffer, bufferSize, from, timeout);
}

#endif
