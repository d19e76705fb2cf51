// The server against raw sockets: the answers byte by byte, the access
// checks, the transports, and that sessions, streams and descriptors are
// released however a session ends. Every test runs in a network namespace
// of its own ("eth0" 192.0.2.1 and 2001:db8::1), so the wildcard ports the
// server binds (6970 and up) stay there.

#include "RtspTestServer.h"
#include "TestLocale.h"
#include "TestNamespace.h"

#include "engine/Groupsock.h"
#include "engine/JPEGVideoRTPSink.h"
#include "engine/RTCPInstance.h"
#include "engine/RTPInterface.h"
#include "engine/SocketHelpers.h"
#include "rtsp/PassiveServerMediaSubsession.h"

#include <arpa/inet.h>
#include <clocale>
#include <cstring>
#include <gtest/gtest.h>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

const char kAllowed[] = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";
const char kUser[] = "viewer";
const char kPassword[] = "s3cret";
const char kRealm[] = "TALVERA Streaming Media";

// A server on a port the system picks with the streams "h264" (one H.264
// track), "mjpeg" (one Motion JPEG track) and "both" (the two).
class CServerFixture {
public:
    explicit CServerFixture(UserAuthenticationDatabase* db = nullptr, unsigned liveness = 45)
    {
        baselineFds = CountOpenFds();
        server = CTestStreamServer::createNew(loop.Env(), db, liveness);
        if (!server) return;
        port = server->Port().HostOrder();
        h264 = AddStream("h264", true, false);
        mjpeg = AddStream("mjpeg", false, true);
        both = AddStream("both", true, true);
    }
    ~CServerFixture() { Medium::CloseMedium(server); }

    ServerMediaSession* AddStream(const char* name, bool withH264, bool withJpeg)
    {
        ServerMediaSession* s = ServerMediaSession::createNew(loop.Env(), name, name, "test stream");
        if (withH264) s->AppendSubsession(CTestVideoSubsession::createH264(loop.Env(), SyntheticH264(), 25));
        if (withJpeg) s->AppendSubsession(CTestVideoSubsession::createJpeg(loop.Env(), SyntheticJpeg(), 10));
        server->AddSession(s);
        return s;
    }

    std::string Url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path; }

    // Everything the sessions held is gone; the server's own descriptor stays.
    bool SessionsReleased(int clientSockets = 0)
    {
        return loop.RunUntil(
            [&] {
                return RTSPServer::CountRegisteredSessions() == 0 && server->CountClientSessions() == 0 &&
                       CountOpenFds() == baselineFds + 1 + clientSockets;
            },
            5000);
    }

    CTestLoop loop;
    int baselineFds = 0;
    CTestStreamServer* server = nullptr;
    uint16_t port = 0;
    ServerMediaSession* h264 = nullptr;
    ServerMediaSession* mjpeg = nullptr;
    ServerMediaSession* both = nullptr;
};

std::string Req(const std::string& method, const std::string& url, int cseq, const std::string& headers = "")
{
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

std::string UdpTransport(uint16_t rtpPort)
{
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1) +
           "\r\n";
}

std::string Authorization(const std::string& nonce, const std::string& method, const std::string& uri,
                          const std::string& password = kPassword, const std::string& user = kUser)
{
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + kRealm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", response=\"" + DigestFor(user, password, kRealm, nonce, method, uri) + "\"\r\n";
}

// The first RTP packet that arrives at the receiver, or an invalid one.
CRtpPacket FirstRtp(CTestLoop& loop, CUdpReceiver& receiver)
{
    CRtpPacket packet;
    loop.RunUntil([&] {
        std::vector<CBytes> got = DrainDatagrams(receiver.Fd());
        if (got.empty()) return false;
        packet = ParseRtp(got.front());
        return true;
    });
    return packet;
}

class CIPv6Sockets {
public:
    CIPv6Sockets() { IPv4Only = 0; }
    ~CIPv6Sockets() { IPv4Only = 1; }
};

#define ORVIX_SERVER_TEST()                    \
    ORVIX_RUN_IN_NAMESPACE("-n");              \
    ASSERT_EQ(LayOutEth0(), 0)

} // namespace

// ---- answers ----

TEST(RTSPServer, AnswersOptions)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(WithoutDate(c.Request(f.loop, Req("OPTIONS", "*", 1))),
              std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\nDate: *\r\nPublic: ") + kAllowed + "\r\n\r\n");
}

TEST(RTSPServer, AnswersErrors)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    struct {
        std::string request, answer;
    } kept[] = {
        {"OPTIONS * RTSP/1.0\r\nUser-Agent: x\r\n\r\n",
         std::string("RTSP/1.0 400 Bad Request\r\nDate: *\r\nAllow: ") + kAllowed + "\r\n\r\n"},
        {Req("FLY", f.Url("h264"), 2),
         std::string("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\nDate: *\r\nAllow: ") + kAllowed + "\r\n\r\n"},
        {Req("PLAY", f.Url("h264"), 3),
         std::string("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 3\r\nDate: *\r\nAllow: ") + kAllowed + "\r\n\r\n"},
        {Req("SETUP", f.Url("both"), 4, UdpTransport(5000)),
         std::string("RTSP/1.0 400 Bad Request\r\nDate: *\r\nAllow: ") + kAllowed + "\r\n\r\n"},
    };
    for (auto& k : kept) EXPECT_EQ(WithoutDate(c.Request(f.loop, k.request)), k.answer) << k.request;

    // Not found: answered, then the connection is closed.
    EXPECT_EQ(WithoutDate(c.Request(f.loop, Req("DESCRIBE", f.Url("nothing"), 5))),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 5\r\nDate: *\r\n\r\n");
    EXPECT_TRUE(c.PeerClosed(f.loop));
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_STREAM_NOT_READY));

    CRawRtspClient c2("127.0.0.1", f.port);
    EXPECT_EQ(WithoutDate(c2.Request(f.loop, Req("SETUP", f.Url("h264/trackID=9"), 6, UdpTransport(5000)))),
              "RTSP/1.0 404 Stream Not Found\r\nCSeq: 6\r\nDate: *\r\n\r\n");
    EXPECT_TRUE(c2.PeerClosed(f.loop));
    EXPECT_TRUE(f.SessionsReleased(2));
}

TEST(RTSPServer, DescribeAnswersWithTheSdp)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    std::string answer = c.Request(f.loop, Req("DESCRIBE", f.Url("both"), 2, "Accept: application/sdp\r\n"));
    const struct timeval& created = f.both->CreationTime();
    char origin[64];
    snprintf(origin, sizeof(origin), "%ld%06ld", (long)created.tv_sec, (long)created.tv_usec);
    std::string sdp = std::string("v=0\r\n") + "o=- " + origin +
                      " 1 IN IP4 192.0.2.1\r\n"
                      "s=test stream\r\n"
                      "i=both\r\n"
                      "t=0 0\r\n"
                      "a=tool:TALVERA Streaming Media v2008.12.19\r\n"
                      "a=type:broadcast\r\n"
                      "a=control:*\r\n"
                      "a=ORVIXVer:103\r\n"
                      "a=range:npt=0-\r\n"
                      "a=x-qt-text-nam:test stream\r\n"
                      "a=x-qt-text-inf:both\r\n"
                      "m=video 0 RTP/AVP 96\r\n"
                      "c=IN IP4 0.0.0.0\r\n"
                      "a=rtpmap:96 H264/90000\r\n"
                      "a=fmtp:96 packetization-mode=1;profile-level-id=428032;"
                      "sprop-parameter-sets=Z0KAMtoB4AiXlQ==,aM48gA==\r\n"
                      "a=control:trackID=1\r\n"
                      "m=video 0 RTP/AVP 26\r\n"
                      "c=IN IP4 0.0.0.0\r\n"
                      "a=control:trackID=2\r\n";
    EXPECT_EQ(WithoutDate(answer), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nDate: *\r\nContent-Base: " + f.Url("both") +
                                       "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                       std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    EXPECT_EQ(f.server->CountClientSessions(), 1);

    // A second DESCRIBE on the same connection counts the viewer once.
    EXPECT_EQ(c.Request(f.loop, Req("DESCRIBE", f.Url("both"), 3)).substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(f.server->CountClientSessions(), 1);
}

// ---- access ----

TEST(RTSPServer, DigestChallengeAndRetry)
{
    ORVIX_SERVER_TEST();
    UserAuthenticationDatabase db;
    db.AddUser(kUser, kPassword);
    CServerFixture f(&db);
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    std::string url = f.Url("h264");

    // Even a right answer is challenged until this connection was given a nonce.
    std::string answer =
        c.Request(f.loop, Req("DESCRIBE", url, 1, Authorization("0123456789abcdef0123456789abcdef", "DESCRIBE", url)));
    std::string realm, nonce;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce)) << answer;
    EXPECT_EQ(WithoutDate(answer), "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nDate: *\r\nWWW-Authenticate: Digest "
                                   "realm=\"TALVERA Streaming Media\", nonce=\"" + nonce + "\"\r\n\r\n");
    EXPECT_EQ(realm, kRealm);

    // A wrong password is challenged again with a new nonce; so is the old nonce.
    answer = c.Request(f.loop, Req("DESCRIBE", url, 2, Authorization(nonce, "DESCRIBE", url, "wrong")));
    std::string nonce2;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce2)) << answer;
    EXPECT_NE(nonce2, nonce);
    answer = c.Request(f.loop, Req("DESCRIBE", url, 3, Authorization(nonce, "DESCRIBE", url)));
    std::string nonce3;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce3)) << answer;

    // An unknown user is reported.
    answer = c.Request(f.loop, Req("DESCRIBE", url, 4, Authorization(nonce3, "DESCRIBE", url, kPassword, "nobody")));
    std::string nonce4;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce4)) << answer;
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_UNKNOWN_USER));
    EXPECT_EQ(f.server->CountClientSessions(), 0);

    // A right response for another resource does not admit this request.
    answer = c.Request(f.loop, Req("DESCRIBE", url, 5, Authorization(nonce4, "DESCRIBE", f.Url("mjpeg"))));
    std::string nonce5;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce5)) << answer;

    // The right password against the current nonce is admitted, and the
    // stream can be set up on the connection.
    answer = c.Request(f.loop, Req("DESCRIBE", url, 5, Authorization(nonce5, "DESCRIBE", url)));
    EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
    answer = c.Request(f.loop, Req("SETUP", url + "/trackID=1", 6, UdpTransport(5000)));
    EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
    EXPECT_EQ(f.server->CountClientSessions(), 1);
}

namespace {

class CAnonymousDatabase : public UserAuthenticationDatabase {
public:
    int allowWithoutPassword() override { return 1; }
};

} // namespace

TEST(RTSPServer, AnonymousAccessAdmitsWithoutCredentials)
{
    ORVIX_SERVER_TEST();
    CAnonymousDatabase db;
    db.AddUser(kUser, kPassword);
    CServerFixture f(&db);
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    EXPECT_EQ(c.Request(f.loop, Req("DESCRIBE", f.Url("h264"), 1)).substr(0, 15), "RTSP/1.0 200 OK");
    CRawRtspClient c2("127.0.0.1", f.port);
    std::string url = f.Url("h264");
    EXPECT_EQ(c2.Request(f.loop, Req("SETUP", url, 1, UdpTransport(5000) + Authorization("x", "SETUP", url)))
                  .substr(0, 15),
              "RTSP/1.0 200 OK");
}

