/*
 * Feeds made-up frames through the RTP sinks and checks the packets that come out: sizes, payload
 * headers, markers, sequence numbers and timestamps. Most tests follow one path: fill a test
 * source's m_vFrames, create a sink on the bench's socket, let bench.Play return the parsed
 * packets, rebuild the frames from them and compare. Other tests need no playing and ask the sink
 * for its SDP lines or packet size. The packet size of some formats hangs on the static switch
 * MultiFramedRTPSink::sm_nLargePackets, so tests that depend on it set it through a guard object
 * before they create the sink.
 */
#include "EngineTestUtil.h"
#include "RtpTestUtil.h"

#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSink.h"
#include "engine/JPEGVideoRTPSink.h"
#include "engine/SimpleRTPSink.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>

namespace {

CTestFrame Frame(size_t size, uint8_t first, bool endsAccessUnit = true)
{
    CTestFrame f;
    f.data.resize(size);
    for (size_t i = 0; i < size; ++i) f.data[i] = (uint8_t)(i * 7 + 3);
    if (size > 0) f.data[0] = first;
    f.endsAccessUnit = endsAccessUnit;
    f.pts = {1700000000, 0};
    return f;
}

// Sets the process-wide packet size switch for one scope and puts the old value back, also when an
// ASSERT leaves the test early. Without that, one test's setting would leak into the next.
struct CLargePackets {
    // Read before the constructor's body runs, so this holds the value from before the change.
    int saved = MultiFramedRTPSink::sm_nLargePackets;
    explicit CLargePackets(int value) { MultiFramedRTPSink::sm_nLargePackets = value; }
    ~CLargePackets() { MultiFramedRTPSink::sm_nLargePackets = saved; }
};

// An ASSERT that fails in here ends only this helper; the calling test records the failure and
// carries on.
void ExpectContiguous(const std::vector<CRtpPacket>& packets)
{
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_TRUE(packets[i].valid);
        if (i > 0) {
            // The sum is cut back to 16 bits because sequence numbers wrap: after 65535 comes 0,
            // where plain int arithmetic would expect 65536.
            EXPECT_EQ((uint16_t)(packets[i - 1].seq + 1), packets[i].seq);
            EXPECT_EQ(packets[i - 1].ssrc, packets[i].ssrc);
        }
    }
}

}  // namespace

// A NAL unit that fits into one packet is the payload as it stands, with no extra header byte: 40
// bytes in, 40 bytes out.
TEST(H264VideoRTPSink, SmallNalUnitGoesWholeWithItsOwnHeader)
{
    CLargePackets small(0);
    CSinkBench bench;
    auto* framer = new CTestH264Framer(bench.engine.Env());
    framer->m_vFrames.push_back(Frame(40, 0x06));
    auto* sink = H264VideoRTPSink::createNew(bench.engine.Env(), bench.gs, 96, 0x428032, "AA==,BB==");
    auto packets = bench.Play(sink, framer);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payloadType, 96);
    EXPECT_TRUE(packets[0].marker);
    ASSERT_EQ(packets[0].payload.size(), 40u);
    // The size check above must come first, as std::equal takes the length from the payload alone.
    // The framer still owns the frame compared here, so it is closed only afterwards.
    EXPECT_TRUE(std::equal(packets[0].payload.begin(), packets[0].payload.end(),
                           framer->m_vFrames[0].data.begin()));
    Medium::CloseMedium(sink);
    Medium::CloseMedium(framer);
}

