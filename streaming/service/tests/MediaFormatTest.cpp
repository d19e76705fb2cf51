// The byte formats and rules of the stream service's media, each on its
// own: NAL unit boundaries, the program stream, the analytics record, the
// metadata document, the address filter, where a SIP call's media goes and
// the retry spacing of an empty queue.

#include "Broadcaster.h"
#include "FrameSpacer.h"
#include "IPFilter.h"
#include "NalUnits.h"
#include "OnVIFMetaSource.h"
#include "PSPacker.h"
#include "VASource.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string>
#include <vector>

namespace {

// Feeds hand-made inputs to the service's static helpers and to CPSPacker, and compares the
// results with literal bytes, sizes and return codes, with no device, socket or database involved.
// The helpers below turn results into comparable values: Units collects offsets and lengths, Hex
// makes byte runs readable in a failure, Drain empties a packer and Addr parses a client address.
// CPSPacker keeps state between calls: the Add calls queue a delivery, CopyOut consumes it and
// Clear drops it, so the order of calls matters there. The table-driven tests name the running
// case with SCOPED_TRACE.
typedef std::vector<uint8_t> Bytes;

// Walks the frame by restarting the search at the end of the unit just found, until Next returns
// non-zero. Each pair is the offset of the first byte after the start code and the unit's length
// without it.
std::vector<std::pair<uint32_t, uint32_t>> Units(const Bytes& f)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    NalUnit nal;
    for (uint32_t from = 0; CNalUnits::Next(f.data(), f.size(), from, &nal) == 0; from = nal.End())
        out.emplace_back(nal.start, nal.length);
    return out;
}

std::string Hex(const uint8_t* p, size_t n)
{
    std::string s;
    // Room for a space, two digits and the terminator. The first byte gets no space, so expected
    // strings neither begin nor end with one.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Reads until nothing is left, with step as the size of the reader's buffer. Only the n bytes
// CopyOut reports are kept, because the last piece may be shorter than step.
Bytes Drain(CPSPacker& packer, uint32_t step)
{
    Bytes out;
    std::vector<uint8_t> buf(step);
    while (packer.Left() > 0) {
        uint32_t n = packer.CopyOut(buf.data(), step);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

sockaddr_storage Addr(const char* text)
{
    sockaddr_storage ss{};
    StrToSockAddr(text, (sockaddr*)&ss);
    return ss;
}

} // namespace

TEST(NalUnits, FindsEveryUnitBetweenStartCodesOfAnyLength)
{
    struct Case {
        const char* name;
        Bytes frame;
        std::vector<std::pair<uint32_t, uint32_t>> units;
    } cases[] = {
        {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5}, {{4, 3}, {11, 2}, {17, 3}}},
        {"three-byte codes", {0, 0, 1, 0x41, 9, 0, 0, 1, 0x41, 8}, {{3, 2}, {8, 2}}},
        {"trailing zeros are not the unit's", {0, 0, 0, 1, 0x41, 7, 0, 0, 0, 0, 1, 0x01, 6, 0, 0}, {{4, 2}, {11, 2}}},
        {"bytes before the first code", {9, 9, 0, 0, 1, 0x41, 1}, {{5, 2}}},
        {"no code", {0x41, 1, 2, 3}, {}},
        {"a code at the very end", {0, 0, 0, 1, 0x41, 0, 0, 1}, {{4, 1}}},
        {"empty unit between codes", {0, 0, 1, 0, 0, 1, 0x41}, {{3, 0}, {6, 1}}},
    };
    // In the trailing-zeros case the unit at 4 is 41 07. The zeros at 6 to 9 belong to the next
    // start code, whose 01 is at 10, so the next unit starts at 11, and the two zeros ending the
    // frame are not counted either.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Units(c.frame), c.units);
    }
    NalUnit nal;
    // A null frame is refused even though the length claims ten bytes.
    EXPECT_EQ(CNalUnits::Next(nullptr, 10, 0, &nal), -1);
}

