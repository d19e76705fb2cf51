/*
 * Sends datagrams to a list of destinations and reads those arriving for one group, optionally
 * from a single source. The constructors put the group in the destination list and join it;
 * AddDest, RemoveDest and ChangeDest then alter that list. SendToDests offers each packet to every
 * destination's gate and sends admitted ones through WriteTo, which also learns the socket's
 * source port. The list is a chain in which each record owns the next.
 */
#include "Groupsock.h"
#include "SocketHelpers.h"

#include <cstring>

// ---- OutputSocket ----

OutputSocket::OutputSocket(UsageEnvironment& env, NetPort port)
    : Socket(env, port, true), m_sourcePort(0), m_uLastSentTTL(0)
{
}

bool OutputSocket::WriteTo(const SocketAddress& address, NetPort port, uint8_t ttl,
                           const unsigned char* buffer, unsigned bufferSize)
{
    // Stays 0 when the TTL equals the last one used, so a new value is passed on only when it
    // changes.
    uint8_t ttlToSet = 0;
    if (ttl != m_uLastSentTTL) {
        m_uLastSentTTL = ttl;
        ttlToSet = ttl;
    }
    if (!sendDatagram(Env(), SocketNum(), address, port, ttlToSet, buffer, bufferSize)) return false;

    // Zero means not yet known. The lookup waits until after a send, because a socket opened
    // without a fixed port may get one only then. If it fails, the result is false although the
    // datagram went out, and the next send tries again.
    if (m_sourcePort.Num() == 0) {
        NetPort source;
        if (!LocalPortOf(Env(), SocketNum(), source)) return false;
        m_sourcePort = source;
    }
    return true;
}

bool OutputSocket::ReadDatagram(unsigned char*, unsigned, unsigned& bytesRead, SocketAddress&)
{
    // An output socket takes no input, so it reports success with zero bytes.
    bytesRead = 0;
    return true;
}

// ---- destRecord ----

destRecord::destRecord(const SocketAddress& address, NetPort port, uint8_t ttl, destRecord* next)
    : m_pNext(next), m_groupId(address, port, ttl), m_port(port)
{
}

destRecord::~destRecord()
{
    // Deletes the rest of the chain too, so a single record must be cut loose before it is
    // deleted.
    delete m_pNext;
}

// ---- Groupsock ----

Groupsock::Groupsock(UsageEnvironment& env, const SocketAddress& groupAddress, NetPort port, uint8_t ttl)
    : OutputSocket(env, port), m_incomingGroupId(groupAddress, port, ttl), m_pDests(nullptr), m_uTTL(ttl)
{
    AddDest(groupAddress, port);
    // A failed join leaves its reason in the result message; the groupsock
    // still sends.
    joinMulticastGroup(env, SocketNum(), groupAddress);
    // Caches the device's address and seeds the random generator.
    LocalIPv4Address(env);
}

Groupsock::Groupsock(UsageEnvironment& env, const SocketAddress& groupAddress, const SocketAddress& sourceFilter,
                     NetPort port)
    : OutputSocket(env, port), m_incomingGroupId(groupAddress, sourceFilter, port), m_pDests(nullptr),
      m_uTTL(255)
{
    // Works only because m_pDests and m_uTTL are already set by the initialiser list: AddDest
    // walks the one and copies the other.
    AddDest(groupAddress, port);
    // When the source-specific join fails, the whole group is joined instead, and ReadDatagram
    // drops IPv4 datagrams from other senders.
    if (!joinSourceGroup(env, SocketNum(), groupAddress, sourceFilter))
        joinMulticastGroup(env, SocketNum(), groupAddress);
}

Groupsock::~Groupsock()
{
    const SocketAddress& group = m_incomingGroupId.GroupAddress();
    // Mirrors the constructors: a source-specific membership is left as such, with the plain leave
    // as fallback in case the plain join was used.
    if (IsSSM()) {
        SocketAddress source{};
        source.in4.sin_family = AF_INET;
        source.in4.sin_addr = m_incomingGroupId.SourceFilterAddress();
        if (!leaveSourceGroup(SocketNum(), group, source)) leaveMulticastGroup(SocketNum(), group);
    } else {
        leaveMulticastGroup(SocketNum(), group);
    }
    delete m_pDests;
}

namespace {

bool SameDest(const destRecord* dest, const SocketAddress& address, NetPort port)
{
    // Compared by the given address's family: 4 bytes for IPv4, else 16.
    return dest->m_port.Num() == port.Num() && SameAddress(address, dest->m_groupId.GroupAddress());
}

} // namespace

void Groupsock::AddDest(const SocketAddress& address, NetPort port, const JoinGate& gate)
{
    for (destRecord* d = m_pDests; d != nullptr; d = d->m_pNext) {
        if (!SameDest(d, address, port)) continue;
        // A known address and port is not added twice. Its gate is replaced only by one that is
        // not open, so adding it again with an open gate leaves the present gate in force.
        if (!gate.IsOpen()) d->m_gate = gate;
        return;
    }
    // New records go to the front, so the latest one added is the one ChangeDest alters.
    m_pDests = new destRecord(address, port, m_uTTL, m_pDests);
    m_pDests->m_gate = gate;
}

void Groupsock::RemoveDest(const SocketAddress& address, NetPort port)
{
    // Walks the links rather than the records, so removing the first record needs no special case.
    for (destRecord** link = &m_pDests; *link != nullptr; link = &(*link)->m_pNext) {
        destRecord* d = *link;
        if (!SameDest(d, address, port)) continue;
        *link = d->m_pNext;
        // Without this the destructor would delete every record behind this one as well.
        d->m_pNext = nullptr;
        delete d;
        return;
    }
}

void Groupsock::ClearDests()
{
    delete m_pDests;
    m_pDests = nullptr;
}

