#include "RTSPOverHTTPServer.h"

#include "RTSPServer.h"
#include "engine/HashTable.h"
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
        sock = RTSPServer::OpenListenSocket(env, httpPort);
    }
    if (sock < 0) return nullptr;
    return new RTSPOverHTTPServer(env, sock, httpPort, rtspServerPort, rtspServerName);
}

RTSPOverHTTPServer::RTSPOverHTTPServer(UsageEnvironment& env, int listenSocket, NetPort httpPort,
                                       NetPort rtspServerPort, const char* rtspServerName)
    : Medium(env), m_nListenSocket(listenSocket), m_httpPort(httpPort), m_rtspServerPort(rtspServerPort),
      m_pszRtspServerName(DupText(rtspServerName != nullptr ? rtspServerName : ""))
{
    signal(SIGPIPE, SIG_IGN);
    env.Scheduler().EnableReadHandler(m_nListenSocket, AcceptConnectionS, this);
}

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
        if (Env().LastErrno() != EAGAIN) Env().SetErrorText("accept() failed: ");
        return;
    }
    GrowSendBuffer(Env(), clientSocket, RTSPServer::SOCKET_BUFFER_SIZE);
    fprintf(stderr, "accept()ed connection from %s\n", AddrToText(clientAddress));
    new HTTPClientConnection(*this, clientSocket);
}

RTSPOverHTTPServer::HTTPClientConnection::HTTPClientConnection(RTSPOverHTTPServer& server, int clientSocket)
    : m_server(server), m_nClientSocket(clientSocket), m_uRequestBytesUsed(0),
      m_uRequestBytesLeft(REQUEST_BUFFER_SIZE), m_nLastCRLF(-3)
{
    memset(m_responseBuffer, 0, sizeof(m_responseBuffer));
    server.m_connections.insert(this);
    server.Env().Scheduler().EnableReadHandler(m_nClientSocket, incomingRequestHandler, this);
}

RTSPOverHTTPServer::HTTPClientConnection::~HTTPClientConnection()
{
    m_server.m_connections.erase(this);
    m_server.Env().Scheduler().DisableReadHandler(m_nClientSocket);
    close(m_nClientSocket);
}

void RTSPOverHTTPServer::HTTPClientConnection::incomingRequestHandler(void* connection, int)
{
    static_cast<HTTPClientConnection*>(connection)->incomingRequestHandler1();
}

void RTSPOverHTTPServer::HTTPClientConnection::ResetRequestBuffer()
{
    m_uRequestBytesUsed = 0;
    m_uRequestBytesLeft = REQUEST_BUFFER_SIZE;
    m_nLastCRLF = -3;
}

void RTSPOverHTTPServer::HTTPClientConnection::incomingRequestHandler1()
{
    SocketAddress from{};
    unsigned char* readStart = m_requestBuffer + m_uRequestBytesUsed;
    int bytesRead = RecvDatagram(m_server.Env(), m_nClientSocket, readStart, m_uRequestBytesLeft, from, nullptr);
    // A read that fills the rest of the buffer leaves no room for the
    // terminator: such a request is too long to be taken.
    if (bytesRead <= 0 || (unsigned)bytesRead >= m_uRequestBytesLeft) {
        fprintf(stderr, "HTTPClientConnection[%p]::incomingRequestHandler1() read %d bytes (of %d); terminating connection!\n",
                (void*)this, bytesRead, (int)m_uRequestBytesLeft);
        delete this;
        return;
    }
    readStart[bytesRead] = '\0';
    fprintf(stderr, "HTTPClientConnection[%p]::incomingRequestHandler1() read %d bytes:%s\n", (void*)this, bytesRead,
            (const char*)readStart);

    // The request ends at a CR LF that directly follows another.
    bool complete = false;
    int first = m_uRequestBytesUsed > 0 ? (int)m_uRequestBytesUsed - 1 : 0;
    int last = (int)(m_uRequestBytesUsed + (unsigned)bytesRead) - 2;
    for (int i = first; i <= last && !complete; ++i) {
        if (m_requestBuffer[i] == '\r' && m_requestBuffer[i + 1] == '\n') {
            complete = i - m_nLastCRLF == 2;
            m_nLastCRLF = i;
        }
    }
    m_uRequestBytesUsed += (unsigned)bytesRead;
    m_uRequestBytesLeft -= (unsigned)bytesRead;
    if (!complete) return;

    if (!parseHTTPRTSPRequestString((const char*)m_requestBuffer, m_uRequestBytesUsed)) {
        fprintf(stderr, "parseHTTPRTSPRequestString() failed!\n");
        HandleBadRequest();
    }
    ResetRequestBuffer();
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
    size_t length = strlen(m_responseBuffer);
    if (send(m_nClientSocket, m_responseBuffer, length, MSG_NOSIGNAL) != (ssize_t)length) fprintf(stderr, "send failure");
}
