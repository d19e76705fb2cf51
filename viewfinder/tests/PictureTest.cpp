// Scaling, colour conversion, output formats and the overlay, by exact values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Overlay.h"
#include "PictureScaler.h"
#include "PixelConvert.h"
#include "VideoFormat.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The first argument is taken by value, so the caller's buffer stays as it was.
Bytes Cat(Bytes a, const Bytes& b, const Bytes& c)
{
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// A 4:2:0 picture in buffers of its own.
struct Picture {
    // The descriptor borrows the three vectors, so a Picture must stay alive and unmoved while its
    // desc is in use.
    Picture(int w, int h, uint8_t y, uint8_t u, uint8_t v)
        : luma(static_cast<size_t>(w) * h, y), cb(static_cast<size_t>(w / 2) * (h / 2), u),
          cr(static_cast<size_t>(w / 2) * (h / 2), v)
    {
        desc.width = w;
        desc.height = h;
        desc.y = luma.data();
        desc.u = cb.data();
        desc.v = cr.data();
        desc.yStride = w;
        desc.uStride = w / 2;
        desc.vStride = w / 2;
    }
    uint8_t& Y(int x, int r) { return luma[static_cast<size_t>(r) * desc.width + x]; }

    Bytes luma, cb, cr;
    PictureDesc desc = {};
};

// The row is widened before the multiplication, which also keeps the sum right for a negative
// stride.
uint8_t At(const PictureDesc& p, int plane, int x, int r)
{
    const uint8_t* base = plane == 0 ? p.y : plane == 1 ? p.u : p.v;
    const int stride = plane == 0 ? p.yStride : plane == 1 ? p.uStride : p.vStride;
    return base[static_cast<ptrdiff_t>(r) * stride + x];
}

TEST(ScalePicture, SizesOfTheDisplay)
{
    // The cases cover doubling both ways (352x288), doubling of lines only (720x240), widening by
    // 3:2 (1280x720 to 1920x1080) and sizes that already match the input.
    struct Case {
        int w, h, inputWidth, inputHeight, outW, outH;
    } cases[] = {
        {352, 288, 704, 576, 704, 576},    {360, 240, 720, 480, 720, 480},
        {720, 240, 720, 480, 720, 480},    {704, 288, 704, 576, 704, 576},
        {1280, 720, 1920, 1080, 1920, 1080}, {1280, 720, 1280, 720, 1280, 720},
        {704, 480, 704, 480, 704, 480},    {1920, 1080, 1920, 1080, 1920, 1080},
    };
    // The largest result, 1920x1080 in 4:2:0, needs 3110400 bytes; this buffer holds 4718592.
    std::vector<uint8_t> buffer(0x480000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Picture pic(c.w, c.h, 128, 128, 128);
        ScalePicture(&pic.desc, buffer.data(), buffer.size(), c.inputWidth, c.inputHeight);
        EXPECT_EQ(pic.desc.width, c.outW);
        EXPECT_EQ(pic.desc.height, c.outH);
        // Flat grey stays grey through line doubling and up-sampling.
        if (c.w != 1280 || c.inputWidth == 1280) {
            // Widening from 1280 to 1920 is left out because its rounding turns 128 into 127; the
            // next test pins that value.
            for (int plane = 0; plane < 3; ++plane)
                EXPECT_EQ(At(pic.desc, plane, c.outW / 2 - 1, c.outH / 2 - 1), 128);
        }
    }
    // Width and height are judged together: 704 passes with 240 and is refused with 1088.
    EXPECT_TRUE(IsAcceptedSize(704, 240));
    EXPECT_TRUE(IsAcceptedSize(1920, 1072));
    EXPECT_FALSE(IsAcceptedSize(640, 480));
    EXPECT_FALSE(IsAcceptedSize(704, 1088));
}

TEST(ScalePicture, WideningTakesThirtySixthsAsTimes455Over16384)
{
    std::vector<uint8_t> buffer(0x480000);
    // A flat area sums to 36 times its value in both directions together. For 255 that is 9180 *
    // 455 = 4176900, and the shift by 14 gives 254. The factor is slightly under 1/36, so flat 36
    // becomes 35 and no result can overflow a byte.
    struct Case {
        uint8_t flat, expected;
    } cases[] = {{255, 254}, {128, 127}, {36, 35}, {0, 0}};
    for (const Case& c : cases) {
        Picture pic(1280, 720, c.flat, c.flat, c.flat);
        ScalePicture(&pic.desc, buffer.data(), buffer.size(), 1920, 1080);
        ASSERT_EQ(pic.desc.width, 1920);
        EXPECT_EQ(At(pic.desc, 0, 0, 0), c.expected);
        EXPECT_EQ(At(pic.desc, 0, 1919, 1079), c.expected);
        EXPECT_EQ(At(pic.desc, 2, 959, 539), c.expected);
        // The planes follow each other without gaps: 1920 * 1080 = 2073600 bytes of luma, then 960
        // * 540 = 518400 of U.
        EXPECT_EQ(pic.desc.u - pic.desc.y, 2073600);
        EXPECT_EQ(pic.desc.v - pic.desc.y, 2592000);
    }
}

TEST(Scalers, ExactValues)
{
    // Two samples, two rows: [0 72] over [36 108].
    const uint8_t src[4] = {0, 72, 36, 108};
    uint8_t out[6 * 6] = {};
    // Odd output rows are the mean of their neighbours, (0 + 36) / 2 = 18. The last source row has
    // none below it and is repeated.
    DoubleLines(src, 2, 2, 2, out, 2);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0, 72, 18, 90, 36, 108, 36, 108}));

    // The same averaging is applied across as well: 0 and 72 give 36 between them, and the last
    // column and row are repeated.
    Upsample2x(src, 2, 2, 2, out, 4);
    EXPECT_EQ(Bytes(out, out + 16), (Bytes{0, 36, 72, 72, 18, 54, 90, 90, 36, 72, 108, 108, 36, 72, 108, 108}));

    // Horizontal sums (5a+b, a+5b, 3b+3c) per row, then rows (5A+B, A+5B,
    // 3B+3C), x 455 >> 14; the last pair repeats its second sample and row.
    Scale1280To1920(src, 2, 2, 2, out, 3, 3);
    // Row A sums: 72, 360, 432; row B: 288, 576, 648.
    // Output row 0: (5*72+288, 5*360+576, 5*432+648) = 648, 2376, 2808.
    // Output row 1: (72+5*288, 360+5*576, 432+5*648) = 1512, 3240, 3672.
    // Output row 2: 3*(B+B) = 1728, 3456, 3888.
    const uint8_t expected[9] = {17, 65, 77, 41, 89, 101, 47, 95, 107};
    EXPECT_EQ(Bytes(out, out + 9), Bytes(expected, expected + 9));
}