// A client that goes straight to SETUP meets the same password, address
// filter and viewer limit as one that asks for DESCRIBE first.
TEST(RTSPServer, SetupWithoutDescribeIsChecked)
{
    ORVIX_SERVER_TEST();
    UserAuthenticationDatabase db;
    db.AddUser(kUser, kPassword);
    CServerFixture f(&db);
    ASSERT_NE(f.server, nullptr);
    std::string url = f.Url("h264/trackID=1");

    CRawRtspClient c("127.0.0.1", f.port);
    std::string answer = c.Request(f.loop, Req("SETUP", url, 1, UdpTransport(5000)));
    std::string realm, nonce;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce)) << answer;
    EXPECT_EQ(f.h264->ReferenceCount(), 0u);
    EXPECT_EQ(f.server->CountClientSessions(), 0);
    answer = c.Request(f.loop, Req("PLAY", f.Url("h264"), 2));
    EXPECT_EQ(answer.substr(0, 24), "RTSP/1.0 405 Method Not ") << answer;

    // With the password the SETUP goes through and the client counts as a viewer.
    answer = c.Request(f.loop, Req("SETUP", url, 3, UdpTransport(5000) + Authorization(nonce, "SETUP", url)));
    EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
    EXPECT_EQ(f.h264->ReferenceCount(), 1u);
    EXPECT_EQ(f.server->CountClientSessions(), 1);
    // Later requests of the admitted connection need no new challenge.
    answer = c.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 4, UdpTransport(5002)));
    EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;

    // The viewer limit: one viewer is all this server takes.
    f.server->m_nMaxViewers = 1;
    CRawRtspClient c2("127.0.0.1", f.port);
    answer = c2.Request(f.loop, Req("SETUP", url, 1, UdpTransport(5004)));
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce)) << answer;
    answer = c2.Request(f.loop, Req("SETUP", url, 2, UdpTransport(5004) + Authorization(nonce, "SETUP", url)));
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce)) << answer;
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_VIEWER_LIMIT));
    EXPECT_TRUE(c2.PeerClosed(f.loop));

    // The address filter.
    f.server->m_fAllowClients = 0;
    CRawRtspClient c3("127.0.0.1", f.port);
    answer = c3.Request(f.loop, Req("SETUP", url, 1, UdpTransport(5006)));
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce)) << answer;
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_CLIENT_REFUSED));
    EXPECT_EQ(f.h264->ReferenceCount(), 1u);
}

TEST(RTSPServer, ViewerLimitRefusesDescribe)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    f.server->m_nMaxViewers = 1;
    CRawRtspClient c1("127.0.0.1", f.port), c2("127.0.0.1", f.port);
    EXPECT_EQ(c1.Request(f.loop, Req("DESCRIBE", f.Url("h264"), 1)).substr(0, 15), "RTSP/1.0 200 OK");
    std::string realm, nonce;
    std::string answer = c2.Request(f.loop, Req("DESCRIBE", f.Url("h264"), 1));
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce)) << answer;
    EXPECT_EQ(realm, "");   // no user database: no realm to announce
    EXPECT_TRUE(c2.PeerClosed(f.loop));
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_VIEWER_LIMIT));
    EXPECT_EQ(f.server->CountClientSessions(), 1);

    // The viewer that fills the limit is not refused for it: players that
    // describe again (after a challenge, or before each SETUP) go on, by
    // DESCRIBE as by SETUP.
    f.server->m_vEvents.clear();
    EXPECT_EQ(c1.Request(f.loop, Req("DESCRIBE", f.Url("h264"), 2)).substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(c1.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 3, UdpTransport(5000))).substr(0, 15),
              "RTSP/1.0 200 OK");
    EXPECT_FALSE(f.server->SawEvent(RTSPServer::EVENT_VIEWER_LIMIT));
    EXPECT_EQ(f.server->CountClientSessions(), 1);
}

// ---- transports ----

TEST(RTSPServer, SetupAnswersEachTransport)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    // Per connection, SETUPs in order: the track, the Transport header and
    // the Transport line of the answer ("" only checks for 200).
    struct CSetup {
        const char* track;
        const char* transport;
        const char* answer;
    };
    const std::vector<std::vector<CSetup>> connections = {
        {
            {"both/trackID=1", "RTP/AVP;unicast;client_port=5000-5001",
             "RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000-5001;server_port=6970-6971"},
            // One client port: RTCP goes to the next one.
            {"both/trackID=2", "RTP/AVP;unicast;client_port=5002",
             "RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5002-5003;server_port=6972-6973"},
        },
        {
            // Interleaved channels come in pairs; a UDP SETUP in between uses a pair up.
            {"both/trackID=1", "RTP/AVP/TCP;unicast",
             "RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=0-1"},
            {"both/trackID=2", "RTP/AVP;unicast;client_port=5010-5011", ""},
            {"both/trackID=2", "RTP/AVP/TCP;unicast",
             "RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=4-5"},
            {"both/trackID=1", "RTP/AVP/TCP;unicast;interleaved=10-11",
             "RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=10-11"},
        },
        {
            // Raw UDP: one port each side, no RTCP (the ports before it are in use).
            {"mjpeg", "RAW/RAW/UDP;unicast;client_port=5020",
             "RAW/RAW/UDP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5020;server_port=6978"},
        },
    };
    std::vector<std::unique_ptr<CRawRtspClient>> clients;
    for (size_t session = 0; session < connections.size(); ++session) {
        clients.emplace_back(new CRawRtspClient("127.0.0.1", f.port));
        int cseq = 0;
        for (const CSetup& s : connections[session]) {
            ++cseq;
            std::string answer = WithoutDate(clients.back()->Request(
                f.loop, Req("SETUP", f.Url(s.track), cseq, std::string("Transport: ") + s.transport + "\r\n")));
            if (!*s.answer) {
                EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
                continue;
            }
            EXPECT_EQ(answer, "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nDate: *\r\nTransport: " +
                                  s.answer + "\r\nSession: " + std::to_string(session + 1) +
                                  ";timeout=45\r\n\r\n");
        }
    }
}

TEST(RTSPServer, PlayAnswersWithRangeAndRtpInfo)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CUdpReceiver rtp;
    CRawRtspClient c("127.0.0.1", f.port);
    EXPECT_EQ(c.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(rtp.Port()))).substr(0, 15),
              "RTSP/1.0 200 OK");
    std::string answer = c.Request(f.loop, Req("PLAY", f.Url("h264/"), 2, "Range: npt=0-\r\n"));
    std::smatch m;
    std::string plain = WithoutDate(answer);
    ASSERT_TRUE(std::regex_match(plain, m,
                                 std::regex("RTSP/1\\.0 200 OK\r\nCSeq: 2\r\nDate: \\*\r\nRange: npt=0\\.000-\r\n"
                                            "Session: 1\r\nRTP-Info: url=" +
                                            std::regex_replace(f.Url("h264"), std::regex("[.]"), "\\.") +
                                            "/trackID=1;seq=([0-9]+);rtptime=([0-9]+)\r\n\r\n")))
        << answer;
    CRtpPacket first = FirstRtp(f.loop, rtp);
    ASSERT_TRUE(first.valid);
    // rtptime is on the stream's RTP clock, which starts at a random value.
    const int32_t apart = (int32_t)(first.timestamp - (uint32_t)std::stoul(m[2].str()));
    EXPECT_LT(apart < 0 ? -apart : apart, 90000 * 30);
    EXPECT_EQ(first.payloadType, 96);
    EXPECT_EQ(std::to_string(first.seq), m[1].str());
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_PLAY));

    // Without Range and Scale the answer has neither line; a Scale is answered.
    answer = WithoutDate(c.Request(f.loop, Req("PLAY", f.Url("h264/"), 3)));
    EXPECT_EQ(answer.find("Range:"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Scale:"), std::string::npos) << answer;
    answer = WithoutDate(c.Request(f.loop, Req("PLAY", f.Url("h264/"), 4, "Scale: 2.0\r\nRange: npt=5-10\r\n")));
    EXPECT_NE(answer.find("\r\nScale: 1.000000\r\nRange: npt=5.000-\r\nSession: 1\r\n"), std::string::npos)
        << answer;

    // PAUSE, GET_PARAMETER and SET_PARAMETER are answered with the session.
    for (const char* method : {"PAUSE", "GET_PARAMETER", "SET_PARAMETER"})
        EXPECT_EQ(WithoutDate(c.Request(f.loop, Req(method, f.Url("h264/"), 5))),
                  "RTSP/1.0 200 OK\r\nCSeq: 5\r\nDate: *\r\nSession: 1\r\n\r\n");
}

// A source that, like a live one, begins on frames captured once it is first
// read, and whose first read is followed by a stall of the loop (a busy
// machine): the track's rtptime in RTP-Info is at or before its first packet.
class CStartsAtFirstReadJpeg : public CTestJpegSource {
public:
    CStartsAtFirstReadJpeg(UsageEnvironment& env, const CFrameList& frames) : CTestJpegSource(env)
    {
        m_vFrames = *frames;
        m_nPacingUs = 40000;
    }

protected:
    void doGetNextFrame() override
    {
        if (!m_fBegun) {
            m_fBegun = true;
            struct timeval now;
            gettimeofday(&now, nullptr);
            for (size_t i = 0; i < m_vFrames.size(); ++i) {
                const int64_t us = (int64_t)now.tv_usec + (int64_t)i * m_nPacingUs;
                m_vFrames[i].pts = {now.tv_sec + (time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
            }
            // The stall: the wall clock moves 2 ms on before the loop goes on.
            struct timeval later;
            do gettimeofday(&later, nullptr);
            while ((later.tv_sec - now.tv_sec) * 1000000 + (later.tv_usec - now.tv_usec) < 2000);
        }
        CTestJpegSource::doGetNextFrame();
    }

private:
    bool m_fBegun = false;
};

class CStartsAtFirstReadSubsession : public CTestVideoSubsession {
public:
    CStartsAtFirstReadSubsession(UsageEnvironment& env)
        : CTestVideoSubsession(env, false, SyntheticJpeg(), 25, 0, 6970), m_frames(SyntheticJpeg())
    {
    }

protected:
    FramedSource* MakeSource(unsigned, unsigned& estimatedKbps) override
    {
        estimatedKbps = 500;
        return new CStartsAtFirstReadJpeg(Env(), m_frames);
    }

private:
    CFrameList m_frames;
};

TEST(RTSPServer, TheFirstPacketIsNotBeforeRtptimeWhenTheSourceStartsAtItsFirstRead)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    ServerMediaSession* s = ServerMediaSession::createNew(f.loop.Env(), "live", "live", "test stream");
    s->AppendSubsession(new CStartsAtFirstReadSubsession(f.loop.Env()));
    f.server->AddSession(s);
    CUdpReceiver rtp;
    CRawRtspClient c("127.0.0.1", f.port);
    ASSERT_EQ(c.Request(f.loop, Req("SETUP", f.Url("live"), 1, UdpTransport(rtp.Port()))).substr(0, 15),
              "RTSP/1.0 200 OK");
    const std::string answer = c.Request(f.loop, Req("PLAY", f.Url("live/"), 2));
    const size_t at = answer.find(";rtptime=");
    ASSERT_NE(at, std::string::npos) << answer;
    const uint32_t rtptime = (uint32_t)std::stoul(answer.substr(at + 9));
    CRtpPacket first = FirstRtp(f.loop, rtp);
    ASSERT_TRUE(first.valid);
    EXPECT_GE((int32_t)(first.timestamp - rtptime), 0)
        << "the first packet is " << (int32_t)(rtptime - first.timestamp) << " ticks before rtptime";
}

TEST(RTSPServer, SetupWithPlayNowStreamsAtOnce)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CUdpReceiver rtp;
    CRawRtspClient c("127.0.0.1", f.port);
    std::string answer =
        c.Request(f.loop, Req("SETUP", f.Url("mjpeg"), 1, UdpTransport(rtp.Port()) + "x-playNow: 1\r\n"));
    EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_NE(answer.find("Transport: RTP/AVP;unicast"), std::string::npos) << answer;
    CRtpPacket first = FirstRtp(f.loop, rtp);
    ASSERT_TRUE(first.valid);
    EXPECT_EQ(first.payloadType, 26);
    EXPECT_EQ(c.NextAnswer(f.loop, 300), "");   // the PLAY it ran is not answered
}

TEST(RTSPServer, TwoViewersGetSeparateServerPorts)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CUdpReceiver rtp1, rtp2;
    CRawRtspClient c1("127.0.0.1", f.port), c2("127.0.0.1", f.port);
    std::string a1 = c1.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(rtp1.Port())));
    std::string a2 = c2.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(rtp2.Port())));
    EXPECT_NE(a1.find(";server_port=6970-6971\r\n"), std::string::npos) << a1;
    EXPECT_NE(a2.find(";server_port=6972-6973\r\n"), std::string::npos) << a2;
    EXPECT_EQ(f.h264->ReferenceCount(), 2u);
    c1.Request(f.loop, Req("PLAY", f.Url("h264/"), 2));
    c2.Request(f.loop, Req("PLAY", f.Url("h264/"), 2));
    EXPECT_TRUE(FirstRtp(f.loop, rtp1).valid);
    EXPECT_TRUE(FirstRtp(f.loop, rtp2).valid);
    EXPECT_EQ(f.server->CountClientSessions(), 2);
}

