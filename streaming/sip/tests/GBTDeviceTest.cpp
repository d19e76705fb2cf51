// The SIP device in GB/T 28181 mode, in this process on a test loop:
// 127.0.0.1 plays the platform, 127.0.0.2 a stranger; a stand-in stream
// service records what the device forwards.

#include "GBTManager.h"
#include "GBTTestMessages.h"
#include "SIPLog.h"
#include "SIPTestPeer.h"
#include "SIPVeltranoInterace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The stream service as the device sees it: each forward is recorded and
// answers as set.
class CServiceStandIn : public CSIPVeltranoInterace {
public:
    // The return value stands for delivery: the tests expect a forward below 0 to turn into a 500
    // answer, or into an ERROR result for a record command.
    int ForwardPTZCmd(const char* text) override { return Note("PTZ", text); }
    int ForwardTeleBoot(const char* text) override { return Note("TeleBoot", text); }
    int ForwardAlarmCmd(const char* text) override { return Note("Alarm", text); }
    int ForwardRecordCmd(const char* text) override { return Note("Record", text); }
    int ForwardGuardCmd(const char* text) override { return Note("Guard", text); }
    // The encoder number becomes text so that the request is recorded like the others, as "IFrame
    // 0" for encoder 0.
    int ForwardIFrameRequest(int encoder) override { return Note("IFrame", std::to_string(encoder).c_str()); }
    // Counted apart from the forwards, so that a test can tell a refresh of the alarm states from
    // a command passed on.
    int UpdateAlarmStatus() override
    {
        ++refreshes;
        return 0;
    }
    // A call's stream is started (none is built): the SSRC it is to carry.
    int StartSIPStream(const char*, int, int, int, uint8_t, uint8_t, const void*, int, int, ServerMediaSession**,
                       RTSPServer::RTSPClientSession**, const char*, int64_t ssrcOfCall) override
    {
        // Keeping the value is enough to show that the call got as far as the stream service, and
        // with which SSRC. The stream and pushed pointers of the caller are left as they were.
        ssrc = ssrcOfCall;
        return 0;
    }
    // Records first and decides afterwards, so a forward that is made to fail still appears in the
    // list. A case can thus expect both the attempt and the error answer it leads to.
    int Note(const std::string& kind, const char* text)
    {
        forwards.push_back(kind + " " + text);
        return failing.count(kind) ? -1 : 1440;
    }
    std::vector<std::string> forwards;
    // Holds the kinds as Note receives them, such as "PTZ" or "Record"; a kind stays failing until
    // the set is cleared.
    std::set<std::string> failing;
    int refreshes = 0;
    // -2 means that no stream was asked for. It has to differ from -1, which is what a call
    // without an SSRC of its own passes.
    int64_t ssrc = -2;
};

// The DeviceIDs of a catalog answer's items, in order.
std::vector<std::string> ItemIDs(const std::string& body)
{
    // The search begins at each Item, so the DeviceID of the answer itself, which stands before
    // the list, is not taken for a channel. The 10 is the length of the opening DeviceID tag. Each
    // item must hold a DeviceID; a body without items gives an empty list.
    std::vector<std::string> ids;
    for (size_t at = body.find("<Item>"); at != std::string::npos; at = body.find("<Item>", at + 1)) {
        const size_t start = body.find("<DeviceID>", at) + 10;
        ids.push_back(body.substr(start, body.find("</DeviceID>", start) - start));
    }
    return ids;
}

// Global because the log hook is set to a free function, which has no fixture to write to. SetUp
// empties it, so lines of an earlier test are not counted in the next.
std::vector<std::pair<int, std::string>> g_logs;
void KeepLog(int level, const char* text)
{
    g_logs.emplace_back(level, text);
}

// Each test gets a fresh device that has already registered with the platform peer, since the
// device takes commands from that platform alone. The manager is a process-wide instance and
// outlives the tests, so SetUp writes the fields the tests rely on and TearDown detaches what
// belongs to the fixture. Tests talk to the device through UDP sockets and make progress by
// running the loop.
class GBTDevice : public testing::Test {
protected:
    void SetUp() override
    {
        root.MakeDirs("/tmp");
        g_pfnSIPLog = KeepLog;
        g_logs.clear();
        ASSERT_EQ(SIPModuleInit(1), 0);
        manager = CGBTManager::GetInstance();
        ASSERT_NE(manager, nullptr);
        snprintf(manager->m_szDeviceID, sizeof(manager->m_szDeviceID), "%s", kDeviceID);
        // Clears what an earlier test left in the shared manager before one alarm input is set up.
        // That input has index 0.
        manager->m_status = GBTDeviceStatus{};
        manager->m_status.online = 1;
        manager->m_status.alarmInputs = 1;
        snprintf(manager->m_status.input[0].deviceID, sizeof(manager->m_status.input[0].deviceID), "%s", kInputID);
        manager->m_status.input[0].dutyState = 1;
        // The ampersand and angle brackets are there to be escaped: unescaped they would break the
        // XML of the DeviceInfo answer.
        snprintf(manager->m_info.manufacturer, sizeof(manager->m_info.manufacturer), "Maker & Sons <1>");
        // Channel IDs are built from these parts and the serial base. With base 1 the first
        // channel is 34020000001310000001, which is the device's ID with type 131 where it has
        // 132.
        manager->m_settings = GBTDeviceIDParts{{34, 2, 0, 0, 0, 0}, 132, 0};
        manager->m_nSerialBase = 1;
        manager->m_info.maxCamera = 1;
        manager->m_pInterface = &service;
        // Both ports are given as 0 so that tests need no fixed free port; the UDP port really in
        // use is asked for afterwards and kept in port.
        device = CSIPDevice::CreateNew(loop.Env(), NetPort(0), NetPort(0), nullptr, 65);
        ASSERT_NE(device, nullptr);
        device->SetCredentials(kDeviceID, "secret");
        port = CSIPDevice::GetLocalPort(false);
        // The platform the stream service names; its REGISTER is not the test's.
        device->Register("127.0.0.1", platform.Port(), 3600);
        // Accepted, so that it is not sent again over UDP.
        const std::string registration = platform.Receive(loop);
        // Without this answer the REGISTER would be sent again and turn up among the messages a
        // test reads.
        platform.SendTo(port, Reply(registration, "200 OK", "Expires: 3600\r\n"));
        // Lets the device take in the 200 before the test body starts, so that the registration is
        // settled when the first request arrives.
        loop.RunFor(50);
    }
    // The device is deleted first, while the loop and the service it uses still exist. The manager
    // stays behind, so its pointer to the fixture's service must be cleared, as must the log hook.
    // Current() is used instead of the fixture's pointer, so a SetUp that stopped early is handled
    // as well.
    void TearDown() override
    {
        delete CSIPDevice::Current();
        manager->m_pInterface = nullptr;
        g_pfnSIPLog = nullptr;
    }
    // The request from the platform; what the camera sends back.
    std::vector<std::string> Exchange(const std::string& request, int expected, CPeer* from = nullptr)
    {
        (from ? from : &platform)->SendTo(port, request);
        // Collects up to the expected number of messages and then listens a little longer. Callers
        // compare the size of the result with the expected number, so both a missing and a surplus
        // message fail the test.
        std::vector<std::string> got;
        for (int i = 0; i < expected; ++i) {
            const std::string message = (from ? from : &platform)->Receive(loop);
            // An empty text means that nothing came in time; the short list is returned for the
            // caller's size check to report.
            if (message.empty()) break;
            got.push_back(message);
            // The platform answers the camera's requests, which come again otherwise.
            if (message.rfind("SIP/2.0 ", 0) != 0) (from ? from : &platform)->SendTo(port, Reply(message, "200 OK", ""));
        }
        // Nothing more comes.
        const std::string extra = (from ? from : &platform)->Receive(loop, 200);
        // A surplus message is added to the result, which makes the size one too large. Returning
        // it, not just failing here, lets a caller such as the catalog test use it.
        if (!extra.empty()) got.push_back(extra);
        // A surplus request is answered like the expected ones; left alone, it would be sent again
        // into the next exchange.
        if (extra.rfind("MESSAGE ", 0) == 0) (from ? from : &platform)->SendTo(port, Reply(extra, "200 OK", ""));
        return got;
    }

