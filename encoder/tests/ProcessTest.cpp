// The real Compressor program in a camera root of the test's own, with the
// test's sockets at the sibling endpoints: start-up, frames, a changed
// stream, the ordered stop, and the exit paths of a codec core that
// refuses an encoder. Each test runs in an IPC namespace (fixed keys).
#include "CodecTestSupport.h"
#include "DatagramPeer.h"
#include "ChildSignal.h"
#include "JpegConsumer.h"
#include "ProcessFixture.h"
#include "MonoClock.h"
#include "QuendaShared.h"
#include "RtspProbe.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A notice of the bytes d, when it is one.
bool AsNotice(const std::vector<unsigned char>& d, MsgQuendaBuf* n)
{
    if (d.size() < QUENDABUF_VIDEO_SIZE) return false;
    memset(n, 0, sizeof(*n));
    memcpy(n, d.data(), d.size() < sizeof(*n) ? d.size() : sizeof(*n));
    return true;
}

struct StopCase {
    const char* name;
    int signal;         // 0: message 7
    const char* dest;   // where message 7 goes
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class OrderedStop : public ::testing::TestWithParam<StopCase> {
};

TEST_P(OrderedStop, StartsStreamsAndEndsWithStatus0)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.Start();
    ASSERT_TRUE(f.AwaitLog("Init Completed"));
    // Whoever hears from a thread can already send message 7 to "Enc".
    EXPECT_TRUE(ProcessFixture::Exists(EP_ENCODER));
    EXPECT_TRUE(f.Await(*f.mai, 30, [](const std::vector<unsigned char>& d) {
        MsgInt m;
        memcpy(&m, d.data(), d.size() < sizeof(m) ? d.size() : sizeof(m));
        return m.hdr.id == MSG_Liveness && strcmp(m.hdr.sender, EP_CAMVIDEO) == 0 && m.value == 120000;
    }));
    EXPECT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
    EXPECT_TRUE(f.AwaitFrame(1, 720u << 16 | 576));
    EXPECT_TRUE(f.AwaitFrame(2, 352u << 16 | 240));
    EXPECT_TRUE(ProcessFixture::Exists(f.root.RootPath("/tmp/Compressor.pid")));

    if (GetParam().signal)
        CChildSignal::Child(f.pid, GetParam().signal);
    else
        f.Send(GetParam().dest, MSG_ExitLoop, 0, 0);
    EXPECT_EQ(f.Wait(60), 0);
    for (const char* sock : {EP_ENCODER, EP_CAMVIDEO, EP_ENCASSIST}) EXPECT_FALSE(ProcessFixture::Exists(sock)) << sock;
    EXPECT_FALSE(ProcessFixture::Exists(f.root.RootPath("/tmp/Compressor.pid")));
}

INSTANTIATE_TEST_SUITE_P(Table, OrderedStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM, ""}, StopCase{"SIGINT", SIGINT, ""},
                                           StopCase{"message 7 to Enc", 0, EP_ENCODER},
                                           StopCase{"message 7 to CNV", 0, EP_CAMVIDEO}));

