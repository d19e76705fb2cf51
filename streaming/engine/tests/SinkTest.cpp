/*
 * Exercises the media sinks against real loopback sockets, and the packet buffer on its own. A
 * listed source hands out numbered frames with given durations, a sink sends each one on, and the
 * test compares what the receiving socket got. Everything runs on the test's own thread: nothing
 * moves until the test calls SingleStep, and in the paced tests time moves only when the clock is
 * advanced. A sink must be stopped or finished before its source is closed, and both are released
 * through Medium::CloseMedium.
 */
#include "EngineTestUtil.h"

#include "engine/BasicUDPSink.h"
#include "engine/Groupsock.h"
#include "engine/HTTPSink.h"
#include "engine/SocketHelpers.h"
#include "engine/JPEGVideoSource.h"
#include "engine/PacketOutBuffer.h"

#include <arpa/inet.h>

namespace {

// A sink that takes only JPEG sources.
class CJpegOnlySink : public MediaSink {
public:
    static CJpegOnlySink* createNew(UsageEnvironment& env) { return new CJpegOnlySink(env); }

protected:
    explicit CJpegOnlySink(UsageEnvironment& env) : MediaSink(env) {}
    // The listed source used below is not a JPEG source, so startPlaying has to refuse it.
    bool AcceptsSource(MediaSource& source) override { return source.IsJPEGVideoSource(); }
    bool PullNextFrame() override { return true; }
};

// Shared by several tests, so each one that uses it sets it to 0 before playing. Its address also
// serves as the client data that AfterPlayingS expects back.
int g_nPlayed = 0;
void AfterPlayingS(void* data)
{
    EXPECT_EQ(data, &g_nPlayed);
    ++g_nPlayed;
}

// The loop and a raw UDP sink sending to one loopback receiver.
struct CUdpSinkRig {
    // Members are built in this order and the later ones depend on the earlier: gs and sink take
    // the environment from e, and sink takes the address of gs.
    CManualClock clock;
    CEngine<CInstantScheduler> e;
    CUdpReceiver receiver;
    Groupsock gs;
    BasicUDPSink* sink;

    explicit CUdpSinkRig(unsigned maxPayload = 1450)
        : gs(e.Env(), TestAddr("0.0.0.0"), NetPort(0), 255), sink(BasicUDPSink::createNew(e.Env(), &gs, maxPayload))
    {
        // Clearing first leaves the receiver as the only destination, so a frame arrives once and
        // goes nowhere else.
        gs.ClearDests();
        gs.AddDest(TestAddr("127.0.0.1"), NetPort(receiver.Port()));
    }
    // The body runs before any member is destroyed, so the sink is closed while its socket and
    // environment still exist.
    ~CUdpSinkRig() { Medium::CloseMedium(sink); }

    void Steps(int n)
    {
        for (int i = 0; i < n; ++i) e.Scheduler().SingleStep();
    }
    // Every datagram that has arrived, in order.
    std::vector<std::string> Arrived()
    {
        std::vector<std::string> got;
        // An empty string ends the loop, so a datagram without bytes would look like none at all.
        // Reading drains the socket: each call returns only what came since the last one.
        for (std::string d = receiver.Receive(0); !d.empty(); d = receiver.Receive(0)) got.push_back(d);
        return got;
    }
};

} // namespace

TEST(MediaSink, PlaysOneSourceAtATime)
{
    CUdpSinkRig rig;
    CListSource* first = CListSource::createNew(rig.e.Env(), {0, 0, 0});
    CListSource* second = CListSource::createNew(rig.e.Env(), {0});
    ASSERT_TRUE(rig.sink->startPlaying(*first, nullptr, nullptr));
    EXPECT_FALSE(rig.sink->startPlaying(*second, nullptr, nullptr));
    EXPECT_STREQ(rig.e.Env().ResultText(), "This sink is already being played");
    EXPECT_EQ(rig.sink->Source(), first);   // the first play goes on
    rig.Steps(1);
    EXPECT_EQ(rig.Arrived(), (std::vector<std::string>{"frame1"}));

    // The source still has two frames of duration 0 left, so the four steps below would send them
    // if stopping left a read or a timer pending.
    rig.sink->StopPlaying();
    EXPECT_EQ(rig.sink->Source(), nullptr);
    rig.Steps(4);
    EXPECT_TRUE(rig.Arrived().empty());

    ASSERT_TRUE(rig.sink->startPlaying(*second, nullptr, nullptr));
    rig.Steps(1);
    EXPECT_EQ(rig.Arrived(), (std::vector<std::string>{"frame1"}));
    // Closing the first source while the sink plays the second works because StopPlaying had
    // already detached it.
    Medium::CloseMedium(first);
    rig.sink->StopPlaying();
    Medium::CloseMedium(second);
}

