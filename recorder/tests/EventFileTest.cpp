// Data and index files: their bytes, the frames they refuse and skip, what
// they take from the codec window, and where a finished file goes.
#include "NoticeTestUtil.h"
#include "AVIFileWriter2.h"
#include "EventFile.h"
#include "MonoClock.h"
#include "RecDataStream.h"
#include "TestRoot.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char kWork[] = "/mnt/sdcard/ZQE_IPCAM/20240101/.rec";
const char kPath[] = "/mnt/sdcard/ZQE_IPCAM/20240101/.rec/120000+00000N00O.DAT";

RecFrameEntry Video(const std::vector<uint8_t>& bytes, bool key, int codec = 1)
{
    RecFrameEntry e;
    memset(&e, 0, sizeof(e));
    e.type = REC_TYPE_VIDEO;
    e.codec = codec;
    e.keyFrame = key ? 1 : 0;
    e.data = bytes.data();
    e.length = (int)bytes.size();
    e.profile = 0;
    e.picSize = 640u << 16 | 360;
    e.arrival = {1704110400, 123456};
    e.capture = {500, 0};
    e.sequence = 42;
    e.reasons = REC_CONTINUOUS;
    e.motion = 3;
    e.sensor = 4;
    e.feature = 5;
    return e;
}

std::vector<uint8_t> Read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

template <class T>
T At(const std::vector<uint8_t>& b, size_t off)
{
    T v;
    memcpy(&v, b.data() + off, sizeof(v));
    return v;
}

bool Exists(const CTestRoot& root, const std::string& path)
{
    struct stat st;
    return lstat(root.RootPath(path).c_str(), &st) == 0;
}

off_t SizeOf(const CTestRoot& root, const std::string& path)
{
    struct stat st;
    return lstat(root.RootPath(path).c_str(), &st) == 0 ? st.st_size : -1;
}

// The frames' ages are read on a clock the tests set: 510 s, just after
// the captures of the frames above.
std::atomic<int64_t> g_nClockNs{0};

void TestClock(struct timespec* now)
{
    *now = CMonoClock::FromNs(g_nClockNs);
}

class EventFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.MakeDirs(kWork);
        g_nClockNs = 510 * 1000000000LL;
        CMonoClock::SetSource(TestClock);
    }
    void TearDown() override { CMonoClock::SetSource(nullptr); }
    CTestRoot m_root;
};

} // namespace

