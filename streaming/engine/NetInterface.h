#ifndef ENGINE_NETINTERFACE_H
#define ENGINE_NETINTERFACE_H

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

protected:
    Socket(UsageEnvironment& env, NetPort port, bool loop);

private:
    int m_nSocket;
    UsageEnvironment& m_env;
    NetPort m_port;
    bool m_fLoop;
};

#endif
