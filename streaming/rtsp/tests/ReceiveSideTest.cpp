// The RTP receive side: hand-made packets over loopback into the H.264,
// JPEG and simple receivers, reordering and loss, malformed packets, the
// reception statistics and their report block, and the raw UDP source.
// Every test runs in a network namespace of its own, since the receiving
// groupsocks bind the wildcard address.

#include "ClientTestUtil.h"
#include "EngineTestUtil.h"
#include "RtspTestServer.h"
#include "TestNamespace.h"

#include "engine/Base64.h"
#include "engine/BasicUDPSource.h"
#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSource.h"
#include "engine/JPEGVideoRTPSource.h"
#include "engine/SimpleRTPSource.h"
#include "engine/SocketHelpers.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

const uint32_t kSsrc = 0x11223344;

CBytes Bytes(std::initializer_list<int> values)
{
    CBytes b;
    for (int v : values) b.push_back((uint8_t)v);
    return b;
}

CBytes Concat(const CBytes& a, const CBytes& b)
{
    CBytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// A receiving groupsock on a port the system picks, a sender to it, and a
// receiver made by the test.
class CReceiveFixture {
public:
    CReceiveFixture()
    {
        SocketAddress any{};
        any.in4.sin_family = AF_INET;
        m_pGs = std::make_unique<Groupsock>(m_loop.Env(), any, NetPort(0), 255);
        NetPort port;
        LocalPortOf(m_loop.Env(), m_pGs->SocketNum(), port);
        m_uPort = port.HostOrder();
        m_pSender = std::make_unique<CUdpSender>(m_uPort);
    }
    ~CReceiveFixture()
    {
        if (m_pCollector) m_pCollector->Stop();
        Medium::CloseMedium(m_pSource);
    }

    void Attach(FramedSource* source, unsigned bufferSize = 300000)
    {
        m_pSource = source;
        m_pCollector = std::make_unique<CFrameCollector>(source, bufferSize);
        m_pCollector->Start();
    }
    void Send(const CBytes& packet) { m_pSender->Send(packet); }
    // Runs the loop until n frames came (or a cap passed).
    bool WaitFrames(size_t n, int capMs = 3000)
    {
        return m_loop.RunUntil([&] { return m_pCollector->m_vFrames.size() >= n; }, capMs);
    }
    const std::vector<CBytes>& Frames() const { return m_pCollector->m_vFrames; }

    CTestLoop m_loop;
    std::unique_ptr<Groupsock> m_pGs;
    uint16_t m_uPort = 0;
    std::unique_ptr<CUdpSender> m_pSender;
    FramedSource* m_pSource = nullptr;
    std::unique_ptr<CFrameCollector> m_pCollector;
};

#define IN_NAMESPACE()                  \
    ORVIX_RUN_IN_NAMESPACE("-n");       \
    ASSERT_EQ(LayOutEth0(false), 0)

} // namespace

TEST(H264VideoRTPSource, SingleAggregatedAndFragmentedNalUnits)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    f.Attach(H264VideoRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get(), 96));
    EXPECT_STREQ(f.m_pSource->MimeType(), "video/H264");

    const CBytes sps = Bytes({0x67, 0x42, 0x80, 0x1e}), pps = Bytes({0x68, 0xce, 0x3c, 0x80});
    // A single NAL unit.
    f.Send(RtpPacket(96, 1000, 0, kSsrc, false, sps));
    // STAP-A with two units: the NAL header 24 with the highest NRI, then
    // each unit behind its 16-bit size.
    CBytes stap = Bytes({0x78, 0x00, 0x04});
    stap = Concat(Concat(Concat(stap, sps), Bytes({0x00, 0x04})), pps);
    f.Send(RtpPacket(96, 1001, 0, kSsrc, false, stap));
    // An IDR slice of 3000 bytes in three FU-A fragments.
    CBytes idr(3000, 0x5A);
    idr[0] = 0x65;
    CBytes body(idr.begin() + 1, idr.end());
    f.Send(RtpPacket(96, 1002, 3600, kSsrc, false,
                     Concat(Bytes({0x7C, 0x85}), CBytes(body.begin(), body.begin() + 1000))));
    f.Send(RtpPacket(96, 1003, 3600, kSsrc, false,
                     Concat(Bytes({0x7C, 0x05}), CBytes(body.begin() + 1000, body.begin() + 2000))));
    f.Send(RtpPacket(96, 1004, 3600, kSsrc, true,
                     Concat(Bytes({0x7C, 0x45}), CBytes(body.begin() + 2000, body.end()))));

    ASSERT_TRUE(f.WaitFrames(4));
    EXPECT_EQ(f.Frames()[0], sps);
    EXPECT_EQ(f.Frames()[1], sps);
    EXPECT_EQ(f.Frames()[2], pps);
    EXPECT_EQ(f.Frames()[3], idr);   // NAL header rebuilt: F and NRI of the indicator, type 5
}

