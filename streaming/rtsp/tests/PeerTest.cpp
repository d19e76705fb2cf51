// The server against real players: ffprobe, ffmpeg and GStreamer pull the
// H.264 and Motion JPEG tracks made from ffmpeg's test pattern, over UDP and
// over TCP, with and without digest authentication.

#include "RtspTestServer.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char kUser[] = "viewer";
const char kPassword[] = "s3cret.pass";

// The fixtures, made from ffmpeg's test sources.
bool MakeFixtures(const std::string& dir, CFrameList& h264, CFrameList& jpeg)
{
    std::string h264Path = dir + "/pattern.h264", jpegPath = dir + "/pattern.mjpeg";
    auto run = [&](const std::vector<std::string>& args) {
        return CPeerProcess(args, dir + "/ffmpeg.log").Wait();
    };
    if (run({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
             "-t", "2", "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0",
             "-f", "h264", h264Path}) != 0)
        return false;
    // Standard Huffman tables: RTP/JPEG receivers rebuild the headers with those.
    if (run({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
             "-t", "2", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman", "default", "-q:v", "4", "-f", "mjpeg",
             jpegPath}) != 0)
        return false;
    auto nals = std::make_shared<std::vector<CTestFrame>>(SplitAnnexB(ReadFileBytes(h264Path), 25));
    auto frames = std::make_shared<std::vector<CTestFrame>>(SplitMjpeg(ReadFileBytes(jpegPath), 50, 10));
    h264 = nals;
    jpeg = frames;
    return !nals->empty() && !frames->empty();
}

class CPeerFixture {
public:
    explicit CPeerFixture(bool withPassword = false)
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || !HaveProgram("gst-launch-1.0")) {
            m_strMissing = "ffmpeg, ffprobe and gst-launch-1.0 are needed (./test.sh installs them)";
            return;
        }
        if (!MakeFixtures(root.Dir(), h264Frames, jpegFrames)) return;
        if (withPassword) {
            db.reset(new UserAuthenticationDatabase());
            db->AddUser(kUser, kPassword);
        }
        server = CTestStreamServer::createNew(loop.Env(), db.get());
        if (!server) return;
        port = server->Port().HostOrder();
        AddStream("h264", true, false);
        AddStream("mjpeg", false, true);
        AddStream("both", true, true);
        AddStream("shared", true, false, 1);
        baselineFds = CountOpenFds();
    }
    ~CPeerFixture() { Medium::CloseMedium(server); }

    void AddStream(const char* name, bool withH264, bool withJpeg, int shared = 0)
    {
        ServerMediaSession* s = ServerMediaSession::createNew(loop.Env(), name, name, "test pattern");
        if (withH264) s->AppendSubsession(CTestVideoSubsession::createH264(loop.Env(), h264Frames, 25, shared));
        if (withJpeg) s->AppendSubsession(CTestVideoSubsession::createJpeg(loop.Env(), jpegFrames, 10));
        server->AddSession(s);
    }

    std::string Url(const std::string& stream, const std::string& credentials = "") const
    {
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port) + "/" + stream;
    }

    // Runs the peer beside the event loop; its exit status (-1 when it had
    // to be stopped) and output.
    int RunPeer(const std::vector<std::string>& args, std::string& output, int capMs = 20000)
    {
        CPeerProcess peer(args, root.Dir() + "/peer" + std::to_string(++m_nPeers) + ".log");
        if (!peer.Started()) return -1;
        if (!loop.RunUntil([&] { return peer.Ended(); }, capMs)) peer.Kill();
        output = peer.Output();
        return peer.Status();
    }

    // After the players have gone: no session left, every descriptor back.
    bool AllReleased()
    {
        return loop.RunUntil(
            [&] { return RTSPServer::CountRegisteredSessions() == 0 && CountOpenFds() == baselineFds; }, 5000);
    }

    CTestRoot root;
    CTestLoop loop;
    std::unique_ptr<UserAuthenticationDatabase> db;
    CFrameList h264Frames, jpegFrames;
    CTestStreamServer* server = nullptr;
    uint16_t port = 0;
    int baselineFds = 0;
    std::string m_strMissing;

private:
    int m_nPeers = 0;
};

