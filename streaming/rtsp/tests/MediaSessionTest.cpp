// Client media sessions: SDP text into sessions and tracks (as the project's
// server and ffmpeg write it, and as no one should), opening tracks, and
// receiving what ffmpeg sends to a track opened from its own SDP.

#include "ClientTestUtil.h"
#include "EngineTestUtil.h"
#include "RtspTestServer.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include "engine/BasicUDPSource.h"
#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSource.h"
#include "engine/JPEGVideoRTPSource.h"
#include "engine/RTCPInstance.h"
#include "engine/SimpleRTPSource.h"
#include "rtsp/MediaSession.h"
#include "rtsp/ServerMediaSession.h"

#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A session parsed from the text, closed with the fixture.
class CParsed {
public:
    // Relies on m_engine being declared before m_pSession: members are built in declaration order,
    // so the environment exists when createNew uses it. A refused description leaves the pointer
    // null, which Get() reports, and Result() then holds the reason.
    explicit CParsed(const std::string& sdp) : m_pSession(MediaSession::createNew(m_engine.Env(), sdp.c_str())) {}
    // Runs before the members are destroyed, so the session is closed while its environment still
    // exists. After a refused description the pointer passed here is null.
    ~CParsed() { Medium::CloseMedium(m_pSession); }
    MediaSession* operator->() { return m_pSession; }
    MediaSession* Get() { return m_pSession; }
    // Dereferences the session, so a test must check Get() for null first. The tests index the
    // result by the order of the accepted m= lines; the pointers are only good while the session
    // is open.
    std::vector<MediaSubsession*> Tracks()
    {
        std::vector<MediaSubsession*> tracks;
        MediaSubsessionIterator iter(*m_pSession);
        while (MediaSubsession* sub = iter.Next()) tracks.push_back(sub);
        return tracks;
    }
    const char* Result() { return m_engine.Env().ResultText(); }
    UsageEnvironment& Env() { return m_engine.Env(); }

private:
    CEngine<> m_engine;
    MediaSession* m_pSession;
};

// Three tracks, each described differently: a dynamic payload type with rtpmap and fmtp, a static
// one with neither, and a static one with size and rate attributes. The c= lines stand only below
// m= lines, so they belong to tracks and not to the session.
const char kServerLikeSdp[] =
    "v=0\r\n"
    "o=- 1700000000123456 1 IN IP4 192.0.2.10\r\n"
    "s=Master stream\r\n"
    "i=camera 1\r\n"
    "t=0 0\r\n"
    "a=tool:TALVERA Streaming Media v2008.12.19\r\n"
    "a=type:broadcast\r\n"
    "a=control:*\r\n"
    "a=ORVIXVer:103\r\n"
    "a=range:npt=0-\r\n"
    "a=x-qt-text-nam:Master stream\r\n"
    "a=x-qt-text-inf:camera 1\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:4500\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42801E;sprop-parameter-sets=Z0KAMtoB4AiXlQ==,aM48gA==\r\n"
    "a=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=control:trackID=2\r\n"
    "m=video 0 RTP/AVP 26\r\n"
    "a=x-dimensions:1920,1080\r\n"
    "a=framerate:12.5\r\n"
    "a=control:trackID=3\r\n";

} // namespace