TEST(H264VideoRTPSource, ReordersPacketsAndDropsAFrameWithALostFragment)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    f.Attach(H264VideoRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get(), 96));

    // Fragments arriving 1, 3, 2 still make the unit.
    CBytes slice(30, 0x11);
    slice[0] = 0x41;
    CBytes body(slice.begin() + 1, slice.end());
    CBytes p1 = RtpPacket(96, 1, 0, kSsrc, false, Concat(Bytes({0x5C, 0x81}), CBytes(body.begin(), body.begin() + 10)));
    CBytes p2 = RtpPacket(96, 2, 0, kSsrc, false,
                          Concat(Bytes({0x5C, 0x01}), CBytes(body.begin() + 10, body.begin() + 20)));
    CBytes p3 = RtpPacket(96, 3, 0, kSsrc, true, Concat(Bytes({0x5C, 0x41}), CBytes(body.begin() + 20, body.end())));
    f.Send(p1);
    f.Send(p3);
    f.Send(p2);
    ASSERT_TRUE(f.WaitFrames(1));
    EXPECT_EQ(f.Frames()[0], slice);

    // The middle fragment of the next unit never comes: once the gap has
    // been waited for, the broken unit is dropped and the following one
    // comes through whole. A duplicate of an old packet is ignored.
    f.Send(RtpPacket(96, 4, 3000, kSsrc, false, Concat(Bytes({0x5C, 0x81}), CBytes(5, 0x22))));
    f.Send(RtpPacket(96, 6, 3000, kSsrc, true, Concat(Bytes({0x5C, 0x41}), CBytes(5, 0x22))));
    f.Send(p2);
    CBytes sei = Bytes({0x06, 0x05, 0x01, 0x80});
    f.Send(RtpPacket(96, 7, 6000, kSsrc, true, sei));
    ASSERT_TRUE(f.WaitFrames(2));
    f.m_loop.RunFor(20);
    ASSERT_EQ(f.Frames().size(), 2u);
    EXPECT_EQ(f.Frames()[1], sei);
}