// ---- how sessions end ----

// Over UDP and interleaved in the connection: media flows, a request in
// between is answered, and TEARDOWN gives everything back.
TEST(RTSPServer, TeardownReleasesEverything)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CUdpReceiver rtp;
    f.baselineFds += 1;   // the receiver
    for (bool tcp : {false, true}) {
        CRawRtspClient c("127.0.0.1", f.port);
        EXPECT_EQ(c.Request(f.loop, Req("DESCRIBE", f.Url("both"), 1)).substr(0, 15), "RTSP/1.0 200 OK");
        for (int track = 1; track <= 2; ++track) {
            std::string transport =
                tcp ? "Transport: RTP/AVP/TCP;unicast\r\n" : UdpTransport((uint16_t)(rtp.Port() + 2 * (track - 1)));
            std::string answer = c.Request(
                f.loop, Req("SETUP", f.Url("both/trackID=" + std::to_string(track)), 1 + track, transport));
            EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
        }
        c.Request(f.loop, Req("PLAY", f.Url("both/"), 4));
        if (tcp) {
            EXPECT_TRUE(f.loop.RunUntil([&] {
                c.NextAnswer(f.loop, 1);
                return c.m_nInterleavedFrames >= 5;
            }));
        } else {
            EXPECT_TRUE(FirstRtp(f.loop, rtp).valid);
        }
        EXPECT_EQ(f.both->ReferenceCount(), 1u);
        std::string session = std::to_string(tcp ? 2 : 1);
        EXPECT_EQ(WithoutDate(c.Request(f.loop, Req("GET_PARAMETER", f.Url("both/"), 5))),
                  "RTSP/1.0 200 OK\r\nCSeq: 5\r\nDate: *\r\nSession: " + session + "\r\n\r\n");
        EXPECT_EQ(WithoutDate(c.Request(f.loop, Req("TEARDOWN", f.Url("both/"), 6))),
                  "RTSP/1.0 200 OK\r\nCSeq: 6\r\nDate: *\r\n\r\n");
        EXPECT_TRUE(c.PeerClosed(f.loop));
        c.Close();
        EXPECT_TRUE(f.SessionsReleased()) << (tcp ? "tcp" : "udp");
        EXPECT_EQ(f.both->ReferenceCount(), 0u);
    }
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_TEARDOWN));
}

// A player that sends its TEARDOWN and hangs up at once (with media still
// unread, so its side resets the connection) has ended its session, not lost
// it: no read failure is reported for it.
TEST(RTSPServer, AViewerHangingUpRightAfterItsTeardownHasNotFailed)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    EXPECT_EQ(c.Request(f.loop, Req("DESCRIBE", f.Url("both"), 1)).substr(0, 15), "RTSP/1.0 200 OK");
    std::string answer =
        c.Request(f.loop, Req("SETUP", f.Url("both/trackID=1"), 2, "Transport: RTP/AVP/TCP;unicast\r\n"));
    EXPECT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
    c.Request(f.loop, Req("PLAY", f.Url("both/"), 3));
    EXPECT_TRUE(f.loop.RunUntil([&] {
        c.NextAnswer(f.loop, 1);
        return c.m_nInterleavedFrames >= 3;
    }));

    c.Send(Req("TEARDOWN", f.Url("both/"), 4));
    const struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    c.Close();
    EXPECT_TRUE(f.SessionsReleased());
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_TEARDOWN));
    EXPECT_FALSE(f.server->SawEvent(RTSPServer::EVENT_READ_FAILURE));
}

// Requests read among interleaved frames while the connection is full: each
// answer goes out whole behind the frame the kernel took only partly, and
// the TEARDOWN answer before the connection closes.
TEST(RTSPServer, InlineAnswersWaitBehindPartlySentFrames)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    // Frames of 8000-byte packets, of which the kernel takes a part when the
    // connection is nearly full.
    ServerMediaSession* big = ServerMediaSession::createNew(f.loop.Env(), "big", "big", "test stream");
    auto frames = std::make_shared<std::vector<CTestFrame>>(*SyntheticJpeg());
    (*frames)[0].data.assign(40000, 0x55);
    CTestVideoSubsession* track = CTestVideoSubsession::createJpeg(f.loop.Env(), frames, 25);
    track->m_uPacketSize = 8000;
    big->AppendSubsession(track);
    f.server->AddSession(big);

    // The connection as accepted, its camera end given to a session.
    CNarrowSocketPair pair;
    const int sock = pair.fds[0];
    pair.fds[0] = -1;
    SetNonBlocking(sock);
    new RTSPServer::RTSPClientSession(*f.server, 1000, sock, TestAddr("127.0.0.1", 40000));

    std::string stream;
    std::vector<CInterleavedItem> items;
    bool inStep = true;
    size_t scanned = 0;
    // Reads at most a bite, so the connection stays nearly full.
    auto take = [&](size_t bite) {
        char buf[65536];
        ssize_t n = recv(pair.fds[1], buf, bite < sizeof(buf) ? bite : sizeof(buf), MSG_DONTWAIT);
        if (n > 0) stream.append(buf, (size_t)n);
        inStep = inStep && TakeInterleavedItems(stream, items);
    };
    auto nextAnswer = [&](size_t bite) {
        std::string answer;
        f.loop.RunUntil([&] {
            take(bite);
            for (; scanned < items.size(); ++scanned) {
                if (items[scanned].isFrame) continue;
                answer = items[scanned++].bytes;
                return true;
            }
            return !inStep;
        });
        return answer;
    };
    auto request = [&](const std::string& text) {
        ASSERT_EQ(write(pair.fds[1], text.data(), text.size()), (ssize_t)text.size());
    };
    auto cutFrame = [&] {
        SocketDescriptor* d = SocketDescriptor::Lookup(f.loop.Env(), sock, false);
        return d != nullptr && d->PendingOutput() > 0;
    };

    request(Req("SETUP", f.Url("big/trackID=1"), 1, "Transport: RTP/AVP/TCP;unicast\r\n"));
    EXPECT_EQ(nextAnswer(65536).substr(0, 15), "RTSP/1.0 200 OK");
    request(Req("PLAY", f.Url("big/"), 2));
    EXPECT_EQ(nextAnswer(65536).substr(0, 15), "RTSP/1.0 200 OK");

    ASSERT_TRUE(f.loop.RunUntil([&] {
        take(200);
        return cutFrame();
    }));
    request(Req("GET_PARAMETER", f.Url("big/"), 3));
    EXPECT_EQ(WithoutDate(nextAnswer(3000)), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nDate: *\r\nSession: 1000\r\n\r\n");
    ASSERT_TRUE(inStep) << "out of step after " << items.size() << " items";

    // TEARDOWN while a frame is cut: the session ends, and its connection
    // stays until the client has taken the answer, sent from the loop as
    // room comes; the client reads from a thread of its own, after the
    // answer was queued if it can.
    ASSERT_TRUE(f.loop.RunUntil([&] {
        take(200);
        return cutFrame();
    }));
    request(Req("TEARDOWN", f.Url("big/"), 4));
    std::string rest;
    std::thread client([&] {
        usleep(100000);
        struct pollfd in = {pair.fds[1], POLLIN, 0};
        char buf[3000];
        while (poll(&in, 1, 5000) > 0) {
            ssize_t n = recv(pair.fds[1], buf, sizeof(buf), 0);
            if (n <= 0) break;
            rest.append(buf, (size_t)n);
        }
    });
    f.loop.RunUntil([&] { return SocketDescriptor::Lookup(f.loop.Env(), sock, false) == nullptr; });
    client.join();
    EXPECT_EQ(RTSPServer::CountRegisteredSessions(), 0u);
    stream += rest;
    ASSERT_TRUE(TakeInterleavedItems(stream, items)) << "out of step after " << items.size() << " items";
    EXPECT_TRUE(stream.empty());
    ASSERT_FALSE(items.empty());
    ASSERT_FALSE(items.back().isFrame);
    EXPECT_EQ(WithoutDate(items.back().bytes), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nDate: *\r\n\r\n");

    // Every frame whole: RTP on channel 0 in sequence order (dropped packets
    // leave gaps), RTCP on 1.
    int lastSeq = -1, rtpFrames = 0;
    for (const CInterleavedItem& item : items) {
        if (!item.isFrame) continue;
        ASSERT_LE(item.channel, 1);
        if (item.channel == 1) continue;
        CRtpPacket rtp = ParseRtp(CBytes(item.bytes.begin(), item.bytes.end()));
        ASSERT_TRUE(rtp.valid);
        EXPECT_EQ(rtp.payloadType, 26);
        if (lastSeq >= 0) {
            uint16_t step = (uint16_t)(rtp.seq - lastSeq);
            EXPECT_TRUE(step >= 1 && step < 0x8000) << rtp.seq << " after " << lastSeq;
        }
        lastSeq = rtp.seq;
        ++rtpFrames;
    }
    EXPECT_GT(rtpFrames, 0);
    EXPECT_EQ(big->ReferenceCount(), 0u);
}

TEST(RTSPServer, ClosedConnectionReleasesEverything)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    for (const char* transport : {"RTP/AVP/TCP;unicast", "RTP/AVP;unicast;client_port=5000-5001"}) {
        CRawRtspClient c("127.0.0.1", f.port);
        c.Request(f.loop, Req("DESCRIBE", f.Url("h264"), 1));
        c.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 2, std::string("Transport: ") + transport + "\r\n"));
        EXPECT_EQ(c.Request(f.loop, Req("PLAY", f.Url("h264/"), 3)).substr(0, 15), "RTSP/1.0 200 OK");
        f.loop.RunFor(100);
        c.Close();
        EXPECT_TRUE(f.SessionsReleased()) << transport;
        EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_READ_FAILURE)) << transport;
        EXPECT_EQ(f.h264->ReferenceCount(), 0u);
    }
}

TEST(RTSPServer, LivenessTimeoutReleasesEverything)
{
    ORVIX_SERVER_TEST();
    CServerFixture f(nullptr, 1);
    ASSERT_NE(f.server, nullptr);
    // 127.0.0.2 is not the loopback client that never times out.
    CRawRtspClient c("127.0.0.1", f.port, "127.0.0.2");
    ASSERT_TRUE(c.Connected());
    std::string answer = c.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(5000)));
    EXPECT_NE(answer.find("destination=127.0.0.2;source=127.0.0.1;"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Session: 1;timeout=1\r\n"), std::string::npos) << answer;
    c.Request(f.loop, Req("PLAY", f.Url("h264/"), 2));
    EXPECT_TRUE(f.SessionsReleased(1));
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_LIVENESS_TIMEOUT));
    EXPECT_TRUE(c.PeerClosed(f.loop));
    EXPECT_EQ(f.h264->ReferenceCount(), 0u);

    // A loopback client is left alone.
    CRawRtspClient local("127.0.0.1", f.port);
    local.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(5002)));
    f.loop.RunFor(1500);
    EXPECT_EQ(RTSPServer::CountRegisteredSessions(), 1u);
}