TEST(Process, NoticesDescribeTheConfiguredStreamsAndFollowChanges)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.Start();
    ASSERT_TRUE(f.AwaitFrame(2));
    // Two seconds of captured pictures show every profile that runs.
    int64_t from = -1;
    ProcessFixture::Seen first = f.CollectUntil([&](const ProcessFixture::Seen& s) {
        if (!s.lastVideo.count(0)) return false;
        const MsgTimeVal t = s.lastVideo.at(0).monoTime;
        const int64_t ns = (int64_t)t.tv_sec * 1000000000LL + t.tv_usec;
        if (from < 0) from = ns;
        return s.lastVideo.size() >= 3 && ns - from >= 2000000000LL;
    });
    ASSERT_EQ(first.lastVideo.size(), 3u) << "profiles 0, 1 and 2 are on, 3 is off";
    EXPECT_EQ(first.lastVideo[0].u.video.picSize, 1280u << 16 | 720);
    EXPECT_EQ(first.lastVideo[0].codec, 1);
    EXPECT_EQ(first.lastVideo[0].interval, 33333);
    EXPECT_EQ(first.lastVideo[0].u.video.gopLength, 30);
    EXPECT_EQ(first.lastVideo[0].region, 1);
    EXPECT_EQ(first.lastVideo[1].u.video.picSize, 720u << 16 | 576);
    EXPECT_EQ(first.lastVideo[1].codec, 0);
    EXPECT_EQ(first.lastVideo[1].interval, 66666);
    EXPECT_EQ(first.lastVideo[2].u.video.picSize, 352u << 16 | 240);
    EXPECT_EQ(first.lastVideo[2].region, 3);

    // Encoder 2 at another size: its streams stop, a new format follows;
    // encoder 0 goes on as it was.
    f.Sql("update VideoEncoder set Resolution=0 where VideoEncoderID=2");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 2);
    ASSERT_TRUE(f.AwaitFrame(2, 720u << 16 | 576));
    ProcessFixture::Seen resized = f.CollectUntil([](const ProcessFixture::Seen& s) {
        return s.lastVideo.count(0) && s.lastVideo.count(2);
    });
    EXPECT_EQ(resized.lastVideo[2].u.video.picSize, 720u << 16 | 576);
    EXPECT_NE(resized.lastVideo[2].generation, first.lastVideo[2].generation);
    EXPECT_EQ(resized.lastVideo[0].generation, first.lastVideo[0].generation);

    // A GOP alone changes the running encoder: no stop.
    f.Sql("update VideoEncoder set GOPSize=10 where VideoEncoderID=0");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 0);
    ProcessFixture::Seen regrouped = f.CollectUntil([](const ProcessFixture::Seen& s) {
        return s.lastVideo.count(0) && s.lastVideo.at(0).u.video.gopLength == 10;
    });
    EXPECT_TRUE(regrouped.stops.empty());
    EXPECT_EQ(regrouped.lastVideo[0].u.video.gopLength, 10);
    EXPECT_EQ(regrouped.lastVideo[0].u.video.picSize, 1280u << 16 | 720);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// A group of 0 with a frame rate of 0: the stream runs at one picture a
// second, each a key frame, and the table keeps its 0, so that a later
// frame rate brings a group of one second at that rate.
TEST(Process, GroupOfZeroFollowsTheRateTheStreamRunsAt)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f("update VideoEncoder set FrameRate=0, GOPSize=0 where VideoEncoderID=0");
    f.Start();
    auto group = [&](int32_t interval, int length) {
        return f.Await(*f.str, 60, [&](const std::vector<unsigned char>& d) {
            MsgQuendaBuf n;
            return ProcessFixture::IsVideoNotice(d, 0) && AsNotice(d, &n) && n.interval == interval &&
                   n.u.video.gopLength == length;
        });
    };
    EXPECT_TRUE(group(1000000, 1));
    EXPECT_EQ(f.Query("select GOPSize from VideoEncoder where VideoEncoderID=0"), "0");
    f.Sql("update VideoEncoder set FrameRate=30 where VideoEncoderID=0");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 0);
    EXPECT_TRUE(group(33333, 30));
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// A sensor rate without a table of steps (15, as a sensor may be set): the
// streams run at the sensor's rate, as a player counts their pictures
// through Broadcaster.
TEST(Process, SensorRateWithoutStepsRunsTheStreamsAtTheSensorsRate)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    ProcessFixture f("update VideoSource set SensorFramerate=15");
    f.Start();
    ASSERT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
    ProcessFixture::Seen seen = f.Collect(1500);
    EXPECT_EQ(seen.lastVideo[0].interval, 66666);
    EXPECT_EQ(seen.lastVideo[1].interval, 66666);
    pid_t bc = f.StartBroadcaster();
    ASSERT_GT(bc, 0);
    for (const char* stream : {"Master-0", "Slave-0"}) {
        std::string out;
        int rc = -1;
        // A stream is found once Broadcaster has its description from Compressor.
        for (int64_t end = CMonoClock::NowNs() + 60000000000LL; CMonoClock::NowNs() < end; usleep(500000)) {
            rc = RunCommand(std::string("timeout 90 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
                                        "-count_packets -read_intervals %+6 -show_entries stream=nb_read_packets "
                                        "-of csv=p=0 'rtsp://admin:admin@127.0.0.1:8554/") +
                                stream + "'",
                            &out);
            if (rc == 0 || out.find("404") == std::string::npos) break;
        }
        EXPECT_EQ(rc, 0) << stream << ": " << out;
        // Six seconds of the stream's own time at 15 pictures a second: the
        // player is served (the notices' interval above gives the rate; a
        // busy machine's encoder may skip many pictures, never make more).
        int pictures = atoi(out.c_str());
        EXPECT_GT(pictures, 0) << stream;
        EXPECT_LE(pictures, 96) << stream;
    }
    CChildSignal::Child(bc, SIGTERM);
    waitpid(bc, nullptr, 0);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

