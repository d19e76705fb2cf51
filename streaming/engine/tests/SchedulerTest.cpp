#include "EngineTestUtil.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// A pipe whose read end stands for a watched socket.
struct CPipe {
    int r = -1;
    int w = -1;
    CPipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~CPipe()
    {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void MakeReadable() { EXPECT_EQ(write(w, "x", 1), 1); }
};

// A read handler that records its name; it leaves the byte unread, so the
// socket stays ready.
struct CWatched {
    std::string* log;
    char name;
    static void ServedS(void* data, int condition)
    {
        auto* self = static_cast<CWatched*>(data);
        EXPECT_EQ(condition, SOCKET_READABLE);
        *self->log += self->name;
    }
};

std::string Steps(BasicTaskScheduler& sched, int n, std::string& log)
{
    log.clear();
    for (int i = 0; i < n; ++i) sched.SingleStep();
    return log;
}

} // namespace

// ---- result message and console ----

TEST(UsageEnvironment, ResultMessageKeepsAtMost999Bytes)
{
    CEngine<> e;
    std::string big(1200, 'x');
    e.Env().SetResultText(big.c_str());
    EXPECT_EQ(strlen(e.Env().ResultText()), 999u);
    e.Env().AppendResultText("more");
    EXPECT_EQ(strlen(e.Env().ResultText()), 999u);

    e.Env().SetResultText("Medium ", "veltrano3", " does not exist");
    EXPECT_STREQ(e.Env().ResultText(), "Medium veltrano3 does not exist");
    e.Env().SetResultText("a", "b");
    e.Env().AppendResultText("c");
    EXPECT_STREQ(e.Env().ResultText(), "abc");
    e.Env().SetResultText("");
    EXPECT_STREQ(e.Env().ResultText(), "");
}

TEST(UsageEnvironment, ErrorTextAppendsTheSystemsDescription)
{
    CEngine<> e;
    errno = ENOENT;
    e.Env().SetErrorText("open: ");
    EXPECT_EQ(std::string(e.Env().ResultText()), std::string("open: ") + strerror(ENOENT));
    errno = EACCES;
    EXPECT_EQ(e.Env().LastErrno(), EACCES);
}

TEST(UsageEnvironment, ConsoleOutputAndResultPrinting)
{
    CEngine<> e;
    testing::internal::CaptureStderr();
    e.Env() << "n=" << -5 << " u=" << 7u << " d=" << 1.5;
    e.Env().SetResultText("[result]");
    e.Env().PrintResultText();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "n=-5 u=7 d=1.500000[result]");
}

TEST(UsageEnvironment, DisposeWaitsForTheMediaState)
{
    BasicTaskScheduler* sched = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*sched);
    int state = 0;
    env->SetMediaState(&state);
    env->Dispose();   // still in use: stays
    env->SetResultText("alive");
    EXPECT_STREQ(env->ResultText(), "alive");
    EXPECT_EQ(&env->Scheduler(), sched);
    env->SetMediaState(nullptr);
    env->Dispose();   // deleted now (the leak checker sees it otherwise)
    delete sched;
}

// ---- read handlers ----

// Three watched sockets A, B and C, registered in that order.
class ReadHandlers : public testing::Test {
protected:
    CEngine<> e;
    std::string log;
    CPipe a, b, c;
    CWatched wa{&log, 'A'}, wb{&log, 'B'}, wc{&log, 'C'};

    void Watch(CPipe& p, CWatched* w, ReadHandlerProc* proc = CWatched::ServedS)
    {
        e.Scheduler().EnableReadHandler(p.r, proc, w);
    }
    void WatchAll()
    {
        Watch(a, &wa);
        Watch(b, &wb);
        Watch(c, &wc);
    }
    void AllReadable()
    {
        a.MakeReadable();
        b.MakeReadable();
        c.MakeReadable();
    }
    std::string Steps(int n) { return ::Steps(e.Scheduler(), n, log); }
};

