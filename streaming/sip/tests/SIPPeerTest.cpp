// The real Broadcaster with SIPGBTSupport 1, and sipp on 127.0.0.1 as its
// SIP server (127.0.0.2 as a stranger), over UDP and TCP. Every test runs
// in a network namespace of its own, where the SIP port 5060 is free.

#include "ProcessTestUtil.h"
#include "SIPPeerTestUtil.h"
#include "SourceTestUtil.h"

#include "NoticeTestUtil.h"
#include "QuendaPhyMemMgmt.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const int kSIPPort = 5060, kServerPort = 5070;

// One datagram from the address to the camera's SIP port; the answer, or "".
std::string Exchange(const char* from, const std::string& text, int waitMs)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(kSIPPort);
    bind(fd, (sockaddr*)&local, sizeof(local));
    sendto(fd, text.data(), text.size(), 0, (sockaddr*)&to, sizeof(to));
    std::string answer;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) answer.assign(buffer, (size_t)n);
    }
    close(fd);
    return answer;
}

std::string Options(const char* from, int cseq)
{
    return std::string("OPTIONS sip:cam@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP ") + from +
           ":9;branch=z9hG4bK-probe\r\nFrom: <sip:server@" + from + ">;tag=p\r\nTo: <sip:cam@127.0.0.1>\r\n"
           "Call-ID: probe-" + std::to_string(cseq) + "\r\nCSeq: " + std::to_string(cseq) +
           " OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// A sipp scenario that sends each request in turn and expects its status.
std::string Scenario(const std::vector<std::pair<std::string, int>>& steps)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"requests\">\n";
    int cseq = 1;
    for (const auto& step : steps) {
        xml += "<send retrans=\"500\"><![CDATA[\n"
               "      " + step.first + " sip:cam@[remote_ip]:[remote_port] SIP/2.0\n"
               "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "      From: <sip:server@[local_ip]>;tag=[pid]SIPpTag[call_number]\n"
               "      To: <sip:cam@[remote_ip]>\n"
               "      Call-ID: [call_id]\n"
               "      CSeq: " + std::to_string(cseq++) + " " + step.first + "\n"
               "      Max-Forwards: 70\n"
               "      Content-Length: 0\n\n    ]]></send>\n";
        xml += "<recv response=\"" + std::to_string(step.second) + "\"/>\n";
    }
    return xml + "</scenario>\n";
}

// A registrar that challenges the first REGISTER, checks the answer with
// sipp's verifyauth and then sends the final status: 200 with the Date when
// the answer is right, 403 otherwise.
std::string Registrar(const std::string& challenge, const std::string& final)
{
    const std::string echo = "      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[pid]reg\n"
                             "      [last_Call-ID:]\n      [last_CSeq:]\n";
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
                      "<recv request=\"REGISTER\"/>\n<send><![CDATA[\n      SIP/2.0 401 Unauthorized\n" +
                      echo + "      WWW-Authenticate: " + challenge +
                      "\n      Content-Length: 0\n\n    ]]></send>\n"
                      "<recv request=\"REGISTER\"><action>"
                      "<verifyauth assign_to=\"authvalid\" username=\"cam\" password=\"secret\"/>"
                      "</action></recv>\n"
                      "<nop hide=\"true\" test=\"authvalid\" next=\"good\"/>\n"
                      "<send next=\"done\"><![CDATA[\n      SIP/2.0 403 Forbidden\n" + echo +
                      "      Content-Length: 0\n\n    ]]></send>\n"
                      "<label id=\"good\"/>\n<send><![CDATA[\n      SIP/2.0 " + final + "\n" + echo +
                      "      Date: 2012-05-07T13:04:09.123\n      Expires: 3600\n      Content-Length: 0\n\n"
                      "    ]]></send>\n<label id=\"done\"/>\n</scenario>\n";
    return xml;
}

