// The SIP device in this process, on a test loop, with peers on loopback:
// 127.0.0.1 plays the SIP server, 127.0.0.2 a stranger.

#include "RtspTestServer.h"
#include "SIPDevice.h"
#include "SIPSession.h"
#include "SIPVeltranoInterace.h"
#include "SIPTestPeer.h"
#include "TestRoot.h"

#include "MonoClock.h"
#include "NetUtils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Request(const std::string& method, const std::string& callID, const std::string& cseq,
                    const std::string& extra = "", const std::string& version = "SIP/2.0")
{
    return method + " sip:cam@127.0.0.1 " + version +
           "\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-t\r\nFrom: <sip:server@127.0.0.1>;tag=s1\r\n"
           "To: <sip:cam@127.0.0.1>\r\nCall-ID: " +
           callID + "\r\nCSeq: " + cseq + "\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string StatusLine(const std::string& message)
{
    return message.substr(0, message.find("\r\n"));
}

struct timespec g_now = {5000, 0};
void TestClock(struct timespec* now)
{
    *now = g_now;
}

class SIPDeviceTest : public CSIPDeviceFixture {
protected:
    void SetUp() override
    {
        CSIPDeviceFixture::SetUp();
        ASSERT_NE(device, nullptr);
        udpPort = CSIPDevice::GetLocalPort(false);
        tcpPort = CSIPDevice::GetLocalPort(true);
        // The server the stream service names: the device obeys it alone.
        device->Register("127.0.0.1", 5070, 3600);
    }
    void TearDown() override
    {
        CSIPDeviceFixture::TearDown();
        CMonoClock::SetSource(nullptr);
    }

    int udpPort = 0, tcpPort = 0;
};

} // namespace

// Each request gets a final response (ACK none); a stranger gets 403 and no
// session; malformed requests the status that names their fault.
TEST_F(SIPDeviceTest, EveryRequestButAckGetsItsFinalResponse)
{
    CPeer server("127.0.0.1", SOCK_DGRAM), stranger("127.0.0.2", SOCK_DGRAM);
    std::string negative = Request("OPTIONS", "n2@h", "1 OPTIONS");
    negative.replace(negative.find("Content-Length: 0"), 17, "Content-Length: -5");
    // Lines ended by LF alone are taken as many stacks send them.
    std::string lfOnly = Request("OPTIONS", "lf@h", "1 OPTIONS");
    for (size_t at; (at = lfOnly.find("\r\n")) != std::string::npos;) lfOnly.replace(at, 2, "\n");
    struct {
        CPeer* from;
        std::string request;
        const char* status;   // "" : no answer
        bool makesSession;
    } cases[] = {
        {&server, Request("OPTIONS", "o1@h", "1 OPTIONS"), "SIP/2.0 200 OK", true},
        {&server, Request("MESSAGE", "m1@h", "1 MESSAGE"), "SIP/2.0 405 Method Not Allowed", true},
        {&server, Request("INFO", "i1@h", "1 INFO"), "SIP/2.0 405 Method Not Allowed", true},
        {&server, Request("PUBLISH", "p1@h", "1 PUBLISH"), "SIP/2.0 501 Not Implemented", false},
        {&server, Request("OPTIONS", "v1@h", "1 OPTIONS", "", "SIP/3.0"), "SIP/2.0 505 Version Not Supported", false},
        {&server, Request("OPTIONS", "c1@h", "1 INVITE"), "SIP/2.0 400 Bad Request", false},
        {&server, Request("OPTIONS", "c2@h", "1"), "SIP/2.0 400 Bad Request", false},
        {&server, Request("OPTIONS", "c3@h", "0 OPTIONS"), "SIP/2.0 200 OK", true},
        {&server, "OPTIONS sip:cam SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070\r\nCSeq: 1 OPTIONS\r\n\r\n",
         "SIP/2.0 400 Bad Request", false},
        // Without Via an answer has nowhere to go.
        {&server, "OPTIONS sip:cam SIP/2.0\r\nCall-ID: nv@h\r\nCSeq: 1 OPTIONS\r\n\r\n", "", false},
        {&server,
         Request("MESSAGE", "b1@h", "2 MESSAGE", "Content-Type: application/sdp\r\n").replace(
             Request("MESSAGE", "b1@h", "2 MESSAGE", "Content-Type: application/sdp\r\n").find("Content-Length: 0"),
             17, "Content-Length: 99"),
         "SIP/2.0 400 Bad Request", false},
        {&server, Request("ACK", "a1@h", "1 ACK"), "", true},
        // Fields that make the request ambiguous, and a start line of two tokens.
        {&server, negative, "SIP/2.0 400 Bad Request", false},
        {&server, Request("OPTIONS", "d1@h", "1 OPTIONS", "Call-ID: d2@h\r\n"), "SIP/2.0 400 Bad Request", false},
        {&server, Request("OPTIONS", "d3@h", "1 OPTIONS", "CSeq: 2 OPTIONS\r\n"), "SIP/2.0 400 Bad Request", false},
        {&server, Request("OPTIONS", "s2@h", "1 OPTIONS", "", ""), "SIP/2.0 400 Bad Request", false},
        {&server, lfOnly, "SIP/2.0 200 OK", true},
        {&stranger, Request("OPTIONS", "x1@h", "1 OPTIONS"), "SIP/2.0 403 Forbidden", false},
        {&stranger, Request("ACK", "x2@h", "1 ACK"), "", false},
        {&stranger, "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4\r\nFrom: <sip:a>\r\nTo: <sip:b>\r\nCall-ID: x3@h\r\n"
                    "CSeq: 1 REGISTER\r\n\r\n", "", false},
        // No response ever makes a session, not even the server's.
        {&server, "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4\r\nFrom: <sip:a>\r\nTo: <sip:b>\r\nCall-ID: r1@h\r\n"
                  "CSeq: 1 REGISTER\r\n\r\n", "", false},
        {&server, "garbage\r\n\r\n", "", false},
        // Over 4095 bytes: read whole all the same.
        {&server, Request("OPTIONS", "big@h", "1 OPTIONS", "X-Pad: " + std::string(4100, 'x') + "\r\n"),
         "SIP/2.0 200 OK", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.request);
        const size_t before = device->SessionCount();
        c.from->SendTo(udpPort, c.request);
        const std::string answer = c.from->Receive(loop, c.status[0] ? 3000 : 300);
        EXPECT_EQ(StatusLine(answer), c.status) << answer;
        EXPECT_EQ(device->SessionCount(), before + (c.makesSession ? 1 : 0));
        if (std::string(c.status).find("405") != std::string::npos) {
            EXPECT_NE(answer.find("\r\nAllow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\n"), std::string::npos) << answer;
        }
        if (!answer.empty() && c.request.find("\r\nTo: ") != std::string::npos) {
            EXPECT_NE(answer.find("\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-t\r\n"), std::string::npos);
            EXPECT_NE(answer.find("\r\nTo: <sip:cam@127.0.0.1>;tag="), std::string::npos) << answer;
        }
    }
}

