// The camera/video thread over the codec stand-in and a real SQLite file:
// the profiles it decides, the records it hands the codec core, its
// corrections of the database and its reaction to changed settings. Each
// test runs in an IPC namespace of its own (fixed status-block key).
#include "CameraFixture.h"
#include "CodecCore.h"
#include "H264Encode.h"
#include "MJPEGEncode.h"
#include "TestDatabase.h"
#include "TestNamespace.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<std::vector<uint8_t>> Records(const char* call)
{
    return CCodecCore::Instance()->Records(call);
}

template <class T>
T Last(const char* call)
{
    T t;
    memset(&t, 0, sizeof(t));
    auto all = Records(call);
    if (!all.empty() && all.back().size() == sizeof(T)) memcpy(&t, all.back().data(), sizeof(T));
    return t;
}

TEST(CVThr, DefaultsStartThreeStreamsWithTheirRecords)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    EXPECT_EQ(cam.cv->GetProfiles(), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(cam.cv->GetSensorFramerate(), 30);
    CCodecMgrExt& mgr = cam.cv->GetCodecMgr();
    ASSERT_NE(mgr.GetCodec(0), nullptr);
    ASSERT_NE(mgr.GetCodec(1), nullptr);
    ASSERT_NE(mgr.GetCodec(2), nullptr);
    EXPECT_EQ(mgr.GetCodec(3), nullptr);

    // Encoder 0: H.264 1280x720 at 30, 2048 kbit/s constant, thread 1.
    tagNE3_CL_VENC_INI_H264 expected;
    memset(&expected, 0, sizeof(expected));
    expected.threadId = 1;
    expected.width = 1280;
    expected.height = 720;
    expected.bitRate = 2048000;
    expected.frameRateCode = NE3_CL_FRAMERATE_30;
    expected.level = NE3_CL_H264_LEVEL_3_1;
    expected.gopSize = 30;
    expected.option = NE3_CL_H264_OPT_CBR;
    auto opens = Records("open_h264");
    ASSERT_EQ(opens.size(), 2u);
    ASSERT_EQ(opens[0].size(), sizeof(expected));
    EXPECT_EQ(memcmp(opens[0].data(), &expected, sizeof(expected)), 0);
    tagNE3_CL_VENC_INI_H264 third;
    memcpy(&third, opens[1].data(), sizeof(third));
    EXPECT_EQ(third.threadId, 3u);
    EXPECT_EQ(third.width, 352);
    EXPECT_EQ(third.level, NE3_CL_H264_LEVEL_2_1);

    // The H.264 open is followed by its rate control at once.
    tagNE3_CL_VENC_CHG_H264PRM prm = Last<tagNE3_CL_VENC_CHG_H264PRM>("change_h264");
    EXPECT_EQ(prm.bitRate, 512000u);
    EXPECT_EQ(prm.minQp, 27);
    EXPECT_EQ(prm.maxQp, 51);

    // Encoder 1: Motion JPEG 720x576 at 15, quality 2, thread 2.
    tagNE3_CL_VENC_INI_JPEG jpeg = Last<tagNE3_CL_VENC_INI_JPEG>("open_jpeg");
    EXPECT_EQ(jpeg.threadId, 2u);
    EXPECT_EQ(jpeg.width, 720);
    EXPECT_EQ(jpeg.height, 576);
    EXPECT_EQ(jpeg.frameRateCode, NE3_CL_FRAMERATE_15);
    EXPECT_EQ(jpeg.quantiser, 51u);

    SharedStatusBlock* block = cam.cv->GetStatusBlock();
    ASSERT_NE(block, nullptr);
    const int32_t map3[6] = {-1, 0, 1, 2, -1, -1};
    EXPECT_EQ(memcmp(block->threadMap, map3, sizeof(map3)), 0);
    EXPECT_EQ(cam.Query("select Enable from VideoEncoder where VideoEncoderID=3"), "0");

    // Another process reads the block the thread published.
    pid_t child = fork();
    if (child == 0) {
        int id = shmget(STATUS_SHM_KEY, STATUS_SHM_SIZE, 0);
        const SharedStatusBlock* seen = id < 0 ? nullptr : (const SharedStatusBlock*)shmat(id, nullptr, SHM_RDONLY);
        _exit(seen && seen != (void*)-1 && memcmp(seen->threadMap, map3, sizeof(map3)) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct CorrectionCase {
    const char* setup;      // SQL on the defaults (sensor 30)
    int encoder;
    int frameRate, gop, codec, high;
    const char* stored;     // FrameRate|GOPSize|Codec in the database afterwards
};

void PrintTo(const CorrectionCase& c, std::ostream* os)
{
    *os << c.setup;
}

class VidConfigRead : public ::testing::TestWithParam<CorrectionCase> {
};

TEST_P(VidConfigRead, CorrectsAndWritesBack)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const CorrectionCase& c = GetParam();
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Sql(c.setup);
    VidEncConfig cfg;
    VidEncExtConfig ext;
    memset(&cfg, 0, sizeof(cfg));
    memset(&ext, 0, sizeof(ext));
    ASSERT_EQ(cam.cv->DBVidConfigRead(c.encoder, &cfg, &ext), 0);
    EXPECT_EQ(cfg.FrameRate, c.frameRate);
    EXPECT_EQ(cfg.GOPSize, c.gop);
    EXPECT_EQ(cfg.Codec, c.codec);
    EXPECT_EQ(cfg.HighProfile, c.high);
    EXPECT_EQ(cam.Query("select FrameRate, GOPSize, Codec from VideoEncoder where VideoEncoderID=" +
                        std::to_string(c.encoder)),
              c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VidConfigRead,
    ::testing::Values(
        CorrectionCase{"update VideoEncoder set FrameRate=0, GOPSize=1 where VideoEncoderID=2", 2, 1, 1, 1, 0, "0|1|1"},
        CorrectionCase{"update VideoEncoder set FrameRate=45 where VideoEncoderID=2", 2, 30, 15, 1, 0, "30|15|1"},
        CorrectionCase{"update VideoEncoder set FrameRate=12 where VideoEncoderID=2", 2, 10, 15, 1, 0, "10|15|1"},
        CorrectionCase{"update VideoEncoder set FrameRate=29 where VideoEncoderID=2", 2, 25, 15, 1, 0, "25|15|1"},
        CorrectionCase{"update VideoEncoder set GOPSize=90 where VideoEncoderID=0", 0, 30, 30, 1, 0, "30|30|1"},
        // A GOP below 1 would never end a group: one key frame a second at
        // the rate in force, the table keeping its 0.
        CorrectionCase{"update VideoEncoder set GOPSize=0 where VideoEncoderID=2", 2, 15, 15, 1, 0, "15|0|1"},
        CorrectionCase{"update VideoEncoder set Codec=2 where VideoEncoderID=2", 2, 15, 15, 1, 1, "15|15|2"}));

TEST(CVThr, HighProfileNeedsTheModelsSupport)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam("update Spec set HighProfileSupport=0; update VideoEncoder set Codec=2 where VideoEncoderID=2");
    ASSERT_EQ(cam.Start(), 0);
    EXPECT_EQ(cam.cv->GetVidEncConfig(2).Codec, 1);
    EXPECT_EQ(cam.cv->GetVidEncConfig(2).HighProfile, 0);
}

TEST(CVThr, BitRateAloneChangesTheRunningEncoder)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    CVidEncode* before = cam.cv->GetCodecMgr().GetCodec(0);
    size_t opens = Records("open_h264").size();
    cam.Sql("update VideoEncoder set BitRate=3000 where VideoEncoderID=0");
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 0), 0);
    EXPECT_EQ(cam.cv->GetCodecMgr().GetCodec(0), before);
    EXPECT_EQ(Records("open_h264").size(), opens);
    EXPECT_EQ(Last<tagNE3_CL_VENC_CHG_H264PRM>("change_h264").bitRate, 3000000u);
    EXPECT_TRUE(StopRequests(cam.Received(*cam.str, 300)).empty());
}

