// The RTSP client: URL parsing; answers of every shape from a scripted peer
// (interleaved data and server requests before the answer, oversized
// answers and headers, challenges); and whole sessions against the
// project's own server and GStreamer's RTSP server: OPTIONS, DESCRIBE with
// the digest retry, SETUP over UDP and TCP, PLAY, the frames received and
// compared with what was sent, TEARDOWN.

#include "ClientTestUtil.h"
#include "EngineTestUtil.h"
#include "RtspTestServer.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include "engine/Base64.h"
#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSource.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/ServerMediaSession.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// These credentials serve the scripted challenges, the project's own server and the GStreamer
// script. The tests that compute a digest or a Base64 value start from the same two strings, so a
// change here also needs the literal "viewer:s3cret pass" and its length changed in the Basic
// test.
const char kUser[] = "viewer";
const char kPassword[] = "s3cret pass";

} // namespace

// ---- URL parsing ----

TEST(RTSPClient, ParsesUrls)
{
    CEngine<> e;
    SocketAddress address{};
    uint16_t port = 0;
    const char* suffix = nullptr;
    // The suffix keeps its leading slash, so host, port and suffix together cover everything after
    // the scheme.
    ASSERT_TRUE(RTSPClient::ParseRTSPURL(e.Env(), "rtsp://127.0.0.1:8554/cam/Master-0", address, port, &suffix));
    EXPECT_EQ(port, 8554);
    EXPECT_EQ(address.sa.sa_family, AF_INET);
    EXPECT_STREQ(AddrToText(address), "127.0.0.1");
    EXPECT_STREQ(suffix, "/cam/Master-0");
    // The scheme matches in capitals too, and "user:pw@" is stepped over to reach the host.
    // Without a port the default 554 applies, and a URL that ends at the host yields an empty
    // suffix, not null.
    ASSERT_TRUE(RTSPClient::ParseRTSPURL(e.Env(), "RTSP://user:pw@127.0.0.1", address, port, &suffix));
    EXPECT_EQ(port, 554);
    EXPECT_STREQ(suffix, "");

    // Each failure is told apart by its result text. Port 0 and 65536 sit just outside the valid
    // range 1 to 65535; the twenty-digit port is too large even for 64 bits, so an overflowing
    // conversion must not wrap round into a valid number.
    struct Case {
        std::string url;
        const char* message;
    } cases[] = {
        {"http://127.0.0.1/x", "URL is not of the form \"rtsp://\""},
        {"rtsp://" + std::string(100, 'h') + "/x", "URL is too long"},
        {"rtsp://127.0.0.1:/x", "No port number follows ':'"},
        {"rtsp://127.0.0.1:0/x", "Bad port number"},
        {"rtsp://127.0.0.1:65536/x", "Bad port number"},
        {"rtsp://127.0.0.1:99999999999999999999/x", "Bad port number"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(RTSPClient::ParseRTSPURL(e.Env(), c.url.c_str(), address, port)) << c.url;
        EXPECT_STREQ(e.Env().ResultText(), c.message) << c.url;
    }

    // The IPv6 parser takes no environment, so a failure shows only in its return value and leaves
    // no message to compare.
    ASSERT_TRUE(RTSPClient::parseRTSPURL6("rtsp://[::1]:8554/live", address, port, &suffix));
    EXPECT_EQ(address.sa.sa_family, AF_INET6);
    EXPECT_EQ(port, 8554);
    EXPECT_STREQ(suffix, "/live");
    ASSERT_TRUE(RTSPClient::parseRTSPURL6("rtsp://[2001:db8::5]", address, port, &suffix));
    EXPECT_EQ(port, 554);
    // The list covers an empty URL, the wrong scheme, an unclosed bracket, non-hex digits, text
    // after the bracket that is neither ':' nor '/', port 0, and an IPv4 host without brackets.
    for (const char* bad : {"", "http://[::1]/x", "rtsp://[::1/x", "rtsp://[zz::g]/x", "rtsp://[::1]x",
                            "rtsp://[::1]:0/x", "rtsp://127.0.0.1/x"})
        EXPECT_FALSE(RTSPClient::parseRTSPURL6(bad, address, port)) << bad;

    char* user = nullptr;
    char* password = nullptr;
    // The split is at the first colon, so "me:my:pw" gives the user "me" and the password "my:pw".
    // Both strings come back as arrays that the caller must release with delete[].
    ASSERT_TRUE(RTSPClient::ParseUserPassword("rtsp://me:my:pw@127.0.0.1/x", user, password));
    EXPECT_STREQ(user, "me");
    EXPECT_STREQ(password, "my:pw");
    delete[] user;
    delete[] password;
    // A user without a colon succeeds with an empty password, and both results are released as
    // before.
    ASSERT_TRUE(RTSPClient::ParseUserPassword("rtsp://me@127.0.0.1/x", user, password));
    EXPECT_STREQ(user, "me");
    EXPECT_STREQ(password, "");
    delete[] user;
    delete[] password;
    // An '@' after the first slash belongs to the path, so this URL holds no credentials and the
    // call reports false.
    EXPECT_FALSE(RTSPClient::ParseUserPassword("rtsp://127.0.0.1/x@y", user, password));
}

TEST(RTSPClient, UserAgentAndLookupByName)
{
    CEngine<> e;
    // The application name given here is put in front of the library's own product string, which
    // then moves into parentheses; without a name the product string stands alone.
    RTSPClient* named = RTSPClient::createNew(e.Env(), 0, "viewer");
    EXPECT_STREQ(named->UserAgentHeader(), "User-Agent: viewer (TALVERA Streaming Media v2008.12.19)\r\n");
    RTSPClient* plain = RTSPClient::createNew(e.Env());
    EXPECT_STREQ(plain->UserAgentHeader(), "User-Agent: TALVERA Streaming Media v2008.12.19\r\n");
    // SetUserAgent replaces the whole value of the header, product string included.
    plain->SetUserAgent("probe/1.0");
    EXPECT_STREQ(plain->UserAgentHeader(), "User-Agent: probe/1.0\r\n");
    RTSPClient* found = nullptr;
    // Clients are found through their environment by the name Name() returns, and the lookup hands
    // back the same object, not a second one.
    EXPECT_TRUE(RTSPClient::FindClientByName(e.Env(), named->Name(), found));
    EXPECT_EQ(found, named);
    Medium::CloseMedium(named);
    Medium::CloseMedium(plain);
}

// ---- a scripted peer ----

namespace {

// A loopback TCP peer that answers each request of one connection with the
// next scripted reply (raw bytes), recording the requests; a reply of ""
// closes the connection at once after the reply before it.
class CScriptedPeer {
public:
    // The thread starts last, when the socket is listening and m_uPort is known. Url() can
    // therefore be used as soon as the constructor returns, and a client that connects before
    // Serve() reaches accept() waits in the backlog.
    explicit CScriptedPeer(std::vector<std::string> replies) : m_vReplies(std::move(replies))
    {
        m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one at bind(); getsockname() then reads
        // back which one it was.
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(m_nListen, (struct sockaddr*)&a, sizeof(a));
        listen(m_nListen, 1);
        getsockname(m_nListen, (struct sockaddr*)&a, &len);
        m_uPort = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The join waits for Serve(), which may be blocked in recv() until the client's end closes.
    // Tests with a longer dialogue declare the peer before the client, so that on an early return
    // from a failed assertion the client is destroyed first.
    ~CScriptedPeer()
    {
        // Closing the descriptor alone would not wake a thread blocked in accept(); on Linux the
        // shutdown does, so the join below also returns when no client ever connected.
        shutdown(m_nListen, SHUT_RDWR);
        close(m_nListen);
        m_thread.join();
    }
    std::string Url(const std::string& path = "stream") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_uPort) + "/" + path;
    }
    // The requests received, in order (complete after the peer is gone).
    std::vector<std::string> m_vRequests;

private:
    // Runs on the peer's thread and serves a single connection in lockstep: read one message,
    // record it, send one reply. Whatever ends with an empty line counts as a message, an answer
    // from the client included, and so uses up a scripted reply.
    void Serve()
    {
        int fd = accept(m_nListen, nullptr, nullptr);
        if (fd < 0) return;
        for (const std::string& reply : m_vReplies) {
            if (reply.empty()) break;
            std::string request;
            char c;
            // Reading single bytes keeps the peer from taking anything beyond the empty line, so a
            // body or the next request stays in the socket. If the connection ends early only this
            // inner loop stops; what arrived so far is still recorded.
            while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
                if (recv(fd, &c, 1, 0) != 1) break;
                request += c;
            }
            // A body announced by the request follows its header.
            size_t at = request.find("Content-length: ");
            // The search depends on the exact spelling the client sends, with a small 'l'. The
            // name, colon and space are 16 characters, hence the offset at which the number
            // starts.
            if (at != std::string::npos) {
                int length = atoi(request.c_str() + at + 16);
                for (int i = 0; i < length && recv(fd, &c, 1, 0) == 1; ++i) request += c;
            }
            m_vRequests.push_back(request);
            // MSG_NOSIGNAL turns a write to a connection the client has already closed into an
            // error return; otherwise SIGPIPE would end the whole test program.
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        close(fd);
    }

    std::vector<std::string> m_vReplies;
    int m_nListen;
    uint16_t m_uPort = 0;
    std::thread m_thread;
};

// A client in an environment of its own, closed at the end.
struct CClientFixture {
    CClientFixture() : client(RTSPClient::createNew(engine.Env(), 0, "tester")) {}
    ~CClientFixture() { Medium::CloseMedium(client); }
    const char* Result() { return engine.Env().ResultText(); }
    // The engine must stay declared before the client: members are built in this order, and the
    // client is created from the engine's environment. The destructor closes the client in its
    // body, while the engine still exists.
    CEngine<> engine;
    RTSPClient* client;
};

// Builds one interleaved frame: '$', the channel, the payload length as two bytes with the high
// one first, then the payload. A size of 300 is 0x012C and goes out as the bytes 01 2C.
std::string Frame(uint8_t channel, size_t size)
{
    std::string f = "$";
    f += (char)channel;
    f += (char)(size >> 8);
    f += (char)(size & 0xFF);
    return f + std::string(size, '\x80');
}

} // namespace

