// The MPEG video framers and their byte-stream parser, on MPEG-4 Part 2
// streams made by ffmpeg at test time and on streams built bit by bit here;
// the bit cursor and time codes they use; and the MPEG-4 RTP sink over
// loopback UDP.

#include "EngineTestUtil.h"
#include "RtpTestUtil.h"

#include "TestRoot.h"
#include "engine/BitCursor.h"
#include "engine/Groupsock.h"
#include "engine/MPEG4ESVideoRTPSink.h"
#include "engine/MPEG4VideoStreamFramer.h"
#include "engine/StreamParser.h"
#include "engine/TimeCode.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <string>

namespace {

// ---- bits written independently of BitCursor ----

std::string BitString(const unsigned char* bytes, unsigned bitOffset, unsigned numBits)
{
    // Plain shifts produce the expected bits, so a mistake in BitCursor cannot hide in its own
    // expected values.
    std::string bits;
    // Bit 0 is the top bit of the first byte: bit 10 is in byte 1 and is shifted down by 7 - 2 =
    // 5.
    for (unsigned i = bitOffset; i < bitOffset + numBits; ++i) bits += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return bits;
}

// Appends bit fields, most significant bit first, and returns itself so that calls can be chained
// in the order of the syntax.
struct CBitWriter {
    CBytes bytes;
    unsigned bitCount = 0;