// Settings sent while another process holds the database wait, one read
// per encoder and table however many messages came; once the database is
// free the thread's own timer reads them and the codec takes them.
TEST(CVThr, SettingsThatMeetAHeldDatabaseAreAppliedOnceItIsFree)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.ReadsNeverWait();
    cam.Sql("update VideoEncoder set BitRate=3000 where VideoEncoderID=0");
    const size_t changes = Records("change_h264").size();
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 0), 0);
        EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 0), 0);
        EXPECT_EQ(cam.ConfigUpdate(CFG_Capture, 0), 0);
        EXPECT_EQ(cam.cv->PendingReads(), CCVThr::READ_VIDEO | CCVThr::READ_CAPTURE);
        EXPECT_EQ(Records("change_h264").size(), changes);
        EXPECT_EQ(cam.cv->GetVidEncConfig(0).BitRate, 2048);
    }
    cam.RunOwedReads();
    EXPECT_EQ(cam.cv->GetVidEncConfig(0).BitRate, 3000);
    ASSERT_EQ(Records("change_h264").size(), changes + 1);
    EXPECT_EQ(Last<tagNE3_CL_VENC_CHG_H264PRM>("change_h264").bitRate, 3000000u);
}

// The sensor rate and encoder 0's rate raised to 60 together, their two
// messages met by a database another process holds or not: once read,
// encoder 0's 60 stays stored. Owed reads go in the order of the messages,
// and a correction against a sensor rate whose read is still owed is not
// written over the stored rate.
struct RaiseCase {
    const char* name;
    bool held;
    int first, second;   // the sections of the two messages
};