TEST_F(ReadHandlers, ReadySocketsTakeTurnsNewestFirst)
{
    WatchAll();
    AllReadable();
    EXPECT_EQ(Steps(7), "CBACBAC");
}

TEST_F(ReadHandlers, OnlyReadySocketsAreServedAndTheTurnGoesOn)
{
    WatchAll();
    c.MakeReadable();
    EXPECT_EQ(Steps(1), "C");
    // After C the walk continues behind it, then wraps to the front.
    a.MakeReadable();
    EXPECT_EQ(Steps(3), "ACA");
}

TEST_F(ReadHandlers, ReplacedHandlerKeepsItsPlace)
{
    CWatched wb2{&log, 'b'};
    WatchAll();
    Watch(b, &wb2);
    EXPECT_EQ(e.Scheduler().ReadHandlerData(b.r), &wb2);
    AllReadable();
    EXPECT_EQ(Steps(3), "CbA");
}

TEST_F(ReadHandlers, ReenabledHandlerGoesToTheFront)
{
    WatchAll();
    e.Scheduler().DisableReadHandler(a.r);
    EXPECT_EQ(e.Scheduler().ReadHandlerData(a.r), nullptr);
    Watch(a, &wa);
    AllReadable();
    EXPECT_EQ(Steps(3), "ACB");
}

TEST_F(ReadHandlers, ReadySocketWithoutProcedureIsSkipped)
{
    Watch(a, &wa);
    Watch(b, &wb, nullptr);
    Watch(c, &wc);
    AllReadable();
    EXPECT_EQ(Steps(4), "CACA");
    EXPECT_EQ(e.Scheduler().ReadHandlerData(b.r), &wb);
}

// A socket closed while still watched: the loop goes on serving the others,
// without spinning on it, and a new socket that gets its number is served.
// When the closed socket's file is still open elsewhere (a copy of the
// descriptor), its events still come, so it is dropped and said so.
TEST(BasicTaskScheduler, SocketClosedWhileWatchedIsDroppedAndTheLoopGoesOn)
{
    for (bool copyKept : {false, true}) {
        SCOPED_TRACE(copyKept ? "its file still open elsewhere" : "its file gone");
        CEngine<> e;
        std::string log;
        CPipe gone, live;
        CWatched wg{&log, 'G'}, wl{&log, 'L'}, wn{&log, 'N'};
        e.Scheduler().EnableReadHandler(live.r, CWatched::ServedS, &wl);
        e.Scheduler().EnableReadHandler(gone.r, CWatched::ServedS, &wg);
        gone.MakeReadable();
        live.MakeReadable();

        const int goneNum = gone.r;
        const int copy = copyKept ? fcntl(gone.r, F_DUPFD_CLOEXEC, 100) : -1;
        testing::internal::CaptureStderr();   // opens its file before the close below
        close(gone.r);
        gone.r = -1;
        e.Scheduler().SingleStep();
        EXPECT_EQ(log, "L");
        // With nothing left to read, the loop runs 50 ms: a set that kept
        // reporting the closed socket would make it step thousands of times.
        char drain;
        ASSERT_EQ(read(live.r, &drain, 1), 1);
        std::atomic<char> watch{0};
        struct CStop {
            static void StopS(void* w) { static_cast<std::atomic<char>*>(w)->store(1); }
        };
        e.Scheduler().AddDelayedTask(50000, CStop::StopS, &watch);
        const uint32_t stepsBefore = e.Scheduler().StepCount();
        e.Scheduler().RunEventLoop(&watch);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.Scheduler().ErrorState(), 0);
        EXPECT_LT(e.Scheduler().StepCount() - stepsBefore, 100u);
        EXPECT_EQ(log, "L");
        if (copyKept) {
            EXPECT_NE(err.find("socket " + std::to_string(goneNum) + " was closed while watched"), std::string::npos)
                << err;
            EXPECT_EQ(e.Scheduler().ReadHandlerData(goneNum), nullptr);
        }

        // The number comes back with a new socket, which is watched and served.
        CPipe next;
        if (next.r != goneNum) {
            ASSERT_EQ(dup3(next.r, goneNum, O_CLOEXEC), goneNum);
            close(next.r);
            next.r = goneNum;
        }
        e.Scheduler().EnableReadHandler(next.r, CWatched::ServedS, &wn);
        next.MakeReadable();
        log.clear();
        e.Scheduler().SingleStep();
        EXPECT_EQ(log, "N");
        if (copy >= 0) close(copy);
    }
}