    CBitWriter& Put(uint32_t value, unsigned numBits)
    {
        // The test comes before the decrement, so the unsigned counter ends at 0 without wrapping,
        // and a width of 0 writes nothing.
        for (unsigned i = numBits; i-- > 0;) {
            // Each new byte starts as zero, so only the 1 bits have to be set afterwards.
            if (bitCount % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> (bitCount % 8));
            ++bitCount;
        }
        return *this;
    }
    // next_start_code(): a 0 and then 1s up to the byte boundary.
    CBytes Stuffed()
    {
        // At least one bit is added even when the writer is already at a byte boundary, where the
        // stuffing becomes a whole byte, 0x7F. The writer itself is changed, so this is called
        // once, after the last field.
        Put(0, 1);
        while (bitCount % 8 != 0) Put(1, 1);
        return bytes;
    }
};

// ---- MPEG-4 Visual units ----

CBytes Cat(std::initializer_list<CBytes> parts)
{
    CBytes all;
    for (const CBytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

CBytes StartCode(uint8_t code)
{
    return {0, 0, 1, code};
}

CBytes VosUnit(uint8_t profileAndLevel = 1)
{
    // The profile and level is the fifth byte, which is why tests that begin with a sequence
    // header compare it with stream[4].
    return {0, 0, 1, 0xB0, profileAndLevel};
}

// A visual object header followed by the video object start code.
CBytes VoUnit(unsigned visualObjectType = 1)
{
    CBitWriter w;
    w.Put(0, 1).Put(visualObjectType, 4).Put(0, 1);   // no identifier, type, no video_signal_type
    // For type 1 the fields are 0 0001 0, and stuffing adds 0 1, which gives the single byte 0x09.
    // The unit is then 4 + 1 + 4 = 9 bytes long.
    return Cat({StartCode(0xB5), w.Stuffed(), StartCode(0x00)});
}

// The parts of a video object layer header that tests vary. The resolution is the number of clock
// ticks per second; a marker set to 0 provokes the parser's warning about it.
struct CVolFields {
    unsigned resolution = 25;
    bool fixedRate = false;
    unsigned fixedIncrement = 0;
    unsigned marker1 = 1, marker2 = 1;
};

unsigned IncrementBits(unsigned resolution)
{
    // Finds the smallest width, at least 1, whose range holds the ticks 0 to resolution - 1: 25
    // needs 5 bits because 16 < 25 <= 32. Resolutions 0 and 1 both give 1.
    unsigned n = 1;
    while ((1u << n) < resolution) ++n;
    return n;
}

CBytes VolUnit(const CVolFields& f = CVolFields())
{
    CBitWriter w;
    w.Put(0, 1).Put(1, 8);             // random_accessible_vol, simple object type
    w.Put(0, 1).Put(1, 4).Put(0, 1);   // no layer identifier, square pixels, no vol_control_parameters
    // A two-bit 0 for the shape comes first, then the tick resolution between its two marker bits,
    // then the fixed-rate flag.
    w.Put(0, 2).Put(f.marker1, 1).Put(f.resolution, 16).Put(f.marker2, 1).Put(f.fixedRate, 1);
    // The increment is present only when the flag is set, and its width follows from the
    // resolution just written. A mismatch would shift every field after it.
    if (f.fixedRate) w.Put(f.fixedIncrement, IncrementBits(f.resolution));
    // Width 176 and height 144, each 13 bits and enclosed by marker bits. Without a fixed rate the
    // header is 67 bits, stuffed to 9 bytes; with one at resolution 25 it is 72 bits, and the
    // stuffing adds a whole tenth byte.
    w.Put(1, 1).Put(176, 13).Put(1, 1).Put(144, 13).Put(1, 1).Put(0, 1).Put(1, 1);
    return Cat({StartCode(0x20), w.Stuffed()});
}

CBytes Config(uint8_t profileAndLevel = 1, const CVolFields& vol = CVolFields())
{
    // The three headers are 5 + 9 + 13 = 27 bytes by default. They hold none of the start codes
    // that ExpectedFrames() cuts at after the first, so they form one frame.
    return Cat({VosUnit(profileAndLevel), VoUnit(), VolUnit(vol)});
}

CBytes GovUnit(unsigned hours, unsigned minutes, unsigned seconds)
{
    CBitWriter w;
    // The fields take 20 bits, stuffed to 3 bytes, so the unit is 7 bytes long.
    w.Put(hours, 5).Put(minutes, 6).Put(1, 1).Put(seconds, 6).Put(1, 1).Put(0, 1);
    return Cat({StartCode(0xB3), w.Stuffed()});
}

struct CVopFields {
    unsigned codingType = 0;   // 0 I, 1 P, 2 B
    unsigned modulo = 0;       // modulo_time_base seconds
    unsigned increment = 0;
    // Has to match the width that the layer header's resolution implies: 5 bits for 25 ticks.
    // Otherwise the parser takes the time from the wrong bits.
    unsigned incrementBits = 5;
    unsigned marker = 1;
    size_t payloadBytes = 200;
};

// The payload has no zero bytes, so no start code can appear in it.
CBytes VopUnit(const CVopFields& f)
{
    CBitWriter w;
    w.Put(f.codingType, 2);
    // Whole seconds are written in unary, one 1 bit for each, and the 0 that follows ends the run.
    for (unsigned i = 0; i < f.modulo; ++i) w.Put(1, 1);
    // With type 1, no modulo and increment 1, the fields are 01 0 1 00001 1 1. Stuffing with 0
    // 1111 makes them the bytes 0x50 0xEF, so such a unit is 6 bytes plus its payload.
    w.Put(0, 1).Put(f.marker, 1).Put(f.increment, f.incrementBits).Put(1, 1).Put(1, 1);
    CBytes unit = Cat({StartCode(0xB6), w.Stuffed()});
    // The values run from 0x40 to 0x7C.
    for (size_t i = 0; i < f.payloadBytes; ++i) unit.push_back((uint8_t)(0x40 | (i % 61)));
    return unit;
}

// Shorthand for a VOP within the current second. The default layer has 25 ticks per second, so an
// increment of 1 means 40 ms.
CBytes Vop(unsigned increment, size_t payloadBytes = 200, unsigned codingType = 0)
{
    CVopFields f;
    f.increment = increment;
    f.payloadBytes = payloadBytes;
    f.codingType = codingType;
    return VopUnit(f);
}

// The frames a framer should deliver: the stream cut before every sequence,
// end, group and VOP start code (the configuration is what comes first).
std::vector<CBytes> ExpectedFrames(const CBytes& stream)
{
    std::vector<size_t> cuts;
    // Starting at 1 skips the start code that opens the stream, which would otherwise cut off an
    // empty first frame. The bound still reaches a start code in the last four bytes, such as a
    // final end code.
    for (size_t i = 1; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
            (stream[i + 3] == 0xB0 || stream[i + 3] == 0xB1 || stream[i + 3] == 0xB3 || stream[i + 3] == 0xB6))
            cuts.push_back(i);
    }
    // The end of the stream closes the last frame, which has no start code after it.
    cuts.push_back(stream.size());
    std::vector<CBytes> frames;
    size_t start = 0;
    for (size_t cut : cuts) {
        frames.emplace_back(stream.begin() + start, stream.begin() + cut);
        start = cut;
    }
    return frames;
}

// ---- sources and readers ----

// Plays a byte stream in chunks, from zero-delay tasks or at once, and then
// reports its end the same way.
class CByteSource : public FramedSource {
public:
    CByteSource(UsageEnvironment& env, CBytes stream, unsigned chunkSize)
        : FramedSource(env), m_stream(std::move(stream)), m_uChunkSize(chunkSize)
    {
    }

    // When set, the data or the end is delivered from inside the read call itself, so the parser
    // has to cope with being called back before that call returns.
    bool m_fSynchronous = false;
    unsigned m_uFrameSizeLimit = 0;
    // Added once to the size reported by the first read: a source that says
    // it wrote more than it was given room for.
    unsigned m_uOverReport = 0;
    size_t m_uPos = 0;

    unsigned FrameSizeLimit() const override { return m_uFrameSizeLimit; }

protected:
    void doGetNextFrame() override
    {
        // The end is reported again for every further read, not just once.
        if (m_uPos >= m_stream.size()) {
            if (m_fSynchronous)
                SignalClosure(this);
            else
                m_nPendingTask = Env().Scheduler().AddDelayedTask(0, SignalClosure, this);
            return;
        }
        // A read gives no more than the chunk size, the reader's room or what is left of the
        // stream, whichever is smallest.
        unsigned n = (unsigned)std::min<size_t>({m_uChunkSize, m_uMaxSize, m_stream.size() - m_uPos});
        memcpy(m_pTo, &m_stream[m_uPos], n);
        m_uPos += n;
        // Only the reported size is inflated; n bytes are really written. The extra is then
        // cleared, so later reads report the truth.
        m_uFrameSize = n + m_uOverReport;
        m_uOverReport = 0;
        if (m_fSynchronous)
            DeliverFrame(this);
        else
            m_nPendingTask = Env().Scheduler().AddDelayedTask(0, DeliverFrame, this);
    }
    // The read position moved on when the task was set up, so a chunk whose delivery is stopped
    // here is skipped by the next read.
    void StopDelivery() override { Env().Scheduler().RemoveDelayedTask(m_nPendingTask); }

private:
    CBytes m_stream;
    unsigned m_uChunkSize;
};

struct CGotFrame {
    CBytes data;
    struct timeval pts;
    unsigned duration;
    unsigned truncated;
    // The framer's picture-end flag as it stood when this frame was delivered.
    bool pictureEnd;
};

int64_t Us(const struct timeval& tv)
{
    // The cast comes before the multiplication, so the product is computed in 64 bits: 1.7 billion
    // seconds in microseconds needs far more than 32.
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Reads a framer to its end, one frame at a time.
class CFrameReader {
public:
    CFrameReader(MPEG4VideoStreamFramer* framer, unsigned bufferSize) : m_pFramer(framer), m_buffer(bufferSize) {}

    std::vector<CGotFrame> m_vFrames;
    std::atomic<char> m_done{0};
    // Called after each frame; the reader goes on unless it returns false.
    std::function<bool(CFrameReader&)> m_onFrame;

    // The buffer belongs to the reader and serves for every read, so each frame has to be copied
    // out before this is called again.
    void Next() { m_pFramer->getNextFrame(m_buffer.data(), (unsigned)m_buffer.size(), AfterS, this, ClosedS, this); }

private:
    static void AfterS(void* data, unsigned size, unsigned truncated, struct timeval pts, unsigned duration)
    {
        auto* self = static_cast<CFrameReader*>(data);
        CGotFrame f{CBytes(self->m_buffer.begin(), self->m_buffer.begin() + size), pts, duration, truncated,
                    self->m_pFramer->PictureEndMarker()};
        // Cleared once it is recorded, so that a group header or end code after a VOP is not taken
        // for a picture end because of that VOP.
        self->m_pFramer->SetPictureEndMarker(false);
        self->m_vFrames.push_back(std::move(f));
        // The frame is already stored, so the hook sees it in m_vFrames. If the hook returns false
        // no further read starts, and m_done lets the waiting loop finish.
        if (self->m_onFrame && !self->m_onFrame(*self)) {
            self->m_done = 1;
            return;
        }
        // The next read starts from within the delivery of this one, which keeps frames coming
        // until the closure callback sets m_done.
        self->Next();
    }
    static void ClosedS(void* data) { static_cast<CFrameReader*>(data)->m_done = 1; }

    MPEG4VideoStreamFramer* m_pFramer;
    std::vector<unsigned char> m_buffer;
};

struct CParseRun {
    std::vector<CGotFrame> frames;
    CBytes config;
    uint8_t profileAndLevel = 0;
    double frameRate = 0;
};

// How ParseStream() feeds and reads a stream. Some tests fill this by position, as in {3, false,
// 300000, 0, 0}, so the order of the members matters.
struct CParseOptions {
    unsigned chunkSize = 4096;
    bool synchronous = false;
    // Larger than the parser's 150000-byte bank, so by default a frame that fits the bank is not
    // truncated by the reader.
    unsigned readBuffer = 300000;
    unsigned frameSizeLimit = 0;
    unsigned overReport = 0;
};

CParseRun ParseStream(const CBytes& stream, const CParseOptions& o = CParseOptions())
{
    CEngine<> engine;
    auto* source = new CByteSource(engine.Env(), stream, o.chunkSize);
    // The source's behaviour is set before the first read, which is when it begins to matter.
    source->m_fSynchronous = o.synchronous;
    source->m_uFrameSizeLimit = o.frameSizeLimit;
    source->m_uOverReport = o.overReport;
    MPEG4VideoStreamFramer* framer = MPEG4VideoStreamFramer::createNew(engine.Env(), source);
    CFrameReader reader(framer, o.readBuffer);
    reader.Next();
    RunUntil(engine.Env(), reader.m_done, 20);

    CParseRun run;
    // Results are taken out before the framer is closed. The configuration pointer comes from the
    // framer, so its bytes are copied.
    run.frames = std::move(reader.m_vFrames);
    unsigned n;
    const unsigned char* config = framer->ConfigBytes(n);
    if (config != nullptr) run.config.assign(config, config + n);
    run.profileAndLevel = framer->ProfileAndLevelIndication();
    run.frameRate = framer->FrameRate();
    Medium::CloseMedium(framer);
    return run;
}

// Keeps only the bytes, so that a run can be compared with ExpectedFrames() in one step.
std::vector<CBytes> Datas(const std::vector<CGotFrame>& frames)
{
    std::vector<CBytes> datas;
    for (const CGotFrame& f : frames) datas.push_back(f.data);
    return datas;
}

// ---- ffmpeg's stream ----

#define REQUIRE_FFMPEG(root)                                                              \
    if (!LinkPeer((root).Root(), "ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; ./test.sh installs it"

// Ten frames of MPEG-4 Part 2 at 25 frames per second, as ffmpeg writes them.
CBytes MakeM4v()
{
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. Callers check the stream's size or frame count instead.
    EXPECT_EQ(RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=176x144:rate=25", "-frames:v", "10", "-c:v", "mpeg4", "-f", "m4v",
                          "out.m4v"}),
              0);
    return ReadFileBytes("out.m4v");
}

// The offset found is also the length of the configuration, since those headers come first.
// Without a group or VOP it is the whole stream.
size_t FirstGroupOrVop(const CBytes& stream)
{
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
            (stream[i + 3] == 0xB3 || stream[i + 3] == 0xB6))
            return i;
    }
    return stream.size();
}

bool IsVop(const CBytes& frame)
{
    return frame.size() >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 1 && frame[3] == 0xB6;
}

}  // namespace