TEST_F(EventFileTest, DataFileHoldsHeadersFramesAndAnIndexEntryPerKeyFrame)
{
    CEventFile f;
    std::vector<uint8_t> key = KeyFrame(200), p = PFrame(50), notH264 = {0, 0, 1, 0x41, 1};
    ASSERT_EQ(f.SaveBegin(0, "", 1, kPath, Video(key, true), 0, 0), 1);
    EXPECT_EQ(f.WriteFrame(Video(p, false), 0, 1), CEventFile::WRITE_SKIPPED);   // before the first key frame
    int afterKey = f.WriteFrame(Video(key, true), 0, 0x09);
    EXPECT_EQ(afterKey, 56 + 36 + (int)key.size());
    EXPECT_EQ(f.WriteFrame(Video(notH264, false), 0, 1), CEventFile::WRITE_SKIPPED);
    std::vector<uint8_t> huge(DATA_MAX_VIDEO + 1, 0);
    EXPECT_EQ(f.WriteFrame(Video(huge, false), 0, 1), CEventFile::WRITE_REFUSED);
    RecFrameEntry pe = Video(p, false);
    pe.capture.tv_sec = 507;
    EXPECT_EQ(f.WriteFrame(pe, 0, 1), afterKey + 36 + (int)p.size());
    RecFrameEntry k2 = Video(key, true);
    k2.capture.tv_sec = 509;
    int before2 = afterKey + 36 + (int)p.size();
    f.WriteFrame(k2, 0, 0x21);
    EXPECT_EQ(f.SaveEnd(), 1);

    // Finished: moved out of the work folder, which is gone.
    const std::string dat = "/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.DAT";
    const std::string info = "/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.INFO";
    EXPECT_FALSE(Exists(m_root, kWork));
    std::vector<uint8_t> d = Read(m_root.RootPath(dat));
    ASSERT_EQ(d.size(), (size_t)before2 + 36 + key.size());
    EXPECT_EQ(At<uint32_t>(d, 0), 144u);
    EXPECT_EQ(memcmp(d.data() + 4, "ZQEDB\0", 6), 0);
    EXPECT_EQ(At<uint16_t>(d, 10), 56);
    EXPECT_EQ(At<uint32_t>(d, 16 + 32), 3u);    // video frames
    EXPECT_EQ(At<uint32_t>(d, 16 + 36), 9u);    // seconds from the first key frame to the last frame

    const VAdataHeader h = At<VAdataHeader>(d, 56);
    EXPECT_EQ(h.magic, 0xF0D0C0B0u);
    EXPECT_EQ(h.kind, 0x6A);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.headerLength, 36);
    EXPECT_EQ(h.codec, 1);
    EXPECT_EQ(h.notKeyFrame, 0);
    EXPECT_EQ(h.width, 640);
    EXPECT_EQ(h.height, 360);
    EXPECT_EQ(h.seconds, 1704110400u);
    EXPECT_EQ(h.milliseconds, 123);
    EXPECT_EQ(h.entryByte, REC_CONTINUOUS);
    EXPECT_EQ(h.passThrough, 42u);
    EXPECT_EQ(h.frameLength, key.size());
    EXPECT_EQ(h.motion, 3);
    EXPECT_EQ(h.sensor, 4);
    EXPECT_EQ(h.features, 5);
    EXPECT_EQ(h.analytics, 0);   // no analytics data behind the frame: none marked
    EXPECT_EQ(At<VAdataHeader>(d, afterKey).notKeyFrame, 1);

    std::vector<uint8_t> i = Read(m_root.RootPath(info));
    ASSERT_EQ(i.size(), 24u + 2 * 12);
    for (size_t b = 0; b < 24; ++b) EXPECT_EQ(i[b], 0);
    EXPECT_EQ(At<uint32_t>(i, 24), 1704110400u);
    EXPECT_EQ(At<uint32_t>(i, 28), 0x09u);
    EXPECT_EQ(At<uint32_t>(i, 32), 56u);
    EXPECT_EQ(At<uint32_t>(i, 44), (uint32_t)before2);
    for (size_t e = 24; e < i.size(); e += 12) EXPECT_EQ(At<uint32_t>(d, At<uint32_t>(i, e + 8)), 0xF0D0C0B0u);
}

