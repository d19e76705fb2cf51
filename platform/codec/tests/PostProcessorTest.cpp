/*
 * Runs CPostProcessor over small flat pictures and checks single samples for masking, exposure and
 * saturation. Apply changes the planes in place, so each check after a new setting starts from a
 * fresh Picture.
 */
#include "PostProcessor.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A grey 4:2:0 picture in the video range.
struct Picture {
    int w, h;
    std::vector<uint8_t> y, u, v;
    // These point into the object's own vectors, so a copied Picture would still draw into the
    // original.
    uint8_t* planes[3];
    int linesize[3];
    Picture(int width, int height) : w(width), h(height), y(w * h, 120), u(w * h / 4, 160), v(w * h / 4, 100)
    {
        planes[0] = y.data();
        planes[1] = u.data();
        planes[2] = v.data();
        linesize[0] = w;
        linesize[1] = linesize[2] = w / 2;
    }
};

// A mask buffer with one used slot holding a rectangle of the capture frame.
std::vector<uint8_t> Mask(int x0, int y0, int x1, int y1)
{
    std::vector<uint8_t> m(CPostProcessor::MASK_SIZE, 0);
    memcpy(m.data(), "MASK", 4);
    // The slot begins at byte 640, after 32 leading bytes and 19 slots of 32. Coordinates are 16
    // bits, low byte first: 1920 is stored as 0x80, 0x07.
    uint8_t* slot = m.data() + 32 + 32 * 19;
    slot[0] = 1;
    const int pts[4][2] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    for (int i = 0; i < 4; ++i) {
        slot[4 + 4 * i] = (uint8_t)pts[i][0];
        slot[5 + 4 * i] = (uint8_t)(pts[i][0] >> 8);
        slot[6 + 4 * i] = (uint8_t)pts[i][1];
        slot[7 + 4 * i] = (uint8_t)(pts[i][1] >> 8);
    }
    slot[20] = 1;
    slot[24] = 16;
    slot[25] = 128;
    slot[26] = 128;
    return m;
}

} // namespace

TEST(PostProcessor, MaskIsScaledToThePictureAndCleared)
{
    CPostProcessor post;
    post.SetMask(Mask(960, 540, 1920, 1080).data());
    Picture p(64, 36);
    post.Apply(p.planes, p.linesize, 64, 36, 1, 1, false);
    // 1920x1080 shrinks by 30 to 64x36, so the corner at 960,540 falls on luma 32,18 and chroma
    // 16,9. The probes lie just outside and just inside it.
    EXPECT_EQ(p.y[0], 120);
    EXPECT_EQ(p.y[17 * 64 + 31], 120);
    EXPECT_EQ(p.y[18 * 64 + 32], 16);
    EXPECT_EQ(p.y[35 * 64 + 63], 16);
    EXPECT_EQ(p.u[9 * 32 + 16], 128);
    EXPECT_EQ(p.u[8 * 32 + 15], 160);

    post.ClearMask();
    Picture q(64, 36);
    post.Apply(q.planes, q.linesize, 64, 36, 1, 1, false);
    EXPECT_EQ(q.y[35 * 64 + 63], 120);
}

TEST(PostProcessor, ExposureAndSaturation)
{
    CPostProcessor post;
    post.SetTuning(255, 0);
    Picture p(16, 16);
    post.Apply(p.planes, p.linesize, 16, 16, 1, 1, false);
    EXPECT_EQ(p.y[0], 120 + 63);
    EXPECT_EQ(p.u[0], 128);
    EXPECT_EQ(p.v[0], 128);
    post.SetTuning(0, 255);
    Picture q(16, 16);
    post.Apply(q.planes, q.linesize, 16, 16, 1, 1, false);
    EXPECT_EQ(q.y[0], 120 - 64);
    // 32 * 255 / 128 is 63 in whole numbers, so 160 becomes 191.
    EXPECT_EQ(q.u[0], 128 + 32 * 255 / 128);
}