// ---- BitCursor ----

TEST(BitCursor, GetsBitsMostSignificantFirst)
{
    unsigned char bytes[] = {0xA5, 0x3C, 0xFF, 0x00, 0x81, 0x7E, 0x19};
    // The total passed to the cursor is counted from its base offset, hence the subtraction below.
    const unsigned totalBits = 8 * sizeof bytes;
    struct {
        unsigned baseOffset, numBits;
    } cases[] = {{0, 1}, {0, 8}, {3, 5}, {5, 13}, {7, 32}, {1, 32}, {20, 9}, {12, 24}};
    for (const auto& c : cases) {
        BitCursor cursor(bytes, c.baseOffset, totalBits - c.baseOffset);
        uint32_t value = cursor.GetBits(c.numBits);
        std::string expected = BitString(bytes, c.baseOffset, c.numBits);
        // A 32-bit field that starts at bit 1 or bit 7 touches five bytes, so these cases fail if
        // only four are gathered.
        EXPECT_EQ(value, (uint32_t)std::stoul(expected, nullptr, 2)) << c.baseOffset << "/" << c.numBits;
        // The index counts from the base offset, not from the first byte: 13 bits read at offset 5
        // give 13, not 18.
        EXPECT_EQ(cursor.CurBitIndex(), c.numBits);
    }

    // One bit at a time gives the same bits.
    BitCursor cursor(bytes, 2, 20);
    std::string got;
    for (int i = 0; i < 20; ++i) got += cursor.Get1Bit() ? '1' : '0';
    EXPECT_EQ(got, BitString(bytes, 2, 20));
    EXPECT_EQ(cursor.Get1Bit(), 0u);   // past the end
    EXPECT_EQ(cursor.CurBitIndex(), 20u);
}

TEST(BitCursor, StopsAtTheTotal)
{
    // The bytes are all ones, so a 0 that is read can come only from the limit of 12 bits and not
    // from the data.
    unsigned char bytes[] = {0xFF, 0xFF, 0xFF};
    BitCursor cursor(bytes, 0, 12);
    EXPECT_EQ(cursor.GetBits(8), 0xFFu);
    // Four bits left: the missing ones read as 0.
    EXPECT_EQ(cursor.GetBits(8), 0xF0u);
    // The second read asked for 8 bits with 4 left. The four ones sit at the top, giving 1111
    // 0000, and the index stops at 12 instead of going to 16.
    EXPECT_EQ(cursor.CurBitIndex(), 12u);
    EXPECT_EQ(cursor.GetBits(5), 0u);
    EXPECT_EQ(cursor.NumBitsRemaining(), 0u);

    BitCursor skipper(bytes, 0, 12);
    skipper.SkipBits(5);
    EXPECT_EQ(skipper.CurBitIndex(), 5u);
    // 5 + 100 would pass the end, so the position is held at 12.
    skipper.SkipBits(100);
    EXPECT_EQ(skipper.CurBitIndex(), 12u);
}

TEST(BitCursor, PutsBitsWithoutTouchingTheRest)
{
    unsigned char bytes[5];
    // A fill of mixed ones and zeros makes a wrongly set bit and a wrongly cleared bit both
    // visible.
    memset(bytes, 0x5A, sizeof bytes);
    std::string before = BitString(bytes, 0, 40);
    // The cursor covers bits 3 to 32 of the 40, so there are bits on both sides that must stay as
    // they were.
    BitCursor cursor(bytes, 3, 30);
    cursor.PutBits(0x5, 3);           // 101
    cursor.PutBits(0x0F0F, 16);       // 0000111100001111
    cursor.Put1Bit(1);
    cursor.Put1Bit(0);
    cursor.PutBits(0xFFFFFFFF, 32);   // only 9 of them fit
    EXPECT_EQ(cursor.CurBitIndex(), 30u);
    // After 3 + 16 + 1 + 1 = 21 bits, 30 - 21 = 9 are left for the last write. The untouched tail
    // begins at 3 + 30 = 33.
    std::string expected = before.substr(0, 3) + "101" + "0000111100001111" + "10" + "111111111" + before.substr(33);
    EXPECT_EQ(BitString(bytes, 0, 40), expected);
    cursor.Put1Bit(0);   // at the end: nothing
    EXPECT_EQ(BitString(bytes, 0, 40), expected);
}

