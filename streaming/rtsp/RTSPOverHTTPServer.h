#ifndef RTSPOVERHTTPSERVER_H
#define RTSPOVERHTTPSERVER_H

// The listener for RTSP tunnelled in HTTP. Tunnelling itself is not
// available: every complete request is answered "400 Bad Request" with the
// methods a tunnel would use, and the connection stays open until it falls
// idle. Connections are bounded: beyond the bound a newcomer is refused.
// Nothing in the camera creates one. Event-loop thread only.

#include "engine/Media.h"
#include "engine/NetAddress.h"

#include <cstdint>
#include <set>

class SocketDescriptor;
struct ConnectionHooks;

class RTSPOverHTTPServer : public Medium {
public:
    enum {
        REQUEST_BUFFER_SIZE = 10000,
        RESPONSE_BUFFER_SIZE = 10000,
        MAX_CONNECTIONS = 16,
        IDLE_CONNECTION_SECONDS = 60
    };

    // httpPort 0 takes a port the system picks (see Port). Null with the
    // reason as the result message when the socket cannot be opened.
    static RTSPOverHTTPServer* createNew(UsageEnvironment& env, NetPort httpPort, NetPort rtspServerPort,
                                         const char* rtspServerName);

    void SetConnectionLimits(unsigned maxConnections, unsigned idleSeconds);
    unsigned ConnectionCount() const { return (unsigned)m_connections.size(); }

    NetPort Port() const { return m_httpPort; }
    NetPort RTSPServerPort() const { return m_rtspServerPort; }
    const char* RTSPServerName() const { return m_pszRtspServerName; }

protected:
    RTSPOverHTTPServer(UsageEnvironment& env, int listenSocket, NetPort httpPort, NetPort rtspServerPort,
                       const char* rtspServerName);
    ~RTSPOverHTTPServer() override;

private:
    class HTTPClientConnection;

    static void AcceptConnectionS(void* server, int condition);
    void AcceptConnection();

    int m_nListenSocket;
    // Open connections, closed with the server: each refers to it.
    std::set<HTTPClientConnection*> m_connections;
    NetPort m_httpPort;
    NetPort m_rtspServerPort;
    char* m_pszRtspServerName;
    unsigned m_uMaxConnections;
    unsigned m_uIdleSeconds;
};

// One tunnelling connection; its descriptor reads the requests and queues
// the answers that do not fit.
class RTSPOverHTTPServer::HTTPClientConnection {
public:
    HTTPClientConnection(RTSPOverHTTPServer& server, int clientSocket, const SocketAddress& clientAddress);
    virtual ~HTTPClientConnection();

private:
    static void ActivityS(void* connection);
    static void IdleS(void* connection);
    static void RequestS(void* connection, char* request, unsigned length);
    static void EndedS(void* connection, int error);
    static const ConnectionHooks sm_hooks;
    // Would take the tunnel's RTSP request apart; tunnelling is not
    // available, so every request fails here.
    bool parseHTTPRTSPRequestString(const char* request, unsigned length);
    void HandleBadRequest();

    friend class RTSPOverHTTPServer;

    RTSPOverHTTPServer& m_server;
    SocketAddress m_clientAddress;
    SocketDescriptor* m_pConnection;
    DelayedTaskId m_nIdleTask;
    char m_responseBuffer[RESPONSE_BUFFER_SIZE];

    HTTPClientConnection(const HTTPClientConnection&) = delete;
    HTTPClientConnection& operator=(const HTTPClientConnection&) = delete;
};

#endif
