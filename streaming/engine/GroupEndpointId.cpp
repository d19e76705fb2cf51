/*
 * Holds a group's address, port, source filter and TTL scope as plain values; each TtlScope owns
 * its own copy of the key text.
 */
#include "GroupEndpointId.h"
#include "HashTable.h"

#include <cstring>

TtlScope::TtlScope(uint8_t ttl, const char* key) : m_uTTL(ttl), m_pszKey(DupText(key ? key : "nokey"))
{
}

TtlScope::TtlScope(const TtlScope& other) : m_uTTL(other.m_uTTL), m_pszKey(DupText(other.m_pszKey))
{
}

TtlScope& TtlScope::operator=(const TtlScope& other)
{
    m_uTTL = other.m_uTTL;
    // Equal keys keep the present text, which also makes self-assignment work: the text is not
    // deleted before it is copied.
    if (strcmp(m_pszKey, other.m_pszKey) != 0) {
        delete[] m_pszKey;
        m_pszKey = DupText(other.m_pszKey);
    }
    return *this;
}

TtlScope::~TtlScope()
{
    delete[] m_pszKey;
}

GroupEndpointId::GroupEndpointId(const SocketAddress& groupAddress, NetPort port, uint8_t ttl)
    : m_groupAddress(groupAddress), m_uNumSuccessiveGroupAddrs(1), m_portNum(port), m_scope(ttl)
{
    // The all-ones address marks "any source" and is what IsSSM tests.
    m_sourceFilterAddress.s_addr = INADDR_NONE;
}

GroupEndpointId::GroupEndpointId(const SocketAddress& groupAddress, const SocketAddress& sourceFilter,
                                 NetPort port)
    : m_groupAddress(groupAddress), m_sourceFilterAddress(sourceFilter.in4.sin_addr),
      m_uNumSuccessiveGroupAddrs(1), m_portNum(port), m_scope(255)
{
}