TEST(MediaSink, RefusesASourceItCannotTake)
{
    CEngine<> e;
    CJpegOnlySink* sink = CJpegOnlySink::createNew(e.Env());
    // An empty list is enough, since playing never starts.
    CListSource* src = CListSource::createNew(e.Env(), {});
    EXPECT_FALSE(sink->startPlaying(*src, nullptr, nullptr));
    EXPECT_STREQ(e.Env().ResultText(), "MediaSink::startPlaying(): source is not compatible!");
    EXPECT_EQ(sink->Source(), nullptr);
    EXPECT_TRUE(sink->IsSink());
    EXPECT_FALSE(sink->IsRTPSink());
    MediaSink* found = nullptr;
    EXPECT_TRUE(MediaSink::LookupByName(e.Env(), sink->Name(), found));
    EXPECT_EQ(found, sink);
    Medium::CloseMedium(sink);
    Medium::CloseMedium(src);
}

// Frames leave paced by their durations: a frame of duration 0 is followed
// by the next read at once, a longer one holds the next until its time.
TEST(BasicUDPSink, PacesFramesByTheirDurations)
{
    CUdpSinkRig rig;
    // The third frame holds back the fourth for one second, and the fifth holds back the end of
    // the source for half a second. Twenty steps are more than each stage needs, so it is the
    // clock that limits progress, not the step count.
    CListSource* src = CListSource::createNew(rig.e.Env(), {0, 0, 1000000, 0, 500000});
    g_nPlayed = 0;
    ASSERT_TRUE(rig.sink->startPlaying(*src, AfterPlayingS, &g_nPlayed));

    rig.Steps(20);   // time stands still: only the frames of duration 0 and the one after
    EXPECT_EQ(rig.Arrived(), (std::vector<std::string>{"frame1", "frame2", "frame3"}));
    EXPECT_EQ(src->m_nReads, 3);

    // One microsecond short of the third frame's duration: neither a send nor a read may happen
    // yet.
    rig.clock.Advance(0, 999999);
    rig.Steps(20);
    EXPECT_TRUE(rig.Arrived().empty());
    EXPECT_EQ(src->m_nReads, 3);

    rig.clock.Advance(0, 1);
    rig.Steps(20);
    EXPECT_EQ(rig.Arrived(), (std::vector<std::string>{"frame4", "frame5"}));
    EXPECT_EQ(g_nPlayed, 0);

    // The end is reported only after the last frame has had its full duration, which is why the
    // count was still 0 above.
    rig.clock.Advance(0, 500000);
    rig.Steps(2);
    EXPECT_EQ(src->m_nReads, 6);   // the read after the last frame found the end
    EXPECT_EQ(g_nPlayed, 1);
    EXPECT_EQ(rig.sink->Source(), nullptr);
    EXPECT_TRUE(rig.Arrived().empty());
    Medium::CloseMedium(src);
}

TEST(BasicUDPSink, TruncatedFrameIsReportedAndStillSent)
{
    CUdpSinkRig rig(8);
    CListSource* src = CListSource::createNew(rig.e.Env(), {0});
    // With a payload limit of 8, a frame of 20 bytes loses 12; the 8 that leave are the name and
    // two bytes of padding.
    src->m_uFrameBytes = 20;
    ASSERT_TRUE(rig.sink->startPlaying(*src, nullptr, nullptr));
    testing::internal::CaptureStderr();
    rig.Steps(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "BasicUDPSink::afterGettingFrame1(): The input frame data was too large for our spcified maximum "
              "payload size (8).  12 bytes of trailing data was dropped!\n");
    EXPECT_EQ(rig.Arrived(), (std::vector<std::string>{"frame1.."}));
    rig.sink->StopPlaying();
    Medium::CloseMedium(src);
}

// ---- packet buffer ----

