/*
 * Drives CDelayQueue, which runs callbacks by due time on the monotonic clock, and CDelayMsgQueue,
 * which uses it to send messages later. An added task first lands in a map of new tasks;
 * HandleTasks moves it to the map of due ones and runs what is ready, so some tests call it once
 * just to move tasks across. Callbacks are plain functions that reach their state through the user
 * pointer or through globals, which a test must reset before counting. An owner thread can rest on
 * a wake descriptor until another thread adds a task.
 */
#include "BasicMsgSvr.h"
#include "DatagramPeer.h"
#include "DelayQueue.h"
#include "TestRoot.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

// Exposes the two maps to look at due times without running anything.
class CProbeQueue : public CDelayQueue {
public:
    // A reference into the live queue: HandleTasks empties this map into the other one, so an
    // iterator taken here should not be kept across that call.
    const TaskMap& NewTasks() const { return m_mNewTasks; }
    const TaskMap& DueTasks() const { return m_mDueTasks; }
};

struct Run {
    int value;
    struct timespec due;
};

// Filled by RecordS in the order the tasks run. A test that counts the entries clears it first.
std::vector<Run> g_runs;

int RecordS(void*, TaskArg* arg, const struct timespec* due)
{
    g_runs.push_back(Run{(int)arg->word[0], *due});
    return 0;
}

int OtherS(void*, TaskArg*, const struct timespec*)
{
    return 0;
}

// One second ago on the monotonic clock, so that a task added with this base and no delay is ready
// on the first pass.
struct timespec Past()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec -= 1;
    return ts;
}

TaskInfo Task(TaskCallback cb, int value, void* user = nullptr)
{
    TaskInfo t;
    // Clearing the whole record leaves the id, the running mark and the unused argument words at
    // 0; the queue gives out the id when the task is added.
    memset(&t, 0, sizeof(t));
    t.callback = cb;
    t.user = user;
    t.arg.word[0] = (uintptr_t)value;
    return t;
}

long long Nanos(const struct timespec& ts)
{
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

} // namespace

// Thousands of tasks of one due time, as a burst of retries queues them,
// are ordered at once, in the order added and 1 ns apart, whether they meet
// in the map of new tasks or in the map of due ones.
TEST(DelayQueue, EqualDueTimesRunInTheOrderAddedOneNanosecondApart)
{
    const int TASKS = 2000;
    g_runs.clear();
    CDelayQueue q;
    struct timespec base = Past();
    for (int v = 1; v <= TASKS; ++v) {
        TaskInfo t = Task(RecordS, v);
        EXPECT_EQ(q.AddTask(&t, &base, 0), 0);
    }
    EXPECT_EQ(q.HandleTasks(), TASKS);
    ASSERT_EQ(g_runs.size(), (size_t)TASKS);
    for (int i = 0; i < TASKS; ++i) {
        EXPECT_EQ(g_runs[i].value, i + 1);
        // The first task keeps the base time and the 2000th runs at base + 1999 ns. The shift
        // keeps tasks of one due time apart in the map and fixes their order.
        EXPECT_EQ(Nanos(g_runs[i].due), Nanos(base) + i);
    }

    CProbeQueue later;
    struct timespec future = base;
    future.tv_sec += 3600;
    // The first pass puts 1000 tasks into the due map, so those of the second pass meet them
    // there. The first task of the second pass has value 1000 and must end up at future + 1000 ns,
    // behind all the earlier ones.
    for (int pass = 0; pass < 2; ++pass) {
        for (int v = 0; v < TASKS / 2; ++v) {
            TaskInfo t = Task(RecordS, pass * TASKS / 2 + v);
            later.AddTask(&t, &future, 0);
        }
        EXPECT_EQ(later.HandleTasks(), 0);   // into the due map, not yet due
    }
    ASSERT_EQ(later.DueTasks().size(), (size_t)TASKS);
    int i = 0;
    for (const auto& entry : later.DueTasks()) {
        EXPECT_EQ(Nanos(entry.first), Nanos(future) + i);
        EXPECT_EQ((int)entry.second.arg.word[0], i);
        ++i;
    }
}

