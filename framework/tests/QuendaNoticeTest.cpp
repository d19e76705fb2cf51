/*
 * Runs CQuendaNotice::Check over notice records that are whole, cut short or altered, and compares
 * its return code, its fault and the view it fills. A record that breaks a rule is refused with -1
 * and a fault number. Trouble with audio parts is milder: the check still returns 0, leaves the
 * part out and sets a bit in the view's cutMask. The fixture supplies the window that offsets are
 * measured against, and its view and fault are shared by successive checks within a test.
 */
#include "QuendaNotice.h"

#include "NoticeTestUtil.h"
#include "QuendaPhyMemMgmt.h"
#include "WindowFixture.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// One view and one fault serve a whole test, so a loop has to put fault back to -1 before each
// check, or a number left by an earlier row could pass for a fresh one.
class QuendaNoticeCheck : public CWindowFixture {
protected:
    int Check(const MsgQuendaBuf& n, int len) { return CQuendaNotice::Check(&n, len, window, &view, &fault); }
    // Chooses the length by type: 0 is a video record, and any other value gets the audio size.
    int Check(const MsgQuendaBuf& n) { return Check(n, n.type == 0 ? QUENDABUF_VIDEO_SIZE : QUENDABUF_AUDIO_SIZE); }

    QuendaNoticeView view;
    int fault = -1;
};

} // namespace

TEST_F(QuendaNoticeCheck, RefusesWhatDoesNotFitTheRecordOrTheWindow)
{
    const uint32_t end = CQuendaPhyMemMgmt::WINDOW_SIZE;
    MsgQuendaBuf video = VideoNotice(0, 1, 1, 4096, 100, true);
    // Starts inside the window, but 50 of its 100 bytes would lie past the end.
    MsgQuendaBuf outside = VideoNotice(0, 1, 1, end - 50, 100, true);
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which looks like an end inside the window, so a
    // plain 32-bit sum would accept it.
    MsgQuendaBuf wrapping = VideoNotice(0, 1, 1, 0xFFFFFFF0u, 0x20, true);
    MsgQuendaBuf badRegion = video;
    badRegion.region = 8;
    MsgQuendaBuf negativeRegion = video;
    negativeRegion.region = -1;
    MsgQuendaBuf badType = video;
    badType.type = 2;
    MsgQuendaBuf audio = AudioNotice(0, 1, 2, 8192);
    // Rows expected to pass carry -1 as their fault, which is not compared; they must leave
    // cutMask empty instead.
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
        {"region -1", &negativeRegion, QUENDABUF_VIDEO_SIZE, -1, NOTICE_OUTSIDE_WINDOW},
        {"stream type 2", &badType, QUENDABUF_AUDIO_SIZE, -1, NOTICE_BAD_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fault = -1;
        EXPECT_EQ(Check(*c.n, c.len), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(fault, c.fault);
        } else {
            EXPECT_EQ(view.cutMask, 0u);
        }
    }
    EXPECT_EQ(CQuendaNotice::Check(&video, QUENDABUF_VIDEO_SIZE, nullptr, &view, &fault), -1);
    EXPECT_EQ(fault, NOTICE_NO_WINDOW);
    // A null record is reported as a short one even though the length given is that of a whole
    // video record.
    EXPECT_EQ(CQuendaNotice::Check(nullptr, QUENDABUF_VIDEO_SIZE, window, &view, &fault), -1);
    EXPECT_EQ(fault, NOTICE_SHORT);
}

TEST_F(QuendaNoticeCheck, KeepsTheRecordAndTheFrameAddress)
{
    MsgQuendaBuf n = VideoNotice(2, 7, 99, 4096, 1234, true);
    ASSERT_EQ(Check(n), 0);
    // The view points into the window itself, at the base plus the record's offset.
    EXPECT_EQ(view.frame, (const uint8_t*)window->GetBase() + 4096);
    EXPECT_EQ(view.notice.sequence, 99);
    EXPECT_EQ(view.partCount, 0);
    // What did not arrive reads as zero.
    EXPECT_EQ(view.notice.partLength[6], 0u);
}

