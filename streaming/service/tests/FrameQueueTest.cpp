#include "QueueTestUtil.h"
#include "StreamBuffer.h"
#include "SubStream.h"

#include "engine/BasicTaskScheduler.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

int64_t CManualMonoClock::sm_nNowNs = 0;

namespace {

std::vector<int> Sequences(const CStreamBuffer& b)
{
    std::vector<int> seq;
    b.ForEach([&](const FrameDescriptor& d) { seq.push_back(d.sequence); });
    return seq;
}

std::vector<int> Ranks(const CStreamBuffer& b)
{
    std::vector<int> ranks;
    b.ForEach([&](const FrameDescriptor& d) { ranks.push_back(d.frameRank); });
    return ranks;
}

// Marks the buffer as read just now, leaving it empty.
void ReadOnce(CStreamBuffer& b, int64_t captureMs)
{
    b.Push(MakeFrame(0, captureMs, true));
    FrameDescriptor out;
    b.Read(&out, nullptr, 0);
}

} // namespace

TEST(StreamBuffer, UnreadQueueHoldsOnlyTheNewestFrame)
{
    CManualMonoClock clock;
    CStreamBuffer b;
    b.Reset(30, 33333);
    for (int i = 1; i <= 5; ++i) b.Push(MakeFrame(i, clock.Ms() + i * 33, i == 1, i - 1));
    EXPECT_EQ(Sequences(b), std::vector<int>({5}));

    // Read, then frames accumulate while reads keep coming within a second.
    FrameDescriptor out;
    ASSERT_EQ(b.Read(&out, nullptr, 0), 0);
    for (int i = 6; i <= 8; ++i) b.Push(MakeFrame(i, clock.Ms() + i * 33, false, i - 5));
    EXPECT_EQ(Sequences(b), std::vector<int>({6, 7, 8}));

    // A reader silent for more than a second: back to one frame.
    clock.AdvanceMs(1001);
    b.Push(MakeFrame(9, clock.Ms(), false, 4));
    EXPECT_EQ(Sequences(b), std::vector<int>({9}));

    // An empty queue read stores no read time.
    b.Read(&out, nullptr, 0);
    clock.AdvanceMs(1500);
    EXPECT_EQ(b.Read(&out, nullptr, 0), -1);
    b.Push(MakeFrame(10, clock.Ms(), false, 5));
    b.Push(MakeFrame(11, clock.Ms(), false, 6));
    EXPECT_EQ(Sequences(b), std::vector<int>({11}));
}

TEST(StreamBuffer, ByteBudgetSkipsToTheNextKeyFrame)
{
    CManualMonoClock clock;
    CStreamBuffer b;
    b.Reset(30, 33333);   // 30 x 1.28 MB/s x 33.333 ms
    EXPECT_EQ(b.Budget(), (uint32_t)(30 * 1280000.0 * 33333 / 1000000.0));
    const int64_t t = clock.Ms();
    ReadOnce(b, t);

    ASSERT_EQ(b.Push(MakeFrame(1, t, true, 0, 100)), 0);
    for (int i = 2; i <= 4; ++i) ASSERT_EQ(b.Push(MakeFrame(i, t, false, i - 1, 400000)), 0);
    EXPECT_EQ(b.Size(), 4u);
    // Over the budget: the queue empties and takes this frame alone...
    EXPECT_EQ(b.Push(MakeFrame(5, t, false, 4, 400000)), 0);
    EXPECT_EQ(Sequences(b), std::vector<int>({5}));
    EXPECT_TRUE(b.IsSkipping());
    // ...later non-key frames are refused until a key frame.
    EXPECT_EQ(b.Push(MakeFrame(6, t, false, 5, 10)), -1);
    EXPECT_EQ(b.Push(MakeFrame(7, t, true, 0, 10)), 0);
    EXPECT_FALSE(b.IsSkipping());
    EXPECT_EQ(Sequences(b), std::vector<int>({5, 7}));
}

