/*
 * Accepts connections on a listening socket of its own and answers every complete request with
 * 400, because the parser refuses each one. The server keeps a set of its connection objects; each
 * enters the set when built and leaves it when deleted. The socket's descriptor drives a
 * connection through three hooks: activity restarts the idle timer, a request goes to the parser
 * and then to HandleBadRequest, and the end of the connection deletes the object. The idle timer,
 * an answer that cannot be sent and the server's destructor delete it as well.
 */
#include "RTSPOverHTTPServer.h"

#include "RTSPServer.h"
#include "engine/HashTable.h"
#include "engine/RTPInterface.h"
#include "engine/SocketHelpers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

RTSPOverHTTPServer* RTSPOverHTTPServer::createNew(UsageEnvironment& env, NetPort httpPort, NetPort rtspServerPort,
                                                  const char* rtspServerName)
{
    int sock;
    {
        // This listener does not share its port.
        ReuseOffScope noReuse;
        // OpenListenSocket takes the port by reference, so a port of 0 has become the real number
        // before the server stores it.
        sock = RTSPServer::OpenListenSocket(env, httpPort);
    }
    if (sock < 0) return nullptr;
    return new RTSPOverHTTPServer(env, sock, httpPort, rtspServerPort, rtspServerName);
}

RTSPOverHTTPServer::RTSPOverHTTPServer(UsageEnvironment& env, int listenSocket, NetPort httpPort,
                                       NetPort rtspServerPort, const char* rtspServerName)
    : Medium(env), m_nListenSocket(listenSocket), m_httpPort(httpPort), m_rtspServerPort(rtspServerPort),
      m_pszRtspServerName(DupText(rtspServerName != nullptr ? rtspServerName : "")),
      m_uMaxConnections(MAX_CONNECTIONS), m_uIdleSeconds(IDLE_CONNECTION_SECONDS)
{
    // This holds for the whole process: writing to a connection whose peer has gone then fails
    // with an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    env.Scheduler().EnableReadHandler(m_nListenSocket, AcceptConnectionS, this);
}

// Deleting a connection erases it from m_connections, so the loop takes begin() afresh each round
// and ends when the set is empty. The connections go first because their destructors still use
// this server.
RTSPOverHTTPServer::~RTSPOverHTTPServer()
{
    while (!m_connections.empty()) delete *m_connections.begin();
    Env().Scheduler().DisableReadHandler(m_nListenSocket);
    close(m_nListenSocket);
    delete[] m_pszRtspServerName;
}

void RTSPOverHTTPServer::AcceptConnectionS(void* server, int)
{
    static_cast<RTSPOverHTTPServer*>(server)->AcceptConnection();
}

void RTSPOverHTTPServer::AcceptConnection()
{
    SocketAddress clientAddress{};
    int clientSocket = AcceptStreamConnection(m_nListenSocket, &clientAddress, true);
    if (clientSocket < 0) {
        // EAGAIN only means that no connection is waiting, so it leaves no error text.
        if (Env().LastErrno() != EAGAIN) Env().SetErrorText("accept() failed: ");
        return;
    }
    // The bound is checked after accepting, which takes the refused client off the queue and lets
    // it see the close. With the default of 16, the seventeenth connection is turned away.
    if (m_connections.size() >= m_uMaxConnections) {
        close(clientSocket);
        return;
    }
    GrowSendBuffer(Env(), clientSocket, RTSPServer::SOCKET_BUFFER_SIZE);
    fprintf(stderr, "accept()ed connection from %s\n", AddrToText(clientAddress));
    new HTTPClientConnection(*this, clientSocket, clientAddress);
}

void RTSPOverHTTPServer::SetConnectionLimits(unsigned maxConnections, unsigned idleSeconds)
{
    // A lower bound closes nothing that is already open, and a running idle timer keeps its old
    // length until the connection's next activity.
    m_uMaxConnections = maxConnections;
    m_uIdleSeconds = idleSeconds;
}

