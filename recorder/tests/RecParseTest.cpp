// The checks of outside input: notices, requests, zone texts and names.
#include "NoticeTestUtil.h"
#include "RecTestUtil.h"

#include <gtest/gtest.h>
#include <string>

// Feeds the parsers in CRecParse good and bad input, field by field, and checks the value, return
// code or fault that comes back. Notice tests map a CTestWindow, place bytes in it and pass a
// notice with its claimed length, because a frame is accepted only against the window it points
// into. The table-driven tests vary a few fields per row, so a new rule usually means a new row.
// Requests, zone texts and names need no window and are parsed straight from memory.
TEST(RecParse, VideoNoticesAreTakenOnlyWithinTheWindowAndTheirLength)
{
    CTestRoot root;
    CTestWindow window;
    ASSERT_NE(window.Base(), nullptr);
    std::vector<uint8_t> frame = KeyFrame(100);
    uint32_t at = window.Place(frame);
    MsgQuendaBuf n = VideoNotice(1, 3, 77, at, (uint32_t)frame.size(), true);
    // The width sits in the upper 16 bits and the height in the lower, which is how Width() gives
    // 640 and Height() 360 below.
    n.u.video.picSize = 640u << 16 | 360;
    n.interval = 40000;
    n.monoTime = {1234, 5678};
    n.u.video.jpegHeaderLen = 600;
    RecFrameEntry e;
    int fault = -1;
    ASSERT_EQ(CRecParse::ParseNotice(&n, QUENDABUF_VIDEO_SIZE, window.Get(), &e, &fault), 0);
    EXPECT_EQ(e.data, window.Base() + at);
    EXPECT_EQ(e.length, (int)frame.size());
    EXPECT_EQ(e.profile, 1);
    EXPECT_EQ(e.sequence, 77);
    EXPECT_EQ(e.Width(), 640);
    EXPECT_EQ(e.Height(), 360);
    EXPECT_EQ(e.frameRate, 25);
    EXPECT_EQ(e.highProfile, 1);
    EXPECT_EQ(e.capture.tv_sec, 1234);
    EXPECT_EQ(e.capture.tv_nsec, 5678);
    EXPECT_EQ(e.jpegHeaderLen, 600u);
    EXPECT_TRUE(e.IsKeyVideo());

    // Each row breaks one rule and names the fault expected for it. The wrapping row matters most:
    // with the frame at 0x100000, adding 0xFFFFFFF0 in 32 bits gives 0xFFFF0, which looks like an
    // end inside the window. A check that adds offset and length in 32 bits would accept it.
    struct Case {
        const char* what;
        int len;
        uint32_t offset, length;
        uint16_t type, profile;
        int fault;
    } cases[] = {
        {"short video", QUENDABUF_VIDEO_SIZE - 1, at, 100, 0, 0, NOTICE_SHORT},
        {"audio of 88 bytes", QUENDABUF_VIDEO_SIZE, at, 100, 1, 0, NOTICE_SHORT},
        {"type 2", QUENDABUF_AUDIO_SIZE, at, 100, 2, 0, NOTICE_BAD_TYPE},
        {"past the window", QUENDABUF_VIDEO_SIZE, CQuendaPhyMemMgmt::WINDOW_SIZE - 10, 100, 0, 0,
         NOTICE_OUTSIDE_WINDOW},
        {"wrapping length", QUENDABUF_VIDEO_SIZE, at, 0xFFFFFFF0u, 0, 0, NOTICE_OUTSIDE_WINDOW},
        {"empty frame", QUENDABUF_VIDEO_SIZE, at, 0, 0, 0, NOTICE_OUTSIDE_WINDOW},
        {"profile 5", QUENDABUF_VIDEO_SIZE, at, 100, 0, 5, RECNOTICE_BAD_PROFILE},
    };
    for (const Case& c : cases) {
        MsgQuendaBuf m = n;
        m.offset = c.offset;
        m.length = c.length;
        m.type = c.type;
        m.profile = c.profile;
        // Reset for each row, so that a fault left by the row before cannot pass for this one's.
        fault = -1;
        EXPECT_EQ(CRecParse::ParseNotice(&m, c.len, window.Get(), &e, &fault), -1) << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
    }
    // The notice itself is good here; only the missing window makes it fail.
    EXPECT_EQ(CRecParse::ParseNotice(&n, QUENDABUF_VIDEO_SIZE, nullptr, &e, &fault), -1);
    EXPECT_EQ(fault, NOTICE_NO_WINDOW);
}