// A datagram of any size UDP carries is read whole and answered (RFC 3261
// section 18.1.1), from the server and from a stranger alike; nothing is
// refused as too large.
TEST_F(SIPDeviceTest, DatagramsOfEverySizeAreReadWhole)
{
    CSIPLogLines logs;
    CPeer server("127.0.0.1", SOCK_DGRAM), stranger("127.0.0.2", SOCK_DGRAM);
    // The largest payload of an IPv4 datagram.
    const size_t sizes[] = {3997, 4095, 4096, 4097, 7997, 30000, 59997, 65507};
    int cseq = 0;
    for (size_t size : sizes) {
        for (CPeer* peer : {&server, &stranger}) {
            SCOPED_TRACE(std::to_string(size) + (peer == &server ? " from the server" : " from a stranger"));
            const std::string number = std::to_string(++cseq);
            std::string request = Request("OPTIONS", "size@h", number + " OPTIONS", "X-Pad: \r\n");
            request.insert(request.find("X-Pad: ") + 7, size - request.size(), 'x');
            ASSERT_EQ(request.size(), size);
            peer->SendTo(udpPort, request);
            const std::string answer = peer->Receive(loop);
            EXPECT_EQ(StatusLine(answer), peer == &server ? "SIP/2.0 200 OK" : "SIP/2.0 403 Forbidden") << answer;
            EXPECT_EQ(Header(answer, "CSeq"), number + " OPTIONS");
        }
    }
    EXPECT_EQ(logs.Count("SIP message from"), 0);
}

// Messages of one Call-ID reach one session, which answers to the address
// it was made with.
TEST_F(SIPDeviceTest, CallIDRoutesToOneSession)
{
    CPeer first("127.0.0.1", SOCK_DGRAM), second("127.0.0.1", SOCK_DGRAM);
    const size_t before = device->SessionCount();
    first.SendTo(udpPort, Request("OPTIONS", "same@h", "1 OPTIONS"));
    EXPECT_EQ(StatusLine(first.Receive(loop)), "SIP/2.0 200 OK");
    second.SendTo(udpPort, Request("OPTIONS", "same@h", "2 OPTIONS"));
    const std::string again = first.Receive(loop);
    EXPECT_EQ(StatusLine(again), "SIP/2.0 200 OK");
    EXPECT_NE(again.find("CSeq: 2 OPTIONS"), std::string::npos);
    EXPECT_EQ(device->SessionCount(), before + 1);
    EXPECT_NE(device->FindSession("same@h"), nullptr);
}

// Every answer carries its request's CSeq exactly as received; a number
// past 31 bits, or one with other text joined to it, is refused 400 (and
// is never taken for a smaller number that was seen before). An empty or
// missing number is refused, and the answer names no number either.
TEST_F(SIPDeviceTest, EveryAnswerCopiesTheCSeqOfItsRequest)
{
    CPeer server("127.0.0.1", SOCK_DGRAM);
    const struct {
        const char* cseq;
        const char* status;
    } cases[] = {
        {"1 OPTIONS", "SIP/2.0 200 OK"},
        {"4294967297 OPTIONS", "SIP/2.0 400 Bad Request"},
        {"1x OPTIONS", "SIP/2.0 400 Bad Request"},
        {"2147483648 OPTIONS", "SIP/2.0 400 Bad Request"},
        {"-1 OPTIONS", "SIP/2.0 400 Bad Request"},
        {"99999999999999999999999 OPTIONS", "SIP/2.0 400 Bad Request"},
        {"2147483647 OPTIONS", "SIP/2.0 200 OK"},
        {"007 OPTIONS", "SIP/2.0 200 OK"},
        {"0 OPTIONS", "SIP/2.0 200 OK"},
        {"", "SIP/2.0 400 Bad Request"},
        {"OPTIONS", "SIP/2.0 400 Bad Request"},
    };
    // One Call-ID and one Via branch: only the CSeq tells the requests apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cseq);
        server.SendTo(udpPort, Request("OPTIONS", "cseq@h", c.cseq));
        const std::string answer = server.Receive(loop);
        EXPECT_EQ(StatusLine(answer), c.status) << answer;
        EXPECT_EQ(Header(answer, "CSeq"), c.cseq) << answer;
    }
}

// Over UDP a request sent again (same Via branch, Call-ID and CSeq) gets
// the answer it got first instead of a second run; another branch is
// another request. Answers are kept for 32 s, at most 512 of them.
TEST_F(SIPDeviceTest, ARepeatedRequestGetsItsFirstAnswer)
{
    CClockAhead clock;
    CPeer server("127.0.0.1", SOCK_DGRAM);
    const std::string options = Request("OPTIONS", "rep@h", "1 OPTIONS");
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        server.SendTo(udpPort, options);
        answers.push_back(server.Receive(loop));
    }
    EXPECT_EQ(StatusLine(answers[0]), "SIP/2.0 200 OK");
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(answers[2], answers[0]);
    std::string other = options;
    other.replace(other.find("z9hG4bK-t"), 9, "z9hG4bK-u");
    server.SendTo(udpPort, other);
    EXPECT_NE(Header(server.Receive(loop), "To"), Header(answers[0], "To"));
    EXPECT_EQ(device->Transactions().ServerCount(), 2u);
    clock.Jump(loop, 33);
    EXPECT_EQ(device->Transactions().ServerCount(), 0u);
    for (int i = 2; i < CSIPTransactions::MAX_SERVER + 100; ++i) {
        server.SendTo(udpPort, Request("OPTIONS", "rep@h", std::to_string(i) + " OPTIONS"));
        ASSERT_EQ(StatusLine(server.Receive(loop)), "SIP/2.0 200 OK") << i;
    }
    EXPECT_EQ(device->Transactions().ServerCount(), (size_t)CSIPTransactions::MAX_SERVER);
}

