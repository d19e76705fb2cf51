#include "TestPicture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct Planes {
    std::vector<uint8_t> bytes[3];
    uint8_t* ptr[3];
    int linesize[3];
    Planes(int w, int h, int shiftX, int shiftY)
    {
        int cw = (w + (1 << shiftX) - 1) >> shiftX, ch = (h + (1 << shiftY) - 1) >> shiftY;
        linesize[0] = w + 16;
        linesize[1] = linesize[2] = cw + 16;
        bytes[0].assign((size_t)linesize[0] * h, 0);
        bytes[1].assign((size_t)linesize[1] * ch, 0);
        bytes[2].assign((size_t)linesize[2] * ch, 0);
        for (int p = 0; p < 3; ++p) ptr[p] = bytes[p].data();
    }
    std::vector<uint8_t> Row(int p, int y, int w) const
    {
        return std::vector<uint8_t>(bytes[p].begin() + (size_t)y * linesize[p],
                                    bytes[p].begin() + (size_t)y * linesize[p] + w);
    }
};

} // namespace

// The picture moves with the time (box and clock) and the post-processor's
// mirror and flip turn it as asked.
TEST(TestPicture, MovesWithTimeAndInverts)
{
    const int w = 176, h = 144;
    CTestPicture picture(w, h, 1, 1, false, "176X144 10FPS");
    struct timeval t1 = {1700000000, 0}, t2 = {1700000001, 500000};
    Planes a(w, h, 1, 1), b(w, h, 1, 1), mirrored(w, h, 1, 1), flipped(w, h, 1, 1);
    picture.Draw(a.ptr, a.linesize, t1, 0);
    picture.Draw(b.ptr, b.linesize, t2, 0);
    picture.Draw(mirrored.ptr, mirrored.linesize, t1, 1);
    picture.Draw(flipped.ptr, flipped.linesize, t1, 2);

    EXPECT_NE(a.bytes[0], b.bytes[0]);
    for (int y = 0; y < h; ++y) {
        std::vector<uint8_t> row = a.Row(0, y, w);
        std::reverse(row.begin(), row.end());
        ASSERT_EQ(mirrored.Row(0, y, w), row) << "row " << y;
        ASSERT_EQ(flipped.Row(0, h - 1 - y, w), a.Row(0, y, w)) << "row " << y;
    }
    for (int y = 0; y < h / 2; ++y) ASSERT_EQ(flipped.Row(1, h / 2 - 1 - y, w / 2), a.Row(1, y, w / 2));
    // Padding past the picture's width is left alone.
    EXPECT_EQ(a.bytes[0][w], 0);
}

namespace {

// The mean of a plane's samples in a block.
double Mean(const Planes& planes, int p, int x, int y, int w, int h)
{
    double sum = 0;
    for (int yy = y; yy < y + h; ++yy)
        for (int xx = x; xx < x + w; ++xx) sum += planes.bytes[p][(size_t)yy * planes.linesize[p] + xx];
    return sum / (w * h);
}

} // namespace

// H.264 pictures use the video range, JPEG ones the full range: the white
// bar is luma 235 or 255 under its noise, grey chroma 128, and the clock's
// band, drawn over the scene clean, black at 16 or 0.
TEST(TestPicture, WhiteAndBlackOfEachRange)
{
    const int w = 176, h = 144;
    struct timeval t = {1700000000, 0};
    for (bool full : {false, true}) {
        SCOPED_TRACE(full);
        CTestPicture picture(w, h, 1, 0, full, "176X144 10FPS");
        Planes planes(w, h, 1, 0);
        picture.Draw(planes.ptr, planes.linesize, t, 0);
        // Noise clipped at the top of the range pulls the white's mean down a little.
        EXPECT_NEAR(Mean(planes, 0, 0, 0, w / 8, h / 4), full ? 255 : 235, 4);
        EXPECT_NEAR(Mean(planes, 1, 0, 0, w / 16, h / 4), 128, 1);
        EXPECT_EQ(planes.Row(0, h / 2 + 1, w)[0], full ? 0 : 16);
    }
}

// A sensor's noise: pictures a frame apart differ in nearly every sample of
// the still bars, while the same capture time gives the same picture.
TEST(TestPicture, NoiseDiffersFromPictureToPicture)
{
    const int w = 176, h = 144;
    CTestPicture picture(w, h, 1, 1, false, "176X144 10FPS");
    struct timeval t1 = {1700000000, 0}, t2 = {1700000000, 40000};
    Planes a(w, h, 1, 1), again(w, h, 1, 1), b(w, h, 1, 1);
    picture.Draw(a.ptr, a.linesize, t1, 0);
    picture.Draw(again.ptr, again.linesize, t1, 0);
    picture.Draw(b.ptr, b.linesize, t2, 0);
    EXPECT_EQ(a.bytes[0], again.bytes[0]);
    EXPECT_EQ(a.bytes[1], again.bytes[1]);
    int same = 0, count = 0;
    for (int y = 0; y < h / 4; ++y)
        for (int x = 0; x < w; ++x, ++count) same += a.Row(0, y, w)[x] == b.Row(0, y, w)[x];
    EXPECT_LT(same, count / 3);
}
