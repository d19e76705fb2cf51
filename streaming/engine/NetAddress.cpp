/*
 * Implements the engine's endpoint values: reading address bytes out of a dual-stack socket
 * address, ports kept in network order, owned copies of raw addresses, host-name lookup and a
 * table keyed by two addresses and a port. NetAddress owns a heap copy of its bytes, and
 * NetAddressList owns an array of such objects, so copying either one duplicates everything below
 * it. In both, Assign expects an empty object, which is why assignment runs Clean first. The
 * lookup table turns each triple into a fixed binary key and leaves storage to HashTable.
 */
#include "NetAddress.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <new>

socklen_t SocketAddressLength(const SocketAddress& addr)
{
    return addr.sa.sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

// The pointer leads into addr itself, so it is valid only as long as addr is. The bytes are in
// network order.
const unsigned char* SocketAddressBytes(const SocketAddress& addr, unsigned& count)
{
    if (addr.sa.sa_family == AF_INET) {
        count = 4;
        return (const unsigned char*)&addr.in4.sin_addr;
    }
    count = 16;
    return addr.in6.sin6_addr.s6_addr;
}

bool SameAddress(const SocketAddress& a, const SocketAddress& b)
{
    return CompareSockAddr(&a.sa, &b.sa) == 0;
}

bool IsMulticastAddress(const SocketAddress& addr)
{
    if (addr.sa.sa_family == AF_INET) {
        uint32_t host = ntohl(addr.in4.sin_addr.s_addr);
        return host >= 0xE0000100u && host <= 0xEFFFFFFFu;
    }
    return addr.in6.sin6_addr.s6_addr[0] == 0xff && addr.in6.sin6_addr.s6_addr[1] == 0x02;
}

NetPort::NetPort(uint16_t hostOrderNum) : m_uPortNum(htons(hostOrderNum)), m_uPad(0)
{
}

uint16_t NetPort::HostOrder() const
{
    return ntohs(m_uPortNum);
}

UsageEnvironment& operator<<(UsageEnvironment& env, const NetPort& port)
{
    return env << (unsigned)port.HostOrder();
}

// ---- NetAddress ----

NetAddress::NetAddress(const uint8_t* data, unsigned length) : m_uLength(0), m_pData(nullptr)
{
    Assign(data, length);
}

NetAddress::NetAddress(unsigned length) : m_uLength(0), m_pData(nullptr)
{
    // The trailing parentheses zero the bytes. If the allocation fails, the object stays empty
    // with length 0 and null data, so Length has to be checked before the data is used.
    m_pData = new (std::nothrow) uint8_t[length]();
    if (m_pData != nullptr) m_uLength = length;
}

NetAddress::NetAddress(const NetAddress& other) : m_uLength(0), m_pData(nullptr)
{
    Assign(other.m_pData, other.m_uLength);
}

NetAddress& NetAddress::operator=(const NetAddress& other)
{
    // On self-assignment, Clean would free the very bytes that Assign is about to copy.
    if (&other != this) {
        Clean();
        Assign(other.m_pData, other.m_uLength);
    }
    return *this;
}

NetAddress::~NetAddress()
{
    Clean();
}

// Overwrites m_pData without freeing it, so the object must hold nothing at this point. A failed
// allocation leaves an empty address instead of throwing.
void NetAddress::Assign(const uint8_t* data, unsigned length)
{
    m_pData = new (std::nothrow) uint8_t[length];
    if (m_pData == nullptr) {
        m_uLength = 0;
        return;
    }
    // An empty source may have a null data pointer, which must not reach memcpy.
    if (length > 0) memcpy(m_pData, data, length);
    m_uLength = length;
}

void NetAddress::Clean()
{
    delete[] m_pData;
    m_pData = nullptr;
    m_uLength = 0;
}

// ---- NetAddressList ----

NetAddressList::NetAddressList(const char* hostname) : m_uNumAddresses(0), m_ppAddresses(nullptr)
{
    // A null name gives an empty list, as does a failed lookup; callers see both as zero
    // addresses.
    if (hostname == nullptr) return;

    struct in_addr v4;
    // A dotted IPv4 text gives exactly one address and needs no resolver call.
    if (inet_pton(AF_INET, hostname, &v4) == 1) {
        m_ppAddresses = new NetAddress*[1];
        m_ppAddresses[0] = new NetAddress((const uint8_t*)&v4, 4);
        m_uNumAddresses = 1;
        return;
    }

    struct addrinfo* result = nullptr;
    if (GetHostAddrInfo(hostname, &result) != 0) {
        printf("getaddrinfo fail\n");
        return;
    }
    // The first pass counts the IPv4 and IPv6 entries to size the array, and the second fills it.
    // Both must accept the same families, or the array would be overrun or partly unset.
    unsigned count = 0;
    for (struct addrinfo* p = result; p != nullptr; p = p->ai_next)
        if (p->ai_family == AF_INET || p->ai_family == AF_INET6) ++count;
    if (count > 0) {
        m_ppAddresses = new NetAddress*[count];
        for (struct addrinfo* p = result; p != nullptr; p = p->ai_next) {
            if (p->ai_family == AF_INET) {
                const struct sockaddr_in* a = (const struct sockaddr_in*)p->ai_addr;
                // m_uNumAddresses doubles as the write index, so the resolver's order is kept and
                // FirstAddr returns its first usable entry.
                m_ppAddresses[m_uNumAddresses++] = new NetAddress((const uint8_t*)&a->sin_addr, 4);
            } else if (p->ai_family == AF_INET6) {
                const struct sockaddr_in6* a = (const struct sockaddr_in6*)p->ai_addr;
                m_ppAddresses[m_uNumAddresses++] = new NetAddress(a->sin6_addr.s6_addr, 16);
            }
        }
    }
    // The address bytes have been copied, so nothing in the list points into the resolver's
    // result.
    freeaddrinfo(result);
}

NetAddressList::NetAddressList(const NetAddressList& other) : m_uNumAddresses(0), m_ppAddresses(nullptr)
{
    Assign(other.m_uNumAddresses, other.m_ppAddresses);
}

NetAddressList& NetAddressList::operator=(const NetAddressList& other)
{
    // Without this check, Clean would delete the addresses that are to be copied.
    if (&other != this) {
        Clean();
        Assign(other.m_uNumAddresses, other.m_ppAddresses);
    }
    return *this;
}

NetAddressList::~NetAddressList()
{
    Clean();
}

const NetAddress* NetAddressList::FirstAddr() const
{
    return m_uNumAddresses == 0 ? nullptr : m_ppAddresses[0];
}

// Makes a new NetAddress for each entry, so the two lists can be destroyed independently. The list
// must be empty before the call; a count of 0 leaves it with a null array.
void NetAddressList::Assign(unsigned count, NetAddress** addresses)
{
    if (count == 0) return;
    m_ppAddresses = new NetAddress*[count];
    for (unsigned i = 0; i < count; ++i) m_ppAddresses[i] = new NetAddress(*addresses[i]);
    m_uNumAddresses = count;
}

void NetAddressList::Clean()
{
    for (unsigned i = 0; i < m_uNumAddresses; ++i) delete m_ppAddresses[i];
    delete[] m_ppAddresses;
    m_ppAddresses = nullptr;
    m_uNumAddresses = 0;
}

// The address returned still belongs to the list, and the iterator refers to the list without
// copying it, so the list must outlive both and stay unchanged during the walk.
const NetAddress* NetAddressList::Iterator::NextAddress()
{
    if (m_uNextIndex >= m_list.m_uNumAddresses) return nullptr;
    return m_list.m_ppAddresses[m_uNextIndex++];
}

// ---- AddressPortLookupTable ----

AddressPortLookupTable::AddressPortLookupTable() : m_pTable(HashTable::create(KEY_WORDS))
{
}

AddressPortLookupTable::~AddressPortLookupTable()
{
    delete m_pTable;
}

void AddressPortLookupTable::MakeKey(uint32_t key[KEY_WORDS], const SocketAddress& address1,
                                     const SocketAddress& address2, uint16_t port)
{
    // An IPv4 address fills only 4 of its 16 bytes and the port 2 of the last 4. Without the
    // zeroing, leftover stack bytes would make equal triples give different keys.
    memset(key, 0, KEY_WORDS * sizeof(uint32_t));
    unsigned char* bytes = (unsigned char*)key;
    unsigned n;
    const unsigned char* a = SocketAddressBytes(address1, n);
    memcpy(bytes, a, n);
    a = SocketAddressBytes(address2, n);
    // Each address has a fixed 16-byte slot whatever its family: bytes 0 to 15, then 16 to 31,
    // with the port at 32 and 33.
    memcpy(bytes + 16, a, n);
    // The port goes in as passed, so storing, finding and erasing must all use the same byte
    // order.
    memcpy(bytes + 32, &port, sizeof(port));
}

void* AddressPortLookupTable::Put(const SocketAddress& address1, const SocketAddress& address2, uint16_t port,
                                  void* value)
{
    uint32_t key[KEY_WORDS];
    MakeKey(key, address1, address2, port);
    // The cast only fits the table's parameter type. The key is binary, may contain zero bytes and
    // is not a C string; the table was created for keys of KEY_WORDS words.
    return m_pTable->Put((const char*)key, value);
}

void* AddressPortLookupTable::Find(const SocketAddress& address1, const SocketAddress& address2,
                                   uint16_t port) const
{
    uint32_t key[KEY_WORDS];
    MakeKey(key, address1, address2, port);
    return m_pTable->Find((const char*)key);
}

bool AddressPortLookupTable::Erase(const SocketAddress& address1, const SocketAddress& address2, uint16_t port)
{
    uint32_t key[KEY_WORDS];
    MakeKey(key, address1, address2, port);
    return m_pTable->Erase((const char*)key);
}