// Each stranger's request is refused 403; the log names the first and then
// counts the rest in one line a minute.
TEST_F(SIPDeviceTest, RefusedStrangersAreCountedNotEachLogged)
{
    CSIPLogLines logs;
    CClockAhead clock;
    CPeer stranger("127.0.0.2", SOCK_DGRAM);
    const size_t before = device->SessionCount();
    for (int i = 1; i <= 50; ++i) {
        stranger.SendTo(udpPort, Request("OPTIONS", "x" + std::to_string(i) + "@h", "1 OPTIONS"));
        ASSERT_EQ(StatusLine(stranger.Receive(loop)), "SIP/2.0 403 Forbidden") << i;
    }
    EXPECT_EQ(logs.Count("SIP request from 127.0.0.2 refused: it is not the SIP server"), 1);
    EXPECT_EQ(logs.Count("SIP requests refused"), 0);
    EXPECT_EQ(device->SessionCount(), before);
    clock.Jump(loop, 61);
    EXPECT_EQ(logs.Count("SIP requests refused: 49 from addresses other than the SIP server (the last from 127.0.0.2)"),
              1);
}

// Messages joined across writes and split when several come in one;
// keep-alives skipped. The connection has a session of its own, and each
// Call-ID on it one more; all end with the connection.
TEST_F(SIPDeviceTest, ConnectionsAreFramedByContentLength)
{
    CPeer server("127.0.0.1", SOCK_STREAM);
    ASSERT_TRUE(server.Connect(tcpPort));
    const size_t before = device->SessionCount();
    const std::string a = Request("OPTIONS", "t1@h", "1 OPTIONS"), b = Request("OPTIONS", "t2@h", "2 OPTIONS");
    server.Send(a.substr(0, 30));
    EXPECT_EQ(server.Receive(loop, 300), "");
    server.Send(a.substr(30));
    std::string got = server.Receive(loop);
    EXPECT_EQ(StatusLine(got), "SIP/2.0 200 OK");
    server.Send("\r\n\r\n" + a + "\r\n" + b);
    for (int i = 0; i < 20 && got.find("CSeq: 2 OPTIONS") == std::string::npos; ++i) got += server.Receive(loop, 500);
    EXPECT_NE(got.find("CSeq: 1 OPTIONS"), std::string::npos);
    EXPECT_NE(got.find("CSeq: 2 OPTIONS"), std::string::npos);
    EXPECT_EQ(device->SessionCount(), before + 3);
    EXPECT_NE(device->FindSession("t2@h"), nullptr);
    // A compact Content-Length frames a body too, and so does one folded
    // over lines.
    server.Send("MESSAGE sip:cam SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1\r\nf: <sip:s>;tag=1\r\nt: <sip:cam>\r\n"
                "i: t3@h\r\nCSeq: 3 MESSAGE\r\nc: text/plain\r\nl: 4\r\n\r\nabcd");
    EXPECT_EQ(StatusLine(server.Receive(loop)), "SIP/2.0 415 Unsupported Media Type");
    server.Send("MESSAGE sip:cam SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1\r\nf: <sip:s>;tag=1\r\nt: <sip:cam>\r\n"
                "i: t3@h\r\nCSeq: 4 MESSAGE\r\nc: text/plain\r\nContent-Length:\r\n 4\r\n\r\nabcd");
    got = server.Receive(loop);
    EXPECT_EQ(StatusLine(got), "SIP/2.0 415 Unsupported Media Type");
    EXPECT_EQ(Header(got, "CSeq"), "4 MESSAGE");

    // The peer's close ends its session at once.
    shutdown(server.Fd(), SHUT_WR);
    EXPECT_TRUE(loop.RunUntil([&] { return device->SessionCount() == before; }));
}

