// The privacy-zone text and the mask buffer: parsing with its faults,
// mapping onto the capture frame with and without pivot, slot choice.
#include "PrivacyMask.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

typedef std::vector<std::vector<int>> Areas;   // per area: x0 y0 x1 y1 x2 y2 x3 y3

// Flattens the parsed areas into plain integer vectors, so that a whole result compares with == in
// one expectation.
Areas Of(const CPrivacyMaskParser& p)
{
    Areas out;
    for (const MaskArea& a : p.m_vAreas) {
        std::vector<int> v;
        for (const auto& pt : a.point) {
            v.push_back(pt[0]);
            v.push_back(pt[1]);
        }
        out.push_back(v);
    }
    return out;
}

// The areas are compared whatever rc is: a fault in a later area returns -1 but keeps those
// already read, as in the text whose second area claims 3 points.
struct ZoneCase {
    const char* text;
    int rc;
    Areas areas;
};

} // namespace

TEST(PrivacyMaskParser, ZoneTexts)
{
    // A text is an area count, then for each area its point count and x, y pairs. Coordinates are
    // clamped to 352 by 240: -5, 300 becomes 0, 240 and x 400 becomes 352.
    const ZoneCase cases[] = {
        {"1&4&10&10&10&100&100&100&100&10", 0, {{10, 10, 10, 100, 100, 100, 100, 10}}},
        {"", -1, {}},
        {"5&4&0&0&0&240&352&240&352&0", 0, {{0, 0, 0, 240, 352, 240, 352, 0}}},   // more than the mask holds
        {"-1&4&0&0&0&240&352&240&352&0", -1, {}},
        {"2&4&0&0&0&240&352&240&352&0&3&1&1", -1, {{0, 0, 0, 240, 352, 240, 352, 0}}},
        {"1&4&-5&300&400&10&10&10&10&10", 0, {{0, 240, 352, 10, 10, 10, 10, 10}}},
        {"1&4&1&2&3&4&5&6&7", 0, {}},                                  // incomplete last area
        {"0", 0, {}},
        {"abc", 0, {}},                                               // not a number: count 0
        {"&&1&&4&1&2&3&4&5&6&7&8&&", 0, {{1, 2, 3, 4, 5, 6, 7, 8}}},  // empty tokens skipped
    };
    for (const ZoneCase& c : cases) {
        CPrivacyMaskParser p;
        EXPECT_EQ(p.ParseConf(c.text), c.rc) << c.text;
        EXPECT_EQ(Of(p), c.areas) << c.text;
    }
    CPrivacyMaskParser p;
    EXPECT_EQ(p.ParseConf(nullptr), -1);
}

TEST(PrivacyMaskParser, Remapping)
{
    CPrivacyMaskParser p;
    ASSERT_EQ(p.ParseConf("1&4&176&120&0&0&352&240&1&1"), 0);
    // Remapping rewrites the areas in place, so each variant starts from its own copy.
    CPrivacyMaskParser plain = p, mode2 = p, pivot = p;
    plain.RemappingArea(1280, 1024, 0, 0, 0);
    // 176 * 1280 / 352 = 640 and 120 * 1024 / 240 = 512. The last point shows the results landing
    // on even numbers: 3.6 becomes 2, 4.3 becomes 4.
    EXPECT_EQ(Of(plain), (Areas{{640, 512, 0, 0, 1280, 1024, 2, 4}}));
    mode2.RemappingArea(1280, 720, 0, 152, 0);
    EXPECT_EQ(Of(mode2)[0][0], 640);
    // The offset is added after scaling: 120 * 720 / 240 + 152 = 512.
    EXPECT_EQ(Of(mode2)[0][1], 512);
    pivot.RemappingArea(1280, 1024, 0, 0, 1);
    // Pivot mirrors x and leaves y: 0, 0 goes to 1280, 0.
    EXPECT_EQ(Of(pivot)[0][2], 1280);
    EXPECT_EQ(Of(pivot)[0][3], 0);
    EXPECT_EQ(Of(pivot)[0][4], 0);
    EXPECT_EQ(Of(pivot)[0][5], 1024);
}

TEST(PrivacyMask, FourSlotsFromNineteenDown)
{
    CPrivacyMask mask;
    const uint8_t* b = mask.Buffer();
    const uint8_t header[] = {'M', 'A', 'S', 'K', 0xA0, 2, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(memcmp(b, header, sizeof(header)), 0);
    CPrivacyMaskParser p;
    // The leading count says 4 but five areas follow, and the parser keeps all five; the limit of
    // four is the mask's.
    ASSERT_EQ(p.ParseConf("4&4&1&1&1&1&1&1&1&1&4&2&2&2&2&2&2&2&2&4&3&3&3&3&3&3&3&3&4&4&4&4&4&4&4&4&4&4&5&5&5&5&5&5&5&5"),
              0);
    ASSERT_EQ(p.m_vAreas.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(mask.AddArea(&p.m_vAreas[i], 16, 128, 128), 0);
    EXPECT_EQ(mask.AddArea(&p.m_vAreas[4], 16, 128, 128), -1);
    for (int s = 19, x = 1; s >= 16; --s, ++x) {
        const uint8_t* slot = b + 32 + 32 * s;
        EXPECT_EQ(slot[0], 1);
        EXPECT_EQ(slot[4], x) << s;
        EXPECT_EQ(slot[20], 1);
        EXPECT_EQ(slot[24], 16);
        EXPECT_EQ(slot[25], 128);
        EXPECT_EQ(slot[26], 128);
    }
    // The refused fifth area has written nothing into the next slot down.
    EXPECT_EQ(b[32 + 32 * 15], 0);
    mask.ClearAreas();
    for (int i = 32; i < CPrivacyMask::SIZE; ++i) ASSERT_EQ(b[i], 0);
    EXPECT_EQ(memcmp(b, header, sizeof(header)), 0);
}