TEST(BitCursor, ShiftBitsCopiesBitRanges)
{
    unsigned char from[] = {0xC3, 0x96, 0x3E, 0x71};
    struct {
        unsigned fromOffset, toOffset, numBits;
    } cases[] = {{0, 0, 32}, {5, 11, 19}, {7, 1, 9}, {13, 6, 1}, {0, 8, 0}};
    // The cases cover whole bytes, ranges that start at different bit positions in source and
    // target, a single bit, and a length of 0 that must change nothing.
    for (const auto& c : cases) {
        unsigned char to[6];
        memset(to, 0xA5, sizeof to);
        std::string before = BitString(to, 0, 48);
        ShiftBits(to, c.toOffset, from, c.fromOffset, c.numBits);
        // Bits in front of and behind the target range must survive, so the expectation joins the
        // old start, the copied range and the old end.
        std::string expected = before.substr(0, c.toOffset) + BitString(from, c.fromOffset, c.numBits) +
                               before.substr(c.toOffset + c.numBits);
        EXPECT_EQ(BitString(to, 0, 48), expected) << c.fromOffset << "->" << c.toOffset << " " << c.numBits;
    }
}

// ---- TimeCode ----

TEST(TimeCode, EqualityComparesAllFiveFields)
{
    TimeCode a;
    a.m_uDays = 1;
    a.m_uHours = 2;
    a.m_uMinutes = 3;
    a.m_uSeconds = 4;
    a.m_uPictures = 5;
    TimeCode b = a;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    // Pointers to members let the loop change one field at a time, which shows that a difference
    // in a single field is enough to make two codes unequal.
    unsigned TimeCode::*fields[] = {&TimeCode::m_uDays, &TimeCode::m_uHours, &TimeCode::m_uMinutes,
                                    &TimeCode::m_uSeconds, &TimeCode::m_uPictures};
    for (auto field : fields) {
        TimeCode c = a;
        ++(c.*field);
        EXPECT_FALSE(a == c);
        EXPECT_TRUE(a != c);
    }
    EXPECT_TRUE(TimeCode() == TimeCode());
}

// ---- presentation times ----

namespace {

// The framer's timeline, driven by hand.
class CTimelineFramer : public MPEGVideoStreamFramer {
public:
    // There is no input, so nothing is parsed and the time codes come only from the test.
    explicit CTimelineFramer(UsageEnvironment& env) : MPEGVideoStreamFramer(env, nullptr) {}
    void SetFrameRate(double frameRate) { m_dFrameRate = frameRate; }
    void TimeCodeIs(unsigned h, unsigned m, unsigned s, unsigned pictures, uint64_t picturesSinceLastGOP = 0)
    {
        SetTimeCode(h, m, s, pictures, picturesSinceLastGOP);
    }
    // Microseconds after the timeline's start.
    int64_t At(uint64_t additionalPictures)
    {
        // The offset is taken from the base after the computation, so each call gives the time of
        // a picture that many places after the current time code.
        ComputePresentationTime(additionalPictures);
        return Us(m_tvPresentationTime) - Us(m_tvPresentationTimeBase);
    }
    int64_t BaseUs() const { return Us(m_tvPresentationTimeBase); }
    int64_t LastUs() const { return Us(m_tvPresentationTime); }
};

// A framer at 25 pictures per second on a wall clock the test holds.
class FramerTimeline : public testing::Test {
protected:
    // Declared before the engine so that the held clock is already in place when SetUp() creates
    // the framer, whose timeline starts at the current time.
    CManualClock clock;
    CEngine<CInstantScheduler> e;
    CTimelineFramer* framer = nullptr;

    void SetUp() override
    {
        framer = new CTimelineFramer(e.Env());
        framer->SetFrameRate(25);
    }
    // Runs before the fixture's members are destroyed, so the environment still exists when the
    // framer leaves it.
    void TearDown() override { Medium::CloseMedium(framer); }
};

}  // namespace

TEST_F(FramerTimeline, TimesFollowTheTimeCodes)
{
    // The timeline starts at the wall clock of the reset.
    EXPECT_EQ(framer->BaseUs(), (int64_t)(1700000000 + 1000) * 1000000);

    framer->TimeCodeIs(0, 0, 10, 5);   // the first time code is the start
    EXPECT_EQ(framer->At(0), 0);
    EXPECT_EQ(framer->LastUs(), framer->BaseUs());
    // At 25 pictures per second each picture takes 40000 microseconds, so three of them make
    // 120000.
    EXPECT_EQ(framer->At(3), 120000);
    // A second later, picture 0: 20 pictures after picture 5 of the first.
    framer->TimeCodeIs(0, 0, 11, 0);
    // One second less five pictures is 1000000 - 5 * 40000 = 800000.
    EXPECT_EQ(framer->At(0), 800000);
    EXPECT_EQ(framer->At(7), 1080000);
    framer->TimeCodeIs(0, 1, 11, 5);
    // The picture numbers are equal again, so only the clock counts: 71 - 10 = 61 seconds.
    EXPECT_EQ(framer->At(0), 61000000);
    // A time code before the first cannot go before the start.
    framer->TimeCodeIs(0, 0, 9, 5);
    // The code is one second before the first, but the offset is held at 0 instead of going
    // negative.
    EXPECT_EQ(framer->At(0), 0);
}

TEST_F(FramerTimeline, HoursGoingBackCountANewDay)
{
    framer->TimeCodeIs(23, 59, 59, 0);
    EXPECT_EQ(framer->At(0), 0);
    framer->TimeCodeIs(0, 0, 1, 0);
    // The hour fell from 23 to 0, so a day is added: 86401 - 86399 = 2 seconds after the start.
    EXPECT_EQ(framer->At(0), 2000000);
    framer->TimeCodeIs(0, 30, 0, 0);
    // The hour stays at 0, so no further day is added: 86400 + 1800 - 86399 = 1801 seconds.
    EXPECT_EQ(framer->At(0), 1801000000);
    // The next midnight is a second day.
    framer->TimeCodeIs(23, 59, 59, 0);
    framer->TimeCodeIs(0, 0, 0, 0);
    // Two days are now counted, although no time was computed between the two codes: 172800 -
    // 86399 = 86401 seconds.
    EXPECT_EQ(framer->At(0), (int64_t)(86400 + 1) * 1000000);
}

TEST_F(FramerTimeline, RepeatedTimeCodeCountsOn)
{
    framer->TimeCodeIs(1, 0, 0, 0);
    EXPECT_EQ(framer->At(9), 360000);
    // The encoder did not move its time code: the 10 pictures of the last group are counted on.
    framer->TimeCodeIs(1, 0, 0, 0, 10);
    // Without the count from the last group this would fall back to 0; ten pictures of 40000
    // microseconds give 400000.
    EXPECT_EQ(framer->At(0), 400000);
    framer->TimeCodeIs(1, 0, 0, 0, 10);
    // A second repeat adds ten more, so this is picture 20 + 5 = 25, exactly one second.
    EXPECT_EQ(framer->At(5), 1000000);
    // A new time code starts afresh.
    framer->TimeCodeIs(1, 0, 2, 0, 10);
    // The ten pictures passed with a changed code are not added: the new code alone gives 2
    // seconds.
    EXPECT_EQ(framer->At(0), 2000000);
    framer->TimeCodeIs(1, 0, 3, 0, 10);
    EXPECT_EQ(framer->At(0), 3000000);
}