TEST(MediaSession, ParsesTheSessionAndItsTracks)
{
    CParsed s(kServerLikeSdp);
    ASSERT_NE(s.Get(), nullptr) << s.Result();
    EXPECT_TRUE(s->IsMediaSession());
    EXPECT_STREQ(s->SessionName(), "Master stream");
    EXPECT_STREQ(s->SessionDescription(), "camera 1");
    EXPECT_STREQ(s->MediaSessionType(), "broadcast");
    EXPECT_STREQ(s->ControlPath(), "*");
    EXPECT_EQ(s->ConnectionEndpointName(), nullptr);
    EXPECT_EQ(s->PlayStartTime(), 0.0);
    EXPECT_GT(strlen(s->CName()), 0u);

    auto tracks = s.Tracks();
    ASSERT_EQ(tracks.size(), 3u);
    MediaSubsession& video = *tracks[0];
    EXPECT_STREQ(video.MediumName(), "video");
    EXPECT_STREQ(video.CodecName(), "H264");
    EXPECT_STREQ(video.ProtocolName(), "RTP");
    EXPECT_EQ(video.RTPPayloadFormat(), 96u);
    EXPECT_EQ(video.RTPTimestampFrequency(), 90000u);
    // Port 0 in the m= line names no port, so the client is still free to choose one when the
    // track is opened.
    EXPECT_EQ(video.ClientPortNum(), 0);
    EXPECT_EQ(video.Bandwidth(), 4500u);
    EXPECT_STREQ(video.ControlPath(), "trackID=1");
    EXPECT_STREQ(video.ConnectionEndpointName(), "0.0.0.0");
    // The value is read as hexadecimal: the text 42801E becomes 0x42801E, one byte each for
    // profile, constraint flags and level.
    EXPECT_EQ(video.FmtpProfileLevelId(), 0x42801Eu);
    // The value itself contains "=" and a comma, so only the first "=" splits name from value, and
    // only ";" or the line end finishes it.
    EXPECT_STREQ(video.FmtpSpropParameterSets(), "Z0KAMtoB4AiXlQ==,aM48gA==");
    // The saved line is the m= line without its CR LF.
    EXPECT_STREQ(video.SavedMLine(), "m=video 0 RTP/AVP 96");

    // Static payload types need no rtpmap.
    EXPECT_STREQ(tracks[1]->CodecName(), "PCMU");
    // Payload type 0 is by standard PCMU at 8000 Hz with one channel, and 26 is JPEG, so codec,
    // clock and channel count come from the number alone.
    EXPECT_EQ(tracks[1]->RTPTimestampFrequency(), 8000u);
    EXPECT_EQ(tracks[1]->NumChannels(), 1u);
    EXPECT_STREQ(tracks[2]->CodecName(), "JPEG");
    EXPECT_EQ(tracks[2]->VideoWidth(), 1920u);
    EXPECT_EQ(tracks[2]->VideoHeight(), 1080u);
    EXPECT_FLOAT_EQ(tracks[2]->VideoFPS(), 12.5f);

    MediaSession* found = nullptr;
    // The session can be looked up in its environment by its generated name, and the lookup must
    // give back this very object, not an equal one.
    EXPECT_TRUE(MediaSession::FindByName(s.Env(), s->Name(), found));
    EXPECT_EQ(found, s.Get());
}

// The SDP the project's server writes for its H.264 and Motion JPEG tracks.
TEST(MediaSession, ParsesTheProjectServersSdp)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    CTestLoop loop;
    ServerMediaSession* sms = ServerMediaSession::createNew(loop.Env(), "Master-0", "camera", "Master stream");
    // The order of these two calls sets the order of the m= lines and the track numbers: H.264
    // becomes trackID=1 and JPEG trackID=2, as checked at the end.
    sms->AppendSubsession(CTestVideoSubsession::createH264(loop.Env(), SyntheticH264(), 25));
    sms->AppendSubsession(CTestVideoSubsession::createJpeg(loop.Env(), SyntheticJpeg(), 10));
    char* sdp = sms->BuildSdp(AF_INET, 0);
    ASSERT_NE(sdp, nullptr);
    // BuildSdp hands over a new[] array that the caller must delete[]. The text is copied first,
    // so both the array and the server session can go before parsing starts.
    std::string text = sdp;
    delete[] sdp;
    Medium::CloseMedium(sms);

    // CParsed has an engine of its own, so the client side knows nothing of the server session but
    // this text.
    CParsed s(text);
    ASSERT_NE(s.Get(), nullptr) << s.Result() << "\n" << text;
    EXPECT_STREQ(s->SessionName(), "Master stream");
    EXPECT_STREQ(s->MediaSessionType(), "broadcast");
    auto tracks = s.Tracks();
    ASSERT_EQ(tracks.size(), 2u) << text;
    EXPECT_STREQ(tracks[0]->CodecName(), "H264");
    EXPECT_STREQ(tracks[0]->ControlPath(), "trackID=1");
    EXPECT_NE(tracks[0]->FmtpSpropParameterSets(), nullptr) << text;
    EXPECT_STREQ(tracks[1]->CodecName(), "JPEG");
    EXPECT_EQ(tracks[1]->RTPTimestampFrequency(), 90000u);
    EXPECT_STREQ(tracks[1]->ControlPath(), "trackID=2");
}

