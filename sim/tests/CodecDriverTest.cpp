// The driver configures the codec core from the default configuration and
// follows a changed video-encoder section as the web front end announces it.
#include "CodecDriver.h"
#include "CodecTestSupport.h"
#include "DatagramPeer.h"
#include "QuendaCustomShm.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>
#include <time.h>

namespace {

// Runs a real codec driver on a second thread and stands in for the stream service by receiving at
// its endpoint. Datagrams collected over a fixed time are condensed into a Seen, and the test
// compares one Seen from the default configuration with others taken after database edits. An edit
// takes two steps, the row first and then the message that announces it. The driver must be
// initialized before its loop starts, and the loop must end before the driver goes away.
struct Seen {
    // Later notices overwrite earlier ones, so only a profile's final state in the window
    // survives. Indexing an absent profile inserts a default entry.
    std::map<int, MsgQuendaBuf> lastVideo;   // by profile
    int audio = 0;
    std::vector<MsgInt> stops;
};

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// What "Str" receives within ms milliseconds.
Seen Watch(CDatagramPeer& str, int ms)
{
    Seen seen;
    for (int64_t end = NowMs() + ms; NowMs() < end;) {
        // If the deadline falls between the loop test and this call, the difference is 0 and the
        // added 1 still gives a positive timeout.
        std::vector<unsigned char> d = str.Receive((int)(end - NowMs()) + 1);
        // Skips empty or short results before the header's id is read.
        if (d.size() < sizeof(MsgHeader)) continue;
        const MsgHeader* hdr = (const MsgHeader*)d.data();
        if (hdr->id == MSG_StopStreamer && d.size() >= sizeof(MsgInt)) {
            seen.stops.push_back(*(const MsgInt*)d.data());
            continue;
        }
        MsgQuendaBuf n;
        // A datagram may be shorter or longer than the struct: missing fields read as 0, surplus
        // bytes are dropped.
        memset(&n, 0, sizeof(n));
        memcpy(&n, d.data(), d.size() < sizeof(n) ? d.size() : sizeof(n));
        if (n.type == 1)
            ++seen.audio;
        else
            seen.lastVideo[n.profile] = n;
    }
    return seen;
}

uint32_t Size(int w, int h)
{
    // Width sits in the upper 16 bits: 1280x720 gives 0x050002D0. A height above 65535 would spill
    // into the width.
    return (uint32_t)w << 16 | (uint32_t)h;
}

} // namespace

TEST(CodecDriver, RunsTheDefaultProfilesAndFollowsChangedEncoders)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CTestRoot root;
    root.MakeDirs("/usr/local/orvix");
    ASSERT_EQ(MakeTestDatabase("vuzedi.db", true), 0);
    // Created before the driver, so its earliest notices already have a receiver.
    CDatagramPeer str(EP_STREAMER);

    CCodecDriver driver;
    ASSERT_EQ(driver.Initialize(), 0);
    std::thread loop([&] { driver.MsgLoop(); });

    Seen first = Watch(str, 1500);
    ASSERT_EQ(first.lastVideo.size(), 3u) << "profiles 0, 1 and 2 are on, 3 is off";
    EXPECT_EQ(first.lastVideo[0].u.video.picSize, Size(1280, 720));
    EXPECT_EQ(first.lastVideo[0].codec, 1);
    EXPECT_EQ(first.lastVideo[0].interval, 33333);
    EXPECT_EQ(first.lastVideo[0].u.video.gopLength, 30);
    EXPECT_EQ(first.lastVideo[1].u.video.picSize, Size(720, 576));
    EXPECT_EQ(first.lastVideo[1].codec, 0);
    EXPECT_EQ(first.lastVideo[1].interval, 66666);
    EXPECT_EQ(first.lastVideo[2].u.video.picSize, Size(352, 240));
    EXPECT_EQ(first.lastVideo[2].region, 3);
    EXPECT_GT(first.audio, 0);

    CQuendaCustomShm status(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE);
    const SharedStatusBlock* block = (const SharedStatusBlock*)status.GetSegment();
    const int32_t fourProfiles[6] = {3, 0, 1, 2, -1, -1};
    // Compares all 24 bytes, so the order and the two trailing -1 entries count too.
    EXPECT_EQ(memcmp(block->threadMap, fourProfiles, sizeof(fourProfiles)), 0);

    // The web front end changes profile 2's frame size and announces it.
    ASSERT_EQ(RunSql("vuzedi.db", "update VideoEncoder set Resolution=0 where VideoEncoderID=2"), 0);
    CDatagramPeer web;
    MsgInt update = VideoEncoderUpdate(2);
    ASSERT_GT(web.SendTo(EP_CAMVIDEO, &update, sizeof(update)), 0);
    Seen resized = Watch(str, 1500);
    ASSERT_EQ(resized.stops.size(), 1u);
    EXPECT_EQ(resized.stops[0].value, 2);
    EXPECT_EQ(resized.lastVideo[2].u.video.picSize, Size(720, 576));
    EXPECT_NE(resized.lastVideo[2].generation, first.lastVideo[2].generation);
    // Profile 0 keeps its generation, which shows that the change stayed confined to profile 2.
    EXPECT_EQ(resized.lastVideo[0].generation, first.lastVideo[0].generation);

    // A new group length is applied to the running encoder: no stop, a new
    // stream format for the stream service.
    ASSERT_EQ(RunSql("vuzedi.db", "update VideoEncoder set GOPSize=10 where VideoEncoderID=0"), 0);
    update = VideoEncoderUpdate(0);
    ASSERT_GT(web.SendTo(EP_CAMVIDEO, &update, sizeof(update)), 0);
    Seen regrouped = Watch(str, 1000);
    EXPECT_TRUE(regrouped.stops.empty());
    EXPECT_EQ(regrouped.lastVideo[0].u.video.gopLength, 10);
    EXPECT_EQ(regrouped.lastVideo[0].u.video.picSize, Size(1280, 720));
    // Profile 0 still had its first generation after the resize, so the difference comes from this
    // update.
    EXPECT_NE(regrouped.lastVideo[0].generation, first.lastVideo[0].generation);

    // join waits for MsgLoop to return, so the loop is told to exit first.
    driver.ExitLoop();
    loop.join();
}