TEST_F(FramerTimeline, UnknownFrameRateCountsWholeSeconds)
{
    // A rate of 0 gives no length for a picture, so picture counts add nothing and only the
    // difference in seconds remains: 8 - 5 = 3.
    framer->SetFrameRate(0);
    framer->TimeCodeIs(0, 0, 5, 3);
    EXPECT_EQ(framer->At(12), 0);
    framer->TimeCodeIs(0, 0, 8, 3);
    EXPECT_EQ(framer->At(12), 3000000);
}

// ---- StreamParser ----

namespace {

// Reads bit fields of a cycle of widths from its input, saving its state
// after each one, until the input is exhausted.
class CBitFieldParser : public StreamParser {
public:
    // Reads the source directly, without a framer; ContinueS() is how new input restarts the
    // parse.
    explicit CBitFieldParser(FramedSource* input) : StreamParser(input, nullptr, nullptr, ContinueS, this) {}

    // One cycle is 88 bits, or 11 bytes, so fields start at many bit positions and the 32-bit one
    // is not byte aligned.
    static const unsigned sm_aWidths[8];
    std::vector<uint32_t> m_vValues;
    std::atomic<char> m_done{0};

    void Parse()
    {
        for (;;) {
            try {
                for (;;) {
                    // The width depends on how many values are stored. A read that is suspended
                    // stores nothing, so the retry uses the same width again.
                    uint32_t value = GetBits(sm_aWidths[m_vValues.size() % 8]);
                    m_vValues.push_back(value);
                    // Saved after every stored value, so that a suspended parse resumes at the
                    // field it could not finish and neither repeats nor skips one.
                    SaveParserState();
                }
            } catch (EParseSuspended) {
                // The input has already arrived, so the loop simply goes round again.
                if (ResumeNow()) continue;
                if (InputExhausted()) m_done = 1;
                // If the input is not at its end, the parse is left here and ContinueS() calls
                // Parse() again when more bytes come.
                return;
            }
        }
    }

private:
    static void ContinueS(void* data, unsigned char*, unsigned, struct timeval)
    {
        static_cast<CBitFieldParser*>(data)->Parse();
    }
};

const unsigned CBitFieldParser::sm_aWidths[8] = {3, 5, 13, 1, 32, 7, 8, 19};

}  // namespace

TEST(StreamParser, BitsAcrossReadsAndBanks)
{
    // Longer than the parser's 150000-byte bank, so unread bytes have to be carried from one bank
    // to the next during the run.
    CBytes stream(200000);
    // The added i >> 7 keeps the pattern from repeating every 256 bytes, so bytes taken from the
    // wrong place are likely to show.
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = (uint8_t)(i * 131 + (i >> 7));
    std::vector<uint32_t> expected;
    for (unsigned bit = 0;;) {
        unsigned width = CBitFieldParser::sm_aWidths[expected.size() % 8];
        // A last field that does not fit is left out, just as the parser suspends on it for good.
        // Here 3 bits stay unread.
        if (bit + width > stream.size() * 8) break;
        expected.push_back((uint32_t)std::stoul(BitString(stream.data(), bit, width), nullptr, 2));
        bit += width;
    }
    // Five bytes are less than one cycle of fields and force a great many suspensions, while 65536
    // needs only a few reads.
    for (unsigned chunk : {5u, 65536u}) {
        CEngine<> engine;
        auto* source = new CByteSource(engine.Env(), stream, chunk);
        auto parser = std::make_unique<CBitFieldParser>(source);
        parser->Parse();
        RunUntil(engine.Env(), parser->m_done, 20);
        EXPECT_EQ(parser->m_vValues, expected) << "chunks of " << chunk;
        // The parser uses the source but does not close it, so it goes first and the source is
        // closed separately.
        parser.reset();
        Medium::CloseMedium(source);
    }
}

// ---- MPEG-4 parser ----

TEST(MPEG4VideoStreamFramer, CutsFfmpegStream)
{
    CTestRoot root;
    REQUIRE_FFMPEG(root);
    CBytes stream = MakeM4v();
    ASSERT_GT(stream.size(), 1000u);
    std::vector<CBytes> expected = ExpectedFrames(stream);
    ASSERT_EQ(expected.size(), 12u);   // configuration, group header, ten VOPs

    CParseRun run = ParseStream(stream);
    ASSERT_EQ(Datas(run.frames), expected);

    size_t configSize = FirstGroupOrVop(stream);
    EXPECT_EQ(run.config, CBytes(stream.begin(), stream.begin() + configSize));
    // The byte after the sequence start code that opens the stream.
    EXPECT_EQ(run.profileAndLevel, stream[4]);
    EXPECT_EQ(run.frameRate, 25.0);   // the VOL's ticks per second

    int64_t start = Us(run.frames[0].pts);
    int vop = 0;
    for (const CGotFrame& f : run.frames) {
        EXPECT_EQ(f.truncated, 0u);
        // Only a VOP completes a picture; the configuration and the group header must leave the
        // flag unset.
        EXPECT_EQ(f.pictureEnd, IsVop(f.data));
        if (IsVop(f.data)) {
            EXPECT_EQ(Us(f.pts) - start, vop * 40000) << "VOP " << vop;
            ++vop;
        } else {
            // Headers in front of the first VOP share its time, which is the start of the
            // timeline.
            EXPECT_EQ(Us(f.pts), start);
        }
    }
    EXPECT_EQ(vop, 10);
}

TEST(MPEG4VideoStreamFramer, SameFramesWhateverTheInputChunks)
{
    CBytes stream = Cat({Config(), GovUnit(0, 0, 0)});
    // Payloads grow from 50 to 1700 bytes, so frame boundaries fall at different places within the
    // chunks.
    for (unsigned i = 0; i < 12; ++i) stream = Cat({stream, Vop(i, 50 + 150 * i, i == 0 ? 0 : 1)});
    stream = Cat({stream, StartCode(0xB1)});
    std::vector<CBytes> expected = ExpectedFrames(stream);
    // The configuration, the group header, twelve VOPs and the end code.
    ASSERT_EQ(expected.size(), 15u);

    // Chunks of 1, 3 and 7 bytes split start codes between reads, and 150000 exceeds the whole
    // stream. The last case has a source that states a frame size limit.
    struct {
        unsigned chunk;
        bool synchronous;
        unsigned frameSizeLimit;
    } cases[] = {{1, false, 0}, {3, true, 0}, {7, false, 0}, {4096, false, 0}, {4096, true, 0},
                 {150000, false, 0}, {1000, false, 60000}};
    for (const auto& c : cases) {
        CParseOptions o;
        o.chunkSize = c.chunk;
        o.synchronous = c.synchronous;
        o.frameSizeLimit = c.frameSizeLimit;
        CParseRun run = ParseStream(stream, o);
        EXPECT_EQ(Datas(run.frames), expected) << "chunks of " << c.chunk << (c.synchronous ? " at once" : "");
        // The group header must not become part of the configuration.
        EXPECT_EQ(run.config, Config());
    }
}