#define ORVIX_PEER_FIXTURE(name, ...)                                        \
    ORVIX_RUN_IN_NAMESPACE("-n");                                            \
    ASSERT_EQ(LayOutEth0(), 0);                                              \
    CPeerFixture name{__VA_ARGS__};                                          \
    if (!name.m_strMissing.empty()) GTEST_SKIP() << name.m_strMissing;       \
    ASSERT_NE(name.server, nullptr) << "fixtures or server could not be made"

} // namespace

TEST(Peers, FfprobeListsBothStreamsOverUdpAndTcp)
{
    ORVIX_PEER_FIXTURE(f);
    for (const char* transport : {"udp", "tcp"}) {
        std::string out;
        // ffprobe's own analysis span: a busy machine may deliver the
        // first whole picture of the slower track well into it.
        int status = f.RunPeer({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                                "stream=codec_name,width,height", "-of", "compact", f.Url("both")},
                               out, 60000);
        EXPECT_EQ(status, 0) << transport << ": " << out;
        EXPECT_NE(out.find("codec_name=h264|width=160|height=120"), std::string::npos) << transport << ": " << out;
        EXPECT_NE(out.find("codec_name=mjpeg|width=160|height=120"), std::string::npos) << transport << ": " << out;
    }
    EXPECT_TRUE(f.AllReleased());
}

TEST(Peers, FfmpegDecodesBothTracksWithoutErrors)
{
    ORVIX_PEER_FIXTURE(f);
    for (const char* transport : {"tcp", "udp"}) {
        std::string out;
        int status = f.RunPeer({"ffmpeg", "-hide_banner", "-v", "error", "-rtsp_transport", transport, "-i",
                                f.Url("both"), "-map", "0:v", "-t", "1", "-f", "null", "-"},
                               out);
        EXPECT_EQ(status, 0) << transport << ": " << out;
        EXPECT_EQ(out, "") << transport;
    }
    EXPECT_TRUE(f.AllReleased());
}

namespace {

// gst-launch-1.0 with the pipeline words; how many buffers reached the sink.
int RunGStreamer(CPeerFixture& f, const std::string& pipeline, std::string& out, int& status)
{
    std::vector<std::string> args = {"gst-launch-1.0", "-v"};
    std::string word;
    for (char c : pipeline + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            args.push_back(word);
            word.clear();
        }
    }
    status = f.RunPeer(args, out);
    int buffers = 0;
    for (size_t at = out.find("last-message = chain"); at != std::string::npos;
         at = out.find("last-message = chain", at + 1))
        ++buffers;
    return buffers;
}

// On its way out rtspsrc may send PAUSE after its own TEARDOWN, on a
// connection the server has closed after answering the TEARDOWN; it then
// reports that it could not send. Anything else is a failure.
bool EndedCleanly(int status, const std::string& out)
{
    return status == 0 || (out.find("gst_rtspsrc_pause") != std::string::npos &&
                           out.find("Could not send message") != std::string::npos);
}

} // namespace

TEST(Peers, GStreamerReceivesBuffersOverTcpAndUdp)
{
    ORVIX_PEER_FIXTURE(f);
    struct {
        const char* stream;
        const char* decode;
    } tracks[] = {{"h264", "rtph264depay ! avdec_h264"}, {"mjpeg", "rtpjpegdepay ! jpegdec"}};
    for (const char* protocols : {"tcp", "udp"}) {
        for (auto& t : tracks) {
            std::string out;
            int status = -1;
            int buffers = RunGStreamer(f,
                                       std::string("rtspsrc location=") + f.Url(t.stream) + " protocols=" +
                                           protocols + " ! " + t.decode + " ! fakesink silent=false num-buffers=8",
                                       out, status);
            EXPECT_EQ(buffers, 8) << protocols << " " << t.stream << ": " << out;
            EXPECT_TRUE(EndedCleanly(status, out)) << protocols << " " << t.stream << ": " << out;
        }
    }
    EXPECT_TRUE(f.AllReleased());
}

namespace {

// The user information part of a URL.
std::string Credentials(const std::string& password)
{
    return std::string(kUser) + ":" + password + "@";
}

} // namespace