// A server that does not read: answers wait in the connection's bounded
// queue while the loop goes on; what arrives is whole and in order.
TEST_F(SIPDeviceTest, AnswersWaitForASlowReader)
{
    CPeer server("127.0.0.1", SOCK_STREAM);
    const int small = 4096;
    setsockopt(server.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(server.Connect(tcpPort));
    const int requests = 1500;
    std::string pending;
    for (int i = 1; i <= requests; ++i) pending += Request("OPTIONS", "slow@h", std::to_string(i) + " OPTIONS");
    // Written while the device runs; the device never waits for the reader.
    while (!pending.empty()) {
        const ssize_t n = send(server.Fd(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) pending.erase(0, (size_t)n);
        loop.RunFor(5);
    }
    loop.RunFor(200);
    std::string answers;
    for (std::string got; (got = server.Receive(loop, 500)) != "" && got != "EOF";) answers += got;
    int last = 0, count = 0;
    for (size_t at = 0; (at = answers.find("CSeq: ", at)) != std::string::npos; at += 6, ++count) {
        const int cseq = atoi(answers.c_str() + at + 6);
        EXPECT_GT(cseq, last);
        last = cseq;
    }
    EXPECT_GT(count, 100);
    EXPECT_EQ(answers.substr(answers.size() - 4), "\r\n\r\n");
    EXPECT_EQ(answers.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
}

TEST_F(SIPDeviceTest, ConnectionsThatCannotBeServedAreClosed)
{
    CPeer stranger("127.0.0.2", SOCK_STREAM);
    ASSERT_TRUE(stranger.Connect(tcpPort));
    EXPECT_EQ(stranger.Receive(loop), "EOF");

    CPeer flood("127.0.0.1", SOCK_STREAM);
    ASSERT_TRUE(flood.Connect(tcpPort));
    const size_t before = device->SessionCount();
    loop.RunUntil([&] { return device->SessionCount() == before + 1; });
    // A header that never ends is cut off at 64 KB.
    const std::string endless = "OPTIONS sip:cam SIP/2.0\r\nX-Pad: " + std::string(70000, 'x');
    flood.Send(endless);
    EXPECT_TRUE(loop.RunUntil([&] { return device->SessionCount() == before; }));
}

// A message longer than the device reads whole (65,535 bytes, as much as a
// datagram holds) is answered 513 from its first lines, and its connection,
// which cannot be followed past it, closed with a line in the log.
TEST_F(SIPDeviceTest, AMessageTooLargeOnAConnectionIsAnswered513)
{
    CSIPLogLines logs;
    const std::string request = Request("OPTIONS", "huge@h", "1 OPTIONS");
    const std::string start = request.substr(0, request.find("Content-Length: 0"));
    // Exactly as many bytes as the device reads before it gives up on the
    // message: none is left unread, and the close is a clean one.
    std::string endless = start + "X-Pad: ";
    endless.resize(CSIPSession::MAX_RECEIVED, 'x');
    std::string folded = start + "X-Pad:";
    while (folded.size() < CSIPSession::MAX_RECEIVED) folded += "\r\n\tx";
    folded.resize(CSIPSession::MAX_RECEIVED, 'x');
    const struct {
        const char* what;
        std::string sent;
    } cases[] = {
        {"a body longer than the rest", start + "Content-Length: 65536\r\n\r\n"},
        {"a header that does not end", endless},
        {"a folded header that does not end", folded},
    };
    int closed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPeer server("127.0.0.1", SOCK_STREAM);
        ASSERT_TRUE(server.Connect(tcpPort));
        const size_t before = device->SessionCount();
        ASSERT_TRUE(loop.RunUntil([&] { return device->SessionCount() == before + 1; }));
        for (size_t sent = 0; sent < c.sent.size(); loop.RunFor(1)) {
            const ssize_t n = send(server.Fd(), c.sent.data() + sent, c.sent.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += (size_t)n;
        }
        std::string got;
        for (std::string part; (part = server.Receive(loop)) != "" && part != "EOF";) got += part;
        EXPECT_EQ(StatusLine(got), "SIP/2.0 513 Message Too Large") << got;
        EXPECT_EQ(Header(got, "CSeq"), "1 OPTIONS");
        EXPECT_EQ(Header(got, "Call-ID"), "huge@h");
        EXPECT_TRUE(loop.RunUntil([&] { return device->SessionCount() == before; }));
        EXPECT_EQ(logs.Count("SIP message from 127.0.0.1 refused: longer than 65535 bytes; its connection is closed"),
                  ++closed);
    }
}

// Sessions idle for 60 s go; the loop-back session and calls stay.
TEST_F(SIPDeviceTest, CleanupRemovesIdleSessionsOnly)
{
    CMonoClock::SetSource(TestClock);
    CPeer server("127.0.0.1", SOCK_DGRAM);
    for (const char* id : {"idle@h", "call@h", "late@h"}) {
        server.SendTo(udpPort, Request("OPTIONS", id, "1 OPTIONS"));
        EXPECT_EQ(StatusLine(server.Receive(loop)), "SIP/2.0 200 OK");
    }
    CSIPSession* call = device->FindSession("call@h");
    ASSERT_NE(call, nullptr);
    call->m_pClientSession = reinterpret_cast<RTSPServer::RTSPClientSession*>(call);   // a pushed stream
    g_now.tv_sec += 59;
    server.SendTo(udpPort, Request("OPTIONS", "late@h", "2 OPTIONS"));
    server.Receive(loop);
    g_now.tv_sec += 1;
    device->CleanupIdleSessions();
    EXPECT_EQ(device->FindSession("idle@h"), nullptr);
    EXPECT_NE(device->FindSession("call@h"), nullptr);
    EXPECT_NE(device->FindSession("late@h"), nullptr);
    EXPECT_NE(device->FindSession("SIPUDPReceiver"), nullptr);
    g_now.tv_sec += 60;
    device->CleanupIdleSessions();
    EXPECT_EQ(device->FindSession("late@h"), nullptr);
    EXPECT_NE(device->FindSession("call@h"), nullptr);
    call->m_pClientSession = nullptr;
}

// The table holds 256 sessions: the least recently active one without a
// call makes room; with calls everywhere, 503.
TEST_F(SIPDeviceTest, TheSessionTableIsBounded)
{
    CMonoClock::SetSource(TestClock);
    CPeer server("127.0.0.1", SOCK_DGRAM);
    for (int i = 0; i < CSIPSessionMgr::MAX_SESSIONS + 10; ++i) {
        ++g_now.tv_nsec;
        server.SendTo(udpPort, Request("OPTIONS", "n" + std::to_string(i) + "@h", "1 OPTIONS"));
        ASSERT_EQ(StatusLine(server.Receive(loop)), "SIP/2.0 200 OK") << i;
    }
    EXPECT_EQ(device->SessionCount(), (size_t)CSIPSessionMgr::MAX_SESSIONS);
    EXPECT_EQ(device->FindSession("n0@h"), nullptr);
    EXPECT_NE(device->FindSession("n265@h"), nullptr);
    std::vector<CSIPSession*> calls;
    std::vector<std::string> names = {device->Registration().callID, "SIPUDPReceiver"};
    for (int i = 0; i < CSIPSessionMgr::MAX_SESSIONS + 10; ++i) names.push_back("n" + std::to_string(i) + "@h");
    for (const std::string& name : names)
        if (CSIPSession* s = device->FindSession(name)) {
            s->m_pClientSession = reinterpret_cast<RTSPServer::RTSPClientSession*>(s);
            calls.push_back(s);
        }
    server.SendTo(udpPort, Request("OPTIONS", "full@h", "1 OPTIONS"));
    EXPECT_EQ(StatusLine(server.Receive(loop)), "SIP/2.0 503 Service Unavailable");
    for (CSIPSession* s : calls) s->m_pClientSession = nullptr;
}

TEST_F(SIPDeviceTest, ABusyPortGivesNoDevice)
{
    const int blocker = OpenSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(blocker, (sockaddr*)&any, sizeof(any)), 0);
    socklen_t length = sizeof(any);
    getsockname(blocker, (sockaddr*)&any, &length);
    const uint16_t busy = ntohs(any.sin_port);
    EXPECT_EQ(CSIPDevice::CreateNew(loop.Env(), NetPort(0), NetPort(busy), nullptr, 65), nullptr);
    EXPECT_EQ(CSIPDevice::Current(), nullptr);
    close(blocker);
}

// A rebuild replaces the device: its sessions and connections go with it.
TEST_F(SIPDeviceTest, ARebuildEndsEverySession)
{
    CPeer connection("127.0.0.1", SOCK_STREAM), server("127.0.0.1", SOCK_DGRAM);
    ASSERT_TRUE(connection.Connect(tcpPort));
    connection.Send(Request("OPTIONS", "r1@h", "1 OPTIONS"));
    EXPECT_EQ(StatusLine(connection.Receive(loop)), "SIP/2.0 200 OK");
    server.SendTo(udpPort, Request("OPTIONS", "r2@h", "1 OPTIONS"));
    EXPECT_EQ(StatusLine(server.Receive(loop)), "SIP/2.0 200 OK");
    CSIPDevice* next = CSIPDevice::CreateNew(loop.Env(), NetPort(0), NetPort(0), nullptr, 65);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(CSIPDevice::Current(), next);
    EXPECT_EQ(next->SessionCount(), 1u);   // its loop-back session
    EXPECT_EQ(connection.Receive(loop), "EOF");
}

#ifndef NDEBUG
// The device is the event-loop thread's: a call from elsewhere is a bug.
TEST_F(SIPDeviceTest, ACallFromAnotherThreadIsCaught)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            std::thread other([&] { device->SetCredentials("x", "y"); });
            other.join();
        },
        "event-loop thread");
}
#endif