// Packets that lie about their own lengths, or are not ours, deliver nothing
// and read nothing outside what arrived; a good packet behind them still
// comes through.
TEST(H264VideoRTPSource, MalformedPacketsAreDropped)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    f.Attach(H264VideoRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get(), 96));

    CBytes good = RtpPacket(96, 50, 0, kSsrc, false, Bytes({0x41, 1, 2, 3}));
    CBytes csrcBeyond = good;
    csrcBeyond[0] = 0x8F;   // 15 CSRCs announced, none there
    CBytes extensionBeyond = Concat(RtpPacket(96, 40, 0, kSsrc, false, Bytes({})), Bytes({0xBE, 0xDE, 0xFF, 0xFF}));
    extensionBeyond[0] = 0x90;
    CBytes paddingBeyond = good;
    paddingBeyond[0] = 0xA0;
    paddingBeyond.back() = 200;
    CBytes zeroPadding = good;
    zeroPadding[0] = 0xA0;
    zeroPadding.back() = 0;
    CBytes version1 = good;
    version1[0] = 0x40;
    const CBytes bad[] = {
        Bytes({0x80, 96, 0, 1}),                                           // shorter than a header
        csrcBeyond,
        extensionBeyond,
        paddingBeyond,
        zeroPadding,
        version1,
        RtpPacket(97, 41, 0, kSsrc, false, Bytes({0x41, 1})),              // another payload type
        RtpPacket(96, 43, 0, kSsrc, false, Bytes({0x78, 0x00})),           // STAP-A with half a size
        RtpPacket(96, 44, 0, kSsrc, false, Bytes({0x7C})),                 // FU-A without its header
        RtpPacket(96, 45, 0, kSsrc, false, Bytes({0x7D, 0x85})),           // FU-B without its DON
        RtpPacket(96, 46, 0, kSsrc, false, Bytes({0x00, 1, 2})),           // NAL type 0
        RtpPacket(96, 47, 0, kSsrc, false, Bytes({0x1F, 1, 2})),           // NAL type 31
        RtpPacket(96, 48, 0, kSsrc, false, Bytes({})),                     // no payload at all
    };
    for (const CBytes& packet : bad) f.Send(packet);
    f.Send(good);
    ASSERT_TRUE(f.WaitFrames(1));
    f.m_loop.RunFor(150);
    ASSERT_EQ(f.Frames().size(), 1u);
    EXPECT_EQ(f.Frames()[0], Bytes({0x41, 1, 2, 3}));

    // A STAP-A unit whose size points beyond the packet gives what arrived.
    f.Send(RtpPacket(96, 51, 0, kSsrc, false, Bytes({0x78, 0xFF, 0xFF, 0x09})));
    ASSERT_TRUE(f.WaitFrames(2));
    EXPECT_EQ(f.Frames()[1], Bytes({0x09}));
}

TEST(H264VideoRTPSource, FrameLargerThanTheReadersBufferIsTruncated)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    f.Attach(H264VideoRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get(), 96), 1500);
    CBytes body(1200, 0x33);
    f.Send(RtpPacket(96, 1, 0, kSsrc, false, Concat(Bytes({0x7C, 0x85}), body)));
    f.Send(RtpPacket(96, 2, 0, kSsrc, true, Concat(Bytes({0x7C, 0x45}), body)));
    ASSERT_TRUE(f.WaitFrames(1));
    EXPECT_EQ(f.Frames()[0].size(), 1500u);
    EXPECT_EQ(f.m_pCollector->m_vTruncated[0], 2401u - 1500u);
}

TEST(H264VideoRTPSource, SpropParameterSetsAreSplitAndDecoded)
{
    unsigned count = 0;
    SPropRecord* records = ParseSPropParameterSets("Z0KAMtoB4AiXlQ==,aM48gA==", count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(records[0].m_pSPropBytes[0], 0x67);
    EXPECT_EQ(records[0].m_uSPropLength, 10u);
    EXPECT_EQ(CBytes(records[1].m_pSPropBytes, records[1].m_pSPropBytes + records[1].m_uSPropLength),
              Bytes({0x68, 0xce, 0x3c, 0x80}));
    delete[] records;
    EXPECT_EQ(ParseSPropParameterSets("", count), nullptr);
    EXPECT_EQ(count, 0u);
}

namespace {

// The JPEG main header of RFC 2435.
CBytes JpegHeader(unsigned offset, unsigned type, unsigned q, unsigned width8, unsigned height8)
{
    return Bytes({0, (int)(offset >> 16) & 0xFF, (int)(offset >> 8) & 0xFF, (int)offset & 0xFF, (int)type, (int)q,
                  (int)width8, (int)height8});
}

// The tables of a JFIF header's DQT segments, in order.
CBytes QuantTablesOf(const CBytes& jpeg)
{
    CBytes tables;
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA) {
        size_t len = (size_t)jpeg[p + 2] << 8 | jpeg[p + 3];
        if (jpeg[p + 1] == 0xDB) tables.insert(tables.end(), jpeg.begin() + p + 5, jpeg.begin() + p + 2 + len);
        p += 2 + len;
    }
    return tables;
}

bool HasMarker(const CBytes& jpeg, uint8_t marker)
{
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        if (jpeg[p + 1] == marker) return true;
        if (jpeg[p + 1] == 0xDA) break;
        p += 2 + ((size_t)jpeg[p + 2] << 8 | jpeg[p + 3]);
    }
    return false;
}

} // namespace