// Descriptors without readiness to wait for: a regular file is always
// ready, as poll() has it; a descriptor that is not open is refused with a
// log line and no handler.
TEST(BasicTaskScheduler, RegularFilesAreAlwaysReadyAndClosedDescriptorsRefused)
{
    CEngine<> e;
    std::string log;
    CWatched wf{&log, 'F'}, wx{&log, 'X'};
    char path[] = "/tmp/scheduler-file-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    e.Scheduler().EnableReadHandler(file, CWatched::ServedS, &wf);
    e.Scheduler().SingleStep();
    e.Scheduler().SingleStep();
    EXPECT_EQ(log, "FF");
    e.Scheduler().DisableReadHandler(file);
    EXPECT_EQ(e.Scheduler().WatchedCount(), 0u);
    // A number well above any the capture below may take.
    const int closed = fcntl(file, F_DUPFD_CLOEXEC, 512);
    ASSERT_GE(closed, 512);
    close(closed);
    close(file);

    testing::internal::CaptureStderr();
    e.Scheduler().EnableReadHandler(closed, CWatched::ServedS, &wx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("socket " + std::to_string(closed) + " cannot be watched"), std::string::npos) << err;
    EXPECT_EQ(e.Scheduler().ReadHandlerData(closed), nullptr);
    EXPECT_EQ(e.Scheduler().WatchedCount(), 0u);
}

// Descriptor numbers are not limited by the size of a select() set: a
// process with a thousand connections still hears the next one.
TEST(BasicTaskScheduler, SocketNumbersBeyondASelectSetAreWatched)
{
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_cur <= FD_SETSIZE + 16) {
        struct rlimit raised = old;
        raised.rlim_cur = old.rlim_max < FD_SETSIZE + 64 ? old.rlim_max : FD_SETSIZE + 64;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    int big = fcntl(sv[0], F_DUPFD_CLOEXEC, FD_SETSIZE + 8);
    close(sv[0]);
    if (big < 0) {
        close(sv[1]);
        setrlimit(RLIMIT_NOFILE, &old);
        GTEST_SKIP() << "cannot open a descriptor numbered " << FD_SETSIZE + 8 << " or above here";
    }

    {
        CEngine<> e;
        std::string log;
        CPipe p;
        CWatched wb{&log, 'B'}, wp{&log, 'P'};
        e.Scheduler().EnableReadHandler(p.r, CWatched::ServedS, &wp);
        e.Scheduler().EnableReadHandler(big, CWatched::ServedS, &wb);
        EXPECT_EQ(e.Scheduler().ReadHandlerData(big), &wb);
        EXPECT_EQ(e.Scheduler().WatchedCount(), 2u);

        ASSERT_EQ(write(sv[1], "x", 1), 1);
        p.MakeReadable();
        EXPECT_EQ(Steps(e.Scheduler(), 4, log), "BPBP");

        // Room to write is seen on it as well.
        struct CWritable {
            int calls = 0;
            static void ReadyS(void* data, int) { ++static_cast<CWritable*>(data)->calls; }
        } writable;
        e.Scheduler().EnableWriteHandler(big, CWritable::ReadyS, &writable);
        e.Scheduler().SingleStep();
        EXPECT_EQ(writable.calls, 1);
        e.Scheduler().DisableWriteHandler(big);
        e.Scheduler().DisableReadHandler(big);
        EXPECT_EQ(e.Scheduler().ReadHandlerData(big), nullptr);
        EXPECT_EQ(e.Scheduler().WatchedCount(), 1u);
        EXPECT_EQ(Steps(e.Scheduler(), 2, log), "PP");
        EXPECT_EQ(e.Scheduler().ErrorState(), 0);
    }
    close(big);
    close(sv[1]);
    setrlimit(RLIMIT_NOFILE, &old);
}

