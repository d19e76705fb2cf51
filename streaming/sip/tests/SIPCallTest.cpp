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
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char kServer[] = "192.0.2.1";
const char kDeviceID[] = "34020000001320000001";

// The stream service with the test's device as its own. The end of a call
// whose sub-streams were dropped, which the service posts to the loop, waits
// for the test: the window before it is made on purpose.
class CCallTestService : public CStreamBufThr {
public:
    void UseDevice(CSIPDevice* device) { m_pSIPDevice = device; }
    size_t DroppedCount() const { return m_dropped.size(); }
    // What the loop does with the posted calls, on the test's loop thread.
    void EndDroppedCalls()
    {
        for (const std::string& name : m_dropped) EndDroppedSIPCall(name);
        m_dropped.clear();
    }

protected:
    void OnSIPSessionDropped(const std::string& name) override { m_dropped.push_back(name); }

private:
    std::vector<std::string> m_dropped;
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
    // gbt: the GB/T 28181 profile, called at the device ID with a program
    // stream; else plain SIP, called at "cam" with H.264.
    void Start(const std::string& extraSql = "", bool gbt = false)
    {
        m_fGBT = gbt;
        callee = gbt ? kDeviceID : "cam";
        root.MakeDirs("/bin");
        root.MakeDirs("/tmp");
        ASSERT_TRUE(LinkPeer(root.Root(), "ip"));
        ASSERT_EQ(LayOutEth0(), 0);
        const std::string mode = gbt ? "insert into SpecialFeature values ('SIPGBTSupport', '2');"
                                       "update GBT set Enable=1;"
                                       "update SIP set Enable=1, UserID='" + std::string(kDeviceID) + "';"
                                     : "insert into SpecialFeature values ('SIPGBTSupport', '1');";
        ASSERT_EQ(MakeTestDatabase("vuzedi.db", true,
                                   std::string(kTestStreamSql) + mode + "update Network set AnonymousEnable=1;" +
                                       extraSql),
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
        device->SetCredentials(callee.c_str(), "secret");
        ASSERT_EQ(device->Register(kServer, sip.Port(), 3600), 0);
        const std::string registration = sip.Receive(loop);
        ASSERT_EQ(registration.rfind("REGISTER ", 0), 0u);
        ToDevice(Reply(registration, "200 OK", ""));
        feeder.reset(new CFrameFeeder());
        Frame();
        // The audio encoder runs before any call, as on the camera: a new
        // audio format ends the calls of the moment.
        if (gbt) Audio(0);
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
                        const std::string& body = "", std::string contact = "")
    {
        const std::string at = std::string(kServer) + ":" + std::to_string(sip.Port());
        if (contact.empty()) contact = "<sip:server@" + at + ">";
        return method + " sip:" + callee + "@" + kServer + " SIP/2.0\r\nVia: SIP/2.0/UDP " + at + ";branch=z9hG4bK-" +
               callID + method + std::to_string(cseq) + "\r\nFrom: <sip:server@" + kServer + ">;tag=s1\r\n" +
               (to.empty() ? "To: <sip:" + callee + "@" + kServer + ">" : to) + "\r\nCall-ID: " + callID +
               "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: " + contact + "\r\n" +
               (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The platform's offer of video to the port, in the mode's format, with
    // the payload type and origin version.
    std::string Offer(int rtpPort, int payload = 96, int version = 1)
    {
        const std::string pt = std::to_string(payload);
        return std::string("v=0\r\no=server 1 ") + std::to_string(version) + " IN IP4 " + kServer +
               "\r\ns=Play\r\nc=IN IP4 " + kServer + "\r\nt=0 0\r\nm=video " + std::to_string(rtpPort) +
               " RTP/AVP " + pt + "\r\n" +
               (m_fGBT ? "a=rtpmap:" + pt + " PS/90000\r\ny=0100000001\r\n" : "a=rtpmap:" + pt + " H264/90000\r\n") +
               "a=recvonly\r\n";
    }
    // The final answer to the INVITE of that CSeq, past the provisional
    // ones (and repeated REGISTERs).
    std::string FinalAnswer(int cseq)
    {
        std::string answer, got;
        while (answer.empty() && !(got = sip.Receive(loop)).empty())
            if (Header(got, "CSeq") == std::to_string(cseq) + " INVITE" && got.rfind("SIP/2.0 1", 0) != 0) answer = got;
        return answer;
    }
    // The call's INVITE answered 200 and acknowledged; the To of the 200.
    std::string Call(const std::string& callID, int rtpPort, int cseq = 1, std::string* answered = nullptr,
                     const std::string& contact = "")
    {
        ToDevice(Request("INVITE", callID, cseq, "", Offer(rtpPort), contact));
        const std::string answer = FinalAnswer(cseq);
        EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
        const std::string to = "To: " + Header(answer, "To");
        ToDevice(Request("ACK", callID, cseq, to));
        if (answered) *answered = answer;
        return to;
    }
    // BYEs from the device, answered 200: the first within the time, then
    // any that follow it within 2 s.
    int Byes(const std::string& callID, int waitMs, int cseq = 2)
    {
        int byes = 0;
        for (std::string m; !(m = sip.Receive(loop, byes ? 2000 : waitMs)).empty();) {
            if (m.rfind("BYE ", 0) != 0) continue;
            EXPECT_EQ(Header(m, "Call-ID"), callID);
            EXPECT_EQ(Header(m, "CSeq"), std::to_string(cseq) + " BYE");
            ++byes;
            ToDevice(Reply(m, "200 OK", ""));
        }
        return byes;
    }
    // The camera ends its current call: its BYE, empty when none came.
    std::string CameraBye()
    {
        EXPECT_EQ(device->CloseCurrentCall(kServer), 0);
        std::string bye;
        while ((bye = sip.Receive(loop)).rfind("BYE ", 0) != 0 && !bye.empty()) {
        }
        return bye;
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
    // Frames come until the receiver has had RTP in that many turns; what
    // the other receiver got meanwhile (false when the first never did).
    bool StreamsOnlyTo(CUdpReceiver& rx, CUdpReceiver& other, size_t* elsewhere)
    {
        int turns = 0;
        *elsewhere = 0;
        for (int i = 0; i < 200 && turns < 5; ++i) {
            Frame();
            loop.RunFor(20);
            turns += !DrainDatagrams(rx.Fd()).empty();
            *elsewhere += DrainDatagrams(other.Fd()).size();
        }
        return turns == 5;
    }
    // A platform's re-INVITE of the call: each step's offer, the answer it
    // gets and where the stream goes after its ACK. An offer that moves the
    // video moves the stream there, with an answer one version on; the same
    // offer again, or one that changes the format the stream was built
    // for, leaves the call as it was (the latter refused 488 with a Warning).
    void ReinviteSteps()
    {
        const std::string callID = "move-1@192.0.2.1";
        CUdpReceiver a(AF_INET, 0, kServer), b(AF_INET, 0, kServer);
        std::string first;
        const std::string to = Call(callID, a.Port(), 1, &first);
        ASSERT_TRUE(Streams(a));
        const struct {
            const char* name;
            std::string offer;
            const char* status;
            int version;          // of the answer's origin: the first one's and this many on
            bool sameAnswer;      // as the answer before
            CUdpReceiver* to;     // where the stream goes
        } steps[] = {
            {"moved to B", Offer(b.Port(), 96, 2), "SIP/2.0 200 OK", 1, false, &b},
            {"the same again, version and all", Offer(b.Port(), 96, 2), "SIP/2.0 200 OK", 1, true, &b},
            {"the same again, a new version", Offer(b.Port(), 96, 3), "SIP/2.0 200 OK", 1, true, &b},
            {"another payload type", Offer(a.Port(), 97, 4), "SIP/2.0 488 Not Acceptable Here", 0, false, &b},
            {"back to A", Offer(a.Port(), 96, 5), "SIP/2.0 200 OK", 2, false, &a},
        };
        const std::string firstOrigin = OriginOf(first);
        std::string previous = first;
        int cseq = 1;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            ++cseq;
            ToDevice(Request("INVITE", callID, cseq, to, step.offer));
            const std::string answer = FinalAnswer(cseq);
            ASSERT_EQ(answer.rfind(std::string(step.status) + "\r\n", 0), 0u) << answer;
            EXPECT_EQ("To: " + Header(answer, "To"), to);
            if (answer.rfind("SIP/2.0 200", 0) == 0) {
                EXPECT_EQ(OriginOf(answer), VersionOn(firstOrigin, step.version)) << answer;
                if (step.sameAnswer) {
                    EXPECT_EQ(BodyOf(answer), BodyOf(previous));
                }
                previous = answer;
            } else {
                EXPECT_EQ(Header(answer, "Warning").rfind("305 ", 0), 0u) << answer;
                EXPECT_EQ(BodyOf(answer), "");
            }
            ToDevice(Request("ACK", callID, cseq, to));
            CUdpReceiver& other = step.to == &a ? b : a;
            // What was on its way before the ACK is gone first.
            loop.RunFor(50);
            DrainDatagrams(other.Fd());
            size_t elsewhere = 0;
            EXPECT_TRUE(StreamsOnlyTo(*step.to, other, &elsewhere));
            EXPECT_EQ(elsewhere, 0u);
        }
        EXPECT_NE(server->FindSession(callID.c_str()), nullptr);
    }
    // A reset of the call's encoder drops its sub-streams at once and ends
    // the call from the loop. Whatever the platform sends in between is
    // answered, the call keeps the stream it has until it ends, and it ends
    // once: its stream closed once (the sanitizers see a second close), one
    // BYE unless the platform ended it first. A new call of the same Call-ID
    // after a BYE stays.
    void DroppedStreamSteps()
    {
        enum EEvent { MOVE, SAME_OFFER, BYE, KEEPALIVE, BYE_THEN_NEW_CALL };
        const struct {
            const char* name;
            EEvent event;
            const char* status;   // the answer to the platform's request
            int byes;             // the device's BYEs once the loop ends the call
            int byeCSeq;
        } cases[] = {
            {"a re-INVITE that moves the media", MOVE, "SIP/2.0 488 ", 1, 3},
            {"a re-INVITE of the same offer", SAME_OFFER, "SIP/2.0 200 OK", 1, 3},
            {"the platform's BYE", BYE, "SIP/2.0 200 OK", 0, 2},
            {"a keep-alive answered", KEEPALIVE, "", 1, 2},
            {"a BYE, then a new call of the Call-ID", BYE_THEN_NEW_CALL, "SIP/2.0 200 OK", 0, 2},
        };
        CUdpReceiver a(AF_INET, 0, kServer), b(AF_INET, 0, kServer);
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.event == KEEPALIVE && !m_fGBT) continue;   // plain SIP sends none
            const std::string callID = "dropped-" + std::to_string(++n) + "@192.0.2.1";
            const std::string to = Call(callID, a.Port());
            ASSERT_TRUE(Streams(a));
            svc->ResetEncoderSessions(0);
            ASSERT_EQ(svc->DroppedCount(), 1u);
            std::string answer;
            switch (c.event) {
            case MOVE:
            case SAME_OFFER:
                ToDevice(Request("INVITE", callID, 2, to, Offer(c.event == MOVE ? b.Port() : a.Port())));
                answer = FinalAnswer(2);
                ToDevice(Request("ACK", callID, 2, to));
                break;
            case BYE:
            case BYE_THEN_NEW_CALL:
                ToDevice(Request("BYE", callID, 2, to));
                while ((answer = sip.Receive(loop)).rfind("SIP/2.0 ", 0) != 0 && !answer.empty()) {
                }
                break;
            case KEEPALIVE: {
                ASSERT_EQ(device->SendKeepAlive(kServer, sip.Port(), "OK"), 0);
                std::string keepalive;
                while ((keepalive = sip.Receive(loop)).rfind("MESSAGE ", 0) != 0 && !keepalive.empty()) {
                }
                ASSERT_FALSE(keepalive.empty());
                ToDevice(Reply(keepalive, "200 OK", ""));
                ASSERT_TRUE(loop.RunUntil([&] { return device->Transactions().AwaitingCount() == 0; }));
                break;
            }
            }
            EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
            std::string again;
            if (c.event == BYE_THEN_NEW_CALL) again = Call(callID, b.Port(), 3);
            svc->EndDroppedCalls();
            EXPECT_EQ(Byes(callID, 1000, c.byeCSeq), c.byes);
            if (c.event == BYE_THEN_NEW_CALL) {
                EXPECT_NE(server->FindSession(callID.c_str()), nullptr);
                EXPECT_TRUE(Streams(b));
                ToDevice(Request("BYE", callID, 4, again));
                EXPECT_EQ(sip.Receive(loop).rfind("SIP/2.0 200 OK", 0), 0u);
            }
            EXPECT_EQ(server->FindSession(callID.c_str()), nullptr);
            EXPECT_FALSE(svc->HasSession(callID.c_str()));
            const CSIPSession* left = device->FindSession(callID);
            EXPECT_FALSE(left && left->HasCall());
        }
    }
    // An INVITE on the Call-ID of a call streaming to A that is not the
    // call's own (no To-tag, or another dialog's), offering B: refused with
    // a final answer, the stream stays at A, and the call's dialog goes on
    // (its next CSeq is taken, its BYE answered 200). One of them comes
    // between a re-INVITE and its ACK, which then still starts the stream.
    void StraySteps()
    {
        CUdpReceiver a(AF_INET, 0, kServer), b(AF_INET, 0, kServer);
        const struct {
            const char* name;
            int cseq;
            const char* from;     // the From-tag
            bool branchOwn;       // a branch of its own, else the call's INVITE's
            bool toTag;           // with another dialog's To-tag
            bool duringReinvite;  // after the call's re-INVITE (CSeq 2), before its ACK
            const char* status;
        } cases[] = {
            {"the call's From-tag, CSeq on", 5, "s1", true, false, false, "SIP/2.0 486 "},
            {"another From-tag", 5, "s9", true, false, false, "SIP/2.0 486 "},
            {"another From-tag, the call's CSeq", 1, "s9", true, false, false, "SIP/2.0 486 "},
            {"the call's INVITE by another path", 1, "s1", true, false, false, "SIP/2.0 482 "},
            {"another dialog's To-tag", 5, "s1", true, true, false, "SIP/2.0 481 "},
            {"the re-INVITE by another path", 2, "s1", true, false, true, "SIP/2.0 482 "},
            {"a new call during the re-INVITE", 3, "s9", true, false, true, "SIP/2.0 486 "},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string callID = "stray-" + std::to_string(++n) + "@192.0.2.1";
            const std::string to = Call(callID, a.Port());
            ASSERT_TRUE(Streams(a));
            int cseq = 1;
            if (c.duringReinvite) {
                ToDevice(Request("INVITE", callID, ++cseq, to, Offer(a.Port(), 96, 2)));
                ASSERT_EQ(FinalAnswer(cseq).rfind("SIP/2.0 200 OK\r\n", 0), 0u);
            }
            std::string stray = Request("INVITE", callID, c.cseq, c.toTag ? to + "-other" : "",
                                        Offer(b.Port(), 96, 7));
            Replace(&stray, ";tag=s1", std::string(";tag=") + c.from);
            if (c.branchOwn) Replace(&stray, ";branch=z9hG4bK-", ";branch=z9hG4bK-stray-");
            ToDevice(stray);
            // Past the re-INVITE's own 200, repeated until its ACK.
            std::string answer;
            do answer = FinalAnswer(c.cseq);
            while (c.duringReinvite && "To: " + Header(answer, "To") == to);
            EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
            EXPECT_EQ(BodyOf(answer), "");
            if (c.duringReinvite) ToDevice(Request("ACK", callID, cseq, to));
            size_t elsewhere = 0;
            EXPECT_TRUE(StreamsOnlyTo(a, b, &elsewhere));
            EXPECT_EQ(elsewhere, 0u);
            ToDevice(Request("BYE", callID, ++cseq, to));
            std::string bye;
            while ((bye = sip.Receive(loop)).rfind("SIP/2.0 ", 0) != 0 && !bye.empty()) {
            }
            EXPECT_EQ(bye.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << bye;
            EXPECT_EQ(server->FindSession(callID.c_str()), nullptr);
        }
    }
    // Re-INVITEs that hold, resume, move and remove the call's video
    // (RFC 3264 sections 6.1 and 8): inactive and sendonly are answered
    // inactive and stop the RTP while the RTCP goes on; sendrecv and
    // recvonly are answered sendonly and send again, where the offer says;
    // a video offered with port 0 is answered with port 0 and nothing more
    // is set up for it. The receivers' ports are fixed: the namespace is the
    // test's own.
    void HoldSteps()
    {
        CUdpReceiver a(AF_INET, 40000, kServer), aReports(AF_INET, 40001, kServer), b(AF_INET, 40010, kServer);
        auto offer = [this](int port, const std::string& direction, int version) {
            std::string text = Offer(port, 96, version);
            Replace(&text, "a=recvonly\r\n", direction.empty() ? "" : "a=" + direction + "\r\n");
            return text;
        };
        const std::string callID = "hold-1@192.0.2.1";
        const std::string to = Call(callID, a.Port());
        ASSERT_TRUE(Streams(a));
        const struct {
            const char* name;
            int port;
            const char* direction;
            const char* answered;   // in the answer's video lines
            CUdpReceiver* to;       // where RTP goes, null for nowhere
        } steps[] = {
            {"inactive", 40000, "inactive", "m=video 6600 RTP/AVP 96\r\na=inactive\r\n", nullptr},
            {"sendonly", 40000, "sendonly", "m=video 6600 RTP/AVP 96\r\na=inactive\r\n", nullptr},
            {"sendrecv", 40000, "", "m=video 6600 RTP/AVP 96\r\na=sendonly\r\n", &a},
            {"inactive at B", 40010, "inactive", "m=video 6600 RTP/AVP 96\r\na=inactive\r\n", nullptr},
            {"recvonly at B", 40010, "recvonly", "m=video 6600 RTP/AVP 96\r\na=sendonly\r\n", &b},
            {"removed", 0, "recvonly", "m=video 0 RTP/AVP 96\r\n", nullptr},
        };
        int cseq = 1;
        bool reportsHeard = false;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            ++cseq;
            ToDevice(Request("INVITE", callID, cseq, to, offer(step.port, step.direction, cseq)));
            const std::string answer = FinalAnswer(cseq);
            ASSERT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
            EXPECT_NE(BodyOf(answer).find(step.answered), std::string::npos) << answer;
            ToDevice(Request("ACK", callID, cseq, to));
            // What was on its way before the ACK is gone first.
            loop.RunFor(50);
            DrainDatagrams(a.Fd());
            DrainDatagrams(b.Fd());
            if (step.to) {
                size_t elsewhere = 0;
                EXPECT_TRUE(StreamsOnlyTo(*step.to, step.to == &a ? b : a, &elsewhere));
                EXPECT_EQ(elsewhere, 0u);
                continue;
            }
            size_t sent = 0;
            for (int i = 0; i < 25; ++i) {
                Frame();
                loop.RunFor(20);
                sent += DrainDatagrams(a.Fd()).size() + DrainDatagrams(b.Fd()).size();
            }
            EXPECT_EQ(sent, 0u);
            if (step.port == 0) {
                // Nothing of the video is set up towards the caller: neither RTP nor RTCP.
                const CSIPSession* call = device->FindSession(callID);
                ASSERT_TRUE(call && call->m_pClientSession);
                int sockets[4] = {-1, -1, -1, -1};
                const int count = call->m_pClientSession->GetStreamSocks(sockets, 4);
                for (int i = 0; i < count; ++i) EXPECT_LT(sockets[i], 0) << i;
            } else if (!reportsHeard) {
                // A held stream still reports: an RTCP sender report reaches the caller.
                DrainDatagrams(aReports.Fd());
                for (int i = 0; i < 1000 && !reportsHeard; ++i) {
                    Frame();
                    loop.RunFor(20);
                    for (const CBytes& d : DrainDatagrams(aReports.Fd())) reportsHeard |= d.size() >= 8 && d[1] == 200;
                }
                EXPECT_TRUE(reportsHeard);
                EXPECT_EQ(DrainDatagrams(a.Fd()).size(), 0u);
            }
        }
        // The call lives on without media until the platform ends it.
        ToDevice(Request("BYE", callID, ++cseq, to));
        std::string bye;
        while ((bye = sip.Receive(loop)).rfind("SIP/2.0 ", 0) != 0 && !bye.empty()) {
        }
        EXPECT_EQ(bye.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << bye;
        EXPECT_EQ(server->FindSession(callID.c_str()), nullptr);

        // A call held from its first offer sends nothing after its ACK,
        // until a re-INVITE resumes it.
        const std::string held = "hold-2@192.0.2.1";
        ToDevice(Request("INVITE", held, 1, "", offer(a.Port(), "inactive", 1)));
        const std::string first = FinalAnswer(1);
        ASSERT_EQ(first.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << first;
        EXPECT_NE(BodyOf(first).find("a=inactive\r\n"), std::string::npos) << first;
        const std::string heldTo = "To: " + Header(first, "To");
        ToDevice(Request("ACK", held, 1, heldTo));
        size_t sent = 0;
        for (int i = 0; i < 25; ++i) {
            Frame();
            loop.RunFor(20);
            sent += DrainDatagrams(a.Fd()).size();
        }
        EXPECT_EQ(sent, 0u);
        ToDevice(Request("INVITE", held, 2, heldTo, offer(a.Port(), "recvonly", 2)));
        EXPECT_EQ(FinalAnswer(2).rfind("SIP/2.0 200 OK\r\n", 0), 0u);
        ToDevice(Request("ACK", held, 2, heldTo));
        EXPECT_TRUE(Streams(a));
    }
    // A call has the tracks its answer names and no others: an offer
    // without an audio line (a GB/T 28181 platform's usual one) gets an
    // answer without one and a stream of video alone, while the audio
    // encoder runs; an offer of audio, in plain SIP, its audio track and
    // audio RTP at the offered port. Nothing of a call is bound below port
    // 1024.
    void TracksOfTheAnswerSteps()
    {
        if (!m_fGBT) Audio(0);
        CUdpReceiver video(AF_INET, 0, kServer), audio(AF_INET, 0, kServer);
        const struct {
            const char* name;
            bool offerAudio;
            unsigned tracks;
        } cases[] = {
            {"video alone", false, 1},
            {"video and audio", true, 2},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.offerAudio && m_fGBT) continue;   // its audio travels in the program stream
            const std::string callID = "tracks-" + std::to_string(++n) + "@192.0.2.1";
            std::string offer = Offer(video.Port());
            if (c.offerAudio) offer += "m=audio " + std::to_string(audio.Port()) + " RTP/AVP 0\r\na=recvonly\r\n";
            ToDevice(Request("INVITE", callID, 1, "", offer));
            const std::string answer = FinalAnswer(1);
            ASSERT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
            ToDevice(Request("ACK", callID, 1, "To: " + Header(answer, "To")));
            EXPECT_EQ(BodyOf(answer).find("m=audio ") != std::string::npos, c.offerAudio) << answer;
            ServerMediaSession* stream = server->FindSession(callID.c_str());
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(stream->SubsessionCount(), c.tracks);
            EXPECT_TRUE(Streams(video));
            if (c.offerAudio) {
                bool heard = false;
                for (int i = 0; i < 100 && !heard; ++i) {
                    Audio(i);
                    loop.RunFor(20);
                    for (const CBytes& datagram : DrainDatagrams(audio.Fd()))
                        heard |= ParseRtp(datagram).valid && ParseRtp(datagram).payloadType == 0;
                }
                EXPECT_TRUE(heard);
            }
            EXPECT_EQ(PortsBelow(1024), "");
            ToDevice(Request("BYE", callID, 2, "To: " + Header(answer, "To")));
            EXPECT_EQ(sip.Receive(loop).rfind("SIP/2.0 200 OK", 0), 0u);
        }
    }
    // The local UDP ports below the bound that sockets of the namespace
    // (this process alone) are bound to, as a text.
    static std::string PortsBelow(unsigned bound)
    {
        std::string ports;
        for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
            FILE* f = fopen(table, "r");
            if (!f) continue;
            char line[512];
            while (fgets(line, sizeof(line), f)) {
                char local[128] = "";
                unsigned port = 0;
                if (sscanf(line, " %*d: %127[0-9A-Fa-f]:%x", local, &port) == 2 && port < bound)
                    ports += std::to_string(port) + " ";
            }
            fclose(f);
        }
        return ports;
    }
    static void Replace(std::string* text, const std::string& what, const std::string& with)
    {
        const size_t at = text->find(what);
        if (at != std::string::npos) text->replace(at, what.size(), with);
    }
    static std::string BodyOf(const std::string& message)
    {
        const size_t at = message.find("\r\n\r\n");
        return at == std::string::npos ? "" : message.substr(at + 4);
    }
    static std::string OriginOf(const std::string& message)
    {
        const std::string body = "\r\n" + BodyOf(message);
        const size_t at = body.find("\r\no=");
        return at == std::string::npos ? "" : body.substr(at + 4, body.find("\r\n", at + 4) - at - 4);
    }
    // The origin with its version (the third word) that many on.
    static std::string VersionOn(const std::string& origin, int steps)
    {
        char user[64] = "", rest[128] = "";
        long long id = 0, version = 0;
        if (sscanf(origin.c_str(), "%63s %lld %lld %127[^\n]", user, &id, &version, rest) != 4) return "(unread)";
        return std::string(user) + " " + std::to_string(id) + " " + std::to_string(version + steps) + " " + rest;
    }

    // Frame i of encoder 0, its capture time i frame intervals (40 ms) after
    // the first, a key frame every 30 with the rank in its group, through the
    // message thread alone.
    void Timed(int i)
    {
        const bool key = i % 30 == 0;
        FrameDescriptor d = feeder->Video(key ? KeyFrame() : PFrame(), key);
        MsgQuendaBuf n = VideoNotice(0, 1, d.sequence, d.offset, d.length, key);
        n.interval = 40000;
        n.u.video.frameRank = (uint8_t)(i % 30);
        Stamp(&n, i);
        ASSERT_EQ(sender.SendTo("Str", &n, QUENDABUF_VIDEO_SIZE), (int)QUENDABUF_VIDEO_SIZE);
        svc->ProcessMsg();
    }
    // An audio frame of frame i's time.
    void Audio(int i)
    {
        FrameDescriptor a = feeder->Audio(1);
        MsgQuendaBuf audio = AudioNotice(0, 1, 1, a.partOffset[0]);
        audio.sequence = a.sequence;
        Stamp(&audio, i);
        ASSERT_EQ(sender.SendTo("Str", &audio, QUENDABUF_AUDIO_SIZE), (int)QUENDABUF_AUDIO_SIZE);
        svc->ProcessMsg();
    }
    void Stamp(MsgQuendaBuf* n, int i)
    {
        const int64_t us = 100000000LL + i * 40000LL;
        n->monoTime = {(int32_t)(us / 1000000), (int32_t)(us % 1000000)};
        n->wallTime = {(int32_t)(1700000000 + us / 1000000), (int32_t)(us % 1000000)};
    }
    // What the call sent: its video frames by index (from the RTP time)
    // and whether each was a key frame; in GB/T 28181 mode its audio frames.
    struct CSent {
        std::map<int, bool> video;
        std::set<int> audio;
    };
    void Collect(CUdpReceiver& rx, CSent* sent)
    {
        for (const CBytes& datagram : DrainDatagrams(rx.Fd())) {
            const CRtpPacket p = ParseRtp(datagram);
            if (!p.valid || p.payloadType != 96 || p.payload.size() < 4) continue;
            if (!m_fTimeBase) {
                m_uTimeBase = p.timestamp;
                m_fTimeBase = true;
            }
            const int index = (int)std::lround((int32_t)(p.timestamp - m_uTimeBase) / 3600.0);
            const uint8_t* b = p.payload.data();
            const bool pes = b[0] == 0 && b[1] == 0 && b[2] == 1;
            if (!m_fGBT) {
                const int type = b[0] & 0x1F;   // H.264: SPS, PPS and IDR make a key frame
                sent->video[index] |= type == 5 || type == 7 || type == 8;
            } else if (pes && b[3] == 0xBA) {
                // A pack begins a frame; with the system header after it, a key frame.
                sent->video[index] = p.payload.size() > 17 && b[17] == 0xBB;
            } else if (pes && b[3] == 0xC0) {
                sent->audio.insert(index);
            }
        }
    }
    // A call at the camera's pace, then the loop standing still for two
    // seconds of frames, then the camera's pace again: what the call sent.
    // In GB/T 28181 mode an audio frame comes half a frame after each video
    // frame, into the call's video queue.
    CSent LaggingCall()
    {
        CUdpReceiver rx(AF_INET, 0, kServer);
        Call("lag-1@192.0.2.1", rx.Port());
        CSent sent;
        for (int i = 0; i < 130; ++i) {
            const bool lagging = i >= 40 && i < 90;
            Timed(i);
            // The first frame starts the call: it is sent before anything else.
            if (i == 0) loop.RunUntil([&] { return Poll(rx.Fd()); }, 10000);
            if (!lagging) loop.RunFor(20);
            if (m_fGBT) Audio(i);
            if (lagging) continue;
            loop.RunFor(20);
            Collect(rx, &sent);
        }
        loop.RunFor(200);
        Collect(rx, &sent);
        return sent;
    }
    static bool Poll(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    // Each frame sent is a key frame or the one after the frame sent before
    // it: nothing refers to a frame the call dropped.
    static void ExpectWhole(const CSent& sent)
    {
        ASSERT_FALSE(sent.video.empty());
        EXPECT_EQ(sent.video.begin()->first, 0);
        EXPECT_TRUE(sent.video.begin()->second);
        int lagged = 0;
        for (auto it = std::next(sent.video.begin()); it != sent.video.end(); ++it) {
            EXPECT_TRUE(it->second || it->first == std::prev(it)->first + 1)
                << "frame " << it->first << " after " << std::prev(it)->first;
            lagged += it->first >= 40 && it->first < 90;
        }
        EXPECT_GT(lagged, 0);
        EXPECT_LT(lagged, 50) << "the lagging queue was not thinned";
        EXPECT_GE(sent.video.rbegin()->first, 120) << "the call did not go on after the lag";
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
    std::string callee;
    bool m_fGBT = false;
    uint32_t m_uTimeBase = 0;
    bool m_fTimeBase = false;
    bool m_fFrameEnded = true;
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

// A platform that sends no RTCP keeps its calls alive by answering the
// camera's keep-alives, or by any request of its own: two calls to one
// channel both live on well past the pushed sessions' liveness time-out
// (90 s in GB/T 28181 mode), whichever of them came last. Once the
// platform is silent, each ends with its BYE.
TEST_F(SIPCallTest, EveryCallOfThePlatformLivesWhileItKeepsTheDeviceAlive)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    CClockAhead clock;
    CUdpReceiver first(AF_INET, 0, kServer), second(AF_INET, 0, kServer);
    const std::string a = "keep-a@192.0.2.1", b = "keep-b@192.0.2.1";
    Call(a, first.Port());
    ASSERT_TRUE(Streams(first));
    Call(b, second.Port());
    ASSERT_TRUE(Streams(second));
    // BYEs from the device so far, answered; their Call-IDs.
    std::set<std::string> ended;
    auto takeByes = [&] {
        for (std::string m; !(m = sip.Receive(loop, 0)).empty();) {
            if (m.rfind("BYE ", 0) != 0) continue;
            ended.insert(Header(m, "Call-ID"));
            ToDevice(Reply(m, "200 OK", ""));
        }
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        if (round < 3) {
            // A keep-alive, answered; the clock goes on once the device has the answer.
            ASSERT_EQ(device->SendKeepAlive(kServer, sip.Port(), "OK"), 0);
            std::string keepalive;
            while ((keepalive = sip.Receive(loop)).rfind("MESSAGE ", 0) != 0 && !keepalive.empty()) {
            }
            ASSERT_FALSE(keepalive.empty());
            ToDevice(Reply(keepalive, "200 OK", ""));
            ASSERT_TRUE(loop.RunUntil([&] { return device->Transactions().AwaitingCount() == 0; }));
        } else {
            ToDevice(Request("OPTIONS", "alive-" + std::to_string(round) + "@192.0.2.1", 1, ""));
            std::string answer;
            while ((answer = sip.Receive(loop)).rfind("SIP/2.0 200 OK", 0) != 0 && !answer.empty()) {
            }
            ASSERT_FALSE(answer.empty());
        }
        clock.Jump(loop, 30);
        takeByes();
        EXPECT_TRUE(ended.empty());
    }
    EXPECT_NE(server->FindSession(a.c_str()), nullptr);
    EXPECT_NE(server->FindSession(b.c_str()), nullptr);
    EXPECT_TRUE(Streams(first));
    EXPECT_TRUE(Streams(second));
    EXPECT_TRUE(clock.JumpUntil(loop, 100, [&] {
        takeByes();
        return ended.size() == 2;
    }));
    EXPECT_EQ(ended, (std::set<std::string>{a, b}));
    EXPECT_EQ(server->FindSession(a.c_str()), nullptr);
    EXPECT_EQ(server->FindSession(b.c_str()), nullptr);
}

// The camera's BYE for a call whose INVITE had the largest CSeq number
// goes, with a number that stays within 31 bits.
TEST_F(SIPCallTest, TheByeOfACallAtTheLastCSeqGoes)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    CUdpReceiver rx(AF_INET, 0, kServer);
    Call("last-cseq@192.0.2.1", rx.Port(), 2147483647);
    ASSERT_TRUE(Streams(rx));
    const std::string bye = CameraBye();
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(Header(bye, "Call-ID"), "last-cseq@192.0.2.1");
    const long long number = atoll(Header(bye, "CSeq").c_str());
    EXPECT_GE(number, 1);
    EXPECT_LE(number, 2147483647LL);
    EXPECT_EQ(Header(bye, "CSeq"), std::to_string(number) + " BYE");
}

// The camera's BYE goes to the URI of the caller's Contact, read by its
// grammar: without brackets the parameters after the URI are the header's,
// and the Request-URI leaves them out. A re-INVITE's Contact is the
// dialog's target from then on.
TEST_F(SIPCallTest, TheByeGoesToTheURIOfTheCallersContact)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    CUdpReceiver rx(AF_INET, 0, kServer);
    const struct {
        const char* contact;
        const char* reinvited;   // the re-INVITE's Contact, null without one
        const char* uri;
    } cases[] = {
        {"sip:x@192.0.2.1;expires=5", nullptr, "sip:x@192.0.2.1"},
        {"sip:x@192.0.2.1 ;expires=5", nullptr, "sip:x@192.0.2.1"},
        {"\"Plat<form\" <sip:x@192.0.2.1:5072;transport=udp>;expires=5", nullptr, "sip:x@192.0.2.1:5072;transport=udp"},
        {"<sip:x@192.0.2.1>", "Moved <sip:y@192.0.2.1:5080>", "sip:y@192.0.2.1:5080"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contact);
        const std::string callID = "target-" + std::to_string(++n) + "@192.0.2.1";
        const std::string to = Call(callID, rx.Port(), 1, nullptr, c.contact);
        if (c.reinvited) {
            ToDevice(Request("INVITE", callID, 2, to, Offer(rx.Port()), c.reinvited));
            EXPECT_EQ(FinalAnswer(2).rfind("SIP/2.0 200 OK\r\n", 0), 0u);
            ToDevice(Request("ACK", callID, 2, to));
        }
        ASSERT_TRUE(Streams(rx));
        const std::string bye = CameraBye();
        EXPECT_EQ(bye.substr(0, bye.find("\r\n")), std::string("BYE ") + c.uri + " SIP/2.0");
        EXPECT_EQ(Header(bye, "Call-ID"), callID);
        ToDevice(Reply(bye, "200 OK", ""));
    }
}

// Header lines folded onto the lines after them (RFC 3261 section 7.3.1)
// are read joined, each field as if on one line: the call is taken, its
// stream goes where the offer says, and the camera's BYE to the URI of the
// folded Contact.
TEST_F(SIPCallTest, AnInviteWithFoldedHeadersIsReadAsSent)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    CUdpReceiver rx(AF_INET, 0, kServer);
    const std::vector<std::pair<std::string, std::string>> folds = {
        {"Via: SIP/2.0/UDP ", "Via:\r\n SIP/2.0/UDP\r\n\t"},
        {"From: ", "From:\r\n "},
        {"To: ", "To:\r\n\t"},
        {"Call-ID: ", "Call-ID:\r\n "},
        {"CSeq: 1 ", "CSeq: 1\r\n "},
        {"Contact: ", "Contact:\r\n "},
        {"Content-Type: ", "Content-Type:\r\n "},
        {"Content-Length: ", "Content-Length:\r\n "},
    };
    // Each header folded alone, then all at once over several lines.
    for (size_t n = 0; n <= folds.size(); ++n) {
        const std::string callID = "fold-" + std::to_string(n) + "@192.0.2.1";
        SCOPED_TRACE(n < folds.size() ? folds[n].first : "all");
        std::string invite = Request("INVITE", callID, 1, "", Offer(rx.Port()), "<sip:x@192.0.2.1:5112>");
        for (size_t i = 0; i < folds.size(); ++i) {
            if (n < folds.size() && i != n) continue;
            const std::string& from = folds[i].first;
            const std::string to = n < folds.size() ? folds[i].second : folds[i].second + " \t\r\n \r\n\t ";
            invite.replace(invite.find(from), from.size(), to);
        }
        ToDevice(invite);
        const std::string answer = FinalAnswer(1);
        ASSERT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
        EXPECT_EQ(Header(answer, "Call-ID"), callID);
        EXPECT_EQ(Header(answer, "From"), "<sip:server@192.0.2.1>;tag=s1");
        ToDevice(Request("ACK", callID, 1, "To: " + Header(answer, "To")));
        ASSERT_TRUE(Streams(rx));
        const std::string bye = CameraBye();
        EXPECT_EQ(bye.substr(0, bye.find("\r\n")), "BYE sip:x@192.0.2.1:5112 SIP/2.0");
        EXPECT_EQ(Header(bye, "Call-ID"), callID);
        ToDevice(Reply(bye, "200 OK", ""));
    }
}