TEST(MediaSession, RefusesInvalidLinesAndUnknownCodecs)
{
    // One case for each kind of refusal: a type letter in upper case, a line without "=", and a
    // payload type in the dynamic range with no rtpmap to name its codec. The message quotes the
    // offending line without its line end.
    struct Case {
        const char* sdp;
        const char* message;
    } cases[] = {
        {"v=0\r\nX=bad\r\n", "Invalid SDP line: X=bad"},
        {"v=0\r\ns\r\n", "Invalid SDP line: s"},
        {"v=0\r\nm=video 0 RTP/AVP 99\r\n", "Unknown codec name for RTP payload type 99"},
    };
    // Each case gets a fresh CParsed and so a fresh environment; a message left by the case before
    // cannot satisfy the check.
    for (const Case& c : cases) {
        CParsed s(c.sdp);
        EXPECT_EQ(s.Get(), nullptr) << c.sdp;
        EXPECT_STREQ(s.Result(), c.message);
    }
}

TEST(MediaSession, ToleratesOddButValidDescriptions)
{
    // CR-only and LF-only line ends, a refused m= line whose section is
    // skipped, an rtpmap for another payload type, lower-case codec names,
    // fmtp names in any case with spaces, channels, a clock guessed for a
    // map without one, ranges and source filters.
    const char* sdp =
        "v=0\rs=odd\n"
        "c=IN IP4 232.1.2.3/16\n"
        "a=source-filter: incl IN IP4 232.1.2.3 192.0.2.7\n"
        "a=range:npt=1.5-20.25\n"
        "m=video abc RTP/AVP 96\n"
        "a=control:lost\n"
        "m=audio 5002 RTP/AVP 97 98\n"
        "a=rtpmap:98 pcma/8000\n"
        "a=rtpmap:97 l16/44100/2\n"
        "a=fmtp:97 Mode=hbr; SizeLength=13 ;octet-align; CONFIG=1210\n"
        "a=range:npt = 0 - 7.5\n"
        "m=application 5004 RTP/AVP 107\n"
        "a=rtpmap:107 vnd.onvif.metadata\n"
        "m=video 5006 udp 33\n";
    CParsed s(sdp);
    ASSERT_NE(s.Get(), nullptr) << s.Result();
    EXPECT_STREQ(s->SessionName(), "odd");
    // The "/16" after the multicast address is its TTL and is not part of the endpoint name.
    EXPECT_STREQ(s->ConnectionEndpointName(), "232.1.2.3");
    EXPECT_EQ(s->SourceFilterAddress().sa.sa_family, AF_INET);
    EXPECT_DOUBLE_EQ(s->PlayStartTime(), 1.5);
    EXPECT_DOUBLE_EQ(s->PlayEndTime(), 20.25);

    auto tracks = s.Tracks();
    // Four m= lines give three tracks: "abc" is no port, so that line is dropped, and its
    // "a=control:lost" must not end up on the session or on a neighbouring track.
    ASSERT_EQ(tracks.size(), 3u);
    MediaSubsession& audio = *tracks[0];
    EXPECT_EQ(audio.ClientPortNum(), 5002);
    // The m= line offers 97 and 98, and the first one counts. The rtpmap for 98 comes earlier in
    // the text but must not turn this track into PCMA.
    EXPECT_EQ(audio.RTPPayloadFormat(), 97u);
    EXPECT_STREQ(audio.CodecName(), "L16");
    EXPECT_EQ(audio.RTPTimestampFrequency(), 44100u);
    EXPECT_EQ(audio.NumChannels(), 2u);
    EXPECT_STREQ(audio.FmtpMode(), "hbr");
    EXPECT_EQ(audio.FmtpSizeLength(), 13u);
    // A parameter without a value, here "octet-align", counts as 1.
    EXPECT_EQ(audio.FmtpOctetAlign(), 1u);
    EXPECT_STREQ(audio.FmtpConfig(), "1210");
    // "npt = 0 - 7.5" is read in spite of its spaces, and as it stands below an m= line it sets
    // this track's range; the session keeps 1.5 to 20.25.
    EXPECT_DOUBLE_EQ(audio.PlayEndTime(), 7.5);
    EXPECT_EQ(audio.SourceFilterAddress().sa.sa_family, AF_INET);   // the session's

    EXPECT_STREQ(tracks[1]->CodecName(), "VND.ONVIF.METADATA");
    EXPECT_EQ(tracks[1]->RTPTimestampFrequency(), 90000u);   // guessed
    // "udp" is reported in upper case, like the codec names. Payload type 33 is the static number
    // for MP2T, so no rtpmap is needed.
    EXPECT_STREQ(tracks[2]->ProtocolName(), "UDP");
    EXPECT_STREQ(tracks[2]->CodecName(), "MP2T");
}