TEST(ProgramStream, ClockAndTimeStampBytes)
{
    // The clock runs at 90 kHz: 1000 s give 90000000 ticks and 500000 us give 45000 more.
    EXPECT_EQ(CPSPacker::ClockOf(1000, 500000), 90045000u);
    uint8_t ts[5];
    CPSPacker::WriteTimeStamp(ts, 90045000u);
    // The value is split into 3, 15 and 15 bits, each group followed by a marker bit. 90045000 >>
    // 15 is 2747, and 2747 * 2 + 1 is 0x1577; the low 15 bits are 31304, and 31304 * 2 + 1 is
    // 0xF491.
    EXPECT_EQ(Hex(ts, 5), "21 15 77 F4 91");
    // The 33rd bit stays 0; the value wraps at 2^32.
    EXPECT_EQ(CPSPacker::ClockOf(47722, 0), (uint32_t)(47722ull * 90000));
    // 2^32 ticks last about 47721.86 s, so both values have wrapped: 47722 s gives 12704 and 47723
    // s gives 102704.
    EXPECT_EQ(CPSPacker::ClockOf(47723, 0), (uint32_t)(47723ull * 90000 % (1ull << 32)));
    uint8_t pack[CPSPacker::PACK_HEADER_SIZE];
    CPSPacker::WritePackHeader(pack, 0xFFFFFFFFu);
    // All 32 clock bits are set, so the marker bits and the zero 33rd bit show. 5F is 01, then 011
    // for the top three bits, a marker 1, and 11 for the next two.
    EXPECT_EQ(Hex(pack, 14), "00 00 01 BA 5F FF FF FF FC 01 00 5F 6B F8");
}

TEST(ProgramStream, MapFollowsTheStandardWithItsCRC)
{
    const uint8_t* map = CPSPacker::StreamMap();
    EXPECT_EQ(Hex(map, 12), "00 00 01 BC 00 1E E1 FF 00 00 00 14");
    // Each entry: type, id, info length, info.
    EXPECT_EQ(map[12], 0x1B);
    EXPECT_EQ(map[13], 0xE0);
    // The first entry takes 4 fixed bytes and 12 bytes of info, so the second starts at 12 + 16 =
    // 28. It has no info and ends at 32, where the 4-byte CRC begins.
    EXPECT_EQ(map[28], 0x90);
    EXPECT_EQ(map[29], 0xC0);
    // A CRC over the map and its own CRC leaves nothing (ISO/IEC 13818-1 annex A).
    EXPECT_EQ(CPSPacker::Crc32(map, CPSPacker::STREAM_MAP_SIZE), 0u);
    // The length field counts what follows it: 6 + 0x1E = 36.
    EXPECT_EQ(6 + (map[4] << 8 | map[5]), (int)CPSPacker::STREAM_MAP_SIZE);
}

