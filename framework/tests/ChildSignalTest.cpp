/*
 * Starts real child processes and checks which process numbers may be signalled: a direct child
 * until it has been waited for, and a grandchild only through the descendant call. The wait status
 * then shows whether the signal really arrived.
 */
#include "ChildSignal.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only the parent returns from here; the child pauses until a signal ends it.
pid_t Sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

} // namespace

// Signal 0 only probes: were the guard missing, kill(-1, 0) and kill(0, 0)
// would succeed, and nothing on the machine is touched either way.
TEST(ChildSignal, RefusesWhatThisProcessDidNotStart)
{
    for (pid_t pid : {(pid_t)-1, (pid_t)0, getppid(), getpid(), (pid_t)1}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(CChildSignal::Child(pid, 0), -1);
    }
    for (pid_t pid : {(pid_t)-1, (pid_t)0, getppid(), (pid_t)1}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(CChildSignal::Descendant(pid, 0), -1);
    }
}

TEST(ChildSignal, SignalsARunningChildAndNotOneAlreadyWaitedFor)
{
    pid_t pid = Sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(CChildSignal::Child(pid, SIGTERM), 0);
    int status = 0;
    // Waiting releases the process number, so the same call that succeeded above has to fail
    // afterwards.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Its number is free now and may name another process.
    EXPECT_EQ(CChildSignal::Child(pid, 0), -1);
}

TEST(ChildSignal, AnEndedChildNotYetWaitedForMayStillBeSignalled)
{
    pid_t pid = fork();
    if (pid == 0) _exit(3);
    ASSERT_GT(pid, 0);
    siginfo_t info = {};
    // WNOWAIT reports the end but leaves the child to be waited for, so its number stays reserved.
    // SIGKILL then changes nothing, and the exit status is still 3.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(CChildSignal::Child(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST(ChildSignal, SignalsAGrandchild)
{
    // The test knows only its own child's number; the pipe brings it the grandchild's.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        pid_t grandchild = Sleeper();
        if (write(fds[1], &grandchild, sizeof(grandchild)) != (ssize_t)sizeof(grandchild)) _exit(1);
        int status = 0;
        waitpid(grandchild, &status, 0);
        // Only the child can wait for the grandchild, so it passes on the result as its exit
        // status: 0 when SIGTERM ended it.
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    close(fds[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(read(fds[0], &grandchild, sizeof(grandchild)), (ssize_t)sizeof(grandchild));
    close(fds[0]);
    EXPECT_EQ(CChildSignal::Child(grandchild, 0), -1);   // not a child of this process
    EXPECT_EQ(CChildSignal::Descendant(grandchild, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
