// The storage manager on a card folder under a test root, with the free
// space it reads put in by the test.
#include "RecStorageMgr.h"
#include "Messages.h"
#include "TestRoot.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks when the manager stops recording, which files it deletes to make room, and what it must
// leave alone. A test creates files through the fixture, sets block counts in one shared
// CFakeCard, and runs Check or BuildDeleteList; FakeStatFs hands those counts to the manager,
// while files are created and deleted for real. What the manager reports comes back through
// CFakeOwner as a count of full notices and a list of log lines. The numbers are independent of
// the files, so deleting a recording does not raise the free space the manager reads.
struct CFakeCard {
    uint64_t blockSize = 4096, blocks = 0, available = 0;
};
// Keeps its values from one test to the next, so SetCard has to come before the first Check or
// Start of a test.
CFakeCard g_card;

// Answers only for the mount point; another path gets -1 and leaves st unfilled.
int FakeStatFs(const char* path, struct statfs* st)
{
    if (strcmp(path, "/mnt/sdcard") != 0) return -1;
    st->f_bsize = (long)g_card.blockSize;
    st->f_blocks = g_card.blocks;
    st->f_bavail = g_card.available;
    return 0;
}

// Turns bytes into blocks, rounding down: 150 MiB free is 38400 blocks of 4096 bytes or 307200 of
// 512.
void SetCard(uint64_t blockSize, uint64_t sizeBytes, uint64_t freeBytes)
{
    g_card.blockSize = blockSize;
    g_card.blocks = sizeBytes / blockSize;
    g_card.available = freeBytes / blockSize;
}

class CFakeOwner : public CStorageOwner {
public:
    int IsMounted() override { return 1; }
    int SendStorageFull() override
    {
        ++fulls;
        return 0;
    }
    // Puts the level in front of the text, so an expected line starting "5 " was logged at level
    // 5.
    void StorageLog(int level, const char* text) override { logs.push_back(std::to_string(level) + " " + text); }
    int fulls = 0;
    std::vector<std::string> logs;
};

const uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
const std::string kRec = "/mnt/sdcard/ZQE_IPCAM";

class StorageMgrTest : public ::testing::Test {
protected:
    // Takes a path as the camera sees it and creates the missing folders. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void File(const std::string& path, uint64_t size)
    {
        size_t slash = path.rfind('/');
        m_root.MakeDirs(path.substr(0, slash));
        int fd = open(m_root.RootPath(path).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Extends the file without writing data, so a 300 MiB recording has its full size but
        // needs hardly any disk where sparse files are supported.
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
        close(fd);
    }
    bool Exists(const std::string& path) const
    {
        struct stat st;
        // lstat looks at a link itself, so a link counts as existing whatever became of its
        // target.
        return lstat(m_root.RootPath(path).c_str(), &st) == 0;
    }
    CTestRoot m_root;
    CFakeOwner m_owner;
};

TEST_F(StorageMgrTest, AFullCardWithoutOverwriteSendsOne6004AndStopsUntilSpaceIsBack)
{
    CRecStorageMgr m(&m_owner, 0, &FakeStatFs);
    SetCard(4096, 16 * GiB, 150 * MiB);
    m.Check();
    m.Check();
    EXPECT_EQ(m_owner.fulls, 1);
    EXPECT_EQ(m.IsFull(), 1);
    ASSERT_EQ(m_owner.logs.size(), 1u);
    EXPECT_EQ(m_owner.logs[0], "5 [Rec] Stop Recording because Storage(SDCard) is full.");
    // The full state seen at 150 MiB is gone at 201 MiB, with no call but Check.
    SetCard(4096, 16 * GiB, 201 * MiB);
    m.Check();
    EXPECT_EQ(m.IsFull(), 0);
    // Full again: a new period, a new 6004.
    SetCard(4096, 16 * GiB, 100 * MiB);
    m.Check();
    EXPECT_EQ(m_owner.fulls, 2);
}

TEST_F(StorageMgrTest, OverwriteDeletesTheOldestDaysFilesInNameOrderUntilFivePercentIsFree)
{
    struct Case {
        uint64_t blockSize;
    } cases[] = {{4096}, {512}};   // a 512-byte block is half a KiB, not none
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        const std::string day = kRec + "/20240102", later = kRec + "/20240103";
        // Created before the 110000 recording, so creation order would give a different result
        // from name order.
        File(day + "/120000+00000N00O.AVI", 300 * MiB);
        File(day + "/110000+00000N00O.DAT", 300 * MiB);
        File(day + "/110000+00000N00O.INFO", 1000);
        File(day + "/130000+00000N00O.AVI", 300 * MiB);
        File(day + "/140000+00000N00O.AVI", 300 * MiB);
        File(day + "/.rec/150000+00000N00O.AVI", 300 * MiB);
        File(day + "/notes.txt", 10);
        File(later + "/100000+00000N00O.AVI", 300 * MiB);
        // A new manager for each block size, so no list or state carries over; m_owner does carry
        // over.
        CRecStorageMgr m(&m_owner, 1, &FakeStatFs);
        SetCard(c.blockSize, 16 * GiB, 150 * MiB);
        m.Check();
        // 5 percent of 16 GiB is 858993459 bytes after the cast drops the fraction, about 819.2
        // MiB.
        EXPECT_EQ(m.Target(), (uint64_t)(16 * GiB * 0.05));
        ASSERT_EQ(m.IsDeleteListReady(), 1);
        EXPECT_EQ(m.IsFull(), 0);
        // Check only prepared the list; the recordings go here. Two files would make 150 + 600 =
        // 750 MiB, short of 819, so a third goes. The fake still reports 150 MiB, so the manager
        // has to count what it deleted itself.
        m.DeleteOldestFiles();
        EXPECT_EQ(m.IsDeleteListReady(), 0);
        // 819 MiB: three files of 300 MiB, the oldest first, a .DAT with its .INFO.
        EXPECT_FALSE(Exists(day + "/110000+00000N00O.DAT"));
        EXPECT_FALSE(Exists(day + "/110000+00000N00O.INFO"));
        EXPECT_FALSE(Exists(day + "/120000+00000N00O.AVI"));
        EXPECT_FALSE(Exists(day + "/130000+00000N00O.AVI"));
        EXPECT_TRUE(Exists(day + "/140000+00000N00O.AVI"));
        EXPECT_TRUE(Exists(day + "/.rec/150000+00000N00O.AVI"));
        EXPECT_TRUE(Exists(day + "/notes.txt"));
        EXPECT_TRUE(Exists(later + "/100000+00000N00O.AVI"));
        EXPECT_EQ(m_owner.fulls, 0);
        ASSERT_EQ(system(("rm -rf '" + m_root.RootPath(kRec) + "'").c_str()), 0);
    }
}

