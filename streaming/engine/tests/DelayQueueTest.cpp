#include "EngineTestUtil.h"

#include <string>

TEST(TimeValue, ArithmeticCarriesBorrowsAndNeverGoesNegative)
{
    struct Case {
        TimeValue a, b;
        TimeValue sum, diff;
    } cases[] = {
        {{1, 600000}, {2, 500000}, {4, 100000}, {0, 0}},
        {{5, 100000}, {2, 200000}, {7, 300000}, {2, 900000}},
        {{3, 0}, {3, 0}, {6, 0}, {0, 0}},
        {{0, 999999}, {0, 1}, {1, 0}, {0, 999998}},
    };
    for (const Case& c : cases) {
        TimeValue s = c.a;
        s += c.b;
        EXPECT_EQ(s, c.sum) << c.a.Seconds() << "." << c.a.USeconds();
        TimeValue d = c.a;
        d -= c.b;
        EXPECT_EQ(d, c.diff) << c.a.Seconds() << "." << c.a.USeconds();
        EXPECT_EQ(c.a - c.b, c.diff);
    }
    EXPECT_TRUE(TimeValue(2, 0) >= TimeValue(1, 999999));
    EXPECT_TRUE(TimeValue(1, 5) < TimeValue(1, 6));
    EXPECT_EQ(3 * TimeSpan(1, 400000), TimeSpan(4, 200000));
    EXPECT_EQ(EndlessDelay, TimeSpan(2147483647, 999999));
    EXPECT_EQ(ZeroDelay, TimeSpan(0, 0));
}

TEST(TimeValue, TimeUntilIsZeroOnceThePointHasPassed)
{
    CManualClock clock;
    TimeValue now = MonotonicNow();
    TimeValue later = now;
    later += TimeValue(2, 500000);
    EXPECT_EQ(TimeUntil(later), TimeSpan(2, 500000));
    clock.Advance(3, 0);
    EXPECT_EQ(TimeUntil(later), ZeroDelay);
}

// After a stall of a second or more only the first task (and any due with
// it) becomes due; later tasks do not age by the stall.
TEST_F(TimedTasks, StallBringsOnlyTheFirstTaskDue)
{
    Queue(500000, 2000000);
    clock.Advance(3, 0);
    EXPECT_EQ(Step(), "a");
    EXPECT_EQ(Step(), "a");   // b is still 1.5 s away
    clock.Advance(1, 499999);
    EXPECT_EQ(Step(), "a");
    clock.Advance(0, 1);
    EXPECT_EQ(Step(), "ab");
}

TEST_F(TimedTasks, StallPastTwoTasksDueWithinASecondFiresBothInTurn)
{
    Queue(1500000, 2000000);
    clock.Advance(3, 0);
    EXPECT_EQ(Step(), "a");
    EXPECT_EQ(Step(), "ab");
}

TEST_F(TimedTasks, ClockGoingBackMakesTheFirstTaskDue)
{
    Queue(5000000, 6000000);
    clock.SetBack(10);
    EXPECT_EQ(Step(), "a");
    EXPECT_EQ(Step(), "a");
    clock.Advance(1, 0);
    EXPECT_EQ(Step(), "ab");
}

namespace {

// An entry that records its time-out and stays alive for inspection.
class CProbe : public DelayQueueEntry {
public:
    CProbe(const TimeSpan& delay, std::string* log, char name) : DelayQueueEntry(delay), m_pLog(log), m_cName(name) {}
    void OnTimeout() override { *m_pLog += m_cName; }

private:
    std::string* m_pLog;
    char m_cName;
};

} // namespace