TEST(DelayQueue, DelayIsSplitIntoSecondsAndNanoseconds)
{
    // The base is 100.6 s. In the first row 600,000,000 + 500,000,000 ns makes 1,100,000,000, so
    // one second is carried: 100 + 2 + 1 = 103 s and 100,000,000 ns remain.
    struct Case { int delay; bool sec; long long expectSec; long long expectNsec; } cases[] = {
        {2500000, false, 103, 100000000},  // 2 s and 500,000,000 ns, with the carry
        {999999, false, 101, 599999000},   // carries past a full second
        {7, true, 107, 600000000},
        {-5, false, 100, 600000000},       // a negative delay counts as none
    };
    for (const Case& c : cases) {
        CProbeQueue q;
        struct timespec base = {100, 600000000};
        TaskInfo t = Task(RecordS, 0);
        if (c.sec) q.AddTaskSec(&t, &base, c.delay);
        else q.AddTask(&t, &base, c.delay);
        ASSERT_EQ(q.NewTasks().size(), 1u);
        const struct timespec& due = q.NewTasks().begin()->first;
        long long ns = Nanos(due), expect = c.expectSec * 1000000000LL + c.expectNsec;
        EXPECT_EQ(ns, expect) << "delay " << c.delay;
        // The total above would also match a time whose nanoseconds were never carried over, so
        // the range of tv_nsec is checked by itself.
        EXPECT_LT(due.tv_nsec, 1000000000L);
    }
}

TEST(DelayQueue, IntFormsCarryTheValueInTheFirstWordAndIdsCount)
{
    CProbeQueue q;
    q.AddTask(RecordS, nullptr, 41, 1000000);
    TaskArg arg = {{7, 8, 9, 10}};
    q.AddTaskSec(RecordS, nullptr, &arg, 5);
    ASSERT_EQ(q.NewTasks().size(), 2u);
    // The map is ordered by due time: the first task is due after 1 s and the second after 5 s,
    // which here is also the order of their ids.
    auto it = q.NewTasks().begin();
    EXPECT_EQ(it->second.arg.word[0], 41u);
    EXPECT_EQ(it->second.arg.word[1], 0u);
    EXPECT_EQ(it->second.id, 1);
    ++it;
    EXPECT_EQ(it->second.arg.word[3], 10u);
    EXPECT_EQ(it->second.id, 2);
    EXPECT_EQ(it->second.running, 0);
}

namespace {

struct Reader {
    CDelayQueue* q;
    int runs = 0;
};

// Re-adds itself with no delay, like a periodic task.
int RepeatS(void* user, TaskArg*, const struct timespec*)
{
    Reader* r = static_cast<Reader*>(user);
    ++r->runs;
    r->q->AddTask(RepeatS, r, 0, 0);
    return 0;
}

} // namespace

// A callback's new task waits for the next pass even when it is already due. If the running pass
// picked it up, a task that adds itself again with no delay would keep HandleTasks from returning.
TEST(DelayQueue, TaskAddedFromACallbackRunsOnTheNextPassOnly)
{
    CDelayQueue q;
    Reader r{&q};
    q.AddTask(RepeatS, &r, 0, 0);
    for (int pass = 1; pass <= 3; ++pass) {
        EXPECT_EQ(q.HandleTasks(), 1);
        EXPECT_EQ(r.runs, pass);
    }
}