// Folders named outside the days of recordings (a camera whose clock was
// never set records into 19700101) lose their recordings when the card is
// almost full; what is not a recording stays, and a link is not followed.
TEST_F(StorageMgrTest, DayFoldersAreExactlyEightDigitsAndOutOfRangeOnesLoseOnlyTheirRecordings)
{
    struct Case {
        const char* name;
        long value;
    } cases[] = {{"20240101", 20240101}, {"1backup_", -1}, {"2024010", -1}, {"202401011", -1},
                 {"a0240101", -1},       {"19991231", 19991231}};
    // 19991231 keeps its value: this function judges only the form of the name, and the range of
    // days is a separate matter.
    for (const Case& c : cases) EXPECT_EQ(CRecStorageMgr::DayFolderValue(c.name), c.value) << c.name;

    File(kRec + "/19991231/120000+00000N00O.DAT", 10);
    File(kRec + "/19991231/120000+00000N00O.INFO", 10);
    File(kRec + "/22001231/130000+00000N00O.AVI", 10);
    File(kRec + "/19700101/000010+00000N00O.AVI", 10);
    File(kRec + "/19700101/notes1970.txt", 10);
    // Has the extension of a recording but not the time-stamped name, so it must survive.
    File(kRec + "/19700101/x.AVI", 10);
    File(kRec + "/1backup_/keep.txt", 10);
    File("/elsewhere/090000+00000N00O.AVI", 10);
    // The link is named like an out-of-range day and leads to a folder with a well-formed
    // recording; following it would delete a file outside the recordings.
    ASSERT_EQ(symlink(m_root.RootPath("/elsewhere").c_str(), m_root.RootPath(kRec + "/19990101").c_str()), 0);
    // The one day within range; its recording is what makes the delete list ready.
    File(kRec + "/20240105/080000+00000N00O.AVI", 10);
    CRecStorageMgr m(&m_owner, 1, &FakeStatFs);
    EXPECT_EQ(m.BuildDeleteList(), 1);
    // The .DAT and .INFO were all this folder held, so the folder goes too, unlike 19700101.
    EXPECT_FALSE(Exists(kRec + "/19991231"));
    EXPECT_FALSE(Exists(kRec + "/22001231"));
    EXPECT_FALSE(Exists(kRec + "/19700101/000010+00000N00O.AVI"));
    EXPECT_TRUE(Exists(kRec + "/19700101/notes1970.txt"));
    EXPECT_TRUE(Exists(kRec + "/19700101/x.AVI"));
    EXPECT_TRUE(Exists(kRec + "/19990101"));
    EXPECT_TRUE(Exists("/elsewhere/090000+00000N00O.AVI"));
    EXPECT_TRUE(Exists(kRec + "/1backup_/keep.txt"));
    EXPECT_EQ(m.IsDeleteListReady(), 1);
    // Searched for by count, since the other out-of-range folders may log as well. One recording
    // is reported because x.AVI and the notes are not counted.
    EXPECT_EQ(std::count(m_owner.logs.begin(), m_owner.logs.end(),
                         "5 [Rec] Card almost full: deleted 1 recordings of " + kRec +
                             "/19700101 (no day of recordings); what else it holds stays"),
              1);
}

