// The real Broadcaster with SIPGBTSupport 2 in a network namespace of its
// own. The platform is 127.0.0.2 on the GB/T 28181 SIP port 5060, which the
// camera holds too (address reuse on both sockets): sipp plays its registrar
// and subscriber, test code its other requests where bodies are checked;
// 127.0.0.3 is a stranger.

#include "GBTTestMessages.h"
#include "NoticeTestUtil.h"
#include "ProcessTestUtil.h"
#include "QuendaPhyMemMgmt.h"
#include "SIPPeerTestUtil.h"
#include "SourceTestUtil.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the camera from both ends: SIP and RTP over loopback sockets on the platform's side, and
// datagram peers standing in for the camera's other processes. CGbtCamera starts the registrar,
// then the relay, then the Broadcaster, so the first REGISTER already finds its answerer. Each
// test waits for the registration to end and destroys the relay before it opens CPlatformSocket on
// the same address and port; from then on it plays the platform itself. Requests go out through
// Send, and Next or NextText picks out the reply or the internal message that must follow. These
// readers throw away what they skip, so the order of the expectations matters.
const int kSIPPort = 5060;

// A UDP socket of the platform's side on the address and port, shared with
// the camera's wildcard socket on the same port.
class CPlatformSocket {
public:
    // SO_REUSEADDR has to be set before bind, because the camera already holds the port. A failed
    // bind does not throw; it shows only through Bound(). The bound address is also the source
    // address of what Send sends, so it decides who the camera takes the sender for.
    CPlatformSocket(const char* address, int port) : m_nFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        setsockopt(m_nFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, address, &local.sin_addr);
        m_fBound = bind(m_nFd, (sockaddr*)&local, sizeof(local)) == 0;
    }
    ~CPlatformSocket() { close(m_nFd); }
    bool Bound() const { return m_fBound; }
    int Fd() const { return m_nFd; }
    void Send(const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kSIPPort);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(m_nFd, text.data(), text.size(), 0, (sockaddr*)&to, sizeof(to));
    }
    // The next message whose start line begins with the text ("" after waitMs).
    std::string Next(const std::string& start, int waitMs = kPeerEventWaitMs)
    {
        pollfd p = {m_nFd, POLLIN, 0};
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
             std::chrono::steady_clock::now() < end;) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[8192];
            const ssize_t n = recv(m_nFd, buffer, sizeof(buffer), 0);
            if (n <= 0) continue;
            const std::string message(buffer, (size_t)n);
            if (message.rfind(start, 0) == 0) return message;
        }
        return "";
    }
    // Answers a request of the camera with 200.
    void Answer(const std::string& request)
    {
        Send("SIP/2.0 200 OK\r\nVia: " + HeaderOf(request, "Via") + "\r\nFrom: " + HeaderOf(request, "From") +
             "\r\nTo: " + HeaderOf(request, "To") + ";tag=pl\r\nCall-ID: " + HeaderOf(request, "Call-ID") +
             "\r\nCSeq: " + HeaderOf(request, "CSeq") + "\r\nContent-Length: 0\r\n\r\n");
    }

private:
    int m_nFd;
    bool m_fBound = false;
};