TEST_F(EventFileTest, MotionJpegLosesItsOwnHeaderAndAudioFollowsItsHeader)
{
    CEventFile f;
    std::vector<uint8_t> jpeg(40000, 0x11);
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    RecFrameEntry j = Video(jpeg, true, 0);
    j.jpegHeaderLen = 589;
    j.jpegWidth = 80;
    j.jpegHeight = 45;
    j.jpegQ = 85;
    j.pivot = 1;   // turns H.264 sizes only
    ASSERT_EQ(f.SaveBegin(0, "", 1, kPath, j, 1, 0), 1);
    ASSERT_GT(f.WriteFrame(j, 0, 1), 1);

    std::vector<uint8_t> parts(3 * 160, 0x7F);
    RecFrameEntry a;
    memset(&a, 0, sizeof(a));
    a.type = REC_TYPE_AUDIO;
    a.codec = 1;
    a.partCount = 3;
    for (int p = 0; p < 3; ++p) {
        a.partData[p] = parts.data() + 160 * p;
        a.partLength[p] = 160;
    }
    a.length = 480;
    a.sequence = 9;
    a.arrival = {1704110401, 250000};
    a.capture = {509, 0};
    ASSERT_GT(f.WriteFrame(a, 0, 1), 1);
    a.length = 2049;
    EXPECT_EQ(f.WriteFrame(a, 0, 1), CEventFile::WRITE_REFUSED);
    // A JPEG no longer than its own header has no picture to keep.
    std::vector<uint8_t> tiny(589, 0xFF);
    tiny[1] = 0xD8;
    RecFrameEntry t = Video(tiny, true, 0);
    t.jpegHeaderLen = 589;
    EXPECT_EQ(f.WriteFrame(t, 0, 1), CEventFile::WRITE_REFUSED);
    ASSERT_EQ(f.SaveEnd(), 1);

    std::vector<uint8_t> d = Read(m_root.RootPath("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.DAT"));
    ASSERT_EQ(d.size(), 56u + 36 + 8 + 39411 + 28 + 480);
    const VAdataHeader h = At<VAdataHeader>(d, 56);
    EXPECT_EQ(h.codec, 0);
    EXPECT_EQ(h.frameLength, 39419u);
    EXPECT_EQ(h.width, 640);
    EXPECT_EQ(h.height, 360);
    const uint8_t jh[8] = {8, 0, 0, 0, 80, 45, 85, 0};
    EXPECT_EQ(memcmp(d.data() + 56 + 36, jh, 8), 0);
    EXPECT_EQ(d[56 + 36 + 8], 0x11);
    size_t ah = 56 + 36 + 8 + 39411;
    const uint8_t audioHead[8] = {0xB0, 0xC0, 0xD0, 0xF0, 0x6A, 2, 28, 0};
    EXPECT_EQ(memcmp(d.data() + ah, audioHead, 8), 0);
    EXPECT_EQ(d[ah + 9], 1);
    EXPECT_EQ(At<uint16_t>(d, ah + 10), 250);
    EXPECT_EQ(At<uint32_t>(d, ah + 12), 1704110401u);
    EXPECT_EQ(At<uint32_t>(d, ah + 16), 9u);
    EXPECT_EQ(At<uint32_t>(d, ah + 20), 480u);
    EXPECT_EQ(d[ah + 28], 0x7F);
}

TEST_F(EventFileTest, AnalyticsArePartOfTheRecordOnlyWithTheirData)
{
    CEventFile f;
    std::vector<uint8_t> key = KeyFrame(20);
    RecFrameEntry e = Video(key, true);
    e.vcaStatus = 0x0381;
    ASSERT_EQ(f.SaveBegin(0, "", 1, kPath, e, 0, 0), 1);
    ASSERT_EQ(f.WriteFrame(e, 0, 1), 56 + 36 + (int)key.size());   // status without a result: no part
    e.hasAnalytics = 1;
    e.analytics.objectCount = 2;
    int size = f.WriteFrame(e, 0, 1);
    EXPECT_EQ(size, 56 + 2 * 36 + 882 + 2 * (int)key.size());
    f.SaveEnd();
    std::vector<uint8_t> d = Read(m_root.RootPath("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.DAT"));
    size_t second = 56 + 36 + key.size();
    EXPECT_EQ(At<VAdataHeader>(d, second).headerLength, 918);
    EXPECT_EQ(At<VAdataHeader>(d, second).analytics, 3);
    EXPECT_EQ(At<uint16_t>(d, second + 36), 880);
    EXPECT_EQ(d[second + 36 + 2], 1);      // bit 0
    EXPECT_EQ(d[second + 36 + 8], 1);      // bit 7
    EXPECT_EQ(d[second + 36 + 9], 0x03);   // bits 8-15
    EXPECT_EQ(At<uint32_t>(d, second + 46), 2u);
}

