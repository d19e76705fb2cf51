/*
 * Checks the overlay code from its layout to the finished picture, by exact numbers. Layout, time
 * text and row packing are tested on their own; ComposeOverlay is then run with CBlockPainter,
 * which paints plain blocks instead of text, so no font or screen is needed. Each compose test
 * starts from a descriptor of its own Picture and looks at both the return value and where the
 * descriptor points afterwards, since success moves it into the work buffer and failure must leave
 * it alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Overlay.h"
#include "PixelConvert.h"

namespace {

typedef std::vector<uint8_t> Bytes;

TEST(OverlayLayout, LineHeightFromThePictureHeight)
{
    // All six cases fit height / 22, rounded down to an even number and held to 16..64: 1080 / 22
    // = 49 gives 48, and 240 / 22 = 10 is raised to 16. The band is two lines plus three gaps of 2
    // rows, so 48 gives 102.
    const struct {
        int height, line, band;
    } cases[] = {{480, 20, 46}, {240, 16, 38}, {1080, 48, 102}, {1408, 64, 134}, {2160, 64, 134}, {576, 26, 58}};
    for (const auto& c : cases) {
        const OverlayLayout l = LayOutOverlay(704, c.height);
        EXPECT_EQ(l.lineHeight, c.line) << c.height;
        EXPECT_EQ(l.bandHeight, c.band) << c.height;
    }
    const OverlayLayout l = LayOutOverlay(704, 480);
    EXPECT_EQ(l.caption.left, 3);
    EXPECT_EQ(l.caption.top, 2);
    EXPECT_EQ(l.caption.right, 701);
    EXPECT_EQ(l.caption.bottom, 22);
    EXPECT_EQ(l.dateTime.top, 24);
    EXPECT_EQ(l.dateTime.bottom, 44);
}

TEST(OverlayLayout, DateAndTimeInLocalTime)
{
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // POSIX writes the offset west of Greenwich, so JST-9 is nine hours ahead of UTC.
    setenv("TZ", "JST-9", 1);
    tzset();
    char text[130];
    EXPECT_EQ(FormatFrameTime(0, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "1970.01.01 09:00:00");
    // The largest 32-bit time must be taken as unsigned; read as -1 it would fall in 1970.
    EXPECT_EQ(FormatFrameTime(0xFFFFFFFFu, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "2106.02.07 15:28:15");
    // The text needs 19 characters and a terminator, so 10 bytes are refused.
    EXPECT_EQ(FormatFrameTime(0, text, 10), -1);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(OverlayBand, ReadBackFormatsBecomePackedBgr)
{
    EXPECT_EQ(RoundBitCount(1), 8);
    EXPECT_EQ(RoundBitCount(15), 16);
    EXPECT_EQ(RoundBitCount(24), 24);
    EXPECT_EQ(RoundBitCount(30), 32);

    // Two rows of three pixels; 24-bit rows are padded to 12 bytes.
    Bytes bits32 = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0};
    // Packing works in place: each 12-byte row shrinks to 9 bytes of pixels, and the second row
    // still starts at byte 12.
    ASSERT_EQ(PackBandRows(bits32.data(), 3, 2, BandBits{32, nullptr}), 0);
    EXPECT_EQ(Bytes(bits32.begin(), bits32.begin() + 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Bytes(bits32.begin() + 12, bits32.begin() + 21), (Bytes{10, 11, 12, 13, 14, 15, 16, 17, 18}));

    // 5-6-5: white, pure red, pure green; rows of 8 bytes.
    Bytes bits16(24, 0);
    // Source rows take 8 bytes but packed rows take 12, so the buffer has the 24 bytes of the
    // result. Components are shifted up without filling the low bits: 31 becomes 0xF8 and 63
    // becomes 0xFC.
    const uint16_t px[3] = {0xFFFF, 0xF800, 0x07E0};
    for (int i = 0; i < 3; ++i) {
        bits16[2 * i] = static_cast<uint8_t>(px[i]);
        bits16[2 * i + 1] = static_cast<uint8_t>(px[i] >> 8);
    }
    ASSERT_EQ(PackBandRows(bits16.data(), 3, 2, BandBits{16, nullptr}), 0);
    EXPECT_EQ(Bytes(bits16.begin(), bits16.begin() + 9), (Bytes{0xF8, 0xFC, 0xF8, 0, 0, 0xF8, 0, 0xFC, 0}));

    // Table entries are four bytes in blue, green, red order, so index 7 starts at byte 28. An
    // 8-bit band without a table is an error.
    uint8_t table[256 * 4] = {};
    table[4 * 7 + 0] = 0x11;
    table[4 * 7 + 1] = 0x22;
    table[4 * 7 + 2] = 0x33;
    Bytes bits8(24, 0);
    bits8[1] = 7;
    ASSERT_EQ(PackBandRows(bits8.data(), 3, 2, BandBits{8, table}), 0);
    EXPECT_EQ(Bytes(bits8.begin(), bits8.begin() + 6), (Bytes{0, 0, 0, 0x11, 0x22, 0x33}));
    EXPECT_EQ(PackBandRows(bits8.data(), 3, 2, BandBits{8, nullptr}), -1);
}

// Draws like the filter's painter would: a black band, a white block with a
// dark shadow in the caption line, a white block in the date/time line.
class CBlockPainter : public CBandPainter {
public:
    int PaintBand(const OverlayLayout& l, const char* dateTime, const uint16_t* caption, uint8_t* bits,
                  size_t capacity, BandBits* out) override
    {
        calls++;
        lastDateTime = dateTime;
        lastCaption = caption[0];
        if (fail)
            return 0;
        const int stride = l.width * 4;
        if (static_cast<size_t>(stride) * l.bandHeight > capacity)
            return 0;
        std::memset(bits, 0, static_cast<size_t>(stride) * l.bandHeight);
        if (caption[0]) {
            // The shadow covers columns 8 to 23 and the text then overwrites 8 to 15, which leaves
            // 16 to 23 as visible shadow.
            Block(bits, l, 8, 8, 16, 8, 0x05);          // shadow
            Block(bits, l, 8, 8, 8, 8, 0xFF);           // text
        }
        Block(bits, l, 8, l.dateTime.top + 2, 8, 4, 0xFF);
        out->bitCount = 32;
        out->colourTable = nullptr;
        return 1;
    }

    // Band rows counted from the top; the bitmap is bottom-up.
    static void Block(uint8_t* bits, const OverlayLayout& l, int x, int top, int w, int h, uint8_t value)
    {
        for (int r = top; r < top + h; ++r)
            for (int c = x; c < x + w; ++c)
                std::memset(bits + static_cast<size_t>(l.bandHeight - 1 - r) * l.width * 4 + 4 * c, value, 3);
    }

    int calls = 0;
    bool fail = false;
    std::string lastDateTime;
    uint16_t lastCaption = 0;
};

// The luma runs through 60..66 and shifts by one each 64-pixel row, so a copy displaced by a row
// shows up. The descriptor points into this object's own vectors, so the object must outlive it.
struct Picture {
    Picture(int w, int h) : y(static_cast<size_t>(w) * h), u(y.size() / 4, 90), v(y.size() / 4, 200)
    {
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<uint8_t>(60 + i % 7);
        desc = {w, h, y.data(), u.data(), v.data(), 0, w, w / 2, w / 2, 0};
    }
    Bytes y, u, v;
    PictureDesc desc;
};

TEST(ComposeOverlay, KeysTheBandIntoACopy)
{
    Picture pic(64, 240);
    Bytes work(0x58C000);
    CBlockPainter painter;
    const uint16_t caption[33] = {'C', 'a', 'm', 0};
    PictureDesc out = pic.desc;
    ASSERT_EQ(ComposeOverlay(&out, work.data(), work.size(), 64, 240, &painter, 0, caption), 1);
    // The result lies in the work buffer, which keeps the source picture unchanged.
    EXPECT_EQ(out.y, work.data() + kOverlayCopyOffset);
    EXPECT_EQ(out.yStride, 64);
    EXPECT_EQ(out.uStride, 32);

    auto Y = [&](int x, int r) { return out.y[r * out.yStride + x]; };
    auto U = [&](int x, int r) { return out.u[r / 2 * out.uStride + x / 2]; };
    // Text white, shadow luma 20, elsewhere the picture with its chroma.
    EXPECT_EQ(Y(8, 8), 235);
    EXPECT_EQ(Y(20, 10), 20);
    EXPECT_EQ(U(8, 8), 128);
    // Black band pixels are treated as see-through, for luma and chroma alike.
    EXPECT_EQ(Y(40, 8), pic.desc.y[8 * 64 + 40]);
    EXPECT_EQ(U(40, 8), 90);
    // Date/time strip at the bottom: band row h + 6 is picture row 240 - 18 + 2.
    const int h = 16;
    // The painted block fills band rows 22 to 25, which land on picture rows 224 to 227; this
    // reads row 226.
    EXPECT_EQ(Y(8, 240 - h - 2 + 4), 235);
    EXPECT_EQ(Y(40, 239), pic.desc.y[239 * 64 + 40]);
    // Rows between the strips are a plain copy.
    for (int r = h + 4; r < 240 - h - 2; ++r)
        ASSERT_EQ(0, std::memcmp(out.y + r * 64, pic.desc.y + r * 64, 64)) << r;
    for (int r = (h + 4) / 2; r < (240 - h - 2) / 2; ++r)
        ASSERT_EQ(0, std::memcmp(out.v + r * 32, pic.desc.v + r * 32, 32)) << r;
    EXPECT_EQ(out.v[4 * 32 + 4], 128);
}

TEST(ComposeOverlay, EmptyCaptionAndFailures)
{
    Picture pic(64, 240);
    Bytes work(0x58C000);
    CBlockPainter painter;
    const uint16_t empty[33] = {};
    PictureDesc out = pic.desc;
    ASSERT_EQ(ComposeOverlay(&out, work.data(), work.size(), 64, 240, &painter, 0, empty), 1);
    // With no caption the upper strip is all black, so its 20 rows must equal the source.
    for (int r = 0; r < 16 + 4; ++r)
        ASSERT_EQ(0, std::memcmp(out.y + r * 64, pic.desc.y + r * 64, 64)) << r;

    painter.fail = true;
    out = pic.desc;
    EXPECT_EQ(ComposeOverlay(&out, work.data(), work.size(), 64, 240, &painter, 0, empty), 0);
    EXPECT_EQ(out.y, pic.desc.y);
    // Work buffer too small for the copy, or a picture lower than the band.
    painter.fail = false;
    EXPECT_EQ(ComposeOverlay(&out, work.data(), kOverlayCopyOffset + 100, 64, 240, &painter, 0, empty), 0);
    EXPECT_EQ(ComposeOverlay(&out, work.data(), work.size(), 64, 30, &painter, 0, empty), 0);
    EXPECT_EQ(out.y, pic.desc.y);

    // A picture smaller than the input size is composed onto black.
    Picture smallPic(32, 120);
    out = smallPic.desc;
    // Rows 100 and 200 lie between the strips, so they show the copy alone: source at column 10,
    // black at column 50 and below row 119.
    ASSERT_EQ(ComposeOverlay(&out, work.data(), work.size(), 64, 240, &painter, 0, empty), 1);
    EXPECT_EQ(out.y[100 * 64 + 10], smallPic.desc.y[100 * 32 + 10]);
    EXPECT_EQ(out.y[100 * 64 + 50], 16);
    EXPECT_EQ(out.y[200 * 64 + 10], 16);
}

} // namespace