TEST(ColourConversion, Rgb32AndYuy2Values)
{
    // Luma 235 gives 253 and not 255, and only brighter input reaches 255. The last two cases
    // drive components out of range, so they show the clamping at both ends.
    struct Case {
        uint8_t y, u, v;
        uint8_t b, g, r;
    } cases[] = {
        {16, 128, 128, 0, 0, 0},     {235, 128, 128, 253, 253, 253}, {255, 128, 128, 255, 255, 255},
        {81, 90, 240, 0, 0, 253},    {0, 0, 0, 0, 135, 0},           {255, 255, 255, 255, 123, 255},
    };
    for (const Case& c : cases) {
        Picture pic(16, 2, c.y, c.u, c.v);
        uint8_t narrow[16 * 4 * 2];
        uint8_t wide[16 * 4 * 2];
        I420ToRGB32(narrow, 64, pic.desc, 16, 2, false);
        I420ToRGB32Wide(wide, 64, pic.desc, 16, 2, false);
        EXPECT_EQ(Bytes(narrow, narrow + 4), (Bytes{c.b, c.g, c.r, 0})) << int(c.y);
        // Both routines must agree on the whole buffer, the zero fourth byte of each pixel
        // included, so that either can stand in for the other.
        EXPECT_EQ(Bytes(narrow, narrow + sizeof(narrow)), Bytes(wide, wide + sizeof(wide)));
    }
    Picture pic(8, 2, 16, 128, 128);
    uint8_t yuy2[16 * 2];
    I420ToYUY2(yuy2, 16, pic.desc, 8, 2);
    // Two pixels share four bytes in the order Y, U, Y, V.
    EXPECT_EQ(Bytes(yuy2, yuy2 + 4), (Bytes{0x10, 0x80, 0x10, 0x80}));

    // Bottom-up: the first picture row lands in the last buffer row.
    Picture rows(8, 2, 16, 128, 128);
    std::memset(rows.luma.data(), 235, 8);
    uint8_t rgb[8 * 4 * 2];
    I420ToRGB32(rgb, 32, rows.desc, 8, 2, true);
    // Rows are 8 * 4 = 32 bytes, so byte 32 opens the second buffer row, where the white top row
    // belongs.
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[32], 253);
}

