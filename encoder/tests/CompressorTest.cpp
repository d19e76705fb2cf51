// The process object: the feature record and byte from the database, the
// codec-core error window, the log of a codec-core error; and the frame
// forwarder's routing and recorded profiles.
#include "CameraFixture.h"
#include "CodecCore.h"
#include "EncAssistThr.h"
#include "TestDatabase.h"
#include "TestNamespace.h"

#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace {

// One variant of the database, with the fifteen entries of CProcessSpec::sm_spec and the feature
// byte that must come out of it.
struct FeatureCase {
    const char* sql;
    int entries[15];
    int byte;
};

// GoogleTest picks this overload up by argument type, so a failing case is named by its SQL
// instead of a dump of its bytes.
void PrintTo(const FeatureCase& c, std::ostream* os)
{
    *os << c.sql;
}

class Features : public ::testing::TestWithParam<FeatureCase> {
};

// The case's SQL is applied while the fixture makes the database, before the process object
// exists, so the record is built from the changed rows.
TEST_P(Features, RecordAndByte)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const FeatureCase& c = GetParam();
    CameraFixture cam(c.sql);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(CProcessSpec::sm_spec[i], c.entries[i]) << "entry " << i;
    EXPECT_EQ(CCompressor::sm_bFeatureStatus, c.byte);
    // The byte must also be in the status block, where it is held separately from the static
    // member.
    EXPECT_EQ(cam.cv->GetStatusBlock()->features, c.byte);
}

// Compare each row with the defaults in the first. ModelGrade '0x103' ends as 3 in entry 14, and
// CBRPrioritySupport sets entry 10. The font add-on with OverlaySupport sets entry 7, but adding
// VQIOverlaySupport puts it back to 0. The last row moves entry 8 from 2 to 1, sets entry 9 and
// adds bit 0x20 to the byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Features,
    ::testing::Values(
        // The defaults: analytics with audio detection and faces, audio input and output on, overlay, no PTZ.
        FeatureCase{"", {1, 0, 1, 1, 0, 1, 1, 0, 2, 0, 0, 1, 0, 0, 0}, 0x0F},
        // No row in the model table: the model defaults, and no feature byte from the query.
        FeatureCase{"delete from Spec", {1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0}, 0x00},
        FeatureCase{"insert into SpecialFeature values ('ModelGrade', '0x103'), ('CBRPrioritySupport', '1')",
                    {1, 0, 1, 1, 0, 1, 1, 0, 2, 0, 1, 1, 0, 0, 3},
                    0x0F},
        FeatureCase{"insert into AddOn values (1, 'font'); insert into SpecialFeature values ('OverlaySupport', '1'), "
                    "('VQIOverlaySupport', '1')",
                    {1, 0, 1, 1, 0, 1, 1, 0, 2, 0, 0, 1, 0, 0, 0},
                    0x0F},
        FeatureCase{"insert into AddOn values (1, 'font'); insert into SpecialFeature values ('OverlaySupport', '1')",
                    {1, 0, 1, 1, 0, 1, 1, 1, 2, 0, 0, 1, 0, 0, 0},
                    0x0F},
        // PTZ support without a PTZConfig row: the missing value is false.
        FeatureCase{"update Spec set PTZSupport=1; delete from PTZConfig", {1, 0, 1, 1, 0, 1, 1, 0, 2, 0, 0, 1, 0, 0, 0},
                    0x0F},
        FeatureCase{"update Spec set PTZSupport=1, SmartAnalyticsSupport=1; update Audio set Enable=1; "
                    "insert into SpecialFeature values ('NoPanTiltSupport', '1')",
                    {1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0},
                    0x2F}));