TEST(DelayQueue, EntriesKeepOnlyTheirDistanceToTheOneInFront)
{
    CManualClock clock;
    DelayQueue q;
    std::string log;
    CProbe p1(TimeSpan(1, 0), &log, '1'), p2(TimeSpan(3, 0), &log, '2'), p3(TimeSpan(2, 0), &log, '3');
    q.Insert(&p1);
    q.Insert(&p2);
    q.Insert(&p3);
    EXPECT_EQ(p1.Remaining(), TimeSpan(1, 0));
    EXPECT_EQ(p3.Remaining(), TimeSpan(1, 0));
    EXPECT_EQ(p2.Remaining(), TimeSpan(1, 0));

    EXPECT_EQ(q.FindByToken(p3.Token()), &p3);
    EXPECT_EQ(q.UnlinkByToken(p3.Token()), &p3);
    EXPECT_EQ(q.UnlinkByToken(p3.Token()), nullptr);
    EXPECT_EQ(p2.Remaining(), TimeSpan(2, 0));

    q.Reschedule(p2.Token(), TimeSpan(0, 500000));
    EXPECT_EQ(q.NextDelay(), TimeSpan(0, 500000));
    clock.Advance(0, 500000);
    q.FireDue();
    EXPECT_EQ(log, "2");
    EXPECT_EQ(q.NextDelay(), TimeSpan(0, 500000));
    q.Unlink(&p1);
    EXPECT_TRUE(q.IsEmpty());
}

// Detaching does not pass the entry's time on: the entry behind it moves
// forward by that much.
TEST(DelayQueue, DetachEntryKeepsTheEntryAsideWithoutPassingItsTimeOn)
{
    CManualClock clock;
    std::string log;
    CProbe p1(TimeSpan(1, 0), &log, '1'), p2(TimeSpan(3, 0), &log, '2'), p3(TimeSpan(2, 0), &log, '3');
    DelayQueue q;   // declared last: gone before the probes
    q.Insert(&p1);
    q.Insert(&p2);
    q.Insert(&p3);

    EXPECT_EQ(q.DetachEntry(&p3), &p2);
    EXPECT_EQ(p2.Remaining(), TimeSpan(1, 0));   // now due at 2 s, not 3 s
    EXPECT_EQ(q.FindByToken(p3.Token()), nullptr);
    EXPECT_EQ(q.DetachedEntries().size(), 1u);
    EXPECT_EQ(q.DetachedEntries().count(&p3), 1u);

    q.DetachEntry(&p3);   // already aside: kept once
    EXPECT_EQ(q.DetachedEntries().size(), 1u);
    EXPECT_EQ(q.DetachEntry(&p2), &q);   // the last one: the queue is behind it
    EXPECT_EQ(q.DetachedEntries().size(), 2u);
    EXPECT_EQ(q.DetachEntry(nullptr), nullptr);
    EXPECT_EQ(q.DetachEntry(&q), nullptr);

    clock.Advance(1, 0);
    q.FireDue();
    EXPECT_EQ(log, "1");
    EXPECT_TRUE(q.IsEmpty());
}

TEST(DelayQueue, CleanupEntriesDeletesEveryEntryAndSaysSo)
{
    CManualClock clock;
    DelayQueue q;
    std::string log;
    CTaskLog t{&log, 't'};
    q.Insert(new AlarmHandler(CTaskLog::RunS, &t, TimeSpan(1, 0)));
    q.Insert(new AlarmHandler(CTaskLog::RunS, &t, TimeSpan(2, 0)));
    testing::internal::CaptureStderr();
    q.CleanupEntries();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DelayQueue:CleanupEntries) exit\n");
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(log, "");
}

TEST(DelayQueue, ResetHandlerDisarmsATask)
{
    CManualClock clock;
    DelayQueue q;
    std::string log;
    CTaskLog t{&log, 't'};
    AlarmHandler* alarm = new AlarmHandler(CTaskLog::RunS, &t, ZeroDelay);
    q.Insert(alarm);
    alarm->resetHandler();
    q.FireDue();   // deletes it without a call
    EXPECT_EQ(log, "");
    EXPECT_TRUE(q.IsEmpty());
}

// The token counter is process-wide: a fresh process hands out 1 first,
// to the queue's own sentinel.
TEST(DelayQueueDeathTest, FirstTokenOfAProcessIsOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DelayQueue q;
            AlarmHandler a(nullptr, nullptr, ZeroDelay);
            exit(q.Token() == 1 && a.Token() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