TEST(ProgramStream, FramesArePackedIntoPESPacketsOfBoundedSize)
{
    struct Case {
        uint32_t length;
        std::vector<uint32_t> chunks;
    } cases[] = {{100, {100}}, {200000, {65484, 65484, 65484, 3548}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes frame(c.length, 0x5A);
        CPSPacker packer;
        ASSERT_EQ(packer.AddPackHeader(1234, false), 0);
        ASSERT_EQ(packer.AddVideo(frame.data(), frame.size(), true, 1234), 0);
        Bytes out = Drain(packer, 1500);
        // 14 bytes of pack header, then 18 bytes of header before each chunk. The larger frame
        // needs four packets, as 3 * 65484 + 3548 = 200000, which makes 200086 bytes.
        ASSERT_EQ(out.size(), 14 + 18 * c.chunks.size() + c.length);
        size_t at = 14;
        for (uint32_t chunk : c.chunks) {
            EXPECT_EQ(Hex(&out[at], 4), "00 00 01 E0");
            // The packet length leaves out the 6 bytes up to and including itself, so it counts
            // the other 12 header bytes and the chunk. For a full chunk that is 65496, which still
            // fits the 16-bit field.
            EXPECT_EQ((uint32_t)(out[at + 4] << 8 | out[at + 5]), chunk + 12);
            // 80 announces a PTS alone, and 09 is the size of the optional fields: 5 bytes of PTS
            // and 4 of stuffing.
            EXPECT_EQ(Hex(&out[at + 6], 3), "8C 80 09");
            uint8_t pts[5];
            CPSPacker::WriteTimeStamp(pts, 1234);
            // Every packet of the frame repeats the same PTS, not just the first.
            EXPECT_EQ(Hex(&out[at + 9], 5), Hex(pts, 5));
            EXPECT_EQ(Hex(&out[at + 14], 4), "FF FF FF FF");
            at += 18 + chunk;
        }
    }
}

TEST(ProgramStream, ADeliveryGoesOutWholeWhateverTheReadersBuffer)
{
    Bytes frame(70000);
    // A counting pattern makes lost, repeated or swapped bytes visible, which a constant fill
    // would hide.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = (uint8_t)i;
    CPSPacker whole, pieces;
    for (CPSPacker* p : {&whole, &pieces}) {
        p->AddPackHeader(99, true);
        p->AddVideo(frame.data(), frame.size(), false, 0);
        p->AddAudio(frame.data(), 320, 99);
    }
    Bytes expected = Drain(whole, 1 << 20);
    // With true, the pack header is followed by 18 and 36 more bytes, the 36 being the stream map.
    // 70000 bytes need two video packets, whose headers take 12 bytes instead of 18 because no PTS
    // is written. The audio header takes 16.
    EXPECT_EQ(expected.size(), 14 + 18 + 36 + 2 * 12 + 70000 + 16 + 320u);
    EXPECT_EQ(Drain(pieces, 1000), expected);
    // The audio packet: PTS, then stuffing.
    const uint8_t* a = &expected[expected.size() - 320 - 16];
    // 01 4A is 330: the 320 audio bytes and the 10 header bytes after the length field. 07 covers
    // 5 bytes of PTS and 2 of stuffing.
    EXPECT_EQ(Hex(a, 9), "00 00 01 C0 01 4A 8C 80 07");
    EXPECT_EQ(Hex(a + 14, 2), "FF FF");
}

TEST(ProgramStream, RefusesMoreThanOneFrameCanHold)
{
    Bytes big(CPSPacker::MAX_DELIVERY_PAYLOAD + 1);
    CPSPacker packer;
    EXPECT_EQ(packer.AddVideo(big.data(), big.size(), true, 0), -1);
    // Starts a new delivery, so the payload of exactly the limit is judged on its own.
    packer.Clear();
    EXPECT_EQ(packer.AddVideo(big.data(), CPSPacker::MAX_DELIVERY_PAYLOAD, true, 0), 0);
}

TEST(AnalyticsRecord, HeaderAndAnalyticsPartFromTheDescriptor)
{
    FrameDescriptor d;
    // Fields not set below stay zero. A zero vcaStatus is what keeps the first record to its
    // 36-byte header.
    memset(&d, 0, sizeof(d));
    d.codec = 1;
    d.keyFrame = 0;
    d.length = 12345;
    // Width sits in the upper 16 bits and height in the lower 16.
    d.picSize = 1280u << 16 | 720;
    d.encoder = 2;
    d.motion = 0x06;
    d.sensor = 0x01;
    d.features = 0x10;
    d.passThrough = 0x11223344;
    d.wall = {1700000000, 123456};
    uint8_t r[VADATA_FULL_LENGTH];

    ASSERT_EQ(VASource::BuildRecord(d, r), 36u);
    // Numbers in the record are little-endian: 24 00 is the total length, 36. The last byte is 1
    // because the frame is not a key frame.
    EXPECT_EQ(Hex(r, 12), "B0 C0 D0 F0 67 01 24 00 02 06 01 01");
    EXPECT_EQ(r[12] | r[13] << 8, 1280);
    EXPECT_EQ(r[14] | r[15] << 8, 720);
    EXPECT_EQ(Hex(r + 20, 2), "7B 00");   // 123 ms
    EXPECT_EQ(Hex(r + 24, 4), "44 33 22 11");
    EXPECT_EQ(r[28] | r[29] << 8 | r[30] << 16, 12345);
    EXPECT_EQ(Hex(r + 32, 4), "00 01 10 00");

    // Pivot swaps width and height for codec 1 only. It stays set when the codec becomes 0 below,
    // and the size is then reported unswapped.
    d.pivot = 1;
    VASource::BuildRecord(d, r);
    EXPECT_EQ(r[12] | r[13] << 8, 720);
    EXPECT_EQ(r[14] | r[15] << 8, 1280);
    d.codec = 0;
    VASource::BuildRecord(d, r);
    EXPECT_EQ(r[12] | r[13] << 8, 1280);
    EXPECT_EQ(r[11], 0);   // JPEG frames are never "not key"

    d.vcaStatus = 0xA5C1;
    d.analytics.objectCount = 7;
    d.analytics.data[867] = 0xEE;
    // A non-zero vcaStatus appends 882 bytes to the header: 36 + 882 = 918, which is 96 03 in the
    // length field.
    ASSERT_EQ(VASource::BuildRecord(d, r), 918u);
    EXPECT_EQ(Hex(r + 6, 2), "96 03");
    EXPECT_EQ(r[35], 3);
    // The part's own length, 70 03, is 880: its 882 bytes without the two of the length field.
    EXPECT_EQ(Hex(r + 36, 10), "70 03 01 00 00 01 02 00 01 A5");
    EXPECT_EQ(r[46], 7);
    // The last analytics byte, data[867], lands on the last record byte, so the data begins at
    // offset 50.
    EXPECT_EQ(r[917], 0xEE);
}

TEST(MetadataDocument, ReportsMotionInputsAndAnalytics)
{
    struct tm utc{};
    // struct tm counts years from 1900 and months from 0, so this is 29 February 2024, a leap day.
    utc.tm_year = 124;
    utc.tm_mon = 1;
    utc.tm_mday = 29;
    utc.tm_hour = 23;
    utc.tm_min = 5;
    utc.tm_sec = 9;
    std::vector<char> buf(38912);

    MetadataInputs in = {0x02000001u, 0, 2, 0};
    // The string is cut by the returned length, so the test does not depend on a terminator in the
    // buffer.
    std::string doc(buf.data(), COnVIFMetaSource::BuildDocument(buf.data(), buf.size(), in, utc, false));
    EXPECT_NE(doc.find("tns1:VideoSource/MotionAlarm</wsnt:Topic>"), std::string::npos);
    EXPECT_NE(doc.find("<tt:SimpleItem Name=\"State\" Value=\"true\"/>"), std::string::npos);
    EXPECT_NE(doc.find("Value=\"0\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"true\"/>"),
              std::string::npos);
    EXPECT_NE(doc.find("Value=\"1\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"LogicalState\" Value=\"false\"/>"),
              std::string::npos);
    EXPECT_EQ(doc.find("FaceDetection"), std::string::npos);
    EXPECT_NE(doc.find("UtcTime=\"2024-02-29T23:05:09Z\" PropertyOperation=\"Changed\""), std::string::npos);

    in = {0x40000000u, 0x81u, 0, 2};
    doc.assign(buf.data(), COnVIFMetaSource::BuildDocument(buf.data(), buf.size(), in, utc, true));
    // The last argument decides the operation: false wrote "Changed" above, and true must not
    // write it anywhere.
    EXPECT_EQ(doc.find("PropertyOperation=\"Changed\""), std::string::npos);
    EXPECT_NE(doc.find("tns1:UserAlarm/tnszqe1:FaceDetection"), std::string::npos);
    EXPECT_NE(doc.find("tns1:VideoSource/GlobalSceneChange/AnalyticsService"), std::string::npos);
    size_t face = doc.find("FaceDetection"), audio = doc.find("AudioDetection"), scene = doc.find("GlobalScene");
    // find returns npos, the largest size_t, for missing text, so these two comparisons also fail
    // when the face or audio topic is absent.
    EXPECT_LT(face, audio);
    EXPECT_LT(audio, scene);
    EXPECT_EQ(doc.find("Value=\"false\"", face), std::string::npos);   // all three detected
}

// However many inputs the table claims and however small the buffer, the
// document stays inside it and is well-formed XML.
TEST(MetadataDocument, StaysWithinTheBufferAndWellFormed)
{
    struct tm utc{};
    utc.tm_year = 100;
    utc.tm_mday = 1;
    for (unsigned max : {38912u, 5000u, 400u}) {
        for (int inputs : {0, 32, 1000000}) {
            SCOPED_TRACE(std::to_string(max) + " bytes, " + std::to_string(inputs) + " inputs");
            // The 16 extra bytes are a guard area; a write just past max would replace the '#'
            // checked below.
            std::vector<char> buf(max + 16, '#');
            MetadataInputs in = {0xFFFFFFFFu, 0xFFu, inputs, 2};
            unsigned n = COnVIFMetaSource::BuildDocument(buf.data(), max, in, utc, false);
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, max);
            EXPECT_EQ(buf[max], '#');
            xmlDocPtr xml = xmlReadMemory(buf.data(), (int)n, "meta.xml", nullptr, XML_PARSE_NONET);
            ASSERT_NE(xml, nullptr);
            // libxml2 keeps the namespace prefix apart from the name, so the local name alone is
            // compared.
            EXPECT_STREQ((const char*)xmlDocGetRootElement(xml)->name, "MetaDataStream");
            xmlFreeDoc(xml);
        }
    }
    std::vector<char> tiny(100);
    MetadataInputs in = {0, 0, 1, 0};
    // When even the smallest document does not fit, the result is 0 rather than a truncated
    // document.
    EXPECT_EQ(COnVIFMetaSource::BuildDocument(tiny.data(), tiny.size(), in, utc, false), 0u);
}