TEST_F(SIPDeviceTest, KeepAlivesNeedAServerAndAText)
{
    EXPECT_EQ(device->SendKeepAlive("127.0.0.1", 5070, ""), -1);
    EXPECT_EQ(device->SendKeepAlive("", 5070, "OK"), -1);
    EXPECT_EQ(device->SendAlarm("", 5070, 0), -1);
    EXPECT_EQ(device->Register("", 5070, 3600), -1);
}

TEST(SIPRegisterStatus, ModuleSetUpSaysUnregistered)
{
    CTestRoot root;
    root.MakeDirs("/tmp");
    EXPECT_EQ(SIPModuleInit(0), 0);
    EXPECT_EQ(root.ReadFile("/tmp/SIP_Register_Status"), "UNREGISTERED");
}

TEST(SIPRegisterStatus, ReplacedWholeAndNeverThroughALink)
{
    CTestRoot root;
    root.MakeDirs("/tmp");
    const std::string path = root.RootPath("/tmp/SIP_Register_Status");
    struct {
        const char* text;
        const char* content;   // null: no file
    } steps[] = {{"UNREGISTERED", "UNREGISTERED"}, {"Connecting to SIP Server", "Connecting to SIP Server"},
                 {"OK", "OK"}, {"", nullptr}, {"UNAUTHORIZED", "UNAUTHORIZED"}, {nullptr, nullptr}};
    for (auto& s : steps) {
        EXPECT_EQ(WriteRegisterStatus(s.text), 0);
        struct stat st;
        if (s.content) {
            EXPECT_EQ(root.ReadFile("/tmp/SIP_Register_Status"), s.content);
        } else {
            EXPECT_NE(stat(path.c_str(), &st), 0);
        }
    }
    root.WriteFile("/tmp/victim", "keep");
    ASSERT_EQ(symlink(root.RootPath("/tmp/victim").c_str(), path.c_str()), 0);
    EXPECT_EQ(WriteRegisterStatus("OK"), 0);
    EXPECT_EQ(root.ReadFile("/tmp/victim"), "keep");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(root.ReadFile("/tmp/SIP_Register_Status"), "OK");
}

namespace {

// A session that answers offers from the process's media store, as the
// mode's factory makes them.
CSIPSession* MakeGBTSessionForTest(UsageEnvironment& env, const char* name, int tcpSock, int udpSock,
                                   const SocketAddress* peer, CSDPManager* manager)
{
    return new CSIPSession(env, name, tcpSock, udpSock, peer, manager);
}

} // namespace

// The answer offers what the mode sends: plain SIP H.264 or Motion JPEG,
// GB/T 28181 the program stream; audio from the audio encoder.
TEST_F(SIPDeviceTest, AnswerMediaChoosesWhatTheModeSends)
{
    CSDPManager* media = CSDPManager::GetInstance();
    media->SetVideoConfig(0, 1, 1, 0, 6600, "packetization-mode=1");
    media->SetVideoConfig(1, 1, 0, 0, 6602, nullptr);
    media->SetAudioConfig(1, 0, 8000, 0, 6800);
    struct Case {
        bool gbt;
        const char* offer;   // the media lines
        int kind, payload, port, stream;
    } cases[] = {
        // The GB/T 28181 platform's offer: PS, H264 and MPEG4 at 90000 Hz.
        {true, "m=video 6000 RTP/AVP 96 98 97\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n"
               "a=rtpmap:97 MPEG4/90000\r\na=recvonly\r\n", 0, 96, 6600, 0},
        {false, "m=video 6000 RTP/AVP 96 98 97\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n"
                "a=rtpmap:97 MPEG4/90000\r\na=recvonly\r\n", 0, 98, 6600, 0},
        {false, "m=video 6000 RTP/AVP 26\r\n", 0, 26, 6602, 1},
        {true, "m=video 6000 RTP/AVP 26\r\n", 0, 255, 0, -1},
        {false, "m=video 6000 RTP/AVP 97\r\na=rtpmap:97 MPEG4/90000\r\n", 0, 255, 0, -1},
        {false, "m=audio 6002 RTP/AVP 8 0\r\n", 1, 0, 6800, -1},
        {true, "m=audio 6002 RTP/AVP 8\r\n", 1, 255, 0, -1},
    };
    const SIPSessionFactory plain = g_pfnCreateSession;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gbt ? "GB/T 28181: " : "plain: ") + c.offer);
        g_pfnCreateSession = c.gbt ? MakeGBTSessionForTest : plain;
        CSIPParser parser;
        const std::string body =
            std::string("v=0\r\no=s 1 1 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") + c.offer;
        std::string text = "INVITE sip:cam@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070\r\n"
                           "From: <sip:s@127.0.0.1>;tag=1\r\nTo: <sip:cam@127.0.0.1>\r\nCall-ID: m\r\n"
                           "CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(parser.Parse(&text[0]), 0);
        CSIPSession session(loop.Env(), "m", -1, -1, nullptr, media);
        CSDPHeader answer;
        int port = 0, payload = 255, stream = -1;
        EXPECT_EQ(session.AnswerMedia(c.kind, &port, &payload, c.kind == 0 ? &stream : nullptr, parser.SDP(), answer),
                  0);
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(stream, c.stream);
        const CSDPMedia* answered = answer.GetMedia(c.kind);
        EXPECT_EQ(answered && !answered->m_lPayloads.m_list.empty(), c.payload != 255);
    }
    g_pfnCreateSession = plain;
}

