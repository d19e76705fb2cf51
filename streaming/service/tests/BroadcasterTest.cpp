// The stream service's RTSP server in this process, on the test's event
// loop, with the service object answering its hooks from a database made
// from the simulated camera's settings: stream names, rebuilds, access,
// users, the client log and the SIP bridge.

#include "NoticeTestUtil.h"
#include "SourceTestUtil.h"

#include "Broadcaster.h"
#include "DatagramPeer.h"
#include "QuendaPhyMemMgmt.h"
#include "StreamBufThr.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"
#include "UserAuth.h"
#include "rtsp/MD5.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// SetUp stores this as viewer's password, one test hashes it and another logs in with it. SetUp
// pastes it into an SQL literal as it stands, so it must not contain a single quote.
const char kLongPassword[] =
    "a passphrase much longer than sixty-three characters, which the user table of a camera may well hold, "
    "and which must log in all the same";

// Service, server and test share one thread. Deliver sends a datagram to "Str" and has the service
// read it at once, while RTSP requests are answered only as the loop runs. A test usually queues a
// key frame, which makes an encoder's stream available, and then looks the stream up or asks for
// it over a socket. Rows changed with Sql are seen by the next lookup or request, and MaxViewer is
// followed by Reconfigure.
class Server : public ::testing::Test {
protected:
    // Called from SetUp and not from a constructor, so a derived fixture's override takes effect.
    // Its statements run after the ones that fill the tables and can therefore update those rows.
    virtual std::string ExtraSql() { return ""; }

    void SetUp() override
    {
        // The levels matter to the tests: 2 may log in, 3 is refused even with the right password.
        // The doubled quote is SQL's escape, so the stored name is o'brien.
        std::string users = std::string("insert into User values ('viewer', '") + kLongPassword +
                            "', 2); insert into User values ('barred', 'x', 3); "
                            "insert into User values ('o''brien', 'q', 1);";
        ASSERT_EQ(MakeTestDatabase("vuzedi.db", true, kTestStreamSql + users + ExtraSql()), 0);
        ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
        svc = new CStreamBufThr();
        ASSERT_EQ(svc->Initialize("Str"), 0);
        // Takes the start-up line away, so that the first NextLog of a test returns something the
        // test itself caused.
        log.Receive(0);   // "Init Completed"
        db = svc->CreateUserDatabase();
        server = static_cast<CBroadcaster*>(svc->CreateServer(loop.Env(), 0, db));
        ASSERT_NE(server, nullptr);
        // Read back from the server, so that clients and URLs use the port it really has.
        port = server->Port().HostOrder();
        feeder.reset(new CFrameFeeder());
    }
    void TearDown() override
    {
        // The server goes first because it was given db and answers its hooks through svc. The
        // feeder goes before the window its frames are placed in.
        Medium::CloseMedium(server);
        delete db;
        delete svc;
        feeder.reset();
        CQuendaPhyMemMgmt::ReleaseInstance();
    }

    // The datagram waits in the socket until ProcessMsg reads it, so its effect is there when this
    // returns. A failed ASSERT leaves only this helper: the failure is recorded, but the calling
    // test goes on.
    void Deliver(const void* msg, size_t len)
    {
        ASSERT_EQ(sender.SendTo("Str", msg, len), (int)len);
        svc->ProcessMsg();
    }
    // A notice of the frame, placed in the window and captured at frame
    // number `at` of a 25 fps stream.
    void Notice(int encoder, const CFrameBytes& frame, bool key, int generation = 1, int codec = 1, int at = 0)
    {
        // The feeder places the frame first and returns where it lies. The notice repeats that
        // sequence, offset and length, so the two always agree.
        FrameDescriptor d = feeder->Video(frame, key, codec);
        MsgQuendaBuf n = VideoNotice(encoder, generation, d.sequence, d.offset, d.length, key, codec);
        // One frame of a 25 fps stream in microseconds: 1000000 / 25 = 40000. Only the wall time
        // follows `at`; the monotonic time comes from the feeder.
        n.interval = 40000;
        n.wallTime = Captured(at);
        n.monoTime = MsgTimeVal{d.mono.sec, d.mono.nsec};
        Deliver(&n, QUENDABUF_VIDEO_SIZE);
    }
    // Frame 30 gives second 1700000001 and (30 % 25) * 40000 = 200000 microseconds. The largest
    // remainder, 24, gives 960000, so the microseconds stay below a full second. `at` must not be
    // negative.
    static MsgTimeVal Captured(int at) { return MsgTimeVal{1700000000 + at / 25, (at % 25) * 40000}; }
    // One key frame is enough for the next lookup to build the encoder's stream. Passing another
    // generation announces a new stream format.
    void StartH264(int encoder, int generation = 1) { Notice(encoder, KeyFrame(), true, generation); }
    // Inside the test's network namespace: "eth0" with addresses, and loopback.
    int LayOut()
    {
        root.MakeDirs("/bin");
        if (!LinkPeer(root.Root(), "ip")) return -1;
        return LayOutEth0();
    }
    void Sql(const std::string& sql) { ASSERT_EQ(RunSql("vuzedi.db", sql), 0); }
    // The flag carries the section that changed. The message holds no settings: the new values
    // must already be in the database, so call Sql first.
    void Reconfigure(int section)
    {
        MsgInt m;
        memset(&m, 0, sizeof(m));
        memcpy(m.hdr.sender, "Web", 3);
        m.hdr.id = MSG_ConfigUpdate;
        m.hdr.flag = (uint16_t)section;
        Deliver(&m, sizeof(m));
    }
    // Returns an empty string both when nothing arrives in time and when a message is not the size
    // of a MsgStr. Loops that read until an empty line therefore end at the first gap of waitMs.
    std::string NextLog(int waitMs = 500)
    {
        std::vector<unsigned char> m = log.Receive(waitMs);
        return m.size() == sizeof(MsgStr) ? std::string(reinterpret_cast<const MsgStr*>(m.data())->text) : "";
    }
    // `extra` is either empty or whole header lines, each with its own CRLF, because the last CRLF
    // added here ends the request. The loop is passed along since the server can answer only while
    // it runs.
    std::string Describe(CRawRtspClient& c, const std::string& name, const std::string& extra = "")
    {
        return c.Request(loop, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/" + name +
                                   " RTSP/1.0\r\nCSeq: 2\r\n" + extra + "\r\n");
    }

