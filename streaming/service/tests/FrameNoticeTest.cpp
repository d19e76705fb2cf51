#include "FrameNotice.h"
#include "NoticeTestUtil.h"

#include "NetUtils.h"
#include "QuendaPhyMemMgmt.h"
#include "TestRoot.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

class FrameNoticeParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
        window = CQuendaPhyMemMgmt::InitInstance();
        ASSERT_NE(window->GetBase(), nullptr);
    }
    void TearDown() override { CQuendaPhyMemMgmt::ReleaseInstance(); }

    int Parse(const MsgQuendaBuf& n, int len)
    {
        return CFrameNotice::Parse(&n, len, window, &notice, &desc, &fault, &cut);
    }

    CTestRoot root;
    CQuendaPhyMemMgmt* window = nullptr;
    MsgQuendaBuf notice;
    FrameDescriptor desc;
    int fault = -1;
    unsigned cut = 0;
};

std::string Base64(const uint8_t* p, int n)
{
    char* text = nullptr;
    Base64Encode(p, n, &text);
    std::string s = text ? text : "";
    free(text);
    return s;
}

} // namespace

TEST_F(FrameNoticeParse, RefusesWhatDoesNotFitTheRecordOrTheWindow)
{
    const uint32_t end = CQuendaPhyMemMgmt::WINDOW_SIZE;
    MsgQuendaBuf video = VideoNotice(0, 1, 1, 4096, 100, true);
    MsgQuendaBuf outside = VideoNotice(0, 1, 1, end - 50, 100, true);
    MsgQuendaBuf wrapping = VideoNotice(0, 1, 1, 0xFFFFFFF0u, 0x20, true);
    MsgQuendaBuf badRegion = video;
    badRegion.region = 8;
    MsgQuendaBuf badType = video;
    badType.type = 2;
    MsgQuendaBuf audio = AudioNotice(0, 1, 2, 8192);
    struct Case {
        const char* name;
        const MsgQuendaBuf* n;
        int len;
        int rc, fault;
    } cases[] = {
        {"header only", &video, 8, -1, NOTICE_SHORT},
        {"video one byte short", &video, QUENDABUF_VIDEO_SIZE - 1, -1, NOTICE_SHORT},
        {"video as sent", &video, QUENDABUF_VIDEO_SIZE, 0, -1},
        {"audio sent as video", &audio, QUENDABUF_VIDEO_SIZE, -1, NOTICE_SHORT},
        {"audio whole", &audio, QUENDABUF_AUDIO_SIZE, 0, -1},
        {"frame past the window", &outside, QUENDABUF_VIDEO_SIZE, -1, NOTICE_OUTSIDE_WINDOW},
        {"offset that wraps", &wrapping, QUENDABUF_VIDEO_SIZE, -1, NOTICE_OUTSIDE_WINDOW},
        {"region 8", &badRegion, QUENDABUF_VIDEO_SIZE, -1, NOTICE_OUTSIDE_WINDOW},
        {"stream type 2", &badType, QUENDABUF_AUDIO_SIZE, -1, NOTICE_BAD_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fault = -1;
        EXPECT_EQ(Parse(*c.n, c.len), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(fault, c.fault);
        }
    }
    EXPECT_EQ(CFrameNotice::Parse(&video, QUENDABUF_VIDEO_SIZE, nullptr, &notice, &desc, &fault, &cut), -1);
    EXPECT_EQ(fault, NOTICE_NO_WINDOW);
}

TEST_F(FrameNoticeParse, FillsTheVideoDescriptorFromTheNotice)
{
    MsgQuendaBuf n = VideoNotice(2, 7, 99, 4096, 1234, true);
    n.passThrough = 55;
    n.wallTime = {1700000000, 250000};
    n.monoTime = {300, 400000000};
    n.u.video.picSize = (1920u << 16) | 1080u;
    n.u.video.motion = 0x06;
    n.u.video.vcaStatus = 3;
    n.u.video.frameRank = 4;
    ASSERT_EQ(Parse(n, QUENDABUF_VIDEO_SIZE), 0);
    EXPECT_EQ(desc.data, (const uint8_t*)window->GetBase() + 4096);
    EXPECT_EQ(desc.length, 1234u);
    EXPECT_EQ(desc.encoder, 2);
    EXPECT_EQ(desc.generation, 7);
    EXPECT_EQ(desc.sequence, 99);
    EXPECT_EQ(desc.passThrough, 55);
    EXPECT_EQ(desc.mono.sec, 300);
    EXPECT_EQ(desc.mono.nsec, 400000000);
    EXPECT_EQ(desc.wall.tv_usec, 250000);
    EXPECT_EQ(desc.picSize, (1920u << 16) | 1080u);
    EXPECT_EQ(desc.keyFrame, 1);
    EXPECT_EQ(desc.groupLength, 30);
    EXPECT_EQ(desc.frameRank, 4);
    EXPECT_EQ(desc.motion, 0x06);
    EXPECT_EQ(desc.vcaStatus, 3u);
    EXPECT_EQ(desc.partCount, 0);
}

TEST_F(FrameNoticeParse, BoundsAudioPartsToSevenInsideTheWindow)
{
    struct Case {
        int parts;
        int kept;
        bool cut;
    } cases[] = {{0, 0, false}, {3, 3, false}, {7, 7, false}, {9, 7, true}, {-1, 0, true}, {1 << 30, 7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("parts " + std::to_string(c.parts));
        ASSERT_EQ(Parse(AudioNotice(0, 1, c.parts, 8192), QUENDABUF_AUDIO_SIZE), 0);
        EXPECT_EQ(desc.partCount, c.kept);
        EXPECT_EQ((cut & (1u << NOTICE_AUDIO_PARTS)) != 0, c.cut);
        for (int i = 0; i < FRAME_AUDIO_PARTS; ++i)
            EXPECT_EQ(desc.partData[i] != nullptr, i < c.kept) << "part " << i;
        EXPECT_EQ(desc.data, nullptr);
    }

    // A part outside the window is left out; the others stay.
    MsgQuendaBuf n = AudioNotice(0, 1, 3, 8192);
    n.u.partOffset[1] = CQuendaPhyMemMgmt::WINDOW_SIZE - 10;
    ASSERT_EQ(Parse(n, QUENDABUF_AUDIO_SIZE), 0);
    EXPECT_NE(desc.partData[0], nullptr);
    EXPECT_EQ(desc.partData[1], nullptr);
    EXPECT_NE(desc.partData[2], nullptr);
    EXPECT_NE(cut & (1u << NOTICE_AUDIO_PART_OUTSIDE), 0u);
}

TEST(FrameNotice, LevelAndProfileCodes)
{
    struct Case {
        int level;
        int idc;
    } levels[] = {{0, 42}, {1, 10}, {2, 11}, {3, 11}, {4, 12}, {8, 22}, {9, 30}, {13, 41}, {15, 50}, {16, 42}, {-1, 42}};
    for (const Case& c : levels) EXPECT_EQ(CFrameNotice::LevelIdc(c.level), c.idc) << "code " << c.level;
    EXPECT_EQ(CFrameNotice::ProfileLevelId(13, 2), 0x648029u);
    EXPECT_EQ(CFrameNotice::ProfileLevelId(13, 1), 0x428029u);
    EXPECT_EQ(CFrameNotice::ProfileLevelId(0, 0), 0x42802Au);
}

TEST(FrameNotice, ExtractsSpropFromAKeyFrame)
{
    std::vector<uint8_t> key = KeyFrame();
    char text[SPROP_TEXT_SIZE];
    ASSERT_EQ(CFrameNotice::ExtractSprop(key.data(), key.size(), text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text), Base64(key.data() + 4, 10) + "," + Base64(key.data() + 18, 4));

    // Zero bytes at the end of the PPS are not part of it; longer start codes are skipped.
    std::vector<uint8_t> padded = {0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 9, 0, 0, 0, 0, 1, 0x65};
    ASSERT_EQ(CFrameNotice::ExtractSprop(padded.data(), padded.size(), text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text), Base64(padded.data() + 5, 3) + "," + Base64(padded.data() + 12, 2));
}

TEST(FrameNotice, SpropNeedsBothSetsAndRoomForThem)
{
    char text[SPROP_TEXT_SIZE];
    std::vector<uint8_t> notPPS = KeyFrame();
    notPPS[18] = 0x06;   // SEI where the PPS should be
    std::vector<uint8_t> noSPS = PFrame();
    std::vector<uint8_t> key = KeyFrame();
    std::vector<uint8_t> noIDR(key.begin(), key.begin() + 22);   // ends inside the PPS
    std::vector<uint8_t> huge = KeyFrame(20, 800);                // Base64 of 800 bytes and more
    struct Case {
        const char* name;
        const std::vector<uint8_t>* frame;
        int rc;
    } cases[] = {
        {"second NAL not a PPS", &notPPS, -1},
        {"P frame", &noSPS, -1},
        {"no start code after the PPS", &noIDR, -1},
        {"too long for the field", &huge, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        strcpy(text, "old");
        EXPECT_EQ(CFrameNotice::ExtractSprop(c.frame->data(), c.frame->size(), text, sizeof(text)), c.rc);
        if (c.rc == -2) {
            EXPECT_STREQ(text, "");
        }
    }
    EXPECT_EQ(CFrameNotice::ExtractSprop(key.data(), 3, text, sizeof(text)), -1);
    EXPECT_FALSE(CFrameNotice::HasStartCode(key.data(), 3));
    EXPECT_TRUE(CFrameNotice::HasStartCode(key.data(), 4));
    EXPECT_FALSE(CFrameNotice::HasStartCode(nullptr, 4));
}