TEST(IPFilter, PolicyRangesFamiliesAndBrokenTables)
{
    const std::vector<IPFilterRow> range0 = {{"192.168.1.10", "192.168.1.20", 0}};
    const std::vector<IPFilterRow> range1 = {{"192.168.1.10", "192.168.1.20", 1}};
    struct Case {
        const char* name;
        bool readOk;
        std::vector<IPFilterRow> rows;
        int ipv6;
        const char* client;
        int admitted;
    } cases[] = {
        {"listed, admit-listed policy", true, range0, 0, "192.168.1.15", 1},
        {"unlisted, admit-listed policy", true, range0, 0, "192.168.1.21", 0},
        {"listed, refuse-listed policy", true, range1, 0, "192.168.1.15", 0},
        {"unlisted, refuse-listed policy", true, range1, 0, "192.168.1.21", 1},
        {"range ends are inside", true, range0, 0, "192.168.1.20", 1},
        {"IPv4-mapped with IPv6 on", true, range0, 1, "::ffff:192.168.1.15", 1},
        {"IPv4-mapped with IPv6 off", true, range0, 0, "::ffff:192.168.1.15", 0},
        {"no rows admit everyone", true, {}, 0, "10.0.0.1", 1},
        {"an unreadable table refuses", false, {}, 0, "10.0.0.1", 0},
        {"an address that does not parse refuses", true, {{"192.168.1.10", "junk", 1}}, 0, "10.0.0.1", 0},
        {"a NULL address refuses", true, {{nullptr, "192.168.1.20", 1}}, 0, "10.0.0.1", 0},
        {"trailing text is no address", true, {{"10.0.0.0", "10.0.0.9;x", 1}}, 0, "10.0.0.1", 0},
        {"mixed families refuse", true, {{"10.0.0.0", "::1", 1}}, 0, "10.0.0.1", 0},
        {"IPv6 range", true, {{"2001:db8::1", "2001:db8::ff", 0}}, 1, "2001:db8::20", 1},
        {"outside every range, admit-listed policy", true, {{"10.0.0.0", "10.0.0.9", 0}, {"10.0.1.0", "10.0.1.9", 0}}, 0,
         "10.0.0.10", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_storage client = Addr(c.client);
        EXPECT_EQ(CIPFilter::Admits(c.readOk, c.rows, c.ipv6, (sockaddr*)&client), c.admitted);
    }
}

TEST(SIPCall, MediaGoesOnlyToTheCaller)
{
    SocketAddress caller{};
    StrToSockAddr("192.0.2.7", &caller.sa);
    SocketAddress mapped{};
    StrToSockAddr("::ffff:192.0.2.7", &mapped.sa);
    struct Case {
        const char* connection;
        const SocketAddress* from;
        int rc;
    } cases[] = {
        {"IN IP4 192.0.2.7", &caller, 0},
        {"IN IP4 192.0.2.7", &mapped, 0},
        {nullptr, &caller, 0},
        {"IN IP4", &caller, 0},
        {"IN IP4 198.51.100.9", &caller, -1},
        {"IN IP4 239.1.1.1", &caller, -1},
        {"IN IP4 host.example", &caller, -1},
    };
    // A connection line without an address is accepted and one naming the caller is too, even when
    // the caller arrived as an IPv4-mapped address. Another host, a multicast group or a host name
    // is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection ? c.connection : "none");
        SocketAddress out{};
        EXPECT_EQ(CBroadcaster::SIPDestination(*c.from, c.connection, &out), c.rc);
        if (c.rc == 0) {
            // The destination is the sender's address taken whole, so a mapped caller stays in
            // mapped form.
            EXPECT_EQ(memcmp(&out, c.from, sizeof(out)), 0);
        }
    }
}