TEST_F(EventFileTest, AFileWithoutVideoIsDeletedAndAFinishedOneNeverReplacesAnother)
{
    {
        CEventFile f;
        std::vector<uint8_t> key = KeyFrame(20);
        ASSERT_EQ(f.SaveBegin(0, "", 1, kPath, Video(key, true), 0, 0), 1);
        EXPECT_EQ(f.SaveEnd(), 0);
        EXPECT_FALSE(Exists(m_root, kPath));
        EXPECT_FALSE(Exists(m_root, "/mnt/sdcard/ZQE_IPCAM/20240101/.rec/120000+00000N00O.INFO"));
        EXPECT_FALSE(Exists(m_root, kWork));
    }
    m_root.MakeDirs(kWork);
    m_root.WriteFile("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.DAT", "older");
    // Another profile's file in the work folder stays where it is.
    m_root.WriteFile("/mnt/sdcard/ZQE_IPCAM/20240101/.rec/120000+00000N01O.DAT", "writing");
    CEventFile f;
    std::vector<uint8_t> key = KeyFrame(20);
    ASSERT_EQ(f.SaveBegin(0, "", 1, kPath, Video(key, true), 0, 0), 1);
    ASSERT_GT(f.WriteFrame(Video(key, true), 0, 1), 1);
    EXPECT_EQ(f.SaveEnd(), 1);
    EXPECT_EQ(m_root.ReadFile("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.DAT"), "older");
    EXPECT_EQ(m_root.ReadFile("/mnt/sdcard/ZQE_IPCAM/20240101/.rec/120000+00000N01O.DAT"), "writing");
    // It goes to the next free second of the day, its index with it.
    EXPECT_FALSE(Exists(m_root, kPath));
    EXPECT_TRUE(Exists(m_root, "/mnt/sdcard/ZQE_IPCAM/20240101/120001+00000N00O.DAT"));
    EXPECT_TRUE(Exists(m_root, "/mnt/sdcard/ZQE_IPCAM/20240101/120001+00000N00O.INFO"));
    EXPECT_FALSE(Exists(m_root, "/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.INFO"));
}

TEST_F(EventFileTest, AClipUnderTmpIsMadeNewWithoutIndexAndStays)
{
    m_root.MakeDirs("/tmp");
    const std::string clip = "/tmp/cam_00_20240101_120000.DAT";
    // A link laid in "/tmp" under the clip's name is never followed.
    ASSERT_EQ(symlink(m_root.RootPath("/victim").c_str(), m_root.RootPath(clip).c_str()), 0);
    CEventFile f;
    f.SetUploadClip(1);
    std::vector<uint8_t> key = KeyFrame(20);
    EXPECT_EQ(f.SaveBegin(0, "", 1, clip.c_str(), Video(key, true), 0, 0), 0);
    EXPECT_FALSE(Exists(m_root, "/victim"));
    unlink(m_root.RootPath(clip).c_str());
    ASSERT_EQ(f.SaveBegin(0, "", 1, clip.c_str(), Video(key, true), 0, 0), 1);
    ASSERT_GT(f.WriteFrame(Video(key, true), 0, 1), 1);
    EXPECT_EQ(f.SaveEnd(), 1);
    EXPECT_TRUE(Exists(m_root, clip));
    EXPECT_FALSE(Exists(m_root, "/tmp/cam_00_20240101_120000.INFO"));
}