// Lines of any length are held whole; no text read from them is cut short
// or written past its storage, and an empty attribute does not take the
// next line's text.
TEST(MediaSession, LongLinesAreHeldWhole)
{
    std::string longName(70000, 'n');
    std::string longCodec(5000, 'c');
    std::string longControl(30000, 'k');
    std::string sdp = "v=0\r\ns=" + longName + "\r\ni=" + longName + "\r\na=type:" + longName +
                      "\r\na=control:\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 " + longCodec + "/90000\r\na=control:" +
                      longControl + "\r\nc=IN IP4 " + longName + "\r\na=source-filter: incl IN IP4 " + longName +
                      " " + longName + "\r\na=fmtp:96 sprop-parameter-sets=" + longName + ";config=" + longName +
                      "\r\n";
    // The lengths are chosen to break fixed buffers and 16-bit counters: 70000 is above 65535, and
    // the fmtp line holds two such values, over 140000 characters in all.
    CParsed s(sdp);
    ASSERT_NE(s.Get(), nullptr) << s.Result();
    EXPECT_EQ(std::string(s->SessionName()), longName);
    EXPECT_EQ(std::string(s->SessionDescription()), longName);
    EXPECT_EQ(std::string(s->MediaSessionType()), longName);
    // "a=control:" is followed directly by the m= line. A scan that skipped line ends as white
    // space would return "m=video" here; the right result is no path at all.
    EXPECT_EQ(s->ControlPath(), nullptr);
    auto tracks = s.Tracks();
    ASSERT_EQ(tracks.size(), 1u);
    // Codec names are converted to upper case, so the expected text is 5000 times 'C'. The
    // conversion must cover the whole length too.
    std::string upper(longCodec.size(), 'C');
    EXPECT_EQ(std::string(tracks[0]->CodecName()), upper);
    EXPECT_EQ(std::string(tracks[0]->ControlPath()), longControl);
    // The endpoint name is kept as text without checking that it is an address; the source filter
    // below does need one and stays unset (family 0).
    EXPECT_EQ(std::string(tracks[0]->ConnectionEndpointName()), longName);
    EXPECT_EQ(std::string(tracks[0]->FmtpSpropParameterSets()), longName);
    EXPECT_EQ(tracks[0]->SourceFilterAddress().sa.sa_family, 0);   // not an address
}