// ---- delayed tasks, one per step, on a clock the test moves ----

namespace {

int g_nNullDataRuns = 0;
void CountNullDataS(void* data)
{
    EXPECT_EQ(data, nullptr);
    ++g_nNullDataRuns;
}

} // namespace

TEST_F(TimedTasks, DueTasksRunOnePerStepInDueOrder)
{
    CTaskLog c{&log, 'c'};
    Queue(100000, 100000);
    e.Scheduler().AddDelayedTask(50000, CTaskLog::RunS, &c);
    EXPECT_EQ(Step(), "");
    clock.Advance(0, 100000);
    EXPECT_EQ(Step(), "c");
    EXPECT_EQ(Step(), "ca");
    EXPECT_EQ(Step(), "cab");
    EXPECT_EQ(Step(), "cab");
}

TEST_F(TimedTasks, RemovingTheFirstTaskKeepsTheNextOnTime)
{
    DelayedTaskId first = e.Scheduler().AddDelayedTask(500000, CTaskLog::RunS, &a);
    DelayedTaskId second = e.Scheduler().AddDelayedTask(1000000, CTaskLog::RunS, &b);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    e.Scheduler().RemoveDelayedTask(first);
    EXPECT_EQ(first, 0u);

    clock.Advance(0, 999999);
    EXPECT_EQ(Step(), "");
    clock.Advance(0, 1);
    EXPECT_EQ(Step(), "b");

    // The token of a task that ran is simply not found; it is zeroed.
    e.Scheduler().RemoveDelayedTask(second);
    EXPECT_EQ(second, 0u);
}

TEST_F(TimedTasks, MoveDelayedTaskReplacesTheQueuedTask)
{
    DelayedTaskId id = e.Scheduler().AddDelayedTask(1000000, CTaskLog::RunS, &a);
    DelayedTaskId old = id;
    e.Scheduler().MoveDelayedTask(id, 2000000, CTaskLog::RunS, &b);
    EXPECT_NE(id, old);
    EXPECT_NE(id, 0u);
    clock.Advance(1, 0);
    EXPECT_EQ(Step(), "");
    clock.Advance(1, 0);
    EXPECT_EQ(Step(), "b");

    // A token that is not queued (0, or one that ran) just schedules anew.
    DelayedTaskId none = 0;
    e.Scheduler().MoveDelayedTask(none, -5, CTaskLog::RunS, &a);   // negative: due at once
    EXPECT_EQ(Step(), "ba");
}

// A task given null client data still runs (with null), so a caller that
// got a token never loses its task silently.
TEST(BasicTaskScheduler, TaskWithNullClientDataRuns)
{
    CManualClock clock;
    CEngine<CInstantScheduler> e;
    g_nNullDataRuns = 0;
    DelayedTaskId id = 0;
    e.Scheduler().MoveDelayedTask(id, 0, CountNullDataS, nullptr);
    EXPECT_NE(id, 0u);
    e.Scheduler().SingleStep();
    EXPECT_EQ(g_nNullDataRuns, 1);
    // A null procedure runs nothing and is dequeued all the same.
    e.Scheduler().AddDelayedTask(0, nullptr, &id);
    e.Scheduler().SingleStep();
    e.Scheduler().SingleStep();
    EXPECT_EQ(e.Scheduler().m_vTimeouts.back().tv_sec, 3);   // the queue is empty again
    EXPECT_EQ(g_nNullDataRuns, 1);
}