TEST(DelayQueue, EraseRemovesTheEarliestTaskOfTheCallbackInEachMap)
{
    CProbeQueue q;
    struct timespec far;
    clock_gettime(CLOCK_MONOTONIC, &far);
    far.tv_sec += 3600;
    // With delays in microseconds the due order is t1, o at +5, t2 at +10 and t3 at +20.
    TaskInfo t1 = Task(RecordS, 1), t2 = Task(RecordS, 2), t3 = Task(RecordS, 3), o = Task(OtherS, 9);
    q.AddTask(&t1, &far, 0);
    q.AddTask(&t2, &far, 10);
    q.AddTask(&o, &far, 5);
    EXPECT_EQ(q.HandleTasks(), 0);   // moves them to the due map
    q.AddTask(&t3, &far, 20);        // waits in the new map

    // One call takes t1 from the due map and t3 from the new map, yet returns 1, so the result
    // says that something was removed and not how much. t2 and o remain, which makes the size 2.
    EXPECT_EQ(q.EraseTask(RecordS), 1);
    EXPECT_EQ(q.IsTaskFound(RecordS, 1), 0);
    EXPECT_EQ(q.IsTaskFound(RecordS, 2), 1);
    EXPECT_EQ(q.IsTaskFound(RecordS, 3), 0);
    EXPECT_EQ(q.IsTaskFound(OtherS, 9), 1);
    EXPECT_EQ(q.DueTasks().size(), 2u);
    EXPECT_TRUE(q.NewTasks().empty());

    // Removes t2, the last task with this callback. The next call finds none and returns -1, while
    // OtherS is untouched until everything is dropped.
    EXPECT_EQ(q.EraseTask(RecordS), 1);
    EXPECT_EQ(q.EraseTask(RecordS), -1);
    EXPECT_EQ(q.DropAllTasks(), 0);
    EXPECT_EQ(q.IsTaskFound(OtherS, 9), 0);
    EXPECT_EQ(q.DumpTasks(), 0);
}

namespace {

// The starting values are the opposite of what the test expects, so a callback that never ran
// cannot pass for one that did.
struct SelfEraser {
    CDelayQueue* q;
    int eraseResult = 0;
    int found = -1;
};

int EraseSelfS(void* user, TaskArg* arg, const struct timespec*)
{
    SelfEraser* s = static_cast<SelfEraser*>(user);
    s->found = s->q->IsTaskFound(EraseSelfS, (int)arg->word[0]);
    s->eraseResult = s->q->EraseTask(EraseSelfS);
    return 0;
}

} // namespace

TEST(DelayQueue, RunningTaskIsNeitherErasedNorFound)
{
    CDelayQueue q;
    SelfEraser s{&q};
    q.AddTask(EraseSelfS, &s, 5, 0);
    // Counted as run although the callback tried to erase itself; its failed erase does not
    // disturb the pass.
    EXPECT_EQ(q.HandleTasks(), 1);
    EXPECT_EQ(s.found, 0);
    EXPECT_EQ(s.eraseResult, -1);
    int wait = 0;
    EXPECT_EQ(q.HandleTasks(&wait), 0);
    // -1 means that no task is left to wait for, so the task that ran is gone from the queue.
    EXPECT_EQ(wait, -1);
}

// The wait is in microseconds: 2,500,000 is cut to 1,000,000, and 300,000 comes back a little
// smaller because time has passed since the task was added.
TEST(DelayQueue, WaitIsTheTimeToTheFirstTaskCappedAtOneSecond)
{
    {
        CDelayQueue q;
        int wait = 0;
        EXPECT_EQ(q.HandleTasks(&wait), 0);
        EXPECT_EQ(wait, -1);
    }
    {
        CDelayQueue q;
        q.AddTask(OtherS, nullptr, 0, 2500000);
        int wait = 0;
        EXPECT_EQ(q.HandleTasks(&wait), 0);
        EXPECT_EQ(wait, 1000000);
    }
    {
        CDelayQueue q;
        q.AddTask(OtherS, nullptr, 0, 300000);
        int wait = 0;
        EXPECT_EQ(q.HandleTasks(&wait), 0);
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, 300000);
    }
    {
        // A pass that ran something leaves the wait alone.
        CDelayQueue q;
        q.AddTask(OtherS, nullptr, 0, 0);
        int wait = 12345;
        EXPECT_EQ(q.HandleTasks(&wait), 1);
        EXPECT_EQ(wait, 12345);
    }
}

namespace {

std::atomic<int> g_counted{0};

int CountS(void*, TaskArg*, const struct timespec*)
{
    ++g_counted;
    return 0;
}

} // namespace

