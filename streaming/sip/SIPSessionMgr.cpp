/*
 * Keeps two tables on the event loop: SIP sessions by name, which it owns and deletes, and RTSP
 * client sessions by the socket they send on. A SIP session may be carried by a connection that is
 * itself a session in the same table, tied to it by the name Connection() returns. Removal
 * therefore spreads from a TCP connection to what it carries, while idle cleanup and eviction
 * spare a connection still in use. Reads on the client sockets serve to refresh the liveness of
 * the sessions kept under them.
 */
#include "SIPSessionMgr.h"

#include "MonoClock.h"
#include "SIPDevice.h"
#include "SIPSession.h"
#include "SIPTables.h"
#include "engine/SocketHelpers.h"

#include <vector>

CSIPSessionMgr::CSIPSessionMgr(UsageEnvironment& env) : m_tableEnv(env)
{
}

CSIPSessionMgr::~CSIPSessionMgr()
{
    // Removed one at a time: a destructor may look the table up.
    while (!m_mSessions.empty()) RemoveSession(m_mSessions.begin()->first.c_str());
    for (const auto& entry : m_mClientSockets) m_tableEnv.Scheduler().DisableReadHandler(entry.first);
    m_mClientSockets.clear();
}

// A session found by name is returned as it is: the sockets and peer passed in then go unused. The
// media manager is checked before that, so without one even a stored session is not returned.
CSIPSession* CSIPSessionMgr::FindOrCreateSession(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                                                 const SocketAddress* peer)
{
    CSDPManager* manager = g_pfnGetMediaManager ? g_pfnGetMediaManager() : nullptr;
    if (!manager) return nullptr;
    std::string key;
    if (name) {
        key = name;
        CSIPSession* found = FindSession(key);
        if (found) return found;
    } else {
        char generated[128];
        // Draws again while the number is already a session's name; a failure of the random source
        // ends the loop without a key.
        do {
            if (FormatRandom("%d", generated, sizeof(generated)) != 0) return nullptr;
        } while (FindSession(generated));
        key = generated;
    }
    if (m_mSessions.size() >= MAX_SESSIONS && !MakeRoom()) return nullptr;
    CSIPSession* session = g_pfnCreateSession(env, key.c_str(), tcpSock, udpSock, peer, manager);
    if (!session) return nullptr;
    m_mSessions[key] = session;
    return session;
}

CSIPSession* CSIPSessionMgr::FindSession(const std::string& name) const
{
    auto it = m_mSessions.find(name);
    return it == m_mSessions.end() ? nullptr : it->second;
}

int CSIPSessionMgr::RemoveSession(const char* name)
{
    if (!name) return -1;
    auto it = m_mSessions.find(name);
    if (it == m_mSessions.end()) return -1;
    CSIPSession* session = it->second;
    // name may point into the entry's own key, as it does when the destructor calls, so it must
    // not be used after the erase; the copy is compared below instead.
    const std::string removed = it->first;
    m_mSessions.erase(it);   // first: the destructor may look the table up
    const bool connection = session->TCPSocket() >= 0;
    delete session;
    // The sessions a closed connection carried end with it, as calls on it
    // did when one connection was one session.
    if (connection) {
        // Names are gathered before anything is removed, since each removal changes the map being
        // walked.
        std::vector<std::string> carried;
        for (const auto& entry : m_mSessions)
            if (entry.second->Connection() == removed) carried.push_back(entry.first);
        for (const std::string& name : carried) RemoveSession(name.c_str());
    }
    return 0;
}

// Compares the pointer without following it, so a caller may ask about a session that might
// already be deleted.
int CSIPSessionMgr::HasSession(const CSIPSession* session) const
{
    if (!session) return 0;
    for (const auto& entry : m_mSessions)
        if (entry.second == session) return 1;
    return 0;
}

std::set<std::string> CSIPSessionMgr::ConnectionsInUse(const struct timespec& now) const
{
    std::set<std::string> used;
    for (const auto& entry : m_mSessions)
        if (!entry.second->Connection().empty() && !entry.second->Idle(now)) used.insert(entry.second->Connection());
    return used;
}