TEST(MPEG4VideoStreamFramer, TimesFromGroupsAndModuloTimeBase)
{
    CVolFields vol;
    // One tick per VOP at 25 ticks per second gives the framer a known duration for each picture.
    vol.resolution = 25;
    vol.fixedRate = true;
    vol.fixedIncrement = 1;
    CVopFields nextSecond;
    nextSecond.codingType = 1;
    // One full second is added to the time base, and increment 0 puts this VOP exactly at 1
    // second.
    nextSecond.modulo = 1;
    nextSecond.increment = 0;
    CVopFields bVop;
    bVop.codingType = 2;
    bVop.increment = 20;   // counted from the I/P VOP before the last one: second 0
    CBytes stream = Cat({Config(3, vol), GovUnit(1, 2, 10), Vop(0), Vop(1, 200, 1), VopUnit(nextSecond),
                         VopUnit(bVop), GovUnit(1, 2, 12), Vop(4), StartCode(0xB1)});
    CParseRun run = ParseStream(stream);
    std::vector<CBytes> expected = ExpectedFrames(stream);
    ASSERT_EQ(Datas(run.frames), expected);
    EXPECT_EQ(run.profileAndLevel, 3);

    int64_t start = Us(run.frames[0].pts);
    std::vector<int64_t> offsets;
    // The B VOP comes after the one at 1 second but lies at 20 * 40 = 800 ms, so times may go
    // back. The second group starts 2 seconds after the first, its VOP with increment 4 is 160 ms
    // later, and the end code keeps that VOP's time.
    for (const CGotFrame& f : run.frames) offsets.push_back(Us(f.pts) - start);
    // config, group 1:02:10, I 0, P 1, P +1 s, B 20, group 1:02:12, I 4, end
    std::vector<int64_t> want = {0, 0, 0, 40000, 1000000, 800000, 2000000, 2160000, 2160000};
    EXPECT_EQ(offsets, want);
    for (size_t i = 0; i < run.frames.size(); ++i) {
        // A fixed VOP rate of one tick at 25 ticks per second: 40 ms per VOP.
        EXPECT_EQ(run.frames[i].duration, IsVop(run.frames[i].data) ? 40000u : 0u) << i;
    }
    // The end-of-sequence code is a frame of its own.
    EXPECT_EQ(run.frames.back().data, StartCode(0xB1));
}

TEST(MPEG4VideoStreamFramer, DropsWhatPrecedesTheSequence)
{
    // The junk contains a VOP start code on purpose: without a sequence header before it, it must
    // not start a frame.
    CBytes junk = {0x12, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0xB6, 0x33, 0x44};
    CBytes body = Cat({Config(), Vop(0), Vop(1)});
    // Chunks of three bytes make the search for the sequence header run across several reads.
    CParseRun run = ParseStream(Cat({junk, body}), CParseOptions{3, false, 300000, 0, 0});
    EXPECT_EQ(Datas(run.frames), ExpectedFrames(body));
}

TEST(MPEG4VideoStreamFramer, FrameLargerThanTheReaderCountsTruncatedBytes)
{
    CBytes stream = Cat({Config(), Vop(0, 5000), Vop(1, 300)});
    CParseOptions o;
    o.readBuffer = 1000;
    CParseRun run = ParseStream(stream, o);
    std::vector<CBytes> expected = ExpectedFrames(stream);
    ASSERT_EQ(run.frames.size(), 3u);
    EXPECT_EQ(run.frames[0].data, expected[0]);
    EXPECT_EQ(run.frames[1].data, CBytes(expected[1].begin(), expected[1].begin() + 1000));
    // The VOP is 6 + 5000 = 5006 bytes, so 4006 do not fit. They are counted and dropped, and the
    // next read starts at the next VOP.
    EXPECT_EQ(run.frames[1].truncated, expected[1].size() - 1000);
    EXPECT_EQ(run.frames[2].data, expected[2]);
    EXPECT_EQ(run.frames[2].truncated, 0u);
}

TEST(MPEG4VideoStreamFramer, FrameLargerThanABankIsDroppedNotFatal)
{
    // Before: a VOP larger than a parser bank wrote its message and ended the process.
    CBytes stream = Cat({Config(), GovUnit(0, 0, 0), Vop(0), Vop(1, 200000), Vop(2), Vop(3)});
    std::vector<CBytes> expected = ExpectedFrames(stream);
    // The configuration, the group header and four VOPs, of which the one at index 3 is too large.
    ASSERT_EQ(expected.size(), 6u);

    // The oversized VOP arrives once in many small reads and once in reads as large as the bank,
    // so both ways of filling up are covered.
    for (unsigned chunk : {4096u, 150000u}) {
        testing::internal::CaptureStderr();
        CParseRun run = ParseStream(stream, CParseOptions{chunk, false, 300000, 0, 0});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("StreamParser internal error ("), std::string::npos) << err;
        EXPECT_NE(err.find("+ 4 > 150000)\n"), std::string::npos) << err;

        // The parse goes on at the next VOP; its time is that VOP's own.
        std::vector<CBytes> want = {expected[0], expected[1], expected[2], expected[4], expected[5]};
        ASSERT_EQ(Datas(run.frames), want) << "chunks of " << chunk;
        int64_t start = Us(run.frames[0].pts);
        // The dropped VOP still leaves its gap in time: the next one has increment 2, so 80 ms and
        // not 40.
        EXPECT_EQ(Us(run.frames[3].pts) - start, 80000);
        EXPECT_EQ(Us(run.frames[4].pts) - start, 120000);
    }
}

TEST(MPEG4VideoStreamFramer, ReadLargerThanTheBankCountsOnlyWhatFits)
{
    CBytes stream = Cat({Config(), GovUnit(0, 0, 0)});
    // Twenty VOPs of 10006 bytes each, so the stream is longer than one bank while each frame fits
    // easily.
    for (unsigned i = 0; i < 20; ++i) stream = Cat({stream, Vop(i, 10000)});
    ASSERT_GT(stream.size(), 150000u + 100);

    testing::internal::CaptureStderr();
    // The first read fills the bank's 150000 bytes but reports 150100.
    CParseRun run = ParseStream(stream, CParseOptions{150000, false, 300000, 0, 100});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("StreamParser::afterGettingBytes() warning: read 150100 bytes; expected no more than "
                       "150000\n"),
              std::string::npos)
        << err;
    // The 100 bytes that were never written must not be parsed, so every frame still comes out
    // whole and none is lost.
    EXPECT_EQ(Datas(run.frames), ExpectedFrames(stream));
}

