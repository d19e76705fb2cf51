// The launcher's supervisor, run alone under a wall clock of its own that
// the test sets back or forward during a restart pause, as NTP or a user
// sets the camera's clock: the pause lasts what the supervisor says.
#include "TestRoot.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool WaitFor(const std::function<bool()>& done, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        usleep(50000);
    }
    return done();
}

// The supervisor and one program that ends at its first start and runs on
// at the next. The program notes the monotonic time (in seconds since the
// machine booted) as it begins each time, so that its two notes hold the
// whole pause between them. The supervisor waits for the test's word after
// the end.
const char kScript[] = R"sh(set -euo pipefail
work=$PWD logs=$PWD lock_fds=()
source "$1/sim/supervisor.sh"
start Prog file sh -c 'read -r up _ </proc/uptime; [ -e began ] && { echo "$up" >again; exec sleep 600; }; echo "$up" >began; exit 3'
until [ -n "${due[0]}" ]; do supervise_turn; done
until [ -e stepped ]; do sleep 0.05; done
until [ -z "${due[0]}" ]; do supervise_turn; done
kill "${pids[0]}"
)sh";

} // namespace

TEST(Supervisor, ARestartPauseLastsWhatItSaysWhenTheWallClockIsSet)
{
    for (long step : {-3600L, 3600L}) {
        SCOPED_TRACE("wall clock moved by " + std::to_string(step) + " s");
        CTestRoot root;
        const std::string dir = root.Root();
        root.WriteFile("/supervise.sh", kScript);
        root.WriteFile("/shift", "0\n");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("LD_PRELOAD", WALL_CLOCK_SHIFT_LIB, 1);
            setenv("WALL_CLOCK_SHIFT_FILE", (dir + "/shift").c_str(), 1);
            setenv("ORVIX_RESTART_PAUSE_MS", "5000", 1);
            execlp("bash", "bash", "supervise.sh", ORVIX_SOURCE_DIR, (char*)nullptr);
            _exit(127);
        }
        struct Reap {
            pid_t pid;
            ~Reap()
            {
                if (pid <= 0) return;
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } reap{pid};
        auto said = [&] { return root.ReadFile("/out"); };
        ASSERT_TRUE(WaitFor(
            [&] { return said().find("Prog ended (status 3); starting it again in 5 s") != std::string::npos; }, 120))
            << said();
        // Only the supervisor's clock moves: the test's and the machine's stay.
        root.WriteFile("/shift.new", std::to_string(step) + "\n");
        ASSERT_EQ(rename((dir + "/shift.new").c_str(), (dir + "/shift").c_str()), 0);
        root.WriteFile("/stepped", "");
        // Set back, a pause timed on the wall clock would last an hour more;
        // set forward, it would end at once.
        ASSERT_TRUE(WaitFor(
            [&] {
                return !root.ReadFile("/again").empty() &&
                       said().find("\nProg started again\n") != std::string::npos;
            },
            120))
            << said();
        EXPECT_GE(atof(root.ReadFile("/again").c_str()) - atof(root.ReadFile("/began").c_str()), 5.0) << said();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        reap.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said();
    }
}