void PrintTo(const RaiseCase& c, std::ostream* os)
{
    *os << c.name;
}

class RateRaisedWithTheSensor : public ::testing::TestWithParam<RaiseCase> {
};

TEST_P(RateRaisedWithTheSensor, StaysStored)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const RaiseCase& c = GetParam();
    CameraFixture cam;
    cam.root.MakeDirs("/tmp");
    ASSERT_EQ(cam.Start(), 0);
    cam.ReadsNeverWait();
    ASSERT_EQ(cam.cv->GetSensorFramerate(), 30);
    cam.Sql("update VideoSource set SensorFramerate=60; update VideoEncoder set FrameRate=60 where VideoEncoderID=0");
    {
        std::unique_ptr<CLockHolder> held(c.held ? new CLockHolder(CLockHolder::UNTIL_RELEASED) : nullptr);
        cam.ConfigUpdate(c.first, 0);
        cam.ConfigUpdate(c.second, 0);
        EXPECT_EQ(cam.cv->PendingReads(), c.held ? CCVThr::READ_VIDEO | CCVThr::READ_CAPTURE : 0);
    }
    cam.RunOwedReads();
    EXPECT_EQ(cam.cv->GetSensorFramerate(), 60);
    EXPECT_EQ(cam.Query("select FrameRate from VideoEncoder where VideoEncoderID=0"), "60");
}

INSTANTIATE_TEST_SUITE_P(Table, RateRaisedWithTheSensor,
                         ::testing::Values(RaiseCase{"in turn", false, CFG_Capture, CFG_VideoEncoder},
                                           RaiseCase{"held, sensor first", true, CFG_Capture, CFG_VideoEncoder},
                                           RaiseCase{"held, encoder first", true, CFG_VideoEncoder, CFG_Capture}));

// Encoder 1 lowered to 720x576 at 30 and the sensor raised to 60 while
// another process holds the database, the sensor's message first: the new
// limits' correction of encoder 1's old copy (1080 lines at 15) is not
// written over the settings its own owed read is to bring.
TEST(CVThr, ALimitCorrectionOfAStaleCopyLeavesTheOwedSettingsStored)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam("update VideoEncoder set Resolution=5, FrameRate=15 where VideoEncoderID=1");
    cam.root.MakeDirs("/tmp");
    ASSERT_EQ(cam.Start(), 0);
    cam.ReadsNeverWait();
    ASSERT_EQ(cam.cv->GetVidEncConfig(1).Resolution, 5);
    cam.Sql("update VideoSource set SensorFramerate=60; update VideoEncoder set Resolution=0, FrameRate=30 where "
            "VideoEncoderID=1");
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        cam.ConfigUpdate(CFG_Capture, 0);
        cam.ConfigUpdate(CFG_VideoEncoder, 1);
    }
    cam.RunOwedReads();
    EXPECT_EQ(cam.Query("select Resolution, FrameRate from VideoEncoder where VideoEncoderID=1"), "0|30");
    EXPECT_EQ(cam.cv->GetVidEncConfig(1).FrameRate, 30);
}

// A correction held back while reads are owed, or held off by another
// process's write, is written once they are done and the database is
// free: the table then states what the encoder runs with, and the thread
// wrote it once. Another process holds the database (all of it, or only
// its writes) while the messages come.
struct HeldCorrectionCase {
    const char* name;
    const char* start;    // SQL on the defaults before the start
    const char* change;   // the user's change, stored before the lock
    CLockHolder::EHold hold;
    std::vector<std::pair<int, int>> messages;   // section and value of each, sent while held
    int encoder;
    const char* runs;     // Enable|Resolution|FrameRate|GOPSize, or 0 for none, in force and stored
    const char* writes;   // the thread's writes of the encoder's row, as each left it
};