TEST(MPEG4VideoStreamFramer, Warnings)
{
    // Type, 26 ones, the ending 0 and the marker take 30 bits, which leaves 2 of the 32 for an
    // increment that needs 5.
    CVopFields longModulo;
    longModulo.modulo = 26;   // the increment no longer fits the 32 bits
    CVopFields noMarker;
    noMarker.marker = 0;
    CVolFields noMarker1, noMarker2, zeroResolution;
    noMarker1.marker1 = 0;
    noMarker2.marker2 = 0;
    zeroResolution.resolution = 0;
    // Each case holds a stream with one irregularity, the exact message expected for it, and the
    // number of frames that still have to come out.
    struct {
        const char* name;
        CBytes stream;
        std::string message;
        size_t frames;
    } cases[] = {
        {"short video header",
         Cat({VosUnit(), VoUnit(), CBytes{0x00, 0x00, 0x80, 0x02, 0x0A, 0x55}, Config(), Vop(0)}),
         "MPEG4VideoStreamParser::parseVideoObjectLayer(): This appears to be a 'short video header', which we "
         "current don't support\n",
         2},
        {"visual object type", Cat({VosUnit(), VoUnit(2), VolUnit(), Vop(0)}),
         "MPEG4VideoStreamParser::parseVisualObject(): Warning: We don't handle visual_object_type 2\n", 2},
        {"VOP marker", Cat({Config(), VopUnit(noMarker)}),
         "MPEG4VideoStreamParser::parseVideoObjectPlane(): marker bit not set!\n", 2},
        {"long modulo_time_base", Cat({Config(), VopUnit(longModulo)}),
         "MPEG4VideoStreamParser::parseVideoObjectPlane(): 32-bits are not enough to get \"vop_time_increment\"!\n",
         2},
        {"unexpected code", Cat({Config(), Vop(0), StartCode(0xB2), CBytes{0x41, 0x42}, Vop(1)}),
         "MPEG4VideoStreamParser::parseVideoObjectPlane(): Saw unexpected code 0x000001b2\n", 3},
        {"VOL marker 1", Cat({VosUnit(), VoUnit(), VolUnit(noMarker1), Vop(0)}),
         "MPEG4VideoStreamParser::analyzeVOLHeader(): marker_bit 1 not set!\n", 2},
        {"VOL marker 2", Cat({VosUnit(), VoUnit(), VolUnit(noMarker2), Vop(0)}),
         "MPEG4VideoStreamParser::analyzeVOLHeader(): marker_bit 2 not set!\n", 2},
        {"zero resolution", Cat({VosUnit(), VoUnit(), VolUnit(zeroResolution), Vop(0)}),
         "MPEG4VideoStreamParser::analyzeVOLHeader(): vop_time_increment_resolution is zero!\n", 2},
        {"short VOL", Cat({VosUnit(), VoUnit(), CBytes{0, 0, 1, 0x20, 0x00}, Vop(0)}),
         "Not enough bits in VOL header: 40/8 >= 5\n", 2},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        CParseRun run = ParseStream(c.stream);
        std::string err = testing::internal::GetCapturedStderr();
        // The whole of the captured output is compared, so a second or repeated message fails the
        // case as well.
        EXPECT_EQ(err, c.message) << c.name;
        EXPECT_EQ(run.frames.size(), c.frames) << c.name;
        if (!run.frames.empty()) {
            // A warning must not stop the parse: the last frame is still a VOP and still marks the
            // end of a picture.
            EXPECT_TRUE(IsVop(run.frames.back().data)) << c.name;
            EXPECT_TRUE(run.frames.back().pictureEnd) << c.name;
        }
    }
}

TEST(MPEG4VideoStreamFramer, FlushResumesAtTheNextStartCode)
{
    CBytes stream = Config();
    // Each VOP takes several 1000-byte reads, so at the flush the parser is likely to be in the
    // middle of one.
    for (unsigned i = 0; i < 10; ++i) stream = Cat({stream, Vop(i, 3000)});
    std::vector<CBytes> expected = ExpectedFrames(stream);

    CEngine<> engine;
    auto* source = new CByteSource(engine.Env(), stream, 1000);
    MPEG4VideoStreamFramer* framer = MPEG4VideoStreamFramer::createNew(engine.Env(), source);
    CFrameReader reader(framer, 300000);
    reader.m_onFrame = [framer](CFrameReader& r) {
        // Called from the delivery of the third frame, before the reader asks for the fourth.
        if (r.m_vFrames.size() == 3) framer->Flush();
        return true;
    };
    reader.Next();
    RunUntil(engine.Env(), reader.m_done, 20);
    std::vector<CBytes> got = Datas(reader.m_vFrames);
    // What was buffered is gone; then whole VOPs again, to the end.
    ASSERT_GT(got.size(), 3u);
    // Fewer frames than expected proves that the flush really discarded something; more than three
    // proves that the parse went on.
    ASSERT_LT(got.size(), expected.size());
    EXPECT_EQ(std::vector<CBytes>(got.begin(), got.begin() + 3),
              std::vector<CBytes>(expected.begin(), expected.begin() + 3));
    // How many VOPs are lost is left open. Whatever follows the flush has to equal the same number
    // of frames at the end of the stream, so a partial frame would fail.
    std::vector<CBytes> tail(expected.end() - (got.size() - 3), expected.end());
    EXPECT_EQ(std::vector<CBytes>(got.begin() + 3, got.end()), tail);
    Medium::CloseMedium(framer);
}

// ---- MPEG-4 RTP sink ----

