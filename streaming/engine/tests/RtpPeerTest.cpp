// Real peers: the project's RTP sinks stream H.264 and Motion JPEG made by
// ffmpeg's test sources; ffmpeg, given the SDP the sink describes, receives
// and decodes them over loopback UDP. Over interleaved TCP the project's own
// reader takes the stream apart again.

#include "EngineTestUtil.h"
#include "ChildSignal.h"
#include "RtpTestUtil.h"

#include "SysExec.h"
#include "TestRoot.h"
#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSink.h"
#include "engine/JPEGVideoRTPSink.h"
#include "engine/RTCPInstance.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int FPS = 25;
const int FRAMES = 25;

// Skips the test when ffmpeg is missing (./test.sh installs it).
#define REQUIRE_FFMPEG(root)                                                              \
    if (!LinkPeer((root).Root(), "ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; ./test.sh installs it"

// x264Params: further encoder settings ("bframes=2:b-pyramid=none" gives
// B pictures that no other picture refers to, sent with NRI 0).
bool MakeH264Fixture(const std::string& path, const std::string& x264Params = "")
{
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25", "-frames:v", std::to_string(FRAMES),
                                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-g", "10",
                                     "-crf", "20"};
    if (!x264Params.empty()) args.insert(args.end(), {"-x264-params", x264Params});
    args.insert(args.end(), {"-bsf:v", "h264_mp4toannexb", "-f", "h264", path});
    return RunProgram(args) == 0;
}

// Baseline 4:2:0 (RTP/JPEG type 1) with the standard Huffman tables, quantised with the table
// the camera's encoder uses: what RTP/JPEG (RFC 2435) can carry unchanged.
bool MakeMjpegFixture(const std::string& path)
{
    return RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=320x240:rate=25", "-frames:v", std::to_string(FRAMES), "-c:v", "mjpeg",
                       "-pix_fmt", "yuvj420p", "-huffman", "default", "-q:v", "5", "-f", "mjpeg", path}) == 0;
}

// Size and checksum of every decoded frame ("framemd5" lines without times).
std::vector<std::string> FrameDigests(const std::string& md5File)
{
    std::vector<std::string> digests;
    std::stringstream lines(ReadFileText(md5File));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ',')) fields.push_back(f.substr(f.find_first_not_of(' ')));
        if (fields.size() >= 6) digests.push_back(fields[4] + " " + fields[5]);
    }
    return digests;
}

// No decoder, demuxer or muxer complained: ffmpeg's warnings and errors
// went to its report file, each line naming its source ("[h264 @ 0x...]").
void ExpectNoComplaints(const std::string& report)
{
    std::stringstream log(ReadFileText(report));
    std::string line;
    while (std::getline(log, line)) EXPECT_EQ(line.find(" @ 0x"), std::string::npos) << line;
}

std::vector<std::string> DecodeFile(const std::string& input, const std::string& format)
{
    std::string out = input + ".md5";
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (!format.empty()) args.insert(args.end(), {"-f", format});
    args.insert(args.end(), {"-i", input, "-f", "framemd5", out});
    setenv("FFREPORT", ("file=" + input + ".log:level=24").c_str(), 1);
    EXPECT_EQ(RunProgram(args), 0);
    unsetenv("FFREPORT");
    ExpectNoComplaints(input + ".log");
    return FrameDigests(out);
}

// Makes the H.264 fixture "x.264" and decodes it: the pictures that what
// is sent must give. Empty when the fixture cannot be made.
std::vector<std::string> H264Fixture(const std::string& x264Params)
{
    if (!MakeH264Fixture("x.264", x264Params)) return {};
    return DecodeFile("x.264", "h264");
}

// An even UDP port whose odd neighbour was free too.
uint16_t FreePortPair()
{
    for (int i = 0; i < 100; ++i) {
        uint16_t port = FreeUdpPort();
        if (port % 2 != 0 || port > 65000) continue;
        CUdpReceiver probe(AF_INET, (uint16_t)(port + 1));
        if (probe.Port() == port + 1) return port;
    }
    return 0;
}