TEST(RTSPServer, RequestsInPiecesAndOverlongRequests)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    c.Send("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r");
    EXPECT_EQ(c.NextAnswer(f.loop, 200), "");
    c.Send("\n");
    EXPECT_EQ(c.NextAnswer(f.loop).substr(0, 25), "RTSP/1.0 200 OK\r\nCSeq: 7\r");

    // 10000 bytes without a blank line: the connection ends unanswered.
    CRawRtspClient big("127.0.0.1", f.port);
    big.Send("OPTIONS * RTSP/1.0\r\nCSeq: 8\r\nX-Filler: " + std::string(10000, 'a'));
    EXPECT_TRUE(big.PeerClosed(f.loop));
    EXPECT_EQ(big.NextAnswer(f.loop, 1), "");

    // Header values longer than the parser's fields are refused, not copied.
    CRawRtspClient longer("127.0.0.1", f.port);
    std::string answer = longer.Request(f.loop, "DESCRIBE rtsp://127.0.0.1/" + std::string(600, 's') +
                                                    " RTSP/1.0\r\nCSeq: " + std::string(500, '9') + "\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 24), "RTSP/1.0 400 Bad Request");
    answer = longer.Request(f.loop, Req("SETUP", f.Url("h264"), 9,
                                        "Transport: " + std::string(2000, ';') + "client_port=" +
                                            std::string(2000, '1') + "\r\nAuthorization: Digest username=\"" +
                                            std::string(4000, 'u') + "\"\r\n"));
    // A port that does not fit in 16 bits is refused, not cut to one that does.
    EXPECT_EQ(answer.substr(0, 34), "RTSP/1.0 461 Unsupported Transport") << answer.substr(0, 100);
}

TEST(RTSPServer, AcceptFailureRestsInsteadOfSpinning)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    // The sanitizers need descriptors of their own for each new kind of
    // object they check: let them see a client accepted and answered, and a
    // loop step with an empty queue, before the descriptors run out.
    CRawRtspClient first("127.0.0.1", f.port);
    EXPECT_EQ(first.Request(f.loop, Req("OPTIONS", "*", 1)).substr(0, 15), "RTSP/1.0 200 OK");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    f.loop.Scheduler().EnableReadHandler(pair[0], [](void*, int) {}, nullptr);
    f.loop.Scheduler().SingleStep();
    f.loop.Scheduler().DisableReadHandler(pair[0]);
    close(pair[0]);
    close(pair[1]);

    CRawRtspClient c("127.0.0.1", f.port);   // queued until accepted
    ASSERT_TRUE(c.Connected());

    // No descriptor left for accept(): EMFILE.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit low = saved;
    low.rlim_cur = (rlim_t)lowestFree;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    f.loop.Scheduler().SingleStep();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(f.loop.Scheduler().ReadHandlerData(f.server->ListenSocket()), nullptr);
    EXPECT_EQ(std::string(f.loop.Env().ResultText()).substr(0, 17), "accept() failed: ");
    EXPECT_EQ(RTSPServer::CountRegisteredSessions(), 1u);

    // Accepting resumes by itself and takes the waiting client.
    EXPECT_EQ(c.Request(f.loop, Req("OPTIONS", "*", 1)).substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_EQ(RTSPServer::CountRegisteredSessions(), 2u);
}

TEST(RTSPServer, DeletingTheServerEndsItsSessionsAndStreams)
{
    ORVIX_SERVER_TEST();
    int before = CountOpenFds();
    {
        CServerFixture f;
        ASSERT_NE(f.server, nullptr);
        CRawRtspClient udp("127.0.0.1", f.port), tcp("127.0.0.1", f.port), idle("127.0.0.1", f.port);
        udp.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(5000)));
        udp.Request(f.loop, Req("PLAY", f.Url("h264/"), 2));
        tcp.Request(f.loop, Req("SETUP", f.Url("both/trackID=1"), 1, "Transport: RTP/AVP/TCP;unicast\r\n"));
        tcp.Request(f.loop, Req("PLAY", f.Url("both/"), 2));
        idle.Request(f.loop, Req("OPTIONS", "*", 1));
        SocketAddress peer{};
        StrToSockAddr("127.0.0.2", &peer.sa);
        ASSERT_NE(f.server->CreatePushSession(f.mjpeg, peer, 5010, 5012), nullptr);
        f.loop.RunFor(100);
        EXPECT_EQ(RTSPServer::CountRegisteredSessions(), 4u);

        Medium::CloseMedium(f.server);
        f.server = nullptr;
        EXPECT_EQ(RTSPServer::CountRegisteredSessions(), 0u);
        // Nothing of the server is left in the environment: no medium, no
        // interleaved connection state.
        EXPECT_EQ(_Tables::ForEnvironment(f.loop.Env(), false), nullptr);
        EXPECT_TRUE(udp.PeerClosed(f.loop));
        EXPECT_TRUE(tcp.PeerClosed(f.loop));
        EXPECT_TRUE(idle.PeerClosed(f.loop));

        // A server built again in the same environment starts clean.
        CTestStreamServer* again = CTestStreamServer::createNew(f.loop.Env());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->CountClientSessions(), 0);
        Medium::CloseMedium(again);
    }
    EXPECT_EQ(CountOpenFds(), before);
}

TEST(RTSPServer, StreamRemovedWhileInUseGoesWithItsLastUser)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    std::string name = f.h264->Name();
    CRawRtspClient c("127.0.0.1", f.port);
    c.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(5000)));
    c.Request(f.loop, Req("PLAY", f.Url("h264/"), 2));
    f.server->RemoveSession(f.h264);
    EXPECT_EQ(f.server->FindSession("h264"), nullptr);
    Medium* medium = nullptr;
    EXPECT_TRUE(Medium::FindByName(f.loop.Env(), name.c_str(), medium));   // still in use
    c.Request(f.loop, Req("TEARDOWN", f.Url("h264/"), 3));
    EXPECT_TRUE(c.PeerClosed(f.loop));
    c.Close();
    EXPECT_FALSE(Medium::FindByName(f.loop.Env(), name.c_str(), medium));

    // Forced removal (reference count brought to 0 by the owner): the
    // sessions using it let go of it at once and live on without it.
    std::string bothName = f.both->Name();
    CRawRtspClient d("127.0.0.1", f.port);
    d.Request(f.loop, Req("SETUP", f.Url("both/trackID=1"), 1, "Transport: RTP/AVP/TCP;unicast\r\n"));
    d.Request(f.loop, Req("PLAY", f.Url("both/"), 2));
    f.loop.RunFor(100);
    f.both->SetDeleteWhenUnreferenced(1);
    f.both->SetReferenceCount(0);
    f.server->RemoveSession(f.both);
    f.both = nullptr;
    EXPECT_FALSE(Medium::FindByName(f.loop.Env(), bothName.c_str(), medium));
    EXPECT_EQ(d.Request(f.loop, Req("PLAY", f.Url("both/"), 3)).substr(0, 24), "RTSP/1.0 405 Method Not ");
    d.Close();
    EXPECT_TRUE(f.SessionsReleased());
}

TEST(RTSPServer, SetupOfAnotherStreamReleasesTheFirst)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    c.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(5000)));
    EXPECT_EQ(f.h264->ReferenceCount(), 1u);
    EXPECT_EQ(c.Request(f.loop, Req("SETUP", f.Url("mjpeg/trackID=1"), 2, UdpTransport(5002))).substr(0, 15),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(f.h264->ReferenceCount(), 0u);
    EXPECT_EQ(f.mjpeg->ReferenceCount(), 1u);
    // The same track twice: one stream, one reference.
    c.Request(f.loop, Req("SETUP", f.Url("mjpeg/trackID=1"), 3, UdpTransport(5004)));
    EXPECT_EQ(f.mjpeg->ReferenceCount(), 1u);
    c.Request(f.loop, Req("TEARDOWN", f.Url("mjpeg/"), 4));
    EXPECT_TRUE(f.SessionsReleased(1));
}

// ---- pushed sessions ----

TEST(RTSPServer, PushedSessionsSendToThePeerAndReportTheirSockets)
{
    ORVIX_SERVER_TEST();
    CServerFixture f(nullptr, 1);
    ASSERT_NE(f.server, nullptr);
    CUdpReceiver video, audio;
    RTSPServer::RTSPClientSession* push =
        f.server->CreatePushSession(f.both, Loopback4(), video.Port(), audio.Port());
    ASSERT_NE(push, nullptr);
    int sockets[4] = {-1, -1, -1, -1};
    ASSERT_EQ(push->GetStreamSocks(sockets, 4), 2);
    EXPECT_GE(sockets[0], 0);
    EXPECT_GE(sockets[1], 0);
    EXPECT_EQ(f.server->CountClientSessions(), 1);
    EXPECT_EQ(push->StartStreams(), 0);
    CRtpPacket v = FirstRtp(f.loop, video), a = FirstRtp(f.loop, audio);
    EXPECT_EQ(v.payloadType, 96);
    EXPECT_EQ(a.payloadType, 26);

    // A second push of the stream in use shares it: its peer gets the
    // tracks as well, from streams of its own.
    CUdpReceiver video2, audio2;
    RTSPServer::RTSPClientSession* second =
        f.server->CreatePushSession(f.both, Loopback4(), video2.Port(), audio2.Port());
    ASSERT_NE(second, nullptr);
    int sockets2[4] = {-1, -1, -1, -1};
    ASSERT_EQ(second->GetStreamSocks(sockets2, 4), 2);
    EXPECT_NE(sockets2[0], sockets[0]);
    EXPECT_EQ(f.both->ReferenceCount(), 2u);
    EXPECT_EQ(second->StartStreams(), 0);
    EXPECT_EQ(FirstRtp(f.loop, video2).payloadType, 96);
    EXPECT_EQ(FirstRtp(f.loop, audio2).payloadType, 26);
    second->CloseSilently();
    EXPECT_EQ(f.both->ReferenceCount(), 1u);
    EXPECT_TRUE(FirstRtp(f.loop, video).valid);

    push->CloseSilently();
    EXPECT_EQ(f.server->m_vReleasedSockets.size(), 4u);
    EXPECT_EQ(f.server->m_nClosedPushedSessions, 0);
    EXPECT_EQ(f.both->ReferenceCount(), 0u);

    // One that nobody keeps alive times out and tells the server.
    SocketAddress peer{};
    StrToSockAddr("127.0.0.2", &peer.sa);
    ASSERT_NE(f.server->CreatePushSession(f.h264, peer, 5010, 5012), nullptr);
    EXPECT_TRUE(f.loop.RunUntil([&] { return f.server->m_nClosedPushedSessions == 1; }));
    EXPECT_EQ(f.server->m_vReleasedSockets.size(), 5u);

    // A push that can set up no track fails visibly and leaves nothing behind.
    ServerMediaSession* broken = f.AddStream("broken", true, false);
    ServerMediaSubsessionIterator tracks(*broken);
    static_cast<CTestVideoSubsession*>(tracks.NextSubsession())->m_fFailSource = true;
    EXPECT_EQ(f.server->CreatePushSession(broken, Loopback4(), 5020, 5022), nullptr);
    EXPECT_EQ(broken->ReferenceCount(), 0u);
    EXPECT_EQ(f.server->m_nClosedPushedSessions, 1);
    EXPECT_TRUE(f.SessionsReleased(4));   // the four receivers
}

// ---- multicast and IPv6 ----