TEST(MediaSubsession, OpensTracksByCodec)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    const char* sdp =
        "v=0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "m=video 0 RTP/AVP 26\r\n"
        "m=audio 0 RTP/AVP 8\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-24/8000\r\n"
        "m=video 0 RTP/AVP 98\r\na=rtpmap:98 MP4V-ES/90000\r\n"
        "m=video 0 RAW/RAW/UDP 33\r\n";
    CParsed s(sdp);
    ASSERT_NE(s.Get(), nullptr) << s.Result();
    auto tracks = s.Tracks();
    ASSERT_EQ(tracks.size(), 6u);

    // In the order of the first four m= lines, which the loop below relies on. The last two tracks
    // behave differently and are tested on their own.
    const char* expectedMime[] = {"video/H264", "video/JPEG", "audio/PCMA", "audio/G726-24"};
    for (int i = 0; i < 4; ++i) {
        MediaSubsession& t = *tracks[i];
        ASSERT_TRUE(t.OpenTrack()) << s.Result();
        EXPECT_STREQ(t.ReadSource()->MimeType(), expectedMime[i]);
        // RTP takes an even port and RTCP the odd one right after it, for instance 50000 and
        // 50001. The SDP gave port 0, so opening the track must also have filled in the port
        // actually bound.
        EXPECT_EQ(t.ClientPortNum() % 2, 0);
        EXPECT_NE(t.ClientPortNum(), 0);
        ASSERT_NE(t.RtcpGroupsock(), nullptr);
        EXPECT_EQ(t.RtcpGroupsock()->Port().HostOrder(), t.ClientPortNum() + 1);
        EXPECT_NE(t.RtcpInstance(), nullptr);
        EXPECT_EQ(t.RtpSource(), t.ReadSource());
    }

    // A codec without a receiver of its own opens only with a special offset.
    MediaSubsession& mp4 = *tracks[4];
    EXPECT_FALSE(mp4.OpenTrack());
    EXPECT_STREQ(s.Result(), "RTP payload format unknown or not supported");
    // A failed open must leave nothing behind, neither port nor socket; that is what lets the same
    // track be opened again two lines further down.
    EXPECT_EQ(mp4.ClientPortNum(), 0);
    EXPECT_EQ(mp4.RtpGroupsock(), nullptr);
    // With an explicit offset the track opens although its codec has no receiver, and the MIME
    // type is put together from the m= line's medium and the rtpmap name.
    ASSERT_TRUE(mp4.OpenTrack(4));
    EXPECT_STREQ(mp4.ReadSource()->MimeType(), "video/MP4V-ES");

    // Raw UDP: a plain UDP source and no RTCP.
    MediaSubsession& raw = *tracks[5];
    ASSERT_TRUE(raw.OpenTrack());
    EXPECT_EQ(raw.RtpSource(), nullptr);
    EXPECT_EQ(raw.RtcpInstance(), nullptr);
    EXPECT_NE(raw.ReadSource(), nullptr);

    // A chosen port is made even.
    MediaSubsession& jpeg = *tracks[1];
    // The loop above has already opened this track on a port of its own, so it is closed before
    // another port is set.
    jpeg.CloseTrack();
    jpeg.SetClientPortNum(6971);
    ASSERT_TRUE(jpeg.OpenTrack()) << s.Result();
    // 6971 is odd, so RTP moves down to 6970 and RTCP gets 6971, the number that was asked for.
    EXPECT_EQ(jpeg.ClientPortNum(), 6970);
    EXPECT_EQ(jpeg.RtcpGroupsock()->Port().HostOrder(), 6971);
}

TEST(MediaSession, OpenTrackByMimeType)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(false), 0);
    CParsed s("v=0\r\nm=audio 0 RTP/AVP 0\r\nm=video 0 RTP/AVP 26\r\n");
    ASSERT_NE(s.Get(), nullptr);
    MediaSubsession* found = nullptr;
    // The audio track comes first in the session but does not match, so the search has to go on
    // past it to the second track.
    ASSERT_TRUE(s->OpenTrackByMimeType("video/JPEG", found)) << s.Result();
    EXPECT_STREQ(found->CodecName(), "JPEG");
    EXPECT_EQ(s.Tracks()[0]->ReadSource(), nullptr);   // the audio track was released
    EXPECT_FALSE(s->OpenTrackByMimeType("video/H264", found));
    EXPECT_STREQ(s.Result(), "Session has no usable media subsession");
}

