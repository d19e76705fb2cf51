// Calls into the SIP device in this process, with the stream service's real
// RTSP server behind it, on a test loop inside a network namespace of the
// test's own: the SIP server and the receiver of the pushed stream are
// 192.0.2.1 on eth0, an address that is not loopback, so that the pushed
// session has a liveness time-out.

#include "NoticeTestUtil.h"
#include "SIPTestPeer.h"
#include "SourceTestUtil.h"

#include "Broadcaster.h"
#include "DatagramPeer.h"
#include "QuendaPhyMemMgmt.h"
#include "SIPSession.h"
#include "StreamBufThr.h"
#include "TestDatabase.h"
#include "TestNamespace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

const char kServer[] = "192.0.2.1";

// The stream service with the test's device as its own.
class CCallTestService : public CStreamBufThr {
public:
    void UseDevice(CSIPDevice* device) { m_pSIPDevice = device; }
};

int OpenDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

class SIPCallTest : public testing::Test {
protected:
    // Inside the namespace: eth0 with the server's address, the database,
    // the service, its server and the device, registered with the server.
    void Start(const std::string& extraSql = "")
    {
        root.MakeDirs("/bin");
        root.MakeDirs("/tmp");
        ASSERT_TRUE(LinkPeer(root.Root(), "ip"));
        ASSERT_EQ(LayOutEth0(), 0);
        ASSERT_EQ(MakeTestDatabase("vuzedi.db", true,
                                   std::string(kTestStreamSql) +
                                       "insert into SpecialFeature values ('SIPGBTSupport', '1');"
                                       "update Network set AnonymousEnable=1;" + extraSql),
                  0);
        ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
        svc.reset(new CCallTestService());
        ASSERT_EQ(svc->Initialize("Str"), 0);
        users = svc->CreateUserDatabase();
        server = static_cast<CBroadcaster*>(svc->CreateServer(loop.Env(), 0, users));
        ASSERT_NE(server, nullptr);
        device = CSIPDevice::CreateNew(loop.Env(), NetPort(0), NetPort(0), nullptr, 65);
        ASSERT_NE(device, nullptr);
        svc->UseDevice(device);
        device->SetCredentials("cam", "secret");
        ASSERT_EQ(device->Register(kServer, sip.Port(), 3600), 0);
        const std::string registration = sip.Receive(loop);
        ASSERT_EQ(registration.rfind("REGISTER ", 0), 0u);
        ToDevice(Reply(registration, "200 OK", ""));
        feeder.reset(new CFrameFeeder());
        Frame();
    }
    void TearDown() override
    {
        if (svc) svc->UseDevice(nullptr);
        delete CSIPDevice::Current();
        if (server) Medium::CloseMedium(server);
        delete users;
        svc.reset();
        feeder.reset();
        CQuendaPhyMemMgmt::ReleaseInstance();
    }

    // One H.264 key frame of encoder 0 through the message thread.
    void Frame()
    {
        FrameDescriptor d = feeder->Video(KeyFrame(), true);
        MsgQuendaBuf n = VideoNotice(0, 1, d.sequence, d.offset, d.length, true);
        n.interval = 40000;
        ASSERT_EQ(sender.SendTo("Str", &n, QUENDABUF_VIDEO_SIZE), (int)QUENDABUF_VIDEO_SIZE);
        svc->ProcessMsg();
    }

