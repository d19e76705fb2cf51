// The record queues and the write-rate limiter, on a clock of the test's own.
#include "MonoClock.h"
#include "RecDataStream.h"
#include "WritingStat.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

int64_t g_nNowNs = 0;
void FixedClock(struct timespec* now) { *now = CMonoClock::FromNs(g_nNowNs); }

class RecQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_nNowNs = 1000LL * 1000000000LL;
        CMonoClock::SetSource(FixedClock);
    }
    void TearDown() override { CMonoClock::SetSource(nullptr); }
};

RecFrameEntry Frame(int type, int codec, bool key, int length, int interval = 33333)
{
    RecFrameEntry e;
    memset(&e, 0, sizeof(e));
    e.type = type;
    e.codec = codec;
    e.keyFrame = key ? 1 : 0;
    e.length = length;
    e.interval = interval;
    e.capture = CMonoClock::FromNs(g_nNowNs);
    return e;
}

const int64_t kSecond = 1000000000LL;

// An H.264 frame captured at captureNs, 100 ms a frame.
RecFrameEntry Captured(bool key, int length, int64_t captureNs)
{
    RecFrameEntry e = Frame(0, 1, key, length, 100000);
    e.capture = CMonoClock::FromNs(captureNs);
    return e;
}

} // namespace

TEST_F(RecQueue, AFreshStatisticNeverDropsUntilTwoKeyFramesWereSeen)
{
    CWritingStat stat;
    for (int i = 0; i < 30; ++i) {
        RecFrameEntry p = Frame(0, 1, false, 100000);
        EXPECT_EQ(stat.ShouldDrop(p), 0);
        stat.Add(p);
        g_nNowNs += 10 * kSecond;   // the card is far behind
    }
    RecFrameEntry key = Frame(0, 1, true, 100000);
    EXPECT_EQ(stat.ShouldDrop(key), 0);   // no measurement yet: no budget
    EXPECT_EQ(stat.Budget(), 0);
}

// A group of 1 s of capture time (600 000 bytes) whose writing took longer
// than that gets what the card took in 1 s as the next group's budget.
TEST_F(RecQueue, AGroupWrittenSlowerThanItLastedGetsABudget)
{
    struct Case {
        int64_t tookUs;
        int frames;      // of the ten frame times: a source that skips frames sends fewer
        int64_t budget;
    } cases[] = {{1050000, 10, 0}, {1100000, 10, 545454}, {1200000, 10, 500000}, {1000000, 5, 0}, {1200000, 5, 500000}};
    for (const Case& c : cases) {
        CWritingStat stat;
        const int64_t t0 = g_nNowNs;
        RecFrameEntry key = Captured(true, 600000 / c.frames, t0);
        ASSERT_EQ(stat.ShouldDrop(key), 0);
        stat.Add(key);
        for (int i = 1; i < c.frames; ++i) stat.Add(Captured(false, 600000 / c.frames, t0 + i * kSecond / c.frames));
        g_nNowNs += c.tookUs * 1000;
        EXPECT_EQ(stat.ShouldDrop(Captured(true, 1000, t0 + kSecond)), 0);
        EXPECT_EQ(stat.Budget(), c.budget) << c.tookUs << " " << c.frames;
    }
}

TEST_F(RecQueue, PastTheBudgetEveryFrameUpToTheNextKeyFrameIsDropped)
{
    CWritingStat stat;
    int64_t t0 = g_nNowNs;
    stat.ShouldDrop(Captured(true, 0, t0));
    for (int i = 0; i < 10; ++i) stat.Add(Captured(false, 60000, t0 + i * kSecond / 10));
    g_nNowNs += 1200000000LL;
    stat.ShouldDrop(Captured(true, 0, t0 + kSecond));
    ASSERT_EQ(stat.Budget(), 500000);
    stat.Add(Captured(false, 450000, t0 + kSecond));
    // Budget 500 000, 450 000 written: 60 000 goes, and so does a later 40 000
    // that would fit, for the frame it refers to is gone.
    EXPECT_EQ(stat.ShouldDrop(Captured(false, 60000, t0 + kSecond + kSecond / 10)), -1);
    EXPECT_EQ(stat.ShouldDrop(Captured(false, 40000, t0 + kSecond + 2 * kSecond / 10)), -1);
    // Audio and Motion JPEG are never dropped.
    EXPECT_EQ(stat.ShouldDrop(Frame(1, 0, false, 900000)), 0);
    EXPECT_EQ(stat.ShouldDrop(Frame(0, 0, false, 900000)), 0);
    // The next key frame is kept and writing goes on behind it.
    EXPECT_EQ(stat.ShouldDrop(Captured(true, 100000, t0 + 2 * kSecond)), 0);
    EXPECT_EQ(stat.ShouldDrop(Captured(false, 1000, t0 + 2 * kSecond + kSecond / 10)), 0);
}