// The camera: Broadcaster with plain SIP, its server 127.0.0.1:5070 (a
// sipp registrar there first, when given one).
class CSipCamera {
public:
    explicit CSipCamera(const std::string& registrar = "", int registrations = 1)
    {
        const std::string sql = "insert into SpecialFeature values ('SIPGBTSupport', '1');"
                                "update SIP set Enable=1, UserID='cam', Password='secret', ServerAddress='127.0.0.1',"
                                " ServerPort=" + std::to_string(kServerPort) + ", LocalPort=" +
                                std::to_string(kSIPPort) + ";"
                                // The camera pushes calls only where anonymous viewers are admitted.
                                "update Network set AnonymousEnable=1;";
        if (LayOutSipCamera(root, sql, &m_strMissing) != 0) return;
        if (!registrar.empty()) {
            const std::string path = root.Dir() + "/registrar.xml";
            std::ofstream(path) << registrar;
            // The account, for a scenario that reads it from an injection file.
            std::ofstream(path + ".csv") << "SEQUENTIAL\ncam;secret;\n";
            m_pRegistrar.reset(new CPeerProcess({"sipp", "-sf", path, "-inf", path + ".csv", "-m",
                                                 std::to_string(registrations), "-i", "127.0.0.1", "-p",
                                                 std::to_string(kServerPort), "-t", "u1", "-timeout", "60s",
                                                 "-nostdin", "-trace_err", "-error_file", path + ".errors"},
                                                path + ".log"));
        }
        if (!broadcaster.Start() || !WaitLog(log, 1, "Init Completed", kPeerEventWaitMs)) return;
        // The device obeys its server once the stream service has named it
        // (the first registration call, 5 s after the device is made).
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerEventWaitMs);
        for (int i = 1; !m_fReady && std::chrono::steady_clock::now() < end; ++i) {
            m_fReady = Exchange("127.0.0.1", Options("127.0.0.1", i), 500).rfind("SIP/2.0 200 OK", 0) == 0;
            if (!m_fReady) usleep(250000);
        }
    }
    ~CSipCamera() { CQuendaPhyMemMgmt::ReleaseInstance(); }

    // sipp's exit status for the scenario from the address over the transport.
    int Sipp(const std::string& xml, const char* address, const char* transport, std::string* out)
    {
        return RunSippScenario(root.Dir() + "/scenario" + std::to_string(++m_nRuns) + ".xml", xml, address, transport,
                               out);
    }

    CTestRoot root;
    CDatagramPeer log{"Log"};
    CDatagramPeer mai{"Mai"};
    CDatagramPeer evt{"Evt"};
    CDatagramPeer web{"Web"};
    CBroadcasterProcess broadcaster;
    std::unique_ptr<CPeerProcess> m_pRegistrar;
    std::string m_strMissing;
    bool m_fReady = false;

private:
    int m_nRuns = 0;
};

#define ORVIX_SIP_CAMERA(name, ...)                                                \
    ORVIX_RUN_IN_NAMESPACE("-n");                                                  \
    CSipCamera name{__VA_ARGS__};                                                            \
    if (!name.m_strMissing.empty()) GTEST_SKIP() << name.m_strMissing;             \
    ASSERT_TRUE(name.m_fReady) << "the camera did not answer its SIP server"

const std::vector<std::pair<std::string, int>> kUnhandled = {
    {"OPTIONS", 200}, {"MESSAGE", 405}, {"SUBSCRIBE", 405}, {"NOTIFY", 405}, {"INFO", 405}, {"PUBLISH", 501},
};

} // namespace

// Unhandled and unknown requests get final responses sipp accepts, over
// UDP and TCP.
TEST(SIPPeers, TheServerGetsAFinalResponseToEveryRequest)
{
    ORVIX_SIP_CAMERA(cam);
    for (const char* transport : {"u1", "t1"}) {
        std::string out;
        EXPECT_EQ(cam.Sipp(Scenario(kUnhandled), "127.0.0.1", transport, &out), 0) << transport << "\n" << out;
    }
}

// The same requests from another address are refused.
TEST(SIPPeers, AStrangerIsForbidden)
{
    ORVIX_SIP_CAMERA(cam);
    std::vector<std::pair<std::string, int>> refused;
    for (const auto& step : kUnhandled) refused.push_back({step.first, 403});
    refused.push_back({"INVITE", 403});
    std::string out;
    EXPECT_EQ(cam.Sipp(Scenario(refused), "127.0.0.2", "u1", &out), 0) << out;
    EXPECT_EQ(Exchange("127.0.0.2", Options("127.0.0.2", 1), 3000).rfind("SIP/2.0 403 Forbidden", 0), 0u);
}