TEST(PacketOutBuffer, LimitHoldsWholePacketsOnly)
{
    struct Case {
        unsigned maxPacket, bufferSize, limit;
    } cases[] = {
        {1448, 1450, 1448}, {1448, 38912, 37648}, {1448, 0, 1048352}, {1450, 1450, 1450}, {8180, 8192, 8180},
        {1450, 1000, 0},
    };
    for (const Case& c : cases) {
        // The limit is the buffer size rounded down to whole packets: 38912 / 1448 gives 26, and
        // 26 * 1448 = 37648. A size of 0 selects a default, which holds 724 packets of 1448 bytes.
        // A buffer smaller than one packet gets limit 0.
        PacketOutBuffer b(1000, c.maxPacket, c.bufferSize);
        EXPECT_EQ(b.TotalBufferSize(), c.limit) << c.maxPacket << "/" << c.bufferSize;
        EXPECT_EQ(b.TotalBytesAvailable(), c.limit);
    }
    PacketOutBuffer none(1000, 1450, 1000);   // limit 0: every write is clipped to nothing
    none.Append((const unsigned char*)"abc", 3);
    none.AppendWord(1);
    EXPECT_EQ(none.CurPacketSize(), 0u);
}

TEST(PacketOutBuffer, WritesAreClippedAtTheLimit)
{
    PacketOutBuffer b(10, 16, 20);   // limit 16
    ASSERT_EQ(b.TotalBufferSize(), 16u);
    b.AppendWord(0x01020304);
    EXPECT_EQ(b.CurPacketSize(), 4u);
    EXPECT_EQ(b.ReadWordAt(0), 0x01020304u);
    EXPECT_EQ(b.Packet()[0], 0x01);   // network order

    b.Append((const unsigned char*)"0123456789abcdef", 16);
    EXPECT_EQ(b.CurPacketSize(), 16u);   // 12 of 16 fitted
    EXPECT_EQ(b.TotalBytesAvailable(), 0u);
    EXPECT_EQ(std::string((const char*)b.Packet() + 4, 12), "0123456789ab");

    b.ResetOffset();
    b.WriteWordAt(0xAABBCCDD, 8);
    EXPECT_EQ(b.CurPacketSize(), 12u);   // raised to position + count
    EXPECT_EQ(b.ReadWordAt(8), 0xAABBCCDDu);
    // This write ends at 2 + 2 = 4, below the current size of 12. Filling in an earlier field must
    // not shorten the packet.
    b.WriteAt((const unsigned char*)"zz", 2, 2);
    EXPECT_EQ(b.CurPacketSize(), 12u);   // not lowered
    b.WriteAt((const unsigned char*)"XYZW", 4, 14);   // only 2 bytes fit
    EXPECT_EQ(b.CurPacketSize(), 16u);
    b.WriteAt((const unsigned char*)"!", 1, 40);   // beyond the limit: nothing
    EXPECT_EQ(b.CurPacketSize(), 16u);
    unsigned char out[4] = {0, 0, 0, 0};
    // Only bytes 14 and 15 lie below the limit, so the rest of the output keeps the zeros it was
    // set to.
    b.ReadAt(out, 4, 14);   // clipped read
    EXPECT_EQ(out[0], 'X');
    EXPECT_EQ(out[1], 'Y');
    EXPECT_EQ(out[2], 0);

    b.ResetOffset();
    b.Skip(10);
    // The second skip would reach 20 and stops at the limit of 16.
    b.Skip(10);
    EXPECT_EQ(b.CurPacketSize(), 16u);
}

TEST(PacketOutBuffer, OverflowFollowsThePacketStart)
{
    PacketOutBuffer b(100, 100, 1000);
    b.Append((const unsigned char*)"AAAABBBB", 8);
    struct timeval pt = {5, 6};
    // The first four bytes stand for the finished packet and the last four for data that belongs
    // in the next one.
    b.SaveOverflow(4, 4, pt, 40000);
    EXPECT_TRUE(b.HaveOverflowData());
    EXPECT_EQ(b.OverflowPresentationTime().tv_sec, 5);
    EXPECT_EQ(b.OverflowDurationInMicroseconds(), 40000u);

    // The overflow offset counts from the packet start, so moving the start forward by 2 lowers it
    // by 2 while the bytes stay where they are.
    b.ShiftPacketStart(2);   // offset 4 -> 2
    EXPECT_EQ(b.OverflowDataOffset(), 2u);
    b.RewindPacketStart();   // back to 4, relative to byte 0
    EXPECT_EQ(b.OverflowDataOffset(), 4u);

    // The saved bytes lie at 4 to 7, so a packet starting at 8 has passed all of them.
    b.ShiftPacketStart(8);
    b.ResetOffset();
    EXPECT_FALSE(b.HaveOverflowData());   // shifted past it: dropped

    PacketOutBuffer c(100, 100, 1000);
    c.Append((const unsigned char*)"hdr:DATA", 8);
    c.SaveOverflow(4, 4, pt, 0);
    // Here the packet start has not moved, so the reset keeps the overflow and only returns the
    // write position to 0.
    c.ResetOffset();
    // Taking the overflow copies DATA over the old header but does not count it: the size stays 0
    // until the caller advances the position.
    c.TakeOverflow();   // moved to the current position, offset unchanged
    EXPECT_EQ(std::string((const char*)c.Packet(), 4), "DATA");
    EXPECT_EQ(c.CurPacketSize(), 0u);
    EXPECT_FALSE(c.HaveOverflowData());
}