TEST(DelayQueue, TasksAddedByOtherThreadsWhileTheOwnerRunsAllRun)
{
    g_counted = 0;
    CDelayQueue q;
    const int perThread = 200;
    std::vector<std::thread> adders;
    for (int t = 0; t < 3; ++t)
        adders.emplace_back([&q] {
            // Captures just the queue; perThread is a constant and can be used here without being
            // captured. The queue must outlive these threads, which the join below ensures.
            for (int i = 0; i < perThread; ++i) q.AddTask(CountS, nullptr, i, 0);
        });
    int ran = 0;
    // Runs while the adders are still at work, so tasks arrive during and between passes. The loop
    // leaves only after 600 runs; a lost task therefore shows as a test that does not end.
    while (ran < 3 * perThread) {
        ran += q.HandleTasks();
        std::this_thread::yield();
    }
    for (auto& t : adders) t.join();
    EXPECT_EQ(q.HandleTasks(), 0);
    EXPECT_EQ(g_counted.load(), 3 * perThread);
}

// An owner that rests on the wake descriptor until its first task is due
// is woken by a task that another thread adds, and by Wake; ClearWake ends
// the readiness, so the next rest lasts.
TEST(DelayQueue, WakeDescriptorEndsTheOwnersRest)
{
    CDelayQueue q;
    const int fd = q.WakeFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(q.WakeFd(), fd);
    // poll returns 0 when the time ran out, so true means that nothing made the descriptor
    // readable.
    auto rests = [fd](int ms) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    };
    EXPECT_TRUE(rests(0));
    std::thread adder([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        q.AddTask(OtherS, nullptr, 0, 10000000);
    });
    // The added task is due after 10 s, so it is the adding itself that ends this rest, about 50
    // ms in. The 5000 ms are only an upper limit.
    EXPECT_FALSE(rests(5000));
    adder.join();
    // The descriptor stays readable until it is cleared; without this call the next poll would
    // return at once.
    q.ClearWake();
    EXPECT_TRUE(rests(0));
    q.Wake();
    EXPECT_FALSE(rests(0));
    q.ClearWake();
    EXPECT_TRUE(rests(0));
}

TEST(DelayMsgQueue, SendsACopyOfTheMessageWhenDue)
{
    CTestRoot root;
    // The receiving end must exist before the queue sends, or the message would have nowhere to
    // go.
    CDatagramPeer log("Log");
    CBasicMsgSvr svr;
    ASSERT_EQ(svr.InitMsgSvr("Tst", 1), 0);

    CDelayMsgQueue q;
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, "Tst", 4);
    msg.hdr.id = MSG_Log;
    msg.value = 77;
    ASSERT_EQ(q.AddMsgTask(&svr, EP_LOG, (unsigned char*)&msg, sizeof(msg), 0), 0);
    msg.value = 0;   // the queue holds its own copy
    // Queued and then dropped with the queue: its copy goes with it.
    ASSERT_EQ(q.AddMsgTaskSec(&svr, EP_LOG, (unsigned char*)&msg, sizeof(msg), 3600), 0);

    // Only the message without delay is ready; the other is an hour away. The 77 received shows
    // that clearing msg.value after queueing did not reach the copy.
    EXPECT_EQ(q.HandleTasks(), 1);
    std::vector<unsigned char> got = log.Receive();
    ASSERT_EQ(got.size(), sizeof(MsgInt));
    MsgInt rx;
    memcpy(&rx, got.data(), sizeof(rx));
    EXPECT_EQ(rx.value, 77);
    // Delayed messages share this one handler, so they are erased by it, earliest first, and not
    // by their contents.
    EXPECT_EQ(q.EraseTask(CDelayMsgQueue::DelayedMsgHandlerS), 1);
    // One message is still queued at the end. q is declared after svr and is therefore destroyed
    // first, while the server that the message refers to still exists.
    ASSERT_EQ(q.AddMsgTaskSec(&svr, EP_LOG, (unsigned char*)&msg, sizeof(msg), 3600), 0);
}

TEST(DelayQueue, SelectSleepCompletesShortWaits)
{
    EXPECT_EQ(SelectSleep(0), 0);
    EXPECT_EQ(SelectSleep(1000), 0);
}
