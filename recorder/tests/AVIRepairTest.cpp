// The repair of unfinished AVI files: the side record and chunk scan as a
// table, cuts at every offset of the last two chunks, zero-filled tails,
// hostile side files, and the walk over the card's work folders.
#include "AVIChunkScan.h"
#include "AVIFileWriter2.h"
#include "AVIHeaderRecover.h"
#include "AVITestUtil.h"
#include "SysPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct CChunkSpec {
    bool audio, key;
    int size;
};

// Chunks of odd and even sizes, video and audio, an empty video chunk.
const std::vector<CChunkSpec> kChunks = {{false, true, 33},  {true, false, 320}, {false, false, 17},
                                         {false, false, 0},  {true, false, 160}, {false, false, 41},
                                         {false, true, 25},  {true, false, 7}};

// Writes the first count chunks; finished unless leaveOpen, where the
// unfinished bytes and the side file are copied to path + ".cut" first.
void WriteChunks(const std::string& path, size_t count, int audio, int fps, bool copyUnfinished = false)
{
    CAVIFileWriter w;
    ASSERT_EQ(w.Create(path.c_str(), 1, 320, 240, fps, audio), 0);
    for (size_t i = 0; i < count; ++i) {
        const CChunkSpec& c = kChunks[i % kChunks.size()];
        std::vector<uint8_t> data((size_t)c.size, (uint8_t)(0x40 + i));
        ASSERT_GT(w.WriteChunk(data.data(), c.size, c.audio && audio, c.key), 0);
    }
    if (copyUnfinished) {
        ASSERT_EQ(w.Flush(), 0);
        WriteFileBytes(CSysPath((path + ".cut").c_str()).c_str(), ReadFileBytes(CSysPath(path.c_str()).c_str()));
        WriteFileBytes(CSysPath((path + ".cut.header").c_str()).c_str(),
                       ReadFileBytes(CSysPath((path + ".header").c_str()).c_str()));
    }
    w.Finish();
}

std::vector<uint8_t> Bytes(const CTestRoot& root, const std::string& path)
{
    return ReadFileBytes(root.RootPath(path));
}

// Equal but for the bytes-per-second field.
void ExpectSameButRate(std::vector<uint8_t> a, std::vector<uint8_t> b)
{
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 40u);
    memset(&a[36], 0, 4);
    memset(&b[36], 0, 4);
    EXPECT_TRUE(a == b);
}

class AVIRepairTest : public ::testing::Test {
protected:
    CTestRoot m_root;
};

TEST_F(AVIRepairTest, SideRecordsAreCheckedWholeAndSane)
{
    AVISideInfo good;
    memset(&good, 0, sizeof(good));
    good.width = 320;
    good.height = 240;
    good.frameRate = 15;
    good.audio = 1;
    good.moviOffset = 2044;
    memcpy(good.fourcc, "H264", 4);
    good.codec = 1;
    struct Case {
        const char* name;
        std::function<void(AVISideInfo&)> change;
        size_t length;
        int rc;
    } cases[] = {
        {"good", [](AVISideInfo&) {}, 72, 0},
        {"71 bytes", [](AVISideInfo&) {}, 71, -1},
        {"73 bytes", [](AVISideInfo&) {}, 73, -1},
        {"no audio, movi at 1942", [](AVISideInfo& s) { s.audio = 0, s.moviOffset = 1942; }, 72, 0},
        {"movi elsewhere", [](AVISideInfo& s) { s.moviOffset = 1942; }, 72, -1},
        {"audio flag 2", [](AVISideInfo& s) { s.audio = 2; }, 72, -1},
        {"MJPG with codec 0", [](AVISideInfo& s) { memcpy(s.fourcc, "MJPG", 4), s.codec = 0; }, 72, 0},
        {"MJPG with codec 1", [](AVISideInfo& s) { memcpy(s.fourcc, "MJPG", 4); }, 72, -1},
        {"another fourcc", [](AVISideInfo& s) { memcpy(s.fourcc, "XVID", 4); }, 72, -1},
        {"zero width", [](AVISideInfo& s) { s.width = 0; }, 72, -1},
        {"huge height", [](AVISideInfo& s) { s.height = 100000; }, 72, -1},
        {"huge rate", [](AVISideInfo& s) { s.frameRate = 5000; }, 72, -1},
    };
    for (const Case& c : cases) {
        AVISideInfo s = good;
        c.change(s);
        std::vector<uint8_t> bytes(80, 0);
        memcpy(bytes.data(), &s, sizeof(s));
        AVISideInfo out;
        EXPECT_EQ(AVIParseSide(bytes.data(), c.length, &out), c.rc) << c.name;
    }
}