TEST(RTSPClient, SkipsInterleavedDataAndRefusesServerRequests)
{
    // The first reply holds no answer to OPTIONS, only stray line ends, two frames and a request
    // from the server. The client's refusal of that request is the second message the peer reads,
    // and it releases the second reply with the real answer. A client that ignored the server's
    // request would wait in vain.
    CScriptedPeer peer({"\r\n" + Frame(1, 300) + "\r\n" + Frame(0, 5) +
                            "GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 77\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP\r\n\r\n"});
    CClientFixture f;
    char* methods = f.client->SendOptionsCmd(peer.Url().c_str());
    ASSERT_NE(methods, nullptr) << f.Result();
    EXPECT_STREQ(methods, "OPTIONS, DESCRIBE, SETUP");
    delete[] methods;
    f.client->Close();
    ASSERT_GE(peer.m_vRequests.size(), 2u);
    // The compared length is "OPTIONS " with 8 characters, the URL, and " RTSP/1.0" with its line
    // end, 11 characters.
    EXPECT_EQ(peer.m_vRequests[0].substr(0, 8 + peer.Url().size() + 11), "OPTIONS " + peer.Url() + " RTSP/1.0\r\n");
    EXPECT_NE(peer.m_vRequests[0].find("User-Agent: tester (TALVERA Streaming Media v2008.12.19)\r\n"),
              std::string::npos);
    // The refusal must carry the server's own CSeq, 77, not a number from the client's sequence.
    EXPECT_EQ(peer.m_vRequests[1], "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 77\r\n\r\n");
}

