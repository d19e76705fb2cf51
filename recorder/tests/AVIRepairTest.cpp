// The repair of unfinished AVI files: the side record and chunk scan as a
// table, cuts at every offset of the last two chunks, zero-filled tails,
// hostile side files, and the walk over the card's work folders.
#include "AVIChunkScan.h"
#include "DataFileScan.h"
#include "AVIFileWriter2.h"
#include "AVIHeaderRecover.h"
#include "EventFile.h"
#include "SDCard.h"
#include "AVITestUtil.h"
#include "DataFileTestUtil.h"
#include "MonoClock.h"
#include "SysPath.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The side record of an H.264 recording of 320x240.
AVISideInfo SaneSide(uint32_t frameRate, uint32_t audio)
{
    AVISideInfo s;
    memset(&s, 0, sizeof(s));
    s.width = 320;
    s.height = 240;
    s.frameRate = frameRate;
    s.audio = audio;
    s.moviOffset = (audio ? AVI_HEADER_AUDIO : AVI_HEADER_VIDEO) - 4;
    memcpy(s.fourcc, "H264", 4);
    s.codec = 1;
    return s;
}

class AVIRepairTest : public ::testing::Test {
protected:
    CTestRoot m_root;
};

TEST_F(AVIRepairTest, SideRecordsAreCheckedWholeAndSane)
{
    const AVISideInfo good = SaneSide(15, 1);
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

// A program that stops during the walk ends it before its next file: what
// was repaired moves out, the rest stays in its work folder as it was, with
// its side file, for the repair at the next start; the days after it are
// not walked.
TEST_F(AVIRepairTest, AStopEndsTheWalkBeforeItsNextFile)
{
    const std::string day = "/mnt/sdcard/ZQE_IPCAM/20240101", work = day + "/.rec";
    const std::string later = "/mnt/sdcard/ZQE_IPCAM/20240102/.rec";
    m_root.MakeDirs(work);
    m_root.MakeDirs(later);
    WriteChunks("/src.AVI", 6, 1, 25, true);
    const std::vector<uint8_t> unfinished = Bytes(m_root, "/src.AVI.cut"), side = Bytes(m_root, "/src.AVI.cut.header");
    const std::vector<std::string> files = {work + "/100000+00000N00O.AVI", work + "/110000+00000N00O.AVI",
                                            later + "/100000+00000N00O.AVI"};
    for (const std::string& f : files) {
        WriteFileBytes(m_root.RootPath(f), unfinished);
        WriteFileBytes(m_root.RootPath(f + ".header"), side);
    }
    // The stop comes while the first file is repaired.
    size_t logged = 0;
    auto log = [&](const std::string&) { ++logged; };
    auto stopping = [&] { return logged > 0; };
    EXPECT_EQ(CAVIHeaderRecover::RestoreWalk([](const std::string&) { return false; }, [] { return false; }, log,
                                             stopping),
              0);
    EXPECT_EQ(std::string((const char*)Bytes(m_root, day + "/100000+00000N00O.AVI").data(), 4), "RIFF");
    for (size_t i = 1; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_TRUE(Bytes(m_root, files[i]) == unfinished);
        EXPECT_TRUE(Bytes(m_root, files[i] + ".header") == side);
    }
    EXPECT_NE(access(m_root.RootPath(day + "/110000+00000N00O.AVI").c_str(), F_OK), 0);
}

// An AVI file as a killed recorder leaves it: real frames of the codec (1
// H.264, 0 Motion JPEG) at fps, with the tone beside them when audio is set.
struct CUnfinished {
    std::vector<uint8_t> bytes, side;
};

CUnfinished MakeUnfinished(const CTestRoot& root, const std::vector<CCameraFrame>& frames, int codec, int fps,
                           int audio)
{
    CUnfinished out;
    std::vector<uint8_t> tone = EncodeTone(ToneSamples(8000 * 10), 0);
    const size_t part = 8000 / (size_t)fps;
    CAVIFileWriter2 w(fps);
    EXPECT_EQ(w.Create("/made.AVI", codec, 320, 240, fps, audio), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        const int64_t ns = 7000000001LL + (int64_t)i * (1000000000LL / fps);
        EXPECT_GT(w.WriteFrame(VideoEntry(frames[i].bytes, frames[i].key, codec, ns, fps)), 0);
        if (!audio) continue;
        std::vector<uint8_t> p(tone.begin() + (long)(i * part), tone.begin() + (long)((i + 1) * part));
        EXPECT_GT(w.WriteFrame(AudioEntry(p, 0, 1, ns)), 0);
    }
    EXPECT_EQ(w.Flush(), 0);
    out.bytes = Bytes(root, "/made.AVI");
    out.side = Bytes(root, "/made.AVI.header");
    w.CloseAndRemove();
    return out;
}

void AddToSize(uint8_t* header, int32_t delta)
{
    uint32_t size;
    memcpy(&size, header + 4, 4);
    size += (uint32_t)delta;
    memcpy(header + 4, &size, 4);
}

// The repair of bytes beside a side file (none when empty): its result, the file after it.
std::vector<uint8_t> Repaired(const CTestRoot& root, const std::vector<uint8_t>& bytes,
                              const std::vector<uint8_t>& side, AVIRepairReport* report, int* rc)
{
    unlink(root.RootPath("/r.AVI.header").c_str());
    WriteFileBytes(root.RootPath("/r.AVI"), bytes);
    if (!side.empty()) WriteFileBytes(root.RootPath("/r.AVI.header"), side);
    CAVIHeaderRecover r;
    *rc = r.Recover("/r.AVI", report);
    return Bytes(root, "/r.AVI");
}

// A side file lost, cut, zeroed or a link: the header comes from the chunks
// and is the one the side file would have given.
TEST_F(AVIRepairTest, AFileWhoseSideFileIsLostOrDamagedGetsTheHeaderItsChunksTell)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    struct Stream {
        int codec, audio;
        const char* tag;
    } streams[] = {{1, 1, "H264"}, {1, 0, "H264"}, {0, 1, "MJPG"}, {0, 0, "MJPG"}};
    const std::vector<CCameraFrame> h264 = H264Fixture(m_root.Dir(), 320, 240, 10, 4);
    const std::vector<CCameraFrame> jpeg = JpegFramesFixture(m_root.Dir(), 320, 240, 10, 4);
    ASSERT_EQ(h264.size(), 40u);
    ASSERT_EQ(jpeg.size(), 40u);
    for (const Stream& st : streams) {
        SCOPED_TRACE(std::string(st.tag) + (st.audio ? " with audio" : " without audio"));
        const CUnfinished u = MakeUnfinished(m_root, st.codec ? h264 : jpeg, st.codec, 10, st.audio);
        AVIRepairReport report;
        int rc;
        const std::vector<uint8_t> expected = Repaired(m_root, u.bytes, u.side, &report, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_FALSE(report.sideRebuilt);
        std::vector<uint8_t> cut = u.side, zeros(u.side.size(), 0);
        cut.pop_back();
        WriteFileBytes(m_root.RootPath("/good.header"), u.side);
        struct Case {
            const char* name;
            std::vector<uint8_t> side;
            bool link;
        } cases[] = {{"lost", {}, false}, {"71 bytes", cut, false}, {"zeros", zeros, false}, {"a link", {}, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.link) {
                unlink(m_root.RootPath("/r.AVI.header").c_str());
                ASSERT_EQ(symlink(m_root.RootPath("/good.header").c_str(), m_root.RootPath("/l.AVI.header").c_str()), 0);
                ASSERT_EQ(rename(m_root.RootPath("/l.AVI.header").c_str(), m_root.RootPath("/r.AVI.header").c_str()), 0);
                WriteFileBytes(m_root.RootPath("/r.AVI"), u.bytes);
                CAVIHeaderRecover r;
                rc = r.Recover("/r.AVI", &report);
            } else {
                Repaired(m_root, u.bytes, c.side, &report, &rc);
            }
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(report.sideRebuilt);
            ExpectSameButRate(Bytes(m_root, "/r.AVI"), expected);
        }
        CProbe p = Probe(m_root.RootPath("/r.AVI"));
        EXPECT_EQ(p.videoTag, st.tag);
        EXPECT_EQ(p.videoFrames, 40);
        EXPECT_NEAR(p.videoDuration, 4.0, 0.15);
        EXPECT_EQ(p.audioCodec, st.audio ? "pcm_s16le" : "");
    }
    // Chunks that name no stream (not a frame of either codec) say nothing: the file stays.
    WriteChunks("/plain.AVI", 5, 1, 25, true);
    const std::vector<uint8_t> plain = Bytes(m_root, "/plain.AVI.cut");
    AVIRepairReport report;
    int rc;
    EXPECT_TRUE(Repaired(m_root, plain, {}, &report, &rc) == plain);
    EXPECT_EQ(rc, -1);
}

// One damaged chunk header (a size with a bit flipped, a size a little off,
// a fourcc overwritten) costs at most that chunk: the repair goes on at the
// next video frame that reads whole.
TEST_F(AVIRepairTest, ADamagedChunkHeaderCostsAtMostThatChunk)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const std::vector<CCameraFrame> frames = H264Fixture(m_root.Dir(), 320, 240, 10, 4);
    const CUnfinished u = MakeUnfinished(m_root, frames, 1, 10, 1);
    AVIRepairReport report;
    int rc;
    const std::vector<uint8_t> whole = Repaired(m_root, u.bytes, u.side, &report, &rc);
    ASSERT_EQ(rc, 0);
    const std::vector<CAVIChunk> chunks = ListChunks(whole);
    // A video chunk and an audio chunk after the middle.
    size_t video = 0, audio = 0;
    for (size_t i = chunks.size() / 2; i + 1 < chunks.size() && (!video || !audio); ++i) {
        if (chunks[i].data.size() < 64) continue;
        if (!video && chunks[i].fourcc == "00dc") video = i;
        if (!audio && chunks[i].fourcc == "01wb") audio = i;
    }
    ASSERT_TRUE(video && audio);
    const uint32_t videoFrames = At<uint32_t>(whole, 48);
    struct Case {
        const char* name;
        size_t chunk;
        std::function<void(uint8_t* header)> damage;
        bool chunkLost;
    } cases[] = {
        {"a video size with its top bit flipped", video, [](uint8_t* h) { h[7] ^= 0x40; }, false},
        {"a video size 16 too large", video, [](uint8_t* h) { AddToSize(h, 16); }, false},
        {"a video size 32 too small", video, [](uint8_t* h) { AddToSize(h, -32); }, false},
        {"an audio size with a bit flipped", audio, [](uint8_t* h) { h[5] ^= 0x01; }, false},
        {"a video fourcc overwritten", video, [](uint8_t* h) { h[0] = 'x'; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = u.bytes;
        c.damage(&bytes[chunks[c.chunk].offset]);
        const std::vector<uint8_t> f = Repaired(m_root, bytes, u.side, &report, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(report.resyncs, 1u);
        const std::string real = m_root.RootPath("/r.AVI");
        EXPECT_EQ(At<uint32_t>(f, 48), videoFrames - (c.chunkLost ? 1 : 0));
        EXPECT_EQ(f.size(), whole.size() - (c.chunkLost ? 16 : 0));
        EXPECT_EQ(At<uint32_t>(f, 4), f.size() - 8);
        CProbe p = Probe(real);
        EXPECT_EQ(p.videoFrames, (int)At<uint32_t>(f, 48));
        EXPECT_EQ(p.audioCodec, "pcm_s16le");
        if (!c.chunkLost) {
            EXPECT_EQ(FfmpegErrors(real), "");
        }
        // The movi list reads through chunk by chunk; a chunk whose kind is lost is JUNK.
        const std::vector<CAVIChunk> after = ListChunks(f);
        ASSERT_EQ(after.size(), chunks.size());
        EXPECT_EQ(after[c.chunk].fourcc, c.chunkLost ? "JUNK" : chunks[c.chunk].fourcc);
    }
}

// A file in memory, its reads through the walk's reader counted.
struct CCountedFile {
    std::vector<uint8_t> bytes;
    uint64_t reads = 0, bytesRead = 0;
    static long Read(void* ctx, uint64_t offset, uint8_t* out, size_t length)
    {
        CCountedFile* f = (CCountedFile*)ctx;
        ++f->reads;
        if (offset >= f->bytes.size()) return 0;
        const size_t n = std::min<size_t>(length, f->bytes.size() - (size_t)offset);
        memcpy(out, f->bytes.data() + offset, n);
        f->bytesRead += n;
        return (long)n;
    }
    void Chunk(const char* fourcc, const std::vector<uint8_t>& data)
    {
        AVIChunkHeader h;
        memcpy(h.fourcc, fourcc, 4);
        h.size = (uint32_t)data.size();
        bytes.insert(bytes.end(), (const uint8_t*)&h, (const uint8_t*)&h + sizeof(h));
        bytes.insert(bytes.end(), data.begin(), data.end());
        if (bytes.size() & 1) bytes.push_back(0);
    }
};

// A video frame that begins with its time stamp (an SEI message).
std::vector<uint8_t> StampedFrame(uint32_t seconds)
{
    std::vector<uint8_t> f = {0x00, 0x00, 0x01, 0x06, 0x05, 0x14};
    f.resize(6 + 12, 0x11);
    f.insert(f.end(), {0xFF, 0xFF, 0x04, 0x00});
    for (int i = 0; i < 4; ++i) f.push_back((uint8_t)(seconds >> (8 * i)));
    f.resize(100, 0x5A);
    return f;
}

// A header area, five stamped frames, then one more whose chunk's size is
// damaged (a GiB too large).
void FramesThenADamagedSize(CCountedFile* f, size_t area)
{
    f->bytes.assign(area, 0);
    for (int i = 0; i < 5; ++i) f->Chunk(i ? "00dc" : "00db", StampedFrame(1000));
    const size_t damaged = f->bytes.size();
    f->Chunk("00dc", StampedFrame(1000));
    f->bytes[damaged + 7] ^= 0x40;
}

// The recorder writes a run of empty video chunks for a gap in the capture.
// A damaged chunk header in front of 1 MiB of them costs about what the
// walk of the whole file costs, whether frames follow the run or the file
// ends in it, and whether its steps are all alike or alternate (short
// audio chunks between the empty ones).
TEST_F(AVIRepairTest, ADamagedHeaderBeforeALongRunOfEmptyChunksCostsAboutWhatTheWholeFileCosts)
{
    const AVISideInfo side = SaneSide(30, 0);
    for (int run = 0; run < 4; ++run) {
        const bool framesAfter = run & 1, alternate = run & 2;
        SCOPED_TRACE(framesAfter ? "frames after the run" : "the file ends in the run");
        SCOPED_TRACE(alternate ? "steps alternate" : "steps alike");
        CCountedFile whole;
        whole.bytes.assign(AVI_HEADER_VIDEO, 0);
        for (int i = 0; i < 5; ++i) whole.Chunk(i ? "00dc" : "00db", StampedFrame(1000));
        const size_t damaged = whole.bytes.size();
        whole.Chunk("00dc", StampedFrame(1000));
        for (int i = 0; i < (1 << 20) / 8; ++i) {
            if (alternate && i % 2) whole.Chunk("01wb", {0x30, 0x30});
            else whole.Chunk("00dc", {});
        }
        for (int i = 0; framesAfter && i < 5; ++i) whole.Chunk(i ? "00dc" : "00db", StampedFrame(1001));
        CCountedFile cut = whole;
        cut.bytes[damaged + 6] ^= 0x40;   // its size a few MB too large
        AVIScan w, c;
        ASSERT_EQ(AVIScanChunks(side, whole.bytes.size(), &CCountedFile::Read, &whole, nullptr, &w), 0);
        ASSERT_EQ(AVIScanChunks(side, cut.bytes.size(), &CCountedFile::Read, &cut, nullptr, &c), 0);
        EXPECT_EQ(w.resyncs, 0u);
        EXPECT_EQ(c.resyncs, framesAfter ? 1u : 0u);
        // Frames after the run: the damaged chunk reaches up to the run again.
        EXPECT_EQ(c.videoChunks, framesAfter ? w.videoChunks : 5u);
        EXPECT_EQ(c.cut, framesAfter ? w.cut : damaged);
        EXPECT_LE(cut.reads, 3 * whole.reads);
        EXPECT_LE(cut.bytesRead, 3 * whole.bytesRead);
    }
}

// A damaged size in front of a stretch where every 8 bytes hold an audio
// chunk header whose size makes n interleaved chains, then the recording
// again: however many chains, the walk reads each header of the file a few
// times, and takes up the recording after the stretch, its capture gap (a
// run of empty video chunks) whole. Where no chain lands on the recording
// (it lies off the stretch's 8-byte grid), the stretch goes into the
// damaged chunk, and a long gap is taken whole where the dead ends hold
// every chain. Where they do, and the chain searched last lands on it, the
// walk resynchronises on that chain's first chunk, as without a bound.
TEST_F(AVIRepairTest, AStretchOfManyInterleavedChainsAfterADamagedHeaderCostsAFewReadsAHeader)
{
    const uint64_t kReadsPerHeader = 64;
    const AVISideInfo side = SaneSide(30, 0);
    struct Case {
        uint32_t chains;
        size_t stretch;
        int gap;
        bool lands;
    } cases[] = {{1, 32 << 10, 200, false}, {2, 32 << 10, 200, false}, {16, 32 << 10, 200, false},
                 {16, 32 << 10, 0, true},   {17, 32 << 10, 8, false},  {33, 32 << 10, 8, false},
                 {16, 3 << 20, 0, true},    {17, 3 << 20, 8, false},   {33, 3 << 20, 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chains) + " chains over " + std::to_string(c.stretch) + " bytes" +
                     (c.lands ? ", the last landing on the recording" : ""));
        CCountedFile f;
        FramesThenADamagedSize(&f, AVI_HEADER_VIDEO);
        // Headers k and k + n of the stretch are a chain's steps: the chain
        // of header k mod n = count mod n lands where the stretch ends.
        const size_t count = c.stretch / 8 - (c.lands ? 1 : 0);
        AVIChunkHeader h;
        memcpy(h.fourcc, "01wb", 4);
        h.size = 8 * c.chains - 8;
        f.bytes.reserve(f.bytes.size() + c.stretch + 1024);
        for (size_t i = 0; i < count; ++i) f.bytes.insert(f.bytes.end(), (const uint8_t*)&h, (const uint8_t*)&h + 8);
        if (!c.lands) f.bytes.insert(f.bytes.end(), 2, 0);
        for (int i = 0; i < c.gap; ++i) f.Chunk("00dc", {});
        for (int i = 0; i < 5; ++i) f.Chunk(i ? "00dc" : "00db", StampedFrame(1000));
        AVIScan s;
        ASSERT_EQ(AVIScanChunks(side, f.bytes.size(), &CCountedFile::Read, &f, nullptr, &s), 0);
        EXPECT_EQ(s.resyncs, 1u);
        EXPECT_EQ(s.videoChunks, 6u + c.gap + 5u);
        EXPECT_EQ(s.audioChunks, c.lands ? count / c.chains : 0u);
        EXPECT_EQ(s.cut, f.bytes.size());
        const uint64_t headers = 6 + count + c.gap + 5;
        EXPECT_LE(f.reads, kReadsPerHeader * headers) << f.reads << " reads for " << headers << " headers";
    }
}

// A file whose every other chunk but the last has a damaged size: each
// resynchronisation finds the next chunk a few bytes on and reads about as
// far as it searched, so that the walk reads each byte of the file a few
// times however many damaged places it holds.
TEST_F(AVIRepairTest, ManyDamagedSizesCostReadsInStepWithTheFile)
{
    const AVISideInfo side = SaneSide(30, 0);
    CCountedFile f;
    f.bytes.assign(AVI_HEADER_VIDEO, 0);
    std::vector<size_t> damaged;
    for (int i = 0; i < 2000; ++i) {
        if (i % 2 && i < 1999) damaged.push_back(f.bytes.size());
        f.Chunk(i % 20 ? "00dc" : "00db", StampedFrame(1000 + (uint32_t)i / 30));
    }
    for (size_t at : damaged) f.bytes[at + 6] ^= 0x40;
    AVIScan s;
    ASSERT_EQ(AVIScanChunks(side, f.bytes.size(), &CCountedFile::Read, &f, nullptr, &s), 0);
    EXPECT_EQ(s.resyncs, damaged.size());
    EXPECT_EQ(s.videoChunks, 2000u);
    EXPECT_EQ(s.cut, f.bytes.size());
    EXPECT_LE(f.bytesRead, 8 * f.bytes.size()) << f.bytesRead << " bytes read of " << f.bytes.size();
}

// What a repair in a child process of its own did, and how far its resident
// memory grew over what it had when it began.
struct CChildRepair {
    long growthKiB = -1;
    std::string result;
};
CChildRepair RepairInChild(const std::function<std::string()>& repair)
{
    CChildRepair r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const std::string result = repair();
        getrusage(RUSAGE_SELF, &after);
        const std::string out = std::to_string(after.ru_maxrss - before.ru_maxrss) + " " + result;
        if (write(fds[1], out.data(), out.size()) != (ssize_t)out.size()) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t space = out.find(' ');
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || space == std::string::npos) return r;
    r.growthKiB = atol(out.substr(0, space).c_str());
    r.result = out.substr(space + 1);
    return r;
}

// Files a card can hold whose every record is tiny: a repair keeps a few
// MiB whatever their size, and still repairs them right. Each is 12 MiB
// here, where keeping some bytes a record would take tens of MB; a 500 MiB
// one is the same walk, longer.
TEST_F(AVIRepairTest, EachRepairWalkKeepsAFewMiBWhateverTheFile)
{
    const long kBoundKiB = 12 * 1024;
    const size_t kBytes = 12u << 20;
    const uint64_t t0 = 1704110400000ULL;
    // One key frame, then zero-length audio records 20 ms apart.
    const uint32_t audioRecords = (uint32_t)((kBytes - 56 - 36 - 100) / 28);
    {
        std::vector<uint8_t> d = DataFileHead();
        d.reserve(kBytes);
        PutRecord(&d, true, t0, 1, true, 100);
        for (uint32_t i = 0; i < audioRecords; ++i) PutRecord(&d, false, t0 + 20 * (i + 1), 2 + i, false, 0);
        WriteFileBytes(m_root.RootPath("/audio.DAT"), d);
    }
    // Zero-length key frames 40 ms apart; their old index names the first
    // 5000 as they are (with reasons of its own, which it keeps for them),
    // then a second off.
    const uint32_t keyRecords = (uint32_t)((kBytes - 56) / 36), inStep = 5000;
    {
        std::vector<uint8_t> d = DataFileHead(), info(24 + 12 * (size_t)keyRecords);
        d.reserve(kBytes);
        for (uint32_t i = 0; i < keyRecords; ++i) {
            PutRecord(&d, true, t0 + 40 * i, 1 + i, true, 0);
            const uint32_t entry[3] = {(uint32_t)((t0 + 40 * i) / 1000) + (i < inStep ? 0 : 1), 7, 56 + 36 * i};
            memcpy(&info[24 + 12 * (size_t)i], entry, sizeof(entry));
        }
        WriteFileBytes(m_root.RootPath("/keys.DAT"), d);
        WriteFileBytes(m_root.RootPath("/keys.INFO"), info);
    }
    // An AVI file of a key frame and empty video chunks (a long capture
    // gap), left unfinished; its finished twin is what the repair must give.
    const uint32_t emptyChunks = (uint32_t)((kBytes - AVI_HEADER_VIDEO - 108) / 8);
    {
        CAVIFileWriter w;
        ASSERT_EQ(w.Create("/empty.AVI", 1, 320, 240, 30, 0), 0);
        ASSERT_GT(w.WriteChunk(StampedFrame(1000).data(), 100, 0, 1), 0);
        for (uint32_t i = 0; i < emptyChunks; ++i) ASSERT_GT(w.WriteChunk(nullptr, 0, 0, 0), 0);
        ASSERT_EQ(w.Flush(), 0);
        WriteFileBytes(m_root.RootPath("/gap.AVI"), Bytes(m_root, "/empty.AVI"));
        WriteFileBytes(m_root.RootPath("/gap.AVI.header"), Bytes(m_root, "/empty.AVI.header"));
    }
    // Five frames, a damaged size, then steps that alternate (empty video
    // and two-byte audio chunks) to the end: the resync's dead ends.
    {
        CCountedFile f;
        FramesThenADamagedSize(&f, AVI_HEADER_AUDIO);
        static const uint8_t pair[18] = {'0', '0', 'd', 'c', 0, 0, 0, 0, '0', '1', 'w', 'b', 2, 0, 0, 0, '0', '0'};
        f.bytes.reserve(kBytes + sizeof(pair));
        while (f.bytes.size() < kBytes) f.bytes.insert(f.bytes.end(), pair, pair + sizeof(pair));
        WriteFileBytes(m_root.RootPath("/alt.AVI"), f.bytes);
        const AVISideInfo side = SaneSide(30, 1);
        WriteFileBytes(m_root.RootPath("/alt.AVI.header"), std::vector<uint8_t>((const uint8_t*)&side, (const uint8_t*)&side + 72));
    }
    auto dat = [](const char* path) {
        return [path] {
            DataRepairReport r;
            const int rc = CAVIHeaderRecover::RecoverDataFile(path, &r);
            return std::to_string(rc) + " " + std::to_string(r.videoFrames) + " " + std::to_string(r.audioFrames) + " " +
                   std::to_string(r.keyFrames) + " " + std::to_string(r.seconds) + " " + std::to_string(r.keptBytes);
        };
    };
    auto avi = [](const char* path) {
        return [path] {
            CAVIHeaderRecover rec;
            AVIRepairReport r;
            const int rc = rec.Recover(path, &r);
            return std::to_string(rc) + " " + std::to_string(r.videoChunks) + " " + std::to_string(r.audioChunks) + " " +
                   std::to_string(r.keptBytes);
        };
    };
    struct Case {
        const char* name;
        std::function<std::string()> repair;
        std::string result;
    } cases[] = {
        {"a data file of one key frame and empty audio records", dat("/audio.DAT"),
         "0 1 " + std::to_string(audioRecords) + " 1 " + std::to_string(audioRecords * 20 / 1000) + " " +
             std::to_string(56 + 136 + 28 * (uint64_t)audioRecords)},
        {"a data file of empty key frames", dat("/keys.DAT"),
         "0 " + std::to_string(keyRecords) + " 0 " + std::to_string(keyRecords) + " " +
             std::to_string((keyRecords - 1) * 40 / 1000) + " " + std::to_string(56 + 36 * (uint64_t)keyRecords)},
        {"an AVI file of empty video chunks", avi("/gap.AVI"),
         "0 " + std::to_string(emptyChunks + 1) + " 0 " + std::to_string(AVI_HEADER_VIDEO + 108 + 8 * (uint64_t)emptyChunks)},
        {"an AVI file whose steps alternate after a damaged header", avi("/alt.AVI"),
         "0 5 0 " + std::to_string(AVI_HEADER_AUDIO + 5 * 108)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CChildRepair r = RepairInChild(c.repair);
        EXPECT_EQ(r.result, c.result);
        EXPECT_GE(r.growthKiB, 0);
        EXPECT_LT(r.growthKiB, kBoundKiB);
    }
    // Repaired right: the index names every key frame where it lies, and the
    // AVI file is what the writer finishes.
    const std::vector<uint8_t> keysInfo = Bytes(m_root, "/keys.INFO");
    ASSERT_EQ(keysInfo.size(), 24 + 12 * (size_t)keyRecords);
    EXPECT_TRUE(std::all_of(keysInfo.begin(), keysInfo.begin() + 24, [](uint8_t b) { return b == 0; }));
    for (uint32_t i = 0; i < keyRecords; ++i) {
        const size_t at = 24 + 12 * (size_t)i;
        ASSERT_EQ(At<uint32_t>(keysInfo, at), (uint32_t)((t0 + 40 * i) / 1000)) << i;
        ASSERT_EQ(At<uint32_t>(keysInfo, at + 4), i < inStep ? 7u : 1u) << i;
        ASSERT_EQ(At<uint32_t>(keysInfo, at + 8), 56 + 36 * i) << i;
    }
    EXPECT_EQ(Bytes(m_root, "/audio.INFO").size(), 36u);
    ExpectSameButRate(Bytes(m_root, "/gap.AVI"), Bytes(m_root, "/empty.AVI"));
}

const char kDay[] = "/mnt/sdcard/ZQE_IPCAM/20240101";

// The frames are young on the writer's clock (8 s): it leaves out what the
// codec window may have reused.
struct CYoungFrames {
    CYoungFrames() { CMonoClock::SetSource([](struct timespec* now) { *now = CMonoClock::FromNs(8000000000LL); }); }
    ~CYoungFrames() { CMonoClock::SetSource(nullptr); }
};

// A data file recorded in the day's work folder: frames captured from 5 s on
// at fps a second, a key frame every fps frames, each with audio after it
// when sound is given; the wall clock (arrival) set forward by stepSeconds
// from frame stepAt on. The data file and index as a power loss leaves
// them, then finished by the writer (in the day folder).
struct CRecorded {
    std::vector<uint8_t> dat, info, done, doneInfo;
};
void Record(const std::string& name, int frames, int fps, int stepAt, int64_t stepSeconds,
            const std::vector<uint8_t>& sound, CRecorded* r)
{
    const std::string work = std::string(kDay) + "/.rec";
    std::vector<uint8_t> key = {0, 0, 0, 1, 0x65}, p = {0, 0, 0, 1, 0x41};
    key.resize(3000, 0x11);
    p.resize(700, 0x22);
    CYoungFrames young;
    CEventFile f;
    ASSERT_EQ(f.SaveBegin(0, "", 1, (work + name + ".DAT").c_str(), VideoEntry(key, true, 1, 0, fps), 0, 0), 1);
    for (int i = 0; i < frames; ++i) {
        const int64_t ns = 5000000000LL + (int64_t)i * 1000000000LL / fps;
        RecFrameEntry v = VideoEntry(i % fps ? p : key, i % fps == 0, 1, ns, fps);
        v.arrival.tv_usec = (long)(ns % 1000000000LL / 1000);
        if (i >= stepAt) v.arrival.tv_sec += stepSeconds;
        v.reasons = 1;
        v.sequence = 100 + i;
        ASSERT_GT(f.WriteFrame(v, 0, 1), 1);
        if (sound.empty()) continue;
        RecFrameEntry a = AudioEntry(sound, 0);
        a.arrival = v.arrival;
        a.capture = v.capture;
        a.sequence = 700 + i;
        ASSERT_GT(f.WriteFrame(a, 0, 1), 1);
    }
    ASSERT_EQ(f.Flush(), 0);
    r->dat = ReadFileBytes(CSysPath((work + name + ".DAT").c_str()).c_str());
    r->info = ReadFileBytes(CSysPath((work + name + ".INFO").c_str()).c_str());
    ASSERT_EQ(At<uint32_t>(r->dat, 48), 0u);
    ASSERT_EQ(f.SaveEnd(), 1);
    r->done = ReadFileBytes(CSysPath((kDay + name + ".DAT").c_str()).c_str());
    r->doneInfo = ReadFileBytes(CSysPath((kDay + name + ".INFO").c_str()).c_str());
}

// The same frames, finished by the writer or left by a power loss and
// repaired at the next mount, have the same duration on the capture clock,
// whatever the wall clock did meanwhile (set forward or back, as NTP does
// after a start).
TEST_F(AVIRepairTest, ARepairedDataFileHasTheWritersDurationWhateverTheWallClockDid)
{
    const std::string work = std::string(kDay) + "/.rec", name = "/120000+00000N00O";
    struct Case {
        const char* name;
        int frames, fps, stepAt;
        int64_t stepSeconds;
        bool audio;
    } cases[] = {
        {"three key frames, a steady clock", 3, 1, 0, 0, false},
        {"three key frames, a day forward after the first", 3, 1, 1, 86400, false},
        {"three key frames, a day forward before the last", 3, 1, 2, 86400, false},
        {"three key frames, a day back after the first", 3, 1, 1, -86400, false},
        {"three key frames, a day back before the last", 3, 1, 2, -86400, false},
        {"three key frames, 30 s back after the first", 3, 1, 1, -30, false},
        {"10 a second with audio, an hour forward mid-way", 30, 10, 15, 3600, true},
        {"10 a second with audio, a day back mid-way", 30, 10, 15, -86400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_root.MakeDirs(work);
        unlink(m_root.RootPath(kDay + name + ".DAT").c_str());
        unlink(m_root.RootPath(kDay + name + ".INFO").c_str());
        CRecorded r;
        Record(name, c.frames, c.fps, c.stepAt, c.stepSeconds, c.audio ? std::vector<uint8_t>(160, 0x55) : std::vector<uint8_t>(), &r);
        if (HasFatalFailure()) return;
        ASSERT_EQ(At<uint32_t>(r.done, 52), 2u);
        unlink(m_root.RootPath(kDay + name + ".DAT").c_str());
        unlink(m_root.RootPath(kDay + name + ".INFO").c_str());
        m_root.MakeDirs(work);
        WriteFileBytes(m_root.RootPath(work + name + ".DAT"), r.dat);
        WriteFileBytes(m_root.RootPath(work + name + ".INFO"), r.info);
        EXPECT_EQ(CAVIHeaderRecover::RestoreWalk([](const std::string&) { return false; }, [] { return false; },
                                                 [](const std::string&) {}),
                  0);
        const std::vector<uint8_t> repaired = Bytes(m_root, kDay + name + ".DAT");
        ASSERT_EQ(repaired.size(), r.done.size());
        EXPECT_EQ(At<uint32_t>(repaired, 52), 2u);
        EXPECT_TRUE(repaired == r.done);
        EXPECT_TRUE(Bytes(m_root, kDay + name + ".INFO") == r.doneInfo);
    }
}

// The walk follows the capture clock as it reads the frames: a data file
// whose wall clock never stepped is read once, one whose clock stepped is
// read again to follow it at the spacings found.
TEST_F(AVIRepairTest, ADataFileWhoseClockNeverSteppedIsReadOnce)
{
    const std::string name = "/120000+00000N00O";
    for (int64_t step : {0, 3600}) {
        SCOPED_TRACE(step);
        m_root.MakeDirs(std::string(kDay) + "/.rec");
        unlink(m_root.RootPath(kDay + name + ".DAT").c_str());
        unlink(m_root.RootPath(kDay + name + ".INFO").c_str());
        CRecorded r;
        Record(name, 30, 10, 15, step, std::vector<uint8_t>(160, 0x55), &r);
        ASSERT_FALSE(HasFatalFailure());
        CCountedFile f;
        f.bytes = r.dat;
        DataScan scan;
        ASSERT_EQ(DataScanFile(f.bytes.size(), &CCountedFile::Read, &f, nullptr, nullptr, &scan), 0);
        EXPECT_EQ(scan.videoFrames, 30u);
        EXPECT_EQ(scan.duration, 2u);
        if (step) EXPECT_GE(f.reads, 2u * 60);
        else EXPECT_LT(f.reads, 2u * 60);
    }
}

// A data file and its index as a killed recorder leaves them (counts 0),
// cut or not, its index short or lost, and a finished one still in the work
// folder, cut or its index garbage: the next mount's walk gives it the
// counts, duration and index its finished twin has for the frames kept, and
// says so in the log.
TEST_F(AVIRepairTest, ACutDataFileGetsItsCountsDurationAndIndexFromItsFrames)
{
    const std::string day = kDay, work = day + "/.rec", name = "/120000+00000N00O";
    m_root.MakeDirs(work);
    m_root.MakeDirs("/tmp");
    // Three key frames, each with nine frames after it, 10 a second, audio after each.
    CRecorded r;
    Record(name, 30, 10, 30, 0, std::vector<uint8_t>(160, 0x55), &r);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint8_t>&dat = r.dat, &info = r.info, &done = r.done, &doneInfo = r.doneInfo;
    ASSERT_EQ(At<uint32_t>(done, 48), 30u);
    ASSERT_EQ(At<uint32_t>(done, 52), 2u);
    ASSERT_EQ(doneInfo.size(), 24u + 3 * 12);
    const uint32_t thirdKey = At<uint32_t>(doneInfo, 24 + 2 * 12 + 8);
    std::vector<uint8_t> garbage(1001);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = (uint8_t)(i * 37 + 11);
    // The last records: a P frame (36 + 700 bytes) and its audio (28 + 160).
    const size_t lastVideo = done.size() - 188 - 736;

    struct Case {
        const char* name;
        std::vector<uint8_t> dat, info;
        bool infoLost;
        uint32_t frames, seconds, keys;
        size_t kept;
    } cases[] = {
        {"killed after its last write", dat, info, false, 30, 2, 3, dat.size()},
        {"cut inside the third key frame", std::vector<uint8_t>(dat.begin(), dat.begin() + thirdKey + 100), info, false,
         20, 1, 2, thirdKey},
        {"its index a part-entry short", dat, std::vector<uint8_t>(info.begin(), info.end() - 5), false, 30, 2, 3,
         dat.size()},
        {"its index lost", dat, {}, true, 30, 2, 3, dat.size()},
        {"finished, then cut inside its last video frame", std::vector<uint8_t>(done.begin(), done.begin() + lastVideo + 400),
         doneInfo, false, 29, 2, 3, lastVideo},
        {"finished, its index garbage", done, garbage, false, 30, 2, 3, done.size()},
        {"finished, its index lost", done, {}, true, 30, 2, 3, done.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_root.MakeDirs(work);
        unlink(m_root.RootPath(day + name + ".DAT").c_str());
        unlink(m_root.RootPath(day + name + ".INFO").c_str());
        WriteFileBytes(m_root.RootPath(work + name + ".DAT"), c.dat);
        if (!c.infoLost) WriteFileBytes(m_root.RootPath(work + name + ".INFO"), c.info);
        std::vector<std::string> logs;
        EXPECT_EQ(CAVIHeaderRecover::RestoreWalk([](const std::string&) { return false; }, [] { return false; },
                                                 [&](const std::string& t) { logs.push_back(t); }),
                  0);
        const std::vector<uint8_t> d = Bytes(m_root, day + name + ".DAT"), i = Bytes(m_root, day + name + ".INFO");
        ASSERT_EQ(d.size(), c.kept);
        EXPECT_EQ(At<uint32_t>(d, 48), c.frames);
        EXPECT_EQ(At<uint32_t>(d, 52), c.seconds);
        EXPECT_TRUE(std::equal(d.begin() + 56, d.end(), done.begin() + 56));
        EXPECT_TRUE(std::equal(d.begin(), d.begin() + 48, done.begin()));
        ASSERT_EQ(i.size(), 24u + c.keys * 12);
        EXPECT_TRUE(std::equal(i.begin(), i.end(), doneInfo.begin()));
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].rfind("[Rec] Repaired " + work + name + ".DAT: kept " + std::to_string(c.frames) +
                                    " video frames (" + std::to_string(c.keys) + " key)",
                                0),
                  0u)
            << logs[0];
        EXPECT_NE(logs[0].find(", " + std::to_string(c.seconds) + " s, " + std::to_string(c.kept) + " of its " +
                               std::to_string(c.dat.size()) + " bytes"),
                  std::string::npos)
            << logs[0];
    }
    // One cut before its first frame goes with its index.
    m_root.MakeDirs(work);
    WriteFileBytes(m_root.RootPath(work + "/140000+00000N00O.DAT"), std::vector<uint8_t>(dat.begin(), dat.begin() + 80));
    WriteFileBytes(m_root.RootPath(work + "/140000+00000N00O.INFO"), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(CAVIHeaderRecover::RestoreWalk([](const std::string&) { return false; }, [] { return false; },
                                             [](const std::string&) {}),
              0);
    EXPECT_NE(access(m_root.RootPath(day + "/140000+00000N00O.DAT").c_str(), F_OK), 0);
    EXPECT_NE(access(m_root.RootPath(day + "/140000+00000N00O.INFO").c_str(), F_OK), 0);
}

// A data file's repair killed after a batch of its index and made again at
// the next mount gives what one repair gives. The old index's entries that
// name their key frames keep its reasons (richer than the frames' headers
// hold), after a damaged entry too; the damaged one gets its frame's. A
// kill leaves the data file as it was (its counts come after the index) and
// the index with the first batches of the one repair's, which do not depend
// on the entries after them.
TEST_F(AVIRepairTest, ADataFileRepairKilledBetweenIndexBatchesAndMadeAgainGivesWhatOneRepairGives)
{
    const uint64_t t0 = 1704110400000ULL;
    const uint32_t keys = 10000, damaged = 1000, batch = 4096, oldReasons = 7, headerReasons = 1;
    std::vector<uint8_t> dat = DataFileHead(), info(24 + 12 * (size_t)keys);
    for (uint32_t i = 0; i < keys; ++i) {
        PutRecord(&dat, true, t0 + 40 * i, 1 + i, true, 0);
        const uint32_t entry[3] = {(uint32_t)((t0 + 40 * i) / 1000), oldReasons, 56 + 36 * i};
        memcpy(&info[24 + 12 * (size_t)i], entry, sizeof(entry));
    }
    memset(&info[24 + 12 * (size_t)damaged], 0xA5, 12);
    // Its header damaged as well: the repair writes it (zero) after the entries.
    std::fill(info.begin(), info.begin() + 24, 0x5A);
    auto repair = [&](const std::vector<uint8_t>& index, std::vector<uint8_t>* d, std::vector<uint8_t>* i) {
        WriteFileBytes(m_root.RootPath("/keys.DAT"), dat);
        WriteFileBytes(m_root.RootPath("/keys.INFO"), index);
        DataRepairReport report;
        EXPECT_EQ(CAVIHeaderRecover::RecoverDataFile("/keys.DAT", &report), 0);
        EXPECT_EQ(report.keyFrames, keys);
        *d = Bytes(m_root, "/keys.DAT");
        *i = Bytes(m_root, "/keys.INFO");
    };
    // The entries of two indexes that differ.
    auto differing = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        uint32_t n = 0;
        for (size_t at = 24; at + 12 <= std::min(a.size(), b.size()); at += 12) n += memcmp(&a[at], &b[at], 12) != 0;
        return n;
    };
    std::vector<uint8_t> oneDat, oneInfo;
    repair(info, &oneDat, &oneInfo);
    ASSERT_EQ(oneInfo.size(), info.size());
    std::vector<uint8_t> expected = info;
    std::fill(expected.begin(), expected.begin() + 24, 0);
    const uint32_t made[3] = {(uint32_t)((t0 + 40 * damaged) / 1000), headerReasons, 56 + 36 * damaged};
    memcpy(&expected[24 + 12 * (size_t)damaged], made, sizeof(made));
    EXPECT_EQ(differing(oneInfo, expected), 0u);
    EXPECT_TRUE(std::equal(oneInfo.begin(), oneInfo.begin() + 24, expected.begin()));
    EXPECT_EQ(At<uint32_t>(oneDat, 48), keys);
    for (uint32_t batches : {1u, 2u}) {
        SCOPED_TRACE("killed after " + std::to_string(batches * batch) + " entries");
        std::vector<uint8_t> left = info;
        std::copy(oneInfo.begin() + 24, oneInfo.begin() + 24 + 12 * (size_t)batches * batch, left.begin() + 24);
        std::vector<uint8_t> d, i;
        repair(left, &d, &i);
        EXPECT_TRUE(d == oneDat);
        ASSERT_EQ(i.size(), oneInfo.size());
        EXPECT_EQ(differing(i, oneInfo), 0u);
        EXPECT_TRUE(i == oneInfo);
    }
}

// Past the day's last second the next free name is sought before the name
// taken: a repaired recording never stays in the work folder for want of one.
TEST_F(AVIRepairTest, ARecordingWhoseNameIsTakenAtTheDaysLastSecondMovesUnderAnEarlierFreeOne)
{
    const std::string day = "/mnt/sdcard/ZQE_IPCAM/20240101", work = day + "/.rec";
    m_root.MakeDirs(work);
    m_root.MakeDirs("/tmp");
    for (const char* taken : {"/235959+00000N00O.DAT", "/235958+00000N00O.DAT"})
        WriteFileBytes(m_root.RootPath(day + taken), {9});
    WriteFileBytes(m_root.RootPath(work + "/235959+00000N00O.DAT"), {1, 2, 3});
    WriteFileBytes(m_root.RootPath(work + "/235959+00000N00O.INFO"), {4});
    std::vector<std::string> logs;
    EXPECT_EQ(CAVIHeaderRecover::RestoreWalk([](const std::string&) { return false; }, [] { return false; },
                                             [&](const std::string& t) { logs.push_back(t); }),
              0);
    EXPECT_EQ(Bytes(m_root, day + "/235957+00000N00O.DAT"), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(Bytes(m_root, day + "/235957+00000N00O.INFO"), std::vector<uint8_t>({4}));
    EXPECT_EQ(Bytes(m_root, day + "/235959+00000N00O.DAT"), std::vector<uint8_t>({9}));
    EXPECT_NE(access(m_root.RootPath(work).c_str(), F_OK), 0);
    size_t kept = 0;
    for (const std::string& l : logs) kept += l.find("kept as " + day + "/235957+00000N00O.DAT") != std::string::npos;
    EXPECT_EQ(kept, 1u);
}

// A day folder, a work folder or the recordings folder that is a symbolic
// link leads off the card: the walk skips it with a log line and no
// recording folder is made or written through it.
TEST_F(AVIRepairTest, NoSymbolicLinkUnderTheCardIsFollowedByTheRepairOrByNewRecordings)
{
    const std::string rec = "/mnt/sdcard/ZQE_IPCAM";
    m_root.MakeDirs("/outside/.rec");
    m_root.MakeDirs("/tmp");
    m_root.MakeDirs(rec + "/20240102");
    WriteChunks("/src.AVI", 6, 1, 25, true);
    const std::vector<uint8_t> unfinished = Bytes(m_root, "/src.AVI.cut"), side = Bytes(m_root, "/src.AVI.cut.header");
    WriteFileBytes(m_root.RootPath("/outside/.rec/100000+00000N00O.AVI"), unfinished);
    WriteFileBytes(m_root.RootPath("/outside/.rec/100000+00000N00O.AVI.header"), side);
    ASSERT_EQ(symlink(m_root.RootPath("/outside").c_str(), m_root.RootPath(rec + "/20240101").c_str()), 0);
    ASSERT_EQ(symlink(m_root.RootPath("/outside/.rec").c_str(), m_root.RootPath(rec + "/20240102/.rec").c_str()), 0);
    auto walk = [&](std::vector<std::string>* logs) {
        return CAVIHeaderRecover::RestoreWalk([](const std::string&) { return false; }, [] { return false; },
                                              [&](const std::string& t) { logs->push_back(t); });
    };
    auto skipped = [](const std::vector<std::string>& logs, const std::string& path) {
        return std::count(logs.begin(), logs.end(),
                          "[Rec] Skipped " + path + ": a symbolic link on the card is not followed");
    };
    std::vector<std::string> logs;
    EXPECT_EQ(walk(&logs), 0);
    EXPECT_EQ(skipped(logs, rec + "/20240101"), 1);
    EXPECT_EQ(skipped(logs, rec + "/20240102/.rec"), 1);
    EXPECT_TRUE(Bytes(m_root, "/outside/.rec/100000+00000N00O.AVI") == unfinished);
    EXPECT_TRUE(access(m_root.RootPath("/outside/.rec/100000+00000N00O.AVI.header").c_str(), F_OK) == 0);
    EXPECT_NE(access(m_root.RootPath("/outside/100000+00000N00O.AVI").c_str(), F_OK), 0);

    struct Case {
        const char* day;
        int rc;
        std::string link;
    } cases[] = {{"/20240101", -2, rec + "/20240101"}, {"/20240102", -2, rec + "/20240102/.rec"}, {"/20240103", 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        std::string link;
        EXPECT_EQ(CSDCard::MakeRecordFolders(rec + c.day, &link), c.rc);
        EXPECT_EQ(link, c.link);
    }
    struct stat st;
    EXPECT_TRUE(lstat(m_root.RootPath(rec + "/20240103/.rec").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_NE(access(m_root.RootPath("/outside/.rec/.rec").c_str(), F_OK), 0);

    // The recordings folder itself a link: nothing under it is touched.
    ASSERT_EQ(rename(m_root.RootPath(rec).c_str(), m_root.RootPath("/mnt/sdcard/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink(m_root.RootPath("/outside").c_str(), m_root.RootPath(rec).c_str()), 0);
    logs.clear();
    EXPECT_EQ(walk(&logs), 0);
    EXPECT_EQ(logs, std::vector<std::string>({"[Rec] Skipped " + rec + ": a symbolic link on the card is not followed"}));
    std::string link;
    EXPECT_EQ(CSDCard::MakeRecordFolders(rec + "/20240104", &link), -2);
    EXPECT_EQ(link, rec);
    EXPECT_NE(access(m_root.RootPath("/outside/20240104").c_str(), F_OK), 0);
}

} // namespace