bool PortTaken(uint16_t port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = bind(s, (struct sockaddr*)&addr, sizeof(addr)) != 0 && errno == EADDRINUSE;
    close(s);
    return taken;
}

std::string SdpFor(RTPSink& sink, uint16_t port)
{
    std::unique_ptr<char[]> rtpmap(sink.RtpMapLine());
    const char* extra = sink.ExtraSdpLine();
    std::ostringstream sdp;
    sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=" << sink.SdpMediaKind() << " " << port << " RTP/AVP " << (int)sink.PayloadType() << "\r\n"
        << rtpmap.get() << (extra ? extra : "");
    return sdp.str();
}

// ffmpeg receiving the SDP's stream and writing the frames' checksums.
class CFfmpegReceiver {
public:
    // output: the output options and file ("-f framemd5 -y out.md5" and the like).
    CFfmpegReceiver(const std::string& sdp, uint16_t port, const std::vector<std::string>& output) : m_uPort(port)
    {
        std::ofstream("in.sdp") << sdp;
        setenv("FFREPORT", "file=ffmpeg.log:level=24", 1);
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "warning", "-protocol_whitelist", "file,udp,rtp",
                                         "-i", "in.sdp", "-frames:v", std::to_string(FRAMES)};
        args.insert(args.end(), output.begin(), output.end());
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        m_nPid = CSysExec::Spawn(argv.data());
        unsetenv("FFREPORT");
    }
    ~CFfmpegReceiver()
    {
        if (m_nPid > 0) {
            CChildSignal::Child(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
        }
    }
    // Waits until ffmpeg listens on both ports.
    bool WaitListening()
    {
        for (int i = 0; i < 2000; ++i) {
            if (m_nPid <= 0 || waitpid(m_nPid, nullptr, WNOHANG) != 0) return false;
            if (PortTaken(m_uPort) && PortTaken((uint16_t)(m_uPort + 1))) return true;
            usleep(10000);
        }
        return false;
    }
    bool HasExited()
    {
        int status = 0;
        if (m_nPid > 0 && waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
            m_nPid = -1;
            m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_nPid <= 0;
    }
    // Its exit status once it has ended; -1 when it had to be stopped.
    int Wait()
    {
        for (int i = 0; i < 3000 && !HasExited(); ++i) usleep(10000);
        return m_nPid <= 0 ? m_nStatus : -1;
    }

private:
    pid_t m_nPid;
    int m_nStatus = -1;
    uint16_t m_uPort;
};

SocketAddress AnyAddress()
{
    SocketAddress any{};
    any.sa.sa_family = AF_INET;
    return any;
}

void PlayedS(void* data)
{
    *static_cast<std::atomic<char>*>(data) = 1;
}

// Ends the event loop once ffmpeg has exited; looks every 20 ms.
struct CExitWatch {
    UsageEnvironment* env;
    CFfmpegReceiver* ffmpeg;
    std::atomic<char>* done;
    DelayedTaskId task;
    static void CheckS(void* data)
    {
        CExitWatch* self = static_cast<CExitWatch*>(data);
        self->task = 0;
        if (self->ffmpeg->HasExited())
            *self->done = 1;
        else
            self->task = self->env->Scheduler().AddDelayedTask(20000, CheckS, self);
    }
};

// The clip played the given number of times, its times running on.
std::vector<CTestFrame> Repeated(const std::vector<CTestFrame>& clip, int times)
{
    std::vector<CTestFrame> frames;
    for (int t = 0; t < times; ++t) {
        for (CTestFrame f : clip) {
            f.pts.tv_sec += t * FRAMES / FPS;
            frames.push_back(f);
        }
    }
    return frames;
}

// Streams the source through the sink to ffmpeg over UDP with RTCP and
// returns the checksums of what ffmpeg decoded. With keepH264, ffmpeg keeps
// the H.264 it received as it came, in "received.264", and that file is
// decoded: each picture as sent, whatever times the RTP packets carried.
template <class Source>
std::vector<std::string> StreamToFfmpeg(CEngine<>& engine, Groupsock& rtpGs, Groupsock& rtcpGs, RTPSink* sink,
                                        Source* source, bool keepH264 = false)
{
    // The source stays open after its last frame: its end would send an
    // RTCP BYE, and ffmpeg, slow to start on a busy machine, would take the
    // BYE for the end of the stream before it had read the frames queued
    // ahead of it.
    source->m_fCloseAtEnd = false;
    std::vector<std::string> output = {"-f", "framemd5", "-y", "out.md5"};
    if (keepH264) output = {"-c:v", "copy", "-f", "h264", "-y", "received.264"};
    // The ports were free a moment ago; another test may have taken them
    // since, and then ffmpeg tries again on others.
    std::unique_ptr<CFfmpegReceiver> receiver;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !receiver; ++attempt) {
        port = FreePortPair();
        receiver.reset(new CFfmpegReceiver(SdpFor(*sink, port), port, output));
        if (!receiver->WaitListening()) receiver.reset();
    }
    if (!receiver) {
        ADD_FAILURE() << "ffmpeg did not start: " << ReadFileText("ffmpeg.log");
        return {};
    }
    CFfmpegReceiver& ffmpeg = *receiver;
    rtpGs.ClearDests();
    rtpGs.AddDest(Loopback4(), NetPort(port));
    rtcpGs.ClearDests();
    rtcpGs.AddDest(Loopback4(), NetPort((uint16_t)(port + 1)));
    RTCPInstance* rtcp = RTCPInstance::createNew(engine.Env(), &rtcpGs, 4500, (const unsigned char*)"camera", sink,
                                                 nullptr);
    std::atomic<char> done(0);
    EXPECT_TRUE(sink->startPlaying(*source, PlayedS, &done));
    // ffmpeg ends by itself after the frames counted; the stream goes on
    // (the clip again) until it has, so that none of them waits in a buffer.
    CExitWatch watch = {&engine.Env(), &ffmpeg, &done, 0};
    CExitWatch::CheckS(&watch);
    RunUntil(engine.Env(), done, 30);
    engine.Env().Scheduler().RemoveDelayedTask(watch.task);
    Medium::CloseMedium(rtcp);
    EXPECT_EQ(ffmpeg.Wait(), 0) << ReadFileText("ffmpeg.log");
    ExpectNoComplaints("ffmpeg.log");
    return keepH264 ? DecodeFile("received.264", "h264") : FrameDigests("out.md5");
}