TEST_F(AVIRepairTest, ACutAtEveryOffsetOfTheLastTwoChunksGivesWhatFinishWritesForTheWholeChunks)
{
    for (int audio = 0; audio <= 1; ++audio) {
        SCOPED_TRACE(audio);
        const size_t n = kChunks.size();
        WriteChunks("/full.AVI", n, audio, 25, true);
        std::vector<uint8_t> unfinished = Bytes(m_root, "/full.AVI.cut");
        std::vector<uint8_t> side = Bytes(m_root, "/full.AVI.cut.header");
        // The data ends of every chunk, from the finished file's index.
        std::vector<uint64_t> ends;
        for (const CAVIChunk& c : ListChunks(Bytes(m_root, "/full.AVI"))) ends.push_back(c.offset + 8 + c.data.size());
        ASSERT_EQ(ends.size(), n);
        std::vector<std::vector<uint8_t>> expected(n + 1);
        for (size_t k = n - 2; k <= n; ++k) {
            WriteChunks("/k.AVI", k, audio, 25);
            expected[k] = Bytes(m_root, "/k.AVI");
        }
        const uint64_t from = ends[n - 3];
        for (uint64_t cut = from; cut <= unfinished.size(); ++cut) {
            SCOPED_TRACE(cut);
            std::vector<uint8_t> bytes(unfinished.begin(), unfinished.begin() + (long)cut);
            WriteFileBytes(m_root.RootPath("/c.AVI"), bytes);
            WriteFileBytes(m_root.RootPath("/c.AVI.header"), side);
            CAVIHeaderRecover r;
            ASSERT_EQ(r.Recover("/c.AVI"), 0);
            size_t k = 0;
            while (k < n && ends[k] <= cut) ++k;
            ExpectSameButRate(Bytes(m_root, "/c.AVI"), expected[k]);
        }
        // A zero-filled tail, as a FAT card keeps it, ends the data.
        std::vector<uint8_t> zeros = unfinished;
        zeros.resize(zeros.size() + 5000, 0);
        WriteFileBytes(m_root.RootPath("/z.AVI"), zeros);
        WriteFileBytes(m_root.RootPath("/z.AVI.header"), side);
        CAVIHeaderRecover r;
        ASSERT_EQ(r.Recover("/z.AVI"), 0);
        ExpectSameButRate(Bytes(m_root, "/z.AVI"), expected[n]);
    }
}