// One group of pictures queued (ranks 0..g-1 at the group's start), then a
// frame pushed `lag` seconds later: ranks at or above the threshold go.
TEST(StreamBuffer, LagTrimsByFrameRank)
{
    struct Case {
        int group, lagMs, threshold;
    } cases[] = {
        {30, 1000, 22}, {30, 1999, 22}, {30, 2000, 15}, {30, 3500, 7}, {4, 3000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("group " + std::to_string(c.group) + " lag " + std::to_string(c.lagMs));
        CManualMonoClock clock;
        CStreamBuffer b;
        b.Reset(c.group, 33333);
        const int64_t t = clock.Ms();
        ReadOnce(b, t);
        for (int r = 0; r < c.group; ++r) ASSERT_EQ(b.Push(MakeFrame(100 + r, t, r == 0, r)), 0);

        // A late non-key frame: the group's tail went, so it is refused too.
        EXPECT_EQ(b.Push(MakeFrame(200, t + c.lagMs, false, 1)), -1);
        std::vector<int> expected;
        for (int r = 0; r < c.threshold; ++r) expected.push_back(r);
        EXPECT_EQ(Ranks(b), expected);
        EXPECT_TRUE(b.IsSkipping());

        // A late key frame starts a new group: it is queued.
        EXPECT_EQ(b.Push(MakeFrame(201, t + c.lagMs, true, 0)), 0);
        EXPECT_FALSE(b.IsSkipping());
        EXPECT_EQ(b.Size(), expected.size() + 1);
    }
}

TEST(StreamBuffer, LagTrimKeepsTheKeyFrameAndSkipsOnlyWhenTheTailWent)
{
    CManualMonoClock clock;
    CStreamBuffer b;
    b.Reset(30, 33333);
    const int64_t t = clock.Ms();
    ReadOnce(b, t);
    // Two groups; the second is still young (ranks below the threshold).
    for (int r = 0; r < 30; ++r) b.Push(MakeFrame(r, t, r == 0, r));
    for (int r = 0; r < 5; ++r) b.Push(MakeFrame(30 + r, t + 900, r == 0, r));
    EXPECT_EQ(b.Push(MakeFrame(40, t + 1100, false, 5)), 0);
    EXPECT_FALSE(b.IsSkipping());
    EXPECT_EQ(b.Size(), 22u + 5u + 1u);
}

TEST(StreamBuffer, BeyondThreeSecondsDropsToTheNextKeyFrame)
{
    CManualMonoClock clock;
    CStreamBuffer b;
    b.Reset(30, 33333);
    const int64_t t = clock.Ms();
    ReadOnce(b, t);
    b.Push(MakeFrame(1, t, true, 0));
    b.Push(MakeFrame(2, t + 33, false, 1));
    b.Push(MakeFrame(3, t + 66, false, 2));
    b.Push(MakeFrame(4, t + 900, true, 0));
    b.Push(MakeFrame(5, t + 933, false, 1));
    EXPECT_EQ(b.Push(MakeFrame(6, t + 4200, false, 2)), 0);
    EXPECT_EQ(Sequences(b), std::vector<int>({4, 5, 6}));
}

TEST(StreamBuffer, WithoutGroupLengthLagsThinAndDropByCaptureTime)
{
    // Ten frames 100 ms apart, then one pushed at lag 1, 2 or 3, or 4.
    struct Case {
        int lagMs;
        std::vector<int> kept;
    } cases[] = {
        {1000, {0, 2, 4, 6, 8, 10}},  // 75 %: whole frame intervals allow every second frame
        {2000, {0, 2, 4, 6, 8, 20}},  // 50 %
        {3000, {0, 4, 8, 30}},        // 25 %
        {4200, {6, 7, 8, 9, 42}},     // beyond: the first half second goes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lag " + std::to_string(c.lagMs));
        CManualMonoClock clock;
        CStreamBuffer b;
        b.Reset(0, 100000);
        const int64_t t = clock.Ms();
        ReadOnce(b, t);
        for (int i = 0; i < 10; ++i) b.Push(MakeFrame(i, t + i * 100, true));
        b.Push(MakeFrame(c.lagMs / 100, t + c.lagMs, true));
        EXPECT_EQ(Sequences(b), c.kept);
        if (c.lagMs >= 4000) continue;
        // Thinning again at the same lag removes nothing more.
        size_t before = b.Size();
        b.Push(MakeFrame(c.lagMs / 100 + 1, t + c.lagMs + 100, true));
        EXPECT_EQ(b.Size(), before + 1);
    }
}

TEST(StreamBuffer, RenumbersAfterTheSequenceRestarts)
{
    CManualMonoClock clock;
    const int64_t t = clock.Ms();
    {
        // New generation: the sequence starts again below the queued frames.
        CStreamBuffer b;
        b.Reset(30, 33333);
        ReadOnce(b, t);
        for (int i = 0; i < 4; ++i) b.Push(MakeFrame(5000 + i, t, i == 0, i));
        b.Push(MakeFrame(3, t, false, 4));   // no request: nothing changes
        EXPECT_EQ(Sequences(b), std::vector<int>({5000, 5001, 5002, 5003, 3}));
        b.RequestRenumber();
        b.Push(MakeFrame(4, t, false, 5));
        EXPECT_EQ(Sequences(b), std::vector<int>({4, 4, 4, 4, 4, 4}));
    }
    {
        // Far ahead: the queued frames are spread below the new number.
        CStreamBuffer b;
        b.Reset(30, 33333);
        ReadOnce(b, t);
        for (int i = 0; i < 10; ++i) b.Push(MakeFrame(100 + i, t, i == 0, i));
        b.RequestRenumber();
        b.Push(MakeFrame(40000, t, false, 10));
        std::vector<int> expected;
        for (int k = 10; k >= 1; --k) expected.push_back(40000 - k * 3000);
        expected.push_back(40000);
        EXPECT_EQ(Sequences(b), expected);
    }
}

TEST(StreamBuffer, TimedPushKeepsAWindowAndMarkedDataLonger)
{
    CManualMonoClock clock;
    const int64_t now = clock.Ms();
    {
        CStreamBuffer audio;
        audio.PushTimed(MakeFrame(1, now - 400), 300, 0);
        audio.PushTimed(MakeFrame(2, now - 200), 300, 0);
        audio.PushTimed(MakeFrame(3, now), 300, 0);
        EXPECT_EQ(Sequences(audio), std::vector<int>({2, 3}));
    }
    {
        // Data frames: one that changes the motion byte or carries analytics
        // stays up to a second; unmarked ones leave after 300 ms.
        CStreamBuffer data;
        auto frame = [&](int seq, int64_t ageMs, uint8_t motion, uint32_t vca) {
            FrameDescriptor d = MakeFrame(seq, now - ageMs);
            d.motion = motion;
            d.vcaStatus = vca;
            return d;
        };
        data.PushTimed(frame(1, 1500, 0, 0), 300, 1);
        data.PushTimed(frame(2, 1200, 2, 0), 300, 1);   // motion rose, but too old
        data.PushTimed(frame(3, 900, 2, 0), 300, 1);
        data.PushTimed(frame(4, 800, 0, 0), 300, 1);    // motion fell
        data.PushTimed(frame(5, 700, 0, 0), 300, 1);
        data.PushTimed(frame(6, 600, 0, 5), 300, 1);    // analytics
        data.PushTimed(frame(7, 100, 0, 0), 300, 1);
        data.PushTimed(frame(8, 0, 0, 0), 300, 1);
        EXPECT_EQ(Sequences(data), std::vector<int>({4, 6, 7, 8}));
    }
}

TEST(MDEventTimer, HoldsNonKeyFramesBackWithoutMotion)
{
    struct Step {
        int64_t ms;
        bool key;
        uint8_t motion;
        bool pass;
    } steps[] = {
        {0, false, 0x00, false},      // no motion seen yet
        {0, true, 0x00, true},        // key frames always pass
        {100, false, 0x01, false},    // bit 0 is no motion window
        {200, false, 0x02, true},     // rising edge starts the timer
        {5000, false, 0x00, true},    // within ten seconds
        {9000, false, 0x04, true},    // motion restarts the timer
        {18999, false, 0x00, true},
        {19001, false, 0x00, false},  // ten quiet seconds: held back, timer stopped
        {19100, false, 0x00, false},
        {19200, false, 0x40, false},  // bit 6 (audio) is no motion window
        {19300, false, 0x20, true},   // a new rising edge
        {30000, false, 0x20, false},  // expired while motion goes on: this frame waits...
        {30100, false, 0x20, true},   // ...and the timer runs again
    };
    CMDEventTimer timer(1);
    for (const Step& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.ms) + " ms");
        struct timespec now = CMonoClock::FromNs(1000000000000LL + s.ms * 1000000LL);
        EXPECT_EQ(timer.Pass(s.key, s.motion, now), s.pass);
    }
}

