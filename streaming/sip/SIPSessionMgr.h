#ifndef SIPSESSIONMGR_H
#define SIPSESSIONMGR_H

// The SIP device's table of sessions by name and of the pushed RTSP
// sessions by the socket they send on. Owned by the event-loop thread: the
// stream service's message thread reaches it by posting to the loop. The
// session table owns its sessions and holds at most MAX_SESSIONS.

#include "engine/NetAddress.h"
#include "engine/UsageEnvironment.h"
#include "rtsp/RTSPServer.h"

#include <ctime>
#include <map>
#include <set>
#include <string>

class CSIPSession;

class CSIPSessionMgr {
public:
    enum { MAX_SESSIONS = 256 };

    explicit CSIPSessionMgr(UsageEnvironment& env);
    // Deletes every session (closing its connection) and stops reading the
    // pushed streams' sockets.
    virtual ~CSIPSessionMgr();

    // The session stored under the name, else a new one. Without a name, a
    // new session under a generated name. Null when none can be made: no
    // media manager, or the table is full of sessions that cannot go.
    CSIPSession* FindOrCreateSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                                     const SocketAddress* peer);
    CSIPSession* FindSession(const std::string& name) const;
    // Deletes the session of that name (a Call-ID) and its entry.
    int RemoveSession(const char* name);
    int HasSession(const CSIPSession* session) const;
    // Removes every session idle for 60 s (monotonic clock).
    void CleanupIdleSessions();
    size_t SessionCount() const { return m_mSessions.size(); }

    // Keeps the pushed session under the socket it sends on and reads the
    // socket in the event loop.
    void AddClientSocket(int sock, RTSPServer::RTSPClientSession* session);
    // The same for every socket the pushed session sends on.
    void WatchClientSession(RTSPServer::RTSPClientSession* session);
    void RemoveClientSocket(int sock);
    void RemoveClientSession(RTSPServer::RTSPClientSession* session);
    // The server is alive: every call's pushed session lives on, whichever
    // connection or socket it came by.
    void TouchCalls();

protected:
    // Makes room for one more session: the least recently active one
    // without a call goes. false when none can.
    bool MakeRoom();
    // The connections that carry a session not idle at that time.
    std::set<std::string> ConnectionsInUse(const struct timespec& now) const;
    static void OnClientSocketReadableS(void* sock, int condition);

    UsageEnvironment& m_tableEnv;
    std::map<std::string, CSIPSession*> m_mSessions;
    std::map<int, std::set<RTSPServer::RTSPClientSession*>> m_mClientSockets;
};

#endif
