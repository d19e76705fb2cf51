#include "FrameFormat.h"

#include <gtest/gtest.h>
#include <vector>

// The encoder's access units arrive with SEI, access-unit delimiters and
// three-byte start codes; the window holds SPS, PPS and slices behind
// four-byte start codes only, which is what the stream service's parameter
// set and IDR scans look for.
TEST(FrameFormat, RewritesH264AccessUnits)
{
    const std::vector<uint8_t> in = {
        0, 0, 0, 1, 0x09, 0xF0,                          // access-unit delimiter
        0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC,        // SPS, High, level 3.1
        0, 0, 0, 1, 0x68, 0xEE, 0x3C,                    // PPS
        0, 0, 1, 0x06, 0x05, 0x11, 0x80,                 // SEI
        0, 0, 1, 0x65, 0x88, 0x84, 0x00,                 // IDR slice ending in a zero byte
        0, 0, 1, 0x65, 0x11,                             // second slice
    };
    std::vector<uint8_t> out;
    CFrameFormat::H264Info info;
    int n = CFrameFormat::RewriteH264(in.data(), in.size(), out, &info);
    const std::vector<uint8_t> want = {
        0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C,
        0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x65, 0x11,
    };
    EXPECT_EQ(out, want);
    EXPECT_EQ(n, (int)want.size());
    EXPECT_TRUE(info.key);
    EXPECT_EQ(info.profileIdc, 100);
    EXPECT_EQ(info.levelIdc, 0x1F);

    const std::vector<uint8_t> p = {0, 0, 1, 0x41, 0x9A, 0x02};
    out.clear();
    ASSERT_EQ(CFrameFormat::RewriteH264(p.data(), p.size(), out, &info), 7);
    EXPECT_FALSE(info.key);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[4], 0x41);

    const std::vector<uint8_t> seiOnly = {0, 0, 0, 1, 0x06, 0x05};
    out.assign(3, 0xAA);
    EXPECT_EQ(CFrameFormat::RewriteH264(seiOnly.data(), seiOnly.size(), out, &info), -1);
    EXPECT_EQ(out.size(), 3u);
}

// The notice's level codes are the stream service's table read backwards.
TEST(FrameFormat, LevelCodes)
{
    const int table[][2] = {{10, 1}, {11, 2}, {12, 4}, {13, 5}, {20, 6}, {21, 7}, {22, 8}, {30, 9},
                            {31, 10}, {32, 11}, {40, 12}, {41, 13}, {42, 14}, {50, 15}, {51, 0}, {0, 0}};
    for (const auto& row : table) EXPECT_EQ(CFrameFormat::LevelCodeOfIdc(row[0]), row[1]) << row[0];
}

TEST(FrameFormat, JpegHeaderEndsAfterStartOfScan)
{
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46, 0xFF, 0xFF,
                                 0xDA, 0x00, 0x04, 0x01, 0x02, 0x12, 0x34, 0xFF, 0xD9};
    EXPECT_EQ(CFrameFormat::JpegHeaderLength(jpeg.data(), jpeg.size()), 15);
    EXPECT_EQ(CFrameFormat::JpegHeaderLength(jpeg.data(), 12), -1);   // scan header cut off
    jpeg[0] = 0;
    EXPECT_EQ(CFrameFormat::JpegHeaderLength(jpeg.data(), jpeg.size()), -1);
}
