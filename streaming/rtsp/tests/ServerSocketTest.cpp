// The server's sockets as the system holds them: listener and connections
// close-on-exec, connections that send small segments at once, a listen
// queue that takes a burst of players, and viewers heard whatever their
// descriptor numbers. Each test runs in a network namespace of its own, so
// the wildcard port the server binds stays there.

#include "RtspTestServer.h"
#include "TestNamespace.h"

#include "engine/SocketHelpers.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A server with one H.264 stream on a port the system picks.
struct CServerBench {
    CTestLoop loop;
    CTestStreamServer* server = nullptr;
    uint16_t port = 0;

    CServerBench()
    {
        server = CTestStreamServer::createNew(loop.Env());
        if (!server) return;
        port = server->Port().HostOrder();
        ServerMediaSession* s = ServerMediaSession::createNew(loop.Env(), "h264", "h264", "test stream");
        s->AppendSubsession(CTestVideoSubsession::createH264(loop.Env(), SyntheticH264(), 25));
        server->AddSession(s);
    }
    ~CServerBench() { Medium::CloseMedium(server); }

    std::string Options(CRawRtspClient& client)
    {
        return client.Request(loop, "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) +
                                        "/h264 RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    }
};

// The socket of this process that matches: the server's end of a client's
// connection (its peer is the client's own address), or a listener on a port.
int FindSocket(bool (*matches)(int fd, const SocketAddress& key), const SocketAddress& key)
{
    DIR* dir = opendir("/proc/self/fd");
    int found = -1;
    while (struct dirent* e = dir ? readdir(dir) : nullptr) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(dir) && matches(fd, key)) found = fd;
    }
    if (dir) closedir(dir);
    return found;
}

bool IsServerEndOf(int fd, const SocketAddress& client)
{
    SocketAddress peer{};
    socklen_t len = sizeof(peer);
    return getpeername(fd, &peer.sa, &len) == 0 && peer.sa.sa_family == client.sa.sa_family &&
           peer.in4.sin_port == client.in4.sin_port && SameAddress(peer, client);
}

bool IsListenerOn(int fd, const SocketAddress& port)
{
    SocketAddress own{};
    socklen_t len = sizeof(own);
    int listening = 0;
    socklen_t optLen = sizeof(listening);
    return getsockname(fd, &own.sa, &len) == 0 && own.in4.sin_port == port.in4.sin_port &&
           getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening;
}

SocketAddress OwnAddress(int fd)
{
    SocketAddress own{};
    socklen_t len = sizeof(own);
    getsockname(fd, &own.sa, &len);
    return own;
}

} // namespace

TEST(ServerSockets, ListenerAndConnectionsAreCloseOnExecAndSendAtOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    CServerBench bench;
    ASSERT_NE(bench.server, nullptr);

    CRawRtspClient client("127.0.0.1", bench.port);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(bench.Options(client).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);

    int conn = FindSocket(IsServerEndOf, OwnAddress(client.Fd()));
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(IsCloseOnExec(conn));
    EXPECT_TRUE(HasNoDelay(conn));
    int listener = FindSocket(IsListenerOn, TestAddr("0.0.0.0", bench.port));
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(IsCloseOnExec(listener));
}

// Forty players connect before the loop has accepted any: each one is taken
// into the listen queue at once, none waits to send its connection request
// again a second later.
TEST(ServerSockets, ListenQueueTakesABurstOfPlayers)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    const int PLAYERS = 40;
    CTestLoop loop;
    NetPort port(0);
    int listener = RTSPServer::OpenListenSocket(loop.Env(), port);
    ASSERT_GE(listener, 0) << loop.Env().ResultText();
    EXPECT_TRUE(IsCloseOnExec(listener));

    SocketAddress to = TestAddr("127.0.0.1", port.HostOrder());
    std::vector<int> players;
    for (int i = 0; i < PLAYERS; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int rc = connect(fd, &to.sa, SocketAddressLength(to));
        EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
        players.push_back(fd);
    }
    int connected = 0;
    for (int fd : players) {
        int error = -1;
        socklen_t len = sizeof(error);
        if (WaitForSocket(fd, POLLOUT, 500) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
            error == 0)
            ++connected;
    }
    EXPECT_EQ(connected, PLAYERS);

    int accepted = 0;
    for (int sock; (sock = AcceptStreamConnection(listener, nullptr, true)) >= 0; ++accepted) close(sock);
    EXPECT_EQ(accepted, PLAYERS);
    for (int fd : players) close(fd);
    close(listener);
}

// With descriptors numbered past what a select() set holds, as a server with
// a thousand idle connections has, a new viewer is still answered.
TEST(ServerSockets, ViewerIsHeardWhateverItsDescriptorNumber)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < FD_SETSIZE + 64) {
        limit.rlim_cur = limit.rlim_max < FD_SETSIZE + 64 ? limit.rlim_max : FD_SETSIZE + 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> fillers;
    while (fillers.empty() || fillers.back() < FD_SETSIZE) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    if (fillers.empty() || fillers.back() < FD_SETSIZE) {
        for (int fd : fillers) close(fd);
        GTEST_SKIP() << "cannot open " << FD_SETSIZE << " descriptors here";
    }

    CServerBench bench;
    ASSERT_NE(bench.server, nullptr);
    CRawRtspClient client("127.0.0.1", bench.port);
    ASSERT_TRUE(client.Connected());
    EXPECT_GE(client.Fd(), FD_SETSIZE);
    EXPECT_EQ(bench.Options(client).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    int conn = FindSocket(IsServerEndOf, OwnAddress(client.Fd()));
    EXPECT_GE(conn, FD_SETSIZE);
    for (int fd : fillers) close(fd);
}