// The frame rate of a video entry is its interval's: the part count at the
// same place is audio's, 0 in the platform's video notices.
TEST(RecParse, AVideoEntrysFrameRateIsThatOfItsInterval)
{
    CTestRoot root;
    CTestWindow window;
    std::vector<uint8_t> frame = KeyFrame(100);
    MsgQuendaBuf n = VideoNotice(0, 1, 1, window.Place(frame), (uint32_t)frame.size(), true);
    // Intervals are in microseconds, and rates that do not divide evenly still come out whole:
    // 1000000 / 66666 is just over 15 and gives 15. The last two rows set partCount to 25 and must
    // still get 30 and 5 from the interval.
    struct Case {
        int32_t interval, partCount, frameRate;
    } cases[] = {{100000, 0, 10}, {66666, 0, 15}, {40000, 0, 25}, {33333, 0, 30}, {16666, 0, 60},
                 {1000000, 0, 1}, {33333, 25, 30}, {200000, 25, 5}};
    for (const Case& c : cases) {
        n.interval = c.interval;
        n.partCount = c.partCount;
        RecFrameEntry e;
        int fault = -1;
        ASSERT_EQ(CRecParse::ParseNotice(&n, QUENDABUF_VIDEO_SIZE, window.Get(), &e, &fault), 0);
        EXPECT_EQ(e.frameRate, c.frameRate) << c.interval << " " << c.partCount;
    }
}

TEST(RecParse, AudioNoticesMapAtMostSevenPartsAndLeaveOutThoseOutsideTheWindow)
{
    CTestRoot root;
    CTestWindow window;
    uint32_t at = window.Place(std::vector<uint8_t>(160 * 7, 0x55));
    // A count outside the range is limited, not refused: 9 becomes 7 parts of 160 bytes, 1120 in
    // all, and -4 becomes none. A bad part keeps its place in the count but adds no bytes, so 7
    // parts with one bad give 6 * 160 = 960.
    struct Case {
        int count;
        int badPart;    // part pointing outside the window, -1 none
        int parts;
        int length;
    } cases[] = {{9, -1, 7, 7 * 160}, {3, -1, 3, 480}, {-4, -1, 0, 0}, {7, 2, 7, 6 * 160}};
    for (const Case& c : cases) {
        MsgQuendaBuf n = AudioNotice(0, 1, c.count, at);
        n.region = 1;
        // The part starts inside the window but its 160 bytes run 152 past the end, so checking
        // the start alone would not catch it.
        if (c.badPart >= 0) n.u.partOffset[c.badPart] = CQuendaPhyMemMgmt::WINDOW_SIZE - 8;
        RecFrameEntry e;
        int fault = -1;
        ASSERT_EQ(CRecParse::ParseNotice(&n, QUENDABUF_AUDIO_SIZE, window.Get(), &e, &fault), 0) << c.count;
        EXPECT_EQ(e.partCount, c.parts) << c.count;
        EXPECT_EQ(e.length, c.length) << c.count;
        if (c.badPart >= 0) {
            EXPECT_EQ(e.partData[c.badPart], nullptr);
            EXPECT_EQ(e.partLength[c.badPart], 0u);
        }
        // Audio is reached through partData; a reader must not expect data to be set.
        EXPECT_EQ(e.data, nullptr);
    }
}

// Both times are limited to 0 through 86400 seconds, one day, and the request is still accepted;
// only a message shorter than the struct is refused.
TEST(RecParse, RecordRequestsBoundTheirSeconds)
{
    MsgRecordRequest r = {};
    r.profile = 2;
    r.eventTime = 1000;
    r.kind = 1;
    struct Case {
        int32_t pre, post, wantPre, wantPost;
    } cases[] = {{5, 10, 5, 10}, {-1, -100, 0, 0}, {INT32_MAX, INT32_MIN, 86400, 0}, {86401, 86400, 86400, 86400}};
    for (const Case& c : cases) {
        r.preSeconds = c.pre;
        r.postSeconds = c.post;
        MsgRecordRequest out;
        ASSERT_EQ(CRecParse::ParseRecordRequest(&r, sizeof(r), &out), 0);
        EXPECT_EQ(out.preSeconds, c.wantPre);
        EXPECT_EQ(out.postSeconds, c.wantPost);
        EXPECT_EQ(out.profile, 2);
    }
    MsgRecordRequest out;
    EXPECT_EQ(CRecParse::ParseRecordRequest(&r, sizeof(r) - 1, &out), -1);
    // An event far in the past or future gives a window time without overflow.
    EXPECT_EQ(CRecParse::EventMonoSecond(500, 2000000000, -2000000000), 500 - 4000000000LL);
    // An event 100 seconds ahead of the wall clock counts as happening now, so the result is 500
    // and not 600.
    EXPECT_EQ(CRecParse::EventMonoSecond(500, 100, 200), 500);
}