TEST(BasicTaskScheduler, SelectWaitsAtMostThreeSecondsPlusTheMicroseconds)
{
    CManualClock clock;
    CEngine<CInstantScheduler> e;
    auto& t = e.Scheduler().m_vTimeouts;

    e.Scheduler().SingleStep();   // a queue that has never held a task
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].tv_sec, 3);
    EXPECT_EQ(t[0].tv_usec, 999999);

    DelayedTaskId late = e.Scheduler().AddDelayedTask(10500000, nullptr, nullptr);
    e.Scheduler().SingleStep();
    EXPECT_EQ(t[1].tv_sec, 3);
    EXPECT_EQ(t[1].tv_usec, 500000);
    EXPECT_EQ(e.Scheduler().MsToNextTask(), 10500);
    e.Scheduler().RemoveDelayedTask(late);

    e.Scheduler().AddDelayedTask(200000, nullptr, nullptr);
    e.Scheduler().SingleStep();
    EXPECT_EQ(t[2].tv_sec, 0);
    EXPECT_EQ(t[2].tv_usec, 200000);
    EXPECT_EQ(e.Scheduler().MsToNextTask(), 200);
}

namespace {

struct CStopAfter {
    std::atomic<char>* watch;
    TaskScheduler* sched;
    int left;
    static void RunS(void* data)
    {
        auto* self = static_cast<CStopAfter*>(data);
        if (--self->left == 0)
            self->watch->store(1);
        else
            self->sched->AddDelayedTask(0, RunS, self);
    }
};

} // namespace

TEST(BasicTaskScheduler, HeartbeatCountsEveryStepUntilTheWatchVariableIsSet)
{
    CManualClock clock;
    CEngine<CInstantScheduler> e;
    std::atomic<int> heartbeat{0};
    std::atomic<char> watch{0};
    e.Scheduler().SetHeartbeat(&heartbeat);
    CStopAfter stop{&watch, &e.Scheduler(), 5};
    e.Scheduler().AddDelayedTask(0, CStopAfter::RunS, &stop);

    e.Scheduler().RunEventLoop(&watch);
    EXPECT_EQ(e.Scheduler().StepCount(), 5u);
    EXPECT_EQ(heartbeat.load(), 5);
    EXPECT_EQ(e.Scheduler().m_vTimeouts.size(), 5u);

    // Already set: no step at all.
    e.Scheduler().RunEventLoop(&watch);
    EXPECT_EQ(e.Scheduler().StepCount(), 5u);
    EXPECT_EQ(heartbeat.load(), 5);
    EXPECT_EQ(e.Scheduler().m_vTimeouts.size(), 5u);
}

TEST_F(TimedTasks, SelectFailureEndsTheLoopForGood)
{
    e.Scheduler().AddDelayedTask(0, CTaskLog::RunS, &a);
    e.Scheduler().m_nFailErrno = EINVAL;

    testing::internal::CaptureStderr();
    e.Scheduler().RunEventLoop(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("\t[BasicTaskScheduler:SingleStep] select() fails, errno: 22, err: ") +
                       strerror(EINVAL) + "\n");
    EXPECT_EQ(e.Scheduler().ErrorState(), -1);
    EXPECT_EQ(e.Scheduler().StepCount(), 1u);
    EXPECT_EQ(log, "");   // no task in the failed step

    // The state stays: every later loop returns after one step.
    e.Scheduler().m_nFailErrno = 0;
    std::atomic<char> watch{0};
    e.Scheduler().RunEventLoop(&watch);
    EXPECT_EQ(e.Scheduler().StepCount(), 2u);
    EXPECT_EQ(e.Scheduler().ErrorState(), -1);
}

TEST_F(TimedTasks, InterruptedSelectStillRunsTheDueTask)
{
    e.Scheduler().AddDelayedTask(0, CTaskLog::RunS, &a);
    e.Scheduler().m_nFailErrno = EINTR;
    e.Scheduler().SingleStep();
    EXPECT_EQ(log, "a");
    EXPECT_EQ(e.Scheduler().ErrorState(), 0);
}

TEST(BasicTaskScheduler, QueuedTasksGoWithTheScheduler)
{
    CManualClock clock;
    std::string log;
    CTaskLog t{&log, 't'};
    {
        CEngine<CInstantScheduler> e;
        e.Scheduler().AddDelayedTask(1000000, CTaskLog::RunS, &t);
    }
    EXPECT_EQ(log, "");   // freed unrun (the leak checker would see them otherwise)
}