// Alters the first destination only. An unspecified address or a port of 0 keeps the present
// value, while a TTL of -1 selects the groupsock's own TTL, not the one the destination had.
void Groupsock::ChangeDest(const SocketAddress& newAddress, NetPort newPort, int newTtl)
{
    destRecord* dest = m_pDests;
    if (dest == nullptr) return;

    SocketAddress address = dest->m_groupId.GroupAddress();
    if (!IsAnySockAddr(&newAddress.sa)) {
        if (!SameAddress(newAddress, address) && IsMulticastAddress(newAddress)) {
            leaveMulticastGroup(SocketNum(), address);
            joinMulticastGroup(Env(), SocketNum(), newAddress);
        }
        // Settled before the port is handled, so that the multicast test and the join below use
        // the new address.
        address = newAddress;
    }

    NetPort port = dest->m_port;
    if (newPort.Num() != 0) {
        // Membership belongs to a socket, so the group is joined again after the reopening. For a
        // unicast address only the recorded port changes.
        if (newPort.Num() != port.Num() && IsMulticastAddress(address)) {
            ReopenOnPort(newPort);
            joinMulticastGroup(Env(), SocketNum(), address);
        }
        port = newPort;
    }

    uint8_t ttl = newTtl == -1 ? m_uTTL : (uint8_t)newTtl;
    dest->m_groupId = GroupEndpointId(address, port, ttl);
    dest->m_port = port;
}

bool Groupsock::SendToDests(UsageEnvironment&, uint8_t ttl, const unsigned char* buffer, unsigned bufferSize,
                            bool syncPoint, bool endsFrame)
{
    for (destRecord* d = m_pDests; d != nullptr; d = d->m_pNext) {
        if (!d->m_gate.Admits(buffer, bufferSize, syncPoint, endsFrame)) continue;
        const unsigned char* packet = buffer;
        if (d->m_gate.SeqShift() != 0) {
            // The caller's buffer goes to the other destinations too, each with its own shift, so
            // the renumbering is done on a copy. The vector is a member and keeps its storage
            // between packets.
            m_vRenumbered.assign(buffer, buffer + bufferSize);
            ShiftSequenceNumber(m_vRenumbered.data(), bufferSize, d->m_gate.SeqShift());
            packet = m_vRenumbered.data();
        }
        // The result is ignored, so a failure at one destination does not keep the packet from the
        // rest. The TTL sent is this call's argument, not the one recorded in the destination.
        WriteTo(d->m_groupId.GroupAddress(), d->m_port, ttl, packet, bufferSize);
    }
    return true;
}

bool Groupsock::ReadDatagram(unsigned char* buffer, unsigned bufferSize, unsigned& bytesRead,
                             SocketAddress& from)
{
    bytesRead = 0;
    // The loop reads once poll found the socket readable; should the datagram
    // be gone by then (a bad checksum is found only now, another reader took
    // it), nothing is read instead of holding the loop.
    struct timeval timeout = {0, 0};
    // Keeps the last 16 bytes of the buffer out of the read: 1500 gives 1484. A buffer of 16 bytes
    // or fewer gives 0, where the unsigned subtraction could wrap to a huge size.
    unsigned room = bufferSize > 16 ? bufferSize - 16 : 0;
    int n = RecvDatagram(Env(), SocketNum(), buffer, room, from, &timeout);
    if (n < 0) return false;

    // The filter is an IPv4 address, so only IPv4 senders are compared. A dropped datagram returns
    // true with bytesRead still 0, so callers must look at the count as well as the result.
    if (from.sa.sa_family == AF_INET && IsSSM() &&
        from.in4.sin_addr.s_addr != m_incomingGroupId.SourceFilterAddress().s_addr)
        return true;   // not from the source we filter on: dropped
    bytesRead = (unsigned)n;
    return true;
}

// True when the sender has this host's address, of the same family, and this socket's source port.
// The port is read through in4 for both families, since it sits at the same place in the IPv4 and
// IPv6 structures.
bool Groupsock::IsOwnEcho(UsageEnvironment& env, const SocketAddress& sender)
{
    SocketAddress own = sender.sa.sa_family == AF_INET ? LocalIPv4Address(env) : LocalIPv6Address(env);
    unsigned n;
    const unsigned char* a = SocketAddressBytes(sender, n);
    const unsigned char* b = sender.sa.sa_family == AF_INET ? (const unsigned char*)&own.in4.sin_addr
                                                            : own.in6.sin6_addr.s6_addr;
    return memcmp(a, b, n) == 0 && sender.in4.sin_port == SourcePort().Num();
}

void Groupsock::LeaveAllGroups()
{
    // Leaves the incoming group and then every destination's, so a group found in both is left
    // twice. The destination list itself is kept.
    leaveMulticastGroup(SocketNum(), m_incomingGroupId.GroupAddress());
    for (destRecord* d = m_pDests; d != nullptr; d = d->m_pNext)
        leaveMulticastGroup(SocketNum(), d->m_groupId.GroupAddress());
}

UsageEnvironment& operator<<(UsageEnvironment& env, const Groupsock& gs)
{
    const GroupEndpointId& id = gs.GroupId();
    env << clockTimeText() << " Groupsock(" << gs.SocketNum() << ": " << AddrToText(id.GroupAddress()) << ", "
        << id.PortNum() << ", ";
    if (gs.IsSSM()) {
        // A named copy is needed because the accessor returns by value and the address of a
        // temporary cannot be taken.
        struct in_addr source = id.SourceFilterAddress();
        env << "SSM source: " << AddrToText4(&source);
    } else {
        // uint8_t is a character type; the cast makes the TTL print as a number.
        env << (unsigned)id.TTL();
    }
    return env << ")";
}
