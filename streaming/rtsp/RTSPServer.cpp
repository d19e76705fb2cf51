/*
 * Runs an RTSP listener that turns each accepted connection into a client session, and keeps the
 * table of named streams that sessions are served from. Accepting and its pause run as callbacks
 * of the event loop, while stream-table and pushed-session calls go through OnLoop to reach the
 * same thread. Two process-wide sets record the live sessions and the viewers, under a mutex that
 * is released before a session is ended, since ending one takes it out of those sets. Code that
 * ends several sessions therefore copies the pointers first and asks IsRegisteredSession before
 * touching each. Where both mutexes are needed, the stream table's is taken first.
 */
#include "RTSPServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/HashTable.h"
#include "engine/RTPInterface.h"
#include "engine/SocketHelpers.h"

std::set<RTSPServer::RTSPClientSession*> RTSPServer::sm_viewerRegistry;
std::set<RTSPServer::RTSPClientSession*> RTSPServer::sm_sessionRegistry;
// Guards both sets. It is not recursive, so code holding it must not call IsRegisteredSession or
// another function that locks it.
std::mutex RTSPServer::sm_registryMutex;

RTSPServer* RTSPServer::createNew(UsageEnvironment& env, NetPort port, UserAuthenticationDatabase* authDatabase,
                                  unsigned livenessSeconds)
{
    // The port is passed by reference, so the server is built with the number actually bound even
    // when 0 was asked for.
    int sock = OpenListenSocket(env, port);
    if (sock < 0) return nullptr;
    return new RTSPServer(env, sock, port, authDatabase, livenessSeconds);
}

int RTSPServer::OpenListenSocket(UsageEnvironment& env, NetPort& port)
{
    int sock = OpenStreamSocket(env, port, true, false);
    if (sock < 0) return -1;
    // A result of 0 counts as failure here. From this point each failing path closes the socket
    // itself, because the caller only gets -1.
    if (GrowSendBuffer(env, sock, SOCKET_BUFFER_SIZE) == 0) {
        close(sock);
        return -1;
    }
    if (listen(sock, LISTEN_BACKLOG) < 0) {
        env.SetErrorText("listen() failed: ");
        close(sock);
        return -1;
    }
    // Port 0 let the system choose, so the number is read back from the socket for the caller.
    if (port.Num() == 0 && !LocalPortOf(env, sock, port)) {
        close(sock);
        return -1;
    }
    return sock;
}

bool RTSPServer::FindServerByName(UsageEnvironment& env, const char* name, RTSPServer*& result)
{
    auto isRTSPServer = [](const Medium& m) { return m.IsRTSPServer(); };
    return FindOfKind(env, name, isRTSPServer, " is not a RTSP server", result);
}

RTSPServer::RTSPServer(UsageEnvironment& env, int listenSocket, NetPort port,
                       UserAuthenticationDatabase* authDatabase, unsigned livenessSeconds)
    : Medium(env), m_nListenSocket(listenSocket), m_port(port), m_pAuthDatabase(authDatabase),
      m_uLivenessSeconds(livenessSeconds), m_pStreams(HashTable::create(STRING_HASH_KEYS)),
      m_uSessionIdCounter(0), m_nAcceptPauseTask(0), m_uMaxConnections(MAX_CONNECTIONS),
      m_uIdleSeconds(IDLE_CONNECTION_SECONDS), m_uConnections(0)
{
    signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard<std::mutex> lock(sm_registryMutex);
        sm_viewerRegistry.clear();
    }
    env.Scheduler().EnableReadHandler(m_nListenSocket, AcceptConnectionS, this);
}