// Answers that do not fit, or do not add up, fail the request; nothing is
// written past the client's buffer (the sanitizer watches).
TEST(RTSPClient, OversizedAndBrokenAnswersFail)
{
    // The first two cases announce or send more than the client can hold. "Content-Length: 50" is
    // followed by only five bytes, and "5x" must not pass as 5. The last three lack the closing
    // empty line, a numeric status code and a success code.
    struct Case {
        std::string reply;
        const char* message;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nX-Filler: " + std::string(25000, 'x') + "\r\n\r\n", "RTSP response was truncated"},
        {"RTSP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\nv=0\r\n", "RTSP response was truncated"},
        {"RTSP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nshort", "RTSP response was truncated"},
        {"RTSP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nv=0\r\n", "RTSP response was truncated"},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "We received a response not ending with <CR><LF><CR><LF>"},
        {"RTSP/1.0 abc\r\n\r\n", "no response code in line: \"RTSP/1.0 abc\""},
        {"RTSP/1.0 404 Not Found\r\n\r\n", "DESCRIBE: cannot handle response: RTSP/1.0 404 Not Found"},
    };
    for (const Case& c : cases) {
        // The peer closes after its one reply, so a client still waiting for the rest of a short
        // answer sees the end of the stream and can fail rather than block.
        CScriptedPeer peer({c.reply, ""});
        CClientFixture f;
        char* sdp = f.client->DescribeURL(peer.Url().c_str());
        EXPECT_EQ(sdp, nullptr);
        EXPECT_STREQ(f.Result(), c.message) << c.reply.substr(0, 60);
        // The pointer is null unless the expectation above has failed, and delete[] on null does
        // nothing.
        delete[] sdp;
        f.client->Close();
    }
}