TEST(FramePacing, RetryDelayStaysBetweenAMillisecondAndTheInterval)
{
    struct Case {
        const char* name;
        int interval, last, motion;
        bool delivered;
        int64_t elapsedNs;
        int offset;
        int64_t delay;
    } cases[] = {
        {"device source before any delivery", 40000, 0, 0, false, 0, -1000, 29000},
        {"JPEG source before any delivery", 40000, 0, 0, false, 0, -3000, 27000},
        {"what is left of the interval", 40000, 40000, 0, true, 10500000, -1000, 30000},
        {"late: at least a millisecond", 40000, 40000, 0, true, 90000000, -1000, 1000},
        {"never above the current interval", 20000, 40000, 0, true, 1000000, -1000, 20000},
        {"motion control waits an interval", 40000, 40000, 1, true, 0, -1000, 40000},
        {"no interval known", 0, 0, 0, false, 0, -1000, 1000},
    };
    // Intervals, offset and delay are in microseconds, elapsed time in nanoseconds. Before a
    // delivery the delay is 40000 - 10000 - 1000 = 29000, or 27000 with the offset of -3000. After
    // one, 10.5 ms counts as 10 whole ms and the offset plays no part: 40000 - 10000 = 30000. With
    // 1 ms elapsed, 39000 is capped to the current interval of 20000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFrameSpacer::RetryDelayUs(c.interval, c.last, c.motion, c.delivered, c.elapsedNs, c.offset), c.delay);
    }
}
