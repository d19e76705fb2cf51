/*
 * Run the current test again in a child under unshare, and prepare network interfaces there. The
 * parent probes whether the namespace can be made, then starts its own executable filtered to the
 * one test. An environment variable marks the child: Inside reads it, and without it the child
 * would start a further child instead of running the body.
 */
#include "TestNamespace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const char kInsideVar[] = "ORVIX_TEST_IN_NAMESPACE";

// Runs argv (searched on PATH) and waits; its exit status, or -1.
int RunWait(const std::vector<std::string>& args, bool quiet = false)
{
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn is
    // done.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // An exit status is 0 to 255, so -1 for a child ended by a signal cannot be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// unshare with the flags; unprivileged users map themselves to root in a
// user namespace of their own.
std::vector<std::string> UnshareArgs(const char* flags)
{
    std::vector<std::string> args = {"unshare"};
    if (geteuid() != 0) args.push_back("-r");
    args.push_back(flags);
    return args;
}

} // namespace

bool CTestNamespace::Inside()
{
    const char* v = getenv(kInsideVar);
    return v && *v == '1';
}

int CTestNamespace::RunCurrentTest(const char* flags)
{
    std::vector<std::string> probe = UnshareArgs(flags);
    probe.push_back("true");
    // A harmless command goes first because a failing unshare and a failing test would both show
    // only as a nonzero status.
    if (RunWait(probe, true) != 0) return UNAVAILABLE;

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return -1;
    // readlink adds no terminator; the size passed to it left room for this one.
    self[n] = '\0';
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return -1;

    std::vector<std::string> args = UnshareArgs(flags);
    args.push_back(self);
    args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    // The child inherits the variable through environ. It is unset afterwards, or later tests in
    // this process would take themselves to be inside.
    setenv(kInsideVar, "1", 1);
    int status = RunWait(args);
    unsetenv(kInsideVar);
    return status;
}

int CTestNamespace::AddEth0()
{
    if (RunWait({"ip", "link", "set", "lo", "up"}) != 0) return -1;
    // The dummy attempt is quiet because its failure just leads to the veth pair.
    if (RunWait({"ip", "link", "add", "eth0", "type", "dummy"}, true) != 0 &&
        RunWait({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peth0"}) != 0)
        return -1;
    if (RunWait({"ip", "link", "set", "eth0", "up"}) != 0) return -1;
    // With a dummy there is no peth0, so this may fail and its status is ignored.
    RunWait({"ip", "link", "set", "peth0", "up"}, true);
    return 0;
}
