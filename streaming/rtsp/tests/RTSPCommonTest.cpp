/*
 * Checks the parsers that turn raw RTSP text into fields: the request line with its CSeq, the npt
 * range, the Transport header, and the match between a digest uri and the request it came with.
 * Most tests run a table of inputs through one parser and compare each output, then feed it input
 * it has to refuse. The parsers differ in how they report: the request line and range parsers
 * return 1 for success and 0 for refusal, while the Transport parser returns 0 for success and -1
 * for refusal.
 */
#include "rtsp/RTSPCommon.h"
#include "TestLocale.h"

#include <clocale>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Parsed {
    int ok;
    std::string cmd, pre, suffix, cseq;
};

// The size given to the parser is the limit under test, and it must not exceed the 256 bytes of
// the local arrays. At the default of 200, a small overrun would still land inside them.
Parsed Parse(const std::string& text, unsigned size = 200)
{
    char cmd[256], pre[256], suf[256], cseq[256];
    Parsed p;
    p.ok = ParseRequestLine(text.data(), (unsigned)text.size(), cmd, size, pre, size, suf, size, cseq, size);
    // Copied even after a refusal, so this relies on the parser leaving cmd terminated on every
    // path. The other three buffers are read only on success.
    p.cmd = cmd;
    p.pre = p.ok ? pre : "";
    p.suffix = p.ok ? suf : "";
    p.cseq = p.ok ? cseq : "";
    return p;
}

} // namespace

TEST(ParseRequestLine, SplitsUrlsIntoTheLastTwoSegments)
{
    // Only the last two path segments survive: /a/b/c/d gives "c" and "d". A query stays in the
    // suffix, and a trailing slash makes the suffix empty, moving Slave-0 into pre.
    struct { const char* line; const char* cmd; const char* pre; const char* suffix; } cases[] = {
        {"DESCRIBE rtsp://192.0.2.1:554/Master-0 RTSP/1.0", "DESCRIBE", "", "Master-0"},
        {"SETUP rtsp://h/Master-0/trackID=1 RTSP/1.0", "SETUP", "Master-0", "trackID=1"},
        {"PLAY rtsp://h/channels/1?a=b RTSP/1.0", "PLAY", "channels", "1?a=b"},
        {"PLAY rtsp://h/a/b/c/d RTSP/1.0", "PLAY", "c", "d"},
        {"OPTIONS * RTSP/1.0", "OPTIONS", "", "*"},
        {"DESCRIBE rtsp:/Master-0 RTSP/1.0", "DESCRIBE", "", "Master-0"},
        {"DESCRIBE RTSP://[::1]:8554/Primary   RTSP/1.0", "DESCRIBE", "", "Primary"},
        {"TEARDOWN\trtsp://h/Slave-0/ RTSP/1.0", "TEARDOWN", "Slave-0", ""},
    };
    for (auto& c : cases) {
        Parsed p = Parse(std::string(c.line) + "\r\nCSeq: 3\r\n\r\n");
        // Fatal, because a refused line leaves the other fields blank and the checks below would
        // only add noise.
        ASSERT_EQ(p.ok, 1) << c.line;
        EXPECT_EQ(p.cmd, c.cmd) << c.line;
        EXPECT_EQ(p.pre, c.pre) << c.line;
        EXPECT_EQ(p.suffix, c.suffix) << c.line;
        EXPECT_EQ(p.cseq, "3") << c.line;
    }
}