// A 1448-byte packet less 12 bytes of RTP header leaves 1436, and two FU-A bytes leave 1434 for
// data. The NAL header is not sent as data, so 19999 bytes remain: 13 packets carry 18642 and the
// 14th carries 1357, which with its two bytes makes 1359.
TEST(H264VideoRTPSink, LargeNalUnitGoesAsFuA)
{
    for (bool endsFrame : {true, false}) {
        CLargePackets small(0);
        CSinkBench bench;
        auto* framer = new CTestH264Framer(bench.engine.Env());
        framer->m_vFrames.push_back(Frame(20000, 0x65, endsFrame));
        auto* sink = H264VideoRTPSink::createNew(bench.engine.Env(), bench.gs, 96, 0x428032, "AA==,BB==");
        auto packets = bench.Play(sink, framer);
        ASSERT_EQ(packets.size(), 14u);
        ExpectContiguous(packets);
        // The receiver has to put the NAL header back itself, since the fragments carry it only
        // split over their first two bytes.
        CBytes rebuilt = {0x65};
        for (size_t i = 0; i < packets.size(); ++i) {
            const CBytes& p = packets[i].payload;
            bool last = i + 1 == packets.size();
            EXPECT_EQ(p.size(), last ? 1359u : 1436u) << i;
            // The upper three bits come from the NAL header and the lower five are type 28 for
            // FU-A: (0x65 & 0xE0) | 28 = 0x7C.
            EXPECT_EQ(p[0], 0x7C);
            // The low bits keep the NAL type 5; 0x80 is added on the first fragment and 0x40 on
            // the last, and the ones between have neither.
            EXPECT_EQ(p[1], i == 0 ? 0x85 : last ? 0x45 : 0x05) << i;
            // The last fragment is marked only if the NAL unit also ends its access unit; the end
            // of a NAL unit alone is not enough.
            EXPECT_EQ(packets[i].marker, last && endsFrame) << i;
            EXPECT_EQ(packets[i].timestamp, packets[0].timestamp);
            rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
        }
        EXPECT_EQ(rebuilt, framer->m_vFrames[0].data);
        Medium::CloseMedium(sink);
        Medium::CloseMedium(framer);
    }
}

// With the switch on, 8180 less 12 gives a payload of 8168, of which 8166 is data. Two full
// packets take 16332 of the 19999 bytes, and the third has the remaining 3667 plus its two FU-A
// bytes.
TEST(H264VideoRTPSink, LargePacketSwitchGives8180BytePackets)
{
    CLargePackets large(1);
    CSinkBench bench;
    auto* framer = new CTestH264Framer(bench.engine.Env());
    framer->m_vFrames.push_back(Frame(20000, 0x65));
    auto* sink = H264VideoRTPSink::createNew(bench.engine.Env(), bench.gs, 96, 0x428032, "AA==,BB==");
    EXPECT_EQ(sink->MaxPacketSize(), 8180u);
    auto packets = bench.Play(sink, framer);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].payload.size(), 8168u);
    EXPECT_EQ(packets[1].payload.size(), 8168u);
    EXPECT_EQ(packets[2].payload.size(), 19999u - 2 * 8166u + 2u);
    Medium::CloseMedium(sink);
    Medium::CloseMedium(framer);
}

TEST(H264VideoRTPSink, AnnouncesFmtpAndRtpmap)
{
    CEngine<> engine;
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    Groupsock gs(engine.Env(), any, NetPort(0), 255);
    auto* sink = H264VideoRTPSink::createNew(engine.Env(), &gs, 96, 0x428032, "Z0KAMtoB4AiXlQ==,aM48gA==");
    EXPECT_STREQ(sink->ExtraSdpLine(),
                 "a=fmtp:96 packetization-mode=1;profile-level-id=428032;"
                 "sprop-parameter-sets=Z0KAMtoB4AiXlQ==,aM48gA==\r\n");
    // The line is an array the caller must free, hence the unique_ptr.
    std::unique_ptr<char[]> rtpmap(sink->RtpMapLine());
    EXPECT_STREQ(rtpmap.get(), "a=rtpmap:96 H264/90000\r\n");
    EXPECT_STREQ(sink->SdpMediaKind(), "video");

    // Only an H.264 framer may feed it.
    CTestFrameSource plain(engine.Env());
    EXPECT_FALSE(sink->startPlaying(plain, nullptr, nullptr));
    EXPECT_STREQ(engine.Env().ResultText(), "MediaSink::startPlaying(): source is not compatible!");
    Medium::CloseMedium(sink);
}