    // A datagram from the server to the device's SIP port.
    void ToDevice(const std::string& text) { sip.SendTo(CSIPDevice::GetLocalPort(false), text, kServer); }
    std::string Request(const std::string& method, const std::string& callID, int cseq, const std::string& to,
                        const std::string& body = "")
    {
        const std::string at = std::string(kServer) + ":" + std::to_string(sip.Port());
        return method + " sip:cam@" + kServer + " SIP/2.0\r\nVia: SIP/2.0/UDP " + at + ";branch=z9hG4bK-" + callID +
               method + std::to_string(cseq) + "\r\nFrom: <sip:server@" + kServer + ">;tag=s1\r\n" +
               (to.empty() ? std::string("To: <sip:cam@") + kServer + ">" : to) + "\r\nCall-ID: " + callID +
               "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:server@" + at + ">\r\n" +
               (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The call's INVITE answered 200 and acknowledged; the To of the 200.
    std::string Call(const std::string& callID, int rtpPort)
    {
        const std::string offer = std::string("v=0\r\no=server 1 1 IN IP4 ") + kServer + "\r\ns=Play\r\nc=IN IP4 " +
                                  kServer + "\r\nt=0 0\r\nm=video " + std::to_string(rtpPort) +
                                  " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=recvonly\r\n";
        ToDevice(Request("INVITE", callID, 1, "", offer));
        // The final answer, past the provisional ones (and repeated REGISTERs).
        std::string answer, got;
        while (answer.empty() && !(got = sip.Receive(loop)).empty())
            if (Header(got, "CSeq") == "1 INVITE" && got.rfind("SIP/2.0 1", 0) != 0) answer = got;
        EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer << got;
        const std::string to = "To: " + Header(answer, "To");
        ToDevice(Request("ACK", callID, 1, to));
        return to;
    }
    // BYEs from the device, answered 200: the first within the time, then
    // any that follow it within 2 s.
    int Byes(const std::string& callID, int waitMs)
    {
        int byes = 0;
        for (std::string m; !(m = sip.Receive(loop, byes ? 2000 : waitMs)).empty();) {
            if (m.rfind("BYE ", 0) != 0) continue;
            EXPECT_EQ(Header(m, "Call-ID"), callID);
            EXPECT_EQ(Header(m, "CSeq"), "2 BYE");
            ++byes;
            ToDevice(Reply(m, "200 OK", ""));
        }
        return byes;
    }
    // RTP of the call arrives while frames come.
    bool Streams(CUdpReceiver& rx)
    {
        for (int i = 0; i < 100; ++i) {
            Frame();
            loop.RunFor(20);
            if (!DrainDatagrams(rx.Fd()).empty()) return true;
        }
        return false;
    }

    CTestRoot root;
    CFamilySwitch ipv4{1};
    CDatagramPeer log{"Log"};
    CDatagramPeer sender{"Tst"};
    CTestLoop loop;
    std::unique_ptr<CFrameFeeder> feeder;
    std::unique_ptr<CCallTestService> svc;
    UserAuthenticationDatabase* users = nullptr;
    CBroadcaster* server = nullptr;
    CSIPDevice* device = nullptr;
    CPeer sip{kServer, SOCK_DGRAM};
};

} // namespace

// The pushed session times out (the receiver sends no reports; the server
// is the recording server, whose viewers get the short time-out): one BYE
// along the dialog, the stream gone, and the device not called again from
// the closing session.
TEST_F(SIPCallTest, ALivenessTimeOutEndsTheCallWithOneBye)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("update SDConfig set NetworkFailureRecording=1, RecordingServerAddress='192.0.2.1';");
    const size_t sessions = device->SessionCount();
    CUdpReceiver rx(AF_INET, 0, kServer);
    Call("timeout-1@192.0.2.1", rx.Port());
    ASSERT_TRUE(Streams(rx));
    ASSERT_NE(server->FindSession("timeout-1@192.0.2.1"), nullptr);
    // Well past the short liveness (10 s) of the pushed session.
    EXPECT_EQ(Byes("timeout-1@192.0.2.1", 30000), 1);
    EXPECT_EQ(server->FindSession("timeout-1@192.0.2.1"), nullptr);
    EXPECT_FALSE(svc->HasSession("timeout-1@192.0.2.1"));
    EXPECT_EQ(device->SessionCount(), sessions);
    Frame();
    loop.RunFor(200);
    EXPECT_TRUE(DrainDatagrams(rx.Fd()).empty());
}

// The current call is the last one answered 200: a MESSAGE of another
// Call-ID afterwards does not change it. Without a call nothing is made.
TEST_F(SIPCallTest, CloseCurrentCallEndsTheAnsweredCall)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    CUdpReceiver rx(AF_INET, 0, kServer);
    Call("current-1@192.0.2.1", rx.Port());
    ASSERT_TRUE(Streams(rx));
    ToDevice(Request("MESSAGE", "note-1@192.0.2.1", 1, ""));
    EXPECT_EQ(sip.Receive(loop).rfind("SIP/2.0 405 ", 0), 0u);
    const size_t sessions = device->SessionCount();
    EXPECT_EQ(device->CloseCurrentCall(kServer), 0);
    EXPECT_EQ(Byes("current-1@192.0.2.1", 1000), 1);
    EXPECT_EQ(server->FindSession("current-1@192.0.2.1"), nullptr);
    EXPECT_EQ(device->SessionCount(), sessions - 1);
    EXPECT_EQ(device->CloseCurrentCall(kServer), -1);
    EXPECT_EQ(device->SessionCount(), sessions - 1);
}

// Hundreds of calls, each INVITE, ACK, RTP and BYE, leave no session,
// stream or descriptor behind (the sanitizer's leak check sees the memory).
TEST_F(SIPCallTest, ManyCallsLeaveNothingBehind)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    CUdpReceiver rx(AF_INET, 0, kServer);
    int descriptors = 0;
    size_t sessions = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string callID = "cycle-" + std::to_string(i) + "@192.0.2.1";
        const std::string to = Call(callID, rx.Port());
        ASSERT_TRUE(Streams(rx)) << i;
        ToDevice(Request("BYE", callID, 2, to));
        ASSERT_EQ(sip.Receive(loop).rfind("SIP/2.0 200 OK\r\n", 0), 0u) << i;
        loop.RunFor(5);
        DrainDatagrams(rx.Fd());
        ASSERT_EQ(server->FindSession(callID.c_str()), nullptr) << i;
        ASSERT_FALSE(svc->HasSession(callID.c_str())) << i;
        if (i == 0) {
            descriptors = OpenDescriptors();
            sessions = device->SessionCount();
        }
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(device->SessionCount(), sessions);
}

// Two calls at once each get the stream, at the same time.
TEST_F(SIPCallTest, TwoCallsAtOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    CUdpReceiver first(AF_INET, 0, kServer), second(AF_INET, 0, kServer);
    Call("both-1@192.0.2.1", first.Port());
    ASSERT_TRUE(Streams(first));
    Call("both-2@192.0.2.1", second.Port());
    EXPECT_TRUE(Streams(second));
    EXPECT_TRUE(Streams(first));
}