TEST(Compressor, ReloadFontCommandTellsTheCameraThreadOnce)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    // The test can take this endpoint itself because Start is not called: the camera thread would
    // otherwise own the name.
    CDatagramPeer cnv(EP_CAMVIDEO);
    // Gives the process object its own endpoint, whose name is then expected as the sender of the
    // notice.
    ASSERT_EQ(cam.compressor->InitMsgSvr(EP_ENCODER, 0), 0);
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    msg.hdr.id = MSG_Command;
    msg.hdr.flag = CMD_ReloadFont;
    EXPECT_EQ(cam.compressor->GotCommand(&msg), 0);
    // A command number that GotCommand does not handle: it must return -1 and send nothing.
    msg.hdr.flag = 1005;
    EXPECT_EQ(cam.compressor->GotCommand(&msg), -1);
    std::vector<unsigned char> got = cnv.Receive(1000);
    // Eight bytes are a header alone: four of sender, two of id and two of flag, with no value
    // behind them.
    ASSERT_EQ(got.size(), 8u);
    MsgHeader h;
    memcpy(&h, got.data(), sizeof(h));
    EXPECT_STREQ(h.sender, EP_ENCODER);
    EXPECT_EQ(h.id, MSG_ConfigUpdate);
    EXPECT_EQ(h.flag, CFG_FontReload);
    // The silence covers both commands: the first sent no second notice and the refused one sent
    // none.
    EXPECT_TRUE(cnv.Receive(200).empty());
}

// A series of codec-core errors with one result code, and the index of the error at which
// CountCoreFWError must ask for a reboot.
struct WindowCase {
    uint32_t result;
    std::vector<int> ms;   // arrival times from the first error
    int rebootAt;          // index of the error that reboots, -1 none
};

class CoreFWWindow : public ::testing::TestWithParam<WindowCase> {
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << std::hex << c.result << std::dec << " x" << c.ms.size();
}

TEST_P(CoreFWWindow, RebootsOnTheFourthErrorOfAWindow)
{
    // The arrival times are handed in as arguments, so no case has to wait. The window's state
    // lives in info, which is zeroed once and carried from call to call.
    const WindowCase& c = GetParam();
    CoreFWErrInfo info;
    memset(&info, 0, sizeof(info));
    tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.arm9fwResult = c.result;
    int rebootAt = -1;
    // Stops at the first request for a reboot, so errors listed after it would not be counted.
    for (size_t i = 0; i < c.ms.size() && rebootAt < 0; ++i) {
        // Splits milliseconds into seconds and nanoseconds on a base of 100 s: 1200 becomes 101 s
        // and 200000000 ns.
        struct timespec now = {100 + c.ms[i] / 1000, (long)(c.ms[i] % 1000) * 1000000};
        if (CCompressor::CountCoreFWError(&info, &arg, now)) rebootAt = (int)i;
    }
    EXPECT_EQ(rebootAt, c.rebootAt);
}

// The window can start later than the first error: in the fifth row the reboot at index 5 is the
// fourth error counted from 1200 ms (1200, 1300, 1700, 2300), while the fourth row ends before
// that count is full. The result code matters as well: a fourth error at 1200 ms reboots for
// 0x81003567 in the first row, but not for 0x82003567 in the last.
INSTANTIATE_TEST_SUITE_P(Table, CoreFWWindow,
                         ::testing::Values(WindowCase{0x81003567, {0, 300, 600, 1200}, 3},
                                           WindowCase{0x81003567, {0, 300, 600, 2500}, -1},
                                           WindowCase{0x80001234, {0, 100, 200, 1999}, 3},
                                           WindowCase{0x81003567, {0, 300, 1200, 1300}, -1},
                                           WindowCase{0x81003567, {0, 300, 1200, 1300, 1700, 2300}, 5},
                                           WindowCase{0x82003567, {0, 100, 200, 1200}, -1}));

TEST(Compressor, CodecCoreErrorIsLogged)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.categoryId = 2;
    arg.arm9fwResult = 0x81003567;
    arg.arm9fwErrInfo = 0x42;
    // The error enters through the codec core, so the test also proves that building the process
    // object registered the callback that writes the log.
    ASSERT_EQ(CCodecCore::Instance()->NotifySystemError(arg), 0);
    std::string text = cam.root.ReadFile("/root/corefw.log");
    EXPECT_NE(text.find("_corefw_error_notify_callback\ncategoryId=0x00000002\n"), std::string::npos) << text;
    EXPECT_NE(text.find("arm9fwResult=0x81003567\narm9fwErrInfo=0x00000042\n"), std::string::npos) << text;
    EXPECT_EQ(CCompressor::sm_stCoreFWErrInfo.count, 1u);
}