// The real camera reads a request folded over lines, and one of any size a
// datagram holds, whole: each is answered with the fields it carries.
TEST(SIPPeers, FoldedAndLargeRequestsAreAnswered)
{
    ORVIX_SIP_CAMERA(cam);
    std::string folded = Options("127.0.0.1", 7);
    for (const std::string name : {"Via:", "From:", "To:", "Call-ID:", "CSeq: 7", "Content-Length:"})
        folded.replace(folded.find(name + " "), name.size() + 1, name + "\r\n\t ");
    std::string large = Options("127.0.0.1", 8);
    large.insert(large.find("Content-Length"), "X-Pad: \r\n");
    large.insert(large.find("X-Pad: ") + 7, 59997 - large.size(), 'x');
    for (const std::string& request : {folded, large}) {
        const std::string answer = Exchange("127.0.0.1", request, 3000);
        EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
        const std::string cseq = request == folded ? "7" : "8";
        EXPECT_NE(answer.find("\r\nCall-ID: probe-" + cseq + "\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nCSeq: " + cseq + " OPTIONS\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-probe\r\n"), std::string::npos)
            << answer;
    }
}

// Garbage gets nothing, and the camera goes on answering its server and
// its RTSP viewers.
TEST(SIPPeers, GarbageGetsNothing)
{
    ORVIX_SIP_CAMERA(cam);
    const std::string garbage[] = {
        "hello", "\r\n\r\n", "SIP/2.0\r\n\r\n", std::string(5000, 'A'),
        "OPTIONS sip:x SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "SIP/2.0 200 OK\r\nCall-ID: nobody\r\nCSeq: 1 INVITE\r\n\r\n",
        std::string("INVITE \0 SIP/2.0\r\n\r\n", 20),
    };
    for (const std::string& g : garbage) EXPECT_EQ(Exchange("127.0.0.1", g, 500), "") << g;
    EXPECT_EQ(Exchange("127.0.0.1", Options("127.0.0.1", 99), 3000).rfind("SIP/2.0 200 OK", 0), 0u);
    CTestLoop loop;
    CRawRtspClient viewer("127.0.0.1", 8554);
    ASSERT_TRUE(viewer.Connected());
    EXPECT_EQ(viewer.Request(loop, "OPTIONS rtsp://127.0.0.1:8554/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", 3000).rfind("RTSP/1.0 200", 0),
              0u);

    // A connection that cannot be framed is closed, and the log service hears why.
    CRawRtspClient connection("127.0.0.1", kSIPPort);
    ASSERT_TRUE(connection.Connected());
    connection.Send("OPTIONS sip:cam SIP/2.0\r\nContent-Length: many\r\n\r\n");
    EXPECT_TRUE(WaitLog(cam.log, LOG_LVL_WARNING, "SIP connection closed", kPeerEventWaitMs));
}

// The status file's text once it reads as wanted, or as it last read when
// the wait gives up.
std::string ReadStatus(CSipCamera& cam, const std::string& wanted)
{
    const std::string path = cam.root.RootPath("/tmp/SIP_Register_Status");
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerEventWaitMs);
    while (text != wanted && std::chrono::steady_clock::now() < end) {
        usleep(100000);
        std::ifstream file(path);
        text.assign(std::istreambuf_iterator<char>(file), {});
    }
    return text;
}

// The camera registers with a registrar that challenges it; the status
// file follows the exchange to its end.
void ExpectRegistration(const std::string& challenge, const std::string& final, const std::string& status)
{
    ORVIX_SIP_CAMERA(cam, Registrar(challenge, final));
    EXPECT_EQ(ReadStatus(cam, status), status);
    EXPECT_EQ(cam.m_pRegistrar->Wait(), 0) << cam.m_pRegistrar->Output();
}

TEST(SIPPeers, RegistersAnsweringTheChallenge)
{
    ExpectRegistration("Digest realm=\"cam realm\", nonce=\"bm9uY2Ux==\", algorithm=MD5", "200 OK", "OK");
}