    // Members are destroyed in reverse order, so the root folder and the loop outlast the peer and
    // the service declared after them.
    CTestRoot root;
    CTestLoop loop;
    CPeer platform{"127.0.0.1", SOCK_DGRAM};
    CServiceStandIn service;
    CGBTManager* manager = nullptr;
    CSIPDevice* device = nullptr;
    int port = 0;
    int calls = 0;
};

} // namespace

// Each query gets a 200, then a MESSAGE along the query's exchange with the
// camera's own Via and the answer body.
TEST_F(GBTDevice, QueriesAreAnsweredWithTheManagersValues)
{
    // The DeviceConfig case reads these values back: enabled 1, codec 1, buffer age 0 and port
    // 6600.
    manager->SetVideoConfig(0, 1, 1, 0, 6600, "packetization-mode=1");
    struct Case {
        const char* cmdType;
        // Compared as one piece of text, line breaks included, so the order and nesting of the
        // elements are checked along with their values.
        const char* expect;   // a line of the answer body
    } cases[] = {
        {"Catalog", "<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item>\r\n<DeviceID>34020000001310000001</DeviceID>"},
        {"DeviceInfo", "<Manufacturer>Maker &amp; Sons &lt;1&gt;</Manufacturer>"},
        {"DeviceStatus", "<Alarmstatus Num=\"1\">\r\n<Item>\r\n<DeviceID>34020000001340000001</DeviceID>\r\n"
                         "<DutyStatus>ONDUTY</DutyStatus>\r\n</Item>\r\n</Alarmstatus>"},
        {"RecordInfo", "<SumNum>0</SumNum>\r\n<RecordList Num=\"0\">\r\n</RecordList>"},
        {"DeviceConfig", "<Enable>1</Enable>\r\n<Codec>1</Codec>\r\n<ClockRate>90000</ClockRate>\r\n<BufAge>0</BufAge>"
                         "\r\n<Port>6600</Port>"},
    };
    // Incremented before use, so the five queries carry 41 to 45. A different number for each
    // shows that an answer belongs to its own query and not to the one before.
    int sn = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdType);
        const std::string callID = std::string("q-") + c.cmdType;
        // Two messages are expected, the 200 and the answer MESSAGE; their order matters, as the
        // checks below read them by index.
        std::vector<std::string> got =
            Exchange(Request("MESSAGE", callID, Body("Query", c.cmdType, Fields(std::to_string(++sn), kDeviceID))), 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(StatusLine(got[0]), "SIP/2.0 200 OK");
        EXPECT_EQ(StatusLine(got[1]), "MESSAGE sip:127.0.0.1 SIP/2.0");
        EXPECT_EQ(HeaderOf(got[1], "Call-ID"), callID);
        // The answer travels the other way, so the roles swap: the platform's From, with its tag
        // pf1, becomes the To, and the To of the 200 becomes the From. Together with the same
        // Call-ID this lets the platform match the answer to its query.
        EXPECT_EQ(HeaderOf(got[1], "To"), "<sip:34020000002000000001@127.0.0.1>;tag=pf1");
        EXPECT_EQ(HeaderOf(got[1], "From"), HeaderOf(got[0], "To"));
        // The platform's branch must not be copied, as it names the platform's transaction. The
        // camera's request needs a branch of its own, starting with the z9hG4bK prefix that SIP
        // prescribes.
        EXPECT_EQ(HeaderOf(got[1], "Via").find("z9hG4bK-pf"), std::string::npos);
        EXPECT_NE(HeaderOf(got[1], "Via").find(";branch=z9hG4bK"), std::string::npos);
        EXPECT_EQ(HeaderOf(got[1], "Content-Type"), "application/manscdp+xml");
        int kind = 0;
        std::map<std::string, std::string> answer = Manscdp(got[1], &kind);
        EXPECT_EQ(answer["CmdType"], c.cmdType);
        EXPECT_EQ(answer["SN"], std::to_string(sn));
        EXPECT_EQ(answer["DeviceID"], kDeviceID);
        EXPECT_GT(kind, 4000);
        EXPECT_NE(BodyOf(got[1]).find(c.expect), std::string::npos) << BodyOf(got[1]);
    }
    EXPECT_EQ(service.refreshes, 1);   // the DeviceStatus answer asked for the alarm states
    // Queries read state and must not reach the stream service as commands.
    EXPECT_TRUE(service.forwards.empty());
}