TEST(RTSPClient, DescribeRetriesWithTheDigestChallenge)
{
    // The realm is just over 3000 characters long and must come back whole in the Authorization
    // header; a shortened realm would also change the digest.
    const std::string realm = "camera realm " + std::string(3000, 'r');
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    const std::string sdp = "v=0\r\ns=scripted\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:t1\r\n";
    // The six replies answer, in order, DESCRIBE, its retry, SETUP, PLAY, the parameter request
    // and TEARDOWN. The 401 offers Basic before Digest, so the client has to look past the first
    // challenge. The 12000-character session and the padded Transport line test long header
    // values.
    CScriptedPeer peer({"RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"other\"\r\n"
                        "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1/base/\r\nContent-Length: " +
                            std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
                        "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + std::string(12000, 's') +
                            ";timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5;destination=" +
                            std::string(4000, 'd') + "\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nRange: npt=2.5-10\r\nScale: 2.000\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 6\r\n\r\nvalue\n",
                        "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"});
    CClientFixture f;
    std::string url = peer.Url();
    char* description = f.client->DescribeWithPassword(url.c_str(), kUser, kPassword);
    ASSERT_NE(description, nullptr) << f.Result();
    EXPECT_EQ(std::string(description), sdp);
    // Content-Base takes the place of the request URL as the base for later requests. It names no
    // port, yet those requests still reach this peer, since they go over the connection already
    // open.
    EXPECT_STREQ(f.client->BaseURL(), "rtsp://127.0.0.1/base/");

    MediaSession* session = MediaSession::createNew(f.engine.Env(), description);
    delete[] description;
    ASSERT_NE(session, nullptr);
    MediaSubsessionIterator iter(*session);
    MediaSubsession* track = iter.Next();
    // The second argument is false for receiving and true for sending, as in the RECORD test; the
    // third asks for RTP inside the RTSP connection instead of UDP.
    ASSERT_TRUE(f.client->SetupMediaSubsession(*track, false, true)) << f.Result();
    // The identifier ends at the semicolon; ";timeout=60" is split off and shows up in
    // SessionTimeoutParameter().
    EXPECT_EQ(std::string(track->SessionId()), std::string(12000, 's'));
    EXPECT_EQ(f.client->SessionTimeoutParameter(), 60u);
    // The client asked for channels 0-1 and the server answered 4-5. The server's choice is the
    // one that counts.
    EXPECT_EQ(track->RtpChannelId(), 4);
    EXPECT_EQ(track->RtcpChannelId(), 5);
    // The start of 2.5 goes out as "npt=2.500-" with an open end. Start, end and scale are then
    // read from the answer, so the range "2.5-10" gives 2.5 and 10.
    ASSERT_TRUE(f.client->PlayMediaSession(*session, 2.5)) << f.Result();
    EXPECT_DOUBLE_EQ(session->PlayStartTime(), 2.5);
    EXPECT_DOUBLE_EQ(session->PlayEndTime(), 10.0);
    EXPECT_FLOAT_EQ(session->Scale(), 2.0f);
    char* value = nullptr;
    // The value is the body as received, its newline included, in an array the caller deletes.
    ASSERT_TRUE(f.client->GetMediaSessionParameter(*session, "position", value)) << f.Result();
    EXPECT_STREQ(value, "value\n");
    delete[] value;
    ASSERT_TRUE(f.client->TeardownMediaSession(*session)) << f.Result();
    // A successful TEARDOWN clears the track's session identifier.
    EXPECT_EQ(track->SessionId(), nullptr);
    Medium::CloseMedium(session);
    f.client->Close();

    // One recorded request per scripted reply: the client neither repeated a request nor sent one
    // beyond the six.
    ASSERT_EQ(peer.m_vRequests.size(), 6u);
    // The first DESCRIBE goes out without credentials although they were given, because the realm
    // and nonce are known only from the challenge.
    EXPECT_EQ(peer.m_vRequests[0].find("Authorization:"), std::string::npos);
    std::string expected = "Authorization: Digest username=\"viewer\", realm=\"" + realm + "\", nonce=\"" + nonce +
                           "\", uri=\"" + url + "\", response=\"" +
                           DigestFor(kUser, kPassword, realm, nonce, "DESCRIBE", url) + "\"\r\n";
    EXPECT_NE(peer.m_vRequests[1].find(expected), std::string::npos) << peer.m_vRequests[1].substr(0, 200);
    EXPECT_NE(peer.m_vRequests[1].find("Accept: application/sdp\r\n"), std::string::npos);
    // The later requests carry the credentials that worked, for their own URL.
    EXPECT_EQ(peer.m_vRequests[2].substr(0, 43), "SETUP rtsp://127.0.0.1/base/t1 RTSP/1.0\r\nTr");
    EXPECT_NE(peer.m_vRequests[2].find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos);
    // The digest covers the method and the URL, so the response from DESCRIBE cannot be reused; it
    // is computed again for "SETUP" and the track's URL, which is the base followed by the control
    // name "t1".
    EXPECT_NE(peer.m_vRequests[2].find(DigestFor(kUser, kPassword, realm, nonce, "SETUP",
                                                 "rtsp://127.0.0.1/base/t1")),
              std::string::npos);
    // PLAY addresses the whole session, so its URL is the base without a track name.
    EXPECT_NE(peer.m_vRequests[3].find("PLAY rtsp://127.0.0.1/base/ RTSP/1.0\r\n"), std::string::npos);
    EXPECT_NE(peer.m_vRequests[3].find("Session: " + std::string(12000, 's') + "\r\n"), std::string::npos);
    EXPECT_NE(peer.m_vRequests[3].find("Range: npt=2.500-\r\n"), std::string::npos);
    // The body is the parameter name and a line end, 8 + 2 = 10 bytes.
    EXPECT_NE(peer.m_vRequests[4].find("Content-length: 10\r\n\r\nposition\r\n"), std::string::npos);
    EXPECT_EQ(peer.m_vRequests[5].substr(0, 9), "TEARDOWN ");
}

