// The order in which a recording's index and the header that makes it read
// as finished reach the card, in the repair and in the writer's own finish.
// This program wraps the C library's calls that write, sync or cut a file:
// while a test records, each call is noted with its file, offset and length.
#include "AVIHeaderRecover.h"
#include "AVITestUtil.h"
#include "DataFileScan.h"
#include "DataFileTestUtil.h"
#include "EventFile.h"
#include "MonoClock.h"
#include "NoticeTestUtil.h"

#include <cerrno>
#include <climits>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// One call that wrote, synced or cut a file.
struct CFileCall {
    enum EKind { WRITE, SYNC, TRUNCATE };
    std::string path;
    EKind kind;
    uint64_t offset, length;
};

// The calls noted while a test sets it; the test's own thread only.
std::vector<CFileCall>* g_calls = nullptr;
// The name of a file whose next sync fails (EIO), once, as a test sets it.
const char* g_failSyncOf = nullptr;

template <class F>
F Next(const char* name)
{
    return (F)dlsym(RTLD_NEXT, name);
}

std::string PathOf(int fd)
{
    const int saved = errno;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target));
    errno = saved;
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

bool Names(const std::string& path, const std::string& name)
{
    return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
           path[path.size() - name.size() - 1] == '/';
}

void Note(int fd, CFileCall::EKind kind, uint64_t offset, uint64_t length)
{
    if (g_calls) g_calls->push_back(CFileCall{PathOf(fd), kind, offset, length});
}

// A sync by next, noted; of the file a test makes fail: -1 with EIO.
int Sync(int fd, int (*next)(int))
{
    if (g_failSyncOf && Names(PathOf(fd), g_failSyncOf)) {
        g_failSyncOf = nullptr;
        errno = EIO;
        return -1;
    }
    const int rc = next(fd);
    if (rc == 0) Note(fd, CFileCall::SYNC, 0, 0);
    return rc;
}

// Where a write at the file position goes.
uint64_t Position(int fd)
{
    const off_t at = g_calls ? lseek(fd, 0, SEEK_CUR) : 0;
    return at > 0 ? (uint64_t)at : 0;
}

} // namespace

extern "C" {

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t n = next(fd, buf, count, offset);
    if (n > 0) Note(fd, CFileCall::WRITE, (uint64_t)offset, (uint64_t)n);
    return n;
}

ssize_t write(int fd, const void* buf, size_t count)
{
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    const uint64_t at = Position(fd);
    const ssize_t n = next(fd, buf, count);
    if (n > 0) Note(fd, CFileCall::WRITE, at, (uint64_t)n);
    return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    static const auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const uint64_t at = Position(fd);
    const ssize_t n = next(fd, iov, count);
    if (n > 0) Note(fd, CFileCall::WRITE, at, (uint64_t)n);
    return n;
}

int fdatasync(int fd)
{
    static const auto next = Next<int (*)(int)>("fdatasync");
    return Sync(fd, next);
}

int fsync(int fd)
{
    static const auto next = Next<int (*)(int)>("fsync");
    return Sync(fd, next);
}

int ftruncate(int fd, off_t length) __THROW
{
    static const auto next = Next<int (*)(int, off_t)>("ftruncate");
    const int rc = next(fd, length);
    if (rc == 0) Note(fd, CFileCall::TRUNCATE, (uint64_t)length, 0);
    return rc;
}

} // extern "C"

