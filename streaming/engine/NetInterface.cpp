/*
 * Wraps datagram sockets and keeps them, and packet-relaying interfaces, in hash tables. A socket
 * is opened while its object is constructed, and a failure shows only as a negative socket number,
 * which the lookup table checks before entering the socket. Fetch therefore hands out either a
 * usable entry or null. Neither table deletes what it holds, so an object has to be removed from
 * its table before it is destroyed.
 */
#include "NetInterface.h"
#include "SocketHelpers.h"

#include <cstdint>
#include <unistd.h>

NetInterface::NetInterface()
{
}

NetInterface::~NetInterface()
{
}

DirectedNetInterface::DirectedNetInterface()
{
}

DirectedNetInterface::~DirectedNetInterface()
{
}

DirectedNetInterfaceSet::DirectedNetInterfaceSet() : m_pTable(HashTable::create(ONE_WORD_HASH_KEYS))
{
}

DirectedNetInterfaceSet::~DirectedNetInterfaceSet()
{
    delete m_pTable;
}

DirectedNetInterface* DirectedNetInterfaceSet::Add(DirectedNetInterface* iface)
{
    // The pointer itself serves as the key, so membership means the same object, not an equal one.
    return static_cast<DirectedNetInterface*>(m_pTable->Put((const char*)iface, iface));
}

bool DirectedNetInterfaceSet::Remove(DirectedNetInterface* iface)
{
    return m_pTable->Erase((const char*)iface);
}

Socket::Socket(UsageEnvironment& env, NetPort port, bool loop)
    : m_nSocket(OpenDatagramSocket(env, port, loop)), m_env(env), m_port(port), m_fLoop(loop)
{
}

Socket::~Socket()
{
    if (m_nSocket >= 0) close(m_nSocket);
}

bool Socket::ReopenOnPort(NetPort port)
{
    if (m_nSocket >= 0) close(m_nSocket);
    m_nSocket = OpenDatagramSocket(m_env, port, m_fLoop);
    // After a failure the number is negative, so the destructor and a later reopen skip close().
    return m_nSocket >= 0;
}

void Socket::ReadHandlerS(void* socket, int)
{
    // One buffer for every socket: the loop reads one datagram at a time.
    static unsigned char s_buffer[51216];
    Socket* self = static_cast<Socket*>(socket);
    unsigned bytesRead;
    SocketAddress from{};
    if (!self->ReadDatagram(s_buffer, sizeof(s_buffer), bytesRead, from)) self->Env().PrintResultText();
}

UsageEnvironment& operator<<(UsageEnvironment& env, const Socket& sock)
{
    return env << clockTimeText() << " Socket(" << sock.SocketNum() << ")";
}

namespace {

const char* PortKey(NetPort port)
{
    // The port number is carried in the pointer value; the result must not be dereferenced.
    return (const char*)(uintptr_t)port.Num();
}

} // namespace

SocketLookupTable::SocketLookupTable() : m_pTable(HashTable::create(ONE_WORD_HASH_KEYS))
{
}

SocketLookupTable::~SocketLookupTable()
{
    delete m_pTable;
}

Socket* SocketLookupTable::Fetch(UsageEnvironment& env, NetPort port, bool& created)
{
    created = false;
    Socket* sock = static_cast<Socket*>(m_pTable->Find(PortKey(port)));
    if (sock != nullptr) return sock;

    sock = CreateNew(env, port);
    if (sock != nullptr && sock->SocketNum() < 0) {
        // The reason is in the result message.
        delete sock;
        sock = nullptr;
    }
    if (sock == nullptr) return nullptr;
    // Only an opened socket gets here, so a failed port stays absent and the next Fetch tries
    // again.
    m_pTable->Put(PortKey(port), sock);
    created = true;
    return sock;
}

bool SocketLookupTable::Remove(const Socket* sock)
{
    if (sock == nullptr) return false;
    // By value: the entry's port is the one it was fetched with.
    HashTable::Iterator* iter = HashTable::MakeIterator(*m_pTable);
    const char* key = nullptr;
    void* value;
    while ((value = iter->NextEntry(key)) != nullptr)
        if (value == sock) break;
    delete iter;
    // A null value means the walk reached the end without a match.
    return value != nullptr && m_pTable->Erase(key);
}