namespace {

// ffmpeg's SDP for what it sends, and the receiving track opened from it.
class CFfmpegRtpFixture {
public:
    // input is sent with "-c copy"; port: the even port the track listens on.
    bool Start(const std::string& input, const std::vector<std::string>& inputArgs)
    {
        // Clearing the lowest bit makes the port even, 50001 becoming 50000. OpenTrack would round
        // an odd port itself, and ffmpeg would then send to a different one.
        port = FreeUdpPort() & ~1;
        std::string target = "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200";
        std::string sdpPath = root.Dir() + "/stream.sdp";
        // A first run writes the SDP; the track is open before the real one sends.
        std::vector<std::string> probe = {"ffmpeg", "-hide_banner", "-v", "error", "-y"};
        // These must come before "-i": ffmpeg applies options to the input that follows them, and
        // here they name the raw format and its frame rate.
        probe.insert(probe.end(), inputArgs.begin(), inputArgs.end());
        probe.insert(probe.end(), {"-i", input, "-frames:v", "1", "-c", "copy", "-f", "rtp", "-sdp_file", sdpPath,
                                   "rtp://127.0.0.1:9?pkt_size=1200"});
        // Waiting for the exit ensures that the SDP file is complete before it is read.
        if (CPeerProcess(probe, root.Dir() + "/probe.log").Wait() != 0) return false;
        std::ifstream f(sdpPath);
        std::stringstream ss;
        ss << f.rdbuf();
        sdp = ss.str();
        // The SDP names the port the stream went to: point it at ours.
        size_t at = sdp.find(" 9 RTP/AVP");
        if (at == std::string::npos) return false;
        // Replaces the two characters " 9", so "m=video 9 RTP/AVP 96" becomes "m=video 50000
        // RTP/AVP 96" when port is 50000.
        sdp.replace(at, 2, " " + std::to_string(port));
        session = MediaSession::createNew(loop.Env(), sdp.c_str());
        if (session == nullptr) return false;
        MediaSubsessionIterator iter(*session);
        track = iter.Next();
        // The socket must be bound and the collector reading before the sender starts. RTP over
        // UDP is not repeated, so packets sent earlier would be lost, and the tests compare from
        // the first unit on.
        if (track == nullptr || !track->OpenTrack()) return false;
        collector = std::make_unique<CFrameCollector>(track->ReadSource());
        collector->Start();

        // "-re" sends at the clip's own frame rate; without it the whole file would go out in one
        // burst, which could overrun the receiving socket.
        std::vector<std::string> send = {"ffmpeg", "-hide_banner", "-v", "error", "-re"};
        send.insert(send.end(), inputArgs.begin(), inputArgs.end());
        send.insert(send.end(), {"-i", input, "-c", "copy", "-f", "rtp", target});
        sender = std::make_unique<CPeerProcess>(send, root.Dir() + "/send.log");
        return sender->Started();
    }
    ~CFfmpegRtpFixture()
    {
        // The collector reads from the track's source, so it stops before the session that holds
        // the source is closed. Both happen in the destructor body, while loop is still alive.
        if (collector) collector->Stop();
        Medium::CloseMedium(session);
    }

    // Declared first and so destroyed last: the clips, the SDP and the log files of the processes
    // all lie in its directory.
    CTestRoot root;
    CTestLoop loop;
    uint16_t port = 0;
    std::string sdp;
    MediaSession* session = nullptr;
    MediaSubsession* track = nullptr;
    std::unique_ptr<CFrameCollector> collector;
    std::unique_ptr<CPeerProcess> sender;
};

} // namespace