// Interval and capture times bound what readers compute from them: the
// group's byte budget, frame durations and RTP times.
TEST_F(QuendaNoticeCheck, RefusesIntervalsAndTimesOutsideTheRecordsRanges)
{
    // Refused rows all expect NOTICE_OUT_OF_RANGE, so the table holds only the return code. The
    // limits sit in neighbouring rows: interval 1000000 passes and 1000001 fails, microseconds
    // 999999 pass and 1000000 fail.
    struct Case {
        const char* name;
        int32_t interval;
        MsgTimeVal wall, mono;
        bool audio;
        int rc;
    } cases[] = {
        {"one frame a second", 1000000, {1, 0}, {1, 0}, false, 0},
        {"one microsecond", 1, {0, 999999}, {0, 999999999}, false, 0},
        {"audio group", 128000, {1700000000, 5}, {300, 5}, true, 0},
        {"interval 0", 0, {1, 0}, {1, 0}, false, -1},
        {"negative interval", -33333, {1, 0}, {1, 0}, false, -1},
        {"interval over a second", 1000001, {1, 0}, {1, 0}, false, -1},
        {"huge interval", 0x7FFFFFFF, {1, 0}, {1, 0}, true, -1},
        {"wall microseconds 1000000", 40000, {1, 1000000}, {1, 0}, false, -1},
        {"negative wall microseconds", 40000, {1, -1}, {1, 0}, true, -1},
        {"negative wall seconds", 40000, {-1, 0}, {1, 0}, false, -1},
        {"mono nanoseconds 1e9", 40000, {1, 0}, {1, 1000000000}, false, -1},
        {"negative mono nanoseconds", 40000, {1, 0}, {1, -5}, true, -1},
        {"negative mono seconds", 40000, {1, 0}, {-3, 0}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting record is a valid one, so a refusal can come only from the three fields
        // replaced below.
        MsgQuendaBuf n = c.audio ? AudioNotice(0, 1, 2, 8192) : VideoNotice(0, 1, 1, 4096, 100, true);
        n.interval = c.interval;
        n.wallTime = c.wall;
        n.monoTime = c.mono;
        fault = -1;
        EXPECT_EQ(Check(n), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(fault, NOTICE_OUT_OF_RANGE);
        }
    }
    // Every group length a notice can carry is in range at the longest interval.
    MsgQuendaBuf longest = VideoNotice(0, 1, 1, 4096, 100, true);
    longest.interval = CQuendaNotice::MAX_INTERVAL_US;
    // 255 frames of 1000000 microseconds make 255000000, which still fits a signed 32-bit number.
    longest.u.video.gopLength = 255;
    EXPECT_EQ(Check(longest), 0);
}

TEST_F(QuendaNoticeCheck, BoundsAudioPartsToSevenInsideTheWindow)
{
    // A part count outside 0..7 is clamped rather than refused: 9 and 1 << 30 keep 7, -1 keeps 0,
    // and each of these sets the cut bit.
    struct Case {
        int parts;
        int kept;
        bool cut;
    } cases[] = {{0, 0, false}, {3, 3, false}, {7, 7, false}, {9, 7, true}, {-1, 0, true}, {1 << 30, 7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("parts " + std::to_string(c.parts));
        ASSERT_EQ(Check(AudioNotice(0, 1, c.parts, 8192)), 0);
        EXPECT_EQ(view.partCount, c.kept);
        // cutMask holds one bit for each fault number, so several cuts can be noted in one view.
        EXPECT_EQ((view.cutMask & (1u << NOTICE_AUDIO_PARTS)) != 0, c.cut);
        for (int i = 0; i < QUENDA_AUDIO_PARTS; ++i)
            EXPECT_EQ(view.partData[i] != nullptr, i < c.kept) << "part " << i;
        // Audio is reached through partData alone; frame stays null.
        EXPECT_EQ(view.frame, nullptr);
    }

    // A part outside the window, or one that wraps, is left out; the others stay.
    MsgQuendaBuf n = AudioNotice(0, 1, 4, 8192);
    // Part 1 begins 10 bytes before the window's end and runs over it; part 3 wraps to 0x10 like
    // the video case above.
    n.u.partOffset[1] = CQuendaPhyMemMgmt::WINDOW_SIZE - 10;
    n.u.partOffset[3] = 0xFFFFFFF0u;
    n.partLength[3] = 0x20;
    ASSERT_EQ(Check(n), 0);
    EXPECT_NE(view.partData[0], nullptr);
    EXPECT_EQ(view.partData[1], nullptr);
    EXPECT_NE(view.partData[2], nullptr);
    EXPECT_EQ(view.partData[3], nullptr);
    EXPECT_NE(view.cutMask & (1u << NOTICE_AUDIO_PART_OUTSIDE), 0u);
}

TEST(QuendaNotice, NamesEachFault)
{
    // Fault numbers run from 0 to NOTICE_CHECK_FAULTS - 1, so a number added without a text of its
    // own fails here.
    for (int f = 0; f < NOTICE_CHECK_FAULTS; ++f) EXPECT_STRNE(CQuendaNotice::FaultText(f), "unknown fault") << f;
    EXPECT_STREQ(CQuendaNotice::FaultText(NOTICE_CHECK_FAULTS), "unknown fault");
    EXPECT_STREQ(CQuendaNotice::FaultText(-1), "unknown fault");
}