TEST_F(EventFileTest, AnAviRecordingTakesMatchingFramesAndMovesToItsDayFolderWithoutItsSideFile)
{
    m_root.MakeDirs(kWork);
    const std::string avi = std::string(kWork) + "/120000+00000N00O.AVI";
    CEventFile f;
    std::vector<uint8_t> key = KeyFrame(20), p = PFrame(30), bad = {1, 2, 3, 4};
    RecFrameEntry k = Video(key, true);
    k.frameRate = 25;
    ASSERT_EQ(f.SaveBegin(0, "", 1, avi.c_str(), k, 0, 1), 1);
    EXPECT_TRUE(f.HasAVIWriter());
    EXPECT_TRUE(Exists(m_root, avi + ".header"));
    EXPECT_EQ(f.MatchesStream(1, 640, 360, 25, 0, 1), 1);
    EXPECT_EQ(f.MatchesStream(1, 640, 360, 30, 0, 1), 0);
    EXPECT_EQ(f.MatchesStream(0, 640, 360, 25, 0, 1), 0);
    EXPECT_EQ(f.MatchesStream(1, 640, 360, 25, 1, 1), 0);
    EXPECT_EQ(f.MatchesStream(1, 640, 360, 25, 0, 0), 0);
    EXPECT_EQ(f.WriteAVIFrame(Video(p, false)), CEventFile::WRITE_SKIPPED);   // before the key frame
    EXPECT_EQ(f.WriteAVIFrame(Video(bad, true)), CEventFile::WRITE_SKIPPED);  // no start code
    // 1946 header bytes, then the key frame behind its 26-byte stamp.
    EXPECT_EQ(f.WriteAVIFrame(k), 1946 + 8 + 27 + (int)key.size());
    EXPECT_GT(f.WriteAVIFrame(Video(p, false)), 1946);
    EXPECT_EQ(f.SaveEnd(), 1);
    const std::string done = "/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.AVI";
    EXPECT_TRUE(Exists(m_root, done));
    EXPECT_FALSE(Exists(m_root, avi + ".header"));
    EXPECT_FALSE(Exists(m_root, done + ".header"));
    EXPECT_FALSE(Exists(m_root, kWork));

    // A file that never received a video frame is deleted.
    m_root.MakeDirs(kWork);
    CEventFile g;
    ASSERT_EQ(g.SaveBegin(0, "", 1, avi.c_str(), k, 0, 1), 1);
    EXPECT_EQ(g.SaveEnd(), 0);
    EXPECT_FALSE(Exists(m_root, avi));
    EXPECT_FALSE(Exists(m_root, avi + ".header"));
}

TEST_F(EventFileTest, AnAviClipInTmpIsMadeNewAndKeptWithoutItsSideFile)
{
    m_root.MakeDirs("/tmp");
    const std::string clip = "/tmp/cam_00_20240101_120000.AVI";
    std::vector<uint8_t> key = KeyFrame(20);
    RecFrameEntry k = Video(key, true);
    k.frameRate = 10;
    // Never over a file or through a link someone laid there.
    m_root.WriteFile(clip, "x");
    CEventFile f;
    f.SetUploadClip(1);
    EXPECT_EQ(f.SaveBegin(0, "", 1, clip.c_str(), k, 1, 1), 0);
    EXPECT_EQ(m_root.ReadFile(clip), "x");
    unlink(m_root.RootPath(clip).c_str());
    ASSERT_EQ(symlink(m_root.RootPath("/elsewhere").c_str(), m_root.RootPath(clip).c_str()), 0);
    EXPECT_EQ(f.SaveBegin(0, "", 1, clip.c_str(), k, 1, 1), 0);
    EXPECT_FALSE(Exists(m_root, "/elsewhere"));
    unlink(m_root.RootPath(clip).c_str());

    ASSERT_EQ(f.SaveBegin(0, "", 1, clip.c_str(), k, 1, 1), 1);
    EXPECT_TRUE(Exists(m_root, clip + ".header"));
    EXPECT_GT(f.WriteAVIFrame(k), 2048);
    EXPECT_EQ(f.SaveEnd(), 1);
    std::vector<uint8_t> b = Read(m_root.RootPath(clip));
    ASSERT_GT(b.size(), 4u);
    EXPECT_EQ(std::string((char*)b.data(), 4), "RIFF");
    EXPECT_FALSE(Exists(m_root, clip + ".header"));
}