TEST(Process, ChangedResolutionStopsTheStreamThenBringsTheNewFormat)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.Start();
    ASSERT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
    auto isStop = [](const std::vector<unsigned char>& d) { return ProcessFixture::Header(d).id == MSG_StopStreamer; };

    // A bit rate alone changes the running encoder: no stop request.
    f.Sql("update VideoEncoder set BitRate=3000 where VideoEncoderID=0");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 0);
    EXPECT_TRUE(f.AwaitLog("Apply dynamic config change, GOP: 30->30, CBR bitrate: 2048->3000"));
    EXPECT_FALSE(f.Await(*f.str, 2, isStop));

    f.Sql("update VideoEncoder set Resolution=5 where VideoEncoderID=0");
    EXPECT_EQ(ProcessFixture::SendWithSender("CNV 1 2001 0"), 0);
    EXPECT_TRUE(f.Await(*f.str, 30, [&](const std::vector<unsigned char>& d) {
        MsgInt m;
        memcpy(&m, d.data(), d.size() < sizeof(m) ? d.size() : sizeof(m));
        return isStop(d) && m.value == 0 && strcmp(m.hdr.sender, EP_CAMVIDEO) == 0;
    }));
    EXPECT_TRUE(f.AwaitFrame(0, 1920u << 16 | 1080));
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

TEST(Process, OpenRefusedWithACoreErrorRunsTheReboot)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.root.AddStandIn("reboot");
    f.root.WriteFile("/tmp/ne3codec-refuse-open", "0x8100340C");
    f.Start();
    EXPECT_TRUE(f.AwaitLog("Reboot system (0x8100340C)"));
    EXPECT_EQ(f.Wait(60), 1);
    EXPECT_EQ(f.root.StandInLog("reboot"), "\n");
}

TEST(Process, OpenRefusedOtherwiseWritesTheFactoryRowAndStartsAgain)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f("update VideoEncoder set BitRate=3000, GOPSize=10 where VideoEncoderID=0; update VideoEncoderExt "
                     "set SmartCodecType=1, EnabledRegions=1 where VideoEncoderID=0");
    f.root.WriteFile("/tmp/ne3codec-refuse-open", "22");
    f.Start();
    EXPECT_EQ(f.Wait(60), 1);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("vuzedi.db", &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "select vid.BitRate, vid.GOPSize, ve.SmartCodecType, ve.EnabledRegions from "
                                 "VideoEncoder vid, VideoEncoderExt ve where vid.VideoEncoderID=0 and "
                                 "ve.VideoEncoderID=0",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2048);
    EXPECT_EQ(sqlite3_column_int(st, 1), 30);
    EXPECT_EQ(sqlite3_column_int(st, 2), 0);
    EXPECT_EQ(sqlite3_column_int(st, 3), 0);
    sqlite3_finalize(st);
    sqlite3_close(db);

    // The supervisor's restart brings the stream back.
    f.Start();
    EXPECT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

TEST(Process, FactorySettingsRefusedTooLeaveThatStreamOff)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.root.WriteFile("/tmp/ne3codec-refuse-open", "22");
    f.Start();
    EXPECT_TRUE(f.AwaitLog("Encoder 0 refuses its factory settings"));
    EXPECT_TRUE(f.AwaitFrame(1));
    EXPECT_EQ(f.Wait(1), -1);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