TEST_F(AVIRepairTest, AFinishedFileAndHostileSideFilesLeaveTheFileAsItIs)
{
    WriteChunks("/done.AVI", 5, 1, 25, true);
    std::vector<uint8_t> done = Bytes(m_root, "/done.AVI");
    WriteFileBytes(m_root.RootPath("/done.AVI.header"), Bytes(m_root, "/done.AVI.cut.header"));
    CAVIHeaderRecover a;
    EXPECT_EQ(a.Recover("/done.AVI"), 0);
    EXPECT_TRUE(Bytes(m_root, "/done.AVI") == done);

    std::vector<uint8_t> unfinished = Bytes(m_root, "/done.AVI.cut");
    std::vector<uint8_t> side = Bytes(m_root, "/done.AVI.cut.header");
    std::vector<uint8_t> longer = side;
    longer.push_back(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> side;
        bool link;
    } cases[] = {{"no side file", {}, false}, {"73 bytes", longer, false}, {"a link to a good one", side, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(m_root.RootPath("/h.AVI"), unfinished);
        unlink(m_root.RootPath("/h.AVI.header").c_str());
        if (c.link) {
            WriteFileBytes(m_root.RootPath("/good.header"), c.side);
            ASSERT_EQ(symlink(m_root.RootPath("/good.header").c_str(), m_root.RootPath("/h.AVI.header").c_str()), 0);
        } else if (!c.side.empty()) {
            WriteFileBytes(m_root.RootPath("/h.AVI.header"), c.side);
        }
        CAVIHeaderRecover r;
        EXPECT_EQ(r.Recover("/h.AVI"), -1);
        EXPECT_TRUE(Bytes(m_root, "/h.AVI") == unfinished);
    }
    // The recording itself a link: never followed.
    ASSERT_EQ(symlink(m_root.RootPath("/done.AVI.cut").c_str(), m_root.RootPath("/l.AVI").c_str()), 0);
    WriteFileBytes(m_root.RootPath("/l.AVI.header"), side);
    CAVIHeaderRecover r;
    EXPECT_EQ(r.Recover("/l.AVI"), -1);
    EXPECT_TRUE(Bytes(m_root, "/done.AVI.cut") == unfinished);
}

// Cut off before its first video frame (killed right after it was made, or
// its data zero-filled by a power loss): it goes with its side file, as a
// recording without video goes when it is closed. Without a sane side file
// nothing says it is a recording of ours: it stays.
TEST_F(AVIRepairTest, ARecordingWithoutAVideoChunkGoesAsItWouldWhenClosed)
{
    WriteChunks("/src.AVI", 2, 1, 25, true);
    std::vector<uint8_t> unfinished = Bytes(m_root, "/src.AVI.cut"), side = Bytes(m_root, "/src.AVI.cut.header");
    ASSERT_GT(unfinished.size(), 2048u + 8 + 33 + 1 + 8);
    std::vector<uint8_t> headerOnly(unfinished.begin(), unfinished.begin() + 2048);
    std::vector<uint8_t> zeroed = unfinished;
    std::fill(zeroed.begin() + 2048, zeroed.end(), 0);
    // Only the audio chunk that follows the first video chunk.
    std::vector<uint8_t> audioOnly = headerOnly;
    audioOnly.insert(audioOnly.end(), unfinished.begin() + 2048 + 8 + 34, unfinished.end());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {{"the header area only", headerOnly},
                 {"part of it", std::vector<uint8_t>(headerOnly.begin(), headerOnly.begin() + 100)},
                 {"zero-filled", zeroed},
                 {"audio only", audioOnly}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(m_root.RootPath("/e.AVI"), c.bytes);
        WriteFileBytes(m_root.RootPath("/e.AVI.header"), side);
        CAVIHeaderRecover r;
        EXPECT_EQ(r.Recover("/e.AVI"), 0);
        EXPECT_NE(access(m_root.RootPath("/e.AVI").c_str(), F_OK), 0);
        EXPECT_NE(access(m_root.RootPath("/e.AVI.header").c_str(), F_OK), 0);
    }
    WriteFileBytes(m_root.RootPath("/e.AVI"), headerOnly);
    CAVIHeaderRecover r;
    EXPECT_EQ(r.Recover("/e.AVI"), -1);
    EXPECT_TRUE(Bytes(m_root, "/e.AVI") == headerOnly);
}

TEST_F(AVIRepairTest, TheEndTimeUsesTheRecordedRate)
{
    struct Case {
        int fps;
        uint32_t seconds;   // whole seconds of 95 video chunks
    } cases[] = {{30, 3}, {10, 9}, {25, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        {
            CAVIFileWriter w;
            ASSERT_EQ(w.Create("/t.AVI", 1, 320, 240, c.fps, 0), 0);
            std::vector<uint8_t> data(1000, 1);
            for (int i = 0; i < 95; ++i) ASSERT_GT(w.WriteChunk(data.data(), 1000, 0, i == 0), 0);
            ASSERT_EQ(w.Flush(), 0);
            WriteFileBytes(m_root.RootPath("/u.AVI"), Bytes(m_root, "/t.AVI"));
            WriteFileBytes(m_root.RootPath("/u.AVI.header"), Bytes(m_root, "/t.AVI.header"));
        }
        CAVIHeaderRecover r;
        ASSERT_EQ(r.Recover("/u.AVI"), 0);
        std::vector<uint8_t> f = Bytes(m_root, "/u.AVI");
        EXPECT_EQ(At<uint32_t>(f, 36), 95u * 1008 / c.seconds);
        EXPECT_EQ(At<uint32_t>(f, 48), 95u);
    }
}

TEST_F(AVIRepairTest, AKilledRecordingOfRealFramesIsRepairedToAFileFfmpegReadsCleanly)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    std::vector<CCameraFrame> frames = H264Fixture(m_root.Dir(), 320, 240, 10, 2);
    ASSERT_EQ(frames.size(), 20u);
    std::vector<uint8_t> tone = EncodeTone(ToneSamples(16000), 0);
    CAVIFileWriter2 w(10);
    ASSERT_EQ(w.Create("/k.AVI", 1, 320, 240, 10, 1), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_GT(w.WriteFrame(VideoEntry(frames[i].bytes, frames[i].key, 1, 7000000001LL + (int64_t)i * 100000000, 10)),
                  0);
        std::vector<uint8_t> part(tone.begin() + (long)i * 800, tone.begin() + (long)(i + 1) * 800);
        ASSERT_GT(w.WriteFrame(AudioEntry(part, 0, 1, 7000000001LL + (int64_t)i * 100000000)), 0);
    }
    ASSERT_EQ(w.Flush(), 0);
    std::vector<uint8_t> unfinished = Bytes(m_root, "/k.AVI"), side = Bytes(m_root, "/k.AVI.header");
    w.CloseAndRemove();
    // Cut in the middle of a frame, and zero-filled after it.
    for (size_t cut : {unfinished.size() - 100, unfinished.size() / 2 + 7}) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> bytes(unfinished.begin(), unfinished.begin() + (long)cut);
        bytes.resize(bytes.size() + 4096, 0);
        WriteFileBytes(m_root.RootPath("/r.AVI"), bytes);
        WriteFileBytes(m_root.RootPath("/r.AVI.header"), side);
        CAVIHeaderRecover r;
        ASSERT_EQ(r.Recover("/r.AVI"), 0);
        std::string real = m_root.RootPath("/r.AVI");
        EXPECT_EQ(FfmpegErrors(real), "");
        CProbe p = Probe(real);
        EXPECT_EQ(p.videoTag, "H264");
        EXPECT_EQ(p.audioCodec, "pcm_s16le");
        std::vector<uint8_t> f = ReadFileBytes(real);
        EXPECT_EQ(At<uint32_t>(f, 4), f.size() - 8);
        EXPECT_EQ(p.videoFrames, (int)At<uint32_t>(f, 48));
    }
}

