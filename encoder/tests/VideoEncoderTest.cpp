// The video encoders' records and tables, without a codec core.
#include "CodecMgr.h"
#include "H264Encode.h"
#include "MJPEGEncode.h"

#include <cstring>
#include <ostream>
#include <gtest/gtest.h>

namespace {

// Builds an encoder setting for the tests below. The memset leaves every field not set here at
// zero, so a test that needs another value changes the returned copy, as the MJPEG and CodecMgr
// tests do with Codec.
VidEncConfig Config(int w, int h, int fps, int gop, int qualityType, int quality, int kbps, int high = 0)
{
    VidEncConfig c;
    memset(&c, 0, sizeof(c));
    c.Enable = 1;
    c.Codec = 1;
    // Width goes in the upper 16 bits and height in the lower: 1920x1080 becomes 0x07800438. The
    // cast comes before the shift so that the shift is done unsigned.
    c.ResWord = (uint32_t)w << 16 | (uint32_t)h;
    c.FrameRate = fps;
    c.GOPSize = gop;
    c.QualityType = qualityType;
    c.Quality = quality;
    c.BitRate = kbps;
    c.HighProfile = high;
    return c;
}

struct RateCase {
    int fps;
    int sensor;
    int code;   // -1: no rate serves
    int key;    // the rate taken; unchanged (99) when none
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// RateCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.fps << " fps at sensor " << c.sensor;
}

class FramerateIdx : public ::testing::TestWithParam<RateCase> {
protected:
    // Runs once before the first case of this suite. Tests outside the suite call Initialize
    // themselves, because a filtered run may start with any one of them.
    static void SetUpTestSuite() { CVidEncode::Initialize(); }
};

TEST_P(FramerateIdx, CodeAndKey)
{
    const RateCase& c = GetParam();
    // 99 is not a rate in the table, so finding it afterwards shows that the call left key alone.
    int key = 99;
    EXPECT_EQ(CVidEncode::GetFramerateIdxS(c.fps, &key, c.sensor), c.code);
    EXPECT_EQ(key, c.key);
}

// A rate that is not offered falls to the next lower one: at sensor 30, 12 gives 10, 7 gives 5 and
// 29 gives 25. Below the lowest rate it rises instead, so 0 gives 1. A request above the sensor's
// rate is a miss.
INSTANTIATE_TEST_SUITE_P(Table, FramerateIdx,
                         ::testing::Values(RateCase{60, 50, -1, 99},   // above every rate: a miss, not 60
                                           RateCase{60, 60, 0, 60},    // 60 is code 0 and no miss
                                           RateCase{25, 25, 5, 25}, RateCase{12, 30, 13, 10},
                                           RateCase{7, 30, 20, 5}, RateCase{0, 30, 30, 1},
                                           RateCase{29, 30, 5, 25}, RateCase{30, 30, 3, 30},
                                           RateCase{31, 30, -1, 99}, RateCase{50, 50, 2, 50},
                                           // no table: the full rate, which the codec caps at the sensor's
                                           RateCase{15, 24, 0, 99}, RateCase{15, 61, 0, 99}));

// Expected H.264 level code and bit rate cap for one picture size and rate. The cap is in kbit/s:
// BuildIni turns 32000 into 32000000.
struct LevelCase {
    int w, h, fps;
    int level, cap;
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.w << "x" << c.h << " at " << c.fps;
}

class LevelAndCap : public ::testing::TestWithParam<LevelCase> {
};

TEST_P(LevelAndCap, Table)
{
    const LevelCase& c = GetParam();
    uint8_t level = 0;
    int cap = 0;
    CH264Encode::LevelAndCapS(c.w, c.h, c.fps, &level, &cap);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(cap, c.cap);
}

// Both results depend on the rate as well as the size: 1280x960 goes from level 11 and cap 8000 at
// 30 fps to 14 and 32000 at 60. A small picture can still need a higher level for its rate, as
// 352x240 at 60 has 10 where 640x480 at 30 has 6.
INSTANTIATE_TEST_SUITE_P(Table, LevelAndCap,
                         ::testing::Values(LevelCase{1920, 1080, 30, 12, 32000}, LevelCase{1920, 1080, 60, 14, 32000},
                                           LevelCase{2048, 1536, 25, 12, 32000}, LevelCase{1280, 720, 25, 10, 8000},
                                           LevelCase{1280, 720, 60, 11, 8000}, LevelCase{1280, 960, 60, 14, 32000},
                                           LevelCase{1280, 960, 30, 11, 8000}, LevelCase{1280, 1024, 31, 14, 32000},
                                           LevelCase{720, 576, 30, 10, 8000}, LevelCase{704, 480, 60, 10, 8000},
                                           LevelCase{640, 480, 30, 6, 1000}, LevelCase{352, 240, 60, 10, 1000}));

TEST(H264Encode, OpenRecordCapsTheBitRate)
{
    CVidEncode::Initialize();
    tagNE3_CL_VENC_INI_H264 ini;
    // 40000 kbit/s is asked for, but the cap for 1080p at 30 fps is 32000, hence the 32000000
    // below. ASSERT is used because the record means nothing if the build fails.
    ASSERT_EQ(CH264Encode::BuildIni(Config(1920, 1080, 30, 30, 0, 2, 40000), 1, 30, 0, 0, &ini), 0);
    EXPECT_EQ(ini.level, 12);
    EXPECT_EQ(ini.bitRate, 32000000u);
    EXPECT_EQ(ini.frameRateCode, 3);
    EXPECT_EQ(ini.option, 0x0602);
    EXPECT_EQ(ini.threadId, 1u);
    // The same record is filled again without clearing, so the values checked next must all be
    // written by this call. The 4000 asked for is cut to the 640x480 cap of 1000.
    ASSERT_EQ(CH264Encode::BuildIni(Config(640, 480, 30, 30, 1, 2, 4000, 1), 3, 30, 1, 1, &ini), 0);
    EXPECT_EQ(ini.level, 6);
    EXPECT_EQ(ini.bitRate, 1000000u);
    EXPECT_EQ(ini.profile, 2);
    EXPECT_EQ(ini.option, 0x0604 | 0x8000 | 0x0010);
    // A rate the sensor cannot give opens nothing.
    EXPECT_EQ(CH264Encode::BuildIni(Config(640, 480, 60, 30, 0, 2, 4000), 3, 30, 0, 0, &ini), -1);
}

// One setting with the bit rate and quantiser range expected from it.
struct RateControlCase {
    VidEncConfig cfg;
    int smart;
    int kbps, minQp, maxQp;
};

void PrintTo(const RateControlCase& c, std::ostream* os)
{
    *os << "type " << c.cfg.QualityType << " quality " << c.cfg.Quality << " smart " << c.smart;
}

class RateControl : public ::testing::TestWithParam<RateControlCase> {
};

TEST_P(RateControl, Table)
{
    CVidEncode::Initialize();
    const RateControlCase& c = GetParam();
    VidEncExtConfig ext;
    memset(&ext, 0, sizeof(ext));
    ext.SmartCodecType = c.smart;
    // 3 turns on both regions, so the smart cases run with regions present and the others with
    // none.
    ext.EnabledRegions = c.smart ? 3 : 0;
    tagNE3_CL_VENC_CHG_H264PRM prm;
    ASSERT_EQ(CH264Encode::BuildChgParam(c.cfg, &ext, 30, &prm), 0);
    // The table holds kbit/s while the record holds bit/s.
    EXPECT_EQ(prm.bitRate, (uint32_t)c.kbps * 1000);
    EXPECT_EQ(prm.minQp, c.minQp);
    EXPECT_EQ(prm.maxQp, c.maxQp);
    EXPECT_EQ(prm.reserved30, 30u);
    EXPECT_EQ(prm.reservedM3, -3);
    EXPECT_EQ(prm.gopSize, c.cfg.GOPSize);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateControl,
    ::testing::Values(RateControlCase{Config(1920, 1080, 30, 30, 0, 2, 40000), 0, 32000, 27, 51},
                      RateControlCase{Config(1920, 1080, 30, 30, 1, 0, 0, 1), 0, 4915, 27, 42},
                      RateControlCase{Config(1920, 1080, 30, 30, 1, 0, 0, 1), 1, 4915, 27, 48},
                      RateControlCase{Config(1920, 1080, 30, 30, 1, 4, 0), 1, 512, 33, 51},
                      RateControlCase{Config(1920, 1080, 30, 30, 1, 1, 0), 0, 6144, 26, 44},
                      RateControlCase{Config(1920, 1080, 30, 30, 1, 3, 0), 0, 2048, 30, 48},
                      RateControlCase{Config(1920, 1080, 30, 30, 1, 7, 3000), 0, 3000, 28, 46},
                      RateControlCase{Config(640, 480, 30, 30, 1, 0, 0), 0, 1000, 27, 42}));

TEST(H264Encode, QualityBaseQuantiser)
{
    const int expected[] = {27, 29, 31, 33, 36};
    for (int q = 0; q < 5; ++q) EXPECT_EQ(CH264Encode::ReMapQualityVal(q), expected[q]);
    // Values outside 0 to 4 on either side fall back to 31, the same as quality 2.
    EXPECT_EQ(CH264Encode::ReMapQualityVal(5), 31);
    EXPECT_EQ(CH264Encode::ReMapQualityVal(-1), 31);
}

// Builds a smart coding setting with two regions, given on a 352x240 grid whatever the real
// picture size. Bit 0 of mask enables the first region and bit 1 the second.
VidEncExtConfig Regions(int mask, int x1, int y1, int w1, int h1, int x2 = 0, int y2 = 0, int w2 = 10, int h2 = 10)
{
    VidEncExtConfig e;
    memset(&e, 0, sizeof(e));
    e.SmartCodecType = 1;
    e.EnabledRegions = mask;
    e.SRC1X = x1, e.SRC1Y = y1, e.SRC1W = w1, e.SRC1H = h1, e.SRC1Q = 5;
    e.SRC2X = x2, e.SRC2Y = y2, e.SRC2W = w2, e.SRC2H = h2, e.SRC2Q = 5;
    return e;
}

TEST(H264Encode, RegionsScaleAndStayInsideThePicture)
{
    tagNE3_CL_VENC_H264_ROI roi;
    ASSERT_EQ(CH264Encode::BuildROI(Regions(1, 300, 200, 100, 100), 1280, 720, 0, &roi), 0);
    EXPECT_EQ(roi.enabled, 1u);
    // 300 * 1280 / 352 is 1090 after integer division, and 200 * 720 / 240 is 600.
    EXPECT_EQ(roi.area[0].x, 1090);
    EXPECT_EQ(roi.area[0].y, 600);
    // The scaled width would be 363, which runs past the edge, so it is cut to 1280 - 1090 - 1 =
    // 189. The height is cut from 300 to 720 - 600 - 1 = 119 in the same way.
    EXPECT_EQ(roi.area[0].width, 189);
    EXPECT_EQ(roi.area[0].height, 119);
    EXPECT_EQ(roi.area[0].value, -15);
    // The value is filled in even for the region that is not enabled; the enabled mask alone tells
    // them apart.
    EXPECT_EQ(roi.area[1].value, -15);

    // Turned picture: horizontal values scale with the height.
    ASSERT_EQ(CH264Encode::BuildROI(Regions(2, 0, 0, 10, 10, 176, 120, 88, 60), 1280, 720, 1, &roi), 0);
    // The second region keeps its own slot in area even when the first is off. Here x becomes 360,
    // y 640 and the width 180.
    EXPECT_EQ(roi.area[1].x, 176 * 720 / 352);
    EXPECT_EQ(roi.area[1].y, 120 * 1280 / 240);
    EXPECT_EQ(roi.area[1].width, 88 * 720 / 352);

    // An origin at the edge leaves nothing: the region is dropped, never a
    // negative size.
    ASSERT_EQ(CH264Encode::BuildROI(Regions(3, 352, 0, 50, 50, 0, 240, 50, 50), 1280, 720, 0, &roi), 0);
    // Dropping both regions is still a success with an empty mask, unlike the -1 returned below
    // when there was nothing to build from.
    EXPECT_EQ(roi.enabled, 0u);
    EXPECT_EQ(roi.area[0].width, 0);
    EXPECT_LE(roi.area[0].x, 1279);
    EXPECT_EQ(roi.area[1].height, 0);

    VidEncExtConfig off = Regions(3, 0, 0, 10, 10);
    off.SmartCodecType = 0;
    EXPECT_EQ(CH264Encode::BuildROI(off, 1280, 720, 0, &roi), -1);
    // Bit 2 names neither region, so this mask counts as having none enabled.
    EXPECT_EQ(CH264Encode::BuildROI(Regions(4, 0, 0, 10, 10), 1280, 720, 0, &roi), -1);
}

TEST(MJPEGEncode, QuantiserAndLargePictureRate)
{
    CVidEncode::Initialize();
    const int expected[] = {75, 63, 51, 40, 33};
    for (int q = 0; q < 5; ++q) EXPECT_EQ(CMJPEGEncode::ReMapQualityVal(q), expected[q]);
    EXPECT_EQ(CMJPEGEncode::ReMapQualityVal(9), 31);

    tagNE3_CL_VENC_INI_JPEG ini;
    VidEncConfig c = Config(1280, 720, 60, 60, 1, 9, 0);
    c.Codec = 0;
    ASSERT_EQ(CMJPEGEncode::BuildIni(c, 2, 60, &ini), 0);
    // At 1280x720 the 60 fps asked for is lowered to code 3, which is 30 fps, though the sensor
    // runs at 60. The 704x480 picture below keeps code 0, the full 60.
    EXPECT_EQ(ini.frameRateCode, 3);
    EXPECT_EQ(ini.quantiser, 31u);
    EXPECT_EQ(ini.width, 1280);
    EXPECT_EQ(ini.threadId, 2u);
    c.ResWord = 704u << 16 | 480;
    ASSERT_EQ(CMJPEGEncode::BuildIni(c, 2, 60, &ini), 0);
    EXPECT_EQ(ini.frameRateCode, 0);
}

TEST(VideoStimpack, BoostRecordsValuesAndEndTime)
{
    CVideoStimpack boost;
    EXPECT_EQ(boost.GetBoostFrameRate(), -1);
    // A last argument of 0 sets no end time, so tv_sec stays 0. The next call replaces this boost
    // without a DeBoostVideo in between and does set an end.
    EXPECT_EQ(boost.BoostVideo(25, 1, 2, 0), 0);
    EXPECT_EQ(boost.GetBoostFrameRate(), 25);
    EXPECT_EQ(boost.GetBoostEnd().tv_sec, 0);
    EXPECT_EQ(boost.BoostVideo(10, 1, 2, 5), 0);
    EXPECT_GT(boost.GetBoostEnd().tv_sec, 0);
    EXPECT_EQ(boost.DeBoostVideo(), 0);
    // -1 is the idle value, the same as before the first boost.
    EXPECT_EQ(boost.GetBoostFrameRate(), -1);
}

} // namespace