void PrintTo(const HeldCorrectionCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldCorrection : public ::testing::TestWithParam<HeldCorrectionCase> {
};

TEST_P(HeldCorrection, IsWrittenOnceAsItRuns)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const HeldCorrectionCase& c = GetParam();
    CameraFixture cam(c.start);
    cam.root.MakeDirs("/tmp");
    ASSERT_EQ(cam.Start(), 0);
    cam.ReadsNeverWait();
    auto row = [](const std::string& t) {
        return "CASE WHEN " + t + "Enable = 0 THEN '0' ELSE " + t + "Enable || '|' || " + t + "Resolution || '|' || " +
               t + "FrameRate || '|' || " + t + "GOPSize END";
    };
    cam.Sql(std::string(c.change) + "; CREATE TABLE Written (Encoder, Row); CREATE TRIGGER Writes AFTER UPDATE ON "
            "VideoEncoder BEGIN INSERT INTO Written VALUES (new.VideoEncoderID, " + row("new.") + "); END");
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED, "vuzedi.db", c.hold);
        for (const auto& m : c.messages) cam.ConfigUpdate(m.first, m.second);
        EXPECT_NE(cam.cv->PendingReads(), 0);
    }
    cam.RunOwedReads();
    const std::string id = std::to_string(c.encoder);
    EXPECT_EQ(cam.Query("select " + row("") + " from VideoEncoder where VideoEncoderID=" + id), c.runs);
    const VidEncConfig& v = cam.cv->GetVidEncConfig(c.encoder);
    EXPECT_EQ(cam.cv->GetCodecMgr().GetCodec(c.encoder) ? "1|" + std::to_string(v.Resolution) + "|" +
                                                              std::to_string(v.FrameRate) + "|" + std::to_string(v.GOPSize)
                                                        : std::string("0"),
              c.runs);
    EXPECT_EQ(cam.Query("select Row from Written where Encoder=" + id), c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldCorrection,
    ::testing::Values(
        // Encoder 0 above the sensor's 30, its message before the sensor's.
        HeldCorrectionCase{"encoder first", "", "update VideoEncoder set FrameRate=60, GOPSize=50 where VideoEncoderID=0",
                           CLockHolder::EXCLUSIVE, {{CFG_VideoEncoder, 0}, {CFG_Capture, 0}}, 0, "1|4|30|30",
                           "1|4|30|50\n1|4|30|30"},
        HeldCorrectionCase{"sensor first", "", "update VideoEncoder set FrameRate=60, GOPSize=50 where VideoEncoderID=0",
                           CLockHolder::EXCLUSIVE, {{CFG_Capture, 0}, {CFG_VideoEncoder, 0}}, 0, "1|4|30|30",
                           "1|4|30|50\n1|4|30|30"},
        // Reads pass, writes meet the other process's transaction.
        HeldCorrectionCase{"writes held off", "",
                           "update VideoEncoder set FrameRate=60, GOPSize=50 where VideoEncoderID=0",
                           CLockHolder::WRITES, {{CFG_VideoEncoder, 0}}, 0, "1|4|30|30", "1|4|30|50\n1|4|30|30"},
        // A model whose main stream goes up to 1280x1024: 1920x1080 is
        // brought down to the largest size it may have.
        HeldCorrectionCase{"limit held off", "update System set ModelName='QXV3300R'",
                           "update VideoEncoder set Resolution=5 where VideoEncoderID=0", CLockHolder::WRITES,
                           {{CFG_VideoEncoder, 0}}, 0, "1|4|30|30", "1|4|30|30"},
        // The video standard back from 3 leaves three streams: the fourth
        // is off, though its own read came after the sensor's.
        HeldCorrectionCase{"stream beyond the limits",
                           "update VideoSource set VideoStandard=3; update VideoEncoder set Enable=1 where "
                           "VideoEncoderID=3",
                           "update VideoSource set VideoStandard=0; update VideoEncoder set FrameRate=15 where "
                           "VideoEncoderID=3",
                           CLockHolder::EXCLUSIVE, {{CFG_Capture, 0}, {CFG_VideoEncoder, 3}}, 3, "0", "0"}));

