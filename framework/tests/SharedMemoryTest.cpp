// The segments use the system's fixed keys 0x4000 and 0x4001: every test
// here runs again in an IPC namespace of its own, and removes what it made.

#include "QuendaCustomShm.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The 84-byte snapshot description with the JPEG length at byte 8.
struct SnapshotInfo {
    unsigned char bytes[CQuendaCustomShm::SNAPSHOT_INFO_SIZE];
};

SnapshotInfo Info(uint32_t len)
{
    SnapshotInfo s;
    memset(&s, 0x5C, sizeof(s));
    memcpy(s.bytes + 8, &len, sizeof(len));
    return s;
}

int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RemoveSegment(const CSharedMemory2& shm)
{
    if (shm.GetShmId() >= 0) shmctl(shm.GetShmId(), IPC_RMID, nullptr);
}

// Whether /proc/locks shows someone waiting for a lock on the file (these
// locks carry no process id there; the file's device and inode name them).
bool IsWaitedFor(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    char tag[64];
    snprintf(tag, sizeof(tag), " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
    std::ifstream f("/proc/locks");
    std::string line;
    while (std::getline(f, line))
        if (line.find("->") != std::string::npos && line.find(tag) != std::string::npos) return true;
    return false;
}

// In a child process with an object of its own: whether the lock is free
// there (it takes and releases it at once).
bool FreeInAnotherProcess()
{
    pid_t pid = fork();
    if (pid == 0) {
        CQuendaCustomShm other;
        int rc = other.LockNoWait("jpeg");
        if (rc == 0) other.Unlock("jpeg");
        _exit(rc == 0 ? 0 : 1);
    }
    return WaitChild(pid) == 0;
}

} // namespace

