#include "EngineTestUtil.h"
#include "RtpTestUtil.h"

#include "TestRoot.h"
#include "engine/Groupsock.h"
#include "engine/RTCPInstance.h"
#include "engine/RTPSink.h"
#include "engine/SimpleRTPSink.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

SocketAddress AnyAddress()
{
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    return any;
}

// A sink and its RTCP instance on loopback; the client's RTCP socket is rx.
// The delay queue runs on a hand-moved clock, so reports go out when the
// test moves it.
struct CRtcpBench {
    CManualClock clock;
    CEngine<> engine;
    CUdpReceiver rtpRx;
    CUdpReceiver rx;
    uint16_t rtcpPort = FreeUdpPort();
    Groupsock rtpGs{engine.Env(), AnyAddress(), NetPort(0), 255};
    Groupsock rtcpGs{engine.Env(), AnyAddress(), NetPort(rtcpPort), 255};
    SimpleRTPSink* sink = nullptr;
    RTCPInstance* rtcp = nullptr;

    explicit CRtcpBench(const std::string& cname = "camera")
    {
        rtpGs.ClearDests();
        rtpGs.AddDest(Loopback4(), NetPort(rtpRx.Port()));
        rtcpGs.ClearDests();
        rtcpGs.AddDest(Loopback4(), NetPort(rx.Port()));
        sink = SimpleRTPSink::createNew(engine.Env(), &rtpGs, 96, 90000, "video", "X", 1, false, true);
        rtcp = RTCPInstance::createNew(engine.Env(), &rtcpGs, 4500, (const unsigned char*)cname.c_str(), sink,
                                       nullptr);
    }
    ~CRtcpBench()
    {
        Medium::CloseMedium(rtcp);
        Medium::CloseMedium(sink);
    }

    // Moves the clock past the next report and runs the step that sends it.
    void RunNextReport()
    {
        clock.Advance(10, 0);
        engine.Scheduler().SingleStep();
    }
    // A datagram from the client to the RTCP socket, and the step that reads it.
    void SendFromClient(const CBytes& packet)
    {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(rtcpPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(rx.Fd(), packet.data(), packet.size(), 0, (struct sockaddr*)&to, sizeof(to)),
                  (ssize_t)packet.size());
        engine.Scheduler().SingleStep();
    }
};

void Put32(CBytes& b, uint32_t v)
{
    for (int i = 3; i >= 0; --i) b.push_back((uint8_t)(v >> (8 * i)));
}

// A receiver report from senderSSRC with one block per entry of blocks
// (SSRC, highest sequence number); count is what the header claims.
CBytes ReceiverReport(uint32_t senderSSRC, const std::vector<std::pair<uint32_t, uint32_t>>& blocks, int count = -1)
{
    CBytes b;
    unsigned rc = count < 0 ? (unsigned)blocks.size() : (unsigned)count;
    Put32(b, 0x80000000u | rc << 24 | 201u << 16 | (1 + 6 * (unsigned)blocks.size()));
    Put32(b, senderSSRC);
    for (auto& block : blocks) {
        Put32(b, block.first);
        Put32(b, 0x10000005);   // loss fraction 16, 5 lost
        Put32(b, block.second);
        Put32(b, 77);           // jitter
        Put32(b, 0x12345678);   // LSR
        Put32(b, 0x00010000);   // DLSR
    }
    return b;
}

struct CHandlerCount {
    int calls = 0;
    static void CalledS(void* data) { ++static_cast<CHandlerCount*>(data)->calls; }
};

}  // namespace

TEST(RTCPInstance, NoReportBeforeTheSinkHasATimestamp)
{
    CRtcpBench bench;
    bench.RunNextReport();
    EXPECT_TRUE(DrainDatagrams(bench.rx.Fd()).empty());
    bench.sink->PresetNextRtpTime();
    bench.RunNextReport();
    EXPECT_EQ(DrainDatagrams(bench.rx.Fd()).size(), 1u);
}

TEST(RTCPInstance, FirstReportIsDueWithinTheInitialInterval)
{
    CRtcpBench bench;
    double delay = bench.rtcp->NextReportTime() - bench.rtcp->PrevReportTime();
    // 2.5 s x (r + 0.5) / 1.21828 for r in [0, 1).
    EXPECT_GE(delay, 2.5 * 0.5 / 1.21828 - 1e-6);
    EXPECT_LT(delay, 2.5 * 1.5 / 1.21828);
}