// The order matters: accepting stops first so that no new session appears, then the sessions end
// while their streams still exist, and the stream table goes last.
RTSPServer::~RTSPServer()
{
    Env().Scheduler().RemoveDelayedTask(m_nAcceptPauseTask);
    Env().Scheduler().DisableReadHandler(m_nListenSocket);
    close(m_nListenSocket);

    // The sessions hold this server and its streams: they end first, which
    // lets go of every stream they set up.
    std::vector<RTSPClientSession*> sessions;
    {
        std::lock_guard<std::mutex> lock(sm_registryMutex);
        // Sessions of other servers share this set, so only those that refer to this server are
        // collected.
        for (RTSPClientSession* s : sm_sessionRegistry)
            if (&s->m_server == this) sessions.push_back(s);
    }
    // The check skips a session that went away while an earlier one in the list was ending.
    for (RTSPClientSession* s : sessions)
        if (IsRegisteredSession(s)) s->End(RTSPClientSession::END_BY_SERVER);
    // Answers still going out on connections whose sessions ended before.
    SocketDescriptor::CloseLingering(Env());

    {
        // Each entry is popped before RemoveSession sees it, so that call no longer finds the name
        // in the table and only closes or marks the stream. RemoveSession locks the same mutex
        // again, which works because it is recursive.
        std::lock_guard<std::recursive_mutex> lock(m_streamMutex);
        while (ServerMediaSession* stream = (ServerMediaSession*)m_pStreams->PopAnyEntry()) RemoveSession(stream);
        delete m_pStreams;
        // Lookups, AddSession and RemoveSession test for null, so a late call finds no table
        // instead of a deleted one.
        m_pStreams = nullptr;
    }
}

// ---- lookups and hooks ----

ServerMediaSession* RTSPServer::LookupLocked(const char* streamName)
{
    // The caller holds m_streamMutex. A null table counts as an empty one.
    return m_pStreams ? (ServerMediaSession*)m_pStreams->Find(streamName) : nullptr;
}

// Tries the exact name first, then the aliases in both directions: "Master-0" becomes the name the
// subclass gives stream 0, and a name the subclass maps to index 0 becomes "Master-0". The alias
// steps use LookupLocked, so one alias never leads to another. With the base class's hooks, only
// exact names are found.
ServerMediaSession* RTSPServer::FindSessionByName(const char* streamName)
{
    if (!streamName) return nullptr;
    return OnLoop([&]() -> ServerMediaSession* {
        std::lock_guard<std::recursive_mutex> lock(m_streamMutex);
        ServerMediaSession* stream = LookupLocked(streamName);
        if (stream) return stream;

        char name[256];
        if (strncmp(streamName, "Master-0", 8) == 0) {
            if (streamNameForIndex(0, name, sizeof(name)) != 0) return nullptr;
            // Ends the text even if the hook filled the whole buffer.
            name[sizeof(name) - 1] = '\0';
            return LookupLocked(name);
        }
        if (strncmp(streamName, "Slave-0", 7) == 0) {
            if (streamNameForIndex(1, name, sizeof(name)) != 0) return nullptr;
            name[sizeof(name) - 1] = '\0';
            return LookupLocked(name);
        }
        int index = -1;
        // The return value is not used: index stays -1 unless the hook sets it, and -1 leads to
        // the null result.
        streamIndexForName(streamName, &index);
        if (index == 0) return LookupLocked("Master-0");
        if (index == 1) return LookupLocked("Slave-0");
        return nullptr;
    });
}

ServerMediaSession* RTSPServer::FindSession(const char* streamName)
{
    if (!streamName) return nullptr;
    return OnLoop([&] {
        std::lock_guard<std::recursive_mutex> lock(m_streamMutex);
        return LookupLocked(streamName);
    });
}

// The base class reports the limit as reached for everyone, so a server that is to admit viewers
// has to override this.
int RTSPServer::isViewerLimitReached()
{
    return 1;
}

void RTSPServer::notifySessionEvent(int, const SocketAddress*, int, int) {}

void RTSPServer::noteClientConnection(const SocketAddress*, int) {}

int RTSPServer::useShortLivenessTimeout(const SocketAddress*)
{
    return 0;
}

// Leaves *index untouched, which FindSessionByName reads as "no alias".
int RTSPServer::streamIndexForName(const char*, int*)
{
    return -1;
}

int RTSPServer::streamNameForIndex(int, char*, int)
{
    return -1;
}

int RTSPServer::useLongLivenessTimeout()
{
    return 0;
}

int RTSPServer::isClientAllowed(int, const SocketAddress*, const char*)
{
    return 1;
}

void RTSPServer::rewriteRequestURL(char*, int, char*, int) {}

void RTSPServer::noteClientSessionClosed(RTSPClientSession*) {}

void RTSPServer::noteStreamSocketReleased(int, int) {}

void RTSPServer::reservedHook1() {}

void RTSPServer::reservedHook2() {}

// ---- streams ----

