#include "BasicMsgThr.h"
#include "DatagramPeer.h"
#include "ProgramLifecycle.h"
#include "TestRoot.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// An endpoint bound in the test's working directory, run on a thread of its own.
class CLoopThr : public CBasicMsgThr {
public:
    int Initialize(const char* id, int mode) override
    {
        if (InitMsgSvr(id, mode) != 0) return -1;
        AddListener();
        return 0;
    }
    // Bound as "Thr", watched by the lifecycle, running.
    bool StartWatched(CProgramLifecycle& life)
    {
        if (Initialize("Thr", 1) != 0) return false;
        life.Watch(this);
        return StartThread(1) == 0;
    }
};

void SendExitLoop(const char* to)
{
    CDatagramPeer peer;
    MsgHeader h;
    memset(&h, 0, sizeof(h));
    memcpy(h.sender, "Tst", 3);
    h.id = MSG_ExitLoop;
    peer.SendTo(to, &h, sizeof(h));
}

struct StopCase {
    const char* name;
    int signal;   // 0: a stop message calls RequestStop
};

} // namespace

// A signal or a stop message ends the loop that main runs, and Exit says how.
TEST(ProgramLifecycle, SignalsAndStopMessagesEndTheLoopMainRuns)
{
    const StopCase cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"stop message", 0}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestRoot root;
        root.MakeDirs("/tmp");
        CProgramLifecycle life("Lifetest");
        EXPECT_EQ(root.ReadFile("/tmp/Lifetest.pid"), std::to_string(getpid()));

        CBasicMsgSvr loop;
        ASSERT_EQ(loop.InitMsgSvr("Tst", 1), 0);
        loop.AddListener();
        life.EndOnStop(&loop);
        // From another thread, as a signal or a handler on another thread would.
        std::thread stopper([&] {
            if (c.signal)
                kill(getpid(), c.signal);
            else
                CProgramLifecycle::RequestStop();
        });
        EXPECT_EQ(loop.MsgLoop(), 0);
        stopper.join();

        EXPECT_TRUE(CProgramLifecycle::IsStopRequested());
        EXPECT_EQ(CProgramLifecycle::Signal(), c.signal);
        testing::internal::CaptureStderr();
        EXPECT_EQ(life.Exit(CProgramLifecycle::EXIT_OK), 0);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, c.signal ? std::string("Lifetest: stopped on ") + c.name + ", exit status 0\n"
                                 : std::string("Lifetest: stopped, exit status 0\n"));
    }
}

TEST(ProgramLifecycle, AStopBeforeTheLoopIsHandedOverStillEndsIt)
{
    CTestRoot root;
    CProgramLifecycle life("Lifetest");
    raise(SIGTERM);   // during start-up, before the loop exists
    CBasicMsgSvr loop;
    ASSERT_EQ(loop.InitMsgSvr("Tst", 1), 0);
    loop.AddListener();
    life.EndOnStop(&loop);
    EXPECT_FALSE(loop.IsRunning());
    EXPECT_EQ(loop.MsgLoop(), 0);
    EXPECT_EQ(loop.GetPassCount(), 0u);
}

// A loop that main's block has already destroyed is not touched by a stop
// that comes later (signals still arrive during the ordered shutdown).
TEST(ProgramLifecycle, AStopAfterTheLoopIsGoneTouchesNothing)
{
    CTestRoot root;
    CProgramLifecycle life("Lifetest");
    {
        auto loop = std::make_unique<CBasicMsgSvr>();
        ASSERT_EQ(loop->InitMsgSvr("Tst", 1), 0);
        life.EndOnStop(loop.get());
    }
    // The sanitizers' build reports a write into the freed loop.
    raise(SIGTERM);
    EXPECT_TRUE(CProgramLifecycle::IsStopRequested());
}

// Message 7 ends a watched thread's loop: main's wait ends, so the process
// does not run on deaf; nothing else is asked to stop.
TEST(ProgramLifecycle, AnEndedLoopEndsTheWaitOfMain)
{
    CTestRoot root;
    CProgramLifecycle life("Lifetest");
    CLoopThr thr;
    ASSERT_TRUE(thr.StartWatched(life));
    EXPECT_FALSE(life.IsEnding());
    SendExitLoop("Thr");
    life.WaitForStop();
    EXPECT_TRUE(life.IsEnding());
    EXPECT_FALSE(CProgramLifecycle::IsStopRequested());
    EXPECT_EQ(thr.JoinThread(), 0);
}

// A signal wakes main's wait but leaves a watched loop running: main stops
// its threads itself, in its own order.
TEST(ProgramLifecycle, ASignalWakesMainAndLeavesWatchedLoopsToIt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        CTestRoot root;
        CProgramLifecycle life("Lifetest");
        CLoopThr thr;
        ASSERT_TRUE(thr.StartWatched(life));
        std::thread stopper([&] { kill(getpid(), sig); });
        life.WaitForStop();
        stopper.join();
        EXPECT_EQ(CProgramLifecycle::Signal(), sig);
        EXPECT_TRUE(thr.IsRunning());
        thr.ExitLoop();
        EXPECT_EQ(thr.JoinThread(), 0);
    }
}

TEST(ProgramLifecycle, MainsOwnStopConditionEndsTheWait)
{
    CTestRoot root;
    CProgramLifecycle life("Lifetest");
    std::atomic<int> stop(0);
    std::thread setter([&] { stop.store(1); });
    life.WaitForStop([&] { return stop.load() != 0; });
    setter.join();
    EXPECT_FALSE(life.IsEnding());
    testing::internal::CaptureStderr();
    EXPECT_EQ(life.Exit(CProgramLifecycle::EXIT_START_FAILED), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Lifetest: stopped, exit status 1\n");
}

// Each lifecycle starts clean: what an earlier one recorded is gone, and
// after it the signals have their default action again.
TEST(ProgramLifecycle, ALifecycleStartsCleanAndRestoresTheSignals)
{
    CTestRoot root;
    {
        CProgramLifecycle life("Lifetest");
        CProgramLifecycle::RequestStop();
    }
    struct sigaction sa;
    sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    CProgramLifecycle life("Lifetest");
    EXPECT_FALSE(CProgramLifecycle::IsStopRequested());
    EXPECT_EQ(CProgramLifecycle::Signal(), 0);
}