TEST(Peers, DigestAdmitsTheRightPasswordAndRefusesAWrongOne)
{
    ORVIX_PEER_FIXTURE(f, true);
    for (bool right : {true, false}) {
        std::string password = right ? kPassword : "wrong";
        std::string out;
        int status = f.RunPeer({"ffprobe", "-v", "error", "-analyzeduration", "500000", "-rtsp_transport", "tcp",
                                "-show_entries",
                                "stream=codec_name", "-of", "compact", f.Url("h264", Credentials(password))},
                               out);
        if (right) {
            EXPECT_EQ(status, 0) << "ffprobe: " << out;
            EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
        } else {
            EXPECT_NE(status, 0) << "ffprobe: " << out;
            EXPECT_NE(out.find("401"), std::string::npos) << out;
        }

        status = f.RunPeer({"ffmpeg", "-hide_banner", "-v", "error", "-rtsp_transport", "udp", "-i",
                            f.Url("mjpeg", Credentials(password)), "-t", "1", "-f", "null", "-"},
                           out);
        if (right)
            EXPECT_EQ(status, 0) << "ffmpeg: " << out;
        else
            EXPECT_NE(status, 0) << "ffmpeg: " << out;

        int buffers = RunGStreamer(f,
                                   "rtspsrc location=" + f.Url("h264") + " protocols=tcp user-id=" + kUser +
                                       " user-pw=" + password +
                                       " ! rtph264depay ! avdec_h264 ! fakesink silent=false num-buffers=5",
                                   out, status);
        if (right) {
            EXPECT_EQ(buffers, 5) << "gst-launch-1.0: " << out;
            EXPECT_TRUE(EndedCleanly(status, out)) << "gst-launch-1.0: " << out;
        } else {
            EXPECT_EQ(buffers, 0) << "gst-launch-1.0: " << out;
            EXPECT_NE(status, 0) << "gst-launch-1.0: " << out;
            EXPECT_NE(out.find("Unauthorized"), std::string::npos) << "gst-launch-1.0: " << out;
        }
    }
    EXPECT_TRUE(f.AllReleased());
}

namespace {

// A GStreamer player that pauses and resumes: rtspsrc sends PAUSE when the
// pipeline pauses and PLAY when it plays again. The H.264 track goes to the
// decoder whichever track's first packet comes first (a video track begins
// at its next key frame), any other to a sink of its own. It prints the
// buffers it saw after each resume; exit status 0 when every resume brought
// new buffers.
const char kPausingPlayer[] = R"(
import sys, threading, time, gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst, GLib
Gst.init(None)
url, decode, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
decoder = Gst.parse_bin_from_description(decode, True)
pipe = Gst.Pipeline()
src = Gst.ElementFactory.make('rtspsrc')
src.set_property('location', url)
src.set_property('protocols', 'tcp')
src.set_property('latency', 0)
sink = Gst.ElementFactory.make('fakesink')
for name, value in (('signal-handoffs', True), ('sync', False), ('async', False)):
    sink.set_property(name, value)
for e in (src, decoder, sink):
    pipe.add(e)
decoder.link(sink)

# Each track's pad comes on a streaming thread of its own, while this one
# polls the bus; the bindings look methods up lazily, which two threads at
# once can get wrong. The pads take turns, and the bus is looked up first.
pads = threading.Lock()

def pad_added(element, pad):
    with pads:
        caps = pad.get_current_caps() or pad.query_caps(None)
        if caps.get_structure(0).get_string('encoding-name') == 'H264':
            pad.link(decoder.get_static_pad('sink'))
            return
        other = Gst.ElementFactory.make('fakesink')
        other.set_property('sync', False)
        other.set_property('async', False)
        pipe.add(other)
        other.sync_state_with_parent()
        pad.link(other.get_static_pad('sink'))

src.connect('pad-added', pad_added)
count = [0]
sink.connect('handoff', lambda *args: count.__setitem__(0, count[0] + 1))
bus = pipe.get_bus()
bus.timed_pop_filtered(0, Gst.MessageType.ERROR)

def wait_for(n):
    deadline = time.time() + 60
    while count[0] < n and time.time() < deadline:
        msg = bus.timed_pop_filtered(20 * Gst.MSECOND, Gst.MessageType.ERROR)
        if msg:
            print('error', msg.parse_error(), flush=True)
            return False
    return count[0] >= n

pipe.set_state(Gst.State.PLAYING)
ok = wait_for(5)
for r in range(rounds):
    if not ok:
        break
    pipe.set_state(Gst.State.PAUSED)
    pipe.get_state(5 * Gst.SECOND)
    time.sleep(0.3)
    seen = count[0]
    pipe.set_state(Gst.State.PLAYING)
    ok = wait_for(seen + 5)
    print('resume', r, 'buffers', count[0], flush=True)
pipe.set_state(Gst.State.NULL)
sys.exit(0 if ok else 1)
)";

} // namespace