void RTSPServer::AddSession(ServerMediaSession* stream)
{
    if (!stream) return;
    OnLoop([&] {
        ServerMediaSession* replaced;
        {
            std::lock_guard<std::recursive_mutex> lock(m_streamMutex);
            if (!m_pStreams) return;
            // Put hands back the stream that held this name before, if there was one.
            replaced = (ServerMediaSession*)m_pStreams->Put(stream->StreamName(), stream);
        }
        // Adding the same stream twice returns that very stream, which must not be removed. For a
        // different one, RemoveSession sees that the name now belongs to the newcomer and leaves
        // the entry alone.
        if (replaced && replaced != stream) RemoveSession(replaced);
    });
}

void RTSPServer::RemoveSession(ServerMediaSession* stream)
{
    if (!stream) return;
    OnLoop([&] {
        std::lock_guard<std::recursive_mutex> lock(m_streamMutex);
        const char* name = stream->StreamName();
        // The entry is erased only if it still points to this stream; the name may have passed to
        // a replacement.
        if (m_pStreams && m_pStreams->Find(name) == stream) m_pStreams->Erase(name);
        // A stream that sessions still count on is only marked; the last of them to let go closes
        // it. Until then it is out of the table, so new clients cannot find it.
        if (stream->ReferenceCount() != 0) {
            stream->SetDeleteWhenUnreferenced(1);
            return;
        }
        // With a count of zero, a session may still point to the stream without holding a
        // reference. Those pointers are cleared before the stream is closed.
        DetachSessionsFromStream(stream);
        Medium::CloseMedium(stream);
    });
}

void RTSPServer::RemoveSessionByName(const char* streamName)
{
    if (!streamName || !*streamName) return;
    // The lookup accepts the aliases too, so "Master-0" can remove a stream entered under the
    // subclass's name for it. An unknown name gives null, which RemoveSession ignores.
    OnLoop([&] { RemoveSession(FindSessionByName(streamName)); });
}

int RTSPServer::CountClientSessions()
{
    std::lock_guard<std::mutex> lock(sm_registryMutex);
    return (int)sm_viewerRegistry.size();
}

unsigned RTSPServer::CountRegisteredSessions()
{
    std::lock_guard<std::mutex> lock(sm_registryMutex);
    return (unsigned)sm_sessionRegistry.size();
}

char* RTSPServer::URLPrefix(int clientSocket, uint16_t* familyOut)
{
    SocketAddress address{};
    if (clientSocket < 0) {
        address = LocalIPv6Address(Env());
    } else {
        socklen_t length = sizeof(address);
        if (getsockname(clientSocket, &address.sa, &length) < 0) {
            printf("getsockname failure\n");
            address = SocketAddress{};
        }
    }
    // An IPv4 client on an IPv6 socket appears as a mapped address, whose last four of sixteen
    // bytes are the IPv4 one. Converting it gives the client a plain IPv4 URL without brackets.
    if (address.sa.sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address.in6.sin6_addr)) {
        struct in_addr v4;
        memcpy(&v4, &address.in6.sin6_addr.s6_addr[12], 4);
        // The four bytes are copied out beforehand because this reset wipes the storage they came
        // from.
        address = SocketAddress{};
        address.in4.sin_family = AF_INET;
        address.in4.sin_addr = v4;
    }
    bool v4 = address.sa.sa_family == AF_INET;
    char text[128];
    uint16_t port = m_port.HostOrder();
    // 554 is the default RTSP port and is left out of the URL, while 8554 would be written as
    // ":8554". An IPv6 address needs brackets so that its colons are not taken for the port's.
    if (port == 554)
        snprintf(text, sizeof(text), "rtsp://%s%s%s/", v4 ? "" : "[", AddrToText(address), v4 ? "" : "]");
    else
        snprintf(text, sizeof(text), "rtsp://%s%s%s:%hu/", v4 ? "" : "[", AddrToText(address), v4 ? "" : "]", port);
    if (familyOut) *familyOut = v4 ? AF_INET : AF_INET6;
    return DupText(text);
}

char* RTSPServer::StreamURL(ServerMediaSession* stream, int clientSocket, uint16_t* familyOut)
{
    char* prefix = URLPrefix(clientSocket, familyOut);
    // A null stream or a stream without a name yields the bare prefix.
    const char* name = stream && stream->StreamName() ? stream->StreamName() : "";
    size_t n = strlen(prefix);
    // A prefix of 20 characters and the name "Master-0" need 20 + 8 + 1 = 29 bytes. The memcpy
    // leaves out the prefix's NUL and strcpy writes the final one. The caller frees the result
    // with delete[].
    char* url = new char[n + strlen(name) + 1];
    memcpy(url, prefix, n);
    strcpy(url + n, name);
    delete[] prefix;
    return url;
}