// During interleaved play the media reader may have taken the start of a
// frame; its rest, '$' bytes inside it included, comes before the answer.
TEST(RTSPClient, FindsTheAnswerBehindTheRestOfAFrame)
{
    std::string tail = "\x11\x22$\x00\xFF\xFFRTSP\x80$\x07\x00\x10";
    // 0x24 is '$', so this run looks like the start of a frame at every byte. Read as a header,
    // four of these bytes would announce 0x2424 = 9252 bytes of payload and swallow the answer
    // behind them.
    tail += std::string(40, '\x24');
    CScriptedPeer peer({"RTSP/1.0 200 OK\r\nSession: 42\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                        tail + Frame(1, 20) + "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 42\r\n\r\n"});
    CClientFixture f;
    // The connection is opened directly, with no DESCRIBE, so the peer's first reply answers the
    // SETUP.
    ASSERT_EQ(f.client->openConnectionFromURL(peer.Url().c_str(), nullptr), 1);
    // Payload type 26 is the static number for JPEG, so the description needs no rtpmap line.
    MediaSession* session = MediaSession::createNew(f.engine.Env(), "v=0\r\nm=video 0 RTP/AVP 26\r\n");
    MediaSubsessionIterator iter(*session);
    ASSERT_TRUE(f.client->SetupMediaSubsession(*iter.Next(), false, true)) << f.Result();
    EXPECT_TRUE(f.client->PlayMediaSession(*session)) << f.Result();
    Medium::CloseMedium(session);
    f.client->Close();
}

TEST(RTSPClient, BasicChallengeAndMissingSession)
{
    // After the Basic challenge comes a description of zero length, which must still be returned
    // as a non-null string. The last reply accepts the SETUP but gives no Session header, without
    // which later requests could not name the session.
    CScriptedPeer peer({"RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"});
    CClientFixture f;
    char* sdp = f.client->DescribeWithPassword(peer.Url().c_str(), kUser, kPassword);
    ASSERT_NE(sdp, nullptr) << f.Result();
    delete[] sdp;
    MediaSession* session = MediaSession::createNew(f.engine.Env(), "v=0\r\nm=video 0 RTP/AVP 26\r\n");
    MediaSubsessionIterator iter(*session);
    EXPECT_FALSE(f.client->SetupMediaSubsession(*iter.Next(), false, true));
    EXPECT_STREQ(f.Result(), "\"Session:\" header is missing in the response");
    Medium::CloseMedium(session);
    f.client->Close();
    ASSERT_EQ(peer.m_vRequests.size(), 3u);
    // The encoded text is the user, a colon and the password: 6 + 1 + 11 = 18 bytes, without the
    // terminating zero.
    char* encoded = Base64EncodeBytes((const unsigned char*)"viewer:s3cret pass", 18);
    EXPECT_NE(peer.m_vRequests[1].find(std::string("Authorization: Basic ") + encoded + "\r\n"), std::string::npos);
    delete[] encoded;
}

// A server port or channel that does not fit its field fails the SETUP
// instead of being cut to another number.
TEST(RTSPClient, OutOfRangeTransportFailsTheSetup)
{
    // Cut to 16 bits, port 70000 would become 4464; cut to 8 bits, channel 300 would become 44.
    // Both look valid, so the error would go unnoticed without this check.
    const char* transports[] = {"RTP/AVP;unicast;client_port=5000-5001;server_port=70000-70001",
                                "RTP/AVP/TCP;unicast;interleaved=300-301"};
    for (const char* transport : transports) {
        CScriptedPeer peer({std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 12\r\nTransport: ") + transport +
                            "\r\n\r\n"});
        CClientFixture f;
        ASSERT_EQ(f.client->openConnectionFromURL(peer.Url().c_str(), nullptr), 1) << f.Result();
        MediaSession* session = MediaSession::createNew(f.engine.Env(), "v=0\r\nm=video 0 RTP/AVP 26\r\n");
        MediaSubsessionIterator iter(*session);
        MediaSubsession* track = iter.Next();
        ASSERT_TRUE(track->OpenTrack());
        // The transport asked for matches the one in the reply, so only the number out of range
        // can be the reason for the refusal.
        EXPECT_FALSE(f.client->SetupMediaSubsession(*track, false, strstr(transport, "TCP") != nullptr));
        EXPECT_EQ(std::string(f.Result()), std::string("SETUP: cannot handle response: ") + transport);
        Medium::CloseMedium(session);
        f.client->Close();
    }
}

// Pushing: ANNOUNCE with the digest retry, SETUP for sending, RECORD.
TEST(RTSPClient, AnnounceSetupForRecordAndRecord)
{
    const std::string nonce = "fedcba9876543210fedcba9876543210";
    const std::string sdp = "v=0\r\ns=push\r\nm=video 0 RTP/AVP 26\r\na=control:streamid=0\r\n";
    // The four replies answer ANNOUNCE, its retry with credentials, SETUP and RECORD.
    CScriptedPeer peer({"RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"push\", nonce=\"" + nonce +
                            "\"\r\n\r\n",
                        "RTSP/1.0 200 OK\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nSession: 7;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;"
                        "mode=record\r\n\r\n",
                        "RTSP/1.0 200 OK\r\nSession: 7\r\n\r\n"});
    CClientFixture f;
    std::string url = peer.Url("push");
    ASSERT_TRUE(f.client->AnnounceWithPassword(url.c_str(), sdp.c_str(), kUser, kPassword)) << f.Result();
    MediaSession* session = MediaSession::createNew(f.engine.Env(), sdp.c_str());
    MediaSubsessionIterator iter(*session);
    MediaSubsession* track = iter.Next();
    // With the second argument true the track is set up for sending, which adds "mode=record" to
    // the Transport header checked below.
    ASSERT_TRUE(f.client->SetupMediaSubsession(*track, true, true)) << f.Result();
    ASSERT_TRUE(f.client->RecordMediaSubsession(*track)) << f.Result();
    Medium::CloseMedium(session);
    f.client->Close();

    ASSERT_EQ(peer.m_vRequests.size(), 4u);
    std::string body = "Content-length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    EXPECT_NE(peer.m_vRequests[0].find("Content-Type: application/sdp\r\n"), std::string::npos);
    // The description is already in the first ANNOUNCE, the one that gets challenged, and its
    // announced length must match the text exactly.
    EXPECT_NE(peer.m_vRequests[0].find(body), std::string::npos);
    EXPECT_NE(peer.m_vRequests[1].find(DigestFor(kUser, kPassword, "push", nonce, "ANNOUNCE", url)), std::string::npos);
    // No reply carries a Content-Base, so the track's URL is the announced URL, a slash and the
    // control name.
    EXPECT_NE(peer.m_vRequests[2].find("SETUP " + url + "/streamid=0 RTSP/1.0\r\n"), std::string::npos);
    EXPECT_NE(peer.m_vRequests[2].find("Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=0-1\r\n"),
              std::string::npos);
    EXPECT_NE(peer.m_vRequests[3].find("RECORD " + url + "/streamid=0 RTSP/1.0\r\n"), std::string::npos);
    // Only "7" is sent back as the session; the ";timeout=30" from the SETUP answer is not part of
    // it.
    EXPECT_NE(peer.m_vRequests[3].find("Session: 7\r\nRange: npt=0-\r\n"), std::string::npos);
}

TEST(RTSPClient, RequestsNeedAConnectionAndASession)
{
    CClientFixture f;
    MediaSession* session = MediaSession::createNew(f.engine.Env(), "v=0\r\nm=video 0 RTP/AVP 26\r\n");
    // No connection has been opened and no SETUP done, so these three calls must fail by their
    // return value.
    EXPECT_FALSE(f.client->PlayMediaSession(*session));
    EXPECT_FALSE(f.client->TeardownMediaSession(*session));
    MediaSubsessionIterator iter(*session);
    EXPECT_FALSE(f.client->SetupMediaSubsession(*iter.Next()));
    Medium::CloseMedium(session);

    // Nothing listens on this port.
    uint16_t port = FreeTcpPort();
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
    // openConnectionFromURL returns 1 on success, as the tests above require, and 0 when the
    // connection fails. ConnectionAttemptFailed() keeps the outcome, and a second attempt on the
    // same client fails in the same way.
    EXPECT_EQ(f.client->openConnectionFromURL(url.c_str(), nullptr, 2), 0);
    EXPECT_TRUE(f.client->ConnectionAttemptFailed());
    EXPECT_EQ(f.client->openConnectionFromURL(url.c_str(), nullptr), 0);

    // Tunnelling in HTTP is not available.
    CScriptedPeer peer({""});
    RTSPClient* tunnel = RTSPClient::createNew(f.engine.Env(), 0, nullptr, 1);
    EXPECT_EQ(tunnel->openConnectionFromURL(peer.Url().c_str(), nullptr), 0);
    Medium::CloseMedium(tunnel);
}

// ---- whole sessions against real servers ----

namespace {

// Closes the client at the end of its scope.
struct CClientDeleter {
    void operator()(RTSPClient* client) const { Medium::CloseMedium(client); }
};
// The client is a Medium and is given up through CloseMedium, not delete, hence the deleter of its
// own.
typedef std::unique_ptr<RTSPClient, CClientDeleter> CClientHolder;

// Plays one track of a session through the client until enough frames came.
struct CPlayback {
    // The calls must come in the order Setup, PlayUntil, Teardown, each only if the one before it
    // succeeded: Setup creates the session and track, and PlayUntil creates the collector that
    // Teardown and Frames() use. The loop and client are borrowed and must outlive this object.
    CPlayback(CTestLoop& loop, RTSPClient* client) : m_loop(loop), m_pClient(client) {}
    ~CPlayback()
    {
        // The collector reads from the track's source, which belongs to the session, so it has to
        // stop before the session is closed. It is null when the test ended before PlayUntil got
        // that far.
        if (m_pCollector) m_pCollector->Stop();
        Medium::CloseMedium(m_pSession);
    }

    // DESCRIBE (with the password when given), then SETUP of the first track.
    bool Setup(const std::string& url, bool tcp, const char* user = nullptr, const char* password = nullptr)
    {
        char* sdp = user != nullptr ? m_pClient->DescribeWithPassword(url.c_str(), user, password)
                                    : m_pClient->DescribeURL(url.c_str());
        if (sdp == nullptr) return false;
        m_strSdp = sdp;
        delete[] sdp;
        m_pSession = MediaSession::createNew(m_loop.Env(), m_strSdp.c_str());
        if (m_pSession == nullptr) return false;
        MediaSubsessionIterator iter(*m_pSession);
        m_pTrack = iter.Next();
        // The track is opened before SETUP, so that its read source is there for the collector
        // later.
        if (m_pTrack == nullptr || !m_pTrack->OpenTrack()) return false;
        return m_pClient->SetupMediaSubsession(*m_pTrack, false, tcp);
    }
    bool PlayUntil(size_t frames, int capMs = 8000)
    {
        if (!m_pClient->PlayMediaSession(*m_pSession)) return false;
        // The collector starts only after the server has accepted PLAY.
        m_pCollector = std::make_unique<CFrameCollector>(m_pTrack->ReadSource());
        m_pCollector->Start();
        // Frames arrive while the loop runs. The result is false if the wanted number has not come
        // within capMs, and more than that number may have been collected when it is true.
        return m_loop.RunUntil([&] { return m_pCollector->m_vFrames.size() >= frames; }, capMs);
    }
    bool Teardown()
    {
        // Reading ends before the request goes out; the destructor later calls Stop() a second
        // time.
        m_pCollector->Stop();
        return m_pClient->TeardownMediaSession(*m_pSession);
    }
    const std::vector<CBytes>& Frames() const { return m_pCollector->m_vFrames; }

    CTestLoop& m_loop;
    RTSPClient* m_pClient;
    std::string m_strSdp;
    MediaSession* m_pSession = nullptr;
    MediaSubsession* m_pTrack = nullptr;
    std::unique_ptr<CFrameCollector> m_pCollector;
};

// Checks that the received units follow the sent list cyclically from
// wherever they started, skipping parameter sets a server repeats.
::testing::AssertionResult FollowsCyclically(const std::vector<CBytes>& got, const std::vector<CBytes>& sent)
{
    // The low five bits of the first byte are the H.264 unit type. Types below 6 carry picture
    // data, while 6, 7 and 8 are SEI and the parameter sets: 0x65 gives 5 and is kept, 0x67 gives
    // 7 and is dropped. Units must not be empty, since the first byte is read unchecked.
    std::vector<CBytes> slices;
    for (const CBytes& nal : sent)
        if ((nal[0] & 0x1F) < 6) slices.push_back(nal);
    // A start equal to the number of slices means that no position has been found yet.
    size_t start = slices.size();
    size_t k = 0;
    size_t checked = 0;
    for (const CBytes& nal : got) {
        if ((nal[0] & 0x1F) >= 6) continue;
        const CBytes& unit = nal;
        // The first slice received fixes the position. If nothing was sent, the search finds no
        // match and the function returns here, before the modulo below could divide by zero.
        if (start == slices.size()) {
            for (size_t i = 0; i < slices.size(); ++i)
                if (slices[i] == unit) {
                    start = k = i;
                    break;
                }
            if (start == slices.size()) return ::testing::AssertionFailure() << "a unit that was never sent";
        }
        // From the starting point on, every slice must match in order. With 10 slices sent and a
        // start at 8, the comparison runs 8, 9, 0, 1 and so on; a lost or doubled unit shows up as
        // a difference.
        if (!(slices[k % slices.size()] == unit))
            return ::testing::AssertionFailure() << "unit " << checked << " differs from sent unit "
                                                 << k % slices.size();
        ++k;
        ++checked;
    }
    // Without this check a stream of nothing but parameter sets would pass with no comparison
    // made.
    if (checked == 0) return ::testing::AssertionFailure() << "no slices received";
    return ::testing::AssertionSuccess();
}

// The project's server in a child process: "h264" and "jpeg" streams of
// prepared frames behind digest authentication.
uint16_t ProjectServer(UsageEnvironment& env, CFrameList h264, CFrameList jpeg)
{
    UserAuthenticationDatabase* db = new UserAuthenticationDatabase();
    db->AddUser(kUser, kPassword);
    CTestStreamServer* server = CTestStreamServer::createNew(env, db);
    // Port 0 stands for failure; the test checks for it before it builds a URL.
    if (server == nullptr) return 0;
    ServerMediaSession* h = ServerMediaSession::createNew(env, "h264", "h264", "synthetic");
    h->AppendSubsession(CTestVideoSubsession::createH264(env, h264, 25));
    server->AddSession(h);
    ServerMediaSession* j = ServerMediaSession::createNew(env, "jpeg", "jpeg", "synthetic");
    j->AppendSubsession(CTestVideoSubsession::createJpeg(env, jpeg, 25));
    server->AddSession(j);
    // The server is asked for its port in host order, which is the form the URL needs.
    return server->Port().HostOrder();
}

std::vector<CBytes> DataOf(const CFrameList& frames)
{
    std::vector<CBytes> out;
    for (const CTestFrame& f : *frames) out.push_back(f.data);
    return out;
}

} // namespace

TEST(RTSPClient, FullSessionWithTheProjectsServer)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    // The frames are prepared before the child starts, so the server and the comparison below work
    // from the same lists.
    CFrameList h264 = SyntheticH264(), jpeg = SyntheticJpeg();
    CChildServer server([&](UsageEnvironment& env) { return ProjectServer(env, h264, jpeg); });
    ASSERT_NE(server.Port(), 0);
    std::string base = "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/";

    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        CTestLoop loop;
        // The holder is declared after the loop, so the client is closed while its environment
        // still exists. Setting RTSP_VERBOSE in the environment turns on the client's output.
        CClientHolder client(RTSPClient::createNew(loop.Env(), getenv("RTSP_VERBOSE") ? 1 : 0, "tester"));
        {
            char* methods = client->SendOptionsCmd((base + "h264").c_str());
            ASSERT_NE(methods, nullptr) << loop.Env().ResultText();
            EXPECT_NE(std::string(methods).find("DESCRIBE"), std::string::npos);
            delete[] methods;

            // Without credentials the server challenges; with them the retry passes.
            Authenticator none;
            // An empty Authenticator gives the client nothing to retry with, so the 401 remains
            // the result. The challenge is still stored in it, which the nonce check confirms.
            char* refused = client->DescribeURL((base + "h264").c_str(), &none);
            EXPECT_EQ(refused, nullptr);
            EXPECT_NE(std::string(loop.Env().ResultText()).find("401"), std::string::npos);
            EXPECT_NE(none.Nonce(), nullptr);

            {
                // The inner scope closes this session and its collector before the same client
                // starts on the JPEG stream.
                CPlayback play(loop, client.get());
                ASSERT_TRUE(play.Setup(base + "h264", tcp, kUser, kPassword)) << loop.Env().ResultText();
                EXPECT_STREQ(play.m_pTrack->CodecName(), "H264");
                ASSERT_TRUE(play.PlayUntil(12)) << loop.Env().ResultText();
                EXPECT_TRUE(FollowsCyclically(play.Frames(), DataOf(h264)));
                EXPECT_TRUE(play.Teardown()) << loop.Env().ResultText();
            }

            // The JPEG stream: the server closed the connection with the
            // session, so the client connects again.
            CPlayback jpegPlay(loop, client.get());
            ASSERT_TRUE(jpegPlay.Setup(base + "jpeg", tcp, kUser, kPassword)) << loop.Env().ResultText();
            ASSERT_TRUE(jpegPlay.PlayUntil(3)) << loop.Env().ResultText();
            // RTP carries JPEG without the file's own headers, which the receiver rebuilds, so
            // only the scan data can be compared. Each frame received is expected to equal the
            // first prepared one.
            for (const CBytes& frame : jpegPlay.Frames()) EXPECT_TRUE(JpegScanData(frame) == (*jpeg)[0].data);
            EXPECT_TRUE(jpegPlay.Teardown()) << loop.Env().ResultText();
        }
    }
}