// ---- HTTP sink ----

TEST(HTTPSink, ServesTheFramesToOneClientAfterTheHeader)
{
    CEngine<CInstantScheduler> e;
    // Port 0 lets the system pick a free port, so tests do not collide; the sink reports the
    // number through Port() and the result text.
    HTTPSink* sink = HTTPSink::createNew(e.Env(), NetPort(0));
    ASSERT_NE(sink, nullptr) << e.Env().ResultText();
    uint16_t port = sink->Port().HostOrder();
    ASSERT_NE(port, 0);
    EXPECT_EQ(std::string(e.Env().ResultText()), std::string(sink->Name()) + " " + std::to_string(port));

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress to = TestAddr("127.0.0.1");
    to.in4.sin_port = htons(port);
    // The kernel completes the connection from the listen queue, so this blocking call returns
    // although the loop has not stepped yet.
    ASSERT_EQ(connect(client, &to.sa, sizeof(to.in4)), 0);

    CListSource* src = CListSource::createNew(e.Env(), {0, 0, 0});
    g_nPlayed = 0;
    ASSERT_TRUE(sink->startPlaying(*src, AfterPlayingS, &g_nPlayed));
    for (int i = 0; i < 10; ++i) e.Scheduler().SingleStep();
    EXPECT_EQ(g_nPlayed, 1);   // the source ended and the client was let go

    std::string got;
    char buf[512];
    // This blocks until the peer closes, so it also relies on the sink having closed the
    // connection when the source ended.
    for (ssize_t n; (n = recv(client, buf, sizeof(buf), 0)) > 0;) got.append(buf, n);
    close(client);
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nContent-Length: 2147483647\r\n"
              "Content-Type: application/OCTET-STREAM\r\n\r\nframe1frame2frame3");
    Medium::CloseMedium(sink);
    Medium::CloseMedium(src);
}

// A client that goes away ends playing through the after-playing procedure.
TEST(HTTPSink, ClientThatLeavesEndsPlaying)
{
    CEngine<CInstantScheduler> e;
    HTTPSink* sink = HTTPSink::createNew(e.Env(), NetPort(0));
    ASSERT_NE(sink, nullptr) << e.Env().ResultText();
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress to = TestAddr("127.0.0.1", sink->Port().HostOrder());
    ASSERT_EQ(connect(client, &to.sa, sizeof(to.in4)), 0);

    const unsigned frames = 1000;
    CListSource* src = CListSource::createNew(e.Env(), std::vector<unsigned>(frames, 0));
    g_nPlayed = 0;
    ASSERT_TRUE(sink->startPlaying(*src, AfterPlayingS, &g_nPlayed));
    e.Scheduler().SingleStep();
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // The port must be read before the close, because the expected log line names the viewer by
    // it.
    ASSERT_EQ(getsockname(client, (sockaddr*)&local, &length), 0);
    testing::internal::CaptureStdout();
    close(client);   // unread data: the connection is reset
    // The bound keeps the test from running forever if the departure goes unnoticed.
    for (unsigned i = 0; i < frames && g_nPlayed == 0; ++i) e.Scheduler().SingleStep();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_nPlayed, 1);
    EXPECT_EQ(sink->Source(), nullptr);
    EXPECT_LT((unsigned)src->m_nReads, frames);   // ended by the client, not by the source
    // One line, naming the viewer and why.
    const std::string named = "HTTP stream to viewer 127.0.0.1 port " + std::to_string(ntohs(local.sin_port)) +
                              " not sent: ";
    EXPECT_EQ(out.rfind(named, 0), 0u) << out;
    // Which error appears depends on the connection's state when the reset is noticed. Comparing
    // the whole output also rules out a second line.
    EXPECT_TRUE(out == named + strerror(ECONNRESET) + "\n" || out == named + strerror(EPIPE) + "\n") << out;
    Medium::CloseMedium(sink);
    Medium::CloseMedium(src);
}