TEST(SubStream, MotionControlFiltersOnlyH264VideoWithTheSwitchOn)
{
    CManualMonoClock clock;
    CSubStream video;
    video.Attach(0, CSubStream::KIND_VIDEO, nullptr, 1);
    video.Configure(0, 40000, 1, 0, 0);   // JPEG: no timer
    EXPECT_FALSE(video.HasMotionTimer());
    video.Configure(1, 40000, 2, 0, 30);
    EXPECT_TRUE(video.HasMotionTimer());
    video.PushFrame(MakeFrame(1, clock.Ms(), false, 1));
    EXPECT_EQ(video.QueueLength(), 0u);
    video.SetMotionControl(0);
    EXPECT_FALSE(video.HasMotionTimer());
    video.PushFrame(MakeFrame(2, clock.Ms(), false, 2));
    EXPECT_EQ(video.QueueLength(), 1u);

    CSubStream audio;
    audio.Attach(0, CSubStream::KIND_AUDIO, nullptr, 1);
    audio.Configure(1, 40000, 1, 0, 0);
    EXPECT_FALSE(audio.HasMotionTimer());
}

TEST(SubStream, BoostHoldsForItsSecondsPlusOne)
{
    CManualMonoClock clock;
    CSubStream video;
    video.Configure(1, 40000, 1, 0, 0);
    video.SetBoost(10, 2);
    EXPECT_EQ(video.GetFrameInterval(), 100000);
    clock.AdvanceMs(3000);
    EXPECT_EQ(video.GetFrameInterval(), 100000);
    clock.AdvanceMs(1);
    EXPECT_EQ(video.GetFrameInterval(), 40000);

    video.SetBoost(0, 1);
    EXPECT_EQ(video.GetFrameInterval(), 33333);
    video.ClearBoost();
    video.SetBoost(2000000, 5);   // under a microsecond: no boost
    EXPECT_EQ(video.GetFrameInterval(), 40000);
}