namespace {

// GStreamer's RTSP server through Debian's Python bindings: "/h264" plays an
// H.264 file, "/jpeg" a numbered series of JPEG files, both behind digest
// authentication.
const char kGstServer[] = R"(
import sys, gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
gi.require_version('GstRtsp', '1.0')
from gi.repository import Gst, GstRtspServer, GstRtsp, GLib
Gst.init(None)
port, h264, jpegs, count, user, password = sys.argv[1:7]
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service(port)
auth = GstRtspServer.RTSPAuth()
auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
token = GstRtspServer.RTSPToken()
token.set_string('media.factory.role', user)
auth.add_digest(user, password, token)
server.set_auth(auth)
def factory(launch):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(launch)
    f.add_role_from_structure(Gst.Structure.new_from_string(
        user + ', media.factory.access=(boolean)true, media.factory.construct=(boolean)true'))
    return f
mounts = server.get_mount_points()
mounts.add_factory('/h264', factory(
    '( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 mtu=1200 )' % h264))
mounts.add_factory('/jpeg', factory(
    '( multifilesrc location=%s start-index=1 stop-index=%s loop=true caps="image/jpeg,framerate=10/1" '
    '! jpegparse ! rtpjpegpay name=pay0 pt=26 mtu=1200 )' % (jpegs, count)))
server.attach(None)
print('ready', flush=True)
GLib.MainLoop().run()
)";

} // namespace