// Frames are gathered until a flush; a write that fails (a full card) leaves
// the file as its last whole write did, its counts and index with it.
TEST_F(EventFileTest, AFailedWriteEndsTheFileWhereItsLastWholeWriteEnded)
{
    struct Case {
        const char* name;
        int format;
    } cases[] = {{"120000+00000N00O.DAT", 0}, {"120001+00000N00O.AVI", 1}};
    std::vector<uint8_t> key = KeyFrame(3000), p = PFrame(3000);
    struct rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_root.MakeDirs(kWork);
        const std::string path = std::string(kWork) + "/" + c.name;
        CEventFile f;
        RecFrameEntry k = Video(key, true);
        k.frameRate = 25;
        auto write = [&](const RecFrameEntry& e) { return c.format ? f.WriteAVIFrame(e) : f.WriteFrame(e, 0, 1); };
        ASSERT_EQ(f.SaveBegin(0, "", 1, path.c_str(), k, 0, c.format), 1);
        ASSERT_GT(write(k), 1);
        ASSERT_GT(write(Video(p, false)), 1);
        ASSERT_EQ(f.Flush(), 0);
        const off_t flushed = SizeOf(m_root, path);
        ASSERT_GT(flushed, 6000);
        // Room for one more frame, not for the three gathered next.
        struct rlimit limit = {(rlim_t)flushed + 4000, unlimited.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_GT(write(k), 1);
        EXPECT_GT(write(Video(p, false)), 1);
        EXPECT_GT(write(Video(p, false)), 1);
        EXPECT_EQ(SizeOf(m_root, path), flushed);
        EXPECT_EQ(f.Flush(), -1);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        EXPECT_EQ(SizeOf(m_root, path), flushed);
        EXPECT_EQ(f.SaveEnd(), 1);
        const std::vector<uint8_t> d = Read(m_root.RootPath(std::string("/mnt/sdcard/ZQE_IPCAM/20240101/") + c.name));
        if (c.format == 0) {
            EXPECT_EQ((off_t)d.size(), flushed);
            EXPECT_EQ(At<uint32_t>(d, 48), 2u);   // frames in the header
            const std::vector<uint8_t> info =
                Read(m_root.RootPath("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.INFO"));
            ASSERT_EQ(info.size(), 24u + 12u);
            EXPECT_EQ(At<uint32_t>(info, 32), 56u);
        } else {
            // Two chunks of 8 + 27 + 3000 bytes, a pad, the index of two entries.
            EXPECT_EQ(At<uint32_t>(d, 48), 2u);
            EXPECT_EQ(At<uint32_t>(d, 4), d.size() - 8);
            EXPECT_EQ((off_t)d.size(), flushed + 1 + 8 + 2 * 16);
        }
    }
    signal(SIGXFSZ, SIG_DFL);
}

