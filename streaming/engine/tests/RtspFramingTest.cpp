#include "engine/RtspFraming.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct CFramed {
    int result;
    unsigned header = 0, message = 0;
};

CFramed Frame(const std::string& text, unsigned maxLength = 100)
{
    CFramed f;
    f.result = RtspMessageLength((const uint8_t*)text.data(), (unsigned)text.size(), maxLength, &f.header, &f.message);
    return f;
}

} // namespace

TEST(RtspFraming, FindsTheEndOfEachMessage)
{
    const int INCOMPLETE = RTSP_MESSAGE_INCOMPLETE, TOO_LONG = RTSP_MESSAGE_TOO_LONG, BAD = RTSP_MESSAGE_BAD_LENGTH;
    struct {
        const char* text;
        int result;
        unsigned header, message;   // 0: not known yet
    } cases[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 31, 31, 31},
        // Whatever follows belongs to the next message.
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE", 31, 31, 31},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r", INCOMPLETE, 0, 0},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", INCOMPLETE, 0, 0},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r", INCOMPLETE, 0, 0},
        {"", INCOMPLETE, 0, 0},
        // Lines ended by LF or CR alone.
        {"RTSP/1.0 200 OK\nCSeq: 1\n\n", 25, 25, 25},
        {"RTSP/1.0 200 OK\rCSeq: 1\r\r", 25, 25, 25},
        {"RTSP/1.0 200 OK\rCSeq: 1\r\rX", 25, 25, 25},
        // The body its Content-Length announces, in any case and spacing.
        {"SET_PARAMETER * RTSP/1.0\r\nContent-Length: 5\r\n\r\nab\r\nx", 52, 47, 52},
        {"SET_PARAMETER * RTSP/1.0\r\ncontent-length:5\r\n\r\nab\r\nOPTIONS", 51, 46, 51},
        {"SET_PARAMETER * RTSP/1.0\r\nContent-length :\t5 \r\n\r\nab", INCOMPLETE, 49, 54},
        {"SET_PARAMETER * RTSP/1.0\r\nContent-Length: 0\r\n\r\n", 47, 47, 47},
        // Only the first Content-Length counts; other headers that start
        // alike do not.
        {"X * RTSP/1.0\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nz", 55, 54, 55},
        {"X * RTSP/1.0\r\nContent-Lengths: 9\r\nX-Content-Length: 9\r\n\r\n", 57, 57, 57},
        // Lengths that cannot be right end the framing.
        {"X * RTSP/1.0\r\nContent-Length: -5\r\n\r\n", BAD, 0, 0},
        {"X * RTSP/1.0\r\nContent-Length: 5x\r\n\r\n", BAD, 0, 0},
        {"X * RTSP/1.0\r\nContent-Length:\r\n\r\n", BAD, 0, 0},
        {"X * RTSP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", TOO_LONG, 0, 0},
        {"X * RTSP/1.0\r\nContent-Length: 70\r\n\r\n", TOO_LONG, 0, 0},
    };
    for (auto& c : cases) {
        CFramed f = Frame(c.text);
        EXPECT_EQ(f.result, c.result) << c.text;
        EXPECT_EQ(f.header, c.header) << c.text;
        EXPECT_EQ(f.message, c.message) << c.text;
    }
}

TEST(RtspFraming, AMessageMustEndWithinTheLimit)
{
    std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";   // 31 bytes
    EXPECT_EQ(Frame(request, 31).result, 31);
    EXPECT_EQ(Frame(request, 30).result, RTSP_MESSAGE_TOO_LONG);
    // Without an end in sight: too long once the limit is reached, not before.
    std::string endless(40, 'x');
    EXPECT_EQ(Frame(endless.substr(0, 39), 40).result, RTSP_MESSAGE_INCOMPLETE);
    EXPECT_EQ(Frame(endless, 40).result, RTSP_MESSAGE_TOO_LONG);
    EXPECT_EQ(Frame(endless + "\r\n\r\n", 40).result, RTSP_MESSAGE_TOO_LONG);
    // A body that would pass the limit is refused as soon as the header says so.
    EXPECT_EQ(Frame("X * RTSP/1.0\r\nContent-Length: 20\r\n\r\n", 55).result, RTSP_MESSAGE_TOO_LONG);
    EXPECT_EQ(Frame("X * RTSP/1.0\r\nContent-Length: 19\r\n\r\n", 55).result, RTSP_MESSAGE_INCOMPLETE);
}

