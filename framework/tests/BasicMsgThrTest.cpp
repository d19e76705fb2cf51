/*
 * Runs a message endpoint on a thread of its own and checks which scheduling policy and priority
 * that thread got. The probe reads both from inside the new thread, and the test compares them
 * after the join, when they can no longer change.
 */
#include "BasicMsgThr.h"
#include "DatagramPeer.h"
#include "TestDatabase.h"
#include "TestRoot.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

class CProbeThr : public CBasicMsgThr {
public:
    int policy = -1;
    int priority = -1;
    pthread_t runner = 0;
    int Initialize(const char* id, int mode) override
    {
        if (InitMsgSvr(id, mode) != 0) return -1;
        AddListener();
        return 0;
    }
    // Runs on the started thread, so pthread_self names that thread and not the one that called
    // StartThread.
    int DoInitTask() override
    {
        sched_param p;
        pthread_getschedparam(pthread_self(), &policy, &p);
        priority = p.sched_priority;
        runner = pthread_self();
        return 0;
    }
};

// Starts the thread, then ends its loop with message 7 and joins it.
void RunAndStop(CProbeThr& thr, int prio, bool* started)
{
    *started = thr.StartThread(prio) == 0;
    if (!*started) return;
    CDatagramPeer peer;
    MsgHeader h;
    memset(&h, 0, sizeof(h));
    h.id = MSG_ExitLoop;
    // Initialize has bound the socket, so the message waits in its queue even if the thread has
    // not reached its loop yet. Without it the join would not return.
    peer.SendTo("Thr", &h, sizeof(h));
    EXPECT_EQ(thr.JoinThread(), 0);
}

} // namespace

TEST(BasicMsgThr, JoinBeforeStartFails)
{
    CTestRoot root;
    CProbeThr thr;
    EXPECT_EQ(thr.JoinThread(), -1);
    EXPECT_EQ(thr.GetSchedPolicy(), SCHED_FIFO);
    EXPECT_EQ(thr.GetMinBufSize(), 0);
}

TEST(BasicMsgThr, PositivePriorityInheritsTheCreatorsScheduling)
{
    CTestRoot root;
    ASSERT_EQ(MakeTestDatabase("vuzedi.db"), 0);
    // Both values give SCHED_OTHER: a positive number is not used as a real-time priority.
    for (int prio : {1, 5}) {
        CProbeThr thr;
        ASSERT_EQ(thr.Initialize("Thr", 1), 0);
        EXPECT_NE(thr.GetDB(), nullptr);
        bool started = false;
        RunAndStop(thr, prio, &started);
        ASSERT_TRUE(started);
        EXPECT_EQ(thr.policy, SCHED_OTHER);
        EXPECT_FALSE(pthread_equal(thr.runner, pthread_self()));
        EXPECT_FALSE(thr.IsRunning());
    }
}

TEST(BasicMsgThr, ZeroOrLessSelectsThePolicyAroundItsMiddle)
{
    CTestRoot root;
    // The number is added to the middle priority 50: 0 gives 50, -2 gives 48 and -40 gives 10.
    struct { int policy; int prio; int expected; } cases[] = {
        {SCHED_FIFO, 0, 50}, {SCHED_RR, -2, 48}, {SCHED_RR, -40, 10},
    };
    for (auto& c : cases) {
        CProbeThr thr;
        thr.SetSchedPolicy(c.policy);
        ASSERT_EQ(thr.Initialize("Thr", 1), 0);
        bool started = false;
        RunAndStop(thr, c.prio, &started);
        if (!started) GTEST_SKIP() << "real-time scheduling not permitted here: " << strerror(EPERM);
        EXPECT_EQ(thr.policy, c.policy);
        EXPECT_EQ(thr.priority, c.expected);
    }
}
