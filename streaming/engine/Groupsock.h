#ifndef ENGINE_GROUPSOCK_H
#define ENGINE_GROUPSOCK_H

// The UDP endpoint of an RTP or RTCP stream: one datagram socket, the group
// (or wildcard) address and port it was made for, and the destinations to
// which every outgoing packet goes. Event-loop thread only.

#include "GroupEndpointId.h"
#include "JoinGate.h"
#include "NetInterface.h"

#include <cstdint>
#include <vector>

// A socket that only sends; reading gives nothing.
class OutputSocket : public Socket {
public:
    // Sets IP_MULTICAST_TTL only when the TTL differs from the last one set.
    // The first successful send also learns the kernel's source port.
    bool WriteTo(const SocketAddress& address, NetPort port, uint8_t ttl, const unsigned char* buffer,
                 unsigned bufferSize);
    bool ReadDatagram(unsigned char* buffer, unsigned bufferSize, unsigned& bytesRead,
                      SocketAddress& from) override;

    // 0 until the first successful send.
    NetPort SourcePort() const { return m_sourcePort; }

protected:
    OutputSocket(UsageEnvironment& env, NetPort port);

private:
    NetPort m_sourcePort;
    uint8_t m_uLastSentTTL;
};

// One destination; deleting a record deletes the rest of the chain.
class destRecord {
public:
    destRecord(const SocketAddress& address, NetPort port, uint8_t ttl, destRecord* next);
    virtual ~destRecord();

    destRecord* m_pNext;
    GroupEndpointId m_groupId;
    NetPort m_port;
    JoinGate m_gate;   // where it begins, when it joined a running stream

private:
    destRecord(const destRecord&) = delete;
    destRecord& operator=(const destRecord&) = delete;
};

// Packets and bytes of one direction of traffic.
struct TrafficStats {
    float m_flPackets;
    float m_flBytes;
};

class Groupsock : public OutputSocket {
public:
    // Any source: joins the group (nothing for a unicast or wildcard
    // address) and sends to it until the destinations are changed.
    Groupsock(UsageEnvironment& env, const SocketAddress& groupAddress, NetPort port, uint8_t ttl);
    // Source-specific (IPv4): packets from other senders are dropped.
    Groupsock(UsageEnvironment& env, const SocketAddress& groupAddress, const SocketAddress& sourceFilter,
              NetPort port);
    // Leaves the group, deletes the destinations, closes the socket.
    ~Groupsock() override;

    // Adds a destination at the front unless the same address and port are
    // there. A gate that waits (a viewer that joins a running stream) is
    // where the destination begins, a destination already there too.
    void AddDest(const SocketAddress& address, NetPort port, const JoinGate& gate = JoinGate());
    void RemoveDest(const SocketAddress& address, NetPort port);
    void ClearDests();
    // Rewrites the first destination: a zero address or port keeps the old
    // one; ttl -1 takes the groupsock's TTL. Moving to another multicast
    // group or port leaves, reopens and joins as needed.
    void ChangeDest(const SocketAddress& newAddress, NetPort newPort, int newTtl);

    // Sends the packet to every destination with the given TTL whose gate
    // admits it (the packet a sync point or not, the last of its frame or
    // not), numbered as the gate says; a failing destination does not stop
    // the others. Always true.
    bool SendToDests(UsageEnvironment& env, uint8_t ttl, const unsigned char* buffer, unsigned bufferSize,
                     bool syncPoint = true, bool endsFrame = true);
    // Reads one datagram of at most bufferSize - 16 bytes, without waiting:
    // true with nothing read when none is there.
    bool ReadDatagram(unsigned char* buffer, unsigned bufferSize, unsigned& bytesRead,
                      SocketAddress& from) override;

    // Whether a received packet is one this device sent from this socket.
    bool IsOwnEcho(UsageEnvironment& env, const SocketAddress& sender);
    void LeaveAllGroups();

    const GroupEndpointId& GroupId() const { return m_incomingGroupId; }
    bool IsSSM() const { return m_incomingGroupId.IsSSM(); }
    uint8_t TTL() const { return m_uTTL; }
    const destRecord* Dests() const { return m_pDests; }

    // Cleared at construction; nothing counts into them.
    const TrafficStats& IncomingStats() const { return m_statsIncoming; }
    const TrafficStats& OutgoingStats() const { return m_statsOutgoing; }
    const TrafficStats& RelayedIncomingStats() const { return m_statsRelayedIncoming; }
    const TrafficStats& RelayedOutgoingStats() const { return m_statsRelayedOutgoing; }
    // Interfaces the groupsock relays to; nothing adds any.
    DirectedNetInterfaceSet& Members() { return m_members; }

private:
    bool m_fSpareFlagA = false;
    bool m_fSpareFlagB = false;
    TrafficStats m_statsIncoming{0, 0};
    TrafficStats m_statsOutgoing{0, 0};
    TrafficStats m_statsRelayedIncoming{0, 0};
    TrafficStats m_statsRelayedOutgoing{0, 0};
    GroupEndpointId m_incomingGroupId;
    destRecord* m_pDests;
    std::vector<unsigned char> m_vRenumbered;   // a packet as one destination gets it
    uint8_t m_uTTL;
    DirectedNetInterfaceSet m_members;
};

// "<time> Groupsock(<number>: <group>, <port>, <ttl>)", an SSM groupsock
// with "SSM source: <source>" in place of the TTL.
UsageEnvironment& operator<<(UsageEnvironment& env, const Groupsock& gs);

#endif