// The length field counts the three-letter tag too, so 13 covers "TMZ" and ten characters, and 7
// leaves just "Asia". A result of -1 means the text is no zone text, -2 that it is one but its
// name is refused.
TEST(RecParse, ZoneTextsAreClampedAndChecked)
{
    struct Case {
        std::string text;
        int32_t lengthField;
        int rc;
        const char* zone;
    } cases[] = {
        {"TMZAsia/Seoul", 13, 0, "Asia/Seoul"},
        {"TMZAmerica/Argentina/Buenos_Aires", 33, 0, "America/Argentina/B"},   // at most 19 characters
        {"TMZAsia/Seoul", 7, 0, "Asia"},
        {"TMZAsia/Seoul", 1000000, 0, "Asia/Seoul"},
        {"TMZAsia/Seoul", -5, -2, ""},
        {"TMZ../../etc/passwd", 19, -2, "../../etc/passwd"},
        {"TMZ/etc/passwd", 14, -2, "/etc/passwd"},
        {"NTPpool.ntp.org", 15, -1, ""},
        {"TST20240101000000", 17, -1, ""},
    };
    for (const Case& c : cases) {
        // Eight header bytes come first, then the length field at 8 and the text at 12, closed by
        // one zero byte.
        std::vector<uint8_t> msg(12 + c.text.size() + 1, 0);
        memcpy(msg.data() + 8, &c.lengthField, 4);
        memcpy(msg.data() + 12, c.text.c_str(), c.text.size());
        char zone[REC_ZONE_NAME_MAX + 1];
        EXPECT_EQ(CRecParse::ParseZoneText(msg.data(), (int)msg.size(), zone), c.rc) << c.text;
        // After -1 nothing is expected of the zone buffer, so it is not compared.
        if (c.rc != -1) {
            EXPECT_STREQ(zone, c.zone) << c.text;
        }
    }
    // A name cut by the end of the datagram stops there.
    const char cut[] = "\0\0\0\0\0\0\0\0\x30\0\0\0TMZAsia";
    char zone[REC_ZONE_NAME_MAX + 1];
    // The parser gets 19 bytes, 12 before the text and 7 of text without a terminator, while the
    // length field claims 48. The size received has to win over the field.
    EXPECT_EQ(CRecParse::ParseZoneText(cut, sizeof(cut) - 1, zone), 0);
    EXPECT_STREQ(zone, "Asia");
}

TEST(RecParse, HostileNamesNeverBecomePaths)
{
    for (const char* good : {"cam", "snapshot-1", "a.b", "Front door"})
        EXPECT_TRUE(CRecParse::IsPlainName(good, 63)) << good;
    // Besides path parts and slashes, control characters are refused: newline, escape and 0x7f.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "x\n", "\x1b[2J", "x\x7f"})
        EXPECT_FALSE(CRecParse::IsPlainName(bad, 63)) << bad;
    // The limit is the longest length allowed, so 64 characters against 63 are one too many.
    EXPECT_FALSE(CRecParse::IsPlainName(std::string(64, 'a').c_str(), 63));

    char path[REC_PATH_SIZE];
    ASSERT_EQ(CRecParse::MakeDeletePath("20240101/120000+00000N00O.DAT", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.DAT");
    // A path must be eight digits, one slash and one plain name. Anything shorter, deeper or
    // climbing fails, and so does a day's ".rec" entry.
    for (const char* bad : {"", "20240101", "20240101/", "2024010/x.DAT", "20240101/../../x", "../20240101/x",
                            "20240101/.rec", "20240101/a/b", "/etc/passwd", "2024a101/x.DAT", "20240101/x\n",
                            "20240101x/x.DAT"})
        EXPECT_EQ(CRecParse::MakeDeletePath(bad, path, sizeof(path)), -1) << bad;
    // An overlong name is refused outright; a shortened path could name a different file.
    std::string longName = "20240101/" + std::string(300, 'a');
    EXPECT_EQ(CRecParse::MakeDeletePath(longName.c_str(), path, sizeof(path)), -1);
}