// An INVITE of any size a datagram can hold is read whole and answered.
TEST_F(SIPCallTest, AnInviteOfAnySizeIsAnswered)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    CUdpReceiver rx(AF_INET, 0, kServer);
    // Up to the largest payload of an IPv4 datagram.
    for (size_t size : {3997, 7997, 30000, 59997, 65507}) {
        SCOPED_TRACE(size);
        const std::string callID = "size-" + std::to_string(size) + "@192.0.2.1";
        // A session attribute no one reads makes up the size.
        std::string offer = Offer(rx.Port());
        offer.insert(offer.find("m=video"), "a=x-pad:\r\n");
        const size_t bare = Request("INVITE", callID, 1, "", offer).size();
        // The padding, less the digits it adds to the Content-Length.
        const auto digits = [](size_t n) { return std::to_string(n).size(); };
        size_t pad = size - bare;
        while (bare + pad + digits(offer.size() + pad) - digits(offer.size()) > size) --pad;
        offer.insert(offer.find("a=x-pad:") + 8, pad, 'x');
        const std::string invite = Request("INVITE", callID, 1, "", offer);
        ASSERT_EQ(invite.size(), size);
        ToDevice(invite);
        const std::string answer = FinalAnswer(1);
        ASSERT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
        const std::string to = "To: " + Header(answer, "To");
        ToDevice(Request("ACK", callID, 1, to));
        ASSERT_TRUE(Streams(rx));
        ToDevice(Request("BYE", callID, 2, to));
        std::string ended;
        while ((ended = sip.Receive(loop)).rfind("SIP/2.0 200 OK\r\n", 0) != 0 && !ended.empty()) {
        }
        EXPECT_EQ(Header(ended, "CSeq"), "2 BYE");
    }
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