TEST(JPEGVideoRTPSource, RebuildsTheHeaderFromInBandTables)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    f.Attach(JPEGVideoRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get()));
    EXPECT_STREQ(f.m_pSource->MimeType(), "video/JPEG");

    CBytes tables(128);
    for (int i = 0; i < 128; ++i) tables[i] = (uint8_t)(i + 1);
    CBytes scan(2500);
    for (size_t i = 0; i < scan.size(); ++i) scan[i] = (uint8_t)(i * 7);
    CBytes first = Concat(Concat(JpegHeader(0, 1, 255, 40, 30), Bytes({0, 0, 0, 128})), tables);
    f.Send(RtpPacket(26, 10, 9000, kSsrc, false, Concat(first, CBytes(scan.begin(), scan.begin() + 1000))));
    f.Send(RtpPacket(26, 11, 9000, kSsrc, false,
                     Concat(JpegHeader(1000, 1, 255, 40, 30), CBytes(scan.begin() + 1000, scan.begin() + 2000))));
    f.Send(RtpPacket(26, 12, 9000, kSsrc, true,
                     Concat(JpegHeader(2000, 1, 255, 40, 30), CBytes(scan.begin() + 2000, scan.end()))));
    ASSERT_TRUE(f.WaitFrames(1));
    const CBytes& jpeg = f.Frames()[0];
    ASSERT_GT(jpeg.size(), scan.size());
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(QuantTablesOf(jpeg), tables);
    EXPECT_EQ(JpegScanData(jpeg), scan);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg.back(), 0xD9);
    EXPECT_FALSE(HasMarker(jpeg, 0xDD));
    // SOF0: 240 lines of 320 pixels, luma sampled 2x2 for type 1.
    size_t sof = 2;
    while (!(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) sof += 2 + ((size_t)jpeg[sof + 2] << 8 | jpeg[sof + 3]);
    EXPECT_EQ(jpeg[sof + 5] << 8 | jpeg[sof + 6], 240);
    EXPECT_EQ(jpeg[sof + 7] << 8 | jpeg[sof + 8], 320);
    EXPECT_EQ(jpeg[sof + 11], 0x22);
}

TEST(JPEGVideoRTPSource, TablesFromQAndRestartInterval)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    f.Attach(JPEGVideoRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get()));

    // Type 64 (4:2:2 with restart markers) at Q 50: the example tables of
    // RFC 2435 unscaled, and a DRI segment.
    CBytes scan(300, 0x42);
    f.Send(RtpPacket(26, 1, 0, kSsrc, true,
                     Concat(Concat(JpegHeader(0, 64, 50, 20, 15), Bytes({0x00, 0x10, 0xFF, 0xFF})), scan)));
    ASSERT_TRUE(f.WaitFrames(1));
    const CBytes& jpeg = f.Frames()[0];
    CBytes expected(128);
    JPEGVideoRTPSource::MakeDefaultQtables(expected.data(), 50);
    EXPECT_EQ(expected[0], 16);
    EXPECT_EQ(expected[64], 17);
    EXPECT_EQ(QuantTablesOf(jpeg), expected);
    EXPECT_TRUE(HasMarker(jpeg, 0xDD));
    EXPECT_EQ(JpegScanData(jpeg), scan);
}

