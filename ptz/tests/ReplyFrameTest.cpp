// Assembling the camera module's replies from the bytes of the line.
#include "ReplyFrame.h"
#include "TurretTestUtil.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* what;
    Bytes line;
    int result;         // of the last byte fed: 1 complete, 0 more, -1 refused
    int length;         // of the frame when complete
    bool sound;         // checksum matches
};

TEST(ReplyFrameTest, AssemblesStatusAndDataRepliesAndRefusesWhatDoesNotFit)
{
    // One more than the 122 data bytes that fit. The refusal must come at the length byte itself,
    // before any data is stored.
    Bytes overlong = {0xE5, 0x01, 0x00, 0x10, 123};
    // Neither byte is the start byte E5, so both are skipped and the frame length counts just the
    // 7 bytes after them.
    Bytes noisy = {0x00, 0x17};
    Bytes warm = WithChecksum({0xE5, 0x01, 0x00, 0xFE, 0x01, 0x00});
    noisy.insert(noisy.end(), warm.begin(), warm.end());
    Bytes longest = {0xE5, 0x01, 0x00, 0x10, 122};
    longest.resize(longest.size() + 122, 0x11);
    // Code 80 opens both the acknowledgement and the version reply, and the fifth byte decides: 66
    // ends a status frame of 5 bytes, while 04 announces data, 5 + 4 + 1 = 10. The D9 row takes
    // two data bytes, 5 + 2 + 1 = 8.
    const Case cases[] = {
        {"acknowledgement", {0xE5, 0x01, 0x00, 0x80, 0x66}, 1, 5, true},
        {"busy", {0xE5, 0x01, 0x00, 0x02, 0xE8}, 1, 5, true},
        {"done", {0xE5, 0x01, 0x00, 0x03, 0xE9}, 1, 5, true},
        {"version", WithChecksum({0xE5, 0x01, 0x00, 0x80, 0x04, 14, 6, 10, 1}), 1, 10, true},
        {"no data", WithChecksum({0xE5, 0x01, 0x00, 0x10, 0x00}), 1, 6, true},
        {"D9 stands for two bytes", WithChecksum({0xE5, 0x01, 0x00, 0x10, 0xD9, 0x01, 0x02}), 1, 8, true},
        {"noise before the start", noisy, 1, 7, true},
        {"wrong checksum", {0xE5, 0x01, 0x00, 0xFE, 0x01, 0x00, 0x00}, 1, 7, false},
        {"length beyond the record", overlong, -1, 0, false},
        {"longest that fits", WithChecksum(longest), 1, 128, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgFrame frame;
        CReplyFrame reply;
        reply.Begin(&frame, CReplyFrame::ST_START);
        int r = 0;
        // Stops at the first result other than 0, so a frame completed too early shows up as a
        // wrong length.
        for (size_t i = 0; i < c.line.size() && r == 0; ++i) r = reply.Feed(c.line[i]);
        ASSERT_EQ(r, c.result);
        if (r != 1) continue;
        EXPECT_EQ(frame.len, c.length);
        unsigned char computed;
        EXPECT_EQ(CReplyFrame::Verify(frame, &computed), c.sound ? 0 : -1);
    }
}

TEST(ReplyFrameTest, GoesOnAfterAProbeFoundTheStartByte)
{
    MsgFrame frame;
    CReplyFrame reply;
    // Begins behind the start byte, which the probe has already taken off the line. Begin must
    // therefore put E5 into the frame itself, or the length and checksum below would not match.
    reply.Begin(&frame, CReplyFrame::ST_HEADER1);
    const Bytes rest = {0x01, 0x00, 0x80, 0x66};
    int r = 0;
    for (uint8_t b : rest) r = reply.Feed(b);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(frame.len, 5);
    EXPECT_EQ(frame.data[0], 0xE5);
    unsigned char computed;
    EXPECT_EQ(CReplyFrame::Verify(frame, &computed), 0);
}

} // namespace