// A call's queue takes its encoder's configuration: when the loop lags one
// to three seconds, it thins by frame rank and waits for the next key frame,
// so the call never sends a frame whose reference it dropped, and goes on
// from the next key frame.
TEST_F(SIPCallTest, APlainCallThinsByRankWhenTheLoopLags)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    ExpectWhole(LaggingCall());
}

// A GB/T 28181 call starts on the first key frame even when its audio is
// queued behind it (the program stream's audio shares the video queue):
// audio behind a key frame does not make the key frame old.
TEST_F(SIPCallTest, AProgramStreamCallStartsOnAKeyFrameWithAudioBehindIt)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    CUdpReceiver rx(AF_INET, 0, kServer);
    Call("audio-behind-1@192.0.2.1", rx.Port());
    // The call's reader reads first: a queue nobody reads keeps only its newest frame.
    CSubStream* queue = svc->CSIPSubstreamMgr::GetSubStream("audio-behind-1@192.0.2.1", 0, CSubStream::KIND_VIDEO);
    ASSERT_NE(queue, nullptr);
    Audio(0);
    ASSERT_TRUE(loop.RunUntil([&] { return queue->QueueLength() == 0; }, 10000));
    // A key frame and its audio, both queued before the loop runs again.
    Timed(30);
    Audio(30);
    CSent sent;
    loop.RunUntil(
        [&] {
            Collect(rx, &sent);
            return !sent.audio.empty();
        },
        10000);
    ASSERT_FALSE(sent.video.empty()) << "the call never started";
    EXPECT_EQ(sent.video.begin()->first, 0);
    EXPECT_TRUE(sent.video.begin()->second);
    EXPECT_EQ(sent.audio.count(0), 1u);   // frame 30's, the first sent
}

