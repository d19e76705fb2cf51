// The record queues and the write-rate limiter, on a clock of the test's own.
#include "MonoClock.h"
#include "RecDataStream.h"
#include "WritingStat.h"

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

TEST_F(RecQueue, AGroupThatTookLongerThanItsMediaTimeGetsABudgetCheckedFrameByFrame)
{
    struct Case {
        int64_t tookUs;
        int64_t budget;
    } cases[] = {{1050000, 0}, {1100000, 545454}, {1200000, 500000}};
    for (const Case& c : cases) {
        CWritingStat stat;
        RecFrameEntry key = Frame(0, 1, true, 60000, 100000);
        ASSERT_EQ(stat.ShouldDrop(key), 0);
        stat.Add(key);   // counted after the reset
        for (int i = 0; i < 9; ++i) stat.Add(Frame(0, 1, false, 60000, 100000));   // 600 000 bytes, 1 s in all
        g_nNowNs += c.tookUs * 1000;
        EXPECT_EQ(stat.ShouldDrop(Frame(0, 1, true, 1000, 100000)), 0);
        EXPECT_EQ(stat.Budget(), c.budget) << c.tookUs;
    }

    // Budget 500 000, 450 000 written: 60 000 is dropped, a later 40 000 kept.
    CWritingStat stat;
    stat.ShouldDrop(Frame(0, 1, true, 0, 100000));
    for (int i = 0; i < 10; ++i) stat.Add(Frame(0, 1, false, 60000, 100000));
    g_nNowNs += 1200000000LL;
    stat.ShouldDrop(Frame(0, 1, true, 0, 100000));
    ASSERT_EQ(stat.Budget(), 500000);
    stat.Add(Frame(0, 1, false, 450000));
    EXPECT_EQ(stat.ShouldDrop(Frame(0, 1, false, 60000)), -1);
    EXPECT_EQ(stat.ShouldDrop(Frame(0, 1, false, 40000)), 0);
    // Audio, Motion JPEG and key frames are never dropped.
    EXPECT_EQ(stat.ShouldDrop(Frame(1, 0, false, 900000)), 0);
    EXPECT_EQ(stat.ShouldDrop(Frame(0, 0, false, 900000)), 0);
}

TEST_F(RecQueue, MediaTimeAndBytesDoNotOverflowOnLongGroups)
{
    CWritingStat stat;
    stat.ShouldDrop(Frame(0, 1, true, 0));
    for (int i = 0; i < 5000; ++i) stat.Add(Frame(0, 1, false, 1000000, 1000000));   // 5 GB, 5000 s
    EXPECT_EQ(stat.Bytes(), 5000000000ULL);
    EXPECT_EQ(stat.MediaTime(), 5000000000LL);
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

TEST(RecQueueWait, WaitQueueWakesForAnEntryAndTimesOutWithoutOne)
{
    CRecDataStream s(nullptr);
    EXPECT_EQ(s.WaitQueue(20000000, CRecDataStream::CLIP), 1);
    RecFrameEntry e;
    memset(&e, 0, sizeof(e));
    std::thread producer([&] { s.Push(e, CRecDataStream::CLIP); });
    // Generous: the push wakes the wait long before this.
    EXPECT_EQ(s.WaitQueue(30LL * 1000000000LL, CRecDataStream::CLIP), 0);
    producer.join();
    EXPECT_EQ(s.Size(CRecDataStream::CLIP), 1u);
    s.Drain(CRecDataStream::CLIP);
    EXPECT_EQ(s.Size(CRecDataStream::CLIP), 0u);
}