// The frame forwarder alone, on a real database and real sockets.
struct ForwarderFixture {
    // Declared first, so the root is built before the peers and outlives them. The destructor's
    // body runs before any member goes, so the forwarder is taken down while its peers still
    // stand.
    CTestRoot root;
    CEncAssistThr* eas;
    std::unique_ptr<CDatagramPeer> str, rth, log;

    // The recording settings are the case's own, not the defaults'.
    explicit ForwarderFixture(const std::string& sql)
    {
        // The default recording rows are deleted before the case's SQL runs, so an empty string
        // means that nothing is recorded.
        MakeTestDatabase("vuzedi.db", true, "delete from SDConfig; delete from Event; " + sql);
        str.reset(new CDatagramPeer(EP_STREAMER));
        rth.reset(new CDatagramPeer(EP_RECBUFFER));
        log.reset(new CDatagramPeer(EP_LOG));
        eas = CEncAssistThr::InitInstance();
        eas->Initialize(EP_ENCASSIST);
    }
    ~ForwarderFixture() { CEncAssistThr::DestoryInstance(); }
};

MsgQuendaBuf Notice(int id, int profile, int type)
{
    MsgQuendaBuf n;
    memset(&n, 0, sizeof(n));
    memcpy(n.hdr.sender, EP_ENCODER, 4);
    n.hdr.id = (uint16_t)id;
    n.profile = (uint16_t)profile;
    n.type = (uint16_t)type;
    // Both values are non-zero so that a cleared field can be told from one passed through: a
    // snapshot notice loses motion but keeps pivot.
    n.u.video.motion = 0x55;
    n.u.video.pivot = 1;
    return n;
}

// Recording and event rows, the profiles they must cause to be recorded, and the flag
// InitRecProfiles hands back through its pointer.
struct RecCase {
    const char* sql;
    std::vector<int> recorded;
    int jpeg;
};

void PrintTo(const RecCase& c, std::ostream* os)
{
    *os << c.sql;
}

class RecProfiles : public ::testing::TestWithParam<RecCase> {
};

TEST_P(RecProfiles, FromRecordingAndEventSettings)
{
    const RecCase& c = GetParam();
    ForwarderFixture f(c.sql);
    // Starts at -1, which no case expects, so a call that leaves the flag unset fails.
    int jpeg = -1;
    EXPECT_EQ(f.eas->InitRecProfiles(&jpeg), 0);
    EXPECT_EQ(jpeg, c.jpeg);
    // Walks all of profiles 0 to 4, so a profile recorded by mistake fails just as a missing one
    // does.
    for (int p = 0; p <= 4; ++p)
        EXPECT_EQ(f.eas->IsRecorded(p), std::find(c.recorded.begin(), c.recorded.end(), p) != c.recorded.end())
            << "profile " << p;
}

// Profile 4 is recorded in exactly the rows whose flag is 1. NULL columns are covered too: the
// second Event row of the sixth case adds no profile beyond 1, and the last case still records
// profile 0.
INSTANTIATE_TEST_SUITE_P(
    Table, RecProfiles,
    ::testing::Values(
        RecCase{"", {}, 0},
        RecCase{"insert into SDConfig values (2, 0, '', 1, '', 1, 1, 1, -1, 0)", {2}, 0},
        RecCase{"insert into SDConfig values (1, 1, '', 0, '', 1, 1, 1, -1, 0)", {1}, 0},
        RecCase{"insert into SDConfig values (3, 1, '', 0, '', 1, 1, 0, 2, 0)", {4}, 1},
        RecCase{"insert into Event values (1, 0, 0, -1, 3)", {4}, 1},
        RecCase{"insert into Event values (1, 1, 1, -1, -1); insert into Event values (2, NULL, 1, -1, -1)", {1}, 0},
        RecCase{"insert into SDConfig values (0, 0, '', NULL, '', 1, 1, 0, -1, 0)", {0}, 0}));