TEST_F(StorageMgrTest, DaysWithNothingToDeleteArePassedOverAndOnlyTheWorkFolderLeftStopsRecording)
{
    File(kRec + "/20231231/notes.txt", 10);
    m_root.MakeDirs(kRec + "/20240101");
    File(kRec + "/20240102/.rec/090000+00000N00O.AVI", 10);
    CRecStorageMgr m(&m_owner, 1, &FakeStatFs);
    SetCard(4096, 4 * GiB, 100 * MiB);
    // A day of other files stays as it is, the empty day goes, and the day
    // being written holds nothing else: recording stops.
    m.Check();
    EXPECT_TRUE(Exists(kRec + "/20231231/notes.txt"));
    EXPECT_FALSE(Exists(kRec + "/20240101"));
    EXPECT_EQ(m.IsOnlyWorkFolderLeft(), 1);
    EXPECT_EQ(m.IsDeleteListReady(), 0);
    EXPECT_TRUE(Exists(kRec + "/20240102/.rec/090000+00000N00O.AVI"));
    // A finished recording of that day is the next to go.
    File(kRec + "/20240102/080000+00000N00O.AVI", 10);
    m.Check();
    EXPECT_EQ(m.IsOnlyWorkFolderLeft(), 0);
    ASSERT_EQ(m.IsDeleteListReady(), 1);
    m.DeleteOldestFiles();
    EXPECT_FALSE(Exists(kRec + "/20240102/080000+00000N00O.AVI"));
    EXPECT_TRUE(Exists(kRec + "/20231231/notes.txt"));
    ASSERT_FALSE(m_owner.logs.empty());
    // The 10-byte file shows as 0 MiB.
    EXPECT_EQ(m_owner.logs.back(), "5 [Rec] Card almost full: deleted 1 recordings (0 MiB) of " + kRec +
                                       "/20240102: 080000+00000N00O.AVI");
    // 300 MiB is above 5 percent of 4 GiB (204.8 MiB), so the flag stays down although the day
    // again holds nothing but its work folder.
    SetCard(4096, 4 * GiB, 300 * MiB);
    m.Check();
    EXPECT_EQ(m.IsOnlyWorkFolderLeft(), 0);
}

TEST_F(StorageMgrTest, NothingToDeleteStopsRecordingWithTheLevelTwoText)
{
    File("/mnt/sdcard/other.bin", 10);
    CRecStorageMgr m(&m_owner, 1, &FakeStatFs);
    SetCard(4096, 4 * GiB, 100 * MiB);
    m.Check();
    m.Check();
    EXPECT_EQ(m.IsFull(), 1);
    ASSERT_EQ(m_owner.logs.size(), 1u);
    // Compares just the fixed start of the text, 40 characters with the level and the trailing
    // space.
    EXPECT_EQ(m_owner.logs[0].substr(0, 40), "2 SD Card is almost full by other files ");
    // OverWrite set again clears it.
    m.SetOverWrite(1);
    EXPECT_EQ(m.IsFull(), 0);
}

TEST_F(StorageMgrTest, TheMonitorThreadChecksEveryThreeSecondsAndStops)
{
    CRecStorageMgr m(&m_owner, 0, &FakeStatFs);
    // Set before Start, because g_card has no lock and the monitor thread reads it.
    SetCard(4096, 4 * GiB, 100 * MiB);
    m.SetEnabled(1);
    ASSERT_EQ(m.Start(), 1);
    // Polls every 50 ms for at most 10 seconds, leaving room for several three-second periods on a
    // slow machine.
    for (int i = 0; i < 200 && !m.IsFull(); ++i) usleep(50000);
    EXPECT_EQ(m.IsFull(), 1);
    EXPECT_EQ(m.Stop(), 1);
    // Read after Stop, as fulls is a plain int that the thread's check increments.
    EXPECT_EQ(m_owner.fulls, 1);
}

} // namespace
