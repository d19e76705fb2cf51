/*
 * Checks the mapping of a shared memory window, using a sparse file below the test root in place
 * of the device. One instance per process holds the mapping and hands out pointers after checking
 * region, offset and size. Forked children map the file anew to show that processes share the
 * bytes.
 */
#include "QuendaPhyMemMgmt.h"
#include "SysPath.h"
#include "TestRoot.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const uint32_t kSnapshotOffset = 0x4EE9000;

// Each test starts and ends without a mapping in this process.
class CodecWindow : public ::testing::Test {
protected:
    // The instance belongs to the process and would otherwise carry a mapping from one test into
    // the next. The root outlives both calls, being a member of the fixture.
    void SetUp() override { CQuendaPhyMemMgmt::ReleaseInstance(); }
    void TearDown() override { CQuendaPhyMemMgmt::ReleaseInstance(); }
    CTestRoot m_root;
};

// A child ended by a signal gives -1, so a crash is not taken for exit status 0.
int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST_F(CodecWindow, WithoutTheDeviceEveryRequestIsRefused)
{
    CQuendaPhyMemMgmt* win = CQuendaPhyMemMgmt::InitInstance();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(CQuendaPhyMemMgmt::InitInstance(), win);
    EXPECT_EQ(win->GetBase(), nullptr);
    // The size is reported even though nothing is mapped.
    EXPECT_EQ(win->GetSize(), 0x5A00000u);
    EXPECT_EQ(win->GetUsrPtr(0, 0, 1), nullptr);
    EXPECT_EQ(win->MapPhyAddr(), -1);
}

TEST_F(CodecWindow, RangesOutsideTheWindowOrRegionsAreRefused)
{
    ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
    struct stat st;
    ASSERT_EQ(stat(m_root.RootPath("/dev/arm9_map_public").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x5A00000);
    // st_blocks counts units of 512 bytes: less than 1 MiB is in use for a file of 90 MiB.
    EXPECT_LT(st.st_blocks * 512, 0x100000);   // sparse: no memory or disk behind it

    CQuendaPhyMemMgmt* win = CQuendaPhyMemMgmt::InitInstance();
    unsigned char* base = (unsigned char*)win->GetBase();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(win->MapPhyAddr(), 0);   // already mapped
    EXPECT_EQ(win->GetBase(), base);

    // A range may end exactly at 0x5A00000: one byte at 0x59FFFFF fits, two do not, and a size of
    // 0 at the very end is accepted. In 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and look
    // valid. Regions 0 to 7 are accepted, and the region does not shift the pointer.
    struct Case { int region; uint32_t offset; uint32_t size; long long expect; } cases[] = {
        {0, 0, 1, 0},
        {7, 0, 0x5A00000, 0},
        {3, 0x59FFFFF, 1, 0x59FFFFF},
        {0, 0x59FFFFF, 2, -1},
        {0, 0x5A00000, 0, 0x5A00000},
        {0, 0x5A00000, 1, -1},
        {0, 0xFFFFFFF0, 0x20, -1},   // no wrap-around
        {0, 0x10, 0xFFFFFFF8, -1},
        {8, 0, 1, -1},
        {-1, 0, 1, -1},
        {2, kSnapshotOffset, 0x10000, kSnapshotOffset},
    };
    for (const Case& c : cases) {
        void* p = win->GetUsrPtr(c.region, c.offset, c.size);
        if (c.expect < 0) EXPECT_EQ(p, nullptr) << c.region << " " << c.offset << " " << c.size;
        else EXPECT_EQ(p, base + c.expect) << c.region << " " << c.offset << " " << c.size;
    }

    // Once unmapped no address into the window is handed out.
    EXPECT_EQ(win->Unmap(), 0);
    EXPECT_EQ(win->GetUsrPtr(0, 0, 1), nullptr);
    EXPECT_EQ(win->Unmap(), 0);
}

TEST_F(CodecWindow, ProcessesMappingTheWindowSeeTheSameBytes)
{
    ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
    static const char frame[] = "\xff\xd8\xff\xe0 a frame written by the codec core";

    pid_t pid = fork();
    if (pid == 0) {
        // The writer maps the window on its own, as another process would.
        CQuendaPhyMemMgmt::ReleaseInstance();
        void* p = CQuendaPhyMemMgmt::InitInstance()->GetUsrPtr(4, kSnapshotOffset, sizeof(frame));
        if (!p) _exit(1);
        memcpy(p, frame, sizeof(frame));
        // _exit keeps the child from running the fixture's teardown, which belongs to the parent.
        _exit(0);
    }
    ASSERT_EQ(WaitChild(pid), 0);

    void* p = CQuendaPhyMemMgmt::InitInstance()->GetUsrPtr(4, kSnapshotOffset, sizeof(frame));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, frame, sizeof(frame)), 0);

    // And back: what this process writes, a newly mapped reader sees.
    memset(p, 0x42, 4);
    pid = fork();
    if (pid == 0) {
        CQuendaPhyMemMgmt::ReleaseInstance();
        // The region differs from the writer's, yet the same offset leads to the same bytes.
        unsigned char* q = (unsigned char*)CQuendaPhyMemMgmt::InitInstance()->GetUsrPtr(0, kSnapshotOffset, 4);
        _exit(q && q[0] == 0x42 && q[3] == 0x42 ? 0 : 1);
    }
    EXPECT_EQ(WaitChild(pid), 0);
}

TEST_F(CodecWindow, StandInIsMadeOnlyUnderTheRoot)
{
    unsetenv("ORVIX_ROOT");
    EXPECT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), -1);
    // Put back for whatever runs after this within the fixture.
    setenv("ORVIX_ROOT", m_root.Root().c_str(), 1);
    EXPECT_EQ(CQuendaPhyMemMgmt::sm_stShmPos[1].offset, 0x22B000u);
    EXPECT_EQ(CQuendaPhyMemMgmt::sm_stShmPos[7].size, 0xFF000u);
}