TEST(ColourConversion, Rgb24ToI420)
{
    // Black and white map to 16 and 235. Grey 5, the overlay's shadow colour, gives 20 and so
    // stays distinct from black.
    struct Case {
        uint8_t b, g, r;
        uint8_t y, u, v;
    } cases[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {5, 5, 5, 20, 128, 128},
        {255, 0, 0, 40, 239, 110},      {0, 0, 255, 81, 90, 239},
    };
    for (const Case& c : cases) {
        // Four equal pixels in rows of 6 bytes, without padding, so the single U and V sample has
        // an exact expected value.
        uint8_t src[2 * 2 * 3];
        for (int i = 0; i < 4; ++i) {
            src[3 * i] = c.b;
            src[3 * i + 1] = c.g;
            src[3 * i + 2] = c.r;
        }
        uint8_t y[4], u, v;
        RGB24ToI420(src, 6, y, &u, &v, 2, 1, 2, 2, false);
        EXPECT_EQ(y[0], c.y);
        EXPECT_EQ(y[3], c.y);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(v, c.v);
    }
    // Bottom-up: the last source row becomes the first output row.
    const uint8_t src[2 * 2 * 3] = {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0};
    uint8_t y[4], u, v;
    RGB24ToI420(src, 6, y, &u, &v, 2, 1, 2, 2, true);
    EXPECT_EQ(Bytes(y, y + 4), (Bytes{16, 16, 235, 235}));
}

// Builds a format block that is zero except for its bitmap header. The header starts at byte 48 in
// a VIDEOINFOHEADER and at byte 72 in a VIDEOINFOHEADER2, which is what headerAt selects.
Bytes VideoInfo(int width, int height, int bitCount, uint32_t compression, size_t headerAt = 48)
{
    Bytes block(headerAt + 40, 0);
    BitmapInfoHeader h = {};
    h.size = 40;
    h.width = width;
    h.height = height;
    h.planes = 1;
    h.bitCount = static_cast<uint16_t>(bitCount);
    h.compression = compression;
    std::memcpy(block.data() + headerAt, &h, sizeof(h));
    return block;
}

TEST(MediaFormats, InputTypesAccepted)
{
    int w = 0, h = 0;
    Bytes vi = VideoInfo(704, 480, 24, kFourCCZqip);
    EXPECT_EQ(CheckInputFormat(eFormatVideoInfo, vi.data(), vi.size(), &w, &h), 0);
    EXPECT_EQ(w, 704);
    EXPECT_EQ(h, 480);
    Bytes vi2 = VideoInfo(1920, 1080, 24, kFourCCZqip, 72);
    EXPECT_EQ(CheckInputFormat(eFormatVideoInfo2, vi2.data(), vi2.size(), &w, &h), 0);
    // The MPEG-2 format begins with a VIDEOINFOHEADER2, so the same block serves for both types.
    EXPECT_EQ(CheckInputFormat(eFormatMpeg2Video, vi2.data(), vi2.size(), &w, &h), 0);
    // Each entry departs from an accepted block in one respect, so a wrong result points to one
    // rule. The short block has 87 bytes where 88 are needed.
    const struct {
        const char* name;
        EFormatType type;
        Bytes block;
    } refused[] = {
        {"negative height", eFormatVideoInfo, VideoInfo(704, -480, 24, kFourCCZqip)},
        {"H264 FourCC", eFormatVideoInfo, VideoInfo(704, 480, 24, 0x34363248)},
        {"block too short", eFormatVideoInfo, Bytes(vi.begin(), vi.end() - 1)},
        {"other format", eFormatOther, vi},
        {"larger than the work buffers", eFormatVideoInfo, VideoInfo(4096, 2160, 24, kFourCCZqip)},
    };
    for (const auto& c : refused)
        EXPECT_EQ(CheckInputFormat(c.type, c.block.data(), c.block.size(), &w, &h), -1) << c.name;
}