TEST_F(AVIRepairTest, TheWalkRepairsMovesAndCleansEveryWorkFolderButLeavesOpenFiles)
{
    const std::string day = "/mnt/sdcard/ZQE_IPCAM/20240101", work = day + "/.rec";
    m_root.MakeDirs(work);
    m_root.MakeDirs("/tmp");
    m_root.MakeDirs("/mnt/sdcard/ZQE_IPCAM/2024010");
    WriteChunks("/src.AVI", 6, 1, 25, true);
    std::vector<uint8_t> unfinished = Bytes(m_root, "/src.AVI.cut"), side = Bytes(m_root, "/src.AVI.cut.header");
    for (const char* name : {"/100000+00000N00O.AVI", "/090000+00000N01O.AVI", "/110000+00000N00O.AVI",
                             "/120000+00000N00O.AVI"}) {
        WriteFileBytes(m_root.RootPath(work + name), unfinished);
        WriteFileBytes(m_root.RootPath(work + name + ".header"), side);
    }
    WriteFileBytes(m_root.RootPath(work + "/080000+00000N00O.DAT"), {1, 2, 3});
    // A same-named file in the day folder is never replaced.
    WriteFileBytes(m_root.RootPath(day + "/120000+00000N00O.AVI"), {9});
    // Side files in "/tmp": a finished clip's goes, the one being written stays, others' never.
    WriteFileBytes(m_root.RootPath("/tmp/cam_00_20240101_100000.AVI.header"), side);
    WriteFileBytes(m_root.RootPath("/tmp/cam_00_20240101_110000.AVI.header"), side);
    WriteFileBytes(m_root.RootPath("/tmp/other.header"), side);
    const std::string open = work + "/110000+00000N00O.AVI";
    auto isOpen = [&](const std::string& p) { return p == open || p == "/tmp/cam_00_20240101_110000.AVI"; };
    std::vector<std::string> logs;
    auto log = [&](const std::string& text) { logs.push_back(text); };
    EXPECT_EQ(CAVIHeaderRecover::RestoreWalk(isOpen, [] { return false; }, log), 0);

    for (const char* name : {"/100000+00000N00O.AVI", "/090000+00000N01O.AVI"}) {
        std::vector<uint8_t> f = Bytes(m_root, day + name);
        ASSERT_GT(f.size(), 4u) << name;
        EXPECT_EQ(std::string((char*)f.data(), 4), "RIFF");
        EXPECT_FALSE(access(m_root.RootPath(day + name + ".header").c_str(), F_OK) == 0);
    }
    EXPECT_EQ(Bytes(m_root, day + "/080000+00000N00O.DAT"), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(Bytes(m_root, day + "/120000+00000N00O.AVI"), std::vector<uint8_t>({9}));
    // Repaired, and moved under the next free second rather than over the other file.
    std::vector<uint8_t> kept = Bytes(m_root, day + "/120001+00000N00O.AVI");
    ASSERT_GT(kept.size(), 4u);
    EXPECT_EQ(std::string((char*)kept.data(), 4), "RIFF");
    EXPECT_FALSE(access(m_root.RootPath(work + "/120000+00000N00O.AVI").c_str(), F_OK) == 0);
    // Each repair is told with what it kept, and the new name.
    size_t repaired = 0, renamed = 0;
    for (const std::string& l : logs) {
        repaired += l.rfind("[Rec] Repaired " + work, 0) == 0 && l.find("video and") != std::string::npos;
        renamed += l.find("kept as " + day + "/120001+00000N00O.AVI") != std::string::npos;
    }
    EXPECT_EQ(repaired, 3u);
    EXPECT_EQ(renamed, 1u);
    EXPECT_TRUE(Bytes(m_root, open) == unfinished);
    EXPECT_TRUE(access(m_root.RootPath(open + ".header").c_str(), F_OK) == 0);
    EXPECT_FALSE(access(m_root.RootPath("/tmp/cam_00_20240101_100000.AVI.header").c_str(), F_OK) == 0);
    EXPECT_TRUE(access(m_root.RootPath("/tmp/cam_00_20240101_110000.AVI.header").c_str(), F_OK) == 0);
    EXPECT_TRUE(access(m_root.RootPath("/tmp/other.header").c_str(), F_OK) == 0);

    // A read-only card stops the walk before anything is touched.
    WriteFileBytes(m_root.RootPath(work + "/130000+00000N00O.AVI"), unfinished);
    EXPECT_EQ(CAVIHeaderRecover::RestoreWalk(isOpen, [] { return true; }, log), -1);
    EXPECT_TRUE(Bytes(m_root, work + "/130000+00000N00O.AVI") == unfinished);
}

} // namespace