// An Enable the tables should not hold is refused at the start as well,
// where no value is in force: the encoder stays off, as the stream service
// then has it.
TEST(CVThr, EnableOutOfRangeAtTheStartLeavesTheEncoderOff)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam("update VideoEncoder set Enable=2 where VideoEncoderID=1");
    ASSERT_EQ(cam.Start(), 0);
    EXPECT_EQ(cam.cv->GetVidEncConfig(1).Enable, 0);
    EXPECT_EQ(cam.cv->GetCodecMgr().GetCodec(1), nullptr);
    EXPECT_NE(cam.cv->GetCodecMgr().GetCodec(0), nullptr);
    bool said = false;
    for (const auto& d : cam.Received(*cam.log, 300))
        said = said || std::string((const char*)d.data() + 12).find(
                           "VideoEncoder Enable \"2\" of encoder 1 is out of range: 0 kept") != std::string::npos;
    EXPECT_TRUE(said);
}

// An Enable that is not "0" or "1", NULL included, is refused as the stream
// service refuses it: a line quoting the stored text, encoder 0 running on.
struct EnableCase {
    const char* sql;    // the value as SQL
    const char* line;   // the line that says it is refused
};

void PrintTo(const EnableCase& c, std::ostream* os)
{
    *os << c.sql;
}

class EnableRefused : public ::testing::TestWithParam<EnableCase> {
};

TEST_P(EnableRefused, KeepsTheEncoderRunning)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const EnableCase& c = GetParam();
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    CVidEncode* before = cam.cv->GetCodecMgr().GetCodec(0);
    ASSERT_NE(before, nullptr);
    cam.Received(*cam.log, 100);
    cam.Sql(std::string("update VideoEncoder set Enable=") + c.sql + " where VideoEncoderID=0");
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 0), 0);
    EXPECT_EQ(cam.cv->GetVidEncConfig(0).Enable, 1);
    EXPECT_EQ(cam.cv->GetCodecMgr().GetCodec(0), before);
    std::vector<std::string> lines;
    for (const auto& d : cam.Received(*cam.log, 300)) {
        std::string line((const char*)d.data() + 12);
        if (line.find("VideoEncoder Enable") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnableRefused,
    ::testing::Values(EnableCase{"2", "VideoEncoder Enable \"2\" of encoder 0 is out of range: 1 kept"},
                      EnableCase{"'1x'", "VideoEncoder Enable \"1x\" of encoder 0 is out of range: 1 kept"},
                      EnableCase{"''", "VideoEncoder Enable \"\" of encoder 0 is out of range: 1 kept"},
                      EnableCase{"NULL", "VideoEncoder Enable NULL of encoder 0 is out of range: 1 kept"}));

TEST(CVThr, FrameRateChangeStopsTheStreamAndRecreates)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    Drain(*cam.eva, 100);
    cam.Sql("update VideoEncoder set FrameRate=15, Resolution=5 where VideoEncoderID=0");
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 0), 0);
    EXPECT_EQ(StopRequests(cam.Received(*cam.str, 300)), std::vector<int>{0});
    auto eva = Drain(*cam.eva, 300);
    ASSERT_EQ(eva.size(), 1u);
    MsgHeader h;
    memcpy(&h, eva[0].data(), sizeof(h));
    EXPECT_EQ(h.id, MSG_Command);
    EXPECT_EQ(h.flag, CMD_ApplyMotion);
    tagNE3_CL_VENC_INI_H264 ini = Last<tagNE3_CL_VENC_INI_H264>("open_h264");
    EXPECT_EQ(ini.width, 1920);
    EXPECT_EQ(ini.height, 1080);
    EXPECT_EQ(ini.frameRateCode, NE3_CL_FRAMERATE_15);
    EXPECT_EQ(ini.level, NE3_CL_H264_LEVEL_4_0);
}