// ffmpeg sends an H.264 file as RTP after writing its SDP; the track opened
// from that SDP rebuilds every NAL unit of the file, in order.
TEST(MediaSession, ReceivesWhatFfmpegSendsFromItsOwnSdp)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; ./test.sh installs it";
    CFfmpegRtpFixture f;
    std::string h264 = f.root.Dir() + "/clip.h264";
    // Twelve frames in groups of six give two key frames, so parameter sets and key frames are
    // also met in mid-stream. Without B-frames the coding order is the display order.
    ASSERT_EQ(CPeerProcess({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-frames:v", "12", "-c:v", "libx264", "-g", "6", "-bf",
                            "0", "-pix_fmt", "yuv420p", "-f", "h264", h264},
                           f.root.Dir() + "/make.log")
                  .Wait(),
              0);
    std::vector<CBytes> sent = NalUnits(ReadFileBytes(h264));
    // Each of the 12 frames takes at least one NAL unit and the parameter sets come on top, so 12
    // or fewer would mean a bad clip or a bad split.
    ASSERT_GT(sent.size(), 12u);

    ASSERT_TRUE(f.Start(h264, {"-r", "25", "-f", "h264"})) << f.sdp << f.loop.Env().ResultText();
    EXPECT_STREQ(f.track->CodecName(), "H264");
    EXPECT_EQ(f.track->RTPPayloadFormat(), 96u);
    EXPECT_EQ(f.track->ClientPortNum(), f.port);

    // The parameter sets of the SDP are those of the stream.
    unsigned count = 0;
    // The returned array belongs to the caller and is released with delete[] below. Two records
    // are expected, the sequence and then the picture parameter set; the first is compared with
    // the first unit of the file.
    SPropRecord* records = ParseSPropParameterSets(f.track->FmtpSpropParameterSets(), count);
    ASSERT_EQ(count, 2u) << f.sdp;
    EXPECT_EQ(CBytes(records[0].m_pSPropBytes, records[0].m_pSPropBytes + records[0].m_uSPropLength), sent[0]);
    delete[] records;

    // Every NAL unit but SEI (ffmpeg's RTP muxer may leave the encoder's
    // SEI out) arrives as it was in the file.
    std::vector<CBytes> expected;
    // The low five bits of the first byte are the NAL unit type, and 6 is SEI: 0x06 gives 6 and is
    // left out, 0x65 gives 5, a key frame slice, and is kept.
    for (const CBytes& nal : sent)
        if ((nal[0] & 0x1F) != 6) expected.push_back(nal);
    // Ends on enough units, on the sender's exit or after 8 seconds. The count includes any SEI
    // units that arrive, so it can be reached before the last wanted unit is in; the further 100
    // ms leave time for the rest.
    f.loop.RunUntil([&] { return f.collector->m_vFrames.size() >= expected.size() || f.sender->Ended(); }, 8000);
    f.loop.RunFor(100);
    std::vector<CBytes> got;
    for (const CBytes& nal : f.collector->m_vFrames)
        if ((nal[0] & 0x1F) != 6) got.push_back(nal);
    // Must be an ASSERT: the loop below uses the index of got for expected as well.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "NAL unit " << i;
}

// The same for Motion JPEG: the frames rebuilt from RFC 2435 packets carry
// the file's quantisation tables and scan data.
TEST(MediaSession, ReceivesMotionJpegFromFfmpeg)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; ./test.sh installs it";
    CFfmpegRtpFixture f;
    std::string mjpeg = f.root.Dir() + "/clip.mjpeg";
    // "-huffman default" matters: RTP/JPEG packets carry no Huffman tables and the receiver fills
    // in the standard ones, so scan data coded with optimised tables would not fit the rebuilt
    // header.
    ASSERT_EQ(CPeerProcess({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-frames:v", "5", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p",
                            "-huffman", "default", "-q:v", "5", "-f", "mjpeg", mjpeg},
                           f.root.Dir() + "/make.log")
                  .Wait(),
              0);
    std::vector<CTestFrame> sent = SplitMjpeg(ReadFileBytes(mjpeg), 255, 25);
    ASSERT_EQ(sent.size(), 5u);

    ASSERT_TRUE(f.Start(mjpeg, {"-r", "25", "-f", "mjpeg"})) << f.sdp << f.loop.Env().ResultText();
    EXPECT_STREQ(f.track->CodecName(), "JPEG");
    f.loop.RunUntil([&] { return f.collector->m_vFrames.size() >= sent.size() || f.sender->Ended(); }, 8000);
    f.loop.RunFor(100);
    ASSERT_EQ(f.collector->m_vFrames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const CBytes& got = f.collector->m_vFrames[i];
        // Only the scan data is compared byte for byte, because the receiver writes the headers
        // anew and they may differ from the file's. The two checks after it make sure that the
        // frame begins with the JPEG start marker FF D8.
        EXPECT_TRUE(JpegScanData(got) == sent[i].data) << "frame " << i;
        EXPECT_EQ(got[0], 0xFF);
        EXPECT_EQ(got[1], 0xD8);
    }
}