TEST(RTSPServer, MulticastTrackIsAnsweredWithItsGroup)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    SocketAddress group{};
    StrToSockAddr("239.255.42.2", &group.sa);
    Groupsock rtpGroup(f.loop.Env(), group, NetPort(7000), 7);
    Groupsock rtcpGroup(f.loop.Env(), group, NetPort(7001), 7);
    JPEGVideoRTPSink* sink = JPEGVideoRTPSink::createNew(f.loop.Env(), &rtpGroup);
    RTCPInstance* rtcp =
        RTCPInstance::createNew(f.loop.Env(), &rtcpGroup, 100, (const unsigned char*)"camera", sink, nullptr);
    ServerMediaSession* mcast = ServerMediaSession::createNew(f.loop.Env(), "mcast", "mcast", "group stream");
    mcast->AppendSubsession(PassiveServerMediaSubsession::createNew(*sink, rtcp));
    f.server->AddSession(mcast);

    CRawRtspClient c("127.0.0.1", f.port);
    std::string answer = c.Request(f.loop, Req("DESCRIBE", f.Url("mcast"), 1));
    EXPECT_NE(answer.find("m=video 7000 RTP/AVP 26\r\nc=IN IP4 239.255.42.2/7\r\na=control:trackID=1\r\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(WithoutDate(c.Request(f.loop, Req("SETUP", f.Url("mcast/trackID=1"), 2, UdpTransport(5000)))),
              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nDate: *\r\nTransport: RTP/AVP;multicast;destination=239.255.42.2;"
              "source=127.0.0.1;port=7000-7001;ttl=7\r\nSession: 1;timeout=45\r\n\r\n");
    answer = c.Request(f.loop, Req("PLAY", f.Url("mcast/"), 3));
    EXPECT_NE(answer.find("RTP-Info: url=" + f.Url("mcast") + "/trackID=1;seq="), std::string::npos) << answer;

    // Not over TCP.
    CRawRtspClient t("127.0.0.1", f.port);
    EXPECT_EQ(WithoutDate(t.Request(f.loop, Req("SETUP", f.Url("mcast/trackID=1"), 1,
                                                "Transport: RTP/AVP/TCP;unicast\r\n"))),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 1\r\nDate: *\r\n\r\n");
    EXPECT_TRUE(t.PeerClosed(f.loop));

    // Its viewer gives its reference back, so removing the stream closes it.
    EXPECT_EQ(mcast->ReferenceCount(), 1u);
    c.Request(f.loop, Req("TEARDOWN", f.Url("mcast/"), 4));
    EXPECT_TRUE(c.PeerClosed(f.loop));
    EXPECT_EQ(mcast->ReferenceCount(), 0u);
    std::string name = mcast->Name();
    f.server->RemoveSession(mcast);
    Medium* medium = nullptr;
    EXPECT_FALSE(Medium::FindByName(f.loop.Env(), name.c_str(), medium));
    Medium::CloseMedium(rtcp);
    Medium::CloseMedium(sink);
}

TEST(RTSPServer, IPv6ClientsGetIPv6Addresses)
{
    ORVIX_SERVER_TEST();
    CIPv6Sockets v6;
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("::1", f.port);
    ASSERT_TRUE(c.Connected());
    std::string url = "rtsp://[::1]:" + std::to_string(f.port) + "/h264";
    std::string answer = c.Request(f.loop, Req("DESCRIBE", url, 1));
    EXPECT_EQ(HeaderValue(answer, "Content-Base"), url + "/");
    EXPECT_NE(answer.find(" 1 IN IP6 2001:db8::1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("m=video 0 RTP/AVP 96\r\nc=IN IP6 ::\r\n"), std::string::npos) << answer;
    answer = c.Request(f.loop, Req("SETUP", url + "/trackID=1", 2, UdpTransport(5000)));
    EXPECT_NE(answer.find("Transport: RTP/AVP;unicast;destination=::1;source=::1;client_port=5000-5001;"),
              std::string::npos)
        << answer;

    // An IPv4 client of the IPv6 socket is shown as IPv4.
    CRawRtspClient c4("127.0.0.1", f.port);
    answer = c4.Request(f.loop, Req("DESCRIBE", f.Url("h264"), 1));
    EXPECT_EQ(HeaderValue(answer, "Content-Base"), f.Url("h264") + "/");
    EXPECT_NE(answer.find(" 1 IN IP4 192.0.2.1\r\n"), std::string::npos) << answer;
    answer = c4.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 2, UdpTransport(5002)));
    EXPECT_NE(answer.find("destination=127.0.0.1;source=127.0.0.1;"), std::string::npos) << answer;
}

TEST(RTSPServer, ChannelUrlsAddressTheStreamOfTheirEncoder)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    f.AddStream("Master-0", true, false);
    CRawRtspClient c("127.0.0.1", f.port);
    c.Request(f.loop, Req("SETUP", f.Url("Master-0/trackID=1"), 1, UdpTransport(5000)));
    std::string answer = c.Request(f.loop, Req("PLAY", f.Url("channels/1?x=1"), 2));
    EXPECT_NE(answer.find("RTP-Info: url=" + f.Url("Master-0") + "/trackID=1;seq="), std::string::npos) << answer;
    answer = c.Request(f.loop, Req("PLAY", f.Url("channels/2?x=1"), 3));
    EXPECT_EQ(WithoutDate(answer), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 3\r\nDate: *\r\n\r\n");
}

TEST(RTSPServer, AnswersAreTheSameInAnyLocale)
{
    ORVIX_SERVER_TEST();
    const char* comma = CommaLocale();
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma can be made here";
    ASSERT_NE(setlocale(LC_ALL, comma), nullptr);
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    c.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(5000)));
    std::string answer = c.Request(f.loop, Req("PLAY", f.Url("h264/"), 2, "Scale: 1.5\r\nRange: npt=2.5-\r\n"));
    EXPECT_NE(WithoutDate(answer).find("Date: *\r\nScale: 1.000000\r\nRange: npt=2.500-\r\n"), std::string::npos)
        << answer;
    setlocale(LC_ALL, "C");
}

TEST(RTSPServer, PortSearchEndsAtTheLastPort)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    ServerMediaSession* high = ServerMediaSession::createNew(f.loop.Env(), "high", "high", "high ports");
    CTestVideoSubsession* track = CTestVideoSubsession::createH264(f.loop.Env(), SyntheticH264(), 25, 0, 65532);
    high->AppendSubsession(track);
    f.server->AddSession(high);
    CUdpReceiver taken(AF_INET, 65534, "0.0.0.0");   // the last pair is busy
    ASSERT_GE(taken.Fd(), 0);

    CRawRtspClient c1("127.0.0.1", f.port), c2("127.0.0.1", f.port);
    EXPECT_NE(c1.Request(f.loop, Req("SETUP", f.Url("high"), 1, UdpTransport(5000))).find("server_port=65532-65533"),
              std::string::npos);
    EXPECT_EQ(WithoutDate(c2.Request(f.loop, Req("SETUP", f.Url("high"), 1, UdpTransport(5002)))),
              "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 1\r\nDate: *\r\n\r\n");
    EXPECT_TRUE(c2.PeerClosed(f.loop));
    EXPECT_EQ(high->ReferenceCount(), 1u);

    // A track that cannot make its source now is not found.
    track->m_fFailSource = true;
    CRawRtspClient c3("127.0.0.1", f.port);
    EXPECT_EQ(c3.Request(f.loop, Req("SETUP", f.Url("h264"), 1, UdpTransport(5004))).substr(0, 15), "RTSP/1.0 200 OK");
    CRawRtspClient c4("127.0.0.1", f.port);
    std::string answer = c4.Request(f.loop, Req("SETUP", f.Url("high"), 1, UdpTransport(5006)));
    EXPECT_EQ(WithoutDate(answer), "RTSP/1.0 404 Stream Not Found\r\nCSeq: 1\r\nDate: *\r\n\r\n");
}

TEST(RTSPServer, PlainServerRefusesEveryViewer)
{
    ORVIX_SERVER_TEST();
    CTestLoop loop;
    RTSPServer* server = RTSPServer::createNew(loop.Env(), NetPort(0));
    ASSERT_NE(server, nullptr);
    ServerMediaSession* s = ServerMediaSession::createNew(loop.Env(), "h264", "h264", "plain");
    s->AppendSubsession(CTestVideoSubsession::createH264(loop.Env(), SyntheticH264(), 25));
    server->AddSession(s);
    char* url = server->URLPrefix();
    EXPECT_EQ(std::string(url), "rtsp://[2001:db8::1]:" + std::to_string(server->Port().HostOrder()) + "/");
    delete[] url;

    CRawRtspClient c("127.0.0.1", server->Port().HostOrder());
    std::string realm, nonce;
    std::string answer = c.Request(loop, Req("DESCRIBE", "rtsp://127.0.0.1/h264", 1));
    EXPECT_TRUE(ParseChallenge(answer, realm, nonce)) << answer;
    EXPECT_TRUE(c.PeerClosed(loop));
    Medium::CloseMedium(server);
}

// ---- one connection, many requests ----

namespace {

bool AnswersOk(const std::string& answer, int cseq)
{
    std::string start = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    return answer.compare(0, start.size(), start) == 0;
}

} // namespace

// What every player does over TCP: PLAY, PAUSE, PLAY again (and PLAY while
// playing), each request alone and all in one segment, with one and with two
// interleaved tracks. Every answer comes in order and the frames go on.
TEST(RTSPServer, PauseAndPlayAgainOverTcp)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    for (const char* stream : {"h264", "both"}) {
        SCOPED_TRACE(stream);
        const int tracks = std::string(stream) == "both" ? 2 : 1;
        CRawRtspClient c("127.0.0.1", f.port);
        int cseq = 0;
        for (int track = 1; track <= tracks; ++track) {
            std::string answer = c.Request(f.loop, Req("SETUP", f.Url(std::string(stream) + "/trackID=" +
                                                                      std::to_string(track)),
                                                       ++cseq, "Transport: RTP/AVP/TCP;unicast\r\n"));
            ASSERT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
        }
        auto framesFlow = [&] {
            int before = c.m_nInterleavedFrames;
            return f.loop.RunUntil([&] {
                c.NextAnswer(f.loop, 1);
                return c.m_nInterleavedFrames >= before + 3;
            });
        };
        const std::string url = f.Url(std::string(stream) + "/");
        for (const char* method : {"PLAY", "PAUSE", "PLAY", "PLAY"}) {
            ++cseq;
            std::string answer = c.Request(f.loop, Req(method, url, cseq));
            ASSERT_TRUE(AnswersOk(answer, cseq)) << method << ": " << answer;
        }
        EXPECT_TRUE(framesFlow());

        // The same requests pipelined in one segment.
        std::string segment;
        for (const char* method : {"PAUSE", "PLAY", "PLAY", "PAUSE", "PLAY", "GET_PARAMETER"})
            segment += Req(method, url, ++cseq);
        c.Send(segment);
        for (int expected = cseq - 5; expected <= cseq; ++expected) {
            std::string answer = c.NextAnswer(f.loop);
            ASSERT_TRUE(AnswersOk(answer, expected)) << answer;
        }
        EXPECT_TRUE(framesFlow());
        ++cseq;
        EXPECT_EQ(WithoutDate(c.Request(f.loop, Req("TEARDOWN", url, cseq))),
                  "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nDate: *\r\n\r\n");
        EXPECT_TRUE(c.PeerClosed(f.loop));
    }
    EXPECT_TRUE(f.SessionsReleased());
}

// A player that meets RTP packets before a sender report times each track
// from its own first packet and shifts the track when a report comes; with
// tracks that began at different times that steps timestamps back. So every
// track of a new viewer, the first on a stream and one joining it, opens
// with a sender report, and only after the PLAY answer.
TEST(RTSPServer, EveryTrackOfANewViewerOpensWithASenderReport)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    const std::string url = f.Url("both/");
    std::vector<std::unique_ptr<CRawRtspClient>> viewers;   // the first still watches when the second comes
    for (int viewer = 1; viewer <= 2; ++viewer) {
        SCOPED_TRACE(viewer);
        viewers.emplace_back(new CRawRtspClient("127.0.0.1", f.port));
        CRawRtspClient& c = *viewers.back();
        std::string session;
        for (int track = 1; track <= 2; ++track) {
            const std::string channels = track == 1 ? "0-1" : "2-3";
            std::string answer =
                c.Request(f.loop, Req("SETUP", f.Url("both/trackID=" + std::to_string(track)), track,
                                      "Transport: RTP/AVP/TCP;unicast;interleaved=" + channels + "\r\n" +
                                          (session.empty() ? "" : "Session: " + session + "\r\n")));
            ASSERT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
            session = HeaderValue(answer, "Session").substr(0, HeaderValue(answer, "Session").find(';'));
        }
        c.Send(Req("PLAY", url, 3, "Session: " + session + "\r\n"));

        // Everything that came in order, until both tracks sent RTP.
        std::string stream;
        std::vector<CInterleavedItem> items;
        auto sent = [&](uint8_t channel) {
            for (const CInterleavedItem& item : items)
                if (item.isFrame && item.channel == channel) return true;
            return false;
        };
        ASSERT_TRUE(f.loop.RunUntil([&] {
            return !ReceiveAvailable(c.Fd(), stream) || !TakeInterleavedItems(stream, items) || (sent(0) && sent(2));
        }));
        ASSERT_TRUE(sent(0) && sent(2));
        ASSERT_FALSE(items[0].isFrame);
        EXPECT_TRUE(AnswersOk(items[0].bytes, 3)) << items[0].bytes;
        for (uint8_t rtp : {0, 2}) {
            SCOPED_TRACE((int)rtp);
            bool reported = false;
            for (const CInterleavedItem& item : items) {
                if (!item.isFrame) continue;
                if (item.channel == rtp + 1 && item.bytes.size() >= 28 && (uint8_t)item.bytes[1] == 200)
                    reported = true;
                if (item.channel == rtp) {
                    EXPECT_TRUE(reported) << "an RTP packet before any sender report";
                    break;
                }
            }
        }
    }
}