TEST(Process, MessageSenderRefusesWhatIsNotAMessage)
{
    CTestRoot root;
    CDatagramPeer cnv(EP_CAMVIDEO);
    EXPECT_NE(ProcessFixture::SendWithSender("CNV 3 2001 0 2>/dev/null"), 0);
    EXPECT_NE(ProcessFixture::SendWithSender("CNV 1 70000 2>/dev/null"), 0);
    EXPECT_NE(ProcessFixture::SendWithSender("CNV 1 2001 x 2>/dev/null"), 0);
    EXPECT_TRUE(cnv.Receive(200).empty());
    EXPECT_EQ(ProcessFixture::SendWithSender("CNV 2 1006"), 0);
    std::vector<unsigned char> got = cnv.Receive(1000);
    ASSERT_EQ(got.size(), sizeof(MsgHeader));
    MsgHeader h = ProcessFixture::Header(got);
    EXPECT_STREQ(h.sender, EP_WEB);
    EXPECT_EQ(h.id, MSG_Command);
    EXPECT_EQ(h.flag, CMD_ReloadFont);
}

TEST(Process, ParameterFileOutOfStepWithThePivotRestarts)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    const std::string file = "/mnt/ubifs_fw/corefw/copa_corefw_cmn_param_default.dat";
    std::string param(200, '\x07');
    param[136] = 1;
    f.root.WriteFile(file, param);
    f.Start();
    // Pivot off, byte 136 set: written back, marker left, status 0 for a restart.
    EXPECT_EQ(f.Wait(60), 0);
    std::string now = f.root.ReadFile(file);
    ASSERT_EQ(now.size(), 200u);
    EXPECT_EQ(now[136], 0);
    EXPECT_EQ(now.substr(137), param.substr(137));
    EXPECT_EQ(f.root.ReadFile("/tmp/changeparamfile"), "1");

    // In step now: the restarted service runs (what the first run sent is
    // dropped first).
    while (!f.str->Receive(50).empty() || !f.log->Receive(50).empty()) {
    }
    f.Start();
    EXPECT_TRUE(f.AwaitLog("Init Completed"));
    EXPECT_TRUE(f.AwaitFrame(0));
    EXPECT_EQ(f.Wait(1), -1);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

TEST(Process, WithoutCaptureSettingsEndsWithStatus1)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f("delete from System");
    f.Start();
    EXPECT_TRUE(f.AwaitLog("Fail to get camera config"));
    EXPECT_EQ(f.Wait(60), 1);
    EXPECT_FALSE(ProcessFixture::Exists(EP_ENCODER));
}