// A client that reads nothing for a while never holds up the loop: frames it
// has no room for are dropped whole, it is named once, and what it reads
// later is whole frames one after another.
TEST(HTTPSink, AClientThatReadsSlowlyGetsWholeFramesAndHoldsUpNothing)
{
    CEngine<CInstantScheduler> e;
    HTTPSink* sink = HTTPSink::createNew(e.Env(), NetPort(0));
    ASSERT_NE(sink, nullptr) << e.Env().ResultText();
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // Set before connecting so that the small receive buffer applies from the start and the
    // connection fills up early.
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    SocketAddress to = TestAddr("127.0.0.1", sink->Port().HostOrder());
    ASSERT_EQ(connect(client, &to.sa, sizeof(to.in4)), 0);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ASSERT_EQ(getsockname(client, (sockaddr*)&local, &length), 0);

    const unsigned frames = 300, frameBytes = 9000;
    CListSource* src = CListSource::createNew(e.Env(), std::vector<unsigned>(frames, 0));
    // Each frame is padded to this size with its name and number in front, which lets the check
    // below find frame boundaries and gaps.
    src->m_uFrameBytes = frameBytes;
    g_nPlayed = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sink->startPlaying(*src, AfterPlayingS, &g_nPlayed));
    // Far more than the sockets hold, all read from the source without waiting.
    while (src->m_nReads < 200) e.Scheduler().SingleStep();
    std::string out = testing::internal::GetCapturedStdout();
    // Many frames are dropped by now, 200 * 9000 bytes being about 1.8 MB, yet the output must be
    // exactly one line.
    EXPECT_EQ(out, "HTTP stream to viewer 127.0.0.1 port " + std::to_string(ntohs(local.sin_port)) +
                       ": frames dropped, the viewer reads too slowly\n");

    // The client reads what it was sent while the rest of the frames go on.
    std::string got;
    char buf[65536];
    while (g_nPlayed == 0) {
        e.Scheduler().SingleStep();
        // The sink runs on this same thread, so a blocking read here would stop the loop that has
        // to send the data.
        for (ssize_t n; (n = recv(client, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) got.append(buf, n);
    }
    // Playing is over, so waiting is fine now: this collects what is still in transit until the
    // connection closes.
    for (ssize_t n; (n = recv(client, buf, sizeof(buf), 0)) > 0;) got.append(buf, n);
    close(client);
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    got.erase(0, body + 4);
    ASSERT_GE(got.size(), (size_t)frameBytes);
    int last = 0;
    size_t whole = 0;
    // After a partly sent frame, every later boundary would be off and the name check would fail.
    // An incomplete piece at the very end is not examined.
    for (size_t at = 0; at + frameBytes <= got.size(); at += frameBytes, ++whole) {
        ASSERT_EQ(got.compare(at, 5, "frame"), 0) << "a frame cut at " << at;
        const int number = atoi(got.c_str() + at + 5);
        // Numbers may skip, since whole frames are dropped, but must not repeat or go back.
        EXPECT_GT(number, last);
        last = number;
    }
    EXPECT_LT(whole, (size_t)frames) << "some frames were dropped";
    Medium::CloseMedium(sink);
    Medium::CloseMedium(src);
}

TEST(HTTPSink, BusyPortFailsWithTheReason)
{
    CEngine<> e;
    HTTPSink* first = HTTPSink::createNew(e.Env(), NetPort(0));
    ASSERT_NE(first, nullptr);
    ReuseOffScope noReuse;
    // The first sink still listens on this port, so creation must return null and leave the reason
    // in the result text.
    EXPECT_EQ(HTTPSink::createNew(e.Env(), first->Port()), nullptr);
    // Only the beginning is compared, because the port number that follows differs from run to
    // run.
    EXPECT_EQ(std::string(e.Env().ResultText()).rfind("bind() error (port number: ", 0), 0u);
    Medium::CloseMedium(first);
}