// Streams an H.264 file, its clip played four times, through the sink to
// ffmpeg (see StreamToFfmpeg).
std::vector<std::string> StreamH264FileToFfmpeg(const std::string& path, bool keepH264)
{
    std::vector<CTestFrame> nals = SplitAnnexB(ReadFileBytes(path), FPS);
    CEngine<> engine;
    Groupsock rtpGs(engine.Env(), AnyAddress(), NetPort(0), 255);
    Groupsock rtcpGs(engine.Env(), AnyAddress(), NetPort(0), 255);
    auto* framer = new CTestH264Framer(engine.Env());
    framer->m_vFrames = Repeated(nals, 4);
    framer->m_nPacingUs = 2000;
    auto* sink = H264VideoRTPSink::createNew(engine.Env(), &rtpGs, 96, ProfileLevelId(nals),
                                             SpropParameterSets(nals).c_str());
    std::vector<std::string> received = StreamToFfmpeg(engine, rtpGs, rtcpGs, sink, framer, keepH264);
    Medium::CloseMedium(sink);
    Medium::CloseMedium(framer);
    return received;
}

}  // namespace

TEST(RtpPeer, H264OverUdpDecodesInFfmpeg)
{
    CTestRoot root;
    REQUIRE_FFMPEG(root);
    std::vector<std::string> reference = H264Fixture("");
    ASSERT_EQ(reference.size(), (size_t)FRAMES);
    EXPECT_EQ(reference[0].substr(0, 6), "115200");   // 320 x 240 4:2:0

    EXPECT_EQ(StreamH264FileToFfmpeg("x.264", false), reference);
}