// Q decides whether the quantisation tables travel with the frame: for 128 and above the first
// packet has them, below that no packet does.
TEST(JPEGVideoRTPSink, HeadersFollowQ)
{
    for (uint8_t q : {(uint8_t)50, (uint8_t)200}) {
        CLargePackets small(0);
        CSinkBench bench;
        auto* source = new CTestJpegSource(bench.engine.Env());
        CTestFrame frame = Frame(5000, 0x12);
        frame.jpegType = 1;
        frame.q = q;
        frame.width8 = 40;
        frame.height8 = 30;
        source->m_vFrames.push_back(frame);
        auto* sink = JPEGVideoRTPSink::createNew(bench.engine.Env(), bench.gs);
        std::unique_ptr<char[]> rtpmap(sink->RtpMapLine());
        EXPECT_STREQ(rtpmap.get(), "");
        auto packets = bench.Play(sink, source);
        ASSERT_GE(packets.size(), 4u);
        ExpectContiguous(packets);
        CBytes rebuilt;
        for (size_t i = 0; i < packets.size(); ++i) {
            const CBytes& p = packets[i].payload;
            EXPECT_EQ(packets[i].payloadType, 26);
            // The 24-bit fragment offset counts scan data only, without headers or tables, so it
            // must equal what has been rebuilt so far.
            unsigned offset = p[1] << 16 | p[2] << 8 | p[3];
            EXPECT_EQ(offset, rebuilt.size()) << i;
            EXPECT_EQ(p[0], 0);
            EXPECT_EQ(p[4], 1);
            EXPECT_EQ(p[5], q);
            EXPECT_EQ(p[6], 40);
            EXPECT_EQ(p[7], 30);
            // The first packet of a frame with tables has 8 bytes of main header, 4 of table
            // header and two tables of 64, together 140; the others have just the 8.
            size_t header = 8;
            if (i == 0 && q >= 128) {
                ASSERT_GE(p.size(), 140u);
                EXPECT_EQ(p[8], 0);
                EXPECT_EQ(p[9], 0);
                EXPECT_EQ(p[10] << 8 | p[11], 128);
                EXPECT_EQ(0, memcmp(&p[12], JPEGVideoRTPSink::sm_aQuantTable, 64));
                EXPECT_EQ(0, memcmp(&p[76], JPEGVideoRTPSink::sm_aQuantTable, 64));
                header = 140;
            }
            EXPECT_LE(p.size() + 12, 1448u);
            EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << i;
            rebuilt.insert(rebuilt.end(), p.begin() + header, p.end());
        }
        EXPECT_EQ(rebuilt, frame.data);
        Medium::CloseMedium(sink);
        Medium::CloseMedium(source);
    }
}

// For audio no packet is marked; for the other two types the last packet of each frame is, here
// numbers 2 and 3.
TEST(SimpleRTPSink, MarkerRuleByMediaType)
{
    struct {
        const char* mediaType;
        bool marksLast;
    } cases[] = {{"application", true}, {"video", true}, {"audio", false}};
    for (auto& c : cases) {
        CSinkBench bench;
        auto* source = new CTestFrameSource(bench.engine.Env());
        source->m_vFrames = {Frame(3000, 1), Frame(100, 2)};
        auto* sink = SimpleRTPSink::createNew(bench.engine.Env(), bench.gs, 97, 90000, c.mediaType, "VAdata", 1,
                                              false, true);
        EXPECT_STREQ(sink->SdpMediaKind(), c.mediaType);
        auto packets = bench.Play(sink, source);
        // 3000 bytes in 1448-byte packets: 1436, 1436, 128; then the second frame.
        ASSERT_EQ(packets.size(), 4u) << c.mediaType;
        EXPECT_EQ(packets[0].payload.size(), 1436u);
        EXPECT_EQ(packets[1].payload.size(), 1436u);
        EXPECT_EQ(packets[2].payload.size(), 128u);
        EXPECT_EQ(packets[3].payload.size(), 100u);
        for (size_t i = 0; i < packets.size(); ++i)
            EXPECT_EQ(packets[i].marker, c.marksLast && (i == 2 || i == 3)) << c.mediaType << " " << i;
        Medium::CloseMedium(sink);
        Medium::CloseMedium(source);
    }
}

