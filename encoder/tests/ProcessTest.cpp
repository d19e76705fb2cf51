// The real Compressor program in a camera root of the test's own, with the
// test's sockets at the sibling endpoints: start-up, frames, a changed
// stream, the ordered stop, and the exit paths of a codec core that
// refuses an encoder. Each test runs in an IPC namespace (fixed keys).
#include "ProcessFixture.h"
#include "MonoClock.h"
#include "QuendaShared.h"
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
#include <unistd.h>

namespace {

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
        kill(f.pid, GetParam().signal);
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
    ProcessFixture::Seen first = f.Collect(3000);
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
    ProcessFixture::Seen resized = f.Collect(2000);
    EXPECT_EQ(resized.lastVideo[2].u.video.picSize, 720u << 16 | 576);
    EXPECT_NE(resized.lastVideo[2].generation, first.lastVideo[2].generation);
    EXPECT_EQ(resized.lastVideo[0].generation, first.lastVideo[0].generation);

    // A GOP alone changes the running encoder: no stop.
    f.Sql("update VideoEncoder set GOPSize=10 where VideoEncoderID=0");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 0);
    ProcessFixture::Seen regrouped = f.Collect(3000);
    EXPECT_TRUE(regrouped.stops.empty());
    EXPECT_EQ(regrouped.lastVideo[0].u.video.gopLength, 10);
    EXPECT_EQ(regrouped.lastVideo[0].u.video.picSize, 1280u << 16 | 720);
    kill(f.pid, SIGTERM);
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
    kill(f.pid, SIGTERM);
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
    kill(f.pid, SIGTERM);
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
    kill(f.pid, SIGTERM);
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
    kill(f.pid, SIGTERM);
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

} // namespace