TEST(ParseRequestLine, RefusesWhatItCannotCarry)
{
    const char* bad[] = {
        "OPTIONS * RTSP/1.0\r\n\r\n",                       // no CSeq
        "OPTIONS * RTSP/1.0\r\nCSeq: 12",                   // CSeq runs to the end
        "OPTIONS * RTSP/1.0\r\nCSeq:   ",                   // empty CSeq
        "OPTIONS * HTTP/1.1\r\nCSeq: 1\r\n\r\n",            // not RTSP
        "OPTIONS",                                           // no blank
    };
    for (const char* text : bad) EXPECT_EQ(Parse(text).ok, 0) << text;

    // Exactly one character too many: 200 letters leave no room for the terminator in 200 bytes.
    EXPECT_EQ(Parse(std::string(200, 'X') + " * RTSP/1.0\r\nCSeq: 1\r\n\r\n").ok, 0);
    // Outputs never overflow their buffers, whatever the lengths.
    EXPECT_EQ(Parse("PLAY rtsp://h/" + std::string(300, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").ok, 0);
    // The long segment is now second to last, so it is pre that cannot hold it; the line above
    // overfills the suffix.
    EXPECT_EQ(Parse("PLAY rtsp://h/" + std::string(300, 'a') + "/x RTSP/1.0\r\nCSeq: 1\r\n\r\n").ok, 0);
    EXPECT_EQ(Parse("PLAY * RTSP/1.0\r\nCSeq: " + std::string(300, '9') + "\r\n\r\n").ok, 0);
    // A size of 1 holds a terminator and nothing else, so even the shortest command is refused.
    Parsed tiny = Parse("PLAY * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1);
    EXPECT_EQ(tiny.ok, 0);
}

TEST(ParseRequestLine, StopsAtTheGivenLength)
{
    // The CSeq lies beyond the length the caller says arrived.
    std::string text = "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n";
    char cmd[200], pre[200], suf[200], cseq[200];
    // The first 20 bytes are the request line with its CR LF, so parsing must stop right before
    // the CSeq header although the memory goes on.
    EXPECT_EQ(ParseRequestLine(text.data(), 20, cmd, 200, pre, 200, suf, 200, cseq, 200), 0);
    EXPECT_EQ(ParseRequestLine(text.data(), (unsigned)text.size(), cmd, 200, pre, 200, suf, 200, cseq, 200), 1);
}

TEST(ParseNptRange, ReadsTheFirstNptRange)
{
    // An open end reads as 0, as in "12.5-". A refusal leaves both outputs untouched, and a first
    // range of "now-" is not skipped in favour of the valid one after it.
    struct { const char* text; int ok; double start, end; } cases[] = {
        {"PLAY * RTSP/1.0\r\nRange: npt=12.5-\r\n", 1, 12.5, 0},
        {"PLAY * RTSP/1.0\r\nRange: npt = 1 - 2\r\n", 1, 1, 2},
        {"PLAY * RTSP/1.0\r\nrange:   npt=0.000-\r\n", 1, 0, 0},
        {"PLAY * RTSP/1.0\r\nRange: clock=19961108T143720.25Z-\r\n", 0, -1, -1},
        {"PLAY * RTSP/1.0\r\n\r\n", 0, -1, -1},
        {"PLAY * RTSP/1.0\r\nRange: npt=now-\r\nRange: npt=3-4\r\n", 0, -1, -1},
    };
    for (auto& c : cases) {
        // Starting at -1 tells a parsed 0 from an output never written.
        double s = -1, e = -1;
        EXPECT_EQ(ParseNptRange(c.text, &s, &e), c.ok) << c.text;
        EXPECT_EQ(s, c.start) << c.text;
        EXPECT_EQ(e, c.end) << c.text;
    }
}

TEST(ParseNptRange, DecimalPointIsADotInAnyLocale)
{
    const char* comma = CommaLocale();
    if (!comma || !setlocale(LC_NUMERIC, comma)) GTEST_SKIP() << "no locale with a decimal comma can be made here";
    double s = 0, e = 0;
    // A conversion that follows the locale would stop at the dot and read 1.5 as 1.
    EXPECT_EQ(ParseNptRange("Range: npt=1.5-2.25\r\n", &s, &e), 1);
    // The locale belongs to the whole process, so it is put back before the checks and before
    // other tests run.
    setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(s, 1.5);
    EXPECT_EQ(e, 2.25);
}

TEST(ParseTransportHeader, ReadsWhatServerAndClientUse)
{
    // In the expected numbers -1 means the header did not give the value. A lone RTP port or
    // channel implies the next one for RTCP (5000 gives 5001, channel 4 gives 5), but a lone raw
    // UDP port gives 0. The multicast port pair lands in the server fields, and an unknown
    // parameter is ignored whatever its number.
    struct {
        const char* value;
        RTSPTransport::EMode mode;
        int clientRtp, clientRtcp, serverRtp, serverRtcp, rtpChannel, rtcpChannel;
        const char* destination;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", RTSPTransport::MODE_RTP_UDP, 5000, 5001, -1, -1, -1, -1, ""},
        {"RTP/AVP;unicast;client_port=5000", RTSPTransport::MODE_RTP_UDP, 5000, 5001, -1, -1, -1, -1, ""},
        {"RAW/RAW/UDP;unicast;client_port=5000", RTSPTransport::MODE_RAW_UDP, 5000, 0, -1, -1, -1, -1, ""},
        {"RAW/RAW/UDP;client_port=5000-5001", RTSPTransport::MODE_RAW_UDP, 5000, 5001, -1, -1, -1, -1, ""},
        {"RTP/AVP/TCP;unicast;interleaved=2-3", RTSPTransport::MODE_RTP_TCP, -1, -1, -1, -1, 2, 3, ""},
        {"rtp/avp/tcp; interleaved=4 ;unicast", RTSPTransport::MODE_RTP_TCP, -1, -1, -1, -1, 4, 5, ""},
        {"RTP/AVP;unicast;destination=192.0.2.7;source=192.0.2.1;client_port=5000-5001;server_port=6970-6971",
         RTSPTransport::MODE_RTP_UDP, 5000, 5001, 6970, 6971, -1, -1, "192.0.2.7"},
        {"RTP/AVP;multicast;destination=232.1.1.1;port=5004-5005;ttl=16\r\nCSeq: 4", RTSPTransport::MODE_RTP_UDP,
         -1, -1, 5004, 5005, -1, -1, "232.1.1.1"},
        {"RTP/AVP;mode=play;x-unknown=70000", RTSPTransport::MODE_RTP_UDP, -1, -1, -1, -1, -1, -1, ""},
        {"", RTSPTransport::MODE_RTP_UDP, -1, -1, -1, -1, -1, -1, ""},
    };
    for (auto& c : cases) {
        // A fresh object per case, so values left from the previous header cannot pass for
        // defaults.
        RTSPTransport t;
        ASSERT_EQ(ParseTransportHeader(c.value, t), 0) << c.value;
        EXPECT_EQ(t.mode, c.mode) << c.value;
        EXPECT_EQ(t.clientRtpPort, c.clientRtp) << c.value;
        EXPECT_EQ(t.clientRtcpPort, c.clientRtcp) << c.value;
        EXPECT_EQ(t.serverRtpPort, c.serverRtp) << c.value;
        EXPECT_EQ(t.serverRtcpPort, c.serverRtcp) << c.value;
        EXPECT_EQ(t.rtpChannel, c.rtpChannel) << c.value;
        EXPECT_EQ(t.rtcpChannel, c.rtcpChannel) << c.value;
        EXPECT_EQ(t.destination, c.destination) << c.value;
    }
    // Numbers out of range are refused, never wrapped or cut.
    const char* refused[] = {
        "RTP/AVP;unicast;client_port=70000-70001", "RTP/AVP;unicast;client_port=5000-70001",
        "RTP/AVP;unicast;client_port=65535",       "RTP/AVP;unicast;client_port=-1",
        "RTP/AVP;unicast;client_port=5000-",       "RTP/AVP;unicast;client_port=50x0",
        "RTP/AVP;unicast;client_port=",            "RTP/AVP/TCP;interleaved=256-257",
        "RTP/AVP/TCP;interleaved=255",             "RTP/AVP;server_port=99999",
        "RTP/AVP;multicast;ttl=256",
    };
    // Cut to 16 bits, 70000 would turn into the valid port 4464. A lone 65535 or channel 255 is
    // refused as well, since the RTCP partner it implies would be 65536 or 256.
    for (const char* value : refused) {
        RTSPTransport t;
        EXPECT_EQ(ParseTransportHeader(value, t), -1) << value;
    }
    // A raw transport may go by another name than RAW/RAW/UDP; the name is kept as the client
    // wrote it.
    RTSPTransport raw;
    ASSERT_EQ(ParseTransportHeader("MP2T/H2221/UDP;unicast;client_port=7000", raw), 0);
    EXPECT_EQ(raw.rawName, "MP2T/H2221/UDP");
}

TEST(DigestUriNamesRequest, OnlyTheRequestsOwnResource)
{
    // Only the path decides: another host, a bare path or one trailing slash still matches, while
    // a longer path such as the track below the stream does not.
    const char* request = "DESCRIBE rtsp://192.0.2.1:8554/h264 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    struct { const char* uri; bool names; } cases[] = {
        {"rtsp://192.0.2.1:8554/h264", true},
        {"rtsp://192.0.2.1:8554/h264/", true},
        {"RTSP://camera.local/h264", true},
        {"/h264", true},
        {"rtsp://192.0.2.1:8554/mjpeg", false},
        {"rtsp://192.0.2.1:8554/h264/trackID=1", false},
        {"rtsp://192.0.2.1:8554/", false},
        {"/", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(DigestUriNamesRequest(c.uri, request), c.names) << c.uri;
    // A URL without a path equals one whose path is just a slash.
    EXPECT_TRUE(DigestUriNamesRequest("rtsp://h/", "OPTIONS rtsp://h RTSP/1.0\r\n\r\n"));
    // Text with no request line to take a URL from matches no uri.
    EXPECT_FALSE(DigestUriNamesRequest("/x", "garbage"));
}