// Players send OPTIONS and DESCRIBE, or a keep-alive behind PLAY, in one
// segment; a body may come in a later segment than its header. Every
// complete request is answered, in order.
TEST(RTSPServer, PipelinedRequestsAreAnsweredInOrder)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient c("127.0.0.1", f.port);
    c.Send(Req("OPTIONS", f.Url("h264"), 1) + Req("DESCRIBE", f.Url("h264"), 2));
    std::string options = c.NextAnswer(f.loop), describe = c.NextAnswer(f.loop);
    EXPECT_TRUE(AnswersOk(options, 1)) << options;
    EXPECT_TRUE(AnswersOk(describe, 2)) << describe;
    EXPECT_NE(describe.find("m=video"), std::string::npos);

    CUdpReceiver rtp;
    c.Send(Req("SETUP", f.Url("h264/trackID=1"), 3, UdpTransport(rtp.Port())) + Req("PLAY", f.Url("h264/"), 4) +
           Req("GET_PARAMETER", f.Url("h264/"), 5));
    for (int cseq = 3; cseq <= 5; ++cseq) EXPECT_TRUE(AnswersOk(c.NextAnswer(f.loop), cseq)) << cseq;

    // SET_PARAMETER whose body arrives after its header, then the next request.
    const std::string body = "x-keepalive: 1\r\n";
    c.Send("SET_PARAMETER " + f.Url("h264/") + " RTSP/1.0\r\nCSeq: 6\r\nContent-Type: text/parameters\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(c.NextAnswer(f.loop, 200), "");
    c.Send(body + Req("OPTIONS", f.Url("h264"), 7));
    EXPECT_EQ(WithoutDate(c.NextAnswer(f.loop)), "RTSP/1.0 200 OK\r\nCSeq: 6\r\nDate: *\r\nSession: 1\r\n\r\n");
    EXPECT_TRUE(AnswersOk(c.NextAnswer(f.loop), 7));
}

// A client that sends DESCRIBE after DESCRIBE and never reads: its answers
// wait beside the loop, never in it, and once too many wait it is dropped,
// before it has been sent 768 KiB of them (a connection without a stream
// has a quarter MiB send buffer, which the kernel doubles, and some answers
// wait beside it). The viewer beside it keeps its stream, and a new viewer
// is answered.
TEST(RTSPServer, ClientThatDoesNotReadIsDroppedWithoutHoldingUpOthers)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CUdpReceiver rtp;
    CRawRtspClient viewer("127.0.0.1", f.port);
    const size_t answerSize = viewer.Request(f.loop, Req("DESCRIBE", f.Url("h264"), 1)).size();
    ASSERT_GT(answerSize, 0u);
    viewer.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(rtp.Port())));
    viewer.Request(f.loop, Req("PLAY", f.Url("h264/"), 2));
    ASSERT_TRUE(FirstRtp(f.loop, rtp).valid);

    // The flooder's receive buffer is small, and it reads nothing.
    int flooder = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(flooder, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(f.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(flooder, (struct sockaddr*)&to, sizeof(to)), 0);
    ASSERT_TRUE(f.loop.RunUntil([&] { return RTSPServer::CountRegisteredSessions() == 2; }));
    // One request at a time, each answered before the next comes.
    int cseq = 10, packets = 0;
    bool dropped = f.loop.RunUntil(
        [&] {
            std::string describe = Req("DESCRIBE", f.Url("h264"), ++cseq);
            send(flooder, describe.data(), describe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            packets += (int)DrainDatagrams(rtp.Fd()).size();
            return RTSPServer::CountRegisteredSessions() == 1;
        },
        10000);
    EXPECT_TRUE(dropped);
    EXPECT_LE((size_t)(cseq - 10) * answerSize, 768u * 1024) << cseq - 10 << " answers of " << answerSize << " bytes";
    EXPECT_GT(packets, 0);
    // It ends as a viewer whose connection failed.
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_READ_FAILURE));
    close(flooder);

    CRawRtspClient newcomer("127.0.0.1", f.port);
    EXPECT_EQ(newcomer.Request(f.loop, Req("OPTIONS", "*", 1)).substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_TRUE(FirstRtp(f.loop, rtp).valid);
    EXPECT_EQ(f.server->CountClientSessions(), 1);
}

// ---- bounds ----

// Connections are bounded. At the bound the connection idle longest without
// a stream makes room for a newcomer; when every connection has a stream,
// the newcomer is refused. Connections without a stream time out even from
// loopback, and none of their descriptors stays open.
TEST(RTSPServer, ConnectionsAreBoundedAndIdleOnesTimeOut)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    const unsigned bound = 8;
    f.server->SetConnectionLimits(bound, 1);
    CUdpReceiver rtp;
    f.baselineFds += 1;   // the receiver

    // A viewer plays while a hundred connections come and idle.
    CRawRtspClient viewer("127.0.0.1", f.port);
    viewer.Request(f.loop, Req("SETUP", f.Url("h264/trackID=1"), 1, UdpTransport(rtp.Port())));
    ASSERT_EQ(viewer.Request(f.loop, Req("PLAY", f.Url("h264/"), 2)).substr(0, 15), "RTSP/1.0 200 OK");
    std::vector<std::unique_ptr<CRawRtspClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(new CRawRtspClient("127.0.0.1", f.port));
        f.loop.RunFor(2);
    }
    ASSERT_TRUE(f.loop.RunUntil([&] { return f.server->ConnectionCount() == bound; }));
    // The server holds no more descriptors than its bound allows: the
    // connections kept and the viewer's two UDP sockets (besides its
    // listener; the client ends are this test's).
    int serverSide = CountOpenFds() - f.baselineFds - 1 - (1 + 100);
    EXPECT_LE(serverSide, (int)bound + 2);

    // A newcomer is answered: an idle connection made room.
    CRawRtspClient newcomer("127.0.0.1", f.port);
    EXPECT_EQ(newcomer.Request(f.loop, Req("OPTIONS", "*", 1)).substr(0, 15), "RTSP/1.0 200 OK");
    EXPECT_TRUE(FirstRtp(f.loop, rtp).valid);

    // After a second without requests, only the viewer's connection is left,
    // although every client is on loopback.
    EXPECT_TRUE(f.loop.RunUntil([&] { return f.server->ConnectionCount() == 1; }, 4000));
    EXPECT_TRUE(newcomer.PeerClosed(f.loop));
    for (auto& c : idle) EXPECT_TRUE(c->PeerClosed(f.loop, 100));
    idle.clear();
    newcomer.Close();
    EXPECT_TRUE(f.loop.RunUntil([&] { return CountOpenFds() == f.baselineFds + 1 + 2 + 2; }))
        << CountOpenFds() << " open, " << f.baselineFds << " at the start";

    // With every connection holding a stream, a newcomer is refused.
    f.server->SetConnectionLimits(1, 1);
    CRawRtspClient refused("127.0.0.1", f.port);
    EXPECT_TRUE(refused.PeerClosed(f.loop));
    EXPECT_EQ(f.server->ConnectionCount(), 1u);
    EXPECT_TRUE(f.server->SawEvent(RTSPServer::EVENT_VIEWER_LIMIT)) << "the refusal is logged";
    EXPECT_TRUE(FirstRtp(f.loop, rtp).valid);
}

// A viewer that sends requests and reads none of the answers is let go; the
// one line said about it names the viewer and why.
TEST(RTSPServer, AViewerThatReadsNoAnswerIsNamedOnceAndLetGo)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CRawRtspClient hog("127.0.0.1", f.port);
    ASSERT_TRUE(f.loop.RunUntil([&] { return f.server->ConnectionCount() == 1; }));
    const uint16_t port = LocalPort(hog);
    ASSERT_NE(port, 0);

    std::string block;
    for (int i = 0; i < 100; ++i) block += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    testing::internal::CaptureStdout();
    const bool letGo = FloodUntil(f.loop, hog, block, [&] { return f.server->ConnectionCount() == 0; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(letGo);
    const std::string line = "RTSP answer to viewer 127.0.0.1 port " + std::to_string(port) +
                             " (session 1) not sent: the viewer reads none of its answers\n";
    EXPECT_EQ(out, line);
}

// ---- calls from other threads ----

namespace {

// A track that notes the threads that build, close and delete its streams.
class CThreadNotingSubsession : public CTestVideoSubsession {
public:
    CThreadNotingSubsession(UsageEnvironment& env, std::mutex& mutex, std::vector<std::thread::id>& threads)
        : CTestVideoSubsession(env, true, SyntheticH264(), 25, 0, 6970), m_mutex(mutex), m_threads(threads)
    {
    }
    ~CThreadNotingSubsession() override { Note(); }

protected:
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override
    {
        Note();
        return CTestVideoSubsession::MakeSource(sessionId, estimatedKbps);
    }
    void CloseSource(FramedSource* source) override
    {
        Note();
        CTestVideoSubsession::CloseSource(source);
    }

private:
    void Note()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.push_back(std::this_thread::get_id());
    }
    std::mutex& m_mutex;
    std::vector<std::thread::id>& m_threads;
};

} // namespace

