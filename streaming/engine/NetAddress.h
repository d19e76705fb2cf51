#ifndef ENGINE_NETADDRESS_H
#define ENGINE_NETADDRESS_H

// The value types with which the engine names endpoints: the dual-stack
// socket address, the port, the multicast test, host-name address lists and
// the address/port lookup table.

#include "HashTable.h"
#include "NetUtils.h"
#include "UsageEnvironment.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// A socket address storage read by its family: AF_INET (2) as a
// sockaddr_in, anything else as a sockaddr_in6. Its first 28 bytes are the
// framework's dual-stack address record, so the framework's record helpers
// take it as it is (&addr.sa). The system is given 16 bytes for IPv4, 28 for
// IPv6, and 128 for sendto/recvfrom.
union SocketAddress {
    struct sockaddr_storage storage;   // first: {} zeroes all 128 bytes
    struct sockaddr sa;
    struct sockaddr_in in4;
    struct sockaddr_in6 in6;
    DualSockAddr rec;
};
static_assert(sizeof(SocketAddress) == 128, "SocketAddress is a 128-byte storage");
static_assert(offsetof(SocketAddress, rec) == 0 && sizeof(DualSockAddr) == 28,
              "SocketAddress begins with the framework's address record");

// The length the system takes for the record's family (16 or 28).
socklen_t SocketAddressLength(const SocketAddress& addr);
// The 4 (IPv4) or 16 address bytes of the record and their count.
const unsigned char* SocketAddressBytes(const SocketAddress& addr, unsigned& count);
// Whether the addresses are equal: 4 bytes when a is IPv4, else 16.
bool SameAddress(const SocketAddress& a, const SocketAddress& b);

// IPv4: 224.0.1.0 to 239.255.255.255 (the local block 224.0.0.x is not);
// other families: only ff02::/16.
bool IsMulticastAddress(const SocketAddress& addr);

// A port in network byte order, padded to 32 bits.
class NetPort {
public:
    NetPort(uint16_t hostOrderNum = 0);
    uint16_t Num() const { return m_uPortNum; }   // network order
    uint16_t HostOrder() const;

private:
    uint16_t m_uPortNum;
    uint16_t m_uPad;
};
static_assert(sizeof(NetPort) == 4, "NetPort is 32 bits");

// Prints the host-order number.
UsageEnvironment& operator<<(UsageEnvironment& env, const NetPort& port);

// An address of any length (4 bytes IPv4, 16 bytes IPv6).
class NetAddress {
public:
    NetAddress(const uint8_t* data, unsigned length);
    explicit NetAddress(unsigned length = 4);   // zero-filled
    NetAddress(const NetAddress& other);
    NetAddress& operator=(const NetAddress& other);
    virtual ~NetAddress();

    unsigned Length() const { return m_uLength; }
    const uint8_t* Data() const { return m_pData; }

private:
    void Assign(const uint8_t* data, unsigned length);
    void Clean();

    unsigned m_uLength;
    uint8_t* m_pData;
};

// The addresses of a host name: a dotted IPv4 text as it is, anything else
// through the resolver.
class NetAddressList {
public:
    explicit NetAddressList(const char* hostname);
    NetAddressList(const NetAddressList& other);
    NetAddressList& operator=(const NetAddressList& other);
    virtual ~NetAddressList();

    unsigned NumAddresses() const { return m_uNumAddresses; }
    const NetAddress* FirstAddr() const;

    class Iterator {
    public:
        explicit Iterator(const NetAddressList& list) : m_list(list), m_uNextIndex(0) {}
        const NetAddress* NextAddress();   // null at the end

    private:
        const NetAddressList& m_list;
        unsigned m_uNextIndex;
    };

private:
    void Assign(unsigned count, NetAddress** addresses);
    void Clean();

    unsigned m_uNumAddresses;
    NetAddress** m_ppAddresses;
};

// Values by (address 1, address 2, port); the values are not owned.
class AddressPortLookupTable {
public:
    enum { KEY_WORDS = 9 };

    AddressPortLookupTable();
    virtual ~AddressPortLookupTable();

    // The previous value, or null.
    void* Put(const SocketAddress& address1, const SocketAddress& address2, uint16_t port, void* value);
    void* Find(const SocketAddress& address1, const SocketAddress& address2, uint16_t port) const;
    bool Erase(const SocketAddress& address1, const SocketAddress& address2, uint16_t port);

    // Next() gives the next value, or null at the end.
    class Iterator : public HashValueIterator {
    public:
        explicit Iterator(const AddressPortLookupTable& table) : HashValueIterator(*table.m_pTable) {}
    };

    // The 36-byte key of the triple.
    static void MakeKey(uint32_t key[KEY_WORDS], const SocketAddress& address1,
                        const SocketAddress& address2, uint16_t port);

private:
    HashTable* m_pTable;

    AddressPortLookupTable(const AddressPortLookupTable&) = delete;
    AddressPortLookupTable& operator=(const AddressPortLookupTable&) = delete;
};

#endif