namespace {

// The stream service as far as a call's stream goes: answers StartSIPStream
// with a chosen result (a stream of its own for each call unless the result
// is below 0) and notes the streams handed back to it.
class CStreamStarter : public CSIPVeltranoInterace {
public:
    int StartSIPStream(const char*, int, int, int, uint8_t, uint8_t, const void*, int, int, ServerMediaSession** stream,
                       RTSPServer::RTSPClientSession**, const char*, int64_t) override
    {
        if (m_nResult >= 0) *stream = Stream(m_nCall);
        return m_nResult;
    }
    void* CloseSIPStream(ServerMediaSession* stream) override
    {
        for (int i = 0; i < CALLS; ++i)
            if (stream == Stream(i)) ++m_anClosed[i];
        return this;
    }
    enum { CALLS = 3 };
    ServerMediaSession* Stream(int call) { return reinterpret_cast<ServerMediaSession*>(&m_anClosed[call]); }

    int m_nResult = 0;
    int m_nCall = 0;
    int m_anClosed[CALLS] = {};
};

} // namespace

// The device answering calls for a stand-in stream service, offered H.264.
class SIPCallingTest : public SIPDeviceTest {
protected:
    void SetUp() override
    {
        SIPDeviceTest::SetUp();
        CSDPManager::GetInstance()->SetVideoConfig(0, 1, 1, 0, 6600, "packetization-mode=1");
        CSDPManager::GetInstance()->m_pInterface = &starter;
    }
    void TearDown() override
    {
        SIPDeviceTest::TearDown();
        CSDPManager::GetInstance()->m_pInterface = nullptr;
    }
    // The server's INVITE of the call, sent; its final answer.
    std::string Invite(const std::string& callID, const std::string& cseq, const std::string& extra = "")
    {
        const std::string body = "v=0\r\no=s 1 1 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                 "m=video 6000 RTP/AVP 98\r\na=rtpmap:98 H264/90000\r\na=recvonly\r\n";
        std::string invite = Request("INVITE", callID, cseq, "Content-Type: application/sdp\r\n" + extra);
        invite.replace(invite.find("Content-Length: 0"), std::string("Content-Length: 0").size(),
                       "Content-Length: " + std::to_string(body.size()));
        server.SendTo(udpPort, invite + body);
        std::string final;
        for (std::string got; final.empty() && !(got = server.Receive(loop)).empty();)
            if (Header(got, "Call-ID") == callID && got.rfind("SIP/2.0 1", 0) != 0) final = got;
        return final;
    }
    // The ACK of the final answer: its To, with the camera's tag.
    std::string Ack(const std::string& callID, const std::string& cseq, const std::string& final)
    {
        std::string ack = Request("ACK", callID, cseq);
        ack.replace(ack.find("To: <sip:cam@127.0.0.1>"), 23, "To: " + Header(final, "To"));
        return ack;
    }
    // A request of the server with another Via branch.
    static std::string Branch(std::string request, const std::string& branch)
    {
        request.replace(request.find("z9hG4bK-t"), 9, "z9hG4bK-" + branch);
        return request;
    }
    // The answer to a request of the server, past repeats of a call's answer.
    std::string AnswerTo(const std::string& request, const std::string& repeated = "")
    {
        server.SendTo(udpPort, request);
        std::string got;
        while ((got = server.Receive(loop)) == repeated && !got.empty()) {
        }
        return got;
    }

    CStreamStarter starter;
    CPeer server{"127.0.0.1", SOCK_DGRAM};
};

// A call is answered 200 only when its stream was built and can be sent; a
// stream that was built but cannot reach the caller declines the call as a
// stream that was never built does, and the built stream is closed at once.
TEST_F(SIPCallingTest, AnInviteIsDeclinedWhenItsStreamCannotBeSent)
{
    const struct {
        int result;
        const char* status;
    } cases[CStreamStarter::CALLS] = {{0, "SIP/2.0 200 OK"}, {1, "SIP/2.0 603 Decline"}, {-1, "SIP/2.0 603 Decline"}};
    for (int i = 0; i < CStreamStarter::CALLS; ++i) {
        SCOPED_TRACE(cases[i].result);
        starter.m_nResult = cases[i].result;
        starter.m_nCall = i;
        const std::string callID = "call" + std::to_string(i) + "@h";
        const std::string final = Invite(callID, "1 INVITE");
        EXPECT_EQ(StatusLine(final), cases[i].status) << final;
        // A declined call keeps no stream.
        EXPECT_EQ(starter.m_anClosed[i], cases[i].result > 0 ? 1 : 0);
        server.SendTo(udpPort, Ack(callID, "1 ACK", final));
        loop.RunFor(20);
    }
    // Each stream handed back is closed once, with its call at the latest.
    delete CSIPDevice::Current();
    EXPECT_EQ(starter.m_anClosed[0], 1);
    EXPECT_EQ(starter.m_anClosed[1], 1);
    EXPECT_EQ(starter.m_anClosed[2], 0);
}