TEST(CVThr, RegionChangeRecreatesWithoutTellingTheAnalytics)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    Drain(*cam.eva, 100);
    cam.Sql("update VideoEncoderExt set SmartCodecType=1, EnabledRegions=1, SRC1X=300, SRC1Y=200, SRC1W=100, "
            "SRC1H=100 where VideoEncoderID=0");
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 0), 0);
    EXPECT_EQ(StopRequests(cam.Received(*cam.str, 300)), std::vector<int>{0});
    EXPECT_TRUE(Drain(*cam.eva, 200).empty());
    tagNE3_CL_VENC_H264_ROI expected;
    memset(&expected, 0, sizeof(expected));
    expected.enabled = 1;
    expected.area[0] = {1090, 600, 189, 119, -15};
    expected.area[1] = {0, 0, 0, 0, -15};
    auto rois = Records("roi");
    ASSERT_FALSE(rois.empty());
    ASSERT_EQ(rois.back().size(), sizeof(expected));
    EXPECT_EQ(memcmp(rois.back().data(), &expected, sizeof(expected)), 0);
    // The smart codec widens the quantiser range.
    EXPECT_EQ(Last<tagNE3_CL_VENC_CHG_H264PRM>("change_h264").maxQp, 51);
}

TEST(CVThr, UnchangedOrIgnoredSettingsLeaveTheEncoders)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    size_t jpegOpens = Records("open_jpeg").size(), changes = Records("change_jpeg").size();
    // Motion JPEG with a changed EnableMCF, and the snapshot quality.
    cam.Sql("update Stream set EnableMCF=1 where VideoEncoderID=1; update VideoEncoder set Quality=4 where "
            "VideoEncoderID=4");
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 1), 0);
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 4), 0);
    EXPECT_EQ(cam.cv->GetVidEncConfig(4).Quality, 4);
    // An encoder outside the active profiles is refused.
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 3), -1);
    EXPECT_EQ(Records("open_jpeg").size(), jpegOpens);
    EXPECT_EQ(Records("change_jpeg").size(), changes);
    EXPECT_TRUE(StopRequests(cam.Received(*cam.str, 300)).empty());
    // A Motion JPEG quality change reaches the running encoder.
    cam.Sql("update VideoEncoder set Quality=0 where VideoEncoderID=1");
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 1), 0);
    EXPECT_EQ(Last<tagNE3_CL_VENC_CHG_JPEGQP>("change_jpeg").quantiser, 75u);
}

TEST(CVThr, LimitsCorrectAStreamBeforeItOpens)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam("update VideoEncoder set Resolution=5, FrameRate=20 where VideoEncoderID=1");
    ASSERT_EQ(cam.Start(), 0);
    EXPECT_EQ(cam.Query("select Resolution, FrameRate from VideoEncoder where VideoEncoderID=1"), "5|15");
    tagNE3_CL_VENC_INI_JPEG jpeg = Last<tagNE3_CL_VENC_INI_JPEG>("open_jpeg");
    EXPECT_EQ(jpeg.width, 1920);
    EXPECT_EQ(jpeg.frameRateCode, NE3_CL_FRAMERATE_15);
}

TEST(CVThr, StreamsTheNewLimitsDropLoseTheirEncoders)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    // At sensor 60 the limits carry two streams: the third loses its encoder.
    cam.Sql("update VideoSource set SensorFramerate=60");
    EXPECT_EQ(cam.ConfigUpdate(CFG_Capture, 0), 0);
    EXPECT_EQ(cam.cv->GetProfiles(), (std::set<int>{0, 1}));
    EXPECT_NE(cam.cv->GetCodecMgr().GetCodec(1), nullptr);
    EXPECT_EQ(cam.cv->GetCodecMgr().GetCodec(2), nullptr);
    std::vector<int> stops = StopRequests(cam.Received(*cam.str, 300));
    EXPECT_NE(std::find(stops.begin(), stops.end(), 2), stops.end());
    EXPECT_EQ(cam.Query("select Enable from VideoEncoder where VideoEncoderID in (1, 2, 3) order by VideoEncoderID"),
              "1\n0\n0");
    const int32_t map2[6] = {-1, 0, 1, -1, -1, -1};
    EXPECT_EQ(memcmp(cam.cv->GetStatusBlock()->threadMap, map2, sizeof(map2)), 0);
    EXPECT_EQ(cam.Query("select VideoStandard from VideoSource"), "3");

    // A 1080-line main stream at sensor 60 is the only stream.
    cam.Sql("update VideoEncoder set Resolution=5 where VideoEncoderID=0");
    EXPECT_EQ(cam.ConfigUpdate(CFG_VideoEncoder, 0), 0);
    EXPECT_EQ(cam.cv->GetProfiles(), std::set<int>{0});
    EXPECT_EQ(cam.cv->GetCodecMgr().GetCodec(1), nullptr);
    EXPECT_NE(cam.cv->GetCodecMgr().GetCodec(0), nullptr);
    EXPECT_EQ(cam.Query("select Enable from VideoEncoder where VideoEncoderID in (1, 2, 3) order by VideoEncoderID"),
              "0\n0\n0");
}