TEST(RtspFraming, BytesArrivingOneByOneGiveTheSameEnd)
{
    const std::string stream = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 6\r\n\r\na: b\r\nPLAY";
    const int whole = (int)stream.size() - 4;
    for (size_t n = 0; n <= stream.size(); ++n) {
        int result = Frame(stream.substr(0, n)).result;
        EXPECT_EQ(result, (int)n >= whole ? whole : RTSP_MESSAGE_INCOMPLETE) << n;
    }
}

// SIP on a connection names the Content-Length "l" too; RTSP does not.
TEST(RtspFraming, SipAlsoTakesTheCompactLengthName)
{
    struct {
        const char* text;
        int sip, rtsp;
    } cases[] = {
        {"MESSAGE sip:a SIP/2.0\r\nl: 3\r\n\r\nabcX", 34, 31},
        {"MESSAGE sip:a SIP/2.0\r\nL :3\r\n\r\nabc", 34, 31},
        {"MESSAGE sip:a SIP/2.0\r\nContent-Length: 3\r\n\r\nabc", 47, 47},
        // Other headers beginning with "l" are not lengths.
        {"MESSAGE sip:a SIP/2.0\r\nlength: 3\r\n\r\nabc", 36, 36},
        {"MESSAGE sip:a SIP/2.0\r\nl: x\r\n\r\n", RTSP_MESSAGE_BAD_LENGTH, 31},
    };
    for (auto& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(SipMessageLength((const uint8_t*)text.data(), (unsigned)text.size(), 100), c.sip) << c.text;
        EXPECT_EQ(RtspMessageLength((const uint8_t*)text.data(), (unsigned)text.size(), 100), c.rtsp) << c.text;
    }
}

// SIP folds a Content-Length over lines that begin with a blank or a tab
// (RFC 3261 section 7.3.1), and a line that continues another header is
// that header's; RTSP takes no such length.
TEST(RtspFraming, SipFoldsTheLengthOverLines)
{
    const int BAD = RTSP_MESSAGE_BAD_LENGTH;
    struct {
        const char* text;
        int sip, rtsp;
    } cases[] = {
        {"MESSAGE sip:a SIP/2.0\r\nContent-Length:\r\n 3\r\n\r\nabc", 49, BAD},
        {"MESSAGE sip:a SIP/2.0\r\nl:\r\n\t3\r\n\r\nabc", 36, 33},
        {"MESSAGE sip:a SIP/2.0\r\nContent-Length: \r\n \r\n\t 3 \r\n\r\nabc", 55, BAD},
        {"MESSAGE sip:a SIP/2.0\nContent-Length:\n 3\n\nabc", 45, BAD},
        {"MESSAGE sip:a SIP/2.0\r\nContent-Length: 3\r\n \r\nX: y\r\n\r\nabc", 56, 56},
        {"MESSAGE sip:a SIP/2.0\r\nContent-Length: 3\r\n 4\r\n\r\nabcd", BAD, 51},
        {"MESSAGE sip:a SIP/2.0\r\nSubject: a\r\n Content-Length: 9\r\nContent-Length: 3\r\n\r\nabc", 79, 79},
    };
    for (auto& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(SipMessageLength((const uint8_t*)text.data(), (unsigned)text.size(), 100), c.sip) << c.text;
        EXPECT_EQ(RtspMessageLength((const uint8_t*)text.data(), (unsigned)text.size(), 100), c.rtsp) << c.text;
    }
    // The field is read once the line after it shows that it is whole.
    const std::string stream = "MESSAGE sip:a SIP/2.0\r\nl:\r\n 2\r\n\r\nab";
    for (size_t n = 0; n <= stream.size(); ++n) {
        const int framed = SipMessageLength((const uint8_t*)stream.data(), (unsigned)n, 100);
        EXPECT_EQ(framed, n == stream.size() ? (int)n : RTSP_MESSAGE_INCOMPLETE) << n;
    }
}
