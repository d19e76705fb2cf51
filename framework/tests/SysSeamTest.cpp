#include "SysClock.h"
#include "SysExec.h"
#include "SysPath.h"
#include "TestRoot.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(SysPath, AbsolutePathsGoUnderTheRootRelativeOnesStay)
{
    CTestRoot root;
    EXPECT_EQ(std::string(CSysPath("/tmp/Str.pid")), root.Root() + "/tmp/Str.pid");
    EXPECT_STREQ(CSysPath("vuzedi.db"), "vuzedi.db");
    EXPECT_STREQ(CSysPath("Str"), "Str");

    // A file written through the seam lands under the root, nowhere else.
    int fd = open(CSysPath("/tmp/seam-check"), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(access((root.Root() + "/tmp/seam-check").c_str(), F_OK), 0);
}

TEST(SysPath, WithoutRootThePathStandsAsWritten)
{
    unsetenv("ORVIX_ROOT");
    EXPECT_STREQ(CSysPath("/dev/arm9_map_public"), "/dev/arm9_map_public");
    // An empty ORVIX_ROOT counts as no root, just like an unset one.
    setenv("ORVIX_ROOT", "", 1);
    EXPECT_STREQ(CSysPath("/etc/resolv.conf"), "/etc/resolv.conf");
    unsetenv("ORVIX_ROOT");
}

TEST(SysExec, RunsOnlyStandInsUnderTheRootWithArgumentsKeptWhole)
{
    CTestRoot root;
    root.AddStandIn("ifconfig", 3);
    // A value with shell metacharacters stays one argument and runs nothing.
    const char* argv[] = {"/sbin/ifconfig", "eth0", "1.2.3.4; touch /tmp/pwned", "$(id)", nullptr};
    EXPECT_EQ(CSysExec::Run(argv), 3);
    // The log ends each argument with the byte 0x1f and each call with a newline, and omits the
    // program name. The literal is split after the first \x1f because the digit 1 that follows
    // would otherwise be read as part of the escape.
    EXPECT_EQ(root.StandInLog("ifconfig"), "eth0\x1f" "1.2.3.4; touch /tmp/pwned\x1f$(id)\x1f\n");
    EXPECT_NE(access((root.Root() + "/tmp/pwned").c_str(), F_OK), 0);

    // A program without a stand-in fails like a missing program, even when
    // the machine has one of that name.
    const char* sh[] = {"sh", "-c", "exit 0", nullptr};
    // The machine's own sh would have returned 0, so -1 shows it was not run.
    EXPECT_EQ(CSysExec::Run(sh), -1);
    EXPECT_EQ(CSysExec::Spawn(sh), -1);
    const char* none[] = {nullptr};
    EXPECT_EQ(CSysExec::Run(none), -1);
}

TEST(SysExec, CapturesOutputAndSpawnsWithoutWaiting)
{
    CTestRoot root;
    root.AddStandIn("ps", 0, "  1 init\\n 42 Broadcaster\\n");
    const char* ps[] = {"ps", nullptr};
    std::string out;
    EXPECT_EQ(CSysExec::RunOutput(ps, &out), 0);
    EXPECT_EQ(out, "  1 init\n 42 Broadcaster\n");

    root.AddStandIn("snmpd");
    const char* snmpd[] = {"snmpd", "-c", "/etc/snmpd.conf", nullptr};
    pid_t pid = CSysExec::Spawn(snmpd);
    ASSERT_GT(pid, 0);
    int status = 0;
    // Spawn leaves the child to its caller, and waiting here also makes sure the log is written
    // before it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(root.StandInLog("snmpd"), "-c\x1f/etc/snmpd.conf\x1f\n");
}

TEST(SysExec, GivesAFileUnderTheRootAsStandardInput)
{
    CTestRoot root;
    root.WriteFile("/bin/cat-input", "#!/bin/sh\ncat > \"$ORVIX_ROOT/input.copy\"\n");
    chmod(root.RootPath("/bin/cat-input").c_str(), 0755);
    root.WriteFile("/sbin/mkpart", "n\np\n1\n\n\nw\n");
    // The script lies in /bin while argv names /sbin, so the program is found by its name and not
    // by the folder given.
    const char* argv[] = {"/sbin/cat-input", "/dev/mmcblk0", nullptr};
    EXPECT_EQ(CSysExec::RunInput(argv, "/sbin/mkpart"), 0);
    EXPECT_EQ(root.ReadFile("/input.copy"), "n\np\n1\n\n\nw\n");
    EXPECT_EQ(CSysExec::RunInput(argv, "/sbin/missing"), -1);
}

TEST(SysPath, ProcIsTheKernelsAndIsNeverRedirected)
{
    CTestRoot root;
    EXPECT_STREQ(CSysPath("/proc/net/route"), "/proc/net/route");
    EXPECT_STREQ(CSysPath("/proc"), "/proc");
    EXPECT_STREQ(CSysPath("/proc/self/stat"), "/proc/self/stat");
    EXPECT_EQ(access(CSysPath("/proc/self/stat"), R_OK), 0);
    // Only the folder itself: look-alike names are paths like any other.
    EXPECT_EQ(std::string(CSysPath("/process")), root.Root() + "/process");
    EXPECT_EQ(std::string(CSysPath("/procx/1")), root.Root() + "/procx/1");
    // The codec window stand-in lies under the root like any device file.
    EXPECT_EQ(std::string(CSysPath("/dev/arm9_map_public")), root.Root() + "/dev/arm9_map_public");
}

TEST(SysClock, UnderTheRootTheTimeIsRecordedNotSet)
{
    CTestRoot root;
    struct timeval before;
    gettimeofday(&before, nullptr);
    struct timeval tv = {946684800, 250000};
    EXPECT_EQ(CSysClock::SetTime(&tv), 0);
    EXPECT_EQ(CSysClock::SetTime(nullptr), -1);
    EXPECT_EQ(root.ReadFile("/settime.log"), "946684800 250000\n");
    struct timeval after;
    gettimeofday(&after, nullptr);
    // Had the clock really been set to 946684800, the start of the year 2000, this second reading
    // would lie before the first.
    EXPECT_GE(after.tv_sec, before.tv_sec);
}
