#include "NetInterface.h"
#include "SocketHelpers.h"

#include <unistd.h>

NetInterface::NetInterface()
{
}

NetInterface::~NetInterface()
{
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
    return m_nSocket >= 0;
}
