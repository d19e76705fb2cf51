// The filter's per-sample work, from framed samples to output pictures.
#include <gtest/gtest.h>

#include <cstring>

#include "DecoderCore.h"
#include "FrameHeader.h"
#include "MediaFixture.h"
#include "PictureScaler.h"
#include "TestRoot.h"
#include "VideoFormat.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Builds a framed sample: a zeroed FrameHeader filled in by byte offset, then the payload. Writing
// bytes rather than struct members also pins the header's layout and byte order.
Bytes Sample(int kind, const Bytes& payload, int flags = 0, int noScaling = 0, uint32_t time = 0,
             const char* caption = "")
{
    Bytes s(sizeof(FrameHeader), 0);
    s[0] = sizeof(FrameHeader);
    s[4] = static_cast<uint8_t>(noScaling);
    s[6] = static_cast<uint8_t>(kind);
    // The kind takes two bytes, low byte first; 0xFF in the upper one extends the sign of a
    // negative kind.
    s[7] = static_cast<uint8_t>(kind < 0 ? 0xFF : 0);
    s[8] = static_cast<uint8_t>(flags);
    for (int i = 0; i < 4; ++i)
        s[12 + i] = static_cast<uint8_t>(time >> (8 * i));
    // The caption is stored as 16-bit units, so each ASCII character fills the low byte and leaves
    // the high one zero. It is cut at 32 characters.
    for (size_t i = 0; caption[i] && i < 32; ++i)
        s[16 + 2 * i] = static_cast<uint8_t>(caption[i]);
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// Stands in for real text drawing and notes what it was asked to paint. It clears the band to the
// same zero pixels every time, so outputs can be compared byte by byte whatever the text was.
class CRecordingPainter : public CBandPainter {
public:
    int PaintBand(const OverlayLayout& l, const char* dateTime, const uint16_t* caption, uint8_t* bits, size_t,
                  BandBits* out) override
    {
        // Only the first character is kept, so captions to be told apart must differ there.
        captions.push_back(caption[0]);
        times.push_back(dateTime);
        std::memset(bits, 0, static_cast<size_t>(l.width) * 4 * l.bandHeight);
        out->bitCount = 32;
        return 1;
    }
    std::vector<uint16_t> captions;
    std::vector<std::string> times;
};

// Feeds samples to one CDecoderCore per test. The core carries its decoder and last picture from
// call to call, so the order of Process calls within a test matters.
class DecoderCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, which needs ffmpeg for its
        // streams.
        if (!media::HaveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_EQ(m_core.Create(), 0);
        m_core.SetInputSize(704, 480);
        // A VideoInfo block with its header at byte 48; 704 pixels of 16 bits give the stride of
        // 1408 bytes that the comparisons use as 704 * 2.
        BitmapInfoHeader h = {40, 704, 480, 1, 16, 0, 0, 0, 0, 0, 0};
        Bytes block(48 + 40, 0);
        std::memcpy(block.data() + 48, &h, sizeof(h));
        ASSERT_EQ(SetOutputFormat(eSubtypeYUY2, eFormatVideoInfo, block.data(), block.size(), &m_core.Output()), 0);
        // A recognisable filler, so bytes the core fails to write show up in a comparison; Yuy2Of
        // starts from the same value.
        m_out.assign(704 * 2 * 480, 0x55);
    }

    // Encodes a fresh stream and returns one entry per picture. On request ffmpeg decodes the same
    // file too, giving reference planes that do not come from the core.
    std::vector<Bytes> Units(int width, int height, int frames, std::vector<media::Planes>* reference = nullptr)
    {
        const std::string path = m_root.Dir() + "/s" + std::to_string(width) + "x" + std::to_string(height);
        EXPECT_TRUE(media::MakeH264(path, width, height, frames, "-profile:v main"));
        if (reference)
            *reference = media::DecodeWithFfmpeg(path, width, height, "yuv420p", height / 2);
        return media::SplitAccessUnits(media::ReadFile(path));
    }

    // m_out and m_sync keep their values between calls, so a test that checks for writing resets
    // m_out first.
    CDecoderCore::EResult Process(const Bytes& sample, bool preroll = false)
    {
        return m_core.Process(sample.data(), sample.size(), preroll, m_out.data(), m_out.size(), &m_painter,
                              &m_sync);
    }

    // The YUY2 bytes of a picture at the output's stride.
    Bytes Yuy2Of(const PictureDesc& pic)
    {
        Bytes out(m_out.size(), 0x55);
        I420ToYUY2(out.data(), 704 * 2, pic, pic.width, pic.height);
        return out;
    }

    // The result points into p, which must outlive it.
    static PictureDesc Desc(media::Planes& p)
    {
        return PictureDesc{p.width, p.height, p.y.data(), p.u.data(), p.v.data(), 0, p.width, p.width / 2,
                           p.width / 2, 0};
    }

    CTestRoot m_root;
    CDecoderCore m_core;
    CRecordingPainter m_painter;
    Bytes m_out;
    bool m_sync = false;
};

