// Session descriptions as the device writes its answers, and the media
// store that tells which encodings the camera serves.

#include "SDPHeader.h"
#include "SDPManager.h"
#include "SIPParser.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// A store of the test's own, apart from the process's instance.
class CTestStore : public CSDPManager {
public:
    CTestStore() {}
};

std::string Text(const CSDPHeader& sdp)
{
    std::string text;
    return sdp.GetText(text) == 0 ? text : "(none)";
}

void FillSession(CSDPHeader& sdp)
{
    sdp.m_strOrigin = "cam 5 5 IN IP4 10.0.0.2";
    sdp.m_strSessionName = "Play";
    sdp.m_strConnection = "IN IP4 10.0.0.2";
    sdp.m_strTime = "0 0";
}

} // namespace

TEST(SDPAnswer, PayloadsInOrderAfterTheDirection)
{
    CSDPHeader sdp;
    FillSession(sdp);
    sdp.SetMedia(CSDPMedia::KIND_VIDEO, 6600, "RTP/AVP");
    sdp.AddCodec(98, "H264", 90000, "packetization-mode=1");
    sdp.AddCodec(96, "PS", 90000, nullptr);
    EXPECT_EQ(Text(sdp), "v=0\r\no=cam 5 5 IN IP4 10.0.0.2\r\ns=Play\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                         "m=video 6600 RTP/AVP 96 98\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n"
                         "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1\r\n");

    struct {
        int direction;
        const char* line;
    } directions[] = {{1, "a=recvonly\r\n"}, {2, "a=sendonly\r\n"}, {3, "a=inactive\r\n"}, {0, ""}};
    for (auto& d : directions) {
        CSDPMedia media(CSDPMedia::KIND_AUDIO, "audio");
        media.m_nPort = 6800;
        media.m_strProtocol = "RTP/AVP";
        media.m_nDirection = d.direction;
        media.AddCodec(8, "PCMA", 8000, nullptr);
        std::string text;
        EXPECT_EQ(media.GetText(text), 1);
        EXPECT_EQ(text, std::string("m=audio 6800 RTP/AVP 8\r\n") + d.line + "a=rtpmap:8 PCMA/8000\r\n");
    }
}

TEST(SDPAnswer, SsrcBetweenVideoAndAudioAndNoneWithoutVideo)
{
    CSDPHeader sdp;
    FillSession(sdp);
    sdp.SetMedia(CSDPMedia::KIND_AUDIO, 6800, "RTP/AVP");
    sdp.AddCodec(0, "PCMU", 8000, nullptr);
    sdp.m_strSSRC = "0100000001";
    EXPECT_EQ(Text(sdp), "(none)");
    sdp.SetMedia(CSDPMedia::KIND_VIDEO, 6600, "RTP/AVP");
    sdp.AddCodec(96, "PS", 90000, nullptr);
    const std::string text = Text(sdp);
    EXPECT_NE(text.find("a=rtpmap:96 PS/90000\r\ny=0100000001\r\nm=audio 6800 RTP/AVP 0\r\n"), std::string::npos)
        << text;
    // An offer's text with a line break is not echoed into an answer.
    sdp.m_strSessionName = "Play\r\na=evil";
    EXPECT_EQ(Text(sdp), "(none)");
    // A media kind other than video and audio is nobody's.
    EXPECT_EQ(sdp.GetMedia(2), nullptr);
}