// A consumer registered with 2021 receives a 2023 notice every second; the
// bytes at its region and offset, copied under the "jpeg" lock as the
// recorder does, are a JPEG of the main stream's size that decodes cleanly.
// 2005 brings "Evt" a reply naming a still image that opens.
TEST(Process, SnapshotsReachARegisteredConsumerAndTheEventService)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.Start();
    ASSERT_TRUE(f.AwaitLog("Init Completed"));
    CJpegConsumer consumer(f.root.RootPath("/tmp"), "J01");
    ASSERT_GE(consumer.Register(EP_CAMVIDEO, 1), 0);
    MsgQuendaBuf n;
    ASSERT_TRUE(consumer.Next(&n, 30000));
    int32_t lastSequence = n.sequence;
    int64_t lastMono = (int64_t)n.monoTime.tv_sec * 1000000000LL + n.monoTime.tv_usec;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(consumer.Next(&n, 10000)) << i;
        EXPECT_EQ(n.hdr.id, MSG_JPEGFrame);
        EXPECT_EQ(n.region, 4);
        EXPECT_EQ(n.offset, 0x4EE9000u);
        EXPECT_EQ(n.profile, 4);
        EXPECT_EQ(n.interval, 1000000);
        EXPECT_GT(n.sequence, lastSequence);
        int64_t mono = (int64_t)n.monoTime.tv_sec * 1000000000LL + n.monoTime.tv_usec;
        // Once a second, measured from the end of the previous snapshot.
        EXPECT_GE(mono - lastMono, 1000000000LL);
        lastSequence = n.sequence;
        lastMono = mono;
    }
    std::vector<uint8_t> jpeg = consumer.CopySnapshot(n);
    ASSERT_GT(jpeg.size(), 1000u);
    WriteBytes(f.root.Dir() + "/snap.jpg", jpeg);
    std::string probe = ProbeStream(f.root.Dir() + "/snap.jpg");
    EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=1280"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=720"), std::string::npos) << probe;
    EXPECT_EQ(DecodeErrors(f.root.Dir() + "/snap.jpg"), "");

    struct {
        MsgHeader hdr;
        int32_t value[3];
    } still = {{"Evt", MSG_StillImage, 0}, {11, 12, 13}};
    f.web->SendTo(EP_CAMVIDEO, &still, sizeof(still));
    std::vector<unsigned char> d;
    ASSERT_TRUE(f.Await(*f.evt, 30, [&](const std::vector<unsigned char>& got) {
        d = got;
        return ProcessFixture::Header(got).id == MSG_StillImage;
    }));
    ASSERT_EQ(d.size(), sizeof(MsgFileReply));
    MsgFileReply reply;
    memcpy(&reply, d.data(), sizeof(reply));
    EXPECT_EQ(reply.hdr.flag, 0);
    EXPECT_EQ(reply.value8, 11);
    EXPECT_EQ(reply.value16, 13);
    probe = ProbeStream(f.root.RootPath(reply.path));
    EXPECT_NE(probe.find("width=1280"), std::string::npos) << reply.path << "\n" << probe;

    // Unregistered, it receives nothing more.
    ASSERT_GE(consumer.Register(EP_CAMVIDEO, 0), 0);
    while (consumer.Next(&n, 1500)) {
    }
    EXPECT_FALSE(consumer.Next(&n, 2500));
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// 2013 for the main stream: "Str" receives 3002 with the encoder's bit and
// 2013, and the encoder's next frame notice is a key frame (at most the one
// already on its way comes first).
TEST(Process, ForcedIFrameIsTheMainStreamsNextFrame)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f("update VideoEncoder set GOPSize=60 where VideoEncoderID=0");
    f.Start();
    ASSERT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
    for (int round = 0; round < 3; ++round) {
        f.Collect(1200);
        f.Send(EP_CAMVIDEO, MSG_ForceIFrame, 0, 0);
        std::vector<MsgInt> told;
        std::vector<MsgQuendaBuf> after;
        int64_t end = CMonoClock::NowNs() + 30000000000LL;
        while (CMonoClock::NowNs() < end && after.size() < 3) {
            std::vector<unsigned char> d = f.str->Receive(200);
            if (d.size() < sizeof(MsgHeader)) continue;
            MsgHeader h = ProcessFixture::Header(d);
            MsgQuendaBuf n;
            if ((h.id == MSG_FlushStreams || h.id == MSG_ForceIFrame) && d.size() == sizeof(MsgInt)) {
                MsgInt m;
                memcpy(&m, d.data(), sizeof(m));
                told.push_back(m);
            } else if (h.id == MSG_QuendaFrame && told.size() == 2 && AsNotice(d, &n) && n.type == 0 && n.profile == 0) {
                after.push_back(n);
            }
        }
        ASSERT_EQ(told.size(), 2u) << round;
        EXPECT_EQ(told[0].hdr.id, MSG_FlushStreams);
        EXPECT_EQ(told[0].value, 1);
        EXPECT_STREQ(told[0].hdr.sender, EP_CAMVIDEO);
        EXPECT_EQ(told[1].hdr.id, MSG_ForceIFrame);
        EXPECT_EQ(told[1].value, 0);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_TRUE(after[0].u.video.keyFrame || after[1].u.video.keyFrame) << round;
    }
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// Image settings that restart the image pipeline: WDR switched at sensor
// rate 30 holds the lens, leaves both markers and ends with status 0; the
// service started again tells the lens to start over, once.
TEST(Process, WDRAtSensorRate30RestartsAndTheNextStartReinitialisesTheLens)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.root.MakeDirs("/tmp");
    f.Start();
    ASSERT_TRUE(f.AwaitLog("Init Completed"));
    f.Sql("update QuendaWebOSD set value='ON' where key='WDR'");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_CaptureExt, 0);
    EXPECT_TRUE(f.Await(*f.ptz, 30, [](const std::vector<unsigned char>& d) {
        return ProcessFixture::Header(d).id == MSG_Command && ProcessFixture::Header(d).flag == CMD_LensHold;
    }));
    // The next start must not leave this one running.
    ASSERT_EQ(f.Wait(60), 0);
    EXPECT_EQ(f.root.ReadFile("/tmp/ISPRestarted"), "1");
    EXPECT_EQ(f.root.ReadFile("/tmp/changeparamfile"), "1");

    f.Start();
    EXPECT_TRUE(f.Await(*f.ptz, 60, [](const std::vector<unsigned char>& d) {
        return ProcessFixture::Header(d).id == MSG_Command && ProcessFixture::Header(d).flag == CMD_LensReinit && strcmp(ProcessFixture::Header(d).sender, EP_CAMVIDEO) == 0;
    }));
    EXPECT_FALSE(ProcessFixture::Exists(f.root.RootPath("/tmp/ISPRestarted")));
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// 3000 sent before "Str" is bound: a request for a stream is answered once
// "Str" binds, once however often it came; requests for ids outside the
// video encoders are answered at once and never repeated, by the
// camera/video thread and the audio input thread alike.
TEST(Process, SubStreamRequestWaitsForTheStreamServiceUnlessItsEncoderIsUnknown)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.str.reset();
    f.Start();
    ASSERT_TRUE(f.AwaitLog("Init Completed"));
    ASSERT_TRUE(f.AwaitBound(EP_AUDIOIN));
    for (int i = 0; i < 3; ++i) f.Send(EP_CAMVIDEO, MSG_SubStreamSpec, 0x00, 1);
    for (int id = 100; id < 120; ++id) {
        f.Send(EP_CAMVIDEO, MSG_SubStreamSpec, 0x00, id);
        f.Send(EP_AUDIOIN, MSG_SubStreamSpec, 0x10, id);
    }
    f.Send(EP_AUDIOIN, MSG_SubStreamSpec, 0x10, 1);
    // Each thread takes its messages in order: once these are answered, the
    // requests before them have been.
    f.Send(EP_CAMVIDEO, MSG_SRMStatus, 0, 0);
    ASSERT_TRUE(f.Await(*f.web, 60, [](const std::vector<unsigned char>& d) {
        return ProcessFixture::Header(d).id == MSG_SRMStatus;
    }));
    f.Sql("update AudioDetect set MinSensitivity=MinSensitivity+1");
    f.Send(EP_AUDIOIN, MSG_ConfigUpdate, 0, 0);
    ASSERT_TRUE(f.AwaitLog("Configuration updated (Audio)"));

    f.str.reset(new CDatagramPeer(EP_STREAMER));
    std::map<std::pair<int, int>, int> answers;   // (medium, encoder) -> count
    MsgSubStreamSpec video;
    memset(&video, 0, sizeof(video));
    auto collect = [&](int64_t until, bool untilBoth) {
        while (CMonoClock::NowNs() < until && !(untilBoth && answers[{0, 1}] && answers[{1, 1}])) {
            std::vector<unsigned char> d = f.str->Receive(100);
            if (d.size() != sizeof(MsgSubStreamSpec) || ProcessFixture::Header(d).id != MSG_SubStreamSpec) continue;
            MsgSubStreamSpec spec;
            memcpy(&spec, d.data(), sizeof(spec));
            ++answers[{(spec.hdr.flag & 0x30) >> 4, spec.encoder}];
            if (spec.hdr.flag == 0 && spec.encoder == 1) video = spec;
        }
    };
    collect(CMonoClock::NowNs() + 60000000000LL, true);
    // Twenty repetition periods more.
    collect(CMonoClock::NowNs() + 2000000000LL, false);
    EXPECT_EQ(answers[std::make_pair(0, 1)], 1);
    EXPECT_EQ(answers[std::make_pair(1, 1)], 1);
    for (const auto& a : answers) EXPECT_LT(a.first.second, 100) << "answered again: " << a.first.second;
    EXPECT_EQ(video.codec, 0);
    EXPECT_EQ(video.resolution, 720u << 16 | 576);
    EXPECT_EQ(video.jpegWidth, 90);
    EXPECT_EQ(video.jpegHeight, 72);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// A Motion JPEG quality change in the database and message 1 shows as the