namespace {

// The steps share one manager and build on each other: several checks for a cleared value only
// mean something because an earlier step set it.
TEST(CodecMgr, SlotsAndAppliedOverlayState)
{
    CCodecMgrExt mgr;
    mgr.Init(4);
    EXPECT_EQ(mgr.DelCodec(-1), -1);
    EXPECT_EQ(mgr.DelCodec(4), -1);
    // Four slots make 0 to 3 the valid indexes. Deleting a slot that holds no codec succeeds.
    EXPECT_EQ(mgr.DelCodec(2), 0);
    VidEncConfig cfg = Config(352, 240, 10, 10, 0, 2, 256);
    cfg.Codec = 3;
    int factory = 7;
    EXPECT_EQ(mgr.CreateCodec(0, &cfg, nullptr, &factory), nullptr);
    // An unknown codec number is turned away before the flag is written, so the 7 survives.
    EXPECT_EQ(factory, 7);
    // Without a camera/video thread no encoder opens; the factory flag says
    // the settings were not refused by the codec core.
    cfg.Codec = 1;
    EXPECT_EQ(mgr.CreateCodec(0, &cfg, nullptr, &factory), nullptr);
    EXPECT_EQ(factory, 0);

    // No encoder is open, so the call returns -1, yet the size is still recorded in the applied
    // state.
    EXPECT_EQ(mgr.SetTextFontSize(3, 1), -1);
    EXPECT_EQ(mgr.Applied().m_nUserTextFontSize, 3);
    EXPECT_EQ(mgr.SetTextFontSize(4, -1), -1);
    EXPECT_EQ(mgr.Applied().m_nUserTextFontSize, 4);
    mgr.SetString(1, -1, 20, "ABC", -1);
    EXPECT_EQ(mgr.Applied().m_strUserTitle, "AB");
    // The flag depends on the two position arguments: -1 and 20 give 5, 0 and -1 give 2, 1 and 3
    // give 6. Empty text gives 0 whatever the position was before.
    EXPECT_EQ(mgr.Applied().m_nEnableUserTitle, 5);
    mgr.SetString(1, 0, -1, "", -1);
    EXPECT_EQ(mgr.Applied().m_strUserTitle, "");
    EXPECT_EQ(mgr.Applied().m_nEnableUserTitle, 0);
    mgr.SetString(1, 0, -1, "T", -1);
    EXPECT_EQ(mgr.Applied().m_nEnableUserTitle, 2);
    mgr.SetString(1, 1, 3, "T", -1);
    EXPECT_EQ(mgr.Applied().m_nEnableUserTitle, 6);
    mgr.SetString(2, 5, 7, "x", 0);
    EXPECT_EQ(mgr.Applied().m_nEnableUserString1, 1);
    EXPECT_EQ(mgr.Applied().m_aUserStringPos1[0], 5);
    EXPECT_EQ(mgr.Applied().m_aUserStringPos1[1], 7);
    mgr.SetTextFontColor(0x12, 0x34, 0x56, 0x78, -1);
    // The fourth argument lands in the top byte, above the first three in order.
    EXPECT_EQ((uint32_t)mgr.Applied().m_nUserTextFontColor, 0x78123456u);
    mgr.SetUserTitle(nullptr, -1);
    // A null title clears the flag, which was 6 from the call with position 1 and 3.
    EXPECT_EQ(mgr.Applied().m_nEnableUserTitle, 0);
    mgr.SetMode(2);
    EXPECT_EQ(mgr.Applied().m_nTextMode, 1);
    // The mode change also switches off the user string enabled above.
    EXPECT_EQ(mgr.Applied().m_nEnableUserString1, 0);
    mgr.SetMode(0);
    EXPECT_EQ(mgr.Applied().m_nTextMode, 0);
    mgr.SetText("free", 2);
    EXPECT_EQ(mgr.Applied().m_strUserText, "free");
    mgr.ResetMultilineModeFlags();
    EXPECT_EQ(mgr.Applied().m_strUserText, "");
}

} // namespace
