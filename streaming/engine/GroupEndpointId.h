#ifndef ENGINE_GROUPENDPOINTID_H
#define ENGINE_GROUPENDPOINTID_H

#include "NetAddress.h"

#include <cstdint>
#include <netinet/in.h>

// A TTL (0-255) and the key of its scope ("nokey" when none is given).
class TtlScope {
public:
    explicit TtlScope(uint8_t ttl = 255, const char* key = nullptr);
    TtlScope(const TtlScope& other);
    TtlScope& operator=(const TtlScope& other);
    ~TtlScope();

    uint8_t TTL() const { return m_uTTL; }
    const char* Key() const { return m_pszKey; }

private:
    uint8_t m_uTTL;
    char* m_pszKey;
};

// What a groupsock or a destination stands for: a group (or unicast)
// address and port, with an IPv4 source filter (255.255.255.255 = any).
class GroupEndpointId {
public:
    // Any source.
    GroupEndpointId(const SocketAddress& groupAddress, NetPort port, uint8_t ttl);
    // Source-specific.
    GroupEndpointId(const SocketAddress& groupAddress, const SocketAddress& sourceFilter, NetPort port);

    const SocketAddress& GroupAddress() const { return m_groupAddress; }
    struct in_addr SourceFilterAddress() const { return m_sourceFilterAddress; }
    unsigned NumSuccessiveGroupAddrs() const { return m_uNumSuccessiveGroupAddrs; }
    NetPort PortNum() const { return m_portNum; }
    const TtlScope& Scope() const { return m_scope; }
    uint8_t TTL() const { return m_scope.TTL(); }
    bool IsSSM() const { return m_sourceFilterAddress.s_addr != INADDR_NONE; }

private:
    SocketAddress m_groupAddress;
    struct in_addr m_sourceFilterAddress;
    unsigned m_uNumSuccessiveGroupAddrs;
    NetPort m_portNum;
    TtlScope m_scope;
};

#endif