    CTestRoot root;
    CFamilySwitch ipv4{1};
    // Members are constructed before SetUp runs, so this peer is already there when Initialize
    // sends its first log line.
    CDatagramPeer log{"Log"};
    CDatagramPeer sender{"Tst"};
    CTestLoop loop;
    std::unique_ptr<CFrameFeeder> feeder;
    // These stay null until SetUp reaches them. A fatal failure in SetUp skips the test body but
    // still runs TearDown, where deleting a null pointer does nothing.
    CStreamBufThr* svc = nullptr;
    UserAuthenticationDatabase* db = nullptr;
    CBroadcaster* server = nullptr;
    uint16_t port = 0;
};

// Without a 401 challenge in the way, the first answer to a request shows the decision a test is
// about.
class AnonymousServer : public Server {
    std::string ExtraSql() override { return "update Network set AnonymousEnable=1;"; }
};

std::string Hex(const std::string& text)
{
    // An MD5 hash is 32 hex digits, plus the terminator. The return value is a std::string, so the
    // text is copied before the buffer goes out of scope.
    char buf[33];
    return MD5HexOfData((const unsigned char*)text.data(), (unsigned)text.size(), buf);
}

} // namespace

// Every name of an encoder finds one stream; other names find none.
TEST_F(Server, EveryNameOfAnEncoderIsOneStream)
{
    StartH264(0);
    // The first lookup builds the stream and later ones return the same object. What follows the
    // question mark is ignored, and plain numbers count from 1, so "1" is encoder 0.
    ServerMediaSession* stream = server->FindSessionByName("1?x=1");
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(stream->StreamName(), "stream1");
    for (const char* name : {"Master-0?x=1", "Master-0", "Primary", "stream1", "stream1?a=b", "1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(server->FindSessionByName(name), stream);
    }
    // "0" fails because plain numbers start at 1, and "1x" because the number must be the whole
    // name. "Master-1" is not encoder 1, whose fixed name is "Slave-0".
    for (const char* name : {"3", "0", "Master-1", "", "stream9", "1x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(server->FindSessionByName(name), nullptr);
    }
    // Encoder 1 has no frames yet: no stream; its names are known all the same.
    EXPECT_EQ(server->FindSessionByName("2"), nullptr);
    // Returns the encoder's index counted from 0, so name "2" gives 1, whether or not a stream
    // exists yet.
    EXPECT_EQ(server->EncoderOfName("2"), 1);
    EXPECT_EQ(server->EncoderOfName("Slave-0"), 1);
    StartH264(1);
    ServerMediaSession* second = server->FindSessionByName("2");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->StreamName(), "stream2");
    EXPECT_EQ(server->FindSessionByName("Secondary"), second);

    // An encoder without an alias stands under its fixed name; a disabled one has none.
    Sql("update VideoEncoder set Alias=NULL where VideoEncoderID=0;");
    // No configuration message is sent: the lookup itself reads the changed row and replaces the
    // stream. That is why the old name is checked only after this call.
    ServerMediaSession* renamed = server->FindSessionByName("1");
    ASSERT_NE(renamed, nullptr);
    EXPECT_STREQ(renamed->StreamName(), "Master-0");
    EXPECT_EQ(server->FindSession("stream1"), nullptr);   // the old one went
    Sql("update VideoEncoder set Enable=0 where VideoEncoderID=1;");
    EXPECT_EQ(server->FindSessionByName("2"), nullptr);
}

TEST_F(Server, ANewStreamFormatRebuildsTheStream)
{
    StartH264(0);
    ServerMediaSession* first = server->FindSessionByName("stream1");
    ASSERT_NE(first, nullptr);
    // The rebuild is judged by this number and not by comparing pointers, since a new stream
    // object may be given the address of the one just freed.
    const int number = svc->FindSubStream(0, CSubStream::KIND_VIDEO)->GetSessionNumber();
    EXPECT_EQ(server->FindSessionByName("stream1"), first);
    // Generation 2 after 1 is the format change. The lookup that follows does the rebuilding,
    // while the repeated lookup before it, with nothing changed, kept the first stream.
    StartH264(0, 2);
    ServerMediaSession* second = server->FindSessionByName("stream1");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->GetSessionNumber(), number);
    EXPECT_EQ(server->FindSession("stream1"), second);
}