// new Q in the notices, and a player decodes the stream through Broadcaster
// without errors across such a change.
TEST(Process, MotionJpegQualityChangeReachesTheNoticesAndThePlayer)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    ProcessFixture f;
    f.Start();
    auto seenQ = [&](int q) {
        return f.Await(*f.str, 30, [&](const std::vector<unsigned char>& d) {
            MsgQuendaBuf n;
            return ProcessFixture::Header(d).id == MSG_QuendaFrame && AsNotice(d, &n) && n.type == 0 &&
                   n.profile == 1 && n.u.video.jpegQ == q;
        });
    };
    // The service may be reading the database the moment the test writes.
    auto update = [&](const std::string& sql) {
        int64_t end = CMonoClock::NowNs() + 20000000000LL;
        while (RunSql("vuzedi.db", sql) != 0 && CMonoClock::NowNs() < end) usleep(50000);
    };
    // Encoder 1 runs Motion JPEG at quality 2.
    EXPECT_TRUE(seenQ(51));
    update("update VideoEncoder set Quality=0 where VideoEncoderID=1");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 1);
    EXPECT_TRUE(seenQ(75));

    pid_t bc = f.StartBroadcaster();
    ASSERT_GT(bc, 0);
    std::string errors;
    int rc = -1;
    std::thread player([&] {
        rc = RunCommand("timeout 60 ffmpeg -nostdin -v error -rtsp_transport tcp -i "
                        "'rtsp://admin:admin@127.0.0.1:8554/Slave-0' -t 8 -f null -",
                        &errors);
    });
    // The change comes while the player is at it.
    usleep(3000000);
    update("update VideoEncoder set Quality=4 where VideoEncoderID=1");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 1);
    player.join();
    EXPECT_EQ(rc, 0) << errors;
    EXPECT_EQ(errors, "");
    CChildSignal::Child(bc, SIGTERM);
    waitpid(bc, nullptr, 0);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// The calibration as the web front end drives it: steps 1 to 4, each