TEST(RTCPInstance, SenderReportTimesMatchThePacketTimestamps)
{
    CRtcpBench bench;
    // One frame captured 300 ms ago anchors the timeline at the sink's
    // random first timestamp.
    auto* source = new CTestFrameSource(bench.engine.Env());
    CTestFrame frame;
    frame.data.assign(100, 1);
    struct timeval now = RTPSink::RtpClockNow();
    int64_t ptsUs = (int64_t)now.tv_sec * 1000000 + now.tv_usec - 300000;
    frame.pts = {(time_t)(ptsUs / 1000000), (suseconds_t)(ptsUs % 1000000)};
    source->m_vFrames.push_back(frame);
    std::atomic<char> done(0);
    ASSERT_TRUE(bench.sink->startPlaying(*source, [](void* d) { *static_cast<std::atomic<char>*>(d) = 1; }, &done));
    for (int i = 0; i < 50 && !done; ++i) bench.engine.Scheduler().SingleStep();
    ASSERT_TRUE(done);
    auto rtp = DrainDatagrams(bench.rtpRx.Fd());
    ASSERT_EQ(rtp.size(), 1u);
    const uint32_t base = ParseRtp(rtp[0]).timestamp;

    bench.RunNextReport();
    auto reports = DrainDatagrams(bench.rx.Fd());
    ASSERT_EQ(reports.size(), 1u);
    std::vector<CRtcpPart> parts;
    ASSERT_TRUE(ParseRtcpCompound(reports[0], parts));
    ASSERT_EQ(parts[0].type, 200);
    const uint8_t* sr = parts[0].body.data();
    EXPECT_EQ(Be32(sr), bench.sink->SSRC());
    double ntp = (double)(Be32(sr + 4) - 2208988800u) + Be32(sr + 8) / 4294967296.0;
    double sinceFrame = ntp - (double)ptsUs / 1e6;
    EXPECT_NEAR((double)(uint32_t)(Be32(sr + 12) - base), sinceFrame * 90000, 2.0);
    EXPECT_EQ(Be32(sr + 16), 1u);     // packets
    EXPECT_EQ(Be32(sr + 20), 100u);   // payload octets
    Medium::CloseMedium(source);
}

TEST(RTCPInstance, ReportsAreWellFormedForAnyCName)
{
    CTestRoot root;
    std::vector<CBytes> captured;
    std::vector<std::string> expectations;   // tshark's fields of each packet
    for (size_t length : {0, 1, 2, 3, 9, 10, 11, 12, 254, 255, 256, 300}) {
        std::string cname;
        for (size_t i = 0; i < length; ++i) cname += (char)('a' + i % 26);
        CRtcpBench bench(cname);
        bench.sink->PresetNextRtpTime();
        bench.RunNextReport();
        auto reports = DrainDatagrams(bench.rx.Fd());
        ASSERT_EQ(reports.size(), 1u) << length;
        std::vector<CRtcpPart> parts;
        ASSERT_TRUE(ParseRtcpCompound(reports[0], parts)) << length;
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].type, 200);
        EXPECT_EQ(parts[0].count, 0);
        EXPECT_EQ(parts[0].body.size(), 24u);
        ASSERT_EQ(parts[1].type, 202);
        EXPECT_EQ(parts[1].count, 1);
        const CBytes& chunk = parts[1].body;
        ASSERT_GE(chunk.size(), 8u);
        EXPECT_EQ(Be32(chunk.data()), bench.sink->SSRC());
        EXPECT_EQ(chunk[4], 1);   // CNAME
        size_t itemLength = chunk[5];
        std::string expected = cname.substr(0, 255);
        ASSERT_EQ(itemLength, expected.size());
        ASSERT_GE(chunk.size(), 6 + itemLength + 1);
        EXPECT_EQ(std::string(chunk.begin() + 6, chunk.begin() + 6 + itemLength), expected);
        // The item list ends with a null item, and only nulls pad the chunk.
        for (size_t i = 6 + itemLength; i < chunk.size(); ++i) EXPECT_EQ(chunk[i], 0) << length;
        EXPECT_LE(chunk.size() - (6 + itemLength), 4u);
        captured.push_back(reports[0]);
        expectations.push_back("200,202|1|" + expected + "||");

        // Closing sends a sender report and a BYE, nothing between.
        Medium::CloseMedium(bench.rtcp);
        bench.rtcp = nullptr;
        auto bye = DrainDatagrams(bench.rx.Fd());
        ASSERT_EQ(bye.size(), 1u);
        ASSERT_TRUE(ParseRtcpCompound(bye[0], parts));
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].type, 200);
        EXPECT_EQ(parts[1].type, 203);
        EXPECT_EQ(parts[1].count, 1);
        ASSERT_EQ(parts[1].body.size(), 4u);
        EXPECT_EQ(Be32(parts[1].body.data()), bench.sink->SSRC());
        captured.push_back(bye[0]);
        expectations.push_back("200,203|1|||");
    }

    if (!LinkPeer(root.Root(), "tshark")) GTEST_SKIP() << "tshark is not installed; ./test.sh installs it";
    WritePcap("rtcp.pcap", captured, 5005);
    std::string out;
    ASSERT_EQ(RunProgramOutput({"tshark", "-r", "rtcp.pcap", "-d", "udp.port==5005,rtcp", "-T", "fields", "-E",
                                "separator=|", "-e", "rtcp.pt", "-e", "rtcp.length_check", "-e", "rtcp.sdes.text",
                                "-e", "_ws.malformed", "-e", "_ws.expert.message"},
                               &out),
              0);
    std::stringstream lines(out);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(n, captured.size());
        EXPECT_EQ(line, expectations[n]) << "packet " << n;
        ++n;
    }
    EXPECT_EQ(n, captured.size());
}