void RTSPServer::CloseAllViewerSessions()
{
    OnLoop([&] {
        std::vector<RTSPClientSession*> viewers;
        {
            std::lock_guard<std::mutex> lock(sm_registryMutex);
            // The viewers are not filtered by server: this set covers the whole process, pushed
            // sessions included.
            viewers.assign(sm_viewerRegistry.begin(), sm_viewerRegistry.end());
        }
        // The session's end takes it out of the registry and lets go of its stream.
        for (RTSPClientSession* session : viewers)
            if (IsRegisteredSession(session)) session->End(RTSPClientSession::END_BY_SERVER);
    });
}

void RTSPServer::EndViewersOfStream(ServerMediaSession* stream)
{
    if (!stream) return;
    std::vector<RTSPClientSession*> viewers;
    {
        std::lock_guard<std::mutex> lock(sm_registryMutex);
        for (RTSPClientSession* s : sm_sessionRegistry)
            if (&s->m_server == this && s->m_pStream == stream && s->m_pConnection && !s->m_fInRequest)
                viewers.push_back(s);
    }
    // Without a viewer to end, the tracks are left running.
    if (viewers.empty()) return;
    // The tracks are walked before any session ends, because the last session to let go may close
    // the stream and its tracks with it.
    ServerMediaSubsessionIterator it(*stream);
    while (ServerMediaSubsession* track = it.NextSubsession()) track->CloseStreams();
    for (RTSPClientSession* s : viewers)
        if (IsRegisteredSession(s)) s->End(RTSPClientSession::END_STREAM_ENDED);
}

// ---- accepting ----

void RTSPServer::AcceptConnectionS(void* server, int)
{
    ((RTSPServer*)server)->AcceptConnection();
}

void RTSPServer::AcceptConnection()
{
    SocketAddress clientAddress{};
    int sock = AcceptStreamConnection(m_nListenSocket, &clientAddress, true);
    if (sock < 0) {
        // Nothing was waiting after all; the read handler stays on and no pause is needed.
        if (Env().LastErrno() == EAGAIN) return;
        Env().SetErrorText("accept() failed: ");
        // The connection stays queued (for example with no descriptor left):
        // rest a while instead of being called again at once, for ever.
        Env().Scheduler().DisableReadHandler(m_nListenSocket);
        // Dropping an earlier resume task first keeps at most one pending.
        Env().Scheduler().RemoveDelayedTask(m_nAcceptPauseTask);
        m_nAcceptPauseTask = Env().Scheduler().AddDelayedTask(ACCEPT_PAUSE_US, ResumeAcceptingS, this);
        return;
    }
    // Room is made only at the bound: with 256 allowed and 256 open, the next client costs the
    // longest idle connection its place, or is refused if each one has a stream.
    if (m_uConnections >= ConnectionBound() && !MakeRoomForConnection()) {
        // Said in the client log: the client itself has sent nothing to answer yet.
        notifySessionEvent(EVENT_VIEWER_LIMIT, &clientAddress, 0, sock);
        close(sock);
        return;
    }
    GrowSendBuffer(Env(), sock, SOCKET_BUFFER_SIZE);
    // Pushed sessions draw from the same counter, so the two kinds never share a number while it
    // does not wrap.
    ++m_uSessionIdCounter;
    // No pointer is kept here; the session is found through the registry and goes through its own
    // End.
    new RTSPClientSession(*this, m_uSessionIdCounter, sock, clientAddress);
}

bool RTSPServer::MakeRoomForConnection()
{
    RTSPClientSession* idlest = nullptr;
    {
        std::lock_guard<std::mutex> lock(sm_registryMutex);
        for (RTSPClientSession* s : sm_sessionRegistry) {
            // Passes over other servers' sessions, pushed ones (their socket is -1) and those that
            // have a stream, so a playing viewer never loses its place to a newcomer.
            if (&s->m_server != this || s->m_nClientSocket < 0 || s->m_pStream) continue;
            // The earliest last activity means the longest idle; on a tie, the first one met is
            // kept.
            if (!idlest || s->m_tvLastActivity < idlest->m_tvLastActivity) idlest = s;
        }
    }
    if (!idlest) return false;
    // Ended only after the lock is released, since the end takes the session out of the same
    // registry.
    idlest->End(RTSPClientSession::END_TIMED_OUT);
    return true;
}