// Packing stops at 1000 bytes, five frames of 200, although seven would fit into the 1436
// available. The octet count covers payload alone, so it is 2000 whether two packets or ten were
// sent.
TEST(MultiFramedRTPSink, PacksSmallFramesWhenAllowed)
{
    for (bool allow : {true, false}) {
        CSinkBench bench;
        auto* source = new CTestFrameSource(bench.engine.Env());
        for (int i = 0; i < 10; ++i) source->m_vFrames.push_back(Frame(200, (uint8_t)i));
        auto* sink = SimpleRTPSink::createNew(bench.engine.Env(), bench.gs, 0, 8000, "audio", "PCMU", 1, allow, true);
        auto packets = bench.Play(sink, source);
        ASSERT_EQ(packets.size(), allow ? 2u : 10u);
        for (auto& p : packets) EXPECT_EQ(p.payload.size(), allow ? 1000u : 200u);
        EXPECT_EQ(sink->PacketCount(), packets.size());
        EXPECT_EQ(sink->OctetCount(), 2000u);
        Medium::CloseMedium(sink);
        Medium::CloseMedium(source);
    }
}

// Without the empty frame the two others would share one packet of 400 bytes. It closes the packet
// under way and produces none of its own.
TEST(MultiFramedRTPSink, EmptyFrameEndsThePacket)
{
    CSinkBench bench;
    auto* source = new CTestFrameSource(bench.engine.Env());
    source->m_vFrames = {Frame(200, 1), Frame(0, 0), Frame(200, 2)};
    auto* sink = SimpleRTPSink::createNew(bench.engine.Env(), bench.gs, 0, 8000, "audio", "PCMU", 1, true, true);
    auto packets = bench.Play(sink, source);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload.size(), 200u);
    EXPECT_EQ(packets[1].payload.size(), 200u);
    Medium::CloseMedium(sink);
    Medium::CloseMedium(source);
}

// 400 bytes are too few to complete a packet, so they go out only because the source ends. The
// sink then reports that it is done and lets go of its source.
TEST(MultiFramedRTPSink, ClosingSourceSendsWhatIsPacked)
{
    CSinkBench bench;
    auto* source = new CTestFrameSource(bench.engine.Env());
    source->m_vFrames = {Frame(200, 1), Frame(200, 2)};
    auto* sink = SimpleRTPSink::createNew(bench.engine.Env(), bench.gs, 0, 8000, "audio", "PCMU", 1, true, true);
    auto packets = bench.Play(sink, source);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 400u);
    EXPECT_EQ(bench.done, 1);
    EXPECT_EQ(sink->Source(), nullptr);
    Medium::CloseMedium(sink);
    Medium::CloseMedium(source);
}

// The sink class is the same throughout, so only the format name can make the difference: H264 and
// JPEG follow the switch, the other names stay at 1448 with it on.
TEST(MultiFramedRTPSink, PacketSizesFollowTheFormatName)
{
    struct {
        const char* name;
        int largePackets;
        unsigned maxPacket;
    } cases[] = {{"H264", 1, 8180},  {"H264", 0, 1448},      {"JPEG", 1, 8180},
                 {"JPEG", 0, 1448},  {"VAdata", 1, 1448},    {"vnd.onvif.metadata", 1, 1448},
                 {"PCMU", 1, 1448},  {"G726-32", 1, 1448},   {"PS", 1, 1448},
                 {"MP2T", 1, 1448}};
    for (auto& c : cases) {
        CLargePackets sw(c.largePackets);
        CEngine<> engine;
        SocketAddress any{};
        any.sa.sa_family = AF_INET;
        Groupsock gs(engine.Env(), any, NetPort(0), 255);
        auto* sink = SimpleRTPSink::createNew(engine.Env(), &gs, 96, 90000, "video", c.name);
        EXPECT_EQ(sink->MaxPacketSize(), c.maxPacket) << c.name << " " << c.largePackets;
        Medium::CloseMedium(sink);
    }
}