TEST(SubStream, KeepKeyReadLeavesAnH264KeyFrameForDropFirst)
{
    CManualMonoClock clock;
    CSubStream video;
    video.Attach(0, CSubStream::KIND_VIDEO, nullptr, 0);
    video.Configure(1, 40000, 1, 0, 30);
    FrameDescriptor out;
    int left = -1;
    video.PushFrame(MakeFrame(1, clock.Ms(), false, 0));
    ASSERT_EQ(video.ReadFrame(&out, &left, 1), 0);   // reading starts accumulation
    EXPECT_EQ(left, 0);
    video.PushFrame(MakeFrame(2, clock.Ms(), true, 0));
    video.PushFrame(MakeFrame(3, clock.Ms(), false, 1));

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(video.ReadFrame(&out, &left, 1), 0);
        EXPECT_EQ(out.sequence, 2);
        EXPECT_EQ(left, 1);
    }
    video.DropFirst();
    ASSERT_EQ(video.ReadFrame(&out, &left, 1), 0);
    EXPECT_EQ(out.sequence, 3);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(video.ReadFrame(&out, &left, 1), -1);

    // JPEG keeps nothing.
    video.Configure(0, 40000, 2, 0, 0);
    video.PushFrame(MakeFrame(4, clock.Ms(), true, 0));
    ASSERT_EQ(video.ReadFrame(&out, &left, 1), 0);
    EXPECT_EQ(video.ReadFrame(&out, &left, 1), -1);
}

TEST(SubStream, RegistryKnowsLiveSubStreamsOnly)
{
    CSubStream* sub = new CSubStream();
    {
        std::lock_guard<std::mutex> lock(CSubStream::sm_mtxLive);
        EXPECT_EQ(CSubStream::sm_setLive.m_set.count(sub), 1u);
    }
    delete sub;
    std::lock_guard<std::mutex> lock(CSubStream::sm_mtxLive);
    EXPECT_EQ(CSubStream::sm_setLive.m_set.count(sub), 0u);
}

// An event-loop reader never waits for frames: its waker posts it a call
// after each push, and the call reads what is queued.
TEST(SubStream, EventLoopReaderIsWokenWithoutWaiting)
{
    CSubStream video;
    video.Attach(0, CSubStream::KIND_VIDEO, nullptr, 0);
    video.Configure(1, 40000, 1, 0, 0);
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    ASSERT_NE(scheduler, nullptr);

    struct CReader : CFrameWaker {
        CSubStream* sub = nullptr;
        TaskScheduler* scheduler = nullptr;
        std::vector<int> seen;   // event-loop thread only
        std::atomic<int> count{0};
        void FrameQueued(CSubStream*) override
        {
            scheduler->PostCall([this] {
                FrameDescriptor d;
                while (sub->ReadFrame(&d, nullptr, 0) == 0) {
                    seen.push_back(d.sequence);
                    ++count;
                }
            });
        }
    } reader;
    reader.sub = &video;
    reader.scheduler = scheduler;
    video.AddWaker(&reader);

    std::atomic<char> stop(0);
    std::thread loop([&] { scheduler->RunEventLoop(&stop); });
    struct timespec now;
    for (int i = 1; i <= 50; ++i) {
        CMonoClock::Now(&now);
        FrameDescriptor d = MakeFrame(i, CMonoClock::ToNs(now) / 1000000, i == 1, i - 1);
        video.PushFrame(d);
    }
    for (int i = 0; i < 200 && reader.count.load() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    video.RemoveWaker(&reader);
    stop.store(1);
    scheduler->PostCall([] {});
    loop.join();
    delete scheduler;

    // The first read started accumulation, so nothing after it was lost.
    ASSERT_FALSE(reader.seen.empty());
    EXPECT_EQ(reader.seen.back(), 50);
    for (size_t i = 1; i < reader.seen.size(); ++i) EXPECT_EQ(reader.seen[i], reader.seen[i - 1] + 1);
}

TEST(SubStream, WaitFrameTimesOutOrWakesOnAPush)
{
    CSubStream audio;
    audio.Attach(0, CSubStream::KIND_AUDIO, nullptr, 0);
    EXPECT_EQ(audio.WaitFrame(1000000), 1);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        audio.PushFrame(MakeFrame(1, 0));
    });
    EXPECT_EQ(audio.WaitFrame(5000000000L), 0);
    producer.join();
}