TEST(SDPStore, FindCodecAnswersFromTheConfiguredMedia)
{
    CTestStore store;
    store.SetVideoConfig(0, 1, 1, 0, 6600, "packetization-mode=1");
    store.SetVideoConfig(1, 1, 0, 0, 6602, nullptr);
    store.SetAudioConfig(1, 1, 8000, 0, 6800);
    struct {
        const char* name;
        int clock, found, stream, port;
    } cases[] = {
        {"PS", 90000, 1, 0, 6600},     {"H264", 90000, 1, 0, 6600}, {"H264", 1000, 1, 0, 6600},
        {"JPEG", 90000, 1, 1, 6602},   {"PCMA", 8000, 1, -1, 6800}, {"PCMA", 16000, 0, -1, -1},
        {"PCMU", 8000, 0, -1, -1},     {"G726-32", 8000, 0, -1, -1}, {"MPEG4", 90000, 0, -1, -1},
        {"", 90000, 0, -1, -1},
    };
    for (auto& c : cases) {
        int stream = -1, port = -1;
        EXPECT_EQ(store.FindCodec(c.name, c.clock, &stream, &port), c.found) << c.name << " " << c.clock;
        EXPECT_EQ(stream, c.stream) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
    EXPECT_EQ(store.FindCodec(nullptr, 0, nullptr, nullptr), 0);
    // A disabled stream is not served; the next one with the codec is.
    store.SetVideoConfig(0, 0, 1, 0, 6600, nullptr);
    store.SetVideoConfig(3, 1, 1, 0, 6606, nullptr);
    int stream = -1;
    EXPECT_EQ(store.FindCodec("H264", 90000, &stream, nullptr), 1);
    EXPECT_EQ(stream, 3);
    EXPECT_EQ(store.SetVideoConfig(-1, 1, 1, 0, 6600, nullptr), -1);

    const char* name = nullptr;
    int clock = 0;
    EXPECT_EQ(CSDPManager::GetStaticPayloadType(26, &name, &clock), 0);
    EXPECT_STREQ(name, "JPEG");
    EXPECT_EQ(clock, 90000);
    EXPECT_EQ(CSDPManager::GetStaticPayloadType(8, &name, &clock), 0);
    EXPECT_STREQ(name, "PCMA");
    EXPECT_EQ(CSDPManager::GetStaticPayloadType(3, &name, &clock), -1);
}

TEST(SDPStore, ChangeCounterCountsChangesOnly)
{
    CTestStore store;
    const int start = store.GetSessionVersion();
    store.SetVideoConfig(0, 1, 1, 0, 6600, "a");
    store.SetVideoConfig(0, 1, 1, 0, 6600, "a");
    EXPECT_EQ(store.GetSessionVersion(), start + 1);
    store.SetVideoConfig(0, 1, 1, 0, 6600, "b");
    EXPECT_EQ(store.GetSessionVersion(), start + 2);
    store.SetAudioConfig(1, 0, 8000, 0, 6800);
    store.SetAudioConfig(1, 0, 8000, 0, 6800);
    EXPECT_EQ(store.GetSessionVersion(), start + 3);
    EXPECT_EQ(store.GetSDPVersion(), 0);
}

// The message thread writes while the event loop reads: every read sees a
// whole configuration, and the counter counts each change once.
TEST(SDPStore, AWriterThreadAndAReaderAgree)
{
    CTestStore store;
    const int start = store.GetSessionVersion();
    const int changes = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < changes; ++i) store.SetVideoConfig(0, 1, i % 2, 0, i % 2 ? 6600 : 6602, nullptr);
        done = true;
    });
    int reads = 0, torn = 0;
    while (!done || reads == 0) {
        int port = 0, stream = -1;
        if (store.FindCodec("H264", 90000, &stream, &port) == 1 && port != 6600) ++torn;
        if (store.FindCodec("JPEG", 90000, &stream, &port) == 1 && port != 6602) ++torn;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(store.GetSessionVersion(), start + changes);
}

// The GB/T 28181 manager and the plain store share the one instance.
TEST(SDPStore, OneInstancePerProcess)
{
    CSDPManager* store = CSDPManager::GetInstance();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(CSDPManager::GetInstance(), store);
    EXPECT_EQ(CSDPManager::GetInstanceS(), store);
}

// An offer's direction per media (RFC 3264 section 5.1): sendrecv without
// an attribute; a session-level attribute stands for the media lines that
// say none of their own; an attribute after a media line of another type
// is that media's.
TEST(SDPOffer, DirectionOfEachMedia)
{
    const struct {
        const char* lines;
        int video;
        int audio;
    } cases[] = {
        {"m=video 6000 RTP/AVP 96\r\nm=audio 6002 RTP/AVP 0\r\n", CSDPMedia::DIR_SENDRECV, CSDPMedia::DIR_SENDRECV},
        {"m=video 6000 RTP/AVP 96\r\na=recvonly\r\nm=audio 6002 RTP/AVP 0\r\na=sendonly\r\n",
         CSDPMedia::DIR_RECVONLY, CSDPMedia::DIR_SENDONLY},
        {"a=inactive\r\nm=video 6000 RTP/AVP 96\r\nm=audio 6002 RTP/AVP 0\r\na=sendrecv\r\n",
         CSDPMedia::DIR_INACTIVE, CSDPMedia::DIR_SENDRECV},
        {"m=application 9 RTP/AVP 100\r\na=inactive\r\nm=video 6000 RTP/AVP 96\r\n", CSDPMedia::DIR_SENDRECV,
         CSDPMedia::DIR_SENDONLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        CSIPParser parser;
        std::string body = std::string("v=0\r\no=p 1 1 IN IP4 10.0.0.1\r\ns=Play\r\nt=0 0\r\n") + c.lines;
        ASSERT_EQ(parser.ParseSDP(&body[0]), 0);
        EXPECT_EQ(parser.SDP().m_video.m_nDirection, c.video);
        // An audio line the offer lacks keeps the answer's default.
        EXPECT_EQ(parser.SDP().m_audio.m_nDirection, c.audio);
    }
}