TEST(SIPPeers, RegistersAnsweringTheChallengeWithQop)
{
    ExpectRegistration("Digest realm=\"cam realm\", nonce=\"bm9uY2Uy==\", qop=\"auth\", opaque=\"o1\"", "200 OK",
                       "OK");
}

// The registrar of sim/sip/peer.sh accepts the camera's digest answer.
TEST(SIPPeers, TheSimulatedCamerasRegistrarAcceptsIt)
{
    std::ifstream file(ORVIX_SIM_DIR "/sip/registrar.xml");
    ORVIX_SIP_CAMERA(cam, std::string(std::istreambuf_iterator<char>(file), {}));
    EXPECT_EQ(ReadStatus(cam, "OK"), "OK");
    EXPECT_EQ(cam.m_pRegistrar->Wait(), 0) << cam.m_pRegistrar->Output();
}

TEST(SIPPeers, ARefusedRegistrationIsUnauthorized)
{
    ExpectRegistration("Digest realm=\"cam realm\", nonce=\"bm9uY2Uz==\"", "403 Forbidden", "UNAUTHORIZED");
}

namespace {

// A caller that offers H.264 (96) and PCMU on fixed ports of 127.0.0.1,
// acknowledges the 200, lets the stream run and then ends the call as told.
const std::string kInvite = SippInvite("SIPpTag", "Play", "127.0.0.1",
                                       {"a=recvonly", "m=audio 40002 RTP/AVP 0", "a=recvonly"});

// The stream runs a while.
const char kPause[] = R"(<pause milliseconds="3000"/>
)";

// The caller cancels the INVITE of the answered call: the CANCEL names it
// (its Via, with its branch, and its CSeq number) and gets 200, and the call
// goes on; a CANCEL with a branch of its own names no INVITE and gets 481.
const char kCancel[] = R"(<send><![CDATA[
      CANCEL sip:cam@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
<recv response="200"/>
<send><![CDATA[
      CANCEL sip:cam@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      CSeq: 7 CANCEL
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
<recv response="481"/>
)";

// The camera hangs up.
const char kCameraBye[] = R"(<recv request="BYE"/>
<send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
    ]]></send>
)";

std::string Caller(const std::vector<std::string>& parts)
{
    return SippScenario("caller", parts);
}

} // namespace

// sipp's INVITE as a datagram from 127.0.0.1 (Call-ID "call-1@127.0.0.1"),
// its video offered as the codec named.
std::string InviteText(const std::string& video = "H264", const std::string& scenario = kInvite)
{
    std::string invite = scenario;
    invite.replace(invite.find("H264/90000"), 4, video);
    for (const char* field : {"[remote_ip]", "[remote_port]", "[transport]", "[local_ip]", "[local_port]", "[branch]",
                              "[pid]SIPpTag[call_number]", "[call_id]"}) {
        const char* value = std::string(field) == "[call_id]"     ? "call-1@127.0.0.1"
                            : std::string(field) == "[remote_port]" ? "5060"
                            : std::string(field) == "[local_port]" ? "9"
                            : std::string(field) == "[transport]"  ? "UDP"
                                                                   : "127.0.0.1";
        for (size_t at; (at = invite.find(field)) != std::string::npos;) invite.replace(at, strlen(field), value);
    }
    invite = invite.substr(invite.find("INVITE"), invite.find("    ]]>") - invite.find("INVITE"));
    std::string text;
    for (size_t start = 0, end; start < invite.size(); start = end + 1) {
        end = invite.find('\n', start);
        if (end == std::string::npos) end = invite.size();
        const size_t first = invite.find_first_not_of(' ', start);
        text += (first < end ? invite.substr(first, end - first) : "") + "\r\n";
    }
    const size_t body = text.find("\r\n\r\n") + 4;
    text.replace(text.find("[len]"), 5, std::to_string(text.size() - body));
    return text;
}