// The stream service's message thread and the SIP code enter the stream
// table and the pushed sessions from threads of their own while the loop
// runs: the work is done on the loop's thread all the same.
TEST(RTSPServer, StreamTableAndPushedSessionsAreWorkedOnTheLoop)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    ServerMediaSession* stream = ServerMediaSession::createNew(f.loop.Env(), "call", "call", "pushed");
    stream->AppendSubsession(new CThreadNotingSubsession(f.loop.Env(), mutex, threads));
    const std::string streamName = stream->Name();
    CUdpReceiver video;
    std::atomic<bool> finished{false};
    int sockets[4] = {-1, -1, -1, -1}, socketCount = -1;
    bool found = false;
    std::thread worker;
    // Started from the running loop, so that the worker's calls meet it running.
    f.loop.Scheduler().PostCall([&] {
        worker = std::thread([&] {
            f.server->AddSession(stream);
            found = f.server->FindSessionByName("call") == stream && f.server->FindSession("call") == stream;
            RTSPServer::RTSPClientSession* push =
                f.server->CreatePushSession(stream, Loopback4(), video.Port(), (uint16_t)(video.Port() + 2));
            if (push) {
                socketCount = push->GetStreamSocks(sockets, 4);
                push->StartStreams();
                RTSPServer::RTSPClientSession::TouchLiveness(push);
                usleep(200000);
                push->CloseSilently();
            }
            f.server->RemoveSessionByName("call");
            f.server->CloseAllViewerSessions();
            finished = true;
        });
    });
    ASSERT_TRUE(f.loop.RunUntil([&] { return finished.load(); }, 10000));
    worker.join();
    EXPECT_TRUE(found);
    EXPECT_EQ(socketCount, 1);
    EXPECT_GE(sockets[0], 0);
    EXPECT_FALSE(DrainDatagrams(video.Fd()).empty());
    Medium* gone = nullptr;
    EXPECT_FALSE(Medium::FindByName(f.loop.Env(), streamName.c_str(), gone));
    // Made, closed and deleted: three notes at least, all from this thread.
    ASSERT_GE(threads.size(), 3u);
    for (const std::thread::id& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

namespace {

// H.264 whose frames tell their number: an SPS and a PPS before each key
// frame, then one slice of sliceSize bytes that repeat the frame's number.
CFrameList NumberedH264(int frames, int gop, size_t sliceSize)
{
    const CFrameList parameterSets = SyntheticH264();
    auto nals = std::make_shared<std::vector<CTestFrame>>();
    for (int i = 0; i < frames; ++i) {
        if (i % gop == 0) {
            nals->push_back((*parameterSets)[0]);
            nals->push_back((*parameterSets)[1]);
        }
        CTestFrame slice;
        slice.data.assign(sliceSize, (uint8_t)i);
        slice.data[0] = i % gop == 0 ? 0x65 : 0x41;
        nals->push_back(slice);
    }
    return nals;
}

ServerMediaSession* AddSharedStream(CServerFixture& f, const char* name, const CFrameList& nals, int fps)
{
    ServerMediaSession* s = ServerMediaSession::createNew(f.loop.Env(), name, name, "test stream");
    s->AppendSubsession(CTestVideoSubsession::createH264(f.loop.Env(), nals, fps, 1));
    f.server->AddSession(s);
    return s;
}

uint16_t SeqOf(const std::string& rtp)
{
    return (uint16_t)((uint8_t)rtp[2] << 8 | (uint8_t)rtp[3]);
}

// The type of the NAL unit an RTP packet begins: of the unit it carries
// whole, or of a FU-A's first fragment; 0 when it begins none.
int BeginsNalType(const std::string& rtp)
{
    const size_t header = 12 + 4 * ((uint8_t)rtp[0] & 0x0F);
    if (rtp.size() <= header + 1) return 0;
    const int type = rtp[header] & 0x1F;
    if (type != 28) return type;
    return (rtp[header + 1] & 0x80) ? rtp[header + 1] & 0x1F : 0;
}

bool BeginsKeyFrame(const std::string& rtp)
{
    const int type = BeginsNalType(rtp);
    return type == 7 || type == 5;
}

// A viewer of a stream's H.264 track over TCP (channels 0 and 1) that takes
// apart what it reads.
class CTcpViewer {
public:
    CTcpViewer(CServerFixture& f, const std::string& stream) : m_client("127.0.0.1", f.port)
    {
        std::string answer = m_client.Request(f.loop, Req("SETUP", f.Url(stream + "/trackID=1"), 1,
                                                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        std::string session = HeaderValue(answer, "Session");
        m_client.Send(Req("PLAY", f.Url(stream + "/"), 2, "Session: " + session.substr(0, session.find(';')) + "\r\n"));
    }
    int Fd() const { return m_client.Fd(); }
    CRawRtspClient& Client() { return m_client; }
    // Reads what is there; false when the connection ended or went out of step.
    bool Read() { return ReceiveAvailable(Fd(), m_strStream) && TakeInterleavedItems(m_strStream, items); }
    bool Played() const { return !items.empty() && !items[0].isFrame && AnswersOk(items[0].bytes, 2); }
    // The RTP packets so far.
    std::vector<std::string> Rtp() const
    {
        std::vector<std::string> rtp;
        for (const CInterleavedItem& item : items)
            if (item.isFrame && item.channel == 0) rtp.push_back(item.bytes);
        return rtp;
    }

    std::vector<CInterleavedItem> items;

private:
    CRawRtspClient m_client;
    std::string m_strStream;
};

// The server's end of a client's TCP connection.
int ServerEndOf(int clientFd)
{
    struct sockaddr_storage local, peer, a, b;
    socklen_t n = sizeof(local);
    if (getsockname(clientFd, (struct sockaddr*)&local, &n) != 0) return -1;
    n = sizeof(peer);
    if (getpeername(clientFd, (struct sockaddr*)&peer, &n) != 0) return -1;
    for (int fd = 0; fd < 4096; ++fd) {
        socklen_t na = sizeof(a), nb = sizeof(b);
        if (fd == clientFd || getsockname(fd, (struct sockaddr*)&a, &na) != 0 ||
            getpeername(fd, (struct sockaddr*)&b, &nb) != 0)
            continue;
        if (memcmp(&a, &peer, na) == 0 && memcmp(&b, &local, nb) == 0) return fd;
    }
    return -1;
}

} // namespace

// A viewer that stops reading holds up nobody: the others get every packet
// of the shared stream in order, what waits for the stalled one stays
// bounded, and once it reads again it goes on at a key frame.
TEST(RTSPServer, StalledViewerIsBoundedAndTheOthersGetEveryPacket)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    // 3 MB/s: a connection nobody reads is full within a fraction of a second.
    AddSharedStream(f, "big", NumberedH264(40, 10, 30000), 100);
    std::vector<std::unique_ptr<CTcpViewer>> viewers;
    for (int i = 0; i < 3; ++i) viewers.emplace_back(new CTcpViewer(f, "big"));
    CTcpViewer& stalled = *viewers[2];
    ASSERT_TRUE(f.loop.RunUntil([&] {
        for (auto& v : viewers) EXPECT_TRUE(v->Read());
        return stalled.Played();
    }));
    const int serverEnd = ServerEndOf(stalled.Fd());
    ASSERT_GE(serverEnd, 0);

    unsigned mostWaiting = 0;
    f.loop.RunUntil(
        [&] {
            for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(viewers[i]->Read());
            SocketDescriptor* d = SocketDescriptor::Lookup(f.loop.Env(), serverEnd, false);
            if (d != nullptr && d->PendingOutput() > mostWaiting) mostWaiting = d->PendingOutput();
            return false;
        },
        2000);
    SocketDescriptor* d = SocketDescriptor::Lookup(f.loop.Env(), serverEnd, false);
    ASSERT_NE(d, nullptr);
    EXPECT_GT(d->DroppedPackets(), 0u) << "the stalled viewer was never full";
    EXPECT_LE(mostWaiting, (unsigned)SocketDescriptor::MAX_RUN_SIZE);

    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::string> rtp = viewers[i]->Rtp();
        ASSERT_GT(rtp.size(), 100u);
        EXPECT_TRUE(BeginsKeyFrame(rtp[0]));
        for (size_t k = 1; k < rtp.size(); ++k) ASSERT_EQ(SeqOf(rtp[k]), (uint16_t)(SeqOf(rtp[k - 1]) + 1)) << k;
    }

    // The stalled viewer reads again: what it missed is a gap, and what
    // follows the gap begins at a key frame.
    f.loop.RunUntil(
        [&] {
            EXPECT_TRUE(stalled.Read());
            return false;
        },
        1000);
    const std::vector<std::string> rtp = stalled.Rtp();
    size_t gap = 0;
    for (size_t k = 1; k < rtp.size() && gap == 0; ++k)
        if (SeqOf(rtp[k]) != (uint16_t)(SeqOf(rtp[k - 1]) + 1)) gap = k;
    ASSERT_GT(gap, 0u) << "no packet was left out";
    EXPECT_TRUE(BeginsKeyFrame(rtp[gap])) << "packet " << gap << " after the gap";
    EXPECT_GT(rtp.size(), gap + 10) << "the viewer did not go on";
}

// A viewer that joins a running shared stream begins at a key frame: its
// first RTP packet starts an SPS or an IDR picture, over TCP and over UDP.
TEST(RTSPServer, ViewerJoiningARunningStreamBeginsAtAKeyFrame)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    AddSharedStream(f, "gop", NumberedH264(50, 25, 300), 50);   // a key frame every half second
    CTcpViewer first(f, "gop");
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        // Into the group of pictures that runs now.
        size_t seen = first.Rtp().size();
        ASSERT_TRUE(f.loop.RunUntil([&] {
            EXPECT_TRUE(first.Read());
            const std::vector<std::string> rtp = first.Rtp();
            return rtp.size() > seen + 5 && !BeginsKeyFrame(rtp.back()) && !BeginsKeyFrame(rtp[rtp.size() - 2]);
        }));
        std::string rtp;
        if (tcp) {
            CTcpViewer late(f, "gop");
            ASSERT_TRUE(f.loop.RunUntil([&] {
                EXPECT_TRUE(first.Read());
                EXPECT_TRUE(late.Read());
                return !late.Rtp().empty();
            }));
            rtp = late.Rtp()[0];
        } else {
            CUdpReceiver receiver;
            CRawRtspClient c("127.0.0.1", f.port);
            std::string answer = c.Request(f.loop, Req("SETUP", f.Url("gop/trackID=1"), 1, UdpTransport(receiver.Port())));
            std::string session = HeaderValue(answer, "Session");
            ASSERT_TRUE(AnswersOk(c.Request(f.loop, Req("PLAY", f.Url("gop/"), 2,
                                                        "Session: " + session.substr(0, session.find(';')) + "\r\n")),
                                  2));
            ASSERT_TRUE(f.loop.RunUntil([&] {
                EXPECT_TRUE(first.Read());
                rtp = receiver.Receive(0);
                return !rtp.empty();
            }));
        }
        EXPECT_TRUE(BeginsKeyFrame(rtp)) << "begins NAL unit type " << BeginsNalType(rtp);
        EXPECT_TRUE(f.loop.RunUntil([&] { return first.Read() && RTSPServer::CountRegisteredSessions() == 1; }));
    }
}

namespace {

// A live H.264 source whose NAL units the test hands over, each with the
// capture time it carries (none: the time it is read). A read completes at
// once while units wait (a camera's queue that filled while the loop was
// busy), else as soon as the test queues one.
class CHandFedH264 : public CTestH264Framer {
public:
    explicit CHandFedH264(UsageEnvironment& env) : CTestH264Framer(env) {}

    void Queue(const CTestFrame& nal)
    {
        m_queue.push_back(nal);
        if (IsCurrentlyAwaitingData() && m_nPendingTask == 0)
            m_nPendingTask = Env().Scheduler().AddDelayedTask(0, DeliverS, this);
    }
    // A key frame (SPS, PPS and an IDR slice) or one P slice; of the key
    // frame the units from `from` to before `to`.
    void QueueFrame(bool key, struct timeval captured, size_t from = 0, size_t to = 3)
    {
        const CFrameList nals = SyntheticH264();
        if (!key) from = 3, to = 4;
        for (size_t i = from; i < to; ++i) {
            CTestFrame nal = (*nals)[i];
            nal.pts = captured;
            nal.endsAccessUnit = i >= 2;
            Queue(nal);
        }
    }
    // Every unit handed over has been read.
    bool Drained() const { return m_queue.empty() && m_nPendingTask == 0; }

protected:
    void doGetNextFrame() override
    {
        if (!m_queue.empty()) Deliver();
    }
    void StopDelivery() override
    {
        Env().Scheduler().RemoveDelayedTask(m_nPendingTask);
        m_nPendingTask = 0;
    }

private:
    static void DeliverS(void* self)
    {
        ((CHandFedH264*)self)->m_nPendingTask = 0;
        ((CHandFedH264*)self)->Deliver();
    }
    void Deliver()
    {
        m_current = m_queue.front();
        m_queue.pop_front();
        m_pCurrent = &m_current;
        m_uFrameSize = m_current.data.size() < m_uMaxSize ? (unsigned)m_current.data.size() : m_uMaxSize;
        m_uNumTruncatedBytes = (unsigned)m_current.data.size() - m_uFrameSize;
        memcpy(m_pTo, m_current.data.data(), m_uFrameSize);
        m_tvPresentationTime = m_current.pts;
        if (m_tvPresentationTime.tv_sec == 0) gettimeofday(&m_tvPresentationTime, nullptr);
        FramedSource::DeliverFrame(this);
    }

    std::deque<CTestFrame> m_queue;
    CTestFrame m_current;
};

// An H.264 track over the hand-fed source; the source of the latest stream
// while it is open.
class CHandFedSubsession : public CTestVideoSubsession {
public:
    CHandFedSubsession(UsageEnvironment& env, int sharedStream)
        : CTestVideoSubsession(env, true, SyntheticH264(), 25, sharedStream, 6970)
    {
    }
    CHandFedH264* m_pSource = nullptr;

protected:
    FramedSource* MakeSource(unsigned, unsigned& estimatedKbps) override
    {
        estimatedKbps = 500;
        m_pSource = new CHandFedH264(Env());
        return m_pSource;
    }
    void CloseSource(FramedSource* source) override
    {
        if (source == m_pSource) m_pSource = nullptr;
        CTestVideoSubsession::CloseSource(source);
    }
};

CHandFedSubsession* AddHandFedStream(CServerFixture& f, const char* name, int sharedStream)
{
    ServerMediaSession* s = ServerMediaSession::createNew(f.loop.Env(), name, name, "test stream");
    CHandFedSubsession* track = new CHandFedSubsession(f.loop.Env(), sharedStream);
    s->AppendSubsession(track);
    f.server->AddSession(s);
    return track;
}

struct timeval WallNow()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

uint32_t TimestampOf(const std::string& rtp)
{
    return rtp.size() < 8 ? 0 : Be32((const uint8_t*)rtp.data() + 4);
}

uint32_t RtptimeOf(const std::string& answer)
{
    const std::string info = HeaderValue(answer, "RTP-Info");
    const size_t at = info.find(";rtptime=");
    return at == std::string::npos ? 0 : (uint32_t)std::stoul(info.substr(at + 9));
}

// The seq of the answer's RTP-Info; -1 when it gives none.
int RtpInfoSeqOf(const std::string& answer)
{
    const std::string info = HeaderValue(answer, "RTP-Info");
    const size_t at = info.find(";seq=");
    return at == std::string::npos ? -1 : (int)std::stoul(info.substr(at + 5));
}

} // namespace