TEST(JPEGVideoRTPSource, DropsFramesItCannotRebuild)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    f.Attach(JPEGVideoRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get()));
    const CBytes bad[] = {
        RtpPacket(26, 1, 0, kSsrc, true, Bytes({0, 0, 0})),                                         // short header
        RtpPacket(26, 2, 0, kSsrc, true, Concat(JpegHeader(0, 7, 50, 20, 15), CBytes(10, 1))),        // unknown type
        RtpPacket(26, 3, 0, kSsrc, true, Concat(JpegHeader(0, 64, 50, 20, 15), Bytes({0, 16}))),      // cut restart header
        RtpPacket(26, 4, 0, kSsrc, true,
                  Concat(JpegHeader(0, 1, 255, 20, 15), Bytes({0, 0, 0xFF, 0xFF, 1, 2, 3}))),         // tables beyond
        RtpPacket(26, 5, 0, kSsrc, true, Concat(JpegHeader(0, 1, 255, 20, 15), Bytes({0, 0, 0, 0}))), // no tables
    };
    for (const CBytes& packet : bad) f.Send(packet);
    CBytes scan(50, 0x77);
    f.Send(RtpPacket(26, 6, 0, kSsrc, true, Concat(JpegHeader(0, 0, 80, 20, 15), scan)));
    ASSERT_TRUE(f.WaitFrames(1));
    f.m_loop.RunFor(50);
    ASSERT_EQ(f.Frames().size(), 1u);
    EXPECT_EQ(JpegScanData(f.Frames()[0]), scan);
}

TEST(SimpleRTPSource, OffsetAndMarkerRule)
{
    IN_NAMESPACE();
    {
        CReceiveFixture f;
        f.Attach(SimpleRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get(), 0, 8000, "audio/PCMU", 0, false));
        EXPECT_STREQ(f.m_pSource->MimeType(), "audio/PCMU");
        f.Send(RtpPacket(0, 1, 0, kSsrc, false, CBytes(160, 0xFF)));
        f.Send(RtpPacket(0, 2, 160, kSsrc, false, CBytes(160, 0x7F)));
        ASSERT_TRUE(f.WaitFrames(2));
        EXPECT_EQ(f.Frames()[0], CBytes(160, 0xFF));
        EXPECT_EQ(f.Frames()[1], CBytes(160, 0x7F));
    }
    {
        // With the marker rule two packets make one frame, each without its
        // two leading bytes.
        CReceiveFixture f;
        f.Attach(SimpleRTPSource::createNew(f.m_loop.Env(), f.m_pGs.get(), 98, 90000, "video/X", 2, true));
        f.Send(RtpPacket(98, 1, 0, kSsrc, false, Bytes({9, 9, 1, 2})));
        f.Send(RtpPacket(98, 2, 0, kSsrc, true, Bytes({9, 9, 3, 4})));
        f.Send(RtpPacket(98, 3, 0, kSsrc, true, Bytes({9})));   // shorter than the offset
        f.Send(RtpPacket(98, 4, 0, kSsrc, true, Bytes({9, 9, 5})));
        ASSERT_TRUE(f.WaitFrames(2));
        EXPECT_EQ(f.Frames()[0], Bytes({1, 2, 3, 4}));
        EXPECT_EQ(f.Frames()[1], Bytes({5}));
    }
}