namespace {

// A stand-in codec window of frames of one place each: frame i (a key frame
// every tenth) is its start code and its number over and over, and its
// record arrives at the wall-clock second kArrival + i. The codec core
// reuses a place by putting a newer frame there.
const time_t kArrival = 1704110400;

class CFrameWindow {
public:
    enum { PLACE = 8192 };
    explicit CFrameWindow(int frames) : m_vBytes((size_t)frames * PLACE), m_nFrames(frames)
    {
        for (int i = 0; i < frames; ++i) Put(i, (uint32_t)i);
    }
    void Put(int place, uint32_t number)
    {
        uint8_t* at = &m_vBytes[(size_t)place * PLACE];
        const uint8_t head[5] = {0, 0, 0, 1, (uint8_t)(place % 10 == 0 ? 0x65 : 0x41)};
        memcpy(at, head, 5);
        for (size_t b = 5; b + 4 <= PLACE; b += 4) memcpy(at + b, &number, 4);
    }
    // Every place now holds a newer frame.
    void ReuseAll()
    {
        for (int i = 0; i < m_nFrames; ++i) Put(i, (uint32_t)(1000 + i));
    }
    RecFrameEntry Entry(int i, int64_t captureNs) const
    {
        RecFrameEntry e;
        memset(&e, 0, sizeof(e));
        e.type = REC_TYPE_VIDEO;
        e.codec = REC_CODEC_H264;
        e.keyFrame = i % 10 == 0 ? 1 : 0;
        e.data = &m_vBytes[(size_t)i * PLACE];
        e.length = PLACE;
        e.picSize = 640u << 16 | 360;
        e.frameRate = 10;
        e.arrival = {kArrival + i, 0};
        e.capture = CMonoClock::FromNs(captureNs);
        return e;
    }

private:
    std::vector<uint8_t> m_vBytes;
    int m_nFrames;
};

// The number a frame's bytes carry, or -1 when they are not one frame's.
int64_t FrameNumber(const uint8_t* frame, size_t length)
{
    if (length != CFrameWindow::PLACE || memcmp(frame, "\0\0\0\1", 4) != 0) return -1;
    uint32_t first;
    memcpy(&first, frame + 5, 4);
    for (size_t b = 5; b + 4 <= length; b += 4)
        if (memcmp(frame + b, &first, 4) != 0) return -1;
    return first;
}

// Per frame of a written recording (the bytes of a data file, or of an AVI
// file's movi list): the second its header or stamp gives, less kArrival,
// and the number its bytes carry.
std::vector<std::pair<int64_t, int64_t>> WrittenFrames(const std::vector<uint8_t>& b, int format)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    if (format == 0) {
        for (size_t at = DATA_FIRST_FRAME; at + sizeof(VAdataHeader) <= b.size();) {
            const VAdataHeader h = At<VAdataHeader>(b, at);
            at += h.headerLength;
            if (h.magic != VADATA_MAGIC || at + h.frameLength > b.size()) {
                out.push_back({-1, -1});
                break;
            }
            out.push_back({(int64_t)h.seconds - kArrival, FrameNumber(&b[at], h.frameLength)});
            at += h.frameLength;
        }
        return out;
    }
    tzset();
    for (size_t at = 1946; at + 8 <= b.size();) {
        const std::string fourcc((const char*)&b[at], 4);
        const uint32_t size = At<uint32_t>(b, at + 4);
        if (fourcc == "idx1" || at + 8 + size > b.size()) break;
        // Frames, not the empty chunks that hold the place of missed ones.
        if ((fourcc == "00db" || fourcc == "00dc") && size > 0) {
            // The stamp, then the frame: matched against the stamp of each second.
            const uint8_t* chunk = &b[at + 8];
            std::pair<int64_t, int64_t> f = {-1, -1};
            for (int64_t s = 0; s < 100 && f.first < 0; ++s) {
                uint8_t stamp[AVI_STAMP_MAX];
                const int n = CAVIFileWriter2::MakeStamp(1, (uint32_t)(kArrival + s - timezone), stamp);
                if (size > (uint32_t)n && memcmp(chunk, stamp, (size_t)n) == 0)
                    f = {s, FrameNumber(chunk + n, size - (uint32_t)n)};
            }
            out.push_back(f);
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// A recording of each format, by its file name: data file and AVI.
struct FormatCase {
    const char* name;
    int format;
};
const FormatCase kFormatCases[] = {{"120000+00000N00O.DAT", 0}, {"120000+00000N00O.AVI", 1}};

} // namespace

// The card stalls in the middle of a write, long enough for the codec window
// to reuse the places of the frames waiting to go out: what reaches the card
// late is still each frame's own bytes under its own header.
TEST_F(EventFileTest, ACardThatStallsInAWriteGetsEachFramesOwnBytesUnderItsHeader)
{
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        m_root.MakeDirs(kWork);
        const std::string path = std::string(kWork) + "/" + c.name, real = m_root.RootPath(path);
        // The card: a pipe whose far end reads only when the test lets it.
        ASSERT_EQ(mkfifo(real.c_str(), 0644), 0);
        const int card = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(card, 0);
        const int capacity = fcntl(card, F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        const int frames = 40;   // several times what the pipe holds
        CFrameWindow window(frames);
        const int64_t now = g_nClockNs;
        CEventFile f;
        RecFrameEntry first = window.Entry(0, now - 500000000);
        ASSERT_EQ(f.SaveBegin(0, "", 1, path.c_str(), first, 0, c.format), 1);
        for (int i = 0; i < frames; ++i) {
            RecFrameEntry e = window.Entry(i, now - 500000000 + i * 10000000LL);
            ASSERT_GT(c.format ? f.WriteAVIFrame(e) : f.WriteFrame(e, 0, 1), 1) << i;
        }
        std::atomic<bool> done{false};
        std::thread writer([&] {
            f.Flush();
            f.SaveEnd();
            done = true;
        });
        // The write stalls with the pipe full; meanwhile the window's keep
        // passes and every place holds a newer frame.
        int queued = 0;
        while (queued < capacity - 4096 && !done && ioctl(card, FIONREAD, &queued) == 0) {
            const struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        EXPECT_FALSE(done) << "the write did not stall";
        g_nClockNs += REC_WINDOW_KEEP_NS + 1000000000LL;
        window.ReuseAll();
        // The card goes on: everything written is read to the end.
        fcntl(card, F_SETFL, 0);
        std::vector<uint8_t> bytes;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(card, buf, sizeof(buf))) > 0) bytes.insert(bytes.end(), buf, buf + n);
        writer.join();
        close(card);

        std::vector<std::pair<int64_t, int64_t>> written = WrittenFrames(bytes, c.format);
        ASSERT_EQ(written.size(), (size_t)frames);
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(written[(size_t)i].first, i);
            EXPECT_EQ(written[(size_t)i].second, i) << "frame " << i << " carries another frame's bytes";
        }
        unlink(m_root.RootPath(std::string("/mnt/sdcard/ZQE_IPCAM/20240101/") + c.name).c_str());
        unlink(m_root.RootPath("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.INFO").c_str());
    }
}