namespace {

bool Names(const CFileCall& c, const std::string& name)
{
    return Names(c.path, name);
}


// The header's write (headerBytes at headerAt of the file headerName) comes
// after every other write of the index's file indexName, the last of which
// ends at indexEnd, with a sync of indexName between them; a sync of
// headerName follows it.
void ExpectIndexSyncedBeforeHeader(const std::vector<CFileCall>& calls, const std::string& indexName,
                                   uint64_t indexEnd, const std::string& headerName, uint64_t headerAt,
                                   uint64_t headerBytes)
{
    long header = -1, lastIndex = -1;
    bool indexEndWritten = false;
    for (size_t k = 0; k < calls.size(); ++k) {
        const CFileCall& c = calls[k];
        if (c.kind != CFileCall::WRITE) continue;
        if (Names(c, headerName) && c.offset == headerAt && c.length == headerBytes) {
            header = (long)k;
        } else if (Names(c, indexName)) {
            lastIndex = (long)k;
            indexEndWritten = indexEndWritten || c.offset + c.length == indexEnd;
        }
    }
    ASSERT_GE(lastIndex, 0);
    ASSERT_GE(header, 0);
    EXPECT_TRUE(indexEndWritten);
    EXPECT_LT(lastIndex, header);
    bool syncedBefore = false, syncedAfter = false;
    for (long k = lastIndex + 1; k < header; ++k)
        syncedBefore = syncedBefore || (calls[k].kind == CFileCall::SYNC && Names(calls[k], indexName));
    for (size_t k = (size_t)header + 1; k < calls.size(); ++k)
        syncedAfter = syncedAfter || (calls[k].kind == CFileCall::SYNC && Names(calls[k], headerName));
    EXPECT_TRUE(syncedBefore) << "no sync of " << indexName << " between its last write and the header";
    EXPECT_TRUE(syncedAfter) << "no sync of " << headerName << " after its header";
}

class RepairSyncTest : public ::testing::Test {
protected:
    CTestRoot m_root;
};

// A power loss can put any write that is not synced on the card before one
// made earlier: the index of an AVI file (repaired, or finished by the
// writer) and of a data file is synced before the header that makes the
// recording read as finished, and that header is synced before the
// recording leaves its work folder.
TEST_F(RepairSyncTest, TheIndexReachesTheCardBeforeTheHeaderThatMakesTheRecordingFinished)
{
    // More chunks and key frames than a batch of the repair's index takes.
    const uint32_t chunks = 10000, keys = 5000;
    std::vector<uint8_t> data(100, 0x33);
    auto writeChunks = [&](CAVIFileWriter* w, const char* path) {
        ASSERT_EQ(w->Create(path, 1, 320, 240, 30, 0), 0);
        for (uint32_t i = 0; i < chunks; ++i) ASSERT_GT(w->WriteChunk(data.data(), i ? 3 : 100, 0, i == 0), 0);
    };
    CAVIFileWriter finished;
    struct Case {
        const char* name;
        std::function<void()> prepare, act;
        std::string index, header;
        uint64_t headerAt, headerBytes;
    } cases[] = {
        {"the repair of an AVI file a killed recorder left cut inside its last chunk",
         [&] {
             CAVIFileWriter w;
             writeChunks(&w, "/made.AVI");
             ASSERT_EQ(w.Flush(), 0);
             std::vector<uint8_t> bytes = ReadFileBytes(m_root.RootPath("/made.AVI"));
             bytes.resize(bytes.size() - 2);
             WriteFileBytes(m_root.RootPath("/r.AVI"), bytes);
             WriteFileBytes(m_root.RootPath("/r.AVI.header"), ReadFileBytes(m_root.RootPath("/made.AVI.header")));
             w.CloseAndRemove();
         },
         [&] {
             CAVIHeaderRecover r;
             AVIRepairReport report;
             EXPECT_EQ(r.Recover("/r.AVI", &report), 0);
             EXPECT_EQ(report.outcome, AVIRepairReport::REPAIRED);
             EXPECT_EQ(report.videoChunks, chunks - 1);
         },
         "r.AVI", "r.AVI", 0, AVI_HEADER_VIDEO},
        {"the writer's own finish", [&] { writeChunks(&finished, "/w.AVI"); }, [&] { finished.Finish(); }, "w.AVI",
         "w.AVI", 0, AVI_HEADER_VIDEO},
        {"the repair of a data file, its index before its counts",
         [&] {
             std::vector<uint8_t> dat = DataFileHead();
             for (uint32_t i = 0; i < keys; ++i) PutRecord(&dat, true, 1704110400000ULL + 40 * i, 1 + i, true, 0);
             WriteFileBytes(m_root.RootPath("/keys.DAT"), dat);
             WriteFileBytes(m_root.RootPath("/keys.INFO"), std::vector<uint8_t>(24, 0));
         },
         [&] {
             DataRepairReport report;
             EXPECT_EQ(CAVIHeaderRecover::RecoverDataFile("/keys.DAT", &report), 0);
             EXPECT_EQ(report.keyFrames, keys);
         },
         "keys.INFO", "keys.DAT", DATA_FRAME_COUNT_AT, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        if (HasFatalFailure()) return;
        std::vector<CFileCall> calls;
        g_calls = &calls;
        c.act();
        g_calls = nullptr;
        const uint64_t indexEnd = ReadFileBytes(m_root.RootPath("/" + c.index)).size();
        ExpectIndexSyncedBeforeHeader(calls, c.index, indexEnd, c.header, c.headerAt, c.headerBytes);
    }
}

// A sync that fails, as on a card that gave out, leaves the recording as a
// power loss would: its header never written, its side file beside it. The
// repair that meets such a failure says so and leaves it the same; the next
// one, the card well again, finishes it.
TEST_F(RepairSyncTest, ARecordingWhoseSyncFailsIsLeftUnfinishedForTheNextRepair)
{
    const std::vector<uint8_t> data(100, 0x33);
    CAVIFileWriter w;
    ASSERT_EQ(w.Create("/f.AVI", 1, 320, 240, 30, 0), 0);
    for (int i = 0; i < 100; ++i) ASSERT_GT(w.WriteChunk(data.data(), (int)data.size(), 0, i == 0), 0);
    g_failSyncOf = "f.AVI";
    EXPECT_EQ(w.Finish(), -1);
    auto unfinished = [&] {
        EXPECT_EQ(At<uint32_t>(ReadFileBytes(m_root.RootPath("/f.AVI")), 0), 0u);
        EXPECT_EQ(ReadFileBytes(m_root.RootPath("/f.AVI.header")).size(), 72u);
    };
    unfinished();
    CAVIHeaderRecover failing;
    AVIRepairReport report;
    g_failSyncOf = "f.AVI";
    EXPECT_EQ(failing.Recover("/f.AVI", &report), -1);
    EXPECT_EQ(report.outcome, AVIRepairReport::WRITE_FAILED);
    EXPECT_EQ(report.error, EIO);
    unfinished();
    CAVIHeaderRecover r;
    EXPECT_EQ(r.Recover("/f.AVI", &report), 0);
    EXPECT_EQ(report.outcome, AVIRepairReport::REPAIRED);
    EXPECT_EQ(report.videoChunks, 100u);
    EXPECT_EQ(std::string((const char*)ReadFileBytes(m_root.RootPath("/f.AVI")).data(), 4), "RIFF");

    // The recorder's own recording whose finish fails stays in its work
    // folder, where the next mount's repair looks, instead of moving out.
    const std::string work = "/mnt/sdcard/ZQE_IPCAM/20240101/.rec", avi = work + "/120000+00000N00O.AVI";
    m_root.MakeDirs(work);
    const std::vector<uint8_t> key = KeyFrame();
    RecFrameEntry e;
    memset(&e, 0, sizeof(e));
    e.type = REC_TYPE_VIDEO;
    e.codec = 1;
    e.keyFrame = 1;
    e.data = key.data();
    e.length = (int)key.size();
    e.picSize = 640u << 16 | 360;
    e.arrival = {1704110400, 0};
    e.capture = CMonoClock::FromNs(CMonoClock::NowNs());
    e.sequence = 42;
    e.reasons = REC_CONTINUOUS;
    e.frameRate = 25;
    CEventFile ef;
    ASSERT_EQ(ef.SaveBegin(0, "", 1, avi.c_str(), e, 0, 1), 1);
    ASSERT_GT(ef.WriteAVIFrame(e), AVI_HEADER_VIDEO);
    g_failSyncOf = "120000+00000N00O.AVI";
    ef.SaveEnd();
    EXPECT_EQ(g_failSyncOf, nullptr);
    EXPECT_NE(access(m_root.RootPath("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.AVI").c_str(), F_OK), 0);
    ASSERT_EQ(access(m_root.RootPath(avi).c_str(), F_OK), 0);
    EXPECT_EQ(At<uint32_t>(ReadFileBytes(m_root.RootPath(avi)), 0), 0u);
    EXPECT_EQ(ReadFileBytes(m_root.RootPath(avi + ".header")).size(), 72u);
}

} // namespace
