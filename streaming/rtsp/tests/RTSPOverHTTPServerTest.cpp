// The RTSP-over-HTTP tunnelling listener: every complete request is refused
// with "400 Bad Request" and the methods of a tunnel, the connection stays
// open for more, and a request too long for its buffer ends the connection.
// curl is the outside client. Each test runs in a network namespace of its
// own, since the listener binds the wildcard address.

#include "ClientTestUtil.h"
#include "EngineTestUtil.h"
#include "RtspTestServer.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include "rtsp/RTSPOverHTTPServer.h"

#include <gtest/gtest.h>

namespace {

const char kRefusal[] = "HTTP/1.1 400 Bad Request\r\nAllow: GET, PUT\r\n\r\n";

struct CTunnelFixture {
    CTunnelFixture()
        : server(RTSPOverHTTPServer::createNew(loop.Env(), NetPort(0), NetPort(554), "camera")),
          port(server != nullptr ? server->Port().HostOrder() : 0)
    {
    }
    ~CTunnelFixture() { Medium::CloseMedium(server); }

    CTestLoop loop;
    RTSPOverHTTPServer* server;
    uint16_t port;
};

} // namespace

TEST(RTSPOverHTTPServer, CurlIsRefusedWithTheTunnelMethods)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed; ./test.sh installs it";
    CTestRoot root;
    CTunnelFixture f;
    ASSERT_NE(f.server, nullptr) << f.loop.Env().ResultText();
    EXPECT_EQ(f.server->RTSPServerPort().HostOrder(), 554);
    EXPECT_STREQ(f.server->RTSPServerName(), "camera");

    // HEAD: curl takes the answer without waiting for a body.
    std::string url = "http://127.0.0.1:" + std::to_string(f.port) + "/camera";
    CPeerProcess curl({"curl", "-sS", "-I", "--max-time", "5", url}, root.Dir() + "/curl.log");
    ASSERT_TRUE(f.loop.RunUntil([&] { return curl.Ended(); }, 8000));
    EXPECT_EQ(curl.Status(), 0) << curl.Output();
    EXPECT_EQ(curl.Output(), kRefusal);

}

TEST(RTSPOverHTTPServer, KeepsTheConnectionForMoreRequests)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    CTunnelFixture f;
    ASSERT_NE(f.server, nullptr) << f.loop.Env().ResultText();
    CRawRtspClient c("127.0.0.1", f.port);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Request(f.loop, "GET /a HTTP/1.0\r\nUser-Agent: x\r\n\r\n"), kRefusal);
    // A request in pieces is answered once it is whole.
    c.Send("POST /b HTTP/1.0\r\nContent-Length: 0\r\n");
    f.loop.RunFor(30);
    EXPECT_EQ(c.Request(f.loop, "\r\n"), kRefusal);
    EXPECT_FALSE(c.PeerClosed(f.loop, 50));

    // A request that does not fit into the connection's buffer ends it.
    CRawRtspClient big("127.0.0.1", f.port);
    big.Send("GET /" + std::string(12000, 'x'));
    EXPECT_TRUE(big.PeerClosed(f.loop));
    // The first connection is untouched.
    EXPECT_EQ(c.Request(f.loop, "GET /c HTTP/1.0\r\n\r\n"), kRefusal);
}

TEST(RTSPOverHTTPServer, DoesNotShareItsPort)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    CTunnelFixture f;
    ASSERT_NE(f.server, nullptr);
    RTSPOverHTTPServer* second = RTSPOverHTTPServer::createNew(f.loop.Env(), NetPort(f.port), NetPort(554), "x");
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(std::string(f.loop.Env().ResultText()).find("bind() error"), std::string::npos)
        << f.loop.Env().ResultText();
}

// Tunnelling connections are bounded (a newcomer beyond the bound is
// refused) and end when idle; their descriptors go with them.
TEST(RTSPOverHTTPServer, ConnectionsAreBoundedAndTimeOut)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    CTunnelFixture f;
    ASSERT_NE(f.server, nullptr) << f.loop.Env().ResultText();
    int baseline = CountOpenFds();
    f.server->SetConnectionLimits(2, 1);
    CRawRtspClient a("127.0.0.1", f.port), b("127.0.0.1", f.port);
    EXPECT_EQ(a.Request(f.loop, "GET /a HTTP/1.0\r\n\r\n"), kRefusal);
    EXPECT_EQ(b.Request(f.loop, "GET /b HTTP/1.0\r\n\r\n"), kRefusal);
    CRawRtspClient c("127.0.0.1", f.port);
    EXPECT_TRUE(c.PeerClosed(f.loop));
    EXPECT_EQ(f.server->ConnectionCount(), 2u);

    // A request keeps a connection; silence ends it.
    f.loop.RunFor(600);
    EXPECT_EQ(a.Request(f.loop, "GET /a HTTP/1.0\r\n\r\n"), kRefusal);
    EXPECT_TRUE(b.PeerClosed(f.loop, 1000));
    EXPECT_FALSE(a.PeerClosed(f.loop, 10));
    EXPECT_TRUE(a.PeerClosed(f.loop, 2000));
    EXPECT_EQ(f.server->ConnectionCount(), 0u);
    a.Close();
    b.Close();
    c.Close();
    EXPECT_EQ(CountOpenFds(), baseline);
}

// A client that sends requests and reads none of the answers is let go; the
// one line said about it names the viewer and why.
TEST(RTSPOverHTTPServer, AViewerThatReadsNoAnswerIsNamedOnceAndLetGo)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    CTunnelFixture f;
    ASSERT_NE(f.server, nullptr) << f.loop.Env().ResultText();
    CRawRtspClient hog("127.0.0.1", f.port);
    ASSERT_TRUE(f.loop.RunUntil([&] { return f.server->ConnectionCount() == 1; }));
    const uint16_t port = LocalPort(hog);
    ASSERT_NE(port, 0);

    std::string block;
    for (int i = 0; i < 100; ++i) block += "GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
    testing::internal::CaptureStderr();
    const bool letGo = FloodUntil(f.loop, hog, block, [&] { return f.server->ConnectionCount() == 0; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(letGo);
    const std::string line = "HTTP answer to viewer 127.0.0.1 port " + std::to_string(port) +
                             " not sent: the viewer reads none of its answers\n";
    EXPECT_NE(err.find(line), std::string::npos) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said once";
    EXPECT_EQ(err.find("send failure"), std::string::npos);
}
