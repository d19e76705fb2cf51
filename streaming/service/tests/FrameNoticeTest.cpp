/*
 * Checks how CFrameNotice turns a raw buffer notice into a FrameDescriptor, and how it derives
 * codec codes and parameter-set text for a stream. The parse tests build a notice with a helper,
 * change single fields, run it against the fixture's window and then read the descriptor, the
 * fault code and the cut mask. The other tests need no window: they pass codes or hand-built frame
 * bytes straight to static functions and compare the results with known values or with separately
 * encoded byte ranges.
 */
#include "FrameNotice.h"
#include "NoticeTestUtil.h"

#include "NetUtils.h"
#include "QuendaPhyMemMgmt.h"
#include "WindowFixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// GoogleTest builds a new fixture for each test, so results don't leak between tests; two Parse
// calls within one test do share these members.
class FrameNoticeParse : public CWindowFixture {
protected:
    int Parse(const MsgQuendaBuf& n, int len)
    {
        return CFrameNotice::Parse(&n, len, window, &notice, &desc, &fault, &cut);
    }

    MsgQuendaBuf notice;
    FrameDescriptor desc;
    int fault = -1;
    // A bit mask indexed by notice code: bit k is tested as 1u << k, so several codes can be
    // reported by one call.
    unsigned cut = 0;
};

// Base64Encode hands back a heap buffer, so the text is copied before it is freed; a null result
// becomes an empty string.
std::string Base64(const uint8_t* p, int n)
{
    char* text = nullptr;
    Base64Encode(p, n, &text);
    std::string s = text ? text : "";
    free(text);
    return s;
}

} // namespace

// The checks themselves are the framework's; here what becomes of them.
TEST_F(FrameNoticeParse, RefusesWhatTheChecksRefuse)
{
    // The frame starts 50 bytes before the window's end and is 100 long, so its last 50 bytes
    // would lie outside.
    MsgQuendaBuf outside = VideoNotice(0, 1, 1, CQuendaPhyMemMgmt::WINDOW_SIZE - 50, 100, true);
    EXPECT_EQ(Parse(outside, QUENDABUF_VIDEO_SIZE), -1);
    EXPECT_EQ(fault, NOTICE_OUTSIDE_WINDOW);
    EXPECT_EQ(desc.data, nullptr);
    MsgQuendaBuf slow = VideoNotice(0, 1, 1, 4096, 100, true);
    slow.interval = 0x7FFFFFFF;
    EXPECT_EQ(Parse(slow, QUENDABUF_VIDEO_SIZE), -1);
    EXPECT_EQ(fault, NOTICE_OUT_OF_RANGE);
    EXPECT_EQ(CFrameNotice::Parse(&slow, QUENDABUF_VIDEO_SIZE, nullptr, &notice, &desc, &fault, &cut), -1);
}