TEST(SharedMemory, TwoProcessesShareTheSnapshotDescription)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CTestRoot root;
    root.MakeDirs("/usr/local/orvix");

    CQuendaCustomShm shm;
    ASSERT_NE(shm.GetSnapshotInfo(), nullptr);
    EXPECT_EQ(shm.GetSnapshotInfo(), shm.GetSegment());
    EXPECT_EQ(shm.GetSnapshotLen(), 0u);   // a fresh segment is zero-filled
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shm.GetShmId(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 1024u);
    EXPECT_EQ(ds.shm_perm.__key, 0x4000);
    // Segment and lock file are the camera user's alone.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    struct stat st;
    ASSERT_EQ(stat(root.RootPath("/usr/local/orvix/HSS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pid_t pid = fork();
    if (pid == 0) {
        CQuendaCustomShm other;
        SnapshotInfo info = Info(4321);
        int rc = other.SetSnapshotInfo(&info);
        _exit(rc == 0 && other.GetSnapshotInfo() != shm.GetSnapshotInfo() ? 0 : 1);
    }
    ASSERT_EQ(WaitChild(pid), 0);
    EXPECT_EQ(shm.GetSnapshotLen(), 4321u);

    SnapshotInfo info = Info(99);
    ASSERT_EQ(shm.SetSnapshotInfo(&info), 0);
    pid = fork();
    if (pid == 0) {
        CQuendaCustomShm other;
        _exit(other.GetSnapshotLen() == 99 ? 0 : 1);
    }
    EXPECT_EQ(WaitChild(pid), 0);
    RemoveSegment(shm);
}

TEST(SharedMemory, NamedLockMakesAnotherProcessWait)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CTestRoot root;
    root.MakeDirs("/usr/local/orvix");
    CQuendaCustomShm shm;

    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    shm.Lock("jpeg");

    // A second thread using the holder's object gets the lock at once: the
    // lock is the object's.
    std::atomic<bool> threadGot{false};
    std::thread t([&] {
        shm.Lock("jpeg");
        threadGot = true;
    });
    t.join();
    EXPECT_TRUE(threadGot);

    pid_t pid = fork();
    if (pid == 0) {
        close(toParent[0]);
        CQuendaCustomShm other;
        char step = other.LockNoWait("jpeg") == -1 ? 'b' : 'x';   // busy while held
        if (write(toParent[1], &step, 1) != 1) _exit(2);
        other.Lock("jpeg");   // waits for the parent's Unlock
        step = 'g';
        if (write(toParent[1], &step, 1) != 1) _exit(2);
        other.Unlock("jpeg");
        _exit(0);
    }
    close(toParent[1]);
    char step = 0;
    ASSERT_EQ(read(toParent[0], &step, 1), 1);
    EXPECT_EQ(step, 'b');
    // Unlock only once the kernel shows the child waiting for the lock.
    bool blocked = false;
    for (int i = 0; i < 10000 && !blocked; ++i) {
        blocked = IsWaitedFor(root.RootPath("/usr/local/orvix/HSS"));
        if (!blocked) usleep(1000);
    }
    EXPECT_TRUE(blocked);
    shm.Unlock("jpeg");
    ASSERT_EQ(read(toParent[0], &step, 1), 1);
    EXPECT_EQ(step, 'g');
    EXPECT_EQ(WaitChild(pid), 0);
    close(toParent[0]);

    // With the child gone the lock is free again.
    EXPECT_EQ(shm.LockNoWait("jpeg"), 0);
    shm.Unlock("jpeg");
    RemoveSegment(shm);
}

// The lock belongs to the object that took it: a second object on the same
// file in the same process is kept out, and neither its end nor any other
// close of the file lets another process in while the first holds it.
TEST(SharedMemory, NamedLockIsHeldByItsObjectAlone)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CTestRoot root;
    root.MakeDirs("/usr/local/orvix");
    CQuendaCustomShm holder;
    holder.Lock("jpeg");
    EXPECT_FALSE(FreeInAnotherProcess());
    {
        CQuendaCustomShm second;
        EXPECT_EQ(second.LockNoWait("jpeg"), -1);
        second.Unlock("jpeg");   // not its lock: changes nothing
    }
    EXPECT_FALSE(FreeInAnotherProcess());
    int fd = open(root.RootPath("/usr/local/orvix/HSS").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(FreeInAnotherProcess());

    holder.Unlock("jpeg");
    EXPECT_TRUE(FreeInAnotherProcess());
    RemoveSegment(holder);
}

TEST(SharedMemory, UnknownNamesAndMissingLockFilesDoNothing)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CTestRoot root;
    {
        // No "/usr/local/orvix" under the root: the lock file cannot be made.
        CQuendaCustomShm shm;
        EXPECT_NE(shm.GetSegment(), nullptr);
        shm.Lock("jpeg");
        shm.Unlock("jpeg");
        EXPECT_EQ(shm.LockNoWait("jpeg"), -1);
        RemoveSegment(shm);
    }
    root.MakeDirs("/usr/local/orvix");
    CQuendaCustomShm shm;
    shm.Lock("never-added");
    shm.Unlock("never-added");
    EXPECT_EQ(shm.LockNoWait("never-added"), -1);
    EXPECT_EQ(shm.LockNoWait(nullptr), -1);
    RemoveSegment(shm);
}

TEST(SharedMemory, StatusBlockObjectHasNoSnapshotDescription)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CTestRoot root;
    root.MakeDirs("/usr/local/orvix");
    CQuendaCustomShm status("vuzediIPC", "/usr/local/orvix/vuzediIPC", CQuendaCustomShm::STATUS_KEY,
                            CQuendaCustomShm::SEGMENT_SIZE);
    ASSERT_NE(status.GetSegment(), nullptr);
    EXPECT_EQ(status.GetSnapshotInfo(), nullptr);
    SnapshotInfo info = Info(7);
    EXPECT_EQ(status.SetSnapshotInfo(&info), -1);
    EXPECT_EQ(status.GetSnapshotLen(), 0u);
    EXPECT_EQ(access(root.RootPath("/usr/local/orvix/vuzediIPC").c_str(), F_OK), 0);

    // The segment is the one of key 0x4001, seen by a second object too.
    memset(status.GetSegment(), 0x11, 16);
    CQuendaCustomShm again("vuzediIPC", "/usr/local/orvix/vuzediIPC", CQuendaCustomShm::STATUS_KEY,
                           CQuendaCustomShm::SEGMENT_SIZE);
    ASSERT_NE(again.GetSegment(), nullptr);
    EXPECT_EQ(((unsigned char*)again.GetSegment())[15], 0x11);

    // A further Init adds a lock but no second segment.
    status.Init("other", "/usr/local/orvix/other", 0x4002, 1024);
    EXPECT_EQ(status.GetSegment(), nullptr);
    EXPECT_EQ(status.LockNoWait("other"), 0);
    status.Unlock("other");
    RemoveSegment(status);
}