// Pictures that no other picture refers to keep NRI 0 on the wire: marked
// as reference they would fill the decoder's picture buffer wrongly, and
// the pictures would come out different.
TEST(RtpPeer, NonReferencePicturesKeepTheirNalHeaderAndDecodeAsTheSource)
{
    CTestRoot root;
    REQUIRE_FFMPEG(root);
    std::vector<std::string> reference = H264Fixture("bframes=2:b-pyramid=none");
    ASSERT_EQ(reference.size(), (size_t)FRAMES);
    int nonReference = 0;
    for (const CTestFrame& nal : SplitAnnexB(ReadFileBytes("x.264"), FPS))
        if ((nal.data[0] & 0x60) == 0 && (nal.data[0] & 0x1F) == 1) ++nonReference;
    ASSERT_GT(nonReference, 0) << "the fixture has no non-reference pictures";

    EXPECT_EQ(StreamH264FileToFfmpeg("x.264", true), reference);
}

TEST(RtpPeer, MotionJpegOverUdpDecodesInFfmpeg)
{
    CTestRoot root;
    REQUIRE_FFMPEG(root);
    ASSERT_TRUE(MakeMjpegFixture("x.mjpeg"));
    std::vector<std::string> reference = DecodeFile("x.mjpeg", "mjpeg");
    ASSERT_EQ(reference.size(), (size_t)FRAMES);
    EXPECT_EQ(reference[0].substr(0, 6), "115200");   // 320 x 240 4:2:0

    // Q 255: the table travels in-band and equals the one the frames were
    // made with, so the pictures come out as the file's. Q 50: the receiver
    // makes its own tables; the pictures decode, with other values.
    for (uint8_t q : {(uint8_t)255, (uint8_t)50}) {
        std::vector<CTestFrame> frames = SplitMjpeg(ReadFileBytes("x.mjpeg"), q, FPS);
        ASSERT_EQ(frames.size(), (size_t)FRAMES);
        EXPECT_EQ(frames[0].jpegType, 1);
        EXPECT_EQ(frames[0].width8, 40);
        EXPECT_EQ(frames[0].height8, 30);
        CEngine<> engine;
        Groupsock rtpGs(engine.Env(), AnyAddress(), NetPort(0), 255);
        Groupsock rtcpGs(engine.Env(), AnyAddress(), NetPort(0), 255);
        auto* source = new CTestJpegSource(engine.Env());
        source->m_vFrames = Repeated(frames, 4);
        source->m_nPacingUs = 10000;
        auto* sink = JPEGVideoRTPSink::createNew(engine.Env(), &rtpGs);
        std::vector<std::string> received = StreamToFfmpeg(engine, rtpGs, rtcpGs, sink, source);
        if (q >= 128) {
            EXPECT_EQ(received, reference);
        } else {
            ASSERT_EQ(received.size(), (size_t)FRAMES);
            for (const std::string& d : received) EXPECT_EQ(d.substr(0, 6), "115200");
        }
        Medium::CloseMedium(sink);
        Medium::CloseMedium(source);
    }
}

namespace {

// The client end of an interleaved connection, read with the project's own
// reader: RTP on channel 0, RTCP on channel 1.
struct CInterleavedClient {
    CTestOwner* rtpOwner;
    CTestOwner* rtcpOwner;
    RTPInterface* rtp;
    RTPInterface* rtcp;
    std::vector<CBytes> rtpPackets, rtcpPackets;
    bool sawBye = false;