TEST(EncAssistThr, RoutesNoticesByKindAndRecordedProfile)
{
    // Records profiles 1 and 4. The test never calls InitRecProfiles, so the forwarder's own
    // Initialize must have loaded these settings.
    ForwarderFixture f("insert into SDConfig values (1, 1, '', 0, '', 1, 1, 1, -1, 0); "
                       "insert into Event values (1, 0, 0, -1, 3)");
    f.root.MakeDirs("/tmp");
    // The peer is bound at the path inside the test root, while AddJPEGStreamer gets the system
    // path.
    CDatagramPeer good(f.root.RootPath("/tmp/ABC"));
    f.eas->AddJPEGStreamer("/tmp/ABC");
    f.eas->AddJPEGStreamer("/tmp/GON");   // nobody listens there
    f.eas->AddJPEGStreamer("/tmp/ABC");
    // Three calls leave two streamers, because the repeated path is not added twice.
    EXPECT_EQ(f.eas->StreamerCount(), 2u);

    // A snapshot notice: to the streamers and, profile 4 being recorded, the recorder.
    MsgQuendaBuf jpeg = Notice(MSG_JPEGFrame, 4, 0);
    // The forwarder's thread is not started here. The test queues a notice and ForwardOne handles
    // one on this thread, waiting up to 1000 ms, so the order is certain.
    f.eas->PutForwardBuf(&jpeg);
    EXPECT_EQ(f.eas->ForwardOne(1000), 1);
    std::vector<unsigned char> got = good.Receive(1000);
    ASSERT_EQ(got.size(), (size_t)QUENDABUF_VIDEO_SIZE);
    MsgQuendaBuf seen;
    memset(&seen, 0, sizeof(seen));
    memcpy(&seen, got.data(), got.size());
    EXPECT_EQ(seen.u.video.motion, 0);
    EXPECT_EQ(seen.u.video.pivot, 1);
    EXPECT_EQ(seen.u.video.features, CCompressor::sm_bFeatureStatus);
    EXPECT_EQ(f.rth->Receive(1000).size(), (size_t)QUENDABUF_VIDEO_SIZE);
    EXPECT_TRUE(f.str->Receive(200).empty());
    // The send to /tmp/GON failed, which took that streamer off the list: 2 became 1.
    EXPECT_EQ(f.eas->StreamerCount(), 1u);

    // A frame notice: to the stream service, to the recorder for a recorded
    // profile only, never to streamers; an audio notice keeps its bytes.
    MsgQuendaBuf frame = Notice(MSG_QuendaFrame, 1, 0), other = Notice(MSG_QuendaFrame, 2, 1);
    f.eas->PutForwardBuf(&frame);
    f.eas->PutForwardBuf(&other);
    EXPECT_EQ(f.eas->ForwardOne(1000), 1);
    EXPECT_EQ(f.eas->ForwardOne(1000), 1);
    EXPECT_EQ(f.str->Receive(1000).size(), (size_t)QUENDABUF_VIDEO_SIZE);
    // The first receive took the video notice of profile 1; this is the one of profile 2 with type
    // 1, whose motion byte must still be 0x55.
    got = f.str->Receive(1000);
    ASSERT_EQ(got.size(), (size_t)QUENDABUF_VIDEO_SIZE);
    memcpy(&seen, got.data(), got.size());
    EXPECT_EQ(seen.u.video.motion, 0x55);
    EXPECT_EQ(f.rth->Receive(1000).size(), (size_t)QUENDABUF_VIDEO_SIZE);
    // One notice was recorded, that of profile 1; profile 2 is not among the recorded ones.
    EXPECT_TRUE(f.rth->Receive(200).empty());
    EXPECT_TRUE(good.Receive(200).empty());
    // With the queue empty the wait runs out after 20 ms and the result is 0.
    EXPECT_EQ(f.eas->ForwardOne(20), 0);
}

TEST(EncAssistThr, StopEndsTheLoopWhileItWaits)
{
    ForwarderFixture f("");
    ASSERT_EQ(f.eas->StartThread(1), 0);
    // Gives the thread 50 ms to reach its wait on the empty queue. StopThread must end that wait,
    // or JoinThread would not return.
    usleep(50000);
    f.eas->StopThread();
    EXPECT_EQ(f.eas->JoinThread(), 0);
    EXPECT_FALSE(f.eas->IsRunning());
}

} // namespace