TEST(RTCPInstance, ReceiverReportsFeedStatisticsAndTheClientHandler)
{
    CRtcpBench bench;
    CHandlerCount handler;
    SocketAddress client = Loopback4();
    bench.rtcp->SetReceiverReportHandler(client, NetPort(bench.rx.Port()), CHandlerCount::CalledS, &handler);

    // A block about another stream changes no statistics but is a sign of life.
    bench.SendFromClient(ReceiverReport(0xAAAA0001, {{bench.sink->SSRC() + 1, 50}}));
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(bench.sink->TransmissionStatsDB().NumReceivers(), 0u);

    bench.SendFromClient(ReceiverReport(0xAAAA0001, {{bench.sink->SSRC(), 1000}}));
    EXPECT_EQ(handler.calls, 2);
    RTPTransmissionStats* stats = bench.sink->TransmissionStatsDB().Lookup(0xAAAA0001);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->LastPacketNumReceived(), 1000u);
    EXPECT_EQ(stats->FirstPacketNumReported(), 1000u);
    EXPECT_FALSE(stats->OldValid());
    EXPECT_EQ(stats->PacketLossRatio(), 0x10);
    EXPECT_EQ(stats->TotNumPacketsLost(), 5u);
    EXPECT_EQ(stats->Jitter(), 77u);
    EXPECT_EQ(stats->LastSRTime(), 0x12345678u);
    bench.SendFromClient(ReceiverReport(0xAAAA0001, {{bench.sink->SSRC(), 1100}}));
    EXPECT_TRUE(stats->OldValid());
    EXPECT_EQ(stats->PacketsReceivedSinceLastRR(), 100u);
    EXPECT_EQ(bench.rtcp->NumMembers(), 2);

    // Unregistered: the handler no longer runs.
    bench.rtcp->SetReceiverReportHandler(client, NetPort(bench.rx.Port()), nullptr, nullptr);
    bench.SendFromClient(ReceiverReport(0xAAAA0001, {{bench.sink->SSRC(), 1200}}));
    EXPECT_EQ(handler.calls, 3);
}

// A flood of receiver reports from ever new SSRCs fills the member table to
// its bound and no further; beyond it new members are refused (no member,
// no statistics) while known ones are still heard and every report still
// keeps its client alive. Silent members are reaped in one pass.
TEST(RTCPInstance, MembersAreBoundedAndReapedAgainstAFloodOfSSRCs)
{
    const int LIMIT = RTCPMemberDatabase::MAX_MEMBERS;
    CRtcpBench bench;
    bench.sink->PresetNextRtpTime();
    CHandlerCount handler;
    bench.rtcp->SetReceiverReportHandler(Loopback4(), NetPort(bench.rx.Port()), CHandlerCount::CalledS, &handler);
    const uint32_t ssrc = bench.sink->SSRC();
    const int FLOOD = LIMIT + 500;
    for (int i = 0; i < FLOOD; ++i) bench.SendFromClient(ReceiverReport(0x10000000u + i, {{ssrc, (uint32_t)i}}));
    EXPECT_EQ(handler.calls, FLOOD);
    EXPECT_EQ(bench.rtcp->NumMembers(), LIMIT + 1);
    EXPECT_EQ(bench.sink->TransmissionStatsDB().NumReceivers(), (unsigned)LIMIT);
    EXPECT_EQ(bench.sink->TransmissionStatsDB().Lookup(0x10000000u + LIMIT), nullptr);

    // A known member is still heard; the flood's first one reports again.
    bench.SendFromClient(ReceiverReport(0x10000000u, {{ssrc, 5000}}));
    ASSERT_NE(bench.sink->TransmissionStatsDB().Lookup(0x10000000u), nullptr);
    EXPECT_EQ(bench.sink->TransmissionStatsDB().Lookup(0x10000000u)->LastPacketNumReceived(), 5000u);

    // Five reports later the silent ones are gone, and a new member is taken.
    for (int i = 0; i < 10; ++i) bench.RunNextReport();
    EXPECT_EQ(bench.rtcp->NumMembers(), 1);
    EXPECT_EQ(bench.sink->TransmissionStatsDB().NumReceivers(), 0u);
    bench.SendFromClient(ReceiverReport(0x20000000u, {{ssrc, 1}}));
    EXPECT_EQ(bench.rtcp->NumMembers(), 2);
    EXPECT_NE(bench.sink->TransmissionStatsDB().Lookup(0x20000000u), nullptr);
}