    CInterleavedClient(UsageEnvironment& env, int sock)
        : rtpOwner(new CTestOwner(env)), rtcpOwner(new CTestOwner(env)), rtp(new RTPInterface(rtpOwner, nullptr)),
          rtcp(new RTPInterface(rtcpOwner, nullptr))
    {
        sm_pSelf = this;
        rtp->AddTcpChannel(sock, 0);
        rtcp->AddTcpChannel(sock, 1);
        rtp->StartNetworkReading(ReadS);
        rtcp->StartNetworkReading(ReadS);
    }
    ~CInterleavedClient()
    {
        delete rtp;
        delete rtcp;
        Medium::CloseMedium(rtpOwner);
        Medium::CloseMedium(rtcpOwner);
        sm_pSelf = nullptr;
    }
    static CInterleavedClient* sm_pSelf;
    static void ReadS(void* owner, int)
    {
        CInterleavedClient* self = sm_pSelf;
        RTPInterface* iface = owner == self->rtpOwner ? self->rtp : self->rtcp;
        CBytes packet;
        int sock = -1;
        uint8_t channel = 0xFF;
        ASSERT_TRUE(ReadPacket(*iface, packet, sock, channel));
        ASSERT_GE(sock, 0);
        if (channel == 0) {
            self->rtpPackets.push_back(packet);
        } else {
            self->rtcpPackets.push_back(packet);
            std::vector<CRtcpPart> parts;
            ASSERT_TRUE(ParseRtcpCompound(self->rtcpPackets.back(), parts));
            for (auto& p : parts)
                if (p.type == 203) self->sawBye = true;
        }
    }
};
CInterleavedClient* CInterleavedClient::sm_pSelf = nullptr;

// Streams the source over an interleaved connection and returns what the
// client read once the BYE has arrived.
void StreamInterleaved(CEngine<>& engine, RTPSink* sink, FramedSource* source, CInterleavedClient*& client,
                       int fds[2])
{
    Groupsock rtcpGs(engine.Env(), AnyAddress(), NetPort(0), 255);
    rtcpGs.ClearDests();
    sink->Interface().AddTcpChannel(fds[0], 0);
    RTCPInstance* rtcp = RTCPInstance::createNew(engine.Env(), &rtcpGs, 4500, (const unsigned char*)"camera", sink,
                                                 nullptr);
    rtcp->AddTcpChannel(fds[0], 1);
    client = new CInterleavedClient(engine.Env(), fds[1]);
    std::atomic<char> done(0);
    ASSERT_TRUE(sink->startPlaying(*source, PlayedS, &done));
    RunUntil(engine.Env(), done, 30);
    Medium::CloseMedium(rtcp);
    sink->Interface().RemoveTcpChannel(fds[0], 0);
    for (int i = 0; i < 100 && !client->sawBye; ++i) engine.Scheduler().SingleStep();
    EXPECT_TRUE(client->sawBye);
}

}  // namespace

TEST(RtpPeer, H264OverInterleavedTcpIsRebuiltByOurReader)
{
    CTestRoot root;
    REQUIRE_FFMPEG(root);
    ASSERT_TRUE(MakeH264Fixture("x.264"));
    std::vector<CTestFrame> nals = SplitAnnexB(ReadFileBytes("x.264"), FPS);
    CEngine<> engine;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Groupsock rtpGs(engine.Env(), AnyAddress(), NetPort(0), 255);
    rtpGs.ClearDests();
    auto* framer = new CTestH264Framer(engine.Env());
    framer->m_vFrames = nals;
    auto* sink = H264VideoRTPSink::createNew(engine.Env(), &rtpGs, 96, ProfileLevelId(nals),
                                             SpropParameterSets(nals).c_str());
    CInterleavedClient* client = nullptr;
    StreamInterleaved(engine, sink, framer, client, fds);

    // Take the NAL units out of the packets (RFC 6184 single NAL unit and FU-A).
    std::vector<CBytes> rebuilt;
    std::vector<bool> marks;
    CBytes fu;
    int frameEnds = 0;
    for (const CBytes& raw : client->rtpPackets) {
        CRtpPacket p = ParseRtp(raw);
        ASSERT_TRUE(p.valid);
        ASSERT_FALSE(p.payload.empty());
        uint8_t type = p.payload[0] & 0x1F;
        if (type == 28) {
            ASSERT_GE(p.payload.size(), 2u);
            uint8_t header = p.payload[1];
            if (header & 0x80) fu = {(uint8_t)((p.payload[0] & 0xE0) | (header & 0x1F))};
            fu.insert(fu.end(), p.payload.begin() + 2, p.payload.end());
            if (header & 0x40) {
                rebuilt.push_back(fu);
                marks.push_back(p.marker);
            } else {
                EXPECT_FALSE(p.marker);
            }
        } else {
            ASSERT_GE(type, 1);
            ASSERT_LE(type, 23);
            rebuilt.push_back(p.payload);
            marks.push_back(p.marker);
        }
        if (p.marker) ++frameEnds;
    }
    EXPECT_EQ(frameEnds, FRAMES);
    ASSERT_EQ(rebuilt.size(), nals.size());
    CBytes annexB;
    for (size_t i = 0; i < nals.size(); ++i) {
        EXPECT_EQ(rebuilt[i], nals[i].data) << "NAL unit " << i;
        EXPECT_EQ(marks[i], nals[i].endsAccessUnit) << "NAL unit " << i;
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), rebuilt[i].begin(), rebuilt[i].end());
    }
    // And the rebuilt stream decodes to the same pictures.
    WriteFileBytes("rebuilt.264", annexB);
    EXPECT_EQ(DecodeFile("rebuilt.264", "h264"), DecodeFile("x.264", "h264"));

    // The RTCP that came along is well formed.
    ASSERT_FALSE(client->rtcpPackets.empty());
    for (const CBytes& r : client->rtcpPackets) {
        std::vector<CRtcpPart> parts;
        EXPECT_TRUE(ParseRtcpCompound(r, parts));
        EXPECT_EQ(parts[0].type, 200);
    }
    delete client;
    Medium::CloseMedium(sink);
    Medium::CloseMedium(framer);
    close(fds[0]);
    close(fds[1]);
}