TEST(CVThr, StopRequestsRepeatOncePerEncoderUntilTheStreamServiceListens)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam("", false);
    ASSERT_EQ(cam.Start(), 0);
    while (cam.cv->GetDelayQueue().HandleTasks() > 0) {
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cam.cv->RequestStopStreaming(2), -1);
    CDatagramPeer str(EP_STREAMER);
    std::vector<int> stops = StopRequests(Drain(str, 300, &cam.cv->GetDelayQueue()));
    // The start's own requests for 0, 1, 2 and the five for 2: one each.
    EXPECT_EQ(std::count(stops.begin(), stops.end(), 2), 1);
    EXPECT_TRUE(Drain(str, 200, &cam.cv->GetDelayQueue()).empty());
}

TEST(CVThr, BoostIsForwardedOnlyForARunningStreamAndAPositiveRate)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    cam.Received(*cam.str, 300);
    MsgVidStimpack boost;
    memset(&boost, 0, sizeof(boost));
    memcpy(boost.hdr.sender, EP_WEB, 4);
    boost.hdr.id = MSG_VidStimpack;
    boost.encoder = 1;
    boost.frameRate = 0;
    boost.seconds = 5;
    EXPECT_EQ(cam.cv->GotVidStimpack(&boost), -1);
    boost.encoder = 3;
    boost.frameRate = 10;
    EXPECT_EQ(cam.cv->GotVidStimpack(&boost), -1);
    EXPECT_TRUE(cam.Received(*cam.str, 200).empty());
    boost.encoder = 1;
    EXPECT_GE(cam.cv->GotVidStimpack(&boost), 0);
    auto got = cam.Received(*cam.str, 300);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), sizeof(boost));
    EXPECT_EQ(memcmp(got[0].data(), &boost, sizeof(boost)), 0);
    EXPECT_EQ(cam.cv->GetCodecMgr().GetCodec(1)->GetBoostFrameRate(), 10);
}

TEST(CVThr, SensorStatusReachesTheStatusBlock)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    msg.hdr.id = MSG_SensorStatus;
    msg.value = 0x1B;
    cam.cv->SensorStatus(&msg);
    EXPECT_EQ(cam.cv->GetSensor(), 0x0B);
    EXPECT_EQ(cam.cv->GetStatusBlock()->sensor, 0x0B);
    cam.cv->SetRecProfiles(0x13);
    EXPECT_EQ(memcmp(cam.cv->GetStatusBlock()->recProfile, "\1\1\0\0", 4), 0);
    int32_t before[6];
    memcpy(before, cam.cv->GetStatusBlock()->threadMap, sizeof(before));
    cam.cv->SetVidThreadIDMapping(0);
    cam.cv->SetVidThreadIDMapping(5);
    EXPECT_EQ(memcmp(cam.cv->GetStatusBlock()->threadMap, before, sizeof(before)), 0);
}

TEST(CVThr, ResolutionCodes)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    ASSERT_EQ(cam.Start(), 0);
    EXPECT_EQ(cam.cv->ReMapResValue(0, 1), 720u << 16 | 576);
    EXPECT_EQ(cam.cv->ReMapResValue(2, 0), 352u << 16 | 240);
    EXPECT_EQ(cam.cv->ReMapResValue(4, 0), 1280u << 16 | 720);
    EXPECT_EQ(cam.cv->ReMapResValue(5, 0), 1920u << 16 | 1080);
    EXPECT_EQ(cam.cv->ReMapResValue(1, 3), cam.cv->GetDefaultRes(3));
    // The snapshot encoder takes the main stream's fallback size.
    EXPECT_EQ(cam.cv->ReMapResValue(1, 4), cam.cv->GetDefaultRes(0));
    EXPECT_EQ(CCVThr::ReverseMapResValue(1280u << 16 | 1024), 4);
    EXPECT_EQ(CCVThr::ReverseMapResValue(2048u << 16 | 1536), 5);
    EXPECT_EQ(CCVThr::ReverseMapResValue(720u << 16 | 576), 0);
}

} // namespace