TEST(RTCPInstance, ReadsReportBlocksOnlyWithinThePacketLength)
{
    CRtcpBench bench;
    const uint32_t ssrc = bench.sink->SSRC();
    // The receiver report claims 31 blocks but its length holds one. Behind it
    // an APP packet carries, where a 3rd block would lie, a block naming the
    // sink with other values.
    CBytes compound = ReceiverReport(0xBBBB0001, {{ssrc, 111}}, 31);
    CBytes app;
    Put32(app, 0x80CC0000u | 8);   // APP, 9 words
    Put32(app, 0xBBBB0001);
    Put32(app, 0x41424344);
    for (int i = 0; i < 3; ++i) Put32(app, 0);
    Put32(app, ssrc);
    Put32(app, 0);
    Put32(app, 999);
    ASSERT_EQ(app.size(), 36u);
    compound.insert(compound.end(), app.begin(), app.end());
    bench.SendFromClient(compound);
    RTPTransmissionStats* stats = bench.sink->TransmissionStatsDB().Lookup(0xBBBB0001);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->LastPacketNumReceived(), 111u);

    // Lengths that pass the end of the datagram, SDES first, wrong version:
    // nothing is taken.
    CBytes overlong = ReceiverReport(0xBBBB0002, {{ssrc, 5}});
    overlong[3] = 40;
    CBytes sdesFirst = {0x81, 202, 0, 2, 0xBB, 0xBB, 0, 3, 1, 0, 0, 0};
    CBytes wrongVersion = ReceiverReport(0xBBBB0003, {{ssrc, 5}});
    wrongVersion[0] = 0x41;
    CBytes tiny = {0x80, 201};
    for (const CBytes& packet : {overlong, sdesFirst, wrongVersion, tiny}) bench.SendFromClient(packet);
    EXPECT_EQ(bench.sink->TransmissionStatsDB().NumReceivers(), 1u);
    EXPECT_EQ(bench.rtcp->NumMembers(), 2);
}

TEST(RTCPInstance, InterleavedReportsReachTheClientHandler)
{
    CRtcpBench bench;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CHandlerCount handler;
    bench.rtcp->AddTcpChannel(fds[0], 1);
    bench.rtcp->SetReceiverReportHandler(RTCPInstance::InterleavedClientAddress(fds[0], 1),
                                         RTCPInstance::InterleavedClientPort(1), CHandlerCount::CalledS, &handler);
    CBytes rr = ReceiverReport(0xCCCC0001, {{bench.sink->SSRC(), 42}});
    CBytes framed = {'$', 1, 0, (uint8_t)rr.size()};
    framed.insert(framed.end(), rr.begin(), rr.end());
    ASSERT_EQ(write(fds[1], framed.data(), framed.size()), (ssize_t)framed.size());
    bench.engine.Scheduler().SingleStep();
    EXPECT_EQ(handler.calls, 1);
    ASSERT_NE(bench.sink->TransmissionStatsDB().Lookup(0xCCCC0001), nullptr);

    // Reports go out on the connection too, framed on the channel.
    bench.sink->PresetNextRtpTime();
    bench.RunNextReport();
    uint8_t buf[2048];
    ssize_t n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(n, 4);
    EXPECT_EQ(buf[0], '$');
    EXPECT_EQ(buf[1], 1);
    unsigned size = buf[2] << 8 | buf[3];
    ASSERT_EQ((ssize_t)size + 4, n);
    std::vector<CRtcpPart> parts;
    EXPECT_TRUE(ParseRtcpCompound(CBytes(buf + 4, buf + n), parts));

    bench.rtcp->RemoveTcpChannel(fds[0], 1);
    close(fds[0]);
    close(fds[1]);
}