// A real player pausing and resuming over TCP, with one and with two
// interleaved tracks: the server answers each PAUSE and PLAY and the
// buffers come again after every resume.
TEST(Peers, GStreamerPausesAndResumesOverTcp)
{
    ORVIX_PEER_FIXTURE(f);
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is needed (./test.sh installs it)";
    std::ofstream(f.root.Dir() + "/player.py") << kPausingPlayer;
    struct {
        const char* stream;
        const char* decode;
    } cases[] = {{"h264", "rtph264depay ! avdec_h264"}, {"both", "rtph264depay ! avdec_h264"}};
    for (auto& c : cases) {
        size_t plays = 0;
        for (int e : f.server->m_vEvents) plays += e == RTSPServer::EVENT_PLAY;
        std::string out;
        int status =
            f.RunPeer({"/usr/bin/python3", f.root.Dir() + "/player.py", f.Url(c.stream), c.decode, "3"}, out, 240000);
        if (out.find("No module named") != std::string::npos)
            GTEST_SKIP() << "GStreamer's Python bindings are missing (./test.sh installs them): " << out;
        EXPECT_EQ(status, 0) << c.stream << ": " << out;
        EXPECT_NE(out.find("resume 2 buffers"), std::string::npos) << c.stream << ": " << out;
        size_t playsNow = 0;
        for (int e : f.server->m_vEvents) playsNow += e == RTSPServer::EVENT_PLAY;
        EXPECT_GE(playsNow - plays, 4u) << c.stream << ": every resume is a PLAY";
    }
    EXPECT_TRUE(f.AllReleased());
}

// A player that joins a shared stream someone already watches, in the
// middle of a group of pictures, decodes from its first frame on: that
// frame is a key frame and ffprobe reports no error, over TCP and UDP.
TEST(Peers, PlayerJoiningARunningStreamDecodesFromItsFirstFrame)
{
    ORVIX_PEER_FIXTURE(f);
    CRawRtspClient first("127.0.0.1", f.port);
    std::string answer = first.Request(f.loop, "SETUP " + f.Url("shared/trackID=1") +
                                                   " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;"
                                                   "interleaved=0-1\r\n\r\n");
    std::string session = HeaderValue(answer, "Session");
    answer = first.Request(f.loop, "PLAY " + f.Url("shared/") + " RTSP/1.0\r\nCSeq: 2\r\nSession: " +
                                       session.substr(0, session.find(';')) + "\r\n\r\n");
    ASSERT_EQ(answer.substr(0, 15), "RTSP/1.0 200 OK") << answer;
    for (const char* transport : {"tcp", "udp"}) {
        // A key frame a second; the player comes 0.4 s into a group.
        f.loop.RunFor(400);
        std::string out;
        const int status =
            f.RunPeer({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v:0",
                       "-show_entries", "frame=key_frame,pict_type", "-of", "compact", "-read_intervals", "%+#10",
                       f.Url("shared")},
                      out);
        EXPECT_EQ(status, 0) << transport << ": " << out;
        // One line per frame; a frame with side data (libx264's version text
        // in the fixture's first key frame) ends its line with "|side_data|"
        // and an empty line. Anything else (a decoder's error) fails.
        const std::regex frame("frame\\|key_frame=([01])\\|pict_type=([IP])(\\|side_data\\|)?\n\n?");
        std::vector<std::string> kinds;
        for (std::sregex_iterator m(out.begin(), out.end(), frame), end; m != end; ++m)
            kinds.push_back((*m)[1].str() + (*m)[2].str());
        ASSERT_FALSE(kinds.empty()) << transport << ": " << out;
        EXPECT_EQ(kinds.front(), "1I") << transport << ": " << out;
        EXPECT_EQ(std::regex_replace(out, frame, ""), "") << transport << ": " << out;
    }
    first.Close();
    EXPECT_TRUE(f.AllReleased());
}