TEST(RTSPClient, FullSessionWithGStreamersServer)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    // The fixed interpreter path is checked because the same path is started below.
    if (!HaveProgram("ffmpeg") || access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg and python3 are needed (./test.sh installs them)";
    CTestRoot root;
    std::string dir = root.Dir();
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before Python reads it.
    std::ofstream(dir + "/server.py") << kGstServer;
    std::string h264 = dir + "/clip.h264";
    // Fifty frames make two seconds of video with a key frame at least every ten. Without B-frames
    // the coded order equals the display order.
    ASSERT_EQ(CPeerProcess({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-frames:v", "50", "-c:v", "libx264", "-g", "10", "-bf",
                            "0", "-pix_fmt", "yuv420p", "-f", "h264", h264},
                           dir + "/make.log")
                  .Wait(),
              0);
    // The Huffman tables are not sent in RTP, and the receiver assumes the standard ones, so the
    // encoder must use them too. The files are numbered frame1.jpg to frame4.jpg, which fits the
    // script's start index of 1 and the count of 4 passed to it.
    ASSERT_EQ(CPeerProcess({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=10", "-frames:v", "4", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p",
                            "-huffman", "default", "-q:v", "5", dir + "/frame%d.jpg"},
                           dir + "/make2.log")
                  .Wait(),
              0);
    // The list still contains parameter sets and SEI units; FollowsCyclically leaves them out on
    // both sides.
    std::vector<CBytes> sentNals = NalUnits(ReadFileBytes(h264));
    std::vector<CBytes> sentScans;
    for (int i = 1; i <= 4; ++i) sentScans.push_back(JpegScanData(ReadFileBytes(dir + "/frame" + std::to_string(i) + ".jpg")));

    uint16_t port = FreeTcpPort();
    // The six arguments after the script follow the order in which it unpacks sys.argv. The "%d"
    // in the JPEG path stays as it is, because GStreamer fills in the number.
    CPeerProcess gst({"/usr/bin/python3", dir + "/server.py", std::to_string(port), h264, dir + "/frame%d.jpg", "4",
                      kUser, kPassword},
                     dir + "/gst.log");
    CTestLoop waitLoop;
    // The script prints "ready" after attaching the server, so the port is open by then. The wait
    // also ends when the process does, otherwise a failed start would cost the full ten seconds.
    bool ready = waitLoop.RunUntil([&] { return gst.Output().find("ready") != std::string::npos || gst.Ended(); },
                                   10000);
    // Only a missing Python module skips the test; a process that ended for another reason fails
    // the assertion below, with its output shown.
    if (gst.Ended() && gst.Output().find("No module named") != std::string::npos)
        GTEST_SKIP() << "GStreamer's RTSP server bindings are missing (./test.sh installs them): " << gst.Output();
    // The wait also succeeds when the process has ended, so its being alive has to be checked
    // separately.
    ASSERT_TRUE(ready && !gst.Ended()) << gst.Output();
    std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/";

    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        CTestLoop loop;
        CClientHolder client(RTSPClient::createNew(loop.Env(), getenv("RTSP_VERBOSE") ? 1 : 0, "tester"));
        {
            char* methods = client->SendOptionsCmd((base + "h264").c_str());
            ASSERT_NE(methods, nullptr) << loop.Env().ResultText();
            EXPECT_NE(std::string(methods).find("DESCRIBE"), std::string::npos);
            delete[] methods;

            {
                CPlayback play(loop, client.get());
                ASSERT_TRUE(play.Setup(base + "h264", tcp, kUser, kPassword)) << loop.Env().ResultText();
                // The clip has at least 50 slices, so twenty units fit into one pass of the file.
                ASSERT_TRUE(play.PlayUntil(20)) << loop.Env().ResultText();
                EXPECT_TRUE(FollowsCyclically(play.Frames(), sentNals));
                EXPECT_TRUE(play.Teardown()) << loop.Env().ResultText();
            }

            CPlayback jpegPlay(loop, client.get());
            ASSERT_TRUE(jpegPlay.Setup(base + "jpeg", tcp, kUser, kPassword)) << loop.Env().ResultText();
            ASSERT_TRUE(jpegPlay.PlayUntil(4)) << loop.Env().ResultText();
            // The series loops and the client may join at any point, so each frame only has to
            // equal one of the four files; their order is not checked.
            for (const CBytes& frame : jpegPlay.Frames()) {
                bool known = false;
                for (const CBytes& scan : sentScans) known = known || JpegScanData(frame) == scan;
                EXPECT_TRUE(known) << "a JPEG frame that was not sent";
            }
            EXPECT_TRUE(jpegPlay.Teardown()) << loop.Env().ResultText();
        }
    }
}