TEST_F(FrameNoticeParse, FillsTheVideoDescriptorFromTheNotice)
{
    MsgQuendaBuf n = VideoNotice(2, 7, 99, 4096, 1234, true);
    n.passThrough = 55;
    n.wallTime = {1700000000, 250000};
    n.monoTime = {300, 400000000};
    // Two 16-bit halves in one word: 1920 above, 1080 below.
    n.u.video.picSize = (1920u << 16) | 1080u;
    n.u.video.motion = 0x06;
    n.u.video.vcaStatus = 3;
    n.u.video.frameRank = 4;
    ASSERT_EQ(Parse(n, QUENDABUF_VIDEO_SIZE), 0);
    // The notice carries only an offset; the descriptor gets an address, the window base plus
    // 4096.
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

TEST_F(FrameNoticeParse, FillsTheAudioDescriptorWithThePartsInTheWindow)
{
    MsgQuendaBuf n = AudioNotice(1, 3, 9, 8192);
    n.u.partOffset[1] = CQuendaPhyMemMgmt::WINDOW_SIZE - 10;
    ASSERT_EQ(Parse(n, QUENDABUF_AUDIO_SIZE), 0);
    EXPECT_EQ(desc.data, nullptr);
    EXPECT_EQ(desc.encoder, 1);
    EXPECT_EQ(desc.generation, 3);
    EXPECT_EQ(desc.partCount, FRAME_AUDIO_PARTS);
    EXPECT_EQ(desc.partData[0], (const uint8_t*)window->GetBase() + 8192);
    // A part crossing the window's end doesn't fail the whole notice: Parse returns 0, the part's
    // pointer is null and its offset stays as sent.
    EXPECT_EQ(desc.partData[1], nullptr);
    EXPECT_EQ(desc.partOffset[1], CQuendaPhyMemMgmt::WINDOW_SIZE - 10);
    EXPECT_EQ(desc.partLength[6], 160u);
    EXPECT_NE(cut & (1u << NOTICE_AUDIO_PARTS), 0u);
    EXPECT_NE(cut & (1u << NOTICE_AUDIO_PART_OUTSIDE), 0u);
}

TEST(FrameNotice, LevelAndProfileCodes)
{
    // Codes 0, 16 and -1 all fall back to 42, while 2 and 3 share 11.
    struct Case {
        int level;
        int idc;
    } levels[] = {{0, 42}, {1, 10}, {2, 11}, {3, 11}, {4, 12}, {8, 22}, {9, 30}, {13, 41}, {15, 50}, {16, 42}, {-1, 42}};
    for (const Case& c : levels) EXPECT_EQ(CFrameNotice::LevelIdc(c.level), c.idc) << "code " << c.level;
    // The low byte is the level from LevelIdc: code 13 gives 41, which is 0x29, and code 0 gives
    // 42, which is 0x2A.
    EXPECT_EQ(CFrameNotice::ProfileLevelId(13, 2), 0x648029u);
    EXPECT_EQ(CFrameNotice::ProfileLevelId(13, 1), 0x428029u);
    EXPECT_EQ(CFrameNotice::ProfileLevelId(0, 0), 0x42802Au);
}

TEST(FrameNotice, ExtractsSpropFromAKeyFrame)
{
    std::vector<uint8_t> key = KeyFrame();
    char text[SPROP_TEXT_SIZE];
    ASSERT_EQ(CFrameNotice::ExtractSprop(key.data(), key.size(), text, sizeof(text)), 0);
    // The SPS fills bytes 4 to 13, a four-byte start code follows, and the PPS begins at 18.
    EXPECT_EQ(std::string(text), Base64(key.data() + 4, 10) + "," + Base64(key.data() + 18, 4));

    // Zero bytes at the end of the PPS are not part of it; longer start codes are skipped.
    std::vector<uint8_t> padded = {0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 9, 0, 0, 0, 0, 1, 0x65};
    ASSERT_EQ(CFrameNotice::ExtractSprop(padded.data(), padded.size(), text, sizeof(text)), 0);
    // The SPS is bytes 5 to 7 and the PPS bytes 12 and 13; of the four zeros from 14 on, none may
    // end up in the PPS text.
    EXPECT_EQ(std::string(text), Base64(padded.data() + 5, 3) + "," + Base64(padded.data() + 12, 2));
}

TEST(FrameNotice, SpropNeedsBothSetsAndRoomForThem)
{
    char text[SPROP_TEXT_SIZE];
    std::vector<uint8_t> notPPS = KeyFrame();
    notPPS[18] = 0x06;   // SEI where the PPS should be
    std::vector<uint8_t> noSPS = PFrame();
    std::vector<uint8_t> key = KeyFrame();
    // The PPS takes bytes 18 to 21, so 22 bytes stop just before the start code that would mark
    // its end.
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
        // Old text is planted so that the -2 case shows the buffer being emptied, not merely left
        // alone.
        strcpy(text, "old");
        EXPECT_EQ(CFrameNotice::ExtractSprop(c.frame->data(), c.frame->size(), text, sizeof(text)), c.rc);
        if (c.rc == -2) {
            EXPECT_STREQ(text, "");
        }
    }
    // Three bytes can't hold the four-byte start code this frame opens with.
    EXPECT_EQ(CFrameNotice::ExtractSprop(key.data(), 3, text, sizeof(text)), -1);
    EXPECT_FALSE(CFrameNotice::HasStartCode(key.data(), 3));
    EXPECT_TRUE(CFrameNotice::HasStartCode(key.data(), 4));
    EXPECT_FALSE(CFrameNotice::HasStartCode(nullptr, 4));
}