TEST(RTPReceptionStats, ExtendedSequenceNumbersAndReportBlock)
{
    RTPReceptionStatsDB db;
    struct timeval pt;
    bool synced;
    // 65534, 65535, 0, 1, then 3 (2 is lost), then an old 65533.
    for (uint16_t seq : {65534, 65535, 0, 1, 3, 65533})
        db.NoteIncomingPacket(kSsrc, seq, 1000u * seq, 90000, true, pt, synced, 100);
    RTPReceptionStats* stats = db.Lookup(kSsrc);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(db.NumSenders(), 1u);
    EXPECT_EQ(db.NumActiveSourcesSinceLastReset(), 1u);
    EXPECT_EQ(stats->HighestExtSeqNumReceived(), 0x10003u);
    EXPECT_EQ(stats->BaseExtSeqNumReceived(), 65533u);
    EXPECT_EQ(stats->TotNumPacketsReceived(), 6u);
    EXPECT_EQ(stats->TotNumOctetsReceived(), 600u);

    uint32_t words[RTPReceptionStats::REPORT_BLOCK_WORDS];
    stats->ReportBlock(words);
    EXPECT_EQ(words[0], kSsrc);
    // 7 expected from 65533 to 0x10003, 6 came: one lost in all; since the
    // first packet (65534) 6 expected and 6 came, but a late one counts, so
    // the interval shows no loss.
    EXPECT_EQ(words[1] & 0xFFFFFF, 1u);
    EXPECT_EQ(words[1] >> 24, 0u);
    EXPECT_EQ(words[2], 0x10003u);
    EXPECT_EQ(words[4], 0u);   // no sender report yet: LSR and DLSR 0
    EXPECT_EQ(words[5], 0u);

    db.Reset();
    EXPECT_EQ(db.NumActiveSourcesSinceLastReset(), 0u);
    // Next interval: 4 expected (4..7), 2 came.
    db.NoteIncomingPacket(kSsrc, 5, 5000, 90000, true, pt, synced, 100);
    db.NoteIncomingPacket(kSsrc, 7, 7000, 90000, true, pt, synced, 100);
    stats->ReportBlock(words);
    EXPECT_EQ(words[1] >> 24, 256u * 2 / 4);
    EXPECT_EQ(words[1] & 0xFFFFFF, 3u);

    // Sender report: LSR is the middle of the NTP time, and packets are
    // timed from it from now on.
    db.NoteIncomingSR(kSsrc, 3900000000u, 0x80000000u, 90000);
    stats->ReportBlock(words);
    EXPECT_EQ(words[4], (3900000000u << 16) | 0x8000u);
    db.NoteIncomingPacket(kSsrc, 8, 90000 + 180000, 90000, true, pt, synced, 100);
    EXPECT_TRUE(synced);
    EXPECT_EQ(pt.tv_sec, (time_t)(3900000000u - 2208988800u + 2));
    EXPECT_EQ(pt.tv_usec, 500000);

    db.RemoveRecord(kSsrc);
    EXPECT_EQ(db.Lookup(kSsrc), nullptr);
    EXPECT_EQ(db.NumSenders(), 0u);
}

TEST(RTPReceptionStats, MoreThanExpectedIsANegative24BitLoss)
{
    RTPReceptionStatsDB db;
    struct timeval pt;
    bool synced;
    // Many duplicates: more packets than expected, a negative loss.
    for (int i = 0; i < 5; ++i) db.NoteIncomingPacket(kSsrc, 10, 0, 8000, true, pt, synced, 10);
    uint32_t words[RTPReceptionStats::REPORT_BLOCK_WORDS];
    db.Lookup(kSsrc)->ReportBlock(words);
    EXPECT_EQ(words[1] & 0xFFFFFF, 0xFFFFFCu);   // -4 in 24 bits
    EXPECT_EQ(words[1] >> 24, 0u);
}

TEST(BasicUDPSource, DeliversEachDatagramAsAFrame)
{
    IN_NAMESPACE();
    CReceiveFixture f;
    BasicUDPSource* source = BasicUDPSource::createNew(f.m_loop.Env(), f.m_pGs.get());
    // A datagram that arrives before anyone reads waits in the socket.
    f.Send(Bytes({1, 2, 3}));
    f.m_loop.RunFor(20);
    f.Attach(source);
    f.Send(Bytes({4, 5}));
    ASSERT_TRUE(f.WaitFrames(2));
    EXPECT_EQ(f.Frames()[0], Bytes({1, 2, 3}));
    EXPECT_EQ(f.Frames()[1], Bytes({4, 5}));

    // Stopping and reading again registers the handler anew.
    f.m_pCollector->Stop();
    f.Send(Bytes({6}));
    f.m_pCollector->Start();
    ASSERT_TRUE(f.WaitFrames(3));
    EXPECT_EQ(f.Frames()[2], Bytes({6}));
}