// A BYE ends only its own dialog: with another tag, or for a Call-ID that
// has no call, it gets 481 and the call goes on; one out of order gets 500.
// The BYE that ended the call, sent again, gets its 200 again.
TEST_F(SIPCallingTest, OnlyTheCallsOwnByeEndsIt)
{
    const std::string ok = Invite("bye@h", "5 INVITE");
    ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
    server.SendTo(udpPort, Ack("bye@h", "5 ACK", ok));
    // The request with the To of the call, or another.
    auto inDialog = [&](const std::string& method, const std::string& callID, const std::string& cseq,
                        const std::string& to, const std::string& branch) {
        std::string text = Request(method, callID, cseq);
        text.replace(text.find("To: <sip:cam@127.0.0.1>"), 23, "To: " + to);
        text.replace(text.find("z9hG4bK-t"), 9, "z9hG4bK-" + branch);
        return text;
    };
    const std::string to = Header(ok, "To");
    struct {
        std::string request;
        const char* status;
        bool callGoesOn;
    } steps[] = {
        {inDialog("BYE", "bye@h", "6 BYE", "<sip:cam@127.0.0.1>;tag=other", "b1"),
         "SIP/2.0 481 Call/Transaction Does Not Exist", true},
        {inDialog("BYE", "nocall@h", "6 BYE", to, "b2"), "SIP/2.0 481 Call/Transaction Does Not Exist", true},
        {inDialog("INVITE", "bye@h", "4 INVITE", to, "b3"), "SIP/2.0 500 Server Internal Error", true},
        {inDialog("BYE", "bye@h", "4 BYE", to, "b4"), "SIP/2.0 500 Server Internal Error", true},
        {inDialog("BYE", "bye@h", "6 BYE", to, "b5"), "SIP/2.0 200 OK", false},
        {inDialog("BYE", "bye@h", "6 BYE", to, "b5"), "SIP/2.0 200 OK", false},
    };
    std::vector<std::string> answers;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request);
        server.SendTo(udpPort, step.request);
        answers.push_back(server.Receive(loop));
        EXPECT_EQ(StatusLine(answers.back()), step.status);
        EXPECT_EQ(device->FindSession("bye@h") != nullptr, step.callGoesOn);
        EXPECT_EQ(device->FindSession("nocall@h"), nullptr);
    }
    EXPECT_EQ(answers[5], answers[4]);
    EXPECT_EQ(starter.m_anClosed[0], 1);
}

// A CANCEL names the INVITE it cancels by its Via branch and CSeq number
// (RFC 3261 section 9.2). Every INVITE has its final answer at once, so a
// CANCEL that names the call's INVITE gets 200 and changes nothing; one
// that names no INVITE gets 481. The call ends by its BYE alone.
TEST_F(SIPCallingTest, ACancelAfterTheAnswerLeavesTheCall)
{
    const std::string ok = Invite("cancel@h", "5 INVITE");
    ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
    server.SendTo(udpPort, Ack("cancel@h", "5 ACK", ok));
    const size_t sessions = device->SessionCount();
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"another branch", Branch(Request("CANCEL", "cancel@h", "7 CANCEL"), "c7"),
         "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"another CSeq", Request("CANCEL", "cancel@h", "6 CANCEL"), "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"no such call", Request("CANCEL", "none@h", "5 CANCEL"), "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"the call's INVITE", Request("CANCEL", "cancel@h", "5 CANCEL"), "SIP/2.0 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = AnswerTo(c.request, ok);
        EXPECT_EQ(StatusLine(answer), c.status) << answer;
        EXPECT_EQ(Header(answer, "CSeq"), Header(c.request, "CSeq"));
        EXPECT_NE(device->FindSession("cancel@h"), nullptr);
        EXPECT_EQ(device->SessionCount(), sessions);
        EXPECT_EQ(starter.m_anClosed[0], 0);
    }
    std::string bye = Branch(Request("BYE", "cancel@h", "8 BYE"), "b8");
    bye.replace(bye.find("To: <sip:cam@127.0.0.1>"), 23, "To: " + Header(ok, "To"));
    EXPECT_EQ(StatusLine(AnswerTo(bye, ok)), "SIP/2.0 200 OK");
    EXPECT_EQ(device->FindSession("cancel@h"), nullptr);
    EXPECT_EQ(starter.m_anClosed[0], 1);
}

// Only the ACK of the call's own final answer (its To- and From-tags and
// the INVITE's CSeq number) stops the answer's repeats; another is not
// heeded, and the 200 comes again.
TEST_F(SIPCallingTest, OnlyTheAckOfTheAnswerStopsItsRepeats)
{
    CClockAhead clock;
    // CSeq 0 is a number like any other (RFC 3261 section 8.1.1.5).
    const std::string ok = Invite("ack@h", "0 INVITE");
    ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
    const std::string right = Ack("ack@h", "0 ACK", ok);
    std::string otherFrom = right;
    otherFrom.replace(otherFrom.find(";tag=s1"), 7, ";tag=s2");
    const struct {
        const char* name;
        std::string ack;
    } wrong[] = {
        {"no To-tag", Request("ACK", "ack@h", "0 ACK")},
        {"another To-tag", Ack("ack@h", "0 ACK", "\r\nTo: <sip:cam@127.0.0.1>;tag=other\r\n")},
        {"another From-tag", otherFrom},
        {"another CSeq", Ack("ack@h", "1 ACK", ok)},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.name);
        server.SendTo(udpPort, c.ack);
        // The 200 comes again after it.
        std::string got;
        EXPECT_TRUE(clock.JumpUntil(loop, 5, [&] { return !(got = server.Receive(loop, 0)).empty(); }));
        EXPECT_EQ(got, ok);
    }
    server.SendTo(udpPort, right);
    // Taken once the device has answered a request sent after it.
    EXPECT_EQ(StatusLine(AnswerTo(Request("OPTIONS", "after@h", "1 OPTIONS"), ok)), "SIP/2.0 200 OK");
    clock.Jump(loop, 40);
    EXPECT_EQ(server.Receive(loop, 0), "");
    EXPECT_NE(device->FindSession("ack@h"), nullptr);
}