TEST(RtpPeer, MotionJpegOverInterleavedTcpIsRebuiltByOurReader)
{
    CTestRoot root;
    REQUIRE_FFMPEG(root);
    ASSERT_TRUE(MakeMjpegFixture("x.mjpeg"));
    std::vector<CTestFrame> frames = SplitMjpeg(ReadFileBytes("x.mjpeg"), 255, FPS);
    ASSERT_EQ(frames.size(), (size_t)FRAMES);
    CEngine<> engine;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Groupsock rtpGs(engine.Env(), AnyAddress(), NetPort(0), 255);
    rtpGs.ClearDests();
    auto* source = new CTestJpegSource(engine.Env());
    source->m_vFrames = frames;
    auto* sink = JPEGVideoRTPSink::createNew(engine.Env(), &rtpGs);
    CInterleavedClient* client = nullptr;
    StreamInterleaved(engine, sink, source, client, fds);

    size_t frame = 0;
    CBytes scan;
    uint32_t lastTimestamp = 0;
    for (const CBytes& raw : client->rtpPackets) {
        CRtpPacket p = ParseRtp(raw);
        ASSERT_TRUE(p.valid);
        ASSERT_EQ(p.payloadType, 26);
        ASSERT_GE(p.payload.size(), 8u);
        ASSERT_LT(frame, frames.size());
        unsigned offset = p.payload[1] << 16 | p.payload[2] << 8 | p.payload[3];
        ASSERT_EQ(offset, scan.size());
        EXPECT_EQ(p.payload[4], 1);
        EXPECT_EQ(p.payload[5], 255);
        EXPECT_EQ(p.payload[6], 40);
        EXPECT_EQ(p.payload[7], 30);
        size_t header = 8;
        if (offset == 0) {
            header = 140;
            EXPECT_EQ(p.payload[10] << 8 | p.payload[11], 128);
            EXPECT_EQ(0, memcmp(&p.payload[12], JPEGVideoRTPSink::sm_aQuantTable, 64));
            EXPECT_EQ(0, memcmp(&p.payload[76], JPEGVideoRTPSink::sm_aQuantTable, 64));
            if (frame > 0) {
                EXPECT_EQ(p.timestamp - lastTimestamp, 90000u / FPS);
            }
            lastTimestamp = p.timestamp;
        }
        scan.insert(scan.end(), p.payload.begin() + header, p.payload.end());
        if (p.marker) {
            EXPECT_EQ(scan, frames[frame].data) << "frame " << frame;
            scan.clear();
            ++frame;
        }
    }
    EXPECT_EQ(frame, frames.size());
    delete client;
    Medium::CloseMedium(sink);
    Medium::CloseMedium(source);
    close(fds[0]);
    close(fds[1]);
}