TEST_F(RecQueue, BytesDoNotOverflowOnLongGroups)
{
    CWritingStat stat;
    stat.ShouldDrop(Frame(0, 1, true, 0));
    for (int i = 0; i < 5000; ++i) stat.Add(Frame(0, 1, false, 1000000, 1000000));   // 5 GB, 5000 s
    EXPECT_EQ(stat.Bytes(), 5000000000ULL);
}

TEST_F(RecQueue, EntriesOlderThanTheWindowKeepsFramesAreDroppedToTheNextKeyFrame)
{
    CRecDataStream s(nullptr);
    // Captured 20 s ago: a stale key frame, predicted frames and audio behind it.
    g_nNowNs -= 20 * kSecond;
    s.Push(Frame(0, 1, true, 10), CRecDataStream::CARD);
    s.Push(Frame(0, 1, false, 10), CRecDataStream::CARD);
    g_nNowNs += 19 * kSecond;
    s.Push(Frame(0, 1, false, 11), CRecDataStream::CARD);   // fresh, but no key frame before it
    s.Push(Frame(1, 0, false, 12), CRecDataStream::CARD);
    s.Push(Frame(0, 1, true, 13), CRecDataStream::CARD);
    s.Push(Frame(0, 1, false, 14), CRecDataStream::CARD);
    g_nNowNs += 1 * kSecond;
    RecFrameEntry e;
    ASSERT_EQ(s.TakeFront(CRecDataStream::CARD, &e), 1);
    EXPECT_EQ(e.length, 13);
    EXPECT_EQ(s.StaleDropped(CRecDataStream::CARD), 4u);
    ASSERT_EQ(s.TakeFront(CRecDataStream::CARD, &e), 1);
    EXPECT_EQ(e.length, 14);
    EXPECT_EQ(s.TakeFront(CRecDataStream::CARD, &e), 0);
}

// A writer that takes nothing (a card that blocks): the queue stays bounded
// as entries come, and what is left starts at a key frame with every frame
// after it.
TEST_F(RecQueue, AQueueIsBoundedAtIntakeToTheNextKeyFrame)
{
    struct Case {
        const char* name;
        int64_t stepNs;      // between frames
        int frames;
        size_t most;         // entries the queue may hold
    } cases[] = {{"60 s at 10 frames a second", kSecond / 10, 600, 190},
                 {"a flood of notices at one instant", 0, 3 * (int)REC_QUEUE_MAX_ENTRIES, REC_QUEUE_MAX_ENTRIES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRecDataStream s(nullptr);
        size_t largest = 0;
        for (int i = 0; i < c.frames; ++i) {
            RecFrameEntry e = Frame(0, 1, i % 10 == 0, i);
            s.Push(e, CRecDataStream::CARD);
            if (i % 3 == 0) s.Push(Frame(1, 0, false, -1), CRecDataStream::CARD);
            largest = std::max(largest, s.Size(CRecDataStream::CARD));
            g_nNowNs += c.stepNs;
        }
        EXPECT_LE(largest, c.most);
        EXPECT_GT(s.StaleDropped(CRecDataStream::CARD), 0u);
        RecFrameEntry e;
        ASSERT_EQ(s.TakeFront(CRecDataStream::CARD, &e), 1);
        EXPECT_TRUE(e.IsKeyVideo());
        for (int next = e.length + 1; s.TakeFront(CRecDataStream::CARD, &e) == 1;) {
            if (e.IsVideo()) {
                EXPECT_EQ(e.length, next++);
            }
        }
    }
}

TEST(RecQueueWait, WaitQueueWakesForAnEntryAndTimesOutWithoutOne)
{
    CRecDataStream s(nullptr);
    EXPECT_EQ(s.WaitQueue(20000000, CRecDataStream::CLIP), 1);
    RecFrameEntry e;
    memset(&e, 0, sizeof(e));
    e.keyFrame = 1;
    e.capture = CMonoClock::FromNs(CMonoClock::NowNs());   // fresh: the queue keeps it
    std::thread producer([&] { s.Push(e, CRecDataStream::CLIP); });
    // Generous: the push wakes the wait long before this.
    EXPECT_EQ(s.WaitQueue(30LL * 1000000000LL, CRecDataStream::CLIP), 0);
    producer.join();
    EXPECT_EQ(s.Size(CRecDataStream::CLIP), 1u);
    s.Drain(CRecDataStream::CLIP);
    EXPECT_EQ(s.Size(CRecDataStream::CLIP), 0u);
}
