// The overlay renderer: its tables, the layout of texts into glyphs with
// the Debian fonts, the glyph caches, colours, the clock's texts, and the
// planes it fills in the codec stand-in (drawn bits, reuse and reopening).
#include "CameraFixture.h"
#include "MonoClock.h"
#include "QuendaOSD.h"
#include "QuendaTextOverlayConfig.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <set>

namespace {

const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kZenHei[] = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
const char kFontPath[] = "/data/AddOns/1/ZQDisplay.ttf";

const unsigned int k720p = 1280u << 16 | 720;
const unsigned int k1080p = 1920u << 16 | 1080;
const unsigned int kCIF = 352u << 16 | 240;
const unsigned int kD1 = 720u << 16 | 576;

// Puts a Debian font where the service loads its overlay font.
void InstallFont(const CTestRoot& root, const char* font)
{
    root.MakeDirs("/data/AddOns/1");
    std::ifstream in(font, std::ios::binary);
    ASSERT_TRUE(in.good()) << font << " is missing (./test.sh installs fonts-dejavu-core, fonts-wqy-zenhei)";
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    root.WriteFile(kFontPath, bytes);
    CFont::SetFontS(kFontPath);
}

// An overlay object of a given picture size and codec handle.
class CTestOSD : public CQuendaOSD {
public:
    explicit CTestOSD(unsigned int res, NE3_CL_HANDLE handle = 0) : m_uRes(res), m_hHandle(handle) {}
    unsigned int GetVidStdRes() override { return m_uRes; }
    NE3_CL_HANDLE GetResID() override { return m_hHandle; }

private:
    unsigned int m_uRes;
    NE3_CL_HANDLE m_hHandle;
};

struct timespec g_fakeNow = {1000, 0};
void FakeClock(struct timespec* now)
{
    *now = g_fakeNow;
}

// Restores the system clock and the default limits after a test.
struct OSDTest : ::testing::Test {
    CTestRoot root;
    void SetUp() override
    {
        CQuendaOSD::SetQuendaOSDAreaS(0, 2);
        InstallFont(root, kDejaVu);
    }
    void TearDown() override
    {
        CMonoClock::SetSource(nullptr);
        CFont::SetFontS(nullptr);
    }
};

struct CellCase {
    unsigned int res;
    int size;
    int cell;
    int gap;
};

TEST(QuendaOSDTables, CellSizeAndGap)
{
    const CellCase cases[] = {
        {k720p, 3, 39, 4},  {kCIF, 0, 10, 2},  {kCIF, 5, 22, 2},  {kD1, 2, 18, 2},  {kD1, 5, 40, 4},
        {k1080p, 5, 80, 8}, {k1080p, 0, 19, 2}, {1280u << 16 | 1024, 4, 35, 4}, {640u << 16 | 480, 3, 15, 2},
        {k720p, 6, 15, 2},  {k720p, -1, 15, 2},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.res << std::dec << " size " << c.size);
        EXPECT_EQ(CQuendaOSD::CellSizeS(c.res, c.size), c.cell);
        EXPECT_EQ(CQuendaOSD::GapS(c.cell), c.gap);
    }
}

