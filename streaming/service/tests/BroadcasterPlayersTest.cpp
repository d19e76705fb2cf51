// The Broadcaster program serving real players: a sender of frame notices
// puts ffmpeg-made H.264 (encoder 0), Motion JPEG (encoder 1) and G.711
// µ-law frames into a file-backed codec window at their frame rates, and
// ffprobe, ffmpeg and GStreamer pull the streams. Every test runs in a
// network namespace of its own.

#include "NoticeTestUtil.h"
#include "ProcessTestUtil.h"
#include "SourceTestUtil.h"

#include "QuendaPhyMemMgmt.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kWidth = 160, kHeight = 120, kFps = 25;
const char kCredentials[] = "admin:admin@";

// Sends frame notices as the platform does, one video frame of each
// encoder and 40 ms of audio every 40 ms, until stopped.
class CNoticeSender {
public:
    CNoticeSender(std::vector<CCameraFrame> h264, std::vector<CCameraFrame> mjpeg, CFrameBytes ulaw)
        : m_vH264(std::move(h264)), m_vMjpeg(std::move(mjpeg)), m_vUlaw(std::move(ulaw)),
          m_pWindow((uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase())
    {
    }
    ~CNoticeSender() { Stop(); }

    void Start()
    {
        m_fStop = false;
        m_thread = std::thread([this] { Run(); });
    }
    void Stop()
    {
        m_fStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // The video from the next frame on is of a new stream format.
    void NewGeneration() { ++m_nGeneration; }

private:
    enum { SLOT = 0x20000, SLOTS = 32 };

    // Copies the bytes into the next slot of the encoder's area; their offset.
    uint32_t Place(int area, int tick, const uint8_t* data, size_t length)
    {
        const uint32_t offset = 0x400000u + (uint32_t)area * SLOT * SLOTS + (uint32_t)(tick % SLOTS) * SLOT;
        memcpy(m_pWindow + offset, data, length < (size_t)SLOT ? length : (size_t)SLOT);
        return offset;
    }
    // Capture times on the frame grid, as a sensor takes its pictures: a
    // notice that leaves late on a busy machine keeps its capture time.
    void Stamp(MsgQuendaBuf& n, int tick)
    {
        const int64_t us = (int64_t)tick * (1000000 / kFps);
        const int64_t wall = m_nStartWallUs + us, mono = m_nStartMonoNs + us * 1000;
        n.wallTime = MsgTimeVal{(int32_t)(wall / 1000000), (int32_t)(wall % 1000000)};
        n.monoTime = MsgTimeVal{(int32_t)(mono / 1000000000), (int32_t)(mono % 1000000000)};
    }
    void SendVideo(int encoder, const CCameraFrame& f, int tick, int codec)
    {
        const uint32_t offset = Place(encoder, tick, f.bytes.data(), f.bytes.size());
        MsgQuendaBuf n = VideoNotice(encoder, m_nGeneration, tick, offset, (uint32_t)f.bytes.size(), f.key, codec);
        n.interval = 1000000 / kFps;
        n.u.video.picSize = (uint32_t)kWidth << 16 | kHeight;
        n.u.video.h264Level = 5;   // 1.3
        n.u.video.h264Profile = 1;
        n.u.video.gopLength = kFps;
        n.u.video.jpegQ = f.q;
        n.u.video.jpegWidth = f.width8;
        n.u.video.jpegHeight = f.height8;
        n.u.video.jpegHeaderLen = f.jpegHeaderLength;
        Stamp(n, tick);
        m_peer.SendTo("Str", &n, QUENDABUF_VIDEO_SIZE);
    }
    void SendAudio(int tick)
    {
        const size_t bytes = 320, at = (size_t)tick * bytes % (m_vUlaw.size() - bytes);
        const uint32_t offset = Place(2, tick, m_vUlaw.data() + at, bytes);
        MsgQuendaBuf n = AudioNotice(0, 1, 2, offset);
        Stamp(n, tick);
        m_peer.SendTo("Str", &n, QUENDABUF_AUDIO_SIZE);
    }
    void Run()
    {
        struct timeval wall;
        gettimeofday(&wall, nullptr);
        struct timespec mono;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        m_nStartWallUs = (int64_t)wall.tv_sec * 1000000 + wall.tv_usec;
        m_nStartMonoNs = (int64_t)mono.tv_sec * 1000000000 + mono.tv_nsec;
        auto next = std::chrono::steady_clock::now();
        for (int tick = 0; !m_fStop; ++tick) {
            SendVideo(0, m_vH264[tick % m_vH264.size()], tick, 1);
            SendVideo(1, m_vMjpeg[tick % m_vMjpeg.size()], tick, 0);
            SendAudio(tick);
            next += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<CCameraFrame> m_vH264, m_vMjpeg;
    CFrameBytes m_vUlaw;
    uint8_t* m_pWindow;
    CDatagramPeer m_peer;
    std::thread m_thread;
    std::atomic<bool> m_fStop{false};
    std::atomic<int> m_nGeneration{1};
    int64_t m_nStartWallUs = 0, m_nStartMonoNs = 0;   // the sender's thread
};

// The simulated camera around one running Broadcaster, serving while the
// sender runs.
class CCamera {
public:
    explicit CCamera(const std::string& sql)
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || !HaveProgram("gst-launch-1.0")) {
            m_strMissing = "ffmpeg, ffprobe and gst-launch-1.0 are needed (./test.sh installs them)";
            return;
        }
        root.MakeDirs("/bin");
        root.MakeDirs("/tmp");
        if (!LinkPeer(root.Root(), "ip") || LayOutEth0() != 0) return;
        if (MakeTestDatabase("vuzedi.db", true, std::string(kTestStreamSql) + "update Network set MaxViewer=30;" + sql) != 0)
            return;
        if (CQuendaPhyMemMgmt::CreateStandInWindow() != 0) return;
        std::vector<CCameraFrame> h264 = H264Fixture(root.Dir(), kWidth, kHeight, kFps, 2);
        std::vector<CCameraFrame> mjpeg = MjpegFixture(root.Dir(), kWidth, kHeight, kFps, 1);
        CFrameBytes ulaw = MulawFixture(root.Dir(), 2);
        if (h264.empty() || mjpeg.empty() || ulaw.size() < 8000) return;
        sender.reset(new CNoticeSender(h264, mjpeg, ulaw));
        if (!broadcaster.Start() || !WaitLog(log, 1, "Init Completed", kProgramWaitMs)) return;
        sender->Start();
        // Serving once the port answers and the encoders have sent a frame or two.
        CTestLoop loop;
        for (int waited = 0; waited < kProgramWaitMs && !m_fReady; waited += 100) {
            CRawRtspClient probe("127.0.0.1", 8554);
            m_fReady = probe.Connected() &&
                       probe.Request(loop, "OPTIONS rtsp://127.0.0.1:8554/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", 500)
                               .rfind("RTSP/1.0 200", 0) == 0;
            if (!m_fReady) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~CCamera()
    {
        sender.reset();
        CQuendaPhyMemMgmt::ReleaseInstance();
    }

    std::string Url(const std::string& name, const std::string& credentials = kCredentials) const
    {
        return "rtsp://" + credentials + "127.0.0.1:8554/" + name;
    }
    // A player, its exit status and what it printed.
    int Run(const std::vector<std::string>& args, std::string* out, int capMs = 30000)
    {
        CPeerProcess peer(args, root.Dir() + "/peer" + std::to_string(++m_nPeers) + ".log");
        for (int waited = 0; !peer.Ended() && waited < capMs; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!peer.Ended()) peer.Kill();
        if (out) *out = peer.Output();
        return peer.Status();
    }

    CTestRoot root;
    CDatagramPeer log{"Log"};
    CDatagramPeer mai{"Mai"};
    CDatagramPeer evt{"Evt"};
    std::unique_ptr<CNoticeSender> sender;
    CBroadcasterProcess broadcaster;
    std::string m_strMissing;
    bool m_fReady = false;

private:
    int m_nPeers = 0;
};

#define ORVIX_CAMERA(name, sql)                                                     \
    ORVIX_RUN_IN_NAMESPACE("-n");                                                   \
    CCamera name(sql);                                                              \
    if (!name.m_strMissing.empty()) GTEST_SKIP() << name.m_strMissing;              \
    ASSERT_TRUE(name.m_fReady) << "the camera could not be laid out or started"

std::vector<std::string> Probe(const std::string& url, const char* transport)
{
    return {"ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
            "stream=codec_name,width,height", "-of", "compact", url};
}

} // namespace

// Every name of each encoder gives its video and the audio, over TCP and UDP.
TEST(Players, FfprobeListsVideoAndAudioForEveryStreamName)
{
    ORVIX_CAMERA(cam, "");
    struct Probe {
        const char* name;
        const char* transport;
        const char* video;
    } probes[] = {
        {"stream1", "tcp", "h264"}, {"stream1", "udp", "h264"}, {"1", "tcp", "h264"},
        {"Master-0", "udp", "h264"}, {"Primary", "tcp", "h264"}, {"video1", "tcp", "h264"},
        {"stream2", "tcp", "mjpeg"}, {"stream2", "udp", "mjpeg"}, {"2", "tcp", "mjpeg"},
        {"Slave-0", "udp", "mjpeg"},
    };
    // All at once, as viewers come: the players share each encoder's stream.
    std::vector<std::unique_ptr<CPeerProcess>> peers;
    for (const Probe& p : probes)
        peers.emplace_back(new CPeerProcess(::Probe(cam.Url(p.name), p.transport),
                                            cam.root.Dir() + "/" + p.name + "." + p.transport + ".log"));
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(std::string(probes[i].name) + " over " + probes[i].transport);
        EXPECT_EQ(peers[i]->Wait(), 0) << peers[i]->Output();
        const std::string out = peers[i]->Output();
        EXPECT_NE(out.find(std::string("codec_name=") + probes[i].video + "|width=160|height=120"), std::string::npos)
            << out;
        EXPECT_NE(out.find("codec_name=pcm_mulaw"), std::string::npos) << out;
    }
}

TEST(Players, FfmpegDecodesBothEncodersWithoutErrors)
{
    ORVIX_CAMERA(cam, "");
    struct Pull {
        const char* name;
        const char* transport;
    } pulls[] = {{"stream1", "tcp"}, {"stream2", "udp"}, {"stream1", "udp"}};
    for (const Pull& p : pulls) {
        SCOPED_TRACE(std::string(p.name) + " over " + p.transport);
        std::string out;
        EXPECT_EQ(cam.Run({"ffmpeg", "-hide_banner", "-v", "error", "-rtsp_transport", p.transport, "-i",
                           cam.Url(p.name), "-map", "0:v", "-t", "2", "-f", "null", "-"},
                          &out),
                  0);
        EXPECT_EQ(out, "");
        std::string frames;
        EXPECT_EQ(cam.Run({"ffprobe", "-v", "error", "-rtsp_transport", p.transport, "-select_streams", "v",
                           "-count_frames", "-read_intervals", "%+1", "-show_entries",
                           "stream=width,height,nb_read_frames", "-of", "compact", cam.Url(p.name)},
                          &frames),
                  0);
        EXPECT_NE(frames.find("width=160|height=120|nb_read_frames="), std::string::npos) << frames;
        EXPECT_EQ(frames.find("nb_read_frames=0"), std::string::npos) << frames;
    }
}

// The right password is accepted, a wrong one refused; a blocked address
// and the viewer over the limit are refused and logged.
TEST(Players, AccessIsCheckedAgainstTheDatabase)
{
    ORVIX_CAMERA(cam, "update Network set IPFilteringBasicPolicy=1;");
    std::string out;
    EXPECT_EQ(cam.Run(Probe(cam.Url("stream1"), "tcp"), &out), 0) << out;
    EXPECT_NE(cam.Run(Probe(cam.Url("stream1", "admin:wrong@"), "tcp"), &out), 0);
    EXPECT_NE(out.find("401"), std::string::npos) << out;
    EXPECT_NE(cam.Run(Probe(cam.Url("stream1", "intruder:admin@"), "tcp"), &out), 0);
    EXPECT_TRUE(WaitLog(cam.log, 1, "Login Fail (Authentication Failure) (0) (127.0.0.1)", kProgramWaitMs));

    ASSERT_EQ(RunSql("vuzedi.db", "insert into IPFiltering values ('127.0.0.1', '127.0.0.1');"), 0);
    EXPECT_NE(cam.Run(Probe(cam.Url("stream1"), "tcp"), &out), 0);
    EXPECT_TRUE(WaitLog(cam.log, 1, "Login Fail (IP Filtering) (0) (127.0.0.1)", kProgramWaitMs));
    ASSERT_EQ(RunSql("vuzedi.db", "delete from IPFiltering; update Network set MaxViewer=1;"), 0);
    SendConfigUpdate(cam.log, CFG_Streamer);
    ASSERT_TRUE(WaitLog(cam.log, 1, "Configuration updated (Streaming)", kProgramWaitMs));

    CTestLoop loop;
    CRawRtspClient first("127.0.0.1", 8554), second("127.0.0.1", 8554);
    const std::string describe = "DESCRIBE rtsp://127.0.0.1:8554/stream1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // Anonymous access is off: the first viewer is asked for credentials, and may come back with them.
    EXPECT_EQ(first.Request(loop, describe).rfind("RTSP/1.0 401", 0), 0u);
    EXPECT_EQ(cam.Run(Probe(cam.Url("stream1"), "tcp"), &out), 0) << out;
    ASSERT_EQ(RunSql("vuzedi.db", "update Network set AnonymousEnable=1;"), 0);
    SendConfigUpdate(cam.log, CFG_Streamer);
    ASSERT_TRUE(WaitLog(cam.log, 1, "Configuration updated (Streaming)", kProgramWaitMs));
    EXPECT_EQ(first.Request(loop, describe).rfind("RTSP/1.0 200", 0), 0u);
    EXPECT_EQ(second.Request(loop, describe).rfind("RTSP/1.0 401", 0), 0u);
    EXPECT_TRUE(WaitLog(cam.log, 1, "Login Fail (Connection Limit) (0) (127.0.0.1)", kProgramWaitMs));
}

// MaxViewer holds above fifty as below it: with 60, of 70 viewers the
// first 60 are admitted and the other 10 refused and logged; one who leaves
// makes room for one more.
TEST(Players, MaxViewerAboveFiftyAdmitsThatManyViewers)
{
    ORVIX_CAMERA(cam, "update Network set MaxViewer=60, AnonymousEnable=1;");
    CTestLoop loop;
    const std::string describe = "DESCRIBE rtsp://127.0.0.1:8554/stream1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::vector<std::unique_ptr<CRawRtspClient>> viewers;
    for (int i = 0; i < 70; ++i) {
        viewers.emplace_back(new CRawRtspClient("127.0.0.1", 8554));
        const std::string answer = viewers.back()->Request(loop, describe);
        EXPECT_EQ(answer.rfind(i < 60 ? "RTSP/1.0 200" : "RTSP/1.0 401", 0), 0u) << "viewer " << i << ": " << answer;
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(WaitLog(cam.log, 1, "Login Fail (Connection Limit) (0) (127.0.0.1)", kProgramWaitMs))
            << "refusal " << i;

    viewers.front()->Close();
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        CRawRtspClient next("127.0.0.1", 8554);
        admitted = next.Request(loop, describe).rfind("RTSP/1.0 200", 0) == 0;
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(admitted);
}

// Another process commits to the database a hundred times a second, each
// time holding it locked a few milliseconds, while viewers log in with
// digest credentials: every login is decided by the users table, none
// refused because of the lock.
TEST(Players, LoginsSucceedWhileAnotherProcessCommits)
{
    ORVIX_CAMERA(cam, "");
    const char kWriter[] =
        "import os, sqlite3, time\n"
        "db = sqlite3.connect('vuzedi.db', timeout=30, isolation_level=None)\n"
        "commits = 0\n"
        "while not os.path.exists('writer.stop'):\n"
        "    db.execute('begin exclusive')\n"
        "    db.execute('update Network set TTL=TTL')\n"
        "    time.sleep(0.004)\n"
        "    db.execute('commit')\n"
        "    commits += 1\n"
        "    if commits == 1: open('writer.ready', 'w').close()\n"
        "    time.sleep(0.006)\n"
        "open('writer.count', 'w').write(str(commits))\n";
    std::ofstream("writer.py") << kWriter;
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        execlp("python3", "python3", "writer.py", (char*)nullptr);
        _exit(127);
    }
    for (int waited = 0; waited < 30000 && access("writer.ready", F_OK) != 0; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    CTestLoop loop;
    const std::string uri = "rtsp://127.0.0.1:8554/stream1";
    auto describe = [&](const std::string& extra) { return "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 1\r\n" + extra + "\r\n"; };
    int admitted = 0;
    std::string refusal;
    for (int i = 0; i < 200; ++i) {
        CRawRtspClient c("127.0.0.1", 8554);
        std::string answer = c.Request(loop, describe(""));
        std::string realm, nonce;
        if (ParseChallenge(answer, realm, nonce))
            answer = c.Request(loop, describe("Authorization: Digest username=\"admin\", realm=\"" + realm +
                                              "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" +
                                              DigestFor("admin", "admin", realm, nonce, "DESCRIBE", uri) + "\"\r\n"));
        if (answer.rfind("RTSP/1.0 200 OK", 0) == 0)
            ++admitted;
        else
            refusal = answer;
    }
    std::ofstream("writer.stop").close();
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(admitted, 200) << refusal;
    int commits = 0;
    std::ifstream("writer.count") >> commits;
    EXPECT_GT(commits, 0) << "the writer never committed";
}

// Another process holds the database locked for far longer than the busy
// policy waits, as the web front end or a service writing a table may:
// ffmpeg, playing meanwhile, gets frames in every second of it, and a
// changed setting whose configuration message came during the lock takes
// effect once the lock has gone, with a line saying it waited.
TEST(Players, APlayerKeepsItsPictureWhileAnotherProcessHoldsTheDatabase)
{
    ORVIX_CAMERA(cam, "");
    CCountingPlayer player(cam.Url("stream1"), cam.root.Dir() + "/player.log");
    ASSERT_TRUE(player.WaitFrames(1, 30000)) << player.Output();

    ASSERT_EQ(RunSql("vuzedi.db", "update Network set MaxViewer=31;"), 0);
    CPeerProcess holder({"sqlite3", "-bail", "vuzedi.db", ".timeout 5000", "BEGIN EXCLUSIVE;", "SELECT 1;",
                         ".shell touch locked", ".shell sleep 8", ".shell touch unlocking", "COMMIT;"},
                        cam.root.Dir() + "/holder.log");
    for (int waited = 0; access("locked", F_OK) != 0 && !holder.Ended() && waited < 30000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(access("locked", F_OK), 0) << holder.Output();
    SendConfigUpdate(cam.log, CFG_Streamer);

    // Frames per second of the lock, the log lines that came during it, and
    // those read once its end may have begun.
    std::vector<int> perSecond;
    std::vector<std::string> during, after;
    int last = player.Frames();
    auto second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (bool unlocking = false; !unlocking;) {
        std::vector<std::string> read;
        for (std::vector<unsigned char> m = cam.log.Receive(20); m.size() == sizeof(MsgStr); m = cam.log.Receive(0))
            read.push_back(reinterpret_cast<const MsgStr*>(m.data())->text);
        // Lines read before the unlocking mark was found missing came during
        // the lock; once it is there, they may have come after the commit.
        unlocking = access("unlocking", F_OK) == 0 || holder.Ended();
        (unlocking ? after : during).insert((unlocking ? after : during).end(), read.begin(), read.end());
        if (std::chrono::steady_clock::now() < second) continue;
        const int now = player.Frames();
        perSecond.push_back(now - last);
        last = now;
        second += std::chrono::seconds(1);
    }
    EXPECT_EQ(holder.Wait(), 0) << holder.Output();
    ASSERT_GE(perSecond.size(), 6u);
    std::string counts;
    for (int n : perSecond) counts += std::to_string(n) + " ";
    EXPECT_EQ(std::count(perSecond.begin(), perSecond.end(), 0), 0) << "frames per second during the lock: " << counts;

    for (const std::string& text : during) EXPECT_NE(text, "Configuration updated (Streaming)") << "during the lock";
    // Each line in its order: among those already read, or still to come.
    auto logs = [&](const std::string& text) {
        for (auto it = after.begin(); it != after.end(); ++it)
            if (it->rfind(text, 0) == 0) {
                after.erase(after.begin(), it + 1);
                return true;
            }
        after.clear();
        return WaitLog(cam.log, 1, text, kProgramWaitMs);
    };
    EXPECT_TRUE(logs("Configuration updated (Streaming)"));
    EXPECT_TRUE(logs("Configuration update 3000 read after waiting"));
    EXPECT_FALSE(player.Ended()) << player.Output();
}

// The metadata track, asked for with "&om", carries one well-formed
// MetaDataStream document per run of packets.
TEST(Players, TheMetadataTrackCarriesWellFormedXml)
{
    ORVIX_CAMERA(cam, "update Network set ONVIFMetadataStreaming=1, AnonymousEnable=1;");
    CTestLoop loop;
    CRawRtspClient c("127.0.0.1", 8554);
    const std::string base = "rtsp://127.0.0.1:8554/stream1";
    std::string sdp = c.Request(loop, "DESCRIBE " + base + "?x&om RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_EQ(sdp.rfind("RTSP/1.0 200", 0), 0u) << "[" << sdp << "]";
    const size_t media = sdp.find("vnd.onvif.metadata/90000");
    ASSERT_NE(media, std::string::npos) << sdp;
    const size_t control = sdp.find("a=control:", media);
    ASSERT_NE(control, std::string::npos);
    const std::string track = sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
    std::string answer = c.Request(loop, "SETUP " + base + "/" + track +
                                             " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1"
                                             "\r\n\r\n");
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    const std::string session = HeaderValue(answer, "Session").substr(0, HeaderValue(answer, "Session").find(';'));
    answer = c.Request(loop, "PLAY " + base + "/ RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;

    // Two documents, each from its packets up to the one with the marker.
    std::string stream, document;
    int documents = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (documents < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(ReceiveAvailable(c.Fd(), stream));
        std::vector<CInterleavedItem> items;
        ASSERT_TRUE(TakeInterleavedItems(stream, items));
        for (const CInterleavedItem& item : items) {
            if (!item.isFrame || item.channel != 0) continue;
            CRtpPacket p = ParseRtp(CBytes(item.bytes.begin(), item.bytes.end()));
            ASSERT_TRUE(p.valid);
            document.append(p.payload.begin(), p.payload.end());
            if (!p.marker) continue;
            xmlDocPtr xml = xmlReadMemory(document.data(), (int)document.size(), "meta.xml", nullptr, XML_PARSE_NONET);
            ASSERT_NE(xml, nullptr) << document;
            EXPECT_STREQ((const char*)xmlDocGetRootElement(xml)->name, "MetaDataStream");
            xmlFreeDoc(xml);
            EXPECT_NE(document.find("tns1:VideoSource/MotionAlarm"), std::string::npos);
            ++documents;
            document.clear();
        }
    }
    EXPECT_EQ(documents, 2);
}

// A viewer playing every track and reading RTP-Info: the first packet of
// the data track (the analytics records, or the metadata documents with
// "&om") carries the track's seq and a time at or after its rtptime, a
// record or document of the moment the viewer began and none of the
// moments before.
TEST(Players, TheDataTrackBeginsAtItsRtptime)
{
    ORVIX_CAMERA(cam, "update Network set ONVIFMetadataStreaming=1, AnonymousEnable=1;");
    for (const char* query : {"", "?x&om"}) {
        SCOPED_TRACE(query);
        CTestLoop loop;
        CRawRtspClient c("127.0.0.1", 8554);
        const std::string base = "rtsp://127.0.0.1:8554/stream1";
        const std::string sdp = c.Request(loop, "DESCRIBE " + base + query + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_EQ(sdp.rfind("RTSP/1.0 200", 0), 0u) << sdp;
        const size_t media = sdp.find(*query ? "vnd.onvif.metadata/90000" : "VAdata/90000");
        ASSERT_NE(media, std::string::npos) << sdp;
        const size_t control = sdp.find("a=control:", media);
        ASSERT_NE(control, std::string::npos) << sdp;
        const std::string dataTrack = sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
        std::vector<std::string> tracks;
        std::string session;
        for (size_t at = sdp.find("a=control:track"); at != std::string::npos;
             at = sdp.find("a=control:track", at + 1)) {
            tracks.push_back(sdp.substr(at + 10, sdp.find("\r\n", at) - at - 10));
            const int channel = 2 * ((int)tracks.size() - 1);
            const std::string answer =
                c.Request(loop, "SETUP " + base + "/" + tracks.back() + " RTSP/1.0\r\nCSeq: " +
                                    std::to_string(1 + tracks.size()) + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
                                    std::to_string(channel) + "-" + std::to_string(channel + 1) + "\r\n" +
                                    (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n");
            ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
            session = HeaderValue(answer, "Session").substr(0, HeaderValue(answer, "Session").find(';'));
        }
        const auto found = std::find(tracks.begin(), tracks.end(), dataTrack);
        ASSERT_NE(found, tracks.end()) << sdp;
        const int dataChannel = 2 * (int)(found - tracks.begin());

        // The answer and the packets behind it, as they come.
        c.Send("PLAY " + base + "/ RTSP/1.0\r\nCSeq: 9\r\nSession: " + session + "\r\n\r\n");
        std::string stream, info;
        CRtpPacket first;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!first.valid && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(ReceiveAvailable(c.Fd(), stream));
            std::vector<CInterleavedItem> items;
            ASSERT_TRUE(TakeInterleavedItems(stream, items));
            for (const CInterleavedItem& item : items) {
                if (!item.isFrame) info = HeaderValue(item.bytes, "RTP-Info");
                if (!item.isFrame || item.channel != dataChannel || first.valid) continue;
                ASSERT_FALSE(info.empty()) << "a packet before the answer to PLAY";
                first = ParseRtp(CBytes(item.bytes.begin(), item.bytes.end()));
            }
        }
        ASSERT_TRUE(first.valid) << info;
        const size_t at = info.find("/" + dataTrack + ";");
        ASSERT_NE(at, std::string::npos) << info;
        unsigned seq = 0, rtptime = 0;
        ASSERT_EQ(sscanf(info.c_str() + info.find(";", at), ";seq=%u;rtptime=%u", &seq, &rtptime), 2) << info;
        EXPECT_EQ(first.seq, (uint16_t)seq);
        EXPECT_GE((int32_t)(first.timestamp - rtptime), 0)
            << "the first packet is " << (int32_t)(first.timestamp - rtptime) << " ticks before rtptime";
    }
}

namespace {

// A raw viewer that set up every track of a stream, over TCP (track i on
// channels 2i and 2i+1) or UDP (a receiver per track), and sent PLAY: what
// it reads after that, taken apart.
struct CJoiningViewer {
    std::unique_ptr<CRawRtspClient> client;
    std::vector<std::unique_ptr<CUdpReceiver>> receivers;   // by track, over UDP
    std::vector<std::string> tracks;
    std::string base, session, stream, rtpInfo;
    bool answered = false, early = false;   // the PLAY answer came; a packet came before it (TCP)
    std::map<int, CRtpPacket> first;       // by track: its first RTP packet

    // The SETUPs; "" or what went wrong.
    std::string SetUp(CTestLoop& loop, const std::string& url, bool udp)
    {
        base = url;
        client.reset(new CRawRtspClient("127.0.0.1", 8554));
        const std::string sdp = client->Request(loop, "DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        if (sdp.rfind("RTSP/1.0 200", 0) != 0) return "DESCRIBE: " + sdp;
        for (size_t at = sdp.find("a=control:track"); at != std::string::npos;
             at = sdp.find("a=control:track", at + 1)) {
            tracks.push_back(sdp.substr(at + 10, sdp.find("\r\n", at) - at - 10));
            std::string transport;
            if (udp) {
                receivers.emplace_back(new CUdpReceiver);
                const uint16_t port = receivers.back()->Port();
                transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                            std::to_string(port + 1) + "\r\n";
            } else {
                const int channel = 2 * ((int)tracks.size() - 1);
                transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                            std::to_string(channel + 1) + "\r\n";
            }
            const std::string answer =
                client->Request(loop, "SETUP " + base + "/" + tracks.back() + " RTSP/1.0\r\nCSeq: " +
                                          std::to_string(1 + tracks.size()) + "\r\n" + transport +
                                          (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n");
            if (answer.rfind("RTSP/1.0 200", 0) != 0) return "SETUP: " + answer;
            session = HeaderValue(answer, "Session").substr(0, HeaderValue(answer, "Session").find(';'));
        }
        client->Send("PLAY " + base + "/ RTSP/1.0\r\nCSeq: 20\r\nSession: " + session + "\r\n\r\n");
        return "";
    }
    // Keeps the session alive: the viewer sends no reports.
    void KeepAlive()
    {
        client->Send("GET_PARAMETER " + base + "/ RTSP/1.0\r\nCSeq: 30\r\nSession: " + session + "\r\n\r\n");
    }
    // Reads what came; false when the connection ended or went out of step.
    bool Read()
    {
        if (!ReceiveAvailable(client->Fd(), stream)) return false;
        std::vector<CInterleavedItem> items;
        if (!TakeInterleavedItems(stream, items)) return false;
        for (const CInterleavedItem& item : items) {
            if (!item.isFrame) {
                if (!answered) rtpInfo = HeaderValue(item.bytes, "RTP-Info");
                answered = true;
                continue;
            }
            if (item.channel % 2 != 0) continue;
            early = early || !answered;
            Take(item.channel / 2, CBytes(item.bytes.begin(), item.bytes.end()));
        }
        for (size_t t = 0; t < receivers.size(); ++t)
            for (const CBytes& d : DrainDatagrams(receivers[t]->Fd()))
                // A report to a neighbour's RTCP port is no RTP packet.
                if (d.size() >= 2 && (d[1] < 200 || d[1] > 204)) Take((int)t, d);
        return true;
    }
    void Take(int track, const CBytes& packet)
    {
        if (!first.count(track)) first[track] = ParseRtp(packet);
    }
    bool Begun() const { return answered && first.size() == tracks.size(); }
    // The seq and rtptime RTP-Info gives for the track; false when it gives none.
    bool RtpInfo(size_t track, uint16_t& seq, uint32_t& rtptime) const
    {
        const size_t at = rtpInfo.find("/" + tracks[track] + ";");
        unsigned s = 0, t = 0;
        if (at == std::string::npos ||
            sscanf(rtpInfo.c_str() + rtpInfo.find(';', at), ";seq=%u;rtptime=%u", &s, &t) != 2)
            return false;
        seq = (uint16_t)s;
        rtptime = t;
        return true;
    }
};

} // namespace

// Many viewers join the running camera at once beside one that plays, each
// playing every track of Master-0, over TCP and over UDP, in several
// rounds: for every viewer and track, nothing comes before the answer to
// PLAY over TCP, and the first RTP packet carries the seq that answer's
// RTP-Info gives the track and is stamped at or after its rtptime.
TEST(Players, ViewersJoiningAtOnceBeginEveryTrackWhereRtpInfoSays)
{
    ORVIX_CAMERA(cam, "update Network set AnonymousEnable=1, MaxViewer=100;");
    const int kViewers = 24, kRounds = 3;
    const std::string base = "rtsp://127.0.0.1:8554/Master-0";
    CTestLoop loop;
    // The stream is described once its first key frame is in.
    bool described = false;
    for (int waited = 0; !described && waited < 30000; waited += 100) {
        CRawRtspClient probe("127.0.0.1", 8554);
        const std::string sdp = probe.Request(loop, "DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        described = sdp.rfind("RTSP/1.0 200", 0) == 0;
        if (!described) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(described);
    CJoiningViewer playing;
    ASSERT_EQ(playing.SetUp(loop, base, false), "");
    // Reads every viewer until each has begun every track, however long a
    // busy machine takes; false when a connection ended or went out of step.
    auto readUntilBegun = [&](std::vector<CJoiningViewer>& viewers) {
        const auto start = std::chrono::steady_clock::now(), deadline = start + std::chrono::seconds(120);
        auto keptAlive = start;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (std::chrono::steady_clock::now() - keptAlive > std::chrono::seconds(10)) {
                keptAlive = std::chrono::steady_clock::now();
                playing.KeepAlive();
                for (CJoiningViewer& v : viewers) v.KeepAlive();
            }
            if (!playing.Read()) return false;
            bool begun = playing.Begun();
            for (CJoiningViewer& v : viewers) {
                if (!v.Read()) return false;
                begun = begun && v.Begun();
            }
            if (begun) return true;
        }
        return false;
    };
    std::vector<CJoiningViewer> none;
    ASSERT_TRUE(readUntilBegun(none));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<CJoiningViewer> viewers(kViewers);
        for (size_t i = 0; i < viewers.size(); ++i) ASSERT_EQ(viewers[i].SetUp(loop, base, i % 2 != 0), "");
        ASSERT_GE(viewers[0].tracks.size(), 2u);
        ASSERT_TRUE(readUntilBegun(viewers));
        for (size_t i = 0; i < viewers.size(); ++i) {
            const CJoiningViewer& v = viewers[i];
            SCOPED_TRACE("viewer " + std::to_string(i) + (i % 2 != 0 ? " UDP: " : " TCP: ") + v.rtpInfo);
            EXPECT_FALSE(v.early) << "a packet before the answer to PLAY";
            for (size_t t = 0; t < v.tracks.size(); ++t) {
                uint16_t seq = 0;
                uint32_t rtptime = 0;
                ASSERT_TRUE(v.RtpInfo(t, seq, rtptime)) << v.tracks[t];
                const CRtpPacket& p = v.first.at((int)t);
                ASSERT_TRUE(p.valid) << v.tracks[t];
                EXPECT_EQ(p.seq, seq) << v.tracks[t] << ": the first packet is " << (int16_t)(p.seq - seq)
                                      << " after the seq";
                EXPECT_GE((int32_t)(p.timestamp - rtptime), 0)
                    << v.tracks[t] << ": the first packet is " << (int32_t)(rtptime - p.timestamp)
                    << " ticks before rtptime";
            }
        }
    }
}

// A new stream format (frame notices of a new generation) ends the
// encoder's running viewers instead of leaving them connected without a
// picture: a viewer over TCP gets an RTCP BYE on each of its tracks before
// its connection closes, ffmpeg ends, and a player that comes back decodes
// the stream again.
TEST(Players, ANewStreamFormatEndsTheRunningViewers)
{
    ORVIX_CAMERA(cam, "update Network set AnonymousEnable=1;");
    CTestLoop loop;
    CRawRtspClient raw("127.0.0.1", 8554);
    const std::string base = "rtsp://127.0.0.1:8554/stream1";
    const std::string sdp = raw.Request(loop, "DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_EQ(sdp.rfind("RTSP/1.0 200", 0), 0u) << sdp;
    std::vector<std::string> tracks;
    for (size_t at = sdp.find("a=control:track"); at != std::string::npos; at = sdp.find("a=control:track", at + 1))
        tracks.push_back(sdp.substr(at + 10, sdp.find("\r\n", at) - at - 10));
    ASSERT_GE(tracks.size(), 2u) << sdp;
    std::string session;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const std::string answer =
            raw.Request(loop, "SETUP " + base + "/" + tracks[i] + " RTSP/1.0\r\nCSeq: " + std::to_string(i + 2) +
                                  "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) + "-" +
                                  std::to_string(2 * i + 1) + "\r\n" +
                                  (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n");
        ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
        session = HeaderValue(answer, "Session").substr(0, HeaderValue(answer, "Session").find(';'));
    }
    // What follows the PLAY answer is read straight from the socket.
    raw.Send("PLAY " + base + "/ RTSP/1.0\r\nCSeq: 20\r\nSession: " + session + "\r\n\r\n");
    CCountingPlayer player(cam.Url("stream1"), cam.root.Dir() + "/player.log");
    ASSERT_TRUE(player.WaitFrames(10, 30000)) << player.Output();

    cam.sender->NewGeneration();
    std::string stream;
    std::set<int> byes;
    bool closed = false;
    for (int waited = 0; !closed && waited < 30000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        closed = !ReceiveAvailable(raw.Fd(), stream);
        std::vector<CInterleavedItem> items;
        ASSERT_TRUE(TakeInterleavedItems(stream, items));
        for (const CInterleavedItem& item : items) {
            std::vector<CRtcpPart> parts;
            if (!item.isFrame || item.channel % 2 == 0 ||
                !ParseRtcpCompound(CBytes(item.bytes.begin(), item.bytes.end()), parts))
                continue;
            for (const CRtcpPart& part : parts)
                if (part.type == 203) byes.insert(item.channel);
        }
    }
    EXPECT_TRUE(closed);
    std::set<int> everyTrack;
    for (size_t i = 0; i < tracks.size(); ++i) everyTrack.insert((int)(2 * i + 1));
    EXPECT_EQ(byes, everyTrack);
    EXPECT_TRUE(player.WaitEnd(30000)) << player.Output();

    // The stream is described again once the new format's first key frame is in.
    bool decoded = false;
    for (int attempt = 0; attempt < 10 && !decoded; ++attempt) {
        CCountingPlayer again(cam.Url("stream1"), cam.root.Dir() + "/again" + std::to_string(attempt) + ".log");
        decoded = again.WaitFrames(10, 30000);
        if (!decoded) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(decoded);
}

// GStreamer joins the multicast group of a multicast encoder and decodes it.
TEST(Players, GStreamerReceivesTheMulticastStream)
{
    ORVIX_CAMERA(cam, "update Stream set MulticastUsage=1 where VideoEncoderID=0;");
    std::string out;
    const int status = cam.Run({"gst-launch-1.0", "-v", "rtspsrc", "location=" + cam.Url("stream1"),
                                "protocols=udp-mcast", "!", "rtph264depay", "!", "avdec_h264", "!", "fakesink",
                                "silent=false", "num-buffers=8"},
                               &out);
    int buffers = 0;
    for (size_t at = out.find("last-message = chain"); at != std::string::npos;
         at = out.find("last-message = chain", at + 1))
        ++buffers;
    EXPECT_EQ(buffers, 8) << out;
    EXPECT_TRUE(status == 0 || out.find("Could not send message") != std::string::npos) << out;
}

// A SIP call pushes a stream to its caller, sipp with the simulated camera's
// caller scenario: ffmpeg, given the session description that the caller
// writes from its offer's ports and the answer's payload types, decodes the
// video at the encoder's size and the G.711 audio without errors; H.264 (96)
// from encoder 0, Motion JPEG (26) from encoder 1.
TEST(Players, FfmpegDecodesTheStreamOfASIPCall)
{
    ORVIX_CAMERA(cam, "insert into SpecialFeature values ('SIPGBTSupport', '1');"
                      "update SIP set Enable=1, UserID='cam', Password='secret', ServerAddress='127.0.0.1',"
                      " ServerPort=5070, LocalPort=5060;"
                      "update Network set AnonymousEnable=1;");
    if (!HaveProgram("sipp")) GTEST_SKIP() << "sipp is needed (./test.sh installs sip-tester)";
    // The device obeys its server once Broadcaster has named it, when it
    // first registers (5 s after the device is made).
    const std::string status = cam.root.RootPath("/tmp/SIP_Register_Status");
    std::string text;
    for (int i = 0; i < 150 && text != "Connecting to SIP Server"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream file(status);
        text.assign(std::istreambuf_iterator<char>(file), {});
    }
    ASSERT_EQ(text, "Connecting to SIP Server");
    struct Call {
        const char* payload;
        const char* codec;
    } calls[] = {{"96", "h264"}, {"26", "mjpeg"}};
    for (const Call& c : calls) {
        SCOPED_TRACE(c.codec);
        const std::string sdp = cam.root.Dir() + "/call" + c.payload + ".sdp";
        // The player listens on the offer's ports before the call is placed,
        // so that it sees the stream from its first frame however slowly it
        // starts: the offer's ports and the payloads the answer must name.
        const std::string offer = cam.root.Dir() + "/offer" + c.payload + ".sdp";
        {
            std::ofstream file(offer);
            file << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Camera\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                 << "m=video 40000 RTP/AVP " << c.payload << "\r\n"
                 << (std::string(c.payload) == "96" ? "a=rtpmap:96 H264/90000\r\n" : "a=rtpmap:26 JPEG/90000\r\n")
                 << "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        }
        // Errors on its output; what it found of the streams in its report.
        const std::string report = offer + ".report";
        CPeerProcess decoder({"env", "FFREPORT=file=" + report + ":level=32", "ffmpeg", "-hide_banner", "-v", "error",
                              "-protocol_whitelist", "file,udp,rtp", "-i", offer, "-t", "3", "-f", "null", "-"},
                             offer + ".ffmpeg.log");
        // The call is placed once the player listens on both ports of the offer.
        auto bound = [](const char* port) {
            std::ifstream udp("/proc/net/udp");
            std::string line;
            while (std::getline(udp, line)) {
                std::istringstream fields(line);
                std::string slot, local;
                if (fields >> slot >> local && local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0)
                    return true;
            }
            return false;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!(bound(":9C40") && bound(":9C42")) && !decoder.Ended() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(decoder.Ended()) << decoder.Output();
        CPeerProcess caller({"sipp", "127.0.0.1:5060", "-sf", ORVIX_SIM_DIR "/sip/caller.xml", "-key", "video_payload",
                             c.payload, "-m", "1", "-i", "127.0.0.1", "-p", "5071", "-t", "u1", "-d", "12000",
                             "-trace_logs", "-log_file", sdp, "-timeout", "40s", "-nostdin", "-trace_err",
                             "-error_file", sdp + ".errors"},
                            sdp + ".sipp.log");
        std::string description;
        for (int i = 0; i < 100 && description.find("m=audio") == std::string::npos && !caller.Ended(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream file(sdp);
            description.assign(std::istreambuf_iterator<char>(file), {});
        }
        ASSERT_NE(description.find(std::string("m=video 40000 RTP/AVP ") + c.payload), std::string::npos)
            << description << caller.Output();
        // The description a player gets from the answer is the offer's, media
        // for media: what the decoder reads of the offer, it reads of it.
        auto media = [](const std::string& text) {
            std::set<std::string> lines;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind("m=", 0) == 0 || line.rfind("a=rtpmap:", 0) == 0) lines.insert(line);
            }
            return lines;
        };
        std::ifstream offerFile(offer);
        EXPECT_EQ(media(description), media(std::string(std::istreambuf_iterator<char>(offerFile), {})))
            << description;
        for (int waited = 0; !decoder.Ended() && waited < 40000; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!decoder.Ended()) decoder.Kill();
        EXPECT_EQ(decoder.Status(), 0) << decoder.Output() << description;
        EXPECT_EQ(decoder.Output(), "");
        std::ifstream reportFile(report);
        const std::string found(std::istreambuf_iterator<char>(reportFile), {});
        EXPECT_TRUE(std::regex_search(found, std::regex(std::string("Video: ") + c.codec + "[^\n]*, 160x120")))
            << found;
        EXPECT_NE(found.find("Audio: pcm_mulaw"), std::string::npos) << found;
        EXPECT_EQ(caller.Wait(), 0) << caller.Output();
    }
}