const ConnectionHooks RTSPOverHTTPServer::HTTPClientConnection::sm_hooks = {ActivityS, RequestS, EndedS};

RTSPOverHTTPServer::HTTPClientConnection::HTTPClientConnection(RTSPOverHTTPServer& server, int clientSocket,
                                                               const SocketAddress& clientAddress)
    : m_server(server), m_clientAddress(clientAddress), m_pConnection(SocketDescriptor::Attach(server.Env(), clientSocket, sm_hooks, this)),
      m_nIdleTask(0)
{
    memset(m_responseBuffer, 0, sizeof(m_responseBuffer));
    server.m_connections.insert(this);
    // The idle timer starts at once, so a client that connects and sends nothing is dropped too.
    ActivityS(this);
}

RTSPOverHTTPServer::HTTPClientConnection::~HTTPClientConnection()
{
    m_server.m_connections.erase(this);
    // The timer holds a pointer to this object and must not outlive it.
    m_server.Env().Scheduler().RemoveDelayedTask(m_nIdleTask);
    m_pConnection->Close(false);
}

void RTSPOverHTTPServer::HTTPClientConnection::ActivityS(void* connection)
{
    HTTPClientConnection* self = static_cast<HTTPClientConnection*>(connection);
    // The cast comes before the multiplication to microseconds: in 32 bits, anything above 4294
    // seconds would wrap.
    self->m_server.Env().Scheduler().MoveDelayedTask(self->m_nIdleTask, (int64_t)self->m_server.m_uIdleSeconds * 1000000,
                                                     IdleS, self);
}

void RTSPOverHTTPServer::HTTPClientConnection::IdleS(void* connection)
{
    HTTPClientConnection* self = static_cast<HTTPClientConnection*>(connection);
    // The task has already run, so its id is cleared before the destructor hands it to the
    // scheduler.
    self->m_nIdleTask = 0;
    delete self;
}

void RTSPOverHTTPServer::HTTPClientConnection::RequestS(void* connection, char* request, unsigned length)
{
    HTTPClientConnection* self = static_cast<HTTPClientConnection*>(connection);
    fprintf(stderr, "HTTPClientConnection[%p]::incomingRequestHandler1() read %d bytes:%s\n", connection, (int)length,
            request);
    if (!self->parseHTTPRTSPRequestString(request, length)) {
        fprintf(stderr, "parseHTTPRTSPRequestString() failed!\n");
        // This call may delete the object, so self must not be used after it.
        self->HandleBadRequest();
    }
}

void RTSPOverHTTPServer::HTTPClientConnection::EndedS(void* connection, int error)
{
    fprintf(stderr, "HTTPClientConnection[%p]::incomingRequestHandler1() read %d bytes (of %d); terminating connection!\n",
            connection, error != 0 ? -1 : 0, (int)REQUEST_BUFFER_SIZE);
    delete static_cast<HTTPClientConnection*>(connection);
}

bool RTSPOverHTTPServer::HTTPClientConnection::parseHTTPRTSPRequestString(const char*, unsigned)
{
    return false;
}

void RTSPOverHTTPServer::HTTPClientConnection::HandleBadRequest()
{
    snprintf(m_responseBuffer, sizeof(m_responseBuffer), "HTTP/1.1 400 Bad Request\r\nAllow: %s\r\n\r\n",
             "GET, PUT");
    fprintf(stderr, "sending response: %s", m_responseBuffer);
    if (m_pConnection->SendText(m_responseBuffer, (unsigned)strlen(m_responseBuffer)) != 0) {
        // A client that does not read its answers is let go, named once.
        const int error = errno;
        fprintf(stderr, "HTTP answer to viewer %s not sent: %s\n", AddrPortText(m_clientAddress).c_str(),
                m_pConnection->IsBroken() ? strerror(error) : "the viewer reads none of its answers");
        // Nothing may touch a member after this, here or in the caller.
        delete this;
    }
}