TEST_F(DecoderCoreTest, FieldPicturesAreDoubledAndOtherSizesDropped)
{
    std::vector<media::Planes> field;
    const std::vector<Bytes> units = Units(704, 240, 1, &field);
    ASSERT_EQ(Process(Sample(eFrameH264, units[0])), CDecoderCore::eDeliver);
    EXPECT_TRUE(m_sync);
    Bytes scaled(0x480000);
    PictureDesc expected = Desc(field[0]);
    // Rewrites expected to the planes in scaled, so that buffer has to live until the comparison.
    ScalePicture(&expected, scaled.data(), scaled.size(), 704, 480);
    // Makes sure the reference really was doubled from 240 rows; otherwise the next check would
    // compare against a half-filled picture.
    ASSERT_EQ(expected.height, 480);
    EXPECT_EQ(m_out, Yuy2Of(expected));

    std::vector<media::Planes> vga;
    const std::vector<Bytes> other = Units(640, 480, 1, &vga);
    const Bytes before = m_out;
    // 640x480 is not a size the scaler accepts, so with scaling on the sample is dropped and the
    // buffer must keep the previous picture.
    EXPECT_EQ(Process(Sample(eFrameH264, other[0])), CDecoderCore::eDrop);
    EXPECT_EQ(m_out, before);
    // Unscaled it is written as it is, in the output's top left.
    CDecoderCore fresh;
    // A new core has seen no sample yet, so its first one also brings the black fill that the
    // expected bytes below contain.
    ASSERT_EQ(fresh.Create(), 0);
    fresh.SetInputSize(704, 480);
    fresh.Output() = m_core.Output();
    const Bytes sample = Sample(eFrameH264, other[0], 0, 1);
    m_out.assign(m_out.size(), 0x55);
    ASSERT_EQ(fresh.Process(sample.data(), sample.size(), false, m_out.data(), m_out.size(), &m_painter, &m_sync),
              CDecoderCore::eDeliver);
    Bytes unscaled(m_out.size());
    // Black first, then the picture over it: the 64 columns to the right of 640 must stay black.
    FillBlack(unscaled.data(), unscaled.size(), m_core.Output());
    I420ToYUY2(unscaled.data(), 704 * 2, Desc(vga[0]), 640, 480);
    EXPECT_EQ(m_out, unscaled);
}

TEST_F(DecoderCoreTest, RepeatsShowTheLastPictureWithItsCaptionAndTime)
{
    // Before any picture: delivered as it is, black from the first-sample fill.
    ASSERT_EQ(Process(Sample(eFrameRepeat, {})), CDecoderCore::eDeliver);
    EXPECT_FALSE(m_sync);
    Bytes black(m_out.size());
    FillBlack(black.data(), black.size(), m_core.Output());
    EXPECT_EQ(m_out, black);

    const std::vector<Bytes> units = Units(704, 480, 2);
    ASSERT_EQ(Process(Sample(eFrameH264, units[0], kFrameOverlay, 0, 3600, "Gate")), CDecoderCore::eDeliver);
    EXPECT_TRUE(m_sync);
    const Bytes shown = m_out;
    // Cleared so that a match with shown proves the repeat wrote the whole picture again.
    m_out.assign(m_out.size(), 0);
    // The repeat carries its own caption and a time one hour later; the checks below expect both
    // to be ignored in favour of those sent with the picture.
    ASSERT_EQ(Process(Sample(eFrameRepeat, {}, kFrameOverlay, 0, 7200, "Other")), CDecoderCore::eDeliver);
    EXPECT_FALSE(m_sync);
    EXPECT_EQ(m_out, shown);
    ASSERT_EQ(m_painter.captions.size(), 2u);
    EXPECT_EQ(m_painter.captions[1], 'G');
    // Compared with each other and not with a fixed text, so the local time zone does not matter.
    EXPECT_EQ(m_painter.times[1], m_painter.times[0]);

    // A failed decode drops the sample; an unknown kind leaves the buffer.
    EXPECT_EQ(Process(Sample(eFrameJpeg, {0xFF, 0xD8, 0xFF, 0xD9})), CDecoderCore::eDrop);
    // The black fill belongs to the first sample, long past here, so the sevens must survive.
    m_out.assign(m_out.size(), 7);
    EXPECT_EQ(Process(Sample(5, {1, 2, 3})), CDecoderCore::eDeliver);
    EXPECT_EQ(m_out, Bytes(m_out.size(), 7));
    Bytes broken = Sample(eFrameH264, units[1]);
    // The first two bytes held sizeof(FrameHeader) and now read 0xFFFF.
    broken[0] = 0xFF;
    broken[1] = 0xFF;
    EXPECT_EQ(Process(broken), CDecoderCore::eDrop);
}

TEST_F(DecoderCoreTest, PrerollKeepsTheDecoderReferencesOnly)
{
    const std::vector<Bytes> units = Units(704, 480, 3);
    // A preroll sample is decoded but not shown, and still reports the sync point.
    EXPECT_EQ(Process(Sample(eFrameH264, units[0]), true), CDecoderCore::eDrop);
    EXPECT_TRUE(m_sync);
    EXPECT_TRUE(m_painter.captions.empty());
    // The P picture after it decodes: the IDR went into the decoder.
    ASSERT_EQ(Process(Sample(eFrameH264, units[1])), CDecoderCore::eDeliver);
    // The preroll call left the flag true, so this also shows that it is written anew for each
    // picture.
    EXPECT_FALSE(m_sync);
    // A preroll decode may reuse the planes of the picture shown: a repeat
    // after it leaves the output buffer as it is.
    EXPECT_EQ(Process(Sample(eFrameH264, units[2]), true), CDecoderCore::eDrop);
    m_out.assign(m_out.size(), 7);
    EXPECT_EQ(Process(Sample(eFrameRepeat, {})), CDecoderCore::eDeliver);
    EXPECT_EQ(m_out, Bytes(m_out.size(), 7));
    // A preroll sample of another kind is not decoded at all.
    EXPECT_EQ(Process(Sample(eFrameJpeg, {1, 2, 3}), true), CDecoderCore::eDrop);
}

} // namespace