TEST_F(Server, TracksOfTheStream)
{
    StartH264(0);
    MsgQuendaBuf a = AudioNotice(0, 1, 1, 0x300000);
    // Delivered before the lookup, because that is when the stream and its tracks are built.
    Deliver(&a, QUENDABUF_AUDIO_SIZE);
    ServerMediaSession* stream = server->FindSessionByName("stream1");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->SubsessionCount(), 3u);   // video, audio, analytics data
    char* sdp = stream->BuildSdp(AF_INET, 0);
    ASSERT_NE(sdp, nullptr);
    std::string text(sdp);
    // BuildSdp hands over an array the caller must free with delete[]. It is copied and freed
    // before the checks.
    delete[] sdp;
    EXPECT_NE(text.find("s=ZQE adapted VELTRANO RTSP streamer\r\n"), std::string::npos);
    // In profile-level-id 648029 the first byte, 0x64, is profile 100 (High) and the last, 0x29,
    // is 41, which means level 4.1. The search text stops at "sprop-parameter-sets=", so the
    // encoded sets themselves are not compared.
    EXPECT_NE(text.find("a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=648029;"
                        "sprop-parameter-sets="),
              std::string::npos);
    // The first 0 is the port, left open because an RTSP viewer agrees on ports at SETUP. The
    // second is the static payload type of G.711 mu-law, which needs no rtpmap line.
    EXPECT_NE(text.find("m=audio 0 RTP/AVP 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=rtpmap:98 VAdata/90000\r\n"), std::string::npos);
}

namespace {

class MetadataServer : public Server {
    std::string ExtraSql() override { return "update Network set ONVIFMetadataStreaming=1;"; }
};

} // namespace

// The metadata track replaces the data track for the viewers who ask for it.
TEST_F(MetadataServer, MetadataTrack)
{
    StartH264(0);
    ServerMediaSession* stream = server->FindSessionByName("stream1");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->SubsessionCount(), 3u);
    // The 1 is what asks for metadata; the other tests pass 0. Both kinds of track use payload
    // type 98, so the description must offer only one of them.
    char* sdp = stream->BuildSdp(AF_INET, 1);
    ASSERT_NE(sdp, nullptr);
    std::string text(sdp);
    delete[] sdp;
    EXPECT_NE(text.find("a=rtpmap:98 vnd.onvif.metadata/90000"), std::string::npos) << text;
    EXPECT_EQ(text.find("VAdata"), std::string::npos);
}