void RTSPServer::SetConnectionLimits(unsigned maxConnections, unsigned idleSeconds)
{
    // Lowering the bound ends no open connection; it counts from the next accept on.
    m_uMaxConnections = maxConnections;
    m_uIdleSeconds = idleSeconds;
}

void RTSPServer::ResumeAcceptingS(void* server)
{
    RTSPServer* self = (RTSPServer*)server;
    // The task has run, so its id is forgotten before a later failure or the destructor would
    // remove it.
    self->m_nAcceptPauseTask = 0;
    self->Env().Scheduler().EnableReadHandler(self->m_nListenSocket, AcceptConnectionS, self);
}

// ---- pushed sessions ----

RTSPServer::RTSPClientSession* RTSPServer::CreatePushSession(ServerMediaSession* stream,
                                                             const SocketAddress& destination, uint16_t rtpPortA,
                                                             uint16_t rtpPortB)
{
    if (!stream) return nullptr;
    return OnLoop([&]() -> RTSPClientSession* {
        ++m_uSessionIdCounter;
        // A socket of -1 marks a session without a connection, and the destination stands in the
        // place of the client's address.
        RTSPClientSession* session = new RTSPClientSession(*this, m_uSessionIdCounter, -1, destination);
        if (session->SetupPushedStreams(stream, rtpPortA, rtpPortB) != 0) {
            // The half-built session is disposed of through End, like any other, and the caller
            // gets only null.
            session->End(RTSPClientSession::END_SILENTLY);
            return nullptr;
        }
        // Registered as a viewer only once its tracks are set up, so a failed push never counts as
        // one.
        RegisterViewer(session);
        return session;
    });
}

// ---- registries ----

int RTSPServer::RegisterViewer(RTSPClientSession* session)
{
    std::lock_guard<std::mutex> lock(sm_registryMutex);
    if (!session) return 0;
    sm_viewerRegistry.insert(session);
    return 1;
}

int RTSPServer::IsViewer(RTSPClientSession* session)
{
    std::lock_guard<std::mutex> lock(sm_registryMutex);
    return session && sm_viewerRegistry.count(session) ? 1 : 0;
}

int RTSPServer::RegisterSession(RTSPClientSession* session)
{
    std::lock_guard<std::mutex> lock(sm_registryMutex);
    sm_sessionRegistry.insert(session);
    return 1;
}

// Compares the pointer without following it, so it may be asked about a session that has already
// been deleted.
int RTSPServer::IsRegisteredSession(RTSPClientSession* session)
{
    std::lock_guard<std::mutex> lock(sm_registryMutex);
    return session && sm_sessionRegistry.count(session) ? 1 : 0;
}

// Both sets change under one lock, so no other thread sees a session in one and gone from the
// other. Erasing a session that was never a viewer does nothing.
void RTSPServer::UnregisterSession(RTSPClientSession* session)
{
    std::lock_guard<std::mutex> lock(sm_registryMutex);
    sm_viewerRegistry.erase(session);
    sm_sessionRegistry.erase(session);
}

// Separates sessions from a stream that is about to be closed. The sessions themselves live on and
// stay registered, but without a stream.
void RTSPServer::DetachSessionsFromStream(ServerMediaSession* stream)
{
    if (!stream) return;
    std::vector<RTSPClientSession*> holders;
    {
        std::lock_guard<std::mutex> lock(sm_registryMutex);
        for (RTSPClientSession* s : sm_sessionRegistry)
            if (s->m_pStream == stream) holders.push_back(s);
    }
    // Their track streams end while the tracks still exist.
    for (RTSPClientSession* s : holders) {
        if (!IsRegisteredSession(s)) continue;
        // Must come before the stream pointer is cleared, while the session still knows whose
        // tracks it is releasing.
        s->ReleaseStreams();
        s->m_pStream = nullptr;
        // The stream's count is not lowered here; the flag records that this session has no
        // reference left to give back.
        s->m_fHoldsStreamRef = 0;
    }
}