// Each control is judged as a whole: one bad or unsupported part refuses all of it, and nothing is
// forwarded. The bad checksum case also carries a reboot and the home position case a valid pan,
// to show that the good part is not carried out alone.
TEST_F(GBTDevice, ControlsAreForwardedOnlyWhenTheyHoldTogether)
{
    // In the pan frame A50F00011F0000D4 the first seven bytes add up to hex D4, the value of the
    // last one, so the same frame ending in D5 is refused. The speed byte 1F comes out as p:31.
    // The case with "+0" guards against a number reader that would accept a sign where a hex digit
    // belongs.
    struct Case {
        const char* name;
        std::string more;              // the DeviceControl's fields after SN and DeviceID
        const char* failing;           // a forward that cannot be sent, or ""
        const char* status;
        // What the service must have been given, in order. It is filled in for undelivered
        // commands too, since those reach the service before it refuses them; it is empty for
        // controls refused beforehand.
        std::vector<std::string> forwards;
        // Of these controls the record commands alone get a MESSAGE after the 200. A record
        // command that fails is therefore reported there as ERROR under a 200, where the other
        // commands answer 500.
        const char* result;            // the answer MESSAGE's Result, or null for none
    } cases[] = {
        {"pan right", "<PTZCmd>A50F00011F0000D4</PTZCmd>\r\n<Info><ControlPriority>5</ControlPriority></Info>\r\n", "",
         "200 OK", {"PTZ PTZ_P:1,T:0,Z:0,p:31,t:0,z:0"}, nullptr},
        {"bad checksum", "<PTZCmd>A50F00011F0000D5</PTZCmd>\r\n<TeleBoot>Boot</TeleBoot>\r\n", "", "400 Bad Request",
         {}, nullptr},
        {"signed digits", "<PTZCmd>A50F00011F00+0D4</PTZCmd>\r\n", "", "400 Bad Request", {}, nullptr},
        {"PTZ not delivered", "<PTZCmd>A50F00011F0000D4</PTZCmd>\r\n", "PTZ", "500 Server Internal Error",
         {"PTZ PTZ_P:1,T:0,Z:0,p:31,t:0,z:0"}, nullptr},
        {"reboot", "<TeleBoot>Boot</TeleBoot>\r\n", "", "200 OK", {"TeleBoot Boot"}, nullptr},
        {"reboot not delivered", "<TeleBoot>Boot</TeleBoot>\r\n", "TeleBoot", "500 Server Internal Error",
         {"TeleBoot Boot"}, nullptr},
        {"guard and alarm", "<GuardCmd>SetGuard</GuardCmd>\r\n<AlarmCmd>ResetAlarm</AlarmCmd>\r\n", "", "200 OK",
         {"Guard SetGuard", "Alarm ResetAlarm"}, nullptr},
        {"record", "<RecordCmd> Record </RecordCmd>\r\n", "", "200 OK", {"Record Record"}, "OK"},
        {"record without Rth", "<RecordCmd>StopRecord</RecordCmd>\r\n", "Record", "200 OK", {"Record StopRecord"},
         "ERROR"},
        {"key frame", "<IFameCmd>Send</IFameCmd>\r\n", "", "200 OK", {"IFrame 0"}, nullptr},
        {"key frame not delivered", "<IFameCmd>Send</IFameCmd>\r\n", "IFrame", "500 Server Internal Error",
         {"IFrame 0"}, nullptr},
        {"key frame misspelt", "<IFameCmd>Sent</IFameCmd>\r\n", "", "400 Bad Request", {}, nullptr},
        {"no command", "", "", "400 Bad Request", {}, nullptr},
        {"drag zoom", "<DragZoomIn>\r\n<Length>400</Length>\r\n<Width>300</Width>\r\n<MidPointX>100</MidPointX>\r\n"
                      "<MidPointY>100</MidPointY>\r\n<LengthX>50</LengthX>\r\n<LengthY>50</LengthY>\r\n</DragZoomIn>\r\n",
         "", "501 Not Implemented", {}, nullptr},
        {"home position with a pan", "<PTZCmd>A50F00011F0000D4</PTZCmd>\r\n<HomePosition>\r\n<Enabled>1</Enabled>\r\n"
                                     "<ResetTime>30</ResetTime>\r\n<PresetIndex>1</PresetIndex>\r\n</HomePosition>\r\n",
         "", "501 Not Implemented", {}, nullptr},
    };
    int sn = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that neither a command nor a forced failure of the case before
        // is counted in this one.
        service.forwards.clear();
        service.failing.clear();
        if (*c.failing) service.failing.insert(c.failing);
        std::vector<std::string> got = Exchange(
            Request("MESSAGE", std::string("c-") + c.name,
                    Body("Control", "DeviceControl", Fields(std::to_string(++sn), kDeviceID, c.more))),
            c.result ? 2 : 1);
        // An assertion that ends the test, because the checks below index got.
        ASSERT_EQ(got.size(), c.result ? 2u : 1u);
        EXPECT_EQ(StatusLine(got[0]), std::string("SIP/2.0 ") + c.status);
        EXPECT_EQ(service.forwards, c.forwards);
        if (c.result) {
            std::map<std::string, std::string> answer = Manscdp(got[1]);
            EXPECT_EQ(answer["CmdType"], "DeviceControl");
            EXPECT_EQ(answer["Result"], c.result);
            EXPECT_EQ(answer["SN"], std::to_string(sn));
        }
    }
}

