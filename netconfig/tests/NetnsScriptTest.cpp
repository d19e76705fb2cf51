// The script that runs Switchboard for the simulated camera: a network
// namespace of its own, or a visible refusal. The test itself runs in a
// namespace of its own too, so that nothing can reach the machine's network.

#include "Messages.h"
#include "ChildSignal.h"
#include "DatagramPeer.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "SwitchboardHarness.h"
#include "TestRoot.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

const std::string kScript = std::string(ORVIX_NETPROGRAMS_DIR) + "/switchboard-netns.sh";

// Starts the script with its output in the file; its pid.
pid_t StartScript(const std::string& root, const std::string& dir, const std::string& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above: stderr then joins the same file, and a refusal written there can
    // be read by the test.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const char* argv[] = {"sh", kScript.c_str(), SWITCHBOARD_BIN, root.c_str(), dir.c_str(), nullptr};
    pid_t pid = -1;
    // The child gets the environment as it is at this call, which is how a changed PATH reaches
    // the script. posix_spawnp returns an error number on failure, and the caller then sees -1.
    if (posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Gives the exit code, -1 when a signal ended the process, or -2 when it is still running at the
// timeout. It polls, because waitpid itself has no time limit.
int WaitStatus(pid_t pid, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Looks for the words from byte 12 of each datagram on. Datagrams that do not match are consumed,
// so successive calls must ask for texts in the order they are sent.
bool WaitLogText(CDatagramPeer& log, const std::string& words, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<unsigned char> m = log.Receive(200);
        if (m.size() > 12 && std::string((const char*)m.data() + 12).find(words) != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(SwitchboardNetns, RunsInANamespaceOfItsOwnAndStopsOnSignal)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    CTestRoot root;
    ASSERT_EQ(system("ip link set lo up"), 0);
    ASSERT_EQ(MakeTestDatabase(root.Dir() + "/vuzedi.db", true), 0);
    // The log endpoint is taken before the script starts, so that the first messages find a
    // receiver.
    CDatagramPeer log(EP_LOG);
    std::string output = root.Dir() + "/script.out";
    pid_t script = StartScript(root.Root(), root.Dir(), output);
    ASSERT_GT(script, 0);
    bool started = WaitLogText(log, "Network Process Start.", 30000);
    // Read before the assertion, so that a failed start shows what the script printed. The file
    // lies beside the root directory, hence the "..".
    std::string said = root.ReadFile("/../script.out");
    ASSERT_TRUE(started) << said;

    // Its addressing happened in its own namespace, not in this one.
    EXPECT_EQ(CommandOutput("ip -br addr").find("192.168.0.100"), std::string::npos);
    EXPECT_NE(root.StandInLog("ifconfig").find("eth0\037add\037fe80:"), std::string::npos);
    struct stat st;
    EXPECT_EQ(stat((root.Dir() + "/Net").c_str(), &st), 0);

    CChildSignal::Child(script, SIGTERM);
    // An exit code of 0 shows that the script handled SIGTERM; had the signal killed it, this
    // would be -1.
    EXPECT_EQ(WaitStatus(script, 20000), 0);
    // Net exists while Switchboard runs and must be gone once the script has ended.
    EXPECT_NE(stat((root.Dir() + "/Net").c_str(), &st), 0);
}

TEST(SwitchboardNetns, WithoutANamespaceSwitchboardIsNotStarted)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    CTestRoot root;
    ASSERT_EQ(MakeTestDatabase(root.Dir() + "/vuzedi.db", true), 0);
    // An unshare that cannot make namespaces, as for a user without privilege.
    std::string fakeBin = root.Dir() + "/fakebin";
    mkdir(fakeBin.c_str(), 0755);
    std::string fake = fakeBin + "/unshare";
    FILE* f = fopen(fake.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n", f);
    fclose(f);
    // fopen creates the file without execute permission, and the PATH search would pass over it.
    chmod(fake.c_str(), 0755);
    // The directory goes in front, so this unshare is found before the system's, while sh and the
    // other programs are still found behind it.
    std::string path = fakeBin + ":" + getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string oldPath = getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    CDatagramPeer log(EP_LOG);
    std::string output = root.Dir() + "/script.out";
    pid_t script = StartScript(root.Root(), root.Dir(), output);
    // The child already has its own environment. PATH is restored before the assertion, which
    // could leave the test early.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_GT(script, 0);
    // The script's own code for a refusal, distinct from the 1 with which the fake unshare exits.
    EXPECT_EQ(WaitStatus(script, 10000), 2);
    EXPECT_NE(root.ReadFile("/../script.out").find("Switchboard is not started"), std::string::npos);
    // Neither a log message nor, below, a Net entry: nothing of Switchboard has run.
    EXPECT_TRUE(log.Receive(300).empty());
    struct stat st;
    EXPECT_NE(stat((root.Dir() + "/Net").c_str(), &st), 0);
}