// Over UDP an unacknowledged 200 is repeated until Timer H (64*T1 = 32 s
// after it) runs out; then the call ends, not a repeat interval later.
TEST_F(SIPCallingTest, AnUnacknowledgedAnswerEndsTheCallAtTimerH)
{
    CSIPLogLines logs;
    CClockAhead clock;
    const double before = CClockAhead::Seconds();
    const std::string ok = Invite("h@h", "1 INVITE");
    const double after = CClockAhead::Seconds();
    ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
    const char kEnded[] = "SIP call ended: its 200 was never acknowledged";
    int repeats = 0;
    ASSERT_TRUE(clock.JumpUntil(loop, 40, [&] {
        for (std::string again; !(again = server.Receive(loop, 0)).empty(); ++repeats) EXPECT_EQ(again, ok);
        return logs.Count(kEnded) > 0;
    }));
    // The 200 left between before and after: the end is 32 s after it (the
    // clock's half-second steps make it come up to one step later), not
    // after a further 4 s repeat.
    EXPECT_GE(logs.At(kEnded) - before, 32 - 0.001);
    EXPECT_LT(logs.At(kEnded) - after, 34);
    EXPECT_GE(repeats, 5);
    EXPECT_EQ(device->FindSession("h@h"), nullptr);
    EXPECT_EQ(starter.m_anClosed[0], 1);
}

// The camera's BYE goes to the caller's Contact, read by its grammar: an
// INVITE whose Contact does not read as one SIP URI is refused 400 before a
// dialog is made (a BYE for it then gets 481), so that every request the
// camera writes has a well-formed request line.
TEST_F(SIPCallingTest, AnInviteWhoseContactIsNoSIPURIIsRefused)
{
    const struct {
        const char* contact;
        bool taken;
    } cases[] = {
        {"<sip:a b@127.0.0.1:5070>", false},
        {"<tel:+12345>", false},
        {"<sip:server@>", false},
        {"<sip:>", false},
        {"<sip:a\"b@127.0.0.1>", false},
        {"<sip:srv@127.0.0.1:abc>", false},
        {"<sip:srv@127.0.0.1", false},
        {"<sip:srv@127.0.0.1:99999>", false},
        {"<sip:srv@127.0.0.1:5072>>", false},
        {"<sip:srv@127.0.0.1:5072:5073>", false},
        {"*", false},
        {"<sip:server@127.0.0.1:5070>", true},
        {"\"Platform\" <sip:server@127.0.0.1:5070;transport=udp>;expires=60", true},
        {"sip:server@127.0.0.1", true},
        {"sip:x@127.0.0.1 ;expires=5", true},
        {"\"Plat<form\" <sip:x@127.0.0.1>", true},
        {"<sips:server@[::1]:5071>", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contact);
        const std::string callID = "contact" + std::to_string(++n) + "@h";
        const std::string final = Invite(callID, "1 INVITE", std::string("Contact: ") + c.contact + "\r\n");
        EXPECT_EQ(StatusLine(final), c.taken ? "SIP/2.0 200 OK" : "SIP/2.0 400 Bad Request") << final;
        server.SendTo(udpPort, Ack(callID, "1 ACK", final));
        if (c.taken) continue;
        std::string bye = Branch(Request("BYE", callID, "2 BYE"), "bye" + std::to_string(n));
        bye.replace(bye.find("To: <sip:cam@127.0.0.1>"), 23, "To: " + Header(final, "To"));
        EXPECT_EQ(StatusLine(AnswerTo(bye, final)), "SIP/2.0 481 Call/Transaction Does Not Exist");
    }
}

// A device just made (a rebuild) is not yet told its server: every
// request gets 503 with Retry-After, never 403, which would tell the
// server not to try again (RFC 3261 section 21.4.4). Told its server but
// not yet its user, it asks calls to come back the same way.
TEST_F(SIPCallingTest, UntilTheDeviceServesRequestsAreAskedToComeBack)
{
    CPeer stranger("127.0.0.2", SOCK_DGRAM);
    device = CSIPDevice::CreateNew(loop.Env(), NetPort(0), NetPort(0), nullptr, 65);
    ASSERT_NE(device, nullptr);
    udpPort = CSIPDevice::GetLocalPort(false);
    const std::string retry = "SIP/2.0 503 Service Unavailable";
    for (CPeer* peer : {&server, &stranger}) {
        for (const char* method : {"OPTIONS", "INVITE"}) {
            SCOPED_TRACE(method);
            peer->SendTo(udpPort, Request(method, std::string(method) + "-early@h", std::string("1 ") + method));
            const std::string answer = peer->Receive(loop);
            EXPECT_EQ(StatusLine(answer), retry) << answer;
            EXPECT_EQ(Header(answer, "Retry-After"), "5");
        }
    }
    // Told its server: the stranger is refused; the server's calls wait for the user.
    EXPECT_EQ(device->Register("127.0.0.1", 5070, 3600), -1);
    stranger.SendTo(udpPort, Request("OPTIONS", "late@h", "1 OPTIONS"));
    EXPECT_EQ(StatusLine(stranger.Receive(loop)), "SIP/2.0 403 Forbidden");
    EXPECT_EQ(StatusLine(AnswerTo(Request("OPTIONS", "late@h", "1 OPTIONS"))), "SIP/2.0 200 OK");
    std::string final = Invite("unready@h", "1 INVITE");
    EXPECT_EQ(StatusLine(final), retry) << final;
    EXPECT_EQ(Header(final, "Retry-After"), "5");
    device->SetCredentials("cam", "secret");
    final = Invite("ready@h", "1 INVITE");
    EXPECT_EQ(StatusLine(final), "SIP/2.0 200 OK") << final;
    server.SendTo(udpPort, Ack("ready@h", "1 ACK", final));
}