// The same with the GB/T 28181 program stream, whose audio travels in the
// video queue: it goes on with the video after the lag.
TEST_F(SIPCallTest, AProgramStreamCallThinsByRankWhenTheLoopLags)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    const CSent sent = LaggingCall();
    ExpectWhole(sent);
    ASSERT_FALSE(sent.audio.empty());
    EXPECT_GE(*sent.audio.rbegin(), 120);
}

// A plain SIP call follows the platform's re-INVITE that moves its video,
// keeps its answer for the same offer and refuses another format with 488.
TEST_F(SIPCallTest, APlainCallFollowsAReinviteThatMovesItsMedia)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    ReinviteSteps();
}

// The same with the GB/T 28181 program stream.
TEST_F(SIPCallTest, AProgramStreamCallFollowsAReinviteThatMovesItsMedia)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    ReinviteSteps();
}

// A re-INVITE, BYE or keep-alive between a reset of the call's encoder and
// the end of the call the loop makes of it: answered, and the call ends once.
TEST_F(SIPCallTest, APlainCallWhoseStreamWasDroppedEndsOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    DroppedStreamSteps();
}

// The same with the GB/T 28181 program stream.
TEST_F(SIPCallTest, AProgramStreamCallWhoseStreamWasDroppedEndsOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    DroppedStreamSteps();
}

// INVITEs on a plain call's Call-ID that are not the call's own are refused
// and leave the call as it was.
TEST_F(SIPCallTest, AnInviteThatIsNotThePlainCallsLeavesIt)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    StraySteps();
}

// The same with the GB/T 28181 program stream.
TEST_F(SIPCallTest, AnInviteThatIsNotTheProgramStreamCallsLeavesIt)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    StraySteps();
}

// A plain call has the tracks its answer names, and none bound below 1024.
TEST_F(SIPCallTest, APlainCallHasTheTracksItsAnswerNames)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    TracksOfTheAnswerSteps();
}

// A GB/T 28181 call's offer names video alone: the program stream is its
// only track, its audio inside it.
TEST_F(SIPCallTest, AProgramStreamCallHasTheTracksItsAnswerNames)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    TracksOfTheAnswerSteps();
}

// A plain call's video held, resumed, moved and removed by re-INVITEs.
TEST_F(SIPCallTest, APlainCallIsHeldAndRemovedAsOffered)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start();
    HoldSteps();
}

// The same with the GB/T 28181 program stream.
TEST_F(SIPCallTest, AProgramStreamCallIsHeldAndRemovedAsOffered)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    Start("", true);
    HoldSteps();
}