TEST(QuendaOSDTables, RemapOSDOffset)
{
    CQuendaOSD::SetQuendaOSDAreaS(0, 2);
    struct Case {
        unsigned int res;
        int size, column, row, x, y;
    } cases[] = {
        {k720p, 3, 10, 0, 435, 5},       // 5 + (39 + 4) x 10
        {k720p, 3, -1, -1, -1, -1},
        {k720p, 3, 0, 16, 5, 693 > 720 - 39 ? -1 : 693},   // beyond the height less a cell
        {k720p, 3, 0, 15, 5, 650},
        {k720p, 3, 500, 2, 5 + 43 * 100, 91},              // columns capped at the limit
        {kCIF, 0, 3, 2, 2 + 12 * 3, 2 + 12 * 2},
        {kD1, 2, 1, 1, 22, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.column << "," << c.row);
        CTestOSD osd(c.res);
        ASSERT_EQ(osd.SetTextFontSize(c.size), 0);
        int x = 0, y = 0;
        osd.RemapOSDOffset(c.column, c.row, &x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

TEST(QuendaOSDTables, AreasAndDefaultSize)
{
    CQuendaOSD::SetQuendaOSDAreaS(1, 0);
    EXPECT_EQ(CQuendaOSD::sm_nMaxCols[3], 150);
    EXPECT_EQ(CQuendaOSD::sm_nMaxRows[5], 12);
    EXPECT_EQ(CQuendaTextOverlayConfig::sm_nDefaultFontSize, 3);
    CQuendaOSD::SetQuendaOSDAreaS(0, 1);
    EXPECT_EQ(CQuendaOSD::sm_nMaxCols[0], 290);
    EXPECT_EQ(CQuendaTextOverlayConfig::sm_nDefaultFontSize, 2);
    CQuendaOSD::SetQuendaOSDAreaS(0, 2);
    EXPECT_EQ(CQuendaOSD::sm_nMaxRows[4], 15);
    EXPECT_EQ(CQuendaTextOverlayConfig::sm_nDefaultFontSize, 2);
}

TEST(QuendaOSDTables, ASCIIFontSizes)
{
    EXPECT_EQ(CQuendaOSD::GetASCIIFontSize('A', 37), 37 * 64);
    EXPECT_EQ(CQuendaOSD::GetASCIIFontSize('J', 37), (55 * 37 / 54) * 64);
    EXPECT_EQ(CQuendaOSD::GetASCIIFontSize('g', 37), (55 * 37 / 73) * 64);
    EXPECT_EQ(CQuendaOSD::GetASCIIFontSize(':', 37), (55 * 37 / 75) * 64);
    EXPECT_EQ(CQuendaOSD::GetASCIIFontSize(' ', 37), 37 * 64);
    EXPECT_EQ(CQuendaOSD::GetASCIIFontSize(0x123, 37), 37 * 64);   // no character of the table
}

TEST(QuendaOSDTables, ColourRecords)
{
    struct Case {
        uint32_t packed;
        uint8_t record[8];
    } cases[] = {
        {0x01FF0000, {82, 90, 240, 0, 0, 128, 128, 8}},
        {0x00B9B9B9, {175, 128, 128, 0, 0, 128, 128, 0}},
        {0x02000000, {16, 128, 128, 0, 0, 128, 128, 15}},
        {0x03FFFFFF, {235, 128, 128, 0, 0, 128, 128, 0}},
        {0x000000FF, {41, 240, 110, 0, 0, 128, 128, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.packed);
        uint8_t out[8];
        CQuendaOSD::ColourRecordS((uint8_t)(c.packed >> 16), (uint8_t)(c.packed >> 8), (uint8_t)c.packed,
                                  (uint8_t)(c.packed >> 24), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(c.record, c.record + 8));
    }
}

TEST(QuendaOSDTables, DateTimeTextsInUTC)
{
    const char* oldTz = getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t t = 1709280550;   // 2024-03-01 08:09:10 UTC
    struct Case {
        int mode;
        std::string text;
    } cases[] = {
        {1, "2024-03-01 08:09:10"},
        {5, " 2024-03-01 08:09:10"},
        {7, "2024-03-01 08:09:10 "},
        {9, "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x8D\xEF\xBC\x90\xEF\xBC\x93\xEF\xBC\x8D"
            "\xEF\xBC\x90\xEF\xBC\x91 \xEF\xBC\x90\xEF\xBC\x98\xEF\xBC\x9A\xEF\xBC\x90\xEF\xBC\x99\xEF\xBC\x9A"
            "\xEF\xBC\x91\xEF\xBC\x90"},
        {13, " \xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94\xEF\xBC\x8D\xEF\xBC\x90\xEF\xBC\x93\xEF\xBC\x8D"
             "\xEF\xBC\x90\xEF\xBC\x91 \xEF\xBC\x90\xEF\xBC\x98\xEF\xBC\x9A\xEF\xBC\x90\xEF\xBC\x99\xEF\xBC\x9A"
             "\xEF\xBC\x91\xEF\xBC\x90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        char out[96];
        int n = CQuendaOSD::DateTimeTextS(t, c.mode, out, sizeof(out));
        EXPECT_EQ(std::string(out), c.text);
        EXPECT_EQ(n, (int)c.text.size());
    }
    // A buffer too small for the full-width form is cut at a whole character.
    char small[8];
    EXPECT_EQ(CQuendaOSD::DateTimeTextS(t, 9, small, sizeof(small)), 6);
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(QuendaOSDTables, TextToCodes)
{
    struct Case {
        const char* text;
        std::vector<uint32_t> codes;
    } cases[] = {
        {"AB", {'A', 'B'}},
        {"AB\xFF" "CD", {'A', 'B', 0xFFFD, 'C', 'D'}},           // no sequence starts with 0xFF
        {"\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA", {0x6444, 0x50CF, 0x673A}},
        {"AB\xE6\x91", {'A', 'B', 0xFFFD}},                       // cut inside a sequence
        {"A\xE6" "BC", {'A', 0xFFFD, 'B', 'C'}},                  // a lead without its continuation
        {"\xC0\xAFx", {0xFFFD, 'x'}},                             // a too long form of '/'
        {"\xED\xA0\x80x", {0xFFFD, 'x'}},                         // a surrogate
        {"\x80\x80", {0xFFFD, 0xFFFD}},                           // continuations alone
        {"\xC3\xA9t\xC3\xA9", {0xE9, 't', 0xE9}},
        {"\xF0\x9F\x98\x80!", {0x80989FF0, '!'}},                // beyond the basic plane: its own bytes
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> codes;
        CQuendaOSD::TextToCodesS(c.text, codes);
        EXPECT_EQ(codes, c.codes) << c.text;
    }
}

TEST_F(OSDTest, GlyphsFromDejaVuFitTheirBitmap)
{
    CTestOSD osd(k1080p);
    for (int cell : {19, 41, 80}) {
        for (int code : {(int)'A', (int)'W', (int)'g', (int)'8', 0xE9}) {
            SCOPED_TRACE(testing::Message() << cell << " " << code);
            FTCharPixelInfo g;
            memset(&g, 0, sizeof(g));
            ASSERT_EQ(osd.GetCharBitmap(cell, code, &g), 0);
            EXPECT_GT(g.width, 0);
            EXPECT_GT(g.rows, 0);
            EXPECT_LE((int)g.rows * g.pitch, FTCharPixelInfo::BITMAP_SIZE);
            EXPECT_GE(g.pitch * 8, g.width);
        }
    }
    // Letters sit on the line, quotes at the top, digits in the middle.
    FTCharPixelInfo g;
    osd.GetCharBitmap(41, 'a', &g);
    EXPECT_EQ(g.vclass, 2);
    osd.GetCharBitmap(41, '"', &g);
    EXPECT_EQ(g.vclass, 0);
    osd.GetCharBitmap(41, '5', &g);
    EXPECT_EQ(g.vclass, 1);
    // At the largest size a tall glyph is cut to the rows its bitmap holds.
    osd.GetCharBitmap(80, 'W', &g);
    EXPECT_LT(g.rows, 100);
    EXPECT_LE((int)g.rows, FTCharPixelInfo::BITMAP_SIZE / g.pitch);
}

TEST_F(OSDTest, ChineseTitleFromWenQuanYi)
{
    InstallFont(root, kZenHei);
    CTestOSD osd(k720p);
    osd.SetTextFontSize(3);
    uint16_t w = 0, h = 0;
    EXPECT_EQ(osd.GetBitmapInfo(1, "\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA", &w, &h, 0, -1), 3);
    ASSERT_EQ(osd.Glyphs(1).size(), 3u);
    for (const FTCharPixelInfo& g : osd.Glyphs(1)) {
        EXPECT_GT(g.rows, 20);
        EXPECT_GT(g.width, 20);
    }
    EXPECT_GT(w, 3 * 30);
    // The same text cut inside its last character lays out the first two
    // and the replacement mark.
    EXPECT_EQ(osd.GetBitmapInfo(1, "\xE6\x91\x84\xE5\x83\x8F\xE6\x9C", &w, &h, 0, -1), 3);
    EXPECT_EQ(osd.Glyphs(1).size(), 3u);
}

TEST_F(OSDTest, Layout)
{
    CQuendaOSD::SetQuendaOSDAreaS(0, 2);   // 720-line limits: 70 columns and 10 rows at size 5
    struct Case {
        unsigned int res;
        int size;
        const char* text;
        int multiLine, startColumn;
        int returned;
        size_t glyphs;
        int lines;
    } cases[] = {
        {kD1, 2, "A\tB", 0, -1, 3, 3, 1},
        {k720p, 3, "AB\nCD", 0, -1, 5, 2, 1},
        {k720p, 3, "AB\nCD", 1, -1, 5, 4, 2},
        {k720p, 3, "AB\xFF" "CD", 0, -1, 5, 5, 1},             // the bad byte shows as the replacement mark
        {k720p, 5, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", 1, -1, 26, 11, 10},
        {k720p, 5, "ABCDEFGH\nIJ", 1, 65, 11, 7, 2},
        {k720p, 5, "ABCDEFGH", 0, 500, 8, 0, 0},        // a start beyond the limit draws nothing
        {k720p, 3, "A\r B", 0, -1, 4, 4, 1},
        {k720p, 3, "", 0, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CTestOSD osd(c.res);
        osd.SetTextFontSize(c.size);
        uint16_t w = 0, h = 0;
        EXPECT_EQ(osd.GetBitmapInfo(0, c.text, &w, &h, c.multiLine, c.startColumn), c.returned);
        EXPECT_EQ(osd.Glyphs(0).size(), c.glyphs);
        // Every line starts again at the left.
        int lines = 0, lastX = 1 << 20;
        for (const FTCharPixelInfo& g : osd.Glyphs(0)) {
            EXPECT_LE(g.x + g.width, w);
            EXPECT_LE(g.y + g.rows, h);
            if (g.x <= lastX) ++lines;
            lastX = g.x;
        }
        EXPECT_EQ(lines, c.lines);
    }
    // The tab is 4 cells less a gap wide: 70 pixels at size 2 on 720 x 576.
    CTestOSD osd(kD1);
    osd.SetTextFontSize(2);
    uint16_t w, h;
    osd.GetBitmapInfo(0, "A\tB", &w, &h, 0, -1);
    ASSERT_EQ(osd.Glyphs(0).size(), 3u);
    EXPECT_EQ(osd.Glyphs(0)[1].width, 70);
    EXPECT_EQ(osd.Glyphs(0)[2].x, osd.Glyphs(0)[1].x + 70 + 2);
}

TEST_F(OSDTest, GlyphCacheKeepsRecentGlyphsAndPurgesOldOnes)
{
    CMonoClock::SetSource(FakeClock);
    g_fakeNow = {1000, 0};
    CTestOSD osd(k720p);
    osd.SetTextFontSize(0);
    FTCharPixelInfo g;
    for (int code = 0x4E00; code < 0x4E00 + 256; ++code) ASSERT_EQ(osd.GetCharBitmapDB(18, code, &g), 0);
    EXPECT_EQ(osd.GlyphCacheSize(), 256u);
    // Everything was used within 9 s: the 257th glyph grows the cache.
    g_fakeNow.tv_sec += 9;
    ASSERT_EQ(osd.GetCharBitmapDB(18, 0x5000, &g), 0);
    EXPECT_EQ(osd.GlyphCacheSize(), 257u);
    // Using one keeps it; 10 s later the others are purged by the next new glyph.
    g_fakeNow.tv_sec += 1;
    osd.GetCharBitmapDB(18, 0x4E00, &g);
    g_fakeNow.tv_sec += 1;
    unsigned long loads = CQuendaOSD::sm_nGlyphLoads;
    ASSERT_EQ(osd.GetCharBitmapDB(18, 0x5001, &g), 0);
    EXPECT_EQ(CQuendaOSD::sm_nGlyphLoads, loads + 1);
    EXPECT_EQ(osd.GlyphCacheSize(), 3u);   // 0x4E00 used at 10 s, 0x5000 added at 9 s, 0x5001
    // Digits stay, and a new font size empties both caches.
    osd.GetDateTimeCharBitmapDB(18, '7', &g);
    EXPECT_EQ(osd.DigitCacheSize(), 1u);
    loads = CQuendaOSD::sm_nGlyphLoads;
    osd.GetDateTimeCharBitmapDB(18, '7', &g);
    EXPECT_EQ(CQuendaOSD::sm_nGlyphLoads, loads);
    osd.SetTextFontSize(1);
    EXPECT_EQ(osd.DigitCacheSize(), 0u);
    EXPECT_EQ(osd.GlyphCacheSize(), 0u);
    EXPECT_EQ(osd.SetTextFontSize(6), -1);
    EXPECT_EQ(osd.GetTextFontSize(), 1);
}

TEST_F(OSDTest, NoFontLaysOutBlanksOnly)
{
    CFont::SetFontS("/data/AddOns/1/missing.ttf");
    CTestOSD osd(k720p);
    osd.SetTextFontSize(3);
    uint16_t w, h;
    EXPECT_EQ(osd.GetBitmapInfo(0, "A B", &w, &h, 0, -1), 3);
    ASSERT_EQ(osd.Glyphs(0).size(), 3u);
    EXPECT_EQ(osd.Glyphs(0)[0].width, 0);
    EXPECT_EQ(osd.Glyphs(0)[1].width, 39 / 2);
}

TEST_F(OSDTest, PlaneOperationsNeedACodecInstance)
{
    CTestOSD none(k720p, 0);
    EXPECT_EQ(none.SetString(1, 0, 0, "AB", 0), -1);
    EXPECT_EQ(none.ClearOSD(1), -1);
    EXPECT_EQ(none.CloseOSD(1), -1);
    EXPECT_EQ(none.SetTextFontColor(0x01FF0000), -1);
}

// The planes of a real encoder of the codec stand-in: what is drawn into
// the plane memory (2 bits a pixel, glyph 1, box 2, 0 right of the text),
// what the stand-in shows, and when a plane is reused or opened anew.
TEST(QuendaOSDPlanes, DrawsReusesAndReopens)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    InstallFont(cam.root, kDejaVu);
    ASSERT_EQ(cam.Start(), 0);
    std::lock_guard<std::mutex> lock(cam.cv->OverlayMutex());
    CVidEncode* enc = cam.cv->GetCodecMgr().GetCodec(0);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(enc->GetVidStdRes(), k720p);
    ASSERT_EQ(enc->SetTextFontSize(3), 0);

    EXPECT_EQ(enc->SetString(2, 1, 1, "ABCDEFGHIJ", 0), 0);
    const OSDPlaneState& s = enc->Plane(2);
    ASSERT_NE(s.ref, 0u);
    EXPECT_EQ(s.x, 5 + 43);
    EXPECT_EQ(s.y, 5 + 43);
    EXPECT_GE(s.shadowSize, s.memSize);
    EXPECT_GE(s.shadowSize, s.byteSize);
    const uint8_t* mem = reinterpret_cast<const uint8_t*>((uintptr_t)s.memAddr);
    ASSERT_NE(mem, nullptr);
    int largest = 0, drawn = 0;
    for (const FTCharPixelInfo& g : enc->Glyphs(2)) {
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.width; ++c) {
                if (!(g.bitmap[r * g.pitch + c / 8] & (0x80 >> (c & 7)))) continue;
                ASSERT_EQ(CQuendaOSD::PixelS(mem + (g.y + r) * s.stride, g.x + c), 1) << r << "," << c;
                largest = std::max(largest, g.x + c);
                ++drawn;
            }
    }
    EXPECT_GT(drawn, 200);
    EXPECT_EQ(CQuendaOSD::PixelS(mem, 0), 2);                       // the box left of the first glyph
    for (uint32_t line = 0; line < s.byteSize / s.stride; ++line)    // nothing right of the text
        for (uint32_t b = (largest + 4) / 4; b < s.stride; ++b) ASSERT_EQ(mem[line * s.stride + b], 0);

    // The stand-in shows the plane as it was set, at its place.
    std::string shown = cam.root.ReadFile("/tmp/ne3codec-osd-" + std::to_string(enc->GetResID()) + "-2");
    ASSERT_EQ(shown.size(), 24 + s.byteSize);
    EXPECT_EQ(shown.substr(0, 4), "OSD1");
    EXPECT_EQ(memcmp(shown.data() + 24, mem, s.byteSize), 0);
    uint16_t dims[4];
    memcpy(dims, shown.data() + 4, sizeof(dims));
    EXPECT_EQ(dims[0], s.x);
    EXPECT_EQ(dims[1], s.y);

    // One more letter fits the 20 % room: redrawn in place.
    const uint16_t width = s.width;
    EXPECT_EQ(enc->SetString(2, 1, 1, "ABCDEFGHIJK", 0), 1);
    EXPECT_EQ(s.width, width);
    // Half the text: opened anew, smaller.
    EXPECT_EQ(enc->SetString(2, 1, 1, "ABCDE", 0), 0);
    EXPECT_LT(s.width, width * 70 / 100);
    // Moved: opened anew at the new place.
    EXPECT_EQ(enc->SetString(2, 2, 1, "ABCDE", 0), 0);
    EXPECT_EQ(s.x, 5 + 86);

    // An empty text clears planes 1 to 3 and closes plane 0.
    EXPECT_EQ(enc->SetString(2, 0, 0, "", 0), 0);
    EXPECT_NE(s.ref, 0u);
    EXPECT_EQ(enc->SetString(0, 0, 0, "X", 0), 0);
    EXPECT_EQ(enc->SetString(0, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(enc->Plane(0).ref, 0u);

    // The clock's plane follows a change of its mode: left, then right.
    time_t t = 1709280550;
    EXPECT_EQ(enc->SetDateTime(&t, 1), 0);
    EXPECT_EQ(enc->Plane(0).x, 5);
    EXPECT_EQ(enc->SetDateTime(&t, 3), 0);   // the same second: nothing drawn
    EXPECT_EQ(enc->Plane(0).x, 5);
    ++t;
    EXPECT_EQ(enc->SetDateTime(&t, 3), 0);
    EXPECT_GT(enc->Plane(0).x, 640);
    ++t;
    EXPECT_EQ(enc->SetDateTime(&t, 3), 1);   // the same mode: redrawn in place
    EXPECT_EQ(enc->SetDateTime(nullptr, 3), 0);
    EXPECT_EQ(enc->Plane(0).ref, 0u);

    // The colour record reaches the stand-in.
    EXPECT_EQ(enc->SetTextFontColor(0x01FF0000), 0);
    EXPECT_EQ(enc->SetString(2, 1, 1, "AB", 0), 0);
    shown = cam.root.ReadFile("/tmp/ne3codec-osd-" + std::to_string(enc->GetResID()) + "-2");
    ASSERT_GE(shown.size(), 24u);
    const uint8_t red[8] = {82, 90, 240, 0, 0, 128, 128, 8};
    EXPECT_EQ(memcmp(shown.data() + 16, red, 8), 0);

    // A plane that does not open is a failure, not a count of characters.
    CTestOSD stranger(k720p, 0xDEAD);
    EXPECT_EQ(stranger.SetString(1, 0, 0, "ABC", 0), -1);
    EXPECT_EQ(stranger.Plane(1).ref, 0u);
}

} // namespace