// A frame that reaches its file only when the window may have reused its
// place (the write waited for a deletion or a slow card) is left out, and
// the video after it up to the next key frame; audio of the time is kept.
TEST_F(EventFileTest, AFrameTooOldForTheWindowIsLeftOutUpToTheNextKeyFrame)
{
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        m_root.MakeDirs(kWork);
        const std::string path = std::string(kWork) + "/" + c.name;
        CFrameWindow window(30);
        const int64_t start = g_nClockNs;
        CEventFile f;
        auto write = [&](const RecFrameEntry& e) { return c.format ? f.WriteAVIFrame(e) : f.WriteFrame(e, 0, 1); };
        ASSERT_EQ(f.SaveBegin(0, "", 1, path.c_str(), window.Entry(0, start), 0, c.format), 1);
        // Frames 0..4 are written at once, frames 5..24 when 11 s have
        // passed since frame 5 was captured (frame 8 and after are younger).
        for (int i = 0; i < 5; ++i) ASSERT_GT(write(window.Entry(i, start + i * 100000000LL)), 1);
        g_nClockNs = start + 5 * 100000000LL + REC_WINDOW_KEEP_NS - REC_WINDOW_MARGIN_NS + 250000000LL;
        for (int i = 5; i < 25; ++i) {
            const int rc = write(window.Entry(i, start + i * 100000000LL));
            if (i < 10) {
                EXPECT_EQ(rc, CEventFile::WRITE_SKIPPED) << i;
            } else {
                EXPECT_GT(rc, 1) << i;
            }
        }
        EXPECT_EQ(f.SaveEnd(), 1);
        std::vector<std::pair<int64_t, int64_t>> written =
            WrittenFrames(Read(m_root.RootPath(std::string("/mnt/sdcard/ZQE_IPCAM/20240101/") + c.name)), c.format);
        std::vector<std::pair<int64_t, int64_t>> expected;
        for (int i = 0; i < 25; ++i)
            if (i < 5 || i >= 10) expected.push_back({i, i});
        EXPECT_EQ(written, expected);
        unlink(m_root.RootPath("/mnt/sdcard/ZQE_IPCAM/20240101/120000+00000N00O.INFO").c_str());
    }
}