TEST_F(Server, URLsNamingEncodersAreRewrittenToTheirAliases)
{
    // The "video" names count from 1, so "video2" is encoder 1 and becomes "stream2", while
    // "video0" and "video9" match no encoder and stay as they are. If the encoder's name is in the
    // first part, only that part changes and the track name is kept. "Primary" is left alone
    // although a lookup accepts it.
    struct Case {
        const char* pre;
        const char* suffix;
        const char* wantPre;
        const char* wantSuffix;
    } cases[] = {
        {"", "video2", "", "stream2"},
        {"", "video0", "", "video0"},
        {"", "video9", "", "video9"},
        {"Master-0", "trackID=1", "stream1", "trackID=1"},
        {"", "Slave-0?x=1", "", "stream2"},
        {"", "Primary", "", "Primary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pre) + "/" + c.suffix);
        // The rewrite happens in place, so it needs writable buffers and their sizes: an alias can
        // be longer than the name it replaces, as "stream2" is longer than "video2".
        char pre[200], suffix[200];
        snprintf(pre, sizeof(pre), "%s", c.pre);
        snprintf(suffix, sizeof(suffix), "%s", c.suffix);
        server->rewriteRequestURL(pre, sizeof(pre), suffix, sizeof(suffix));
        EXPECT_STREQ(pre, c.wantPre);
        EXPECT_STREQ(suffix, c.wantSuffix);
    }
}

// The password never leaves the user object: the server gets the digest's
// first hash, which any length of password gives.
TEST_F(Server, UsersComeFromTheDatabase)
{
    CUserAuth* users = static_cast<CUserAuth*>(db);
    char buf[UserAuthenticationDatabase::PASSWORD_BUFFER_SIZE];
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(users->CopyPassword("viewer", buf), 0);
    // The digest's first hash is MD5 over user, realm and password joined by colons. The realm
    // must match the one sent in the challenge, or no login could succeed.
    EXPECT_EQ(std::string(buf), Hex(std::string("viewer:TALVERA Streaming Media:") + kLongPassword));
    EXPECT_EQ(users->GetUserLevel("viewer"), 2);
    // The row exists and has a password, yet the copy is refused because of level 3. An unknown
    // name is reported with the same level and refused in the same way.
    EXPECT_EQ(users->CopyPassword("barred", buf), -1);
    EXPECT_EQ(users->GetUserLevel("barred"), 3);
    EXPECT_EQ(users->CopyPassword("nobody", buf), -1);
    EXPECT_EQ(users->GetUserLevel("nobody"), 3);
    EXPECT_EQ(users->CopyPassword("", buf), -1);
    // Names are values, never SQL.
    EXPECT_EQ(users->CopyPassword("o'brien", buf), 0);
    EXPECT_EQ(users->GetUserLevel("o'brien"), 1);
    // Pasted into a statement, this text would make the condition true for every row. Passed as a
    // value, it is just a name that no user has.
    EXPECT_EQ(users->CopyPassword("x' or '1'='1", buf), -1);
    EXPECT_EQ(users->GetUserLevel("' or Level=0 --"), 3);
    EXPECT_EQ(users->FindPassword("viewer"), nullptr);
    EXPECT_EQ(users->allowWithoutPassword(), 0);
}

TEST_F(Server, DigestAuthenticationWithTheDatabaseUsers)
{
    StartH264(0);
    CRawRtspClient c("127.0.0.1", port);
    std::string answer = Describe(c, "stream1");
    ASSERT_EQ(answer.rfind("RTSP/1.0 401 Unauthorized", 0), 0u) << answer;
    std::string realm, nonce;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce));
    EXPECT_EQ(realm, "TALVERA Streaming Media");
    const std::string uri = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream1";
    // Captures by reference, so each call uses the realm and nonce most recently parsed. The URI
    // in the header must be the one that went into the hash.
    auto credentials = [&](const std::string& user, const std::string& password) {
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" + DigestFor(user, password, realm, nonce, "DESCRIBE", uri) +
               "\"\r\n";
    };
    answer = Describe(c, "stream1", credentials("viewer", "wrong"));
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce));
    // This is the user's correct password, so the refusal can only come from the level. The new
    // challenge is parsed afterwards for the next attempt.
    answer = Describe(c, "stream1", credentials("barred", "x"));
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    ASSERT_TRUE(ParseChallenge(answer, realm, nonce));
    answer = Describe(c, "stream1", credentials("viewer", kLongPassword));
    EXPECT_EQ(answer.rfind("RTSP/1.0 200 OK", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Base: rtsp://127.0.0.1:" + std::to_string(port) + "/stream1/"), std::string::npos);

    // What was logged, without a password anywhere.
    std::string logged;
    // Waits up to 500 ms for the first line and 200 ms for each one after it. All lines are
    // gathered because others may stand around the one looked for, and the password checks must
    // cover everything logged.
    for (std::string line = NextLog(); !line.empty(); line = NextLog(200)) logged += line + "\n";
    EXPECT_NE(logged.find("Login Fail (Authentication Failure) (0) (127.0.0.1)"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("wrong"), std::string::npos);
    EXPECT_EQ(logged.find("passphrase"), std::string::npos);
}

TEST_F(AnonymousServer, AnonymousAccessAdmitsWithoutCredentials)
{
    StartH264(0);
    CRawRtspClient c("127.0.0.1", port);
    EXPECT_EQ(Describe(c, "stream1").rfind("RTSP/1.0 200 OK", 0), 0u);
}

// An Enable the tables should not hold (2) is refused as the encoding
// service refuses it: the stream keeps the value last read well, enabled
// or not, and the refusal is logged once.
TEST_F(AnonymousServer, AnEnableOutOfRangeKeepsTheOneInForce)
{
    StartH264(0);
    // The first "2" keeps 1 and is logged, and the second repeats it in silence. After "0" has
    // been read, the next "2" keeps 0, so the stream stays away and a new line is logged. That
    // makes one refusal for each kept value.
    const struct {
        const char* enable;
        const char* answer;
    } steps[] = {{"1", "RTSP/1.0 200 OK"}, {"2", "RTSP/1.0 200 OK"}, {"2", "RTSP/1.0 200 OK"}, {"0", "RTSP/1.0 404"}, {"2", "RTSP/1.0 404"},
                 {"1", "RTSP/1.0 200 OK"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.enable);
        Sql(std::string("update VideoEncoder set Enable=") + step.enable + " where VideoEncoderID=0;");
        CRawRtspClient c("127.0.0.1", port);
        EXPECT_EQ(Describe(c, "stream1").rfind(step.answer, 0), 0u);
    }
    int refusals[2] = {0, 0};
    // No waiting is needed: the lines were sent while the requests above were being answered. Each
    // comparison adds 0 or 1, so only whole, exact lines are counted.
    for (std::string line = NextLog(0); !line.empty(); line = NextLog(0)) {
        refusals[0] += line == "VideoEncoder Enable \"2\" of encoder 0 is out of range: 1 kept";
        refusals[1] += line == "VideoEncoder Enable \"2\" of encoder 0 is out of range: 0 kept";
    }
    EXPECT_EQ(refusals[0], 1);
    EXPECT_EQ(refusals[1], 1);
}

// An Enable that is not "0" or "1", NULL and texts such as "1x" included,
// is refused in the encoding service's words, quoting the stored text, and
// the stream keeps the value in force.
TEST_F(AnonymousServer, AnEnableThatIsNotZeroOrOneIsRefusedQuotingIt)
{
    StartH264(0);
    // `sql` is pasted in as a literal, with its own quotes where it is text. The expected lines
    // keep an empty text, shown as a pair of quotes, apart from NULL, which stands without any.
    const struct {
        const char* sql;
        const char* line;
    } cases[] = {{"'1x'", "VideoEncoder Enable \"1x\" of encoder 0 is out of range: 1 kept"},
                 {"''", "VideoEncoder Enable \"\" of encoder 0 is out of range: 1 kept"},
                 {"NULL", "VideoEncoder Enable NULL of encoder 0 is out of range: 1 kept"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // A good value is stored and served before each bad one, so the value in force is known to
        // be 1 when the refusal comes.
        Sql("update VideoEncoder set Enable=1 where VideoEncoderID=0;");
        CRawRtspClient good("127.0.0.1", port);
        EXPECT_EQ(Describe(good, "stream1").rfind("RTSP/1.0 200 OK", 0), 0u);
        Sql(std::string("update VideoEncoder set Enable=") + c.sql + " where VideoEncoderID=0;");
        CRawRtspClient refused("127.0.0.1", port);
        EXPECT_EQ(Describe(refused, "stream1").rfind("RTSP/1.0 200 OK", 0), 0u);
        std::vector<std::string> lines;
        // Skips other log lines, such as those about connections, and empties the queue for the
        // next case. Comparing the whole vector also proves that the refusal was logged exactly
        // once.
        for (std::string line = NextLog(0); !line.empty(); line = NextLog(0))
            if (line.find("VideoEncoder Enable") != std::string::npos) lines.push_back(line);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

TEST_F(AnonymousServer, TheAddressFilterAndTheViewerLimit)
{
    StartH264(0);
    struct Case {
        const char* name;
        const char* sql;
        bool admitted;
    } cases[] = {
        {"no rows", "delete from IPFiltering;", true},
        {"loopback refused", "insert into IPFiltering values ('127.0.0.1', '127.0.0.1');", false},
        {"loopback the only one admitted",
         "delete from IPFiltering; update Network set IPFilteringBasicPolicy=0;"
         "insert into IPFiltering values ('127.0.0.0', '127.0.0.9');",
         true},
        {"a row that does not parse", "insert into IPFiltering values ('127.0.0.1', 'nonsense');", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sql(c.sql);
        CRawRtspClient client("127.0.0.1", port);
        std::string answer = Describe(client, "stream1");
        EXPECT_EQ(answer.rfind(c.admitted ? "RTSP/1.0 200" : "RTSP/1.0 401", 0), 0u) << answer;
        if (!c.admitted) {
            EXPECT_EQ(NextLog(), "Login Fail (IP Filtering) (0) (127.0.0.1)");
        }
        // Drops whatever else this case logged, because the next refusal is expected to be the
        // very first line read.
        while (!NextLog(50).empty()) {
        }
    }

    // Policy 0 is still in force here; with no rows left, the filter admits everyone again, so
    // only the viewer limit can refuse.
    Sql("delete from IPFiltering; update Network set MaxViewer=1;");
    Reconfigure(CFG_Streamer);
    // Both connections are open before either asks for the stream. An open connection alone does
    // not use up the limit, since the first request still succeeds.
    CRawRtspClient first("127.0.0.1", port), second("127.0.0.1", port);
    EXPECT_EQ(Describe(first, "stream1").rfind("RTSP/1.0 200", 0), 0u);
    EXPECT_EQ(Describe(second, "stream1").rfind("RTSP/1.0 401", 0), 0u);
    bool limitLogged = false;
    for (std::string line = NextLog(); !line.empty(); line = NextLog(100))
        limitLogged = limitLogged || line == "Login Fail (Connection Limit) (0) (127.0.0.1)";
    EXPECT_TRUE(limitLogged);
}

// The connections the server keeps open follow MaxViewer, with room for
// players not yet counted as viewers; never fewer than the server's own bound.
TEST_F(Server, TheConnectionBoundFollowsMaxViewer)
{
    // The bound is MaxViewer plus 64, but at least 256. So 192 gives exactly 256, 193 is the first
    // value to exceed it with 257, and 1000 gives 1064. Zero and negative settings fall back to
    // 256.
    struct Case {
        int maxViewer;
        unsigned bound;
    } cases[] = {{0, 256}, {-5, 256}, {10, 256}, {192, 256}, {193, 257}, {1000, 1064}};
    for (const Case& c : cases) EXPECT_EQ(CBroadcaster::ConnectionBoundFor(c.maxViewer), c.bound) << c.maxViewer;
    Sql("update Network set MaxViewer=1000;");
    Reconfigure(CFG_Streamer);
    EXPECT_EQ(server->ConnectionBound(), 1064u);

    // Past the old fixed bound of 256, idle players stay connected.
    std::vector<std::unique_ptr<CRawRtspClient>> players;
    for (int i = 0; i < 300; ++i) players.emplace_back(new CRawRtspClient("127.0.0.1", port));
    // The server accepts connections only while the loop runs, so the count is awaited and not
    // read straight after connecting.
    EXPECT_TRUE(loop.RunUntil([&] { return server->ConnectionCount() == 300; }, 30000)) << server->ConnectionCount();
    for (auto& p : players) EXPECT_FALSE(p->PeerClosed(loop, 0));
}

TEST_F(Server, ClientLogTexts)
{
    sockaddr_storage client{};
    StrToSockAddr("192.0.2.44", (sockaddr*)&client);
    struct Case {
        // `b` is the number shown in parentheses. `a` is an errno value, used by code 4, whose
        // text includes the system's words for it.
        int code, a, b;
        const char* text;
    } cases[] = {
        {0, 0, 12, "Client connect (12) (192.0.2.44)"},
        {1, 0, 12, "Client disconnect (12) (192.0.2.44)"},
        {2, 0, 7, "Client connect time out (7) (192.0.2.44)"},
        {3, 0, 0, "Recording Server Network Failure (192.0.2.44)"},
        {4, ECONNRESET, 9, "Network Read Failure (9, Connection reset by peer) (192.0.2.44)"},
        {9, 0, 0, "Login Fail (Stream is not ready) (0) (192.0.2.44)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(svc->SendClientLog(c.code, (sockaddr*)&client, c.a, c.b), 0);
        EXPECT_EQ(NextLog(), c.text);
    }
    // One above and one below the codes 0 to 9 used in the table; both are refused with -1.
    EXPECT_EQ(svc->SendClientLog(10, (sockaddr*)&client, 0, 0), -1);
    EXPECT_EQ(svc->SendClientLog(-1, (sockaddr*)&client, 0, 0), -1);
}

TEST_F(Server, SIPCallsNeedAnonymousAccessAndGBTModeToForward)
{
    StartH264(0);
    SocketAddress caller = TestAddr("127.0.0.1", 5060);
    ServerMediaSession* stream = nullptr;
    RTSPServer::RTSPClientSession* pushed = nullptr;
    // A call with these same arguments under another name succeeds in the GBTServer fixture, so
    // the refusal here comes from the settings and not from the request.
    EXPECT_EQ(server->StartSIPStream("call-1", 0, 30000, -1, 96, 255, &caller, 40000, -1, &stream, &pushed,
                                     "IN IP4 127.0.0.1", -1),
              -1);
    EXPECT_EQ(server->ForwardPTZCmd("A50F01"), -1);
    EXPECT_EQ(server->ForwardTimeSync("TST20240101000000"), -1);
    EXPECT_EQ(server->PlaySIPStream(nullptr), nullptr);
}

namespace {

// Supplies the two settings whose absence makes every call of the test above fail.
class GBTServer : public Server {
    std::string ExtraSql() override
    {
        return "update Network set AnonymousEnable=1; insert into SpecialFeature values ('SIPGBTSupport', '2');";
    }
};

} // namespace

TEST_F(GBTServer, GBTCommandsGoToTheirServices)
{
    CDatagramPeer ptz{"PTZ"}, mai{"Mai"}, evt{"Evt"}, rth{"Rth"}, net{"Net"};
    // Each row names the method, the service that must receive the message and the header expected
    // there. Time synchronisation differs from the rest: it goes out as a configuration update for
    // the time section and not as a GBT command.
    struct Case {
        int (CBroadcaster::*forward)(const char*);
        CDatagramPeer* to;
        int id, flag;
    } cases[] = {
        {&CBroadcaster::ForwardPTZCmd, &ptz, MSG_GBTCommand, GBT_PTZCmd},
        {&CBroadcaster::ForwardTeleBoot, &mai, MSG_GBTCommand, GBT_TeleBoot},
        {&CBroadcaster::ForwardAlarmCmd, &evt, MSG_GBTCommand, GBT_AlarmCmd},
        {&CBroadcaster::ForwardRecordCmd, &rth, MSG_GBTCommand, GBT_RecordCmd},
        {&CBroadcaster::ForwardGuardCmd, &evt, MSG_GBTCommand, GBT_GuardCmd},
        {&CBroadcaster::ForwardTimeSync, &net, MSG_ConfigUpdate, CFG_Time},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        // The result is the number of bytes sent, which is the whole fixed-size message however
        // short the text is.
        EXPECT_EQ((server->*c.forward)("A50F0100"), (int)sizeof(MsgStr));
        std::vector<unsigned char> m = c.to->Receive(1000);
        ASSERT_EQ(m.size(), sizeof(MsgStr));
        const MsgStr* s = reinterpret_cast<const MsgStr*>(m.data());
        EXPECT_EQ(std::string(s->hdr.sender, 3), "Str");
        EXPECT_EQ(s->hdr.id, c.id);
        EXPECT_EQ(s->hdr.flag, c.flag);
        // Eight characters, without the terminator.
        EXPECT_EQ(s->len, 8);
        EXPECT_STREQ(s->text, "A50F0100");
    }
}

TEST_F(GBTServer, CallsAreRefusedWhereTheyWouldMisdirectOrTakeOverAStream)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOut(), 0);
    StartH264(0);
    SocketAddress caller = TestAddr("127.0.0.1", 5060);
    ServerMediaSession* stream = nullptr;
    RTSPServer::RTSPClientSession* pushed = nullptr;
    struct Case {
        const char* name;
        const char* connection;
        int encoder;
    } cases[] = {
        {"call-1", "IN IP4 192.0.2.99", 0},   // media for someone else
        {"stream1", "IN IP4 127.0.0.1", 0},   // an encoder's stream name
        {"1", "IN IP4 127.0.0.1", 0},
        {"call-2", "IN IP4 127.0.0.1", 3},    // an encoder without frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server->StartSIPStream(c.name, c.encoder, 30000, -1, 96, 255, &caller, 40000, -1, &stream, &pushed,
                                         c.connection, -1),
                  -1);
    }
    EXPECT_NE(server->FindSessionByName("stream1"), nullptr);
    EXPECT_FALSE(svc->HasSession("call-1"));

    // A call that is taken: its stream and sub-streams live until it ends.
    ASSERT_EQ(server->StartSIPStream("call-3", 0, 30000, -1, 96, 255, &caller, 40000, -1, &stream, &pushed,
                                     "IN IP4 127.0.0.1", -1),
              0);
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(server->FindSession("call-3"), stream);
    EXPECT_EQ(server->FindSessionByName("call-3"), nullptr);   // no viewer finds it
    EXPECT_TRUE(svc->HasSession("call-3"));
    // The session goes before the stream it plays. CloseSIPStream then removes both the server's
    // stream and the service's entry for the call.
    pushed->CloseSilently();
    server->CloseSIPStream(stream);
    EXPECT_EQ(server->FindSession("call-3"), nullptr);
    EXPECT_FALSE(svc->HasSession("call-3"));
}

// A GB/T 28181 call's video arrives as an MPEG program stream that ffprobe
// reads as such, with H.264 of the encoder's size. (ffprobe does not know
// the GB/T 28181 number of G.711, so the call runs without audio here; the
// audio packets are checked byte by byte with the sources.)
TEST_F(GBTServer, TheProgramStreamOfACallIsReadByFfprobe)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOut(), 0);
    if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is needed (./test.sh installs it)";
    std::vector<CCameraFrame> frames = H264Fixture(root.Dir(), 160, 120, 25, 2);
    ASSERT_GT(frames.size(), 25u);
    ASSERT_TRUE(frames[0].key);
    // Done before the call starts, because the call's stream is put together from the settings at
    // that time.
    Sql("update Audio set Enable=0 where AudioID=0;");
    // An encoder without frames cannot be called, so one key frame comes first. The loop below
    // sends it again as frame 0.
    Notice(0, frames[0].bytes, true);

    // Port 0 lets the system choose a free port, and the call is then told to send its media to
    // rx.Port().
    CUdpReceiver rx(AF_INET, 0, "127.0.0.1");
    SocketAddress caller = TestAddr("127.0.0.1", 5060);
    ServerMediaSession* stream = nullptr;
    RTSPServer::RTSPClientSession* pushed = nullptr;
    ASSERT_EQ(server->StartSIPStream("call-ps", 0, 30000, -1, 96, 255, &caller, rx.Port(), -1, &stream, &pushed,
                                     "IN IP4 127.0.0.1", -1),
              0);
    ASSERT_NE(server->PlaySIPStream(pushed), nullptr);

    CFrameBytes ps;
    int packets = 0, markers = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Capture times advance by 40 ms per frame while the loop runs for only 5 ms, so the
        // recording takes far less time than it plays. Reading after every frame keeps the
        // socket's buffer from filling up.
        Notice(0, frames[i].bytes, frames[i].key, 1, 1, (int)i);
        loop.RunFor(5);
        for (const CBytes& datagram : DrainDatagrams(rx.Fd())) {
            CRtpPacket p = ParseRtp(datagram);
            ASSERT_TRUE(p.valid);
            EXPECT_EQ(p.payloadType, 96);
            ++packets;
            markers += p.marker;
            ps.insert(ps.end(), p.payload.begin(), p.payload.end());
        }
    }
    pushed->CloseSilently();
    server->CloseSIPStream(stream);
    ASSERT_GT(packets, 0);
    // The last packet of each frame carries the RTP marker, so there must be at least one marker
    // per frame.
    EXPECT_GE(markers, (int)frames.size());
    // A program stream opens with the pack start code 00 00 01 BA, whose fourth byte is checked
    // here.
    ASSERT_EQ(ps[3], 0xBA);

    const std::string path = root.Dir() + "/call.ps";
    WriteFileBytes(path, ps);
    CPeerProcess probe({"ffprobe", "-v", "error", "-show_entries", "format=format_name:stream=codec_name,width,height",
                        "-of", "default=nw=1", path},
                       root.Dir() + "/ffprobe.log");
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_EQ(probe.Output(), "codec_name=h264\nwidth=160\nheight=120\nformat_name=mpeg\n");
}