// The encoder's key frame in the codec window, its notices sent to the
// stream service as the encoder's; ten of them at 25 frames a second first,
// so that calls find a stream to send. The test's thread.
class CKeyFrames {
public:
    explicit CKeyFrames(CSipCamera& cam) : m_cam(cam), m_key(KeyFrame(5000))
    {
        uint8_t* window = (uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase();
        if (!window) return;
        memcpy(window + 4096, m_key.data(), m_key.size());
        m_fReady = true;
        for (int i = 0; i < 10; ++i) {
            Feed();
            usleep(40000);
        }
    }
    bool Ready() const { return m_fReady; }
    void Feed()
    {
        MsgQuendaBuf n = VideoNotice(0, 1, m_nSequence++, 4096, m_key.size(), true);
        m_cam.web.SendTo("Str", &n, QUENDABUF_VIDEO_SIZE);
    }

private:
    CSipCamera& m_cam;
    std::vector<uint8_t> m_key;
    int m_nSequence = 0;
    bool m_fReady = false;
};

// The camera as a call finds it: the server (and its registrar, when given
// one) on 127.0.0.1.
struct CallSetting {
    std::string registrar;
    int registrations = 1;
    const char* transport = "u1";   // sipp's: "t1" is one connection for all calls
    int calls = 1;                  // at once, each offering the same port
};

// A call from sipp (127.0.0.1, port 5071) while frames come: RTP of one
// stream per call (one SSRC each) reaches the offered video port until the
// calls end, and none after.
void ExpectCall(const std::string& scenario, const std::function<void(CSipCamera&)>& duringCall = {},
                const CallSetting& setting = {}, const std::function<void(CSipCamera&)>& after = {})
{
    ORVIX_SIP_CAMERA(cam, setting.registrar, setting.registrations);
    const int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(40000);
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ASSERT_EQ(bind(rtp, (sockaddr*)&local, sizeof(local)), 0);

    CKeyFrames frames(cam);
    ASSERT_TRUE(frames.Ready());
    auto feed = [&] { frames.Feed(); };

    const std::string path = cam.root.Dir() + "/caller.xml";
    std::ofstream(path) << scenario;
    CPeerProcess sipp({"sipp", "127.0.0.1:" + std::to_string(kSIPPort), "-sf", path, "-m",
                       std::to_string(setting.calls), "-l", std::to_string(setting.calls), "-i", "127.0.0.1", "-p",
                       std::to_string(kServerPort + 1), "-t", setting.transport, "-timeout", "30s", "-nostdin",
                       "-trace_err", "-error_file", path + ".errors", "-cid_str", "call-%u@%s"},
                      path + ".log");
    // RTP packets of payload 96 that wait on the socket.
    std::set<uint32_t> ssrcs;
    auto drain = [&](int waitMs) {
        int count = 0;
        pollfd p = {rtp, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            uint8_t buffer[2048];
            if (recv(rtp, buffer, sizeof(buffer), 0) < 12 || (buffer[0] & 0xC0) != 0x80 || (buffer[1] & 0x7F) != 96)
                continue;
            ++count;
            ssrcs.insert((uint32_t)buffer[8] << 24 | (uint32_t)buffer[9] << 16 | (uint32_t)buffer[10] << 8 | buffer[11]);
        }
        return count;
    };
    int packets = 0;
    bool called = !duringCall;
    while (!sipp.Ended()) {
        feed();
        packets += drain(40);
        if (!called && packets > 0) {
            duringCall(cam);
            called = true;
        }
    }
    EXPECT_EQ(sipp.Status(), 0) << sipp.Output();
    EXPECT_GT(packets, 0);
    EXPECT_EQ(ssrcs.size(), (size_t)setting.calls);

    // The call has ended: frames no longer reach the caller.
    drain(0);
    for (int i = 0; i < 10; ++i) {
        feed();
        usleep(40000);
    }
    EXPECT_EQ(drain(500), 0);
    close(rtp);
    if (after) after(cam);
}

TEST(SIPPeers, ACallPushesTheStreamUntilBye)
{
    ExpectCall(Caller({kInvite, kSippAnswer, kSippAck, kPause, kSippBye}));
}

TEST(SIPPeers, ACancelAfterTheAnswerLeavesTheCallToItsBye)
{
    ExpectCall(Caller({kInvite, kSippAnswer, kSippAck, kPause, kCancel, kPause, kSippBye}));
}

// The INVITE sent again during the call (its branch, From-tag and CSeq: a
// retransmission) starts no second stream (one SSRC).
TEST(SIPPeers, ARepeatedInviteGivesOneStream)
{
    std::string invite = kInvite;
    invite.replace(invite.find("[branch]"), 8, "z9hG4bK-repeated");
    invite.replace(invite.find("[pid]SIPpTag[call_number]"), 25, "repeated");
    const std::string text = InviteText("H264", invite);
    // Its answer goes to the caller's address of the dialog, where sipp takes it for a retransmission.
    ExpectCall(Caller({invite, kSippAnswer, kSippAck, kPause, kSippBye}),
               [&](CSipCamera&) { Exchange("127.0.0.1", text, 300); });
}


// Two calls at once over one connection: each INVITE gets its own answer
// and each call its own stream.
TEST(SIPPeers, TwoCallsOverOneConnectionEachGetTheirOwnAnswers)
{
    CallSetting setting;
    setting.transport = "t1";
    setting.calls = 2;
    ExpectCall(Caller({kInvite, kSippAnswer, kSippAck, kPause, kSippBye}), {}, setting);
}

namespace {

// Within the call: an INVITE below the dialog's CSeq gets 500, a BYE with
// another To-tag 481, and the call goes on until its own BYE. The dialog
// starts at CSeq 5; the camera's To-tag is kept from its 200.
std::string OutOfDialogCaller()
{
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string request = "<send retrans=\"500\"><![CDATA[\n"
                                "      %s [next_url] SIP/2.0\n"
                                "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                                "      [last_From:]\n"
                                "      To: <sip:cam@[remote_ip]>;tag=%s\n"
                                "      [last_Call-ID:]\n"
                                "      CSeq: %s\n"
                                "      Contact: <sip:server@[local_ip]:[local_port]>\n"
                                "      Max-Forwards: 70\n"
                                "      Content-Length: 0\n"
                                "    ]]></send>\n";
    auto send = [&](const char* method, const char* tag, const char* cseq) {
        std::string text = replaced(request, "%s", method);
        text = replaced(text, "%s", tag);
        return replaced(text, "%s", cseq);
    };
    return Caller({replaced(kInvite, "CSeq: 1 INVITE", "CSeq: 5 INVITE"),
                   "<recv response=\"100\" optional=\"true\"/>\n"
                   "<recv response=\"200\" rrs=\"true\"><action>"
                   "<ereg regexp=\"tag=([^;> ]*)\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" "
                   "assign_to=\"all,tag\"/></action></recv>\n",
                   replaced(kSippAck, "CSeq: 1 ACK", "CSeq: 5 ACK"), kPause,
                   send("INVITE", "[$tag]", "3 INVITE"), "<recv response=\"500\"/>\n",
                   send("BYE", "other", "6 BYE"), "<recv response=\"481\"/>\n", kPause,
                   send("BYE", "[$tag]", "7 BYE"), "<recv response=\"200\"/>\n",
                   "<Reference variables=\"all\"/>\n"});
}

} // namespace

TEST(SIPPeers, OnlyTheCallsOwnDialogReachesIt)
{
    ExpectCall(OutOfDialogCaller());
}

// SIP turned off through the settings during a call: the call ends with the
// camera's BYE before the server is rebuilt, INVITEs meanwhile get 503 with
// Retry-After, and the new device unregisters (digest checked by sipp).
TEST(SIPPeers, TurningSIPOffEndsTheCallAndUnregisters)
{
    CallSetting setting;
    setting.registrar = Registrar("Digest realm=\"cam\", nonce=\"bm9uY2U0==\", qop=\"auth\"", "200 OK");
    setting.registrations = 2;
    std::string refusal;
    ExpectCall(
        Caller({kInvite, kSippAnswer, kSippAck, kCameraBye}),
        [&](CSipCamera& cam) {
            EXPECT_EQ(ReadStatus(cam, "OK"), "OK");
            ASSERT_EQ(RunSql("vuzedi.db", "update SIP set Enable=0;"), 0);
            SendConfigUpdate(cam.web, CFG_SIP);
            ASSERT_TRUE(WaitLog(cam.log, LOG_LVL_PROGRESS, "SIP calls wait for the rebuilt server", kPeerEventWaitMs));
            std::string invite = InviteText();
            invite.replace(invite.find("call-1@"), 7, "call-2@");
            refusal = Exchange("127.0.0.1", invite, 3000);
        },
        setting,
        [&](CSipCamera& cam) {
            EXPECT_EQ(refusal.rfind("SIP/2.0 503 Service Unavailable\r\n", 0), 0u) << refusal;
            EXPECT_NE(refusal.find("\r\nRetry-After: 9\r\n"), std::string::npos) << refusal;
            EXPECT_EQ(ReadStatus(cam, "UNREGISTERED"), "UNREGISTERED");
            EXPECT_EQ(cam.m_pRegistrar->Wait(), 0) << cam.m_pRegistrar->Output();
        });
}

// A caller's UDP socket on 127.0.0.1, and the camera's SIP address in to.
int CallerSocket(sockaddr_in* to)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    *to = sockaddr_in{};
    local.sin_family = to->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to->sin_addr);
    to->sin_port = htons(kSIPPort);
    if (fd >= 0 && bind(fd, (sockaddr*)&local, sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The final answer to a request sent from 127.0.0.1 (past provisional
// ones), "" when none came within waitMs.
std::string FinalAnswer(const std::string& text, int waitMs)
{
    sockaddr_in to{};
    const int fd = CallerSocket(&to);
    if (fd < 0) return "";
    sendto(fd, text.data(), text.size(), 0, (sockaddr*)&to, sizeof(to));
    std::string answer;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.assign(buffer, (size_t)n);
        if (answer.rfind("SIP/2.0 1", 0) != 0) break;
        answer.clear();
    }
    close(fd);
    return answer;
}

// While the settings rebuild the server and its device, the server's
// INVITEs and OPTIONS, sent every half second, are answered 503 with
// Retry-After, or not at all, until the new device serves them: never 403,
// which tells a server not to try again, nor 500.
TEST(SIPPeers, WhileTheDeviceIsRebuiltItsServerIsAskedToComeBack)
{
    ORVIX_SIP_CAMERA(cam);
    ASSERT_TRUE(cam.m_fReady);
    // Frames come all along, so that a call has its stream to send.
    CKeyFrames frames(cam);
    ASSERT_TRUE(frames.Ready());
    ASSERT_EQ(RunSql("vuzedi.db", "update SIP set Password='secret2';"), 0);
    SendConfigUpdate(cam.web, CFG_SIP);
    ASSERT_TRUE(WaitLog(cam.log, LOG_LVL_PROGRESS, "SIP calls wait for the rebuilt server", kPeerEventWaitMs));
    std::vector<std::string> answers;
    bool served = false;
    for (int i = 0; i < 120 && !served; ++i) {
        std::string invite = InviteText();
        invite.replace(invite.find("call-1@"), 7, "rebuild-" + std::to_string(i) + "@");
        frames.Feed();
        for (const std::string& request : {Options("127.0.0.1", 100 + i), invite}) {
            const std::string answer = FinalAnswer(request, 500);
            if (answer.empty()) continue;
            answers.push_back(answer.substr(0, answer.find("\r\n")));
            const bool retry = answers.back() == "SIP/2.0 503 Service Unavailable";
            EXPECT_TRUE(answers.back() == "SIP/2.0 200 OK" || retry) << answer;
            if (retry) {
                EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
            }
            served = request == invite && answers.back() == "SIP/2.0 200 OK";
        }
        // The server's pace, as a platform retries.
        if (!served) usleep(500000);
    }
    EXPECT_TRUE(served) << answers.size() << " answers, the last " << (answers.empty() ? "" : answers.back());
    EXPECT_NE(std::find(answers.begin(), answers.end(), "SIP/2.0 503 Service Unavailable"), answers.end());
}


// Over UDP the 200 is repeated until the ACK; without one the camera ends
// the call with BYE, one above the INVITE's CSeq.
TEST(SIPPeers, AnUnacknowledgedCallEndsWithBye)
{
    ORVIX_SIP_CAMERA(cam);
    sockaddr_in to{};
    const int fd = CallerSocket(&to);
    ASSERT_GE(fd, 0);
    CKeyFrames frames(cam);
    ASSERT_TRUE(frames.Ready());
    const std::string invite = InviteText();
    sendto(fd, invite.data(), invite.size(), 0, (sockaddr*)&to, sizeof(to));
    int oks = 0;
    std::string bye;
    pollfd p = {fd, POLLIN, 0};
    while (bye.empty() && poll(&p, 1, 60000) > 0) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        const std::string message(buffer, (size_t)n);
        if (message.rfind("SIP/2.0 200 OK", 0) == 0)
            ++oks;
        else if (message.rfind("BYE ", 0) == 0)
            bye = message;
        else if (message.rfind("SIP/2.0 1", 0) != 0)
            ADD_FAILURE() << message;
    }
    EXPECT_GE(oks, 3);
    ASSERT_FALSE(bye.empty());
    EXPECT_NE(bye.find("\r\nCSeq: 2 BYE\r\n"), std::string::npos) << bye;
    EXPECT_NE(bye.find("\r\nCall-ID: call-1@127.0.0.1\r\n"), std::string::npos) << bye;
    EXPECT_NE(bye.find("\r\nTo: <sip:server@127.0.0.1>;tag="), std::string::npos) << bye;
    EXPECT_EQ(bye.find("branch=z9hG4bK-"), std::string::npos) << bye;   // the camera's own Via
    close(fd);
}

// Over UDP a refusal that follows the 100 is repeated until its ACK: a
// caller whose 488 was lost would otherwise wait for it for good (it no
// longer sends the INVITE again once a provisional answer came).
TEST(SIPPeers, ARefusedCallsAnswerIsRepeatedUntilItsAck)
{
    ORVIX_SIP_CAMERA(cam);
    sockaddr_in to{};
    const int fd = CallerSocket(&to);
    ASSERT_GE(fd, 0);
    // Video the camera cannot send: the call is refused with 488.
    const std::string invite = InviteText("H261");
    sendto(fd, invite.data(), invite.size(), 0, (sockaddr*)&to, sizeof(to));
    auto next = [&](int ms) {
        pollfd p = {fd, POLLIN, 0};
        char buffer[4096];
        const ssize_t n = poll(&p, 1, ms) > 0 ? recv(fd, buffer, sizeof(buffer), 0) : -1;
        return n > 0 ? std::string(buffer, (size_t)n) : std::string();
    };
    int refusals = 0;
    std::string refusal;
    while (refusals < 3) {
        const std::string message = next(30000);
        ASSERT_FALSE(message.empty()) << refusals << " refusals";
        if (message.rfind("SIP/2.0 100", 0) == 0) continue;
        ASSERT_EQ(message.rfind("SIP/2.0 488 ", 0), 0u) << message;
        refusal = message;
        ++refusals;
    }
    // The ACK of a refusal is in its transaction: the INVITE's branch, the refusal's To.
    const size_t to0 = refusal.find("\r\nTo: ") + 2, toEnd = refusal.find("\r\n", to0);
    std::string ack = invite.substr(0, invite.find("\r\n\r\n") + 4);
    ack.replace(0, ack.find(' '), "ACK");
    const size_t t0 = ack.find("\r\nTo: ") + 2;
    ack.replace(t0, ack.find("\r\n", t0) - t0, refusal.substr(to0, toEnd - to0));
    const size_t c0 = ack.find("CSeq: 1 INVITE");
    ack.replace(c0, 14, "CSeq: 1 ACK");
    const size_t l0 = ack.find("Content-Length: ");
    ack.replace(l0, ack.find("\r\n", l0) - l0, "Content-Length: 0");
    ack.erase(ack.find("Content-Type: application/sdp\r\n"), strlen("Content-Type: application/sdp\r\n"));
    sendto(fd, ack.data(), ack.size(), 0, (sockaddr*)&to, sizeof(to));
    // The next repetition was due 2 s after the third and the one after 4 s
    // later: at most one already on its way comes after the ACK.
    int after = 0;
    for (std::string message; !(message = next(8000)).empty();) {
        EXPECT_EQ(message.rfind("SIP/2.0 488 ", 0), 0u) << message;
        ++after;
    }
    EXPECT_LE(after, 1);
    close(fd);
}