// answered with 8009 flag 0 at "Web", then the results kept in a file.
TEST(Process, CalibrationStepsAnswerAndTheResultIsKept)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.Start();
    ASSERT_TRUE(f.AwaitLog("Init Completed"));
    for (int step = 1; step <= 4; ++step) {
        f.Send(EP_CAMVIDEO, MSG_Command, CMD_AdjustISP, step);
        EXPECT_TRUE(f.Await(*f.web, 30, [](const std::vector<unsigned char>& d) {
            return ProcessFixture::Header(d).id == MSG_ISPAdjustResult && ProcessFixture::Header(d).flag == 0 && d.size() == sizeof(MsgHeader);
        })) << step;
    }
    const std::string file = f.root.RootPath("/usr/local/orvix/ISPCalibration2.dat");
    for (int i = 0; i < 100 && !ProcessFixture::Exists(file); ++i) usleep(100000);
    EXPECT_EQ(f.root.ReadFile("/usr/local/orvix/ISPCalibration2.dat").size(), 72u);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

} // namespace

// Started while another process holds the database for long, Compressor
// waits for it instead of ending or guessing its settings, and says so once;
// a stop meanwhile (SIGTERM, or message 7 to "Enc") ends it while the lock
// still holds; once the lock ends it starts and encodes the configured
// streams.
TEST(Process, WaitsAtStartForADatabaseAnotherProcessHolds)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const std::string waiting =
        "Compressor: waiting for the database vuzedi.db, which another process holds, to read its settings\n";
    auto said = [] {
        std::ifstream f("compressor.err");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    for (const HeldStartCase& c : kHeldStartCases) {
        SCOPED_TRACE(c.name);
        ProcessFixture f;
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        ASSERT_TRUE(lock.Held());
        f.Start();
        bool waits = false;
        for (int i = 0; i < 1200 && !waits; ++i) {
            waits = said().find(waiting) != std::string::npos;
            if (!waits) usleep(50000);
        }
        ASSERT_TRUE(waits) << said();
        EXPECT_FALSE(ProcessFixture::Exists(EP_CAMVIDEO)) << "started before it could read its settings";
        if (c.stop) {
            if (c.signal) {
                CChildSignal::Child(f.pid, SIGTERM);
            } else {
                // "Enc" is bound just after the line.
                for (int i = 0; i < 1200 && !ProcessFixture::Exists(EP_ENCODER); ++i) usleep(50000);
                f.Send(EP_ENCODER, MSG_ExitLoop, 0, 0);
            }
            EXPECT_EQ(f.Wait(60), 0) << said();
            EXPECT_TRUE(lock.Held());
            continue;
        }
        lock.Release();
        ASSERT_TRUE(f.AwaitLog("Init Completed"));
        EXPECT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
        const std::string err = said();
        EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << err;
        CChildSignal::Child(f.pid, SIGTERM);
        EXPECT_EQ(f.Wait(60), 0);
    }
}