// The platform sends a request again when its answer is lost: the repeat
// (same Via branch, Call-ID and CSeq) gets the first 200 again and is
// carried out once; a query is answered by one MESSAGE.
TEST_F(GBTDevice, ARepeatedRequestIsCarriedOutOnce)
{
    // Three commands and one query. The commands are ones where a second run would show as a
    // second forward; the query has an empty forwards list, which is also what marks it as the
    // case that gets an answer MESSAGE.
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> forwards;
    } cases[] = {
        {"guard", Body("Control", "DeviceControl", Fields("61", kDeviceID, "<GuardCmd>SetGuard</GuardCmd>\r\n")),
         {"Guard SetGuard"}},
        {"reboot", Body("Control", "DeviceControl", Fields("62", kDeviceID, "<TeleBoot>Boot</TeleBoot>\r\n")),
         {"TeleBoot Boot"}},
        {"pan", Body("Control", "DeviceControl", Fields("63", kDeviceID, "<PTZCmd>A50F00011F0000D4</PTZCmd>\r\n")),
         {"PTZ PTZ_P:1,T:0,Z:0,p:31,t:0,z:0"}},
        {"device info", Body("Query", "DeviceInfo", Fields("64", kDeviceID)), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.forwards.clear();
        // Built once and sent three times, so Via branch, Call-ID and CSeq are the same in each
        // copy.
        const std::string request = Request("MESSAGE", std::string("rep-") + c.name, c.body);
        std::vector<std::string> oks, answers;
        for (int i = 0; i < 3; ++i) {
            platform.SendTo(port, request);
            // Reads until 300 ms pass in silence, sorting responses from the camera's own requests
            // by their first characters. The camera's requests are left unanswered here on
            // purpose, so copies of them may pile up in answers.
            for (std::string got; !(got = platform.Receive(loop, 300)).empty();) {
                if (got.rfind("SIP/2.0 ", 0) == 0) oks.push_back(got);
                else answers.push_back(got);
            }
        }
        ASSERT_EQ(oks.size(), 3u);
        EXPECT_EQ(StatusLine(oks[0]), "SIP/2.0 200 OK");
        // The whole text must match, tag in the To included: a repeat gets the stored answer, not
        // a newly made one.
        EXPECT_EQ(oks[1], oks[0]);
        EXPECT_EQ(oks[2], oks[0]);
        // Three copies were sent, yet one forward is expected.
        EXPECT_EQ(service.forwards, c.forwards);
        // The answer MESSAGE, sent again while unanswered, is one request.
        std::set<std::string> branches;
        // Copies of one request share a Via, so the set reduces them to one entry. A second answer
        // to the repeated query would bring a new branch and raise the size to 2.
        for (const std::string& answer : answers) branches.insert(HeaderOf(answer, "Via"));
        EXPECT_EQ(branches.size(), c.forwards.empty() ? 1u : 0u);
        // Answered now, so that the device stops sending the request before the next case.
        for (const std::string& answer : answers) platform.SendTo(port, Reply(answer, "200 OK", ""));
    }
}

