// The real Compressor with its analytics thread over the analytics stand-in,
// which sees the test picture's moving box: the motion byte of the frame
// notices follows the box through the default motion window, the intrusion
// zone's bit follows it too, the event service gets motion events at most
// once a second, and the web front end's status request is answered.
#include "ChildSignal.h"
#include "ProcessFixture.h"
#include "TestNamespace.h"
#include "VCAThr.h"

#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <sys/shm.h>

namespace {

MsgQuendaBuf Notice(const std::vector<unsigned char>& d)
{
    MsgQuendaBuf n;
    memset(&n, 0, sizeof(n));
    memcpy(&n, d.data(), d.size() < sizeof(n) ? d.size() : sizeof(n));
    return n;
}

} // namespace

TEST(AnalyticsProcess, MotionAndRulesFollowTheBox)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.InstallAnalyticsFirmware();
    f.Start();

    // The box crosses the window every four seconds: its notices show motion
    // in window 0 and then none, and the intrusion bit both ways.
    bool motion = false, still = false, intrusion = false, clear = false;
    f.Await(*f.str, 120, [&](const std::vector<unsigned char>& d) {
        MsgQuendaBuf n = Notice(d);
        if (n.hdr.id != MSG_QuendaFrame || n.type != 0 || d.size() < QUENDABUF_VIDEO_SIZE) return false;
        if (n.u.video.motion & 0x02)
            motion = true;
        else if (motion)
            still = true;
        if (n.u.video.vcaStatus & 0x100)
            intrusion = true;
        else if (intrusion)
            clear = true;
        return motion && still && intrusion && clear;
    });
    EXPECT_TRUE(motion);
    EXPECT_TRUE(still);
    EXPECT_TRUE(intrusion);
    EXPECT_TRUE(clear);

    // The status block: the motion byte both ways, and while the intrusion
    // bit is set the box in the 320x192 result space at the height of its
    // 90..149 lines of the 360-line engine frame.
    int id = shmget(STATUS_SHM_KEY, STATUS_SHM_SIZE, 0);
    ASSERT_GE(id, 0);
    const SharedStatusBlock* block = (const SharedStatusBlock*)shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(block, (const SharedStatusBlock*)-1);
    bool blockMotion = false, blockStill = false, boxInZone = false;
    for (int i = 0; i < 1200 && !(blockMotion && blockStill && boxInZone); ++i) {
        // Bit 6 is the audio input thread's, which may hear the test tone.
        const uint8_t motion = block->motion & ~CVCAThr::MOTION_AUDIO_BIT;
        blockMotion = blockMotion || motion == 0x02;
        blockStill = blockStill || (blockMotion && motion == 0);
        SVAResultRecord r;
        memcpy(&r, (const void*)&block->svaResult, sizeof(r));
        if ((block->vcaStatus & 0x100) && r.objects == 1 && r.entry[0].id == 1)
            boxInZone = r.entry[0].y == 48 && r.entry[0].height >= 30 && r.entry[0].height <= 33;
        usleep(50000);
    }
    shmdt(block);
    EXPECT_TRUE(blockMotion);
    EXPECT_TRUE(blockStill);
    EXPECT_TRUE(boxInZone);

    // Motion events carry the window mask, at most one in a wall-clock second.
    std::vector<int> seconds;
    f.Await(*f.evt, 60, [&](const std::vector<unsigned char>& d) {
        if (d.size() != sizeof(MsgEvent)) return false;
        MsgEvent e;
        memcpy(&e, d.data(), sizeof(e));
        if (e.hdr.id != MSG_MotionEvent || e.code == 0) return false;
        EXPECT_EQ(e.code, 1);
        EXPECT_STREQ(e.hdr.sender, EP_ENCODER);
        seconds.push_back(e.time.tv_sec);
        return seconds.size() >= 3;
    });
    ASSERT_EQ(seconds.size(), 3u);
    EXPECT_EQ(std::set<int>(seconds.begin(), seconds.end()).size(), 3u) << "one a second";
    EXPECT_FALSE(f.root.ReadFile("/tmp/SRMStatus").empty());

    // The status request of the web front end, from any sender, is answered to "Web".
    f.Send(EP_ANALYTICS, MSG_Command, CMD_GetVCAStatus, 0);
    EXPECT_TRUE(f.Await(*f.web, 30, [](const std::vector<unsigned char>& d) {
        MsgHeader h = ProcessFixture::Header(d);
        return d.size() == 8 && h.id == MSG_VCAStatus && h.flag == 1 && strcmp(h.sender, EP_ANALYTICS) == 0;
    }));

    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

TEST(AnalyticsProcess, WithoutTheCapabilityThereIsNoAnalyticsThread)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f("update Spec set SmartAnalyticsSupport = 0;");
    f.InstallAnalyticsFirmware();
    f.Start();
    ASSERT_TRUE(f.AwaitFrame(0));
    // The request reaches the test's own socket at "EVA": nobody else holds it.
    f.Send(EP_ANALYTICS, MSG_Command, CMD_GetVCAStatus, 0);
    EXPECT_TRUE(f.Await(*f.eva, 30, [](const std::vector<unsigned char>& d) {
        return ProcessFixture::Header(d).id == MSG_Command;
    }));
    EXPECT_FALSE(f.Await(*f.web, 2, [](const std::vector<unsigned char>& d) {
        return ProcessFixture::Header(d).id == MSG_VCAStatus;
    }));
    bool quiet = true;
    f.Await(*f.str, 3, [&](const std::vector<unsigned char>& d) {
        MsgQuendaBuf n = Notice(d);
        if (n.hdr.id == MSG_QuendaFrame && n.type == 0 && (n.u.video.motion || n.u.video.vcaStatus)) quiet = false;
        return false;
    });
    EXPECT_TRUE(quiet);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

TEST(AnalyticsProcess, AThreadThatCannotStartIsNotStarted)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    // Without its settings the thread would never hear message 7, and the
    // stop would wait for the 30-s alarm (status 255).
    ProcessFixture f("drop table QuendaSVAConfig;");
    f.InstallAnalyticsFirmware();
    f.Start();
    ASSERT_TRUE(f.AwaitLog("Compressor runs without its analytics thread"));
    ASSERT_TRUE(f.AwaitFrame(0));
    f.Send(EP_ENCODER, MSG_ExitLoop, 0, 0);
    EXPECT_EQ(f.Wait(60), 0) << "the alarm would end it with 255";
}