// sipp takes no shared port: it listens on 127.0.0.2:5070, and this relay
// on the platform's 127.0.0.2:5060 carries the registration between the
// camera and sipp, so that the camera sees its platform at the GB/T 28181
// port. The camera's other requests are kept for the test.
class CSippRelay {
public:
    CSippRelay() : m_front("127.0.0.2", kSIPPort)
    {
        // The thread starts in the body, after every member is initialised, because Run uses
        // m_front, m_fStop and m_vKept at once.
        m_thread = std::thread([this] { Run(); });
    }
    ~CSippRelay() { Stop(); }
    // Ends the relay; the camera's requests it kept.
    std::vector<std::string> Stop()
    {
        m_fStop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_vKept;
    }

private:
    void Run()
    {
        sockaddr_in sipp{}, camera{};
        sipp.sin_family = camera.sin_family = AF_INET;
        sipp.sin_port = htons(5070);
        camera.sin_port = htons(kSIPPort);
        inet_pton(AF_INET, "127.0.0.2", &sipp.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &camera.sin_addr);
        pollfd p = {m_front.Fd(), POLLIN, 0};
        while (!m_fStop) {
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[8192];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(m_front.Fd(), buffer, sizeof(buffer), 0, (sockaddr*)&from, &length);
            if (n <= 0) continue;
            // Direction is decided by the sender alone: address and port 5070 mean sipp, whose
            // datagrams go to the camera. Anything else counts as the camera's; a REGISTER goes on
            // to sipp and the rest is kept, because the registrar's scenario expects nothing but
            // REGISTER.
            const bool fromSipp = from.sin_addr.s_addr == sipp.sin_addr.s_addr && from.sin_port == sipp.sin_port;
            if (!fromSipp && std::string(buffer, (size_t)n).rfind("REGISTER ", 0) != 0) {
                m_vKept.emplace_back(buffer, (size_t)n);
                continue;
            }
            const sockaddr_in& to = fromSipp ? camera : sipp;
            sendto(m_front.Fd(), buffer, (size_t)n, 0, (const sockaddr*)&to, sizeof(to));
        }
    }

    CPlatformSocket m_front;
    std::vector<std::string> m_vKept;   // the relay thread's until it ends
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

// sipp as the registrar: a challenge, the digest checked under the device
// ID, then 200 with the platform's time.
std::string Registrar()
{
    const std::string echo = "      [last_Via:]\n      [last_From:]\n      [last_To:];tag=[pid]reg\n"
                             "      [last_Call-ID:]\n      [last_CSeq:]\n";
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
           "<recv request=\"REGISTER\"/>\n<send><![CDATA[\n      SIP/2.0 401 Unauthorized\n" + echo +
           "      WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"bm9uY2U0==\"\n      Content-Length: 0\n\n"
           "    ]]></send>\n<recv request=\"REGISTER\"><action>"
           "<verifyauth assign_to=\"authvalid\" username=\"" + std::string(kDeviceID) + "\" password=\"secret\"/>"
           "</action></recv>\n<nop hide=\"true\" test=\"authvalid\" next=\"good\"/>\n"
           "<send next=\"done\"><![CDATA[\n      SIP/2.0 403 Forbidden\n" + echo + "      Content-Length: 0\n\n"
           "    ]]></send>\n<label id=\"good\"/>\n<send><![CDATA[\n      SIP/2.0 200 OK\n" + echo +
           "      Date: 2012-05-07T13:04:09.123\n      Expires: 3600\n      Content-Length: 0\n\n    ]]></send>\n"
           "<label id=\"done\"/>\n</scenario>\n";
}

// sipp as the subscriber of alarms: the 200 carries Response/Alarm with
// Result OK (checked by a regular expression on the body).
std::string AlarmSubscriber()
{
    const std::string body = Body("Query", "Alarm", Fields("77", kDeviceID));
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"subscriber\">\n"
                      "<send retrans=\"500\"><![CDATA[\n"
                      "      SUBSCRIBE sip:" + std::string(kDeviceID) + "@[remote_ip]:[remote_port] SIP/2.0\n"
                      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                      "      From: <sip:34020000002000000001@[local_ip]>;tag=[pid]sub\n"
                      "      To: <sip:" + std::string(kDeviceID) + "@[remote_ip]>\n"
                      "      Call-ID: [call_id]\n      CSeq: 1 SUBSCRIBE\n      Event: presence\n      Expires: 90\n"
                      "      Max-Forwards: 70\n      Content-Type: Application/MANSCDP+xml\n"
                      "      Content-Length: [len]\n\n";
    // Each pass copies one line and steps over its two-byte CRLF. Every line of the body, the last
    // one too, must end in CRLF, or find has no end to return.
    for (size_t start = 0, end; start < body.size(); start = end + 2) {
        end = body.find("\r\n", start);
        xml += "      " + body.substr(start, end - start) + "\n";
    }
    return xml + "    ]]></send>\n<recv response=\"200\"><action>"
                 "<ereg regexp=\"<Response>.*<CmdType>Alarm</CmdType>.*<SN>77</SN>.*<Result>OK</Result>.*</Response>\""
                 " search_in=\"body\" check_it=\"true\" assign_to=\"matched\"/></action></recv>\n"
                 "<Reference variables=\"matched\"/>\n</scenario>\n";
}

// The camera under test with its surroundings. Members are destroyed in reverse order: the relay,
// the registrar and the Broadcaster go before the peers they talk beside, and root, declared
// first, goes last. Keep that order when adding members.
class CGbtCamera {
public:
    // Leaves early with m_fReady false if the layout fails; ORVIX_GBT_CAMERA then looks at
    // m_strMissing before m_fReady, so a missing requirement skips the test instead of failing it.
    CGbtCamera()
    {
        const std::string sql = std::string("insert into SpecialFeature values ('SIPGBTSupport', '2');") +
                                "update SIP set Enable=1, UserID='" + kDeviceID + "', Password='secret',"
                                " ServerAddress='127.0.0.2';"
                                "update GBT set Enable=1, KeepAliveInterval=2;"
                                "update Network set AnonymousEnable=1;";
        if (LayOutSipCamera(root, sql, &m_strMissing) != 0) return;
        const std::string path = root.Dir() + "/registrar.xml";
        std::ofstream(path) << Registrar();
        // "-m 1" ends sipp after a single call, so waiting for this process is also how the tests
        // learn that the registration is over.
        m_pRegistrar.reset(new CPeerProcess({"sipp", "-sf", path, "-m", "1", "-i", "127.0.0.2", "-p", "5070", "-t", "u1", "-timeout", "60s", "-nostdin",
                                             "-trace_err", "-error_file", path + ".errors"},
                                            path + ".log"));
        m_pRelay.reset(new CSippRelay());
        // Ready means that the log line was seen, not merely that the process started; notices
        // sent earlier might find no receiver.
        m_fReady = broadcaster.Start() && WaitLog(log, 1, "Init Completed", kPeerEventWaitMs);
    }
    ~CGbtCamera() { CQuendaPhyMemMgmt::ReleaseInstance(); }