// The camera's own MESSAGEs (keep-alive, alarm, a query's answer) are sent
// again while unanswered: at 0.5 s, then 1 s later, doubling up to 4 s.
// The platform's 200 stops them; without one they end after 32 s, logged.
TEST_F(GBTDevice, TheCamerasRequestsAreSentAgainUntilAnswered)
{
    // Moves time ahead for the device, so that a wait of 32 s need not be sat through.
    CClockAhead clock;
    struct Case {
        const char* name;
        // Makes the camera send one request; the request must be the next message the platform
        // reads once it returns.
        std::function<void()> send;
        bool answered;
    } cases[] = {
        {"keep-alive", [&] { device->SendKeepAlive("127.0.0.1", platform.Port(), "OK"); }, true},
        {"alarm", [&] { device->SendAlarm("127.0.0.1", platform.Port(), 0); }, true},
        {"catalog answer",
         [&] {
             // The catalog answer is set off by a query, so the 200 to that query is read here.
             // Otherwise it would be taken for the first copy of the MESSAGE.
             platform.SendTo(port, Request("MESSAGE", "cat-1", Body("Query", "Catalog", Fields("71", kDeviceID))));
             EXPECT_EQ(StatusLine(platform.Receive(loop)), "SIP/2.0 200 OK");
         },
         true},
        {"keep-alive unanswered", [&] { device->SendKeepAlive("127.0.0.1", platform.Port(), "OK"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the send, so the measured time can be longer than the device's own wait but
        // not shorter.
        const auto start = std::chrono::steady_clock::now();
        c.send();
        const std::string first = platform.Receive(loop);
        ASSERT_EQ(first.rfind("MESSAGE ", 0), 0u) << first;
        // Sent again, unchanged, no sooner than 0.5 s and 1.5 s after it first went.
        for (int ms : {500, 1500}) {
            // The copies are due 0.5 s after the first sending and 1 s after that, which makes 1.5
            // s in all. The check allows 20 ms for timers that fire slightly early, and has no
            // upper bound, so a slow machine does not fail it.
            EXPECT_EQ(platform.Receive(loop), first);
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms - 20));
        }
        if (c.answered) {
            platform.SendTo(port, Reply(first, "200 OK", ""));
            platform.SendTo(port, Reply(first, "200 OK", ""));   // a repeated 200 is taken once
            // The clock moves on only once the device has taken the 200;
            // copies that left before then are the same request.
            ASSERT_TRUE(loop.RunUntil([&] { return device->Transactions().AwaitingCount() == 0; }));
            // 40 s is past the 32 s limit. A request still waiting would be sent again or given up
            // by then, so the silence checked below shows that the 200 ended it.
            clock.Jump(loop, 40);
            // A wait of 0 takes what has already arrived; a copy sent before the 200 was read is
            // accepted if it is the same text.
            for (std::string again; !(again = platform.Receive(loop, 0)).empty();) EXPECT_EQ(again, first);
            EXPECT_EQ(platform.Receive(loop, 300), "");
            continue;
        }
        // The log line holds the Call-ID of this request, so the end of another request cannot be
        // counted for it.
        const std::string end = "SIP server did not answer the camera's MESSAGE (Call-ID " + HeaderOf(first, "Call-ID") + ")";
        auto ended = [&] {
            int n = 0;
            for (const auto& line : g_logs) n += line.second == end;
            return n;
        };
        int sent = 0;
        // Steps of 2 s are shorter than the longest gap of 4 s, so copies are seen one by one and
        // not skipped in a single jump. The bound of 40 steps keeps the test from hanging if the
        // request is never given up.
        for (int i = 0; i < 40 && !ended(); ++i) {
            clock.Jump(loop, 2);
            for (std::string again; !(again = platform.Receive(loop, 0)).empty(); ++sent) EXPECT_EQ(again, first);
        }
        // By the schedule copies leave at 0.5, 1.5, 3.5 and 7.5 s and then each 4 s up to 31.5 s.
        // Two were read above, which leaves eight; asking for five allows for jumps that delay a
        // timer.
        EXPECT_GE(sent, 5);
        EXPECT_EQ(ended(), 1);
        // Once given up, the request must stay ended, with no further copy in another 10 s.
        clock.Jump(loop, 10);
        EXPECT_EQ(platform.Receive(loop, 300), "");
    }
}

// Refused requests get their status and forward nothing; a stranger gets 403.
TEST_F(GBTDevice, OnlyTheRegisteredPlatformCommandsThisCamera)
{
    CPeer stranger{"127.0.0.2", SOCK_DGRAM};
    // The refused DeviceControl cases carry this valid command, so the refusal can come from the
    // one thing wrong in the case, and a missed check would show as a forward.
    const std::string reboot = "<TeleBoot>Boot</TeleBoot>\r\n";
    // The SN cases mark its limits: 4294967296 is one more than 32 bits hold, and 00000000001 is
    // refused for its eleven digits although its value is 1. Zero, a sign and a trailing letter
    // are refused as well.
    struct Case {
        const char* name;
        std::string request;
        // Null stands for the platform; Exchange then uses its default peer.
        CPeer* from;
        const char* status;
    } cases[] = {
        {"stranger", Request("MESSAGE", "r1", Body("Control", "DeviceControl", Fields("1", kDeviceID, reboot))),
         &stranger, "403 Forbidden"},
        {"another device", Request("MESSAGE", "r2", Body("Control", "DeviceControl", Fields("1", "34020000001320000099", reboot))),
         nullptr, "404 Not Found"},
        {"an alarm input rebooted",
         Request("MESSAGE", "r3", Body("Control", "DeviceControl", Fields("1", kInputID, reboot))), nullptr,
         "404 Not Found"},
        {"no SN", Request("MESSAGE", "r4", Body("Control", "DeviceControl", "<DeviceID>" + std::string(kDeviceID) +
                                                                               "</DeviceID>\r\n" + reboot)),
         nullptr, "400 Bad Request"},
        {"SN 0", Request("MESSAGE", "r5", Body("Control", "DeviceControl", Fields("0", kDeviceID, reboot))), nullptr,
         "400 Bad Request"},
        {"SN not a number", Request("MESSAGE", "r6", Body("Control", "DeviceControl", Fields("7x", kDeviceID, reboot))),
         nullptr, "400 Bad Request"},
        {"SN beyond 32 bits",
         Request("MESSAGE", "r6a", Body("Control", "DeviceControl", Fields("4294967296", kDeviceID, reboot))), nullptr,
         "400 Bad Request"},
        {"SN of eleven digits",
         Request("MESSAGE", "r6b", Body("Control", "DeviceControl", Fields("00000000001", kDeviceID, reboot))), nullptr,
         "400 Bad Request"},
        {"SN signed", Request("MESSAGE", "r6c", Body("Control", "DeviceControl", Fields("-5", kDeviceID, reboot))),
         nullptr, "400 Bad Request"},
        {"a channel not listed",
         Request("MESSAGE", "r6d", Body("Control", "DeviceControl", Fields("1", "34020000001310000002", reboot))),
         nullptr, "404 Not Found"},
        {"no DeviceID", Request("MESSAGE", "r7", Body("Control", "DeviceControl", "<SN>3</SN>\r\n" + reboot)), nullptr,
         "400 Bad Request"},
        {"DeviceID only in an Item",
         Request("MESSAGE", "r8",
                 Body("Control", "DeviceControl",
                      "<SN>3</SN>\r\n<Item><DeviceID>" + std::string(kDeviceID) + "</DeviceID></Item>\r\n" + reboot)),
         nullptr, "400 Bad Request"},
        {"malformed", Request("MESSAGE", "r9", "<Control><SN>1</SN><TeleBoot>Boot</Control>"), nullptr,
         "400 Bad Request"},
        {"doctype",
         Request("MESSAGE", "r10",
                 "<!DOCTYPE Control [<!ENTITY b \"Boot\">]>" + Body("Control", "DeviceControl", Fields("1", kDeviceID,
                                                                                                    "<TeleBoot>&b;</TeleBoot>"))),
         nullptr, "400 Bad Request"},
        {"alarm query by MESSAGE", Request("MESSAGE", "r11", Body("Query", "Alarm", Fields("2", kDeviceID))), nullptr,
         "501 Not Implemented"},
        {"unknown command", Request("MESSAGE", "r12", Body("Control", "Reboot", Fields("2", kDeviceID, reboot))),
         nullptr, "501 Not Implemented"},
        {"device info by SUBSCRIBE", Request("SUBSCRIBE", "r13", Body("Query", "DeviceInfo", Fields("2", kDeviceID))),
         nullptr, "501 Not Implemented"},
        {"a NOTIFY", Request("NOTIFY", "r15", Body("Notify", "Alarm", Fields("2", kDeviceID))), nullptr,
         "501 Not Implemented"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One message is expected, the status itself; a refused request must not be followed by an
        // answer MESSAGE.
        std::vector<std::string> got = Exchange(c.request, 1, c.from);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(StatusLine(got[0]), std::string("SIP/2.0 ") + c.status);
    }
    // Checked once after the loop, as the list is not cleared between cases: a forward by any of
    // them fails here.
    EXPECT_TRUE(service.forwards.empty());

    // An alarm input may be named where an alarm is reset.
    std::vector<std::string> got = Exchange(
        Request("MESSAGE", "r14", Body("Control", "DeviceControl", Fields("4", kInputID, "<AlarmCmd>ResetAlarm</AlarmCmd>"))),
        1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(StatusLine(got[0]), "SIP/2.0 200 OK");
    // The list was still empty before this request, so the comparison also shows that exactly one
    // command went out.
    EXPECT_EQ(service.forwards, std::vector<std::string>{"Alarm ResetAlarm"});
}

// Every SN a 32-bit unsigned holds is the platform's to count with, and
// comes back as written.
TEST_F(GBTDevice, SerialNumbersSpanThirtyTwoBits)
{
    // 2147483647 is the largest signed 32-bit value and 2147483648 the next one, which a signed
    // type would turn negative. 4294967295 is the largest unsigned value. The comparison is of
    // text, so a changed form would be noticed too.
    for (const char* sn : {"1000000000", "2147483647", "2147483648", "4294967295"}) {
        SCOPED_TRACE(sn);
        std::vector<std::string> got =
            Exchange(Request("MESSAGE", std::string("sn-") + sn, Body("Query", "DeviceInfo", Fields(sn, kDeviceID))), 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(StatusLine(got[0]), "SIP/2.0 200 OK");
        EXPECT_EQ(Manscdp(got[1])["SN"], sn);
    }
    // The same for a control. A record command is used because it is answered with a MESSAGE that
    // carries the SN back.
    std::vector<std::string> got = Exchange(
        Request("MESSAGE", "sn-ptz",
                Body("Control", "DeviceControl", Fields("3000000000", kDeviceID, "<RecordCmd>Record</RecordCmd>"))),
        2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Manscdp(got[1])["SN"], "3000000000");
}

// The catalog lists MaxCamera channels (at most 64), each with its own ID
// from the ID parts, type 131 and the serial base, the device its parent;
// what does not fit one datagram goes on in further MESSAGEs, each telling
// the whole number.
TEST_F(GBTDevice, TheCatalogListsTheCamerasChannels)
{
    // Covers no channel, one, several and more than the limit: 1000 is cut to 64. The CSeq cases
    // start at or near 2147483647, where counting on would leave the allowed range, and at 0.
    struct Case {
        int maxCamera, serialBase;
        size_t channels;
        // Whether more than one answer MESSAGE is needed; 20 channels already take several.
        bool several;       // answers
        const char* cseq;   // of the query; the answers count on from it, within 31 bits
    } cases[] = {{0, 1, 0, false, "20"},       {1, 1, 1, false, "20"},    {1, 7, 1, false, "20"},
                 {20, 1, 20, true, "20"},      {1000, 5, 64, true, "20"}, {64, 1, 64, true, "2147483647"},
                 {64, 2, 64, true, "2147483640"}, {20, 3, 20, true, "0"}};
    int sn = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxCamera) + " CSeq " + c.cseq);
        manager->m_info.maxCamera = c.maxCamera;
        manager->m_nSerialBase = c.serialBase;
        const std::string callID = "cat-" + std::to_string(c.maxCamera) + "-" + std::to_string(c.serialBase);
        std::string query = Request("MESSAGE", callID, Body("Query", "Catalog", Fields(std::to_string(++sn), kDeviceID)));
        // Request writes CSeq 20; the nine characters replaced run from the name to the space
        // after the number, so the method stays.
        query.replace(query.find("CSeq: 20 "), 9, std::string("CSeq: ") + c.cseq + " ");
        // One message is asked for, but Exchange also returns, and answers, a MESSAGE that follows
        // closely. The first part of the catalog may therefore be in got already, and the loop
        // below adds the rest.
        std::vector<std::string> got = Exchange(query, 1);
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(StatusLine(got[0]), "SIP/2.0 200 OK");
        // Each answered as it comes; one sent again before its 200 arrived is no new answer.
        for (std::string more; !(more = platform.Receive(loop, 300)).empty();) {
            // Compared by whole text: a copy of a part is identical, while two different parts
            // differ at least in their CSeq.
            if (std::find(got.begin(), got.end(), more) == got.end()) got.push_back(more);
            platform.SendTo(port, Reply(more, "200 OK", ""));
        }
        // All but the 200 at index 0.
        const size_t answers = got.size() - 1;
        EXPECT_EQ(answers > 1, c.several) << answers;
        std::vector<std::string> ids;
        std::set<std::string> cseqs;
        for (size_t i = 1; i < got.size(); ++i) {
            const std::string body = BodyOf(got[i]);
            // Each part must stay within 4095 bytes, headers included, since it goes out as one
            // datagram.
            EXPECT_LE(got[i].size(), 4095u);
            cseqs.insert(HeaderOf(got[i], "CSeq"));
            // Read as a 64-bit number so that a value beyond the range is seen as it is and not
            // cut down. SIP keeps CSeq below 2 to the power of 31.
            const long long number = atoll(HeaderOf(got[i], "CSeq").c_str());
            EXPECT_GE(number, 1);
            EXPECT_LE(number, 2147483647LL);
            std::map<std::string, std::string> answer = Manscdp(got[i]);
            EXPECT_EQ(answer["SN"], std::to_string(sn));
            EXPECT_EQ(answer["DeviceID"], kDeviceID);
            // SumNum is the total over all parts, the same in each of them, whereas Num below
            // counts the items of this part. With 64 channels each part says 64, however few it
            // lists.
            EXPECT_NE(body.find("<SumNum>" + std::to_string(c.channels) + "</SumNum>"), std::string::npos) << body;
            const std::vector<std::string> these = ItemIDs(body);
            EXPECT_NE(body.find("<DeviceList Num=\"" + std::to_string(these.size()) + "\">"), std::string::npos);
            ids.insert(ids.end(), these.begin(), these.end());
        }
        // The parts share a Call-ID, so each needs a CSeq of its own; two with the same number
        // would make the set smaller than the count of answers.
        EXPECT_EQ(cseqs.size(), answers);
        // Over all parts together, so a channel lost or listed twice where one part ends and the
        // next begins shows up here.
        ASSERT_EQ(ids.size(), c.channels);
        for (size_t i = 0; i < ids.size(); ++i) {
            char id[32];
            // The serial is the base plus the index in six digits: base 5 and index 2 give
            // 34020000001310000007. Comparing by index checks the order as well.
            snprintf(id, sizeof(id), "34020000001310%06zu", c.serialBase + i);
            EXPECT_EQ(ids[i], id);
        }
        // With a single channel there is one item, so these lines can belong to no other. The
        // civil code is the first six digits of the ID.
        if (c.channels == 1) {
            const std::string body = BodyOf(got[1]);
            for (const char* line : {"<Name>Camera 1</Name>", "<Parental>0</Parental>",
                                     "<ParentID>34020000001320000001</ParentID>", "<Status>ON</Status>",
                                     "<CivilCode>340200</CivilCode>"})
                EXPECT_NE(body.find(line), std::string::npos) << line << body;
        }
    }
}

// A call to the device or to one of its channels is a call to the camera:
// the answer's origin names the device ID (not the SIP user name) and the
// stream carries the SSRC of the offer's y= line, which the answer echoes.
// A playback or download, another ID, or an SSRC that is no decimal 32-bit
// number, are refused; so the record query's empty answer stays true.
TEST_F(GBTDevice, CallsReachTheDeviceAndItsChannelsLiveOnly)
{
    // A user name unlike the device ID, so that the check of the answer's origin line can tell
    // which of the two was used.
    device->SetCredentials("cam", "");
    manager->SetVideoConfig(0, 1, 1, 0, 6600, "packetization-mode=1");
    const char* channel = "34020000001310000001";
    struct Case {
        const char* name;
        // The ID put into the request in place of the device's own.
        const char* callee;
        const char* session;
        const char* time;
        // Sent as text and echoed as text. 0100000001 reaches the service as the number 100000001,
        // but its leading zero must still be in the answer.
        const char* y;       // the offer's y= value, or "" for none
        const char* status;
        // -1 when the offer names no SSRC, and -2 when the call is refused before the service is
        // asked.
        int64_t ssrc;        // what the stream service was asked for
    } cases[] = {
        {"the device", kDeviceID, "Play", "0 0", "0100000001", "200 OK", 100000001},
        {"its channel", channel, "Play", "0 0", "1234567890", "200 OK", 1234567890},
        {"the highest SSRC", channel, "Play", "0 0", "4294967295", "200 OK", 4294967295LL},
        {"no y line", channel, "Play", "0 0", "", "200 OK", -1},
        {"a channel not listed", "34020000001310000002", "Play", "0 0", "0100000001", "404 Not Found", -2},
        {"playback", channel, "Playback", "1577836800 1577840400", "1100000001", "488 Not Acceptable Here", -2},
        {"download", channel, "Download", "1577836800 1577840400", "1100000002", "488 Not Acceptable Here", -2},
        {"SSRC beyond 32 bits", channel, "Play", "0 0", "4294967296", "488 Not Acceptable Here", -2},
        {"SSRC not decimal", channel, "Play", "0 0", "0x10000001", "488 Not Acceptable Here", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case; a refused call would otherwise show the SSRC of the call before.
        service.ssrc = -2;
        // The session name tells a live call from a playback or download. The y line is left out
        // altogether when the case has none, as an empty one would be a different offer.
        const std::string sdp = std::string("v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=") + c.session +
                                "\r\nc=IN IP4 127.0.0.1\r\nt=" + c.time +
                                "\r\nm=video 40000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n" +
                                (*c.y ? std::string("y=") + c.y + "\r\n" : "");
        const std::string callID = std::string("inv-") + c.name;
        std::string invite = Request("INVITE", callID, sdp);
        // Replaces the first occurrence of the ID, so that the INVITE is addressed to the callee
        // under test.
        invite.replace(invite.find(kDeviceID), strlen(kDeviceID), c.callee);
        // 23 is the length of the content type replaced; the body is an SDP offer here, not
        // MANSCDP.
        invite.replace(invite.find("Application/MANSCDP+xml"), 23, "application/sdp");
        // Refused calls get two messages as well, since the 100 goes out before the final status.
        std::vector<std::string> got = Exchange(invite, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(StatusLine(got[0]), "SIP/2.0 100 Trying");
        EXPECT_EQ(StatusLine(got[1]), std::string("SIP/2.0 ") + c.status);
        EXPECT_EQ(service.ssrc, c.ssrc);
        const std::string answer = BodyOf(got[1]);
        // A value other than -2 means that the service was asked, which the cases expect together
        // with a 200.
        if (c.ssrc != -2) {
            EXPECT_EQ(answer.rfind(std::string("v=0\r\no=") + kDeviceID + " ", 0), 0u) << answer;
            // Both sides are true or both false: a given y value must be echoed, and an offer
            // without one must not lead to an empty y line.
            EXPECT_EQ(answer.find(std::string("y=") + c.y + "\r\n") != std::string::npos, *c.y != 0) << answer;
        } else {
            EXPECT_EQ(answer, "");
        }
        // SIP has the caller acknowledge a final answer to an INVITE, and the answer is sent again
        // until then. The To comes from the answer because it holds the camera's tag.
        platform.SendTo(port, "ACK sip:" + std::string(c.callee) + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP "
                              "127.0.0.1:5070;branch=z9hG4bK-ack\r\nFrom: <sip:34020000002000000001@127.0.0.1>;tag=pf1\r\n"
                              "To: " + HeaderOf(got[1], "To") + "\r\nCall-ID: " + callID + "\r\nCSeq: 20 ACK\r\n"
                              "Content-Length: 0\r\n\r\n");
    }
    // The records the platform might play back: none.
    std::vector<std::string> got =
        Exchange(Request("MESSAGE", "rec", Body("Query", "RecordInfo", Fields("9", kDeviceID))), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(BodyOf(got[1]).find("<SumNum>0</SumNum>\r\n<RecordList Num=\"0\">"), std::string::npos);
    // The channel is the camera for controls too.
    got = Exchange(Request("MESSAGE", "ptz-ch",
                           Body("Control", "DeviceControl", Fields("10", channel, "<PTZCmd>A50F00011F0000D4</PTZCmd>"))),
                   1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(StatusLine(got[0]), "SIP/2.0 200 OK");
    // The list holds this one command, so none of the calls above nor the record query was passed
    // on as one.
    EXPECT_EQ(service.forwards, std::vector<std::string>{"PTZ PTZ_P:1,T:0,Z:0,p:31,t:0,z:0"});
}

// The answer body travels in the 200 itself, unlike a query by MESSAGE. One message is asked for,
// so a separate answer MESSAGE would make the size 2 and fail.
TEST_F(GBTDevice, AlarmAndCatalogSubscriptionsAreAnsweredInThe200)
{
    struct Case {
        const char* cmdType;
        // An alarm subscription may name the device or one of its alarm inputs, and the answer
        // must repeat whichever ID was named.
        const char* id;
    } cases[] = {{"Alarm", kDeviceID}, {"Alarm", kInputID}, {"Catalog", kDeviceID}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdType);
        std::vector<std::string> got =
            Exchange(Request("SUBSCRIBE", std::string("s-") + c.id + c.cmdType, Body("Query", c.cmdType, Fields("8", c.id))), 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(StatusLine(got[0]), "SIP/2.0 200 OK");
        std::map<std::string, std::string> answer = Manscdp(got[0]);
        EXPECT_EQ(answer["CmdType"], c.cmdType);
        EXPECT_EQ(answer["Result"], "OK");
        EXPECT_EQ(answer["DeviceID"], c.id);
        EXPECT_NE(BodyOf(got[0]).find("<Response>"), std::string::npos);
    }
}

// Keep-alives and alarms: MESSAGEs with their own running SN and Via, and
// the registration status file left alone.
TEST_F(GBTDevice, KeepAlivesAndAlarmsCountTheirOwnSerialNumbers)
{
    // Written after registration, so that the comparison at the end looks at what the keep-alives
    // and alarms do to it.
    root.WriteFile("/tmp/SIP_Register_Status", "OK");
    // Each new MESSAGE, past copies of those before it (sent again while
    // their 200 was on its way); each answered.
    std::set<std::string> branches;
    // Recognises a copy by its Via, as a request sent again keeps its branch and a new one has
    // another. An empty message ends the search, so a missing request fails the caller's checks
    // and does not hang the test.
    auto next = [&] {
        std::string message;
        while (branches.count(HeaderOf(message = platform.Receive(loop), "Via")) && !message.empty()) {
        }
        branches.insert(HeaderOf(message, "Via"));
        platform.SendTo(port, Reply(message, "200 OK", ""));
        return message;
    };
    std::set<std::string> callIDs;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(device->SendKeepAlive("127.0.0.1", platform.Port(), "OK"), 0);
        const std::string message = next();
        EXPECT_EQ(StatusLine(message), "MESSAGE sip:127.0.0.1 SIP/2.0");
        EXPECT_NE(HeaderOf(message, "Via").find(";branch=z9hG4bK"), std::string::npos);
        // The set must reach three, so that each keep-alive is shown to be an exchange of its own
        // and not a later request in the first.
        callIDs.insert(HeaderOf(message, "Call-ID"));
        std::map<std::string, std::string> body = Manscdp(message);
        EXPECT_EQ(body["CmdType"], "Keepalive");
        // Keep-alives count from 1 for this device, so the first, second and third carry 1, 2 and
        // 3, untouched by other messages.
        EXPECT_EQ(body["SN"], std::to_string(i));
        EXPECT_EQ(body["DeviceID"], kDeviceID);
        EXPECT_NE(BodyOf(message).find("<Status>OK</Status>\r\n</Notify>"), std::string::npos);
    }
    EXPECT_EQ(callIDs.size(), 3u);
    // Alarms count on from the process's last one, whatever test sent it.
    int alarmSN = 0;
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(device->SendAlarm("127.0.0.1", platform.Port(), 0), 0);
        const std::string message = next();
        std::map<std::string, std::string> body = Manscdp(message);
        EXPECT_EQ(body["CmdType"], "Alarm");
        // The first alarm's number is not known, so it serves as the starting point and the second
        // must be one higher.
        if (i > 1) {
            EXPECT_EQ(body["SN"], std::to_string(alarmSN + 1));
        }
        alarmSN = atoi(body["SN"].c_str());
        EXPECT_EQ(body["DeviceID"], kInputID);
        EXPECT_EQ(body["AlarmPriority"], "4");
        EXPECT_EQ(body["AlarmMethod"], "2");
        // 19 characters is the length of a date and time down to seconds, such as
        // 2020-01-01T00:00:00. The value itself depends on the clock and is not compared.
        EXPECT_EQ(body["AlarmTime"].size(), 19u);
    }
    // The fixture sets up one alarm input, so index 4 names none and nothing is to be sent.
    EXPECT_EQ(device->SendAlarm("127.0.0.1", platform.Port(), 4), -1);
    EXPECT_EQ(root.ReadFile("/tmp/SIP_Register_Status"), "OK");
}

// An unanswered or refused keep-alive is logged once per change.
TEST_F(GBTDevice, AKeepAliveWithoutAnswerIsLoggedOncePerChange)
{
    // Matches the beginning of a line, so the count does not depend on details that follow.
    auto count = [](const std::string& prefix) {
        int n = 0;
        for (const auto& l : g_logs) n += l.second.rfind(prefix, 0) == 0;
        return n;
    };
    // Copies the fields that tie a response to its request, Via, From, To and Call-ID, and adds a
    // tag to the To as an answering side does. The loop then runs for a moment, so the response
    // has been handled when the caller looks at the log.
    auto answer = [&](const std::string& keepalive, int code) {
        std::string response = "SIP/2.0 " + std::to_string(code) + " X\r\nVia: " + HeaderOf(keepalive, "Via") +
                               "\r\nFrom: " + HeaderOf(keepalive, "From") + "\r\nTo: " + HeaderOf(keepalive, "To") +
                               ";tag=pl\r\nCall-ID: " + HeaderOf(keepalive, "Call-ID") +
                               "\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
        platform.SendTo(port, response);
        loop.RunFor(100);
    };
    // From an answered keep-alive on (the state outlives a device).
    device->SendKeepAlive("127.0.0.1", platform.Port(), "OK");
    answer(platform.Receive(loop), 200);
    // The first answer may itself have logged a change, depending on the state before it, so
    // counting starts after it.
    g_logs.clear();
    std::string last;
    // Three go unanswered in a row, and the state changes from answered to unanswered once. The
    // last is kept, so that it can be answered late.
    for (int i = 0; i < 3; ++i) {   // none answered
        device->SendKeepAlive("127.0.0.1", platform.Port(), "OK");
        last = platform.Receive(loop);
    }
    EXPECT_EQ(count("GB/T 28181 keep-alive unanswered"), 1);
    // A 200 to the latest keep-alive is enough to end the unanswered state, though the ones before
    // it stay without answer.
    answer(last, 200);
    EXPECT_EQ(count("GB/T 28181 keep-alives answered again"), 1);
    for (int i = 0; i < 2; ++i) {
        device->SendKeepAlive("127.0.0.1", platform.Port(), "OK");
        // A 403 is an answer, but not a good one: it has a log line of its own with the status,
        // and the second 403 adds none.
        answer(platform.Receive(loop), 403);
    }
    EXPECT_EQ(count("GB/T 28181 keep-alive refused by the platform: 403"), 1);
    // Still 1 from the earlier silence, as the log was not cleared: the refusals must not be
    // counted as missing answers too.
    EXPECT_EQ(count("GB/T 28181 keep-alive unanswered"), 1);
}