// ---- calls posted from other threads ----

TEST(PostedCalls, RunOnTheLoopThreadInOrderAndRunCallWaits)
{
    CEngine<> e;
    std::atomic<char> watch{0};
    std::thread::id loopId;
    std::thread loop([&] {
        loopId = std::this_thread::get_id();
        e.Scheduler().RunEventLoop(&watch);
    });

    std::vector<int> order;   // touched only on the loop thread
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ(e.Scheduler().PostCall([&order, t, i] { order.push_back(t * 1000 + i); }), 0);
        });
    for (auto& p : posters) p.join();
    // Until the loop runs, RunCall runs its call at once on its caller's
    // thread: it is judged once the loop has taken a posted call.
    std::atomic<bool> running{false};
    ASSERT_EQ(e.Scheduler().PostCall([&running] { running = true; }), 0);
    while (!running) std::this_thread::yield();

    // RunCall returns only after its call ran on the loop thread, and every
    // call posted before it has run by then.
    std::thread::id ranOn;
    size_t seen = 0;
    ASSERT_EQ(e.Scheduler().RunCall([&] {
        ranOn = std::this_thread::get_id();
        seen = order.size();
    }),
              0);
    EXPECT_EQ(ranOn, loopId);
    EXPECT_EQ(seen, 400u);
    // Each poster's calls keep their order.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int v : order)
            if (v / 1000 == t) {
                EXPECT_GT(v, last);
                last = v;
            }
    }

    e.Scheduler().RunCall([&] { watch = 1; });
    loop.join();
}

TEST(PostedCalls, WithoutARunningLoopRunCallRunsAtOnceAndStopDrainsTheQueue)
{
    CEngine<> e;
    bool ran = false;
    EXPECT_EQ(e.Scheduler().RunCall([&] { ran = true; }), 0);
    EXPECT_TRUE(ran);

    // Posted while no loop runs: the next step runs it.
    int count = 0;
    e.Scheduler().PostCall([&] { ++count; });
    e.Scheduler().SingleStep();
    EXPECT_EQ(count, 1);

    // Posted just before the watch stops the loop: still run on the way out.
    std::atomic<char> watch{0};
    e.Scheduler().PostCall([&] {
        watch = 1;
        e.Scheduler().PostCall([&] { ++count; });
    });
    e.Scheduler().RunEventLoop(&watch);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(e.Scheduler().PostCall(nullptr) == 0);
}

// ---- write handlers ----

TEST(WriteHandlers, RunWhileTheSocketHasRoomAndStopWhenDisabled)
{
    CEngine<> e;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    char block[4096] = {};
    while (write(sv[0], block, sizeof(block)) > 0) {
    }

    struct CWriter {
        BasicTaskScheduler* sched;
        int sock;
        int calls = 0;
        static void ReadyS(void* data, int condition)
        {
            auto* self = static_cast<CWriter*>(data);
            EXPECT_EQ(condition, SOCKET_WRITABLE);
            if (++self->calls == 2) self->sched->DisableWriteHandler(self->sock);
        }
    } writer{&e.Scheduler(), sv[0]};
    e.Scheduler().EnableWriteHandler(sv[0], CWriter::ReadyS, &writer);

    // Full: nothing runs (the step waits only for its time-out, kept short
    // by a due task).
    e.Scheduler().AddDelayedTask(0, [](void*) {}, nullptr);
    e.Scheduler().SingleStep();
    EXPECT_EQ(writer.calls, 0);

    // Drained: the handler runs each step until it disables itself.
    while (read(sv[1], block, sizeof(block)) > 0) {
    }
    for (int i = 0; i < 4; ++i) {
        e.Scheduler().AddDelayedTask(0, [](void*) {}, nullptr);
        e.Scheduler().SingleStep();
    }
    EXPECT_EQ(writer.calls, 2);
    close(sv[0]);
    close(sv[1]);
}
