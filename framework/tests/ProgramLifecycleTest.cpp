#include "BasicMsgThr.h"
#include "DatagramPeer.h"
#include "ProgramLifecycle.h"
#include "Sqlite3Wrap.h"
#include "TestDatabase.h"
#include "TestRoot.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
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

namespace {

// This process's standard error goes to a file while the object lives.
class CStderrFile {
public:
    explicit CStderrFile(const std::string& path) : m_strPath(path), m_nSaved(dup(STDERR_FILENO))
    {
        fflush(stderr);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    ~CStderrFile()
    {
        fflush(stderr);
        dup2(m_nSaved, STDERR_FILENO);
        close(m_nSaved);
    }
    std::string Text() const
    {
        std::ifstream f(m_strPath);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Waits until the text has been written; a minute at most, for a busy machine.
    bool WaitFor(const std::string& text) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (Text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::string m_strPath;
    int m_nSaved;
};

// A setting the start reads, through a connection with the busy policy.
int ReadSetting(std::string* value)
{
    CSASqlite3Wrap q;
    q.SetSQL("select Value from SpecialFeature where Key='StartTest'");
    if (q.GetTable(q.GetDB()) != 0 || q.Rows() < 1 || !q.Cell(0, 0)) return -1;
    *value = q.Cell(0, 0);
    return 0;
}

struct DatabaseStartCase {
    const char* name;
    bool heldBefore;    // another process holds the database before the start
    bool heldInStart;   // another process takes it while the first start reads
    bool stopWaiting;   // a stop while the start waits
    bool stopInStart;   // a stop while the first start reads
    bool keepsDefault;  // the start goes on without the setting when its read fails
    bool missing;       // the database lacks the setting
    int result;
    int starts;
    int undos;
};

} // namespace

// A start that meets a database another process holds waits until it can
// read it, says once what it waits for, and then starts with the settings
// read; a start whose read gave up is taken back and run again, even when it
// went on without the setting; a stop ends the wait, or the read, at once;
// a failure that is not the lock ends the start as before.
TEST(ProgramLifecycle, AStartWaitsForADatabaseAnotherProcessHolds)
{
    const DatabaseStartCase cases[] = {
        {"held before the start", true, false, false, false, false, false, CProgramLifecycle::STARTED, 1, 0},
        {"taken while the start reads", false, true, false, false, false, false, CProgramLifecycle::STARTED, 2,
         1},
        {"taken while a start that keeps defaults reads", false, true, false, false, true, false,
         CProgramLifecycle::STARTED, 2, 1},
        {"a stop while waiting", true, false, true, false, false, false, CProgramLifecycle::START_STOPPED, 0, 0},
        {"a stop while the start reads", false, true, false, true, false, false,
         CProgramLifecycle::START_STOPPED, 1, 1},
        {"a missing setting", false, false, false, false, false, true, -1, 1, 0},
    };
    const char kWaiting[] = "Lifetest: waiting for the database vuzedi.db, which another process holds, to read its "
                            "settings\n";
    for (const DatabaseStartCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestRoot root;
        ASSERT_EQ(MakeTestDatabase("vuzedi.db", true,
                                   c.missing ? "" : "insert into SpecialFeature values ('StartTest', 'read');"),
                  0);
        CStderrFile err(root.Dir() + "/stderr.txt");
        CProgramLifecycle life("Lifetest", false);
        std::unique_ptr<CLockHolder> lock;
        if (c.heldBefore) {
            lock.reset(new CLockHolder(CLockHolder::UNTIL_RELEASED));
            ASSERT_TRUE(lock->Held());
        }
        int starts = 0, undos = 0, result = 0;
        std::string value;
        std::thread main([&] {
            result = life.StartWithDatabase(
                CSqlite3::CONFIG_DB,
                [&] {
                    if (++starts == 1 && c.heldInStart) {
                        lock.reset(new CLockHolder(CLockHolder::UNTIL_RELEASED));
                        if (c.stopInStart) CProgramLifecycle::RequestStop();
                    }
                    const int rc = ReadSetting(&value);
                    return c.keepsDefault ? 0 : rc;
                },
                [&] { ++undos; });
        });
        if (c.heldBefore || (c.heldInStart && !c.stopInStart)) {
            const bool waited = err.WaitFor(kWaiting);
            EXPECT_TRUE(waited) << err.Text();
            if (c.stopWaiting) CProgramLifecycle::RequestStop();
            else lock->Release();
        }
        main.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(undos, c.undos);
        const std::string said = err.Text();
        if (c.result == CProgramLifecycle::STARTED) {
            EXPECT_EQ(value, "read");
            EXPECT_NE(said.find("Lifetest: the database vuzedi.db can be read: started\n"), std::string::npos) << said;
        }
        // One line for the whole wait, however often it looks again.
        const size_t first = said.find(kWaiting);
        EXPECT_EQ(first == std::string::npos ? 0 : 1 + (said.find(kWaiting, first + 1) != std::string::npos),
                  c.heldBefore || (c.heldInStart && !c.stopInStart) ? 1 : 0)
            << said;
        lock.reset();
    }
}