TEST(MPEG4ESVideoRTPSink, AnnouncesConfigAndMarksPictureEnds)
{
    CTestRoot root;
    REQUIRE_FFMPEG(root);
    CBytes stream = MakeM4v();
    std::vector<CBytes> frames = ExpectedFrames(stream);
    ASSERT_EQ(frames.size(), 12u);

    CSinkBench bench;
    auto* source = new CByteSource(bench.engine.Env(), stream, 4096);
    MPEG4VideoStreamFramer* framer = MPEG4VideoStreamFramer::createNew(bench.engine.Env(), source);
    auto* sink = MPEG4ESVideoRTPSink::createNew(bench.engine.Env(), bench.gs, 96, 90000);
    // The caller owns the returned array, so it is held in a unique_ptr. The line from
    // ExtraSdpLine() further down is not freed here.
    std::unique_ptr<char[]> rtpmap(sink->RtpMapLine());
    EXPECT_STREQ(rtpmap.get(), "a=rtpmap:96 MP4V-ES/90000\r\n");
    EXPECT_STREQ(sink->SdpMediaKind(), "video");
    EXPECT_EQ(sink->ExtraSdpLine(), nullptr);   // no source yet

    ASSERT_TRUE(sink->startPlaying(*framer, CSinkBench::PlayedS, &bench.done)) << bench.engine.Env().ResultText();
    EXPECT_EQ(sink->ExtraSdpLine(), nullptr);   // the configuration is not parsed yet
    unsigned n = 0;
    // Steps until the configuration has just been parsed, so that the SDP line is checked while
    // the stream is still playing. The bound turns a framer that never gets there into a failure
    // instead of a hang.
    for (int step = 0; step < 10000 && framer->ConfigBytes(n) == nullptr; ++step) bench.engine.Scheduler().SingleStep();
    ASSERT_NE(framer->ConfigBytes(n), nullptr);
    std::string fmtp = "a=fmtp:96 profile-level-id=" + std::to_string(stream[4]) + ";config=";
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < FirstGroupOrVop(stream); ++i) {
        // Two upper-case digits for each byte, high half first, for everything before the first
        // group or VOP.
        fmtp += hex[stream[i] >> 4];
        fmtp += hex[stream[i] & 15];
    }
    fmtp += "\r\n";
    const char* line = sink->ExtraSdpLine();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), fmtp);

    RunUntil(bench.engine.Env(), bench.done, 20);
    // Read only after playing has ended, so the datagrams wait in the receiving socket until then.
    std::vector<CRtpPacket> packets;
    for (const CBytes& b : DrainDatagrams(bench.rx.Fd())) packets.push_back(ParseRtp(b));

    // The packets carry the stream unchanged; header frames share the first
    // packet with the first VOP; a VOP ends its last packet, which carries
    // the marker; every packet of a VOP has its time.
    std::vector<size_t> vopEnds;
    std::vector<uint32_t> vopTimes;
    // Adds up frame lengths, so that vopEnds holds the position in the stream just after each VOP.
    size_t offset = 0;
    for (const CBytes& f : frames) {
        offset += f.size();
        if (IsVop(f)) vopEnds.push_back(offset);
    }
    CBytes rebuilt;
    size_t vop = 0;
    // The first timestamp need not be 0, so the others are compared by their distance from it.
    uint32_t firstTimestamp = packets.empty() ? 0 : packets[0].timestamp;
    for (size_t i = 0; i < packets.size(); ++i) {
        const CRtpPacket& p = packets[i];
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(p.payloadType, 96);
        // The 12 bytes are the fixed RTP header, which leaves at most 1436 for the payload.
        EXPECT_LE(p.payload.size() + 12, 1448u);
        if (i > 0) {
            // The sum is cut to 16 bits because sequence numbers go from 65535 back to 0.
            EXPECT_EQ((uint16_t)(packets[i - 1].seq + 1), p.seq);
        }
        // A fatal check, because vop is used as an index just below.
        ASSERT_LT(vop, vopEnds.size());
        // A 90000 Hz clock at 25 pictures per second advances 3600 for each VOP. The unsigned
        // subtraction stays right if the timestamp wraps.
        EXPECT_EQ(p.timestamp - firstTimestamp, 3600u * vop) << "packet " << i;
        rebuilt.insert(rebuilt.end(), p.payload.begin(), p.payload.end());
        bool endsVop = rebuilt.size() == vopEnds[vop];
        EXPECT_EQ(p.marker, endsVop) << "packet " << i;
        if (endsVop) ++vop;
        // After a VOP's last packet vop already points to the next one, and past the last VOP the
        // index is held at the final entry.
        EXPECT_LE(rebuilt.size(), vopEnds[std::min(vop, vopEnds.size() - 1)]) << "a packet spans two VOPs";
    }
    EXPECT_EQ(vop, 10u);
    EXPECT_EQ(rebuilt, stream);
    ASSERT_FALSE(packets.empty());
    // Configuration (47 bytes), group header (7) and the first VOP's start code.
    ASSERT_GE(packets[0].payload.size(), 58u);
    EXPECT_EQ(CBytes(packets[0].payload.begin(), packets[0].payload.begin() + 58),
              CBytes(stream.begin(), stream.begin() + 58));

    // The sink goes first because it reads from the framer; it does not close the framer, which is
    // closed separately.
    Medium::CloseMedium(sink);
    Medium::CloseMedium(framer);
}

TEST(MPEG4ESVideoRTPSink, ReadsOnlyFromAnMpeg4Framer)
{
    CEngine<> engine;
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    Groupsock gs(engine.Env(), any, NetPort(0), 255);
    auto* sink = MPEG4ESVideoRTPSink::createNew(engine.Env(), &gs, 97, 90000);
    CTestFrameSource plain(engine.Env());
    // The source is an ordinary framed source but not an MPEG-4 framer, so playing must be refused
    // with a result text and no callback is needed.
    EXPECT_FALSE(sink->startPlaying(plain, nullptr, nullptr));
    EXPECT_STREQ(engine.Env().ResultText(), "MediaSink::startPlaying(): source is not compatible!");
    // Closed while the groupsock it was given is still in scope.
    Medium::CloseMedium(sink);
}

TEST(MPEG4ESVideoRTPSink, MarkerOnlyOnPictureEnds)
{
    // Small frames: the configuration, a group header and three VOPs, one of them fragmented.
    CBytes stream = Cat({Config(), GovUnit(0, 0, 0), Vop(0, 100), Vop(1, 3000), Vop(2, 50)});
    CSinkBench bench;
    auto* source = new CByteSource(bench.engine.Env(), stream, 4096);
    MPEG4VideoStreamFramer* framer = MPEG4VideoStreamFramer::createNew(bench.engine.Env(), source);
    auto* sink = MPEG4ESVideoRTPSink::createNew(bench.engine.Env(), bench.gs, 96, 90000);
    ASSERT_TRUE(sink->startPlaying(*framer, CSinkBench::PlayedS, &bench.done));
    RunUntil(bench.engine.Env(), bench.done, 20);
    std::vector<CRtpPacket> packets;
    for (const CBytes& b : DrainDatagrams(bench.rx.Fd())) packets.push_back(ParseRtp(b));

    std::vector<CBytes> frames = ExpectedFrames(stream);
    // The 27-byte configuration and the 7-byte group header travel with the 106 bytes of VOP 0, so
    // the first packet holds 140 bytes.
    CBytes first = Cat({frames[0], frames[1], frames[2]});
    ASSERT_EQ(packets.size(), 5u);   // headers + VOP 0; VOP 1 in three; VOP 2
    EXPECT_EQ(packets[0].payload, first);
    std::vector<bool> markers;
    for (const CRtpPacket& p : packets) markers.push_back(p.marker);
    // The first packet ends VOP 0, only the third fragment ends VOP 1, and the last packet ends
    // VOP 2.
    EXPECT_EQ(markers, (std::vector<bool>{true, false, false, true, true}));
    // VOP 2 is only 56 bytes and would fit behind the last fragment of VOP 1, but a packet that
    // ends a picture takes nothing more.
    EXPECT_EQ(packets[4].payload, frames[4]);
    CBytes rebuilt;
    for (const CRtpPacket& p : packets) rebuilt.insert(rebuilt.end(), p.payload.begin(), p.payload.end());
    // Equality with the input also shows that the sink adds no bytes of its own to the payloads.
    EXPECT_EQ(rebuilt, stream);
    Medium::CloseMedium(sink);
    Medium::CloseMedium(framer);
}