TEST(MediaFormats, OutputTypes)
{
    // Strides are whole multiples of four bytes. For IYUV the stride is that of the luma plane, so
    // width 350 gives 352; RGB32 takes 350 * 4 = 1400. A positive height means bottom-up rows, a
    // negative one top-down.
    const struct {
        ESubtype subtype;
        int width, height, bitCount;
        int result, kind, stride;
        bool bottomUp;
    } cases[] = {
        {eSubtypeYUY2, 704, 480, 16, 0, eOutputYUY2, 1408, true},
        {eSubtypeIYUV, 350, 288, 12, 0, eOutputIYUV, 352, true},
        {eSubtypeRGB32, 350, -288, 32, 0, eOutputRGB32, 1400, false},
        {eSubtypeRGB32, 352, 288, 32, 0, eOutputRGB32, 1408, true},
        {eSubtypeNull, 352, 288, 0, 0, eOutputNone, 0, true},
        {eSubtypeOther, 352, 288, 16, 1, eOutputNone, 704, true},
    };
    for (const auto& c : cases) {
        // Starts with a kind and row order that several cases must change, so a field left
        // unwritten is noticed.
        OutputFormat f = {eOutputYUY2, 0, false, 0, 0};
        const Bytes block = VideoInfo(c.width, c.height, c.bitCount, 0);
        EXPECT_EQ(SetOutputFormat(c.subtype, eFormatVideoInfo, block.data(), block.size(), &f), c.result);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.stride, c.stride);
        EXPECT_EQ(f.bottomUp, c.bottomUp);
    }
    // A type arriving with a sample keeps the row order in force.
    OutputFormat f = {eOutputRGB32, 0, false, 0, 0};
    const Bytes block = VideoInfo(352, 288, 32, 0);
    // The block's positive height would mean bottom-up, but the last argument keeps the top-down
    // order already set.
    EXPECT_EQ(SetOutputFormat(eSubtypeRGB32, eFormatVideoInfo, block.data(), block.size(), &f, true), 0);
    EXPECT_FALSE(f.bottomUp);
    EXPECT_EQ(SetOutputFormat(eSubtypeRGB32, eFormatMpeg2Video, block.data(), block.size(), &f), 1);
}

TEST(OutputBuffers, BlackAndClippedWrites)
{
    OutputFormat yuy2 = {eOutputYUY2, 16, false, 8, 2};
    Bytes out(32, 0);
    FillBlack(out.data(), out.size(), yuy2);
    // Black uses chroma 127 here, one below the neutral 128 that the conversions give.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x10, 0x7F, 0x10, 0x7F, 0x10, 0x7F, 0x10, 0x7F}));
    OutputFormat rgb = {eOutputRGB32, 32, true, 8, 2};
    Bytes rgbOut(64, 0);
    FillBlack(rgbOut.data(), rgbOut.size(), rgb);
    // RGB black is 16 in each byte, the fourth one included.
    EXPECT_EQ(rgbOut, Bytes(64, 16));
    OutputFormat iyuv = {eOutputIYUV, 8, false, 8, 4};
    // An 8x4 picture takes 32 bytes of luma and 8 for each chroma plane, so U starts at byte 32
    // and V at byte 40.
    Bytes iyuvOut(48, 0);
    FillBlack(iyuvOut.data(), iyuvOut.size(), iyuv);
    EXPECT_EQ(iyuvOut[31], 16);
    EXPECT_EQ(iyuvOut[32], 127);

    // A picture larger than the output is cut to it; planes at their places.
    Picture big(16, 8, 200, 100, 50);
    WritePicture(iyuvOut.data(), iyuvOut.size(), iyuv, big.desc);
    EXPECT_EQ(iyuvOut, Cat(Bytes(32, 200), Bytes(8, 100), Bytes(8, 50)));
    // A buffer smaller than its format gets nothing.
    Bytes small(40, 7);
    // The format needs 48 bytes. With 40 nothing may be written, not even the luma that would fit.
    WritePicture(small.data(), small.size(), iyuv, big.desc);
    EXPECT_EQ(small, Bytes(40, 7));
}

} // namespace