namespace {

// The setting is in place before SetUp returns, so it already applies when the first lookup builds
// the stream.
class MulticastServer : public Server {
    std::string ExtraSql() override { return "update Stream set MulticastUsage=1 where VideoEncoderID=0;"; }
};

} // namespace

// A multicast encoder sends to its group from the moment its stream is
// built, before any viewer, and every name of it shares that one sender.
TEST_F(MulticastServer, AMulticastEncoderSendsAsSoonAsItsStreamIsBuilt)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOut(), 0);
    CUdpReceiver group(AF_INET, 5000, "0.0.0.0");
    // Joined before the stream is built: sending starts with the lookup, and packets sent before
    // the join would be lost.
    ASSERT_EQ(group.JoinGroup("239.1.1.1"), 0);
    StartH264(0);
    ServerMediaSession* stream = server->FindSessionByName("1");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(server->FindSessionByName("Master-0"), stream);
    char* sdp = stream->BuildSdp(AF_INET, 0);
    ASSERT_NE(sdp, nullptr);
    std::string text(sdp);
    delete[] sdp;
    // The real port and group stand here because all viewers share them. The 16 after the address
    // is the time to live of the multicast packets.
    EXPECT_NE(text.find("m=video 5000 RTP/AVP 96\r\nc=IN IP4 239.1.1.1/16\r\n"), std::string::npos) << text;

    // Each P frame waits for the packets before it, so that none finds another queued.
    std::vector<CRtpPacket> got;
    // `packets` is a running total for `got`, not a number of further packets. The result is false
    // if the total is not reached within 30 seconds.
    auto receive = [&](size_t packets) {
        return loop.RunUntil(
            [&] {
                for (const CBytes& d : DrainDatagrams(group.Fd())) got.push_back(ParseRtp(d));
                return got.size() >= packets;
            },
            30000);
    };
    // The key frame goes out as three packets, one for each of its units: 10, 4 and 20 bytes.
    ASSERT_TRUE(receive(3));
    for (int i = 1; i <= 3; ++i) {
        Notice(0, PFrame(100), false, 1, 1, i);
        ASSERT_TRUE(receive(3 + i)) << got.size() << " packets";
    }
    // The key frame queued before the stream was built, unit by unit, then the P frames.
    std::vector<size_t> sizes;
    std::vector<bool> markers;
    for (const CRtpPacket& p : got) {
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.payloadType, 96);
        sizes.push_back(p.payload.size());
        markers.push_back(p.marker);
    }
    // Each 100-byte P frame arrives as 96 bytes, because its four-byte start code is not sent over
    // RTP.
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 4, 20, 96, 96, 96}));
    // The three units of the key frame form one picture, so only the last is marked. Every P frame
    // is a picture in a single packet and is marked itself.
    EXPECT_EQ(markers, (std::vector<bool>{false, false, true, true, true, true}));

    // A new stream format closes the old sender; the next lookup builds and starts a new one.
    StartH264(0, 2);
    ServerMediaSession* rebuilt = server->FindSessionByName("stream1");
    ASSERT_NE(rebuilt, nullptr);
    // Starts the totals again from zero, so that the checks below see only packets of the new
    // stream.
    got.clear();
    ASSERT_TRUE(receive(3));
    // Carries generation 2 like the key frame before it, so it belongs to the rebuilt stream. Its
    // 50 bytes arrive as 46.
    Notice(0, PFrame(50), false, 2, 1, 4);
    ASSERT_TRUE(receive(4)) << got.size() << " packets";
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].payload.size(), 10u);   // the new stream begins on its key frame
    EXPECT_EQ(got[3].payload.size(), 46u);
}