// Each sink's RTP clock starts at a random value and then follows the frames.
TEST(RTPSink, TimestampsStartAtRandomOnTheFrameClock)
{
    std::vector<uint32_t> starts;
    for (int run = 0; run < 2; ++run) {
        CSinkBench bench;
        auto* source = new CTestFrameSource(bench.engine.Env());
        for (int i = 0; i < 3; ++i) {
            CTestFrame f = Frame(100, 1);
            f.pts = {1700000000, 40000 * i};
            source->m_vFrames.push_back(f);
        }
        auto* sink = SimpleRTPSink::createNew(bench.engine.Env(), bench.gs, 96, 90000, "video", "X", 1, false, true);
        // The preset is pending from creation until the first frame uses it up, as the check after
        // playing shows.
        EXPECT_TRUE(sink->NextTimestampHasBeenPreset());
        auto packets = bench.Play(sink, source);
        ASSERT_EQ(packets.size(), 3u);
        const uint32_t start = packets[0].timestamp;
        starts.push_back(start);
        // Frames 40 ms apart are 0.04 x 90000 = 3600 ticks apart. The unsigned difference stays
        // right even if the random start lies so high that the clock wraps.
        EXPECT_EQ(packets[1].timestamp - start, 3600u);
        EXPECT_EQ(packets[2].timestamp - start, 7200u);
        EXPECT_FALSE(sink->NextTimestampHasBeenPreset());
        // A later preset stays on the running timeline.
        EXPECT_EQ(sink->ConvertToRtpTime({1700000001, 40000}) - start, 93600u);
        Medium::CloseMedium(sink);
        Medium::CloseMedium(source);
    }
    // Two draws of 32 bits are equal by a chance of one in 2^32.
    EXPECT_NE(starts[0], starts[1]);
}

// Payload types 26 and 0 are static and need no line, so the result is an empty string rather than
// null. The channel count is appended only when it is above one.
TEST(RTPSink, RtpMapLines)
{
    struct {
        uint8_t pt;
        const char* name;
        uint32_t freq;
        unsigned channels;
        const char* line;
    } cases[] = {{26, "JPEG", 90000, 1, ""},
                 {0, "PCMU", 8000, 1, ""},
                 {96, "H264", 90000, 1, "a=rtpmap:96 H264/90000\r\n"},
                 {97, "G726-32", 8000, 1, "a=rtpmap:97 G726-32/8000\r\n"},
                 {98, "L16", 8000, 2, "a=rtpmap:98 L16/8000/2\r\n"}};
    CEngine<> engine;
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    Groupsock gs(engine.Env(), any, NetPort(0), 255);
    for (auto& c : cases) {
        auto* sink = SimpleRTPSink::createNew(engine.Env(), &gs, c.pt, c.freq, "audio", c.name, c.channels);
        std::unique_ptr<char[]> line(sink->RtpMapLine());
        EXPECT_STREQ(line.get(), c.line);
        Medium::CloseMedium(sink);
    }
}

// The header length must follow each frame's own Q. A length carried over from the frame before
// would shift the data, and the offsets would no longer match.
TEST(JPEGVideoRTPSink, QChangeBetweenFramesKeepsDataIntact)
{
    CLargePackets small(0);
    CSinkBench bench;
    auto* source = new CTestJpegSource(bench.engine.Env());
    const uint8_t qs[] = {50, 200, 50, 255};
    for (uint8_t q : qs) {
        CTestFrame f = Frame(3000, q);
        f.q = q;
        f.width8 = 40;
        f.height8 = 30;
        source->m_vFrames.push_back(f);
    }
    auto* sink = JPEGVideoRTPSink::createNew(bench.engine.Env(), bench.gs);
    auto packets = bench.Play(sink, source);
    ExpectContiguous(packets);
    size_t frame = 0;
    CBytes rebuilt;
    for (const CRtpPacket& p : packets) {
        // Keeps the index into qs and m_vFrames in range should more packets arrive than the four
        // frames explain.
        ASSERT_LT(frame, source->m_vFrames.size());
        unsigned offset = p.payload[1] << 16 | p.payload[2] << 8 | p.payload[3];
        ASSERT_EQ(offset, rebuilt.size());
        EXPECT_EQ(p.payload[5], qs[frame]);
        size_t header = (offset == 0 && qs[frame] >= 128) ? 140 : 8;
        rebuilt.insert(rebuilt.end(), p.payload.begin() + header, p.payload.end());
        // The marker is the only sign of a frame's end here; the next packet must then start again
        // at offset 0.
        if (p.marker) {
            EXPECT_EQ(rebuilt, source->m_vFrames[frame].data) << "frame " << frame;
            rebuilt.clear();
            ++frame;
        }
    }
    EXPECT_EQ(frame, source->m_vFrames.size());
    Medium::CloseMedium(sink);
    Medium::CloseMedium(source);
}