void CSIPSessionMgr::CleanupIdleSessions()
{
    struct timespec now;
    CMonoClock::Now(&now);
    // A connection stays while a session it carries is still active.
    const std::set<std::string> used = ConnectionsInUse(now);
    // One removal can take others of this list with it; their names are then not found and
    // RemoveSession just returns -1.
    std::vector<std::string> idle;
    for (const auto& entry : m_mSessions)
        if (!used.count(entry.first) && entry.second->IsIdle(now)) idle.push_back(entry.first);
    for (const std::string& name : idle) RemoveSession(name.c_str());
}

bool CSIPSessionMgr::MakeRoom()
{
    struct timespec now;
    CMonoClock::Now(&now);
    // Seen from far ahead, only the connections of calls are in use.
    now.tv_sec += 1000000;
    const std::set<std::string> used = ConnectionsInUse(now);
    const CSIPSession* oldest = nullptr;
    std::string oldestName;
    for (const auto& entry : m_mSessions) {
        const CSIPSession* s = entry.second;
        if (s->HasCall() || entry.first == "SIPUDPReceiver" || used.count(entry.first)) continue;
        if (!oldest || CMonoClock::ToNs(s->LastActivity()) < CMonoClock::ToNs(oldest->LastActivity())) {
            oldest = s;
            oldestName = entry.first;
        }
    }
    if (!oldest) return false;
    RemoveSession(oldestName.c_str());
    return true;
}

void CSIPSessionMgr::AddClientSocket(int sock, RTSPServer::RTSPClientSession* session)
{
    if (!session || sock < 0) return;
    auto it = m_mClientSockets.find(sock);
    if (it != m_mClientSockets.end()) {
        it->second.insert(session);
        return;
    }
    // Only the first session on a socket turns the read handler on. The handler gets the socket
    // number rather than a pointer to the entry, so it looks the entry up and can find it gone.
    m_mClientSockets[sock].insert(session);
    m_tableEnv.Scheduler().EnableReadHandler(sock, OnClientSocketReadableS, (void*)(intptr_t)sock);
}

void CSIPSessionMgr::WatchClientSession(RTSPServer::RTSPClientSession* session)
{
    if (!session) return;
    int sockets[4] = {-1, -1, -1, -1};
    const int count = session->GetStreamSocks(sockets, 4);
    for (int i = 0; i < count; ++i) AddClientSocket(sockets[i], session);
}

void CSIPSessionMgr::RemoveClientSocket(int sock)
{
    if (sock < 0) return;
    if (m_mClientSockets.erase(sock)) m_tableEnv.Scheduler().DisableReadHandler(sock);
}

void CSIPSessionMgr::RemoveClientSession(RTSPServer::RTSPClientSession* session)
{
    std::string name;
    CSIPSession* found = nullptr;
    for (const auto& entry : m_mSessions)
        if (entry.second->m_pClientSession == session) {
            found = entry.second;
            name = entry.first;
        }
    // Done even when no SIP session matches: the read handler follows these pointers, so none may
    // stay behind. An emptied set keeps its entry and its handler until RemoveClientSocket.
    for (auto& entry : m_mClientSockets) entry.second.erase(session);
    if (!found) return;
    found->m_fClientClosing = 1;
    RemoveSession(name.c_str());
}

void CSIPSessionMgr::TouchCalls()
{
    for (const auto& entry : m_mSessions)
        if (entry.second->m_pClientSession) RTSPServer::RTSPClientSession::TouchLiveness(entry.second->m_pClientSession);
}

void CSIPSessionMgr::OnClientSocketReadableS(void* sock, int)
{
    CSIPDevice* device = CSIPDevice::Current();
    if (!device) return;
    const int fd = (int)(intptr_t)sock;
    auto it = device->m_mClientSockets.find(fd);
    if (it == device->m_mClientSockets.end()) return;
    // What the receiving side of a pushed stream sends (RTCP reports) keeps it alive.
    unsigned char buffer[4096];
    SocketAddress from{};
    struct timeval noWait = {0, 0};
    // The bytes are thrown away; only their arrival counts. The zero timeout keeps the loop from
    // waiting, and an error or an empty read touches no session.
    if (readSocket(device->m_tableEnv, fd, buffer, sizeof(buffer), from, &noWait) <= 0) return;
    for (RTSPServer::RTSPClientSession* session : it->second) RTSPServer::RTSPClientSession::TouchLiveness(session);
}