// A viewer that joins a shared stream while a key frame captured before it
// joined is half sent and another one waits in the source begins at the
// first key frame stamped at or after the rtptime it is told, with the seq
// it is told, over TCP and UDP, after its answer; the viewer already there
// gets every frame, on a timeline that never goes back.
TEST(RTSPServer, AViewerJoiningASharedStreamBeginsAtItsRtptime)
{
    ORVIX_SERVER_TEST();
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        CServerFixture f;
        ASSERT_NE(f.server, nullptr);
        CHandFedSubsession* track = AddHandFedStream(f, "fed", 1);
        CTcpViewer first(f, "fed");
        ASSERT_TRUE(f.loop.RunUntil([&] { return first.Read() && first.Played() && track->m_pSource; }));
        CHandFedH264& source = *track->m_pSource;
        source.QueueFrame(true, WallNow());
        ASSERT_TRUE(f.loop.RunUntil([&] { return first.Read() && first.Rtp().size() == 3; }));

        // The SPS and PPS of a key frame captured now are sent, its slice is still to come.
        const struct timeval before = WallNow();
        source.QueueFrame(true, before, 0, 2);
        ASSERT_TRUE(f.loop.RunUntil([&] { return first.Read() && source.Drained(); }));

        std::unique_ptr<CTcpViewer> late;
        std::unique_ptr<CUdpReceiver> receiver;
        std::unique_ptr<CRawRtspClient> client;
        uint32_t rtptime = 0;
        int seq = -1;
        if (tcp) {
            late.reset(new CTcpViewer(f, "fed"));
            ASSERT_TRUE(f.loop.RunUntil([&] { return first.Read() && late->Read() && late->Played(); }));
            rtptime = RtptimeOf(late->items[0].bytes);
            seq = RtpInfoSeqOf(late->items[0].bytes);
        } else {
            receiver.reset(new CUdpReceiver);
            client.reset(new CRawRtspClient("127.0.0.1", f.port));
            const std::string setup =
                client->Request(f.loop, Req("SETUP", f.Url("fed/trackID=1"), 1, UdpTransport(receiver->Port())));
            const std::string session = HeaderValue(setup, "Session");
            const std::string play = client->Request(
                f.loop, Req("PLAY", f.Url("fed/"), 2, "Session: " + session.substr(0, session.find(';')) + "\r\n"));
            ASSERT_TRUE(AnswersOk(play, 2)) << play;
            rtptime = RtptimeOf(play);
            seq = RtpInfoSeqOf(play);
        }
        ASSERT_NE(rtptime, 0u);

        // The rest of that key frame, a whole one captured before the viewer
        // joined, and one captured after.
        source.QueueFrame(true, before, 2, 3);
        source.QueueFrame(true, before);
        source.QueueFrame(true, WallNow());
        std::vector<std::string> rtp;
        ASSERT_TRUE(f.loop.RunUntil([&] {
            EXPECT_TRUE(first.Read());
            if (tcp) {
                EXPECT_TRUE(late->Read());
                rtp = late->Rtp();
            } else {
                for (const CBytes& d : DrainDatagrams(receiver->Fd())) rtp.emplace_back(d.begin(), d.end());
            }
            return first.Rtp().size() == 12 && !rtp.empty();
        }));
        EXPECT_GE((int32_t)(TimestampOf(rtp[0]) - rtptime), 0)
            << "the first packet is " << (int32_t)(rtptime - TimestampOf(rtp[0])) << " ticks before rtptime";
        EXPECT_EQ(SeqOf(rtp[0]), seq);
        EXPECT_EQ(BeginsNalType(rtp[0]), 7);
        EXPECT_EQ(TimestampOf(rtp[0]), TimestampOf(first.Rtp().back()));
        const std::vector<std::string> all = first.Rtp();
        for (size_t i = 1; i < all.size(); ++i) EXPECT_GE((int32_t)(TimestampOf(all[i]) - TimestampOf(all[i - 1])), 0);
    }
}

namespace {

// A viewer of the H.264 track of a stream over TCP (channels 0 and 1) or
// UDP that has set it up and plays once told.
class CJoiner {
public:
    CJoiner(CServerFixture& f, const std::string& stream, bool tcp)
        : m_client("127.0.0.1", f.port), m_strStream(stream)
    {
        if (!tcp) m_pReceiver.reset(new CUdpReceiver);
        const std::string transport =
            tcp ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" : UdpTransport(m_pReceiver->Port());
        const std::string answer = m_client.Request(f.loop, Req("SETUP", f.Url(stream + "/trackID=1"), 1, transport));
        m_strSession = HeaderValue(answer, "Session").substr(0, HeaderValue(answer, "Session").find(';'));
    }
    void Play(CServerFixture& f)
    {
        m_client.Send(Req("PLAY", f.Url(m_strStream + "/"), 2, "Session: " + m_strSession + "\r\n"));
    }
    // Reads what is there; false when the connection ended or went out of step.
    bool Read()
    {
        std::vector<CInterleavedItem> items;
        if (!ReceiveAvailable(m_client.Fd(), m_strIn) || !TakeInterleavedItems(m_strIn, items)) return false;
        for (const CInterleavedItem& item : items) {
            if (!item.isFrame && answer.empty()) answer = item.bytes;
            if (item.isFrame && item.channel == 0) rtp.push_back(item.bytes);
        }
        if (m_pReceiver)
            for (const CBytes& d : DrainDatagrams(m_pReceiver->Fd()))
                // A report to a neighbour's RTCP port is no RTP packet.
                if (d.size() >= 2 && (d[1] < 200 || d[1] > 204)) rtp.emplace_back(d.begin(), d.end());
        return true;
    }

    std::string answer;              // to PLAY
    std::vector<std::string> rtp;    // the RTP packets so far

private:
    CRawRtspClient m_client;
    std::unique_ptr<CUdpReceiver> m_pReceiver;
    std::string m_strStream, m_strSession, m_strIn;
};

} // namespace

// Viewers that join a running shared stream at once, over TCP and UDP, in
// the middle of a group of pictures and beside a viewer that plays: each
// one's first RTP packet carries the seq its PLAY answer gives, at the key
// frame it begins at, and the packets after it follow on; the viewer that
// plays gets every packet as before.
TEST(RTSPServer, ViewersJoiningARunningStreamBeginAtTheSeqTheyAreTold)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    f.server->m_nMaxViewers = 20;
    AddSharedStream(f, "gop", NumberedH264(50, 25, 300), 50);   // a key frame every half second
    CTcpViewer first(f, "gop");
    std::vector<std::unique_ptr<CJoiner>> joiners;
    for (int i = 0; i < 16; ++i) joiners.emplace_back(new CJoiner(f, "gop", i % 2 == 0));
    ASSERT_TRUE(f.loop.RunUntil([&] {
        EXPECT_TRUE(first.Read());
        const std::vector<std::string> rtp = first.Rtp();
        return rtp.size() > 5 && !BeginsKeyFrame(rtp.back()) && !BeginsKeyFrame(rtp[rtp.size() - 2]);
    }));
    for (auto& j : joiners) j->Play(f);
    ASSERT_TRUE(f.loop.RunUntil([&] {
        EXPECT_TRUE(first.Read());
        bool begun = true;
        for (auto& j : joiners) {
            EXPECT_TRUE(j->Read());
            begun = begun && j->rtp.size() >= 5;
        }
        return begun;
    }));
    for (size_t i = 0; i < joiners.size(); ++i) {
        const CJoiner& j = *joiners[i];
        SCOPED_TRACE(std::to_string(i) + (i % 2 == 0 ? " TCP" : " UDP"));
        ASSERT_TRUE(AnswersOk(j.answer, 2)) << j.answer;
        EXPECT_EQ(SeqOf(j.rtp[0]), RtpInfoSeqOf(j.answer)) << j.answer;
        EXPECT_TRUE(BeginsKeyFrame(j.rtp[0])) << "begins NAL unit type " << BeginsNalType(j.rtp[0]);
        for (size_t k = 1; k < j.rtp.size(); ++k) EXPECT_EQ(SeqOf(j.rtp[k]), (uint16_t)(SeqOf(j.rtp[0]) + k)) << k;
    }
    const std::vector<std::string> rtp = first.Rtp();
    for (size_t k = 1; k < rtp.size(); ++k) ASSERT_EQ(SeqOf(rtp[k]), (uint16_t)(SeqOf(rtp[k - 1]) + 1)) << k;
}

// A viewer that plays again after a pause gets nothing before the answer
// to that PLAY, even when its source hands frames over at once, and begins
// at a key frame at or after the rtptime it is told.
TEST(RTSPServer, PlayAfterPauseSendsNothingBeforeItsAnswer)
{
    ORVIX_SERVER_TEST();
    CServerFixture f;
    ASSERT_NE(f.server, nullptr);
    CHandFedSubsession* track = AddHandFedStream(f, "fed", 0);
    CTcpViewer viewer(f, "fed");
    ASSERT_TRUE(f.loop.RunUntil([&] { return viewer.Read() && viewer.Played() && track->m_pSource; }));
    track->m_pSource->QueueFrame(true, WallNow());
    ASSERT_TRUE(f.loop.RunUntil([&] { return viewer.Read() && viewer.Rtp().size() == 3; }));
    const std::string session = HeaderValue(viewer.items[0].bytes, "Session");
    const std::string sessionLine = "Session: " + session.substr(0, session.find(';')) + "\r\n";
    CRawRtspClient& c = viewer.Client();
    // The answers and the RTP packets after the first count items, without
    // the reports of channel 1.
    auto after = [&](size_t count) {
        std::vector<CInterleavedItem> seen;
        for (size_t i = count; i < viewer.items.size(); ++i)
            if (!viewer.items[i].isFrame || viewer.items[i].channel == 0) seen.push_back(viewer.items[i]);
        return seen;
    };
    size_t count = viewer.items.size();
    c.Send(Req("PAUSE", f.Url("fed/"), 3, sessionLine));
    ASSERT_TRUE(f.loop.RunUntil([&] { return viewer.Read() && !after(count).empty(); }));
    ASSERT_TRUE(AnswersOk(after(count)[0].bytes, 3)) << after(count)[0].bytes;
    count = viewer.items.size();

    // Stamped when it is read: the PLAY reads it at once.
    track->m_pSource->QueueFrame(true, {0, 0});
    c.Send(Req("PLAY", f.Url("fed/"), 4, sessionLine));
    ASSERT_TRUE(f.loop.RunUntil([&] { return viewer.Read() && !after(count).empty(); }));
    ASSERT_FALSE(after(count)[0].isFrame) << "a packet before the answer to PLAY";
    ASSERT_TRUE(AnswersOk(after(count)[0].bytes, 4)) << after(count)[0].bytes;
    const uint32_t rtptime = RtptimeOf(after(count)[0].bytes);

    track->m_pSource->QueueFrame(true, WallNow());
    ASSERT_TRUE(f.loop.RunUntil([&] { return viewer.Read() && after(count).size() > 1; }));
    const CInterleavedItem next = after(count)[1];
    ASSERT_TRUE(next.isFrame);
    EXPECT_EQ(BeginsNalType(next.bytes), 7);
    EXPECT_GE((int32_t)(TimestampOf(next.bytes) - rtptime), 0);
}
