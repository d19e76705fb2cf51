#ifndef ENGINE_NETINTERFACE_H
#define ENGINE_NETINTERFACE_H

#include "HashTable.h"
#include "NetAddress.h"
#include "UsageEnvironment.h"

class NetInterface {
public:
    virtual ~NetInterface();

protected:
    NetInterface();

private:
    NetInterface(const NetInterface&) = delete;
    NetInterface& operator=(const NetInterface&) = delete;
};

// An interface that packets can be relayed through.
class DirectedNetInterface : public NetInterface {
public:
    ~DirectedNetInterface() override;

    // Sends one packet out of the interface; false when it could not.
    virtual bool WritePacket(const unsigned char* data, unsigned size) = 0;
    // Whether packets from the source may be relayed through the interface.
    virtual bool MayRelayFrom(UsageEnvironment& env, const SocketAddress& source) = 0;

protected:
    DirectedNetInterface();
};

// A set of interfaces keyed by their address; it owns none of them.
class DirectedNetInterfaceSet {
public:
    DirectedNetInterfaceSet();
    ~DirectedNetInterfaceSet();

    // The interface when it was already a member, else null.
    DirectedNetInterface* Add(DirectedNetInterface* iface);
    // Whether the interface was a member.
    bool Remove(DirectedNetInterface* iface);
    unsigned Count() const { return m_pTable->Count(); }

    class Iterator {
    public:
        explicit Iterator(const DirectedNetInterfaceSet& set) : m_values(*set.m_pTable) {}
        // Null at the end.
        DirectedNetInterface* Next() { return static_cast<DirectedNetInterface*>(m_values.Next()); }

    private:
        HashValueIterator m_values;
    };

private:
    HashTable* m_pTable;

    DirectedNetInterfaceSet(const DirectedNetInterfaceSet&) = delete;
    DirectedNetInterfaceSet& operator=(const DirectedNetInterfaceSet&) = delete;
};

// One datagram socket, made by OpenDatagramSocket; closed with the object.
class Socket : public NetInterface {
public:
    ~Socket() override;

    // One datagram into the buffer; false on a read error.
    virtual bool ReadDatagram(unsigned char* buffer, unsigned bufferSize, unsigned& bytesRead,
                              SocketAddress& from) = 0;

    // -1 when the socket could not be made (the reason is in the result message).
    int SocketNum() const { return m_nSocket; }
    // The port given at creation (not changed by ReopenOnPort).
    NetPort Port() const { return m_port; }
    UsageEnvironment& Env() const { return m_env; }

    // Closes the socket and makes a new one on the port; a read handler of
    // the old socket number is the caller's to move.
    bool ReopenOnPort(NetPort port);

    // A read handler (client data: the Socket) that reads one datagram into
    // a buffer shared by all sockets and drops it; a failed read prints the
    // result message.
    static void ReadHandlerS(void* socket, int condition);

protected:
    Socket(UsageEnvironment& env, NetPort port, bool loop);

private:
    int m_nSocket;
    UsageEnvironment& m_env;
    NetPort m_port;
    bool m_fLoop;
};

// "<time> Socket(<number>)".
UsageEnvironment& operator<<(UsageEnvironment& env, const Socket& sock);

// Sockets by their port; a subclass says how a missing one is made. The
// table owns none of them.
class SocketLookupTable {
public:
    virtual ~SocketLookupTable();

    // The socket of the port. When there is none, one is made and entered
    // (created = true); null when it could not be made.
    Socket* Fetch(UsageEnvironment& env, NetPort port, bool& created);
    // Takes the socket out of the table; whether it was there.
    bool Remove(const Socket* sock);

protected:
    SocketLookupTable();

    virtual Socket* CreateNew(UsageEnvironment& env, NetPort port) = 0;

private:
    HashTable* m_pTable;

    SocketLookupTable(const SocketLookupTable&) = delete;
    SocketLookupTable& operator=(const SocketLookupTable&) = delete;
};

#endif