    // The run counter gives each scenario a file name of its own, scenario1.xml, scenario2.xml and
    // so on, so that a later run does not overwrite an earlier one's files.
    int Sipp(const std::string& xml, std::string* out)
    {
        return RunSippScenario(root.Dir() + "/scenario" + std::to_string(++m_nRuns) + ".xml", xml, "127.0.0.2", "u1",
                               out);
    }
    std::string Status() const { return root.ReadFile("/tmp/SIP_Register_Status"); }
    // Frames of encoder 0 as the platform component announces them.
    void Feed(const CCameraFrame& frame, int sequence)
    {
        uint8_t* window = (uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase();
        const uint32_t offset = 4096 + (uint32_t)(sequence % 8) * 262144;
        memcpy(window + offset, frame.bytes.data(), frame.bytes.size());
        MsgQuendaBuf n = VideoNotice(0, 1, sequence, offset, (uint32_t)frame.bytes.size(), frame.key);
        web.SendTo("Str", &n, QUENDABUF_VIDEO_SIZE);
    }
    // The inputs occupy the upper 16 bits of the status word, so 1 is sent as 0x00010000. The
    // sender field says "CNV" although the datagram leaves through the "Web" peer; the memset
    // supplies the zero after the three letters.
    void SendAlarmInputs(uint32_t inputs)
    {
        MsgSRMStatus m;
        memset(&m, 0, sizeof(m));
        memcpy(m.hdr.sender, "CNV", 3);
        m.hdr.id = MSG_SRMStatus;
        m.srm = inputs << 16;
        web.SendTo("Str", &m, sizeof(m));
    }

    CTestRoot root;
    CDatagramPeer log{"Log"};
    CDatagramPeer mai{"Mai"};
    CDatagramPeer evt{"Evt"};
    CDatagramPeer web{"Web"};
    CDatagramPeer net{"Net"};
    CDatagramPeer ptz{"PTZ"};
    CDatagramPeer cnv{"CNV"};
    CBroadcasterProcess broadcaster;
    std::unique_ptr<CPeerProcess> m_pRegistrar;
    std::unique_ptr<CSippRelay> m_pRelay;
    std::string m_strMissing;
    bool m_fReady = false;

private:
    int m_nRuns = 0;
};

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in, which must be
// the test body itself. The namespace step comes first, so that the camera's sockets and processes
// are created inside it.
#define ORVIX_GBT_CAMERA(name)                                         \
    ORVIX_RUN_IN_NAMESPACE("-n");                                      \
    CGbtCamera name;                                                   \
    if (!name.m_strMissing.empty()) GTEST_SKIP() << name.m_strMissing; \
    ASSERT_TRUE(name.m_fReady) << "the camera did not start"

// The next message 3004 (or 1) at the peer, skipping liveness; its text.
std::string NextText(CDatagramPeer& peer, int id, int* flag, int waitMs = kPeerEventWaitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<unsigned char> m = peer.Receive(100);
        if (m.size() != sizeof(MsgStr)) continue;
        const MsgStr* s = reinterpret_cast<const MsgStr*>(m.data());
        if (s->hdr.id != id) continue;
        if (flag) *flag = s->hdr.flag;
        return std::string(s->text, (size_t)s->len);
    }
    return "";
}

// The registration and the platform's conversation: keep-alives, queries,
// controls and alarms.
TEST(GBTPeers, ThePlatformRegistersQueriesAndControlsTheCamera)
{
    ORVIX_GBT_CAMERA(cam);
    // REGISTER with digest under the device ID; the 200's Date reaches "Net".
    ASSERT_EQ(cam.m_pRegistrar->Wait(), 0) << cam.m_pRegistrar->Output();
    // Once the registrar has finished, the camera may already have sent keep-alives to the relay.
    // They are taken over here, in order of arrival, or the count from SN 1 below would have a
    // gap.
    std::vector<std::string> early = cam.m_pRelay->Stop();
    // Closes the relay's socket before the platform's is opened. With address reuse both could be
    // bound at once, and the camera's datagrams might then land in the one nobody reads.
    cam.m_pRelay.reset();
    int flag = 0;
    // The registrar's Date, 2012-05-07T13:04:09.123, without its separators and its fraction.
    EXPECT_EQ(NextText(cam.net, MSG_ConfigUpdate, &flag), "TST20120507130409");
    EXPECT_EQ(flag, CFG_Time);
    EXPECT_EQ(cam.Status(), "OK");

    // Keep-alives each interval, SN 1, 2, 3, the status file left alone.
    CPlatformSocket platform("127.0.0.2", kSIPPort);
    ASSERT_TRUE(platform.Bound());
    // A keep-alive sent again because its answer came late is answered
    // again, and the next one is awaited.
    auto transaction = [](const std::string& m) { return HeaderOf(m, "Call-ID") + " " + HeaderOf(m, "CSeq"); };
    std::string answered;
    for (int sn = 1; sn <= 3; ++sn) {
        std::string keepalive;
        // Kept messages are used up before the socket is read. The body runs again only for a
        // repeat of the transaction last answered, so a non-empty keepalive at its top is that
        // repeat and gets its 200. If SN 1 was kept twice, the first copy is checked, and the
        // second is only answered before SN 2 is awaited. A timeout leaves the string empty and
        // ends the loop.
        do {
            if (!keepalive.empty()) platform.Answer(keepalive);
            if (!early.empty()) {
                keepalive = early.front();
                early.erase(early.begin());
            } else {
                keepalive = platform.Next("MESSAGE ");
            }
        } while (!keepalive.empty() && transaction(keepalive) == answered);
        ASSERT_FALSE(keepalive.empty()) << sn;
        std::map<std::string, std::string> body = Manscdp(keepalive);
        EXPECT_EQ(body["CmdType"], "Keepalive");
        EXPECT_EQ(body["SN"], std::to_string(sn));
        EXPECT_EQ(body["DeviceID"], kDeviceID);
        answered = transaction(keepalive);
        platform.Answer(keepalive);
    }
    EXPECT_EQ(cam.Status(), "OK");

    // Queries: a 200, then the answer MESSAGE with the database's values.
    // DeviceStatus shows the alarm input raised by message 2012.
    // The camera's next MESSAGE other than a keep-alive (those are answered).
    auto nextAnswer = [&] {
        // The deadline is looked at only after a keep-alive, to stop a steady flow of them from
        // holding the test forever; each Next still has its own full wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerEventWaitMs);
        std::string message = platform.Next("MESSAGE ");
        while (!message.empty() && Manscdp(message)["CmdType"] == "Keepalive") {
            platform.Answer(message);
            message = std::chrono::steady_clock::now() < end ? platform.Next("MESSAGE ") : "";
        }
        return message;
    };
    cam.SendAlarmInputs(1);
    const std::string alarm = nextAnswer();
    std::map<std::string, std::string> alarmBody = Manscdp(alarm);
    EXPECT_EQ(alarmBody["CmdType"], "Alarm");
    // The keep-alives have already reached SN 3, so alarms are expected to be numbered by a count
    // of their own.
    EXPECT_EQ(alarmBody["SN"], "1");
    EXPECT_EQ(alarmBody["DeviceID"], kInputID);
    EXPECT_EQ(alarmBody["AlarmPriority"], "4");
    char now[32];
    time_t t = time(nullptr);
    strftime(now, sizeof(now), "%Y-%m-%dT%H", localtime(&t));
    // Only the first 13 characters, year to hour, are compared, since minutes and seconds may move
    // on between the alarm and this check.
    EXPECT_EQ(alarmBody["AlarmTime"].substr(0, 13), now);
    platform.Answer(alarm);

    // The catalog lists the camera's channel; SNs run up to 32 bits.
    const struct {
        const char* cmdType;
        const char* expect;
    } queries[] = {
        {"Catalog", "<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item>\r\n<DeviceID>34020000001310000001</DeviceID>"},
        {"DeviceInfo", "<DeviceType>IPC</DeviceType>"},
        {"DeviceStatus", "<DutyStatus>ALARM</DutyStatus>"},
        {"RecordInfo", "<RecordList Num=\"0\">"},
        {"DeviceConfig", "<Result>OK</Result>"},
    };
    // Raised before each use, so the five queries carry 4294967291 to 4294967295, the last being
    // the largest value 32 bits hold. A sixth query would wrap to 0.
    uint32_t sn = 4294967290u;
    for (const auto& q : queries) {
        SCOPED_TRACE(q.cmdType);
        platform.Send(Request("MESSAGE", std::string("q-") + q.cmdType,
                              Body("Query", q.cmdType, Fields(std::to_string(++sn), kDeviceID))));
        // The status line must be read before the answer: Next would discard a MESSAGE that came
        // ahead of the 200, and nextAnswer would discard the 200.
        EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 200 OK");
        const std::string answer = nextAnswer();
        EXPECT_EQ(Manscdp(answer)["SN"], std::to_string(sn));
        EXPECT_NE(BodyOf(answer).find(q.expect), std::string::npos) << answer;
    }

    // Controls: PTZ to "PTZ", a bad checksum refused, RecordCmd without
    // "Rth" answered ERROR, TeleBoot to "Mai".
    platform.Send(Request("MESSAGE", "c-ptz",
                          Body("Control", "DeviceControl", Fields("201", kDeviceID, "<PTZCmd>A50F00011F0000D4</PTZCmd>"))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 200 OK");
    // The last byte of the command is the sum of the first seven modulo 256: A5 + 0F + 00 + 01 +
    // 1F + 00 + 00 = D4. The 1F is the 31 expected after "p:". The refused command below differs
    // only in that sum, D5.
    EXPECT_EQ(NextText(cam.ptz, MSG_GBTCommand, &flag), "PTZ_P:1,T:0,Z:0,p:31,t:0,z:0");
    EXPECT_EQ(flag, GBT_PTZCmd);
    platform.Send(Request("MESSAGE", "c-bad",
                          Body("Control", "DeviceControl", Fields("202", kDeviceID, "<PTZCmd>A50F00011F0000D5</PTZCmd>"))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 400 Bad Request");
    platform.Send(Request("MESSAGE", "c-rec",
                          Body("Control", "DeviceControl", Fields("203", kDeviceID, "<RecordCmd>Record</RecordCmd>"))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 200 OK");
    // The 200 acknowledges only that the request was taken; the outcome of the command comes in a
    // separate MESSAGE, so a failed RecordCmd still has a 200 in front of it.
    const std::string record = nextAnswer();
    EXPECT_EQ(Manscdp(record)["Result"], "ERROR");
    platform.Send(Request("MESSAGE", "c-boot",
                          Body("Control", "DeviceControl", Fields("204", kDeviceID, "<TeleBoot>Boot</TeleBoot>"))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 200 OK");
    EXPECT_EQ(NextText(cam.mai, MSG_GBTCommand, &flag), "Boot");
    EXPECT_EQ(flag, GBT_TeleBoot);
    // A key-frame request of the channel reaches the encoding service as a
    // forced I-frame of the stream a call gets; a command the camera does not
    // carry out, or none, is refused.
    platform.Send(Request("MESSAGE", "c-key",
                          Body("Control", "DeviceControl",
                               Fields("207", "34020000001310000001", "<IFameCmd>Send</IFameCmd>"))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 200 OK");
    bool forced = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !forced && std::chrono::steady_clock::now() < end;) {
        std::vector<unsigned char> m = cam.cnv.Receive(100);
        const MsgInt* request = reinterpret_cast<const MsgInt*>(m.data());
        // The size test stands first, so the pointer is not followed for an empty or shorter
        // datagram. Other traffic at "CNV" is passed over until the match or the ten seconds are
        // up.
        forced = m.size() == sizeof(MsgInt) && request->hdr.id == MSG_ForceIFrame && request->value == 0 &&
                 strcmp(request->hdr.sender, "Str") == 0;
    }
    EXPECT_TRUE(forced);
    platform.Send(Request("MESSAGE", "c-home",
                          Body("Control", "DeviceControl",
                               Fields("208", kDeviceID, "<HomePosition><Enabled>1</Enabled></HomePosition>"))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 501 Not Implemented");
    platform.Send(Request("MESSAGE", "c-none", Body("Control", "DeviceControl", Fields("209", kDeviceID))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 400 Bad Request");

    // From a stranger or for another device: refused, nothing forwarded.
    CPlatformSocket stranger("127.0.0.3", 5070);
    stranger.Send(Request("MESSAGE", "x-1",
                          Body("Control", "DeviceControl", Fields("205", kDeviceID, "<TeleBoot>Boot</TeleBoot>"))));
    EXPECT_EQ(StatusLine(stranger.Next("SIP/2.0 ")), "SIP/2.0 403 Forbidden");
    platform.Send(Request("MESSAGE", "x-2",
                          Body("Control", "DeviceControl",
                               Fields("206", "34020000001320000099", "<PTZCmd>A50F00011F0000D4</PTZCmd>"))));
    EXPECT_EQ(StatusLine(platform.Next("SIP/2.0 ")), "SIP/2.0 404 Not Found");
    // The accepted Boot and PTZ texts were already read above, so any text found now would come
    // from a refused request. One second of silence at each peer is the proof.
    EXPECT_EQ(NextText(cam.mai, MSG_GBTCommand, nullptr, 1000), "");
    EXPECT_EQ(NextText(cam.ptz, MSG_GBTCommand, nullptr, 1000), "");

    // The alarm subscription, by sipp from the platform's address.
    std::string out;
    EXPECT_EQ(cam.Sipp(AlarmSubscriber(), &out), 0) << out;
}

// An INVITE offering PS and H.264 is answered PS only; the joined payloads
// read as an MPEG program stream; message 3001 brings the camera's BYE.
TEST(GBTPeers, ACallCarriesAProgramStreamUntil3001)
{
    ORVIX_GBT_CAMERA(cam);
    if (!HaveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is needed (./test.sh installs it)";
    ASSERT_EQ(cam.m_pRegistrar->Wait(), 0) << cam.m_pRegistrar->Output();
    // The kept requests are not needed in this test; the relay goes only to free the platform's
    // port for the socket below.
    cam.m_pRelay.reset();
    std::vector<CCameraFrame> frames = H264Fixture(cam.root.Dir(), 160, 120, 25, 2);
    ASSERT_GT(frames.size(), 25u);
    // Gives the camera some video before the call comes in. These frames use sequences 0 to 4, and
    // the loop during the call carries on from 5, so the numbering does not jump back.
    for (int i = 0; i < 5; ++i) {
        cam.Feed(frames[0], i);
        usleep(40000);
    }
    CPlatformSocket platform("127.0.0.2", kSIPPort);
    ASSERT_TRUE(platform.Bound());
    // The media go to the platform's own address, as the camera insists.
    CPlatformSocket rtp("127.0.0.2", 40000);
    // The call goes to the channel the catalog lists; its final answer.
    const std::string channel = "34020000001310000001";
    // Sends the INVITE and returns the final response, or "" on a timeout. Play uses the open time
    // "0 0", while Playback asks for a past range of 3600 seconds.
    auto call = [&](const std::string& callID, const std::string& session, const std::string& y) {
        const std::string sdp = "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.2\r\ns=" + session +
                                "\r\nc=IN IP4 127.0.0.2\r\nt=" + (session == "Play" ? "0 0" : "1577836800 1577840400") +
                                "\r\nm=video 40000 RTP/AVP 96 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
                                "a=rtpmap:98 H264/90000\r\ny=" + y + "\r\n";
        platform.Send("INVITE sip:" + channel + "@127.0.0.1 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK-" + callID + "\r\n"
                      "From: <sip:34020000002000000001@127.0.0.2>;tag=pi\r\nTo: <sip:" + channel +
                      "@127.0.0.1>\r\nCall-ID: " + callID + "\r\nCSeq: 1 INVITE\r\n"
                      "Contact: <sip:34020000002000000001@127.0.0.2:5060>\r\nMax-Forwards: 70\r\n"
                      "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                      "\r\n\r\n" + sdp);
        // Provisional 1xx responses are skipped, however many come; an empty string does not begin
        // with "SIP/2.0 1", so a timeout ends the loop as well.
        std::string final = platform.Next("SIP/2.0 ");
        while (final.rfind("SIP/2.0 1", 0) == 0) final = platform.Next("SIP/2.0 ");
        return final;
    };
    // No recordings to play back: refused.
    EXPECT_EQ(StatusLine(call("call-back@127.0.0.2", "Playback", "1100000001")), "SIP/2.0 488 Not Acceptable Here");
    const std::string ok = call("call-ps@127.0.0.2", "Play", "0100000001");
    ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK") << ok;
    const std::string answer = BodyOf(ok);
    EXPECT_EQ(answer.rfind(std::string("v=0\r\no=") + kDeviceID + " ", 0), 0u) << answer;
    EXPECT_NE(answer.find("m=video "), std::string::npos) << answer;
    // The line end directly after 96 shows that 98, the H.264 format also offered, was not taken
    // over into the answer.
    EXPECT_NE(answer.find(" RTP/AVP 96\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:96 PS/90000"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("H264"), std::string::npos) << answer;
    EXPECT_NE(answer.find("y=0100000001"), std::string::npos) << answer;
    // To is copied from the 200 because it holds the camera's tag, which together with the Call-ID
    // and the From tag names the dialog. The CSeq number stays that of the INVITE.
    platform.Send("ACK sip:" + std::string(kDeviceID) + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;"
                  "branch=z9hG4bK-ack\r\nFrom: <sip:34020000002000000001@127.0.0.2>;tag=pi\r\nTo: " +
                  HeaderOf(ok, "To") + "\r\nCall-ID: call-ps@127.0.0.2\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n"
                  "Content-Length: 0\r\n\r\n");

    // Every packet carries the SSRC of the offer's y= line.
    CFrameBytes ps;
    std::set<uint32_t> ssrcs;
    // Frames are fed at 25 a second, and after each one the socket is emptied without waiting, so
    // packets do not pile up in its buffer. Payloads are joined in order of arrival, without
    // looking at RTP sequence numbers.
    for (size_t i = 0; i < frames.size(); ++i) {
        cam.Feed(frames[i], (int)(i + 5));
        usleep(40000);
        for (;;) {
            pollfd p = {rtp.Fd(), POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
            uint8_t buffer[2048];
            const ssize_t n = recv(rtp.Fd(), buffer, sizeof(buffer), 0);
            // Twelve bytes is the fixed RTP header, and the payload is taken to start right after
            // it. The mask removes the marker bit, which shares its byte with the payload type.
            if (n <= 12 || (buffer[1] & 0x7F) != 96) continue;
            ps.insert(ps.end(), buffer + 12, buffer + n);
            ssrcs.insert((uint32_t)buffer[8] << 24 | buffer[9] << 16 | buffer[10] << 8 | buffer[11]);
        }
    }
    ASSERT_GT(ps.size(), 4u);
    // The y= value 0100000001 is a decimal number; the literal omits its leading zero, which would
    // make it octal in C++. A set of exactly one element also rules out a change of SSRC during
    // the call.
    EXPECT_EQ(ssrcs, std::set<uint32_t>{100000001u});
    const std::string path = cam.root.Dir() + "/call.ps";
    WriteFileBytes(path, ps);
    // The demuxer is forced with "-f mpeg", so the bytes have to parse as a program stream rather
    // than as whatever ffprobe might guess. The size found must be the 160 by 120 of the fixture.
    CPeerProcess probe({"ffprobe", "-v", "error", "-f", "mpeg", "-show_entries",
                        "format=format_name:stream=codec_name,width,height", "-of", "default=nw=1", path},
                       cam.root.Dir() + "/ffprobe.log");
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_NE(probe.Output().find("codec_name=h264\nwidth=160\nheight=120\n"), std::string::npos) << probe.Output();

    MsgInt stop;
    memset(&stop, 0, sizeof(stop));
    memcpy(stop.hdr.sender, "CNV", 3);
    stop.hdr.id = MSG_StopStreamer;
    stop.value = 0;
    cam.web.SendTo("Str", &stop, sizeof(stop));
    // Whatever the socket still holds is passed over until the BYE. Its Call-ID ties it to the
    // accepted call, as the Playback one was refused.
    const std::string bye = platform.Next("BYE ");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(HeaderOf(bye, "Call-ID"), "call-ps@127.0.0.2");
}

} // namespace
