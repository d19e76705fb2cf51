// AVI files: header and index bytes, pads, the side record, stamps, audio and
// video placed by their capture times, and files that ffprobe and ffmpeg
// read, with audio decoded as ffmpeg decodes the same bytes and heard with
// the picture.
#include "AVIFileWriter2.h"
#include "AVITestUtil.h"
#include "RtpTestUtil.h"
#include "SourceTestUtil.h"
#include "g711.h"
#include "g726.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AVIWriterTest : public ::testing::Test {
protected:
    std::string Path(const char* name) const { return "/" + std::string(name); }
    std::string Real(const std::string& p) const { return m_root.RootPath(p); }
    CTestRoot m_root;
};

TEST_F(AVIWriterTest, HeaderIndexPadsAndSideRecordWithAndWithoutAudio)
{
    for (int audio = 0; audio <= 1; ++audio) {
        SCOPED_TRACE(audio);
        std::string p = Path(audio ? "a.AVI" : "v.AVI");
        const uint32_t area = audio ? 2048 : 1946;
        {
            CAVIFileWriter w;
            ASSERT_EQ(w.Create(p.c_str(), 1, 320, 240, 15, audio), 0);
            // The side file is there, whole, while the file is written.
            std::vector<uint8_t> side = ReadFileBytes(Real(p + ".header"));
            ASSERT_EQ(side.size(), 72u);
            AVISideInfo s = At<AVISideInfo>(side, 0);
            EXPECT_EQ(s.width, 320u);
            EXPECT_EQ(s.height, 240u);
            EXPECT_EQ(s.frameRate, 15u);
            EXPECT_EQ(s.audio, (uint32_t)audio);
            EXPECT_EQ(s.moviOffset, area - 4);
            EXPECT_EQ(std::string(s.fourcc, 4), "H264");
            EXPECT_EQ(s.constant8, 8u);
            EXPECT_EQ(s.constant1, 1u);
            EXPECT_EQ(s.videoChunks + s.audioChunks + s.moviBytes + s.endSec, 0u);
            const uint8_t odd[3] = {1, 2, 3};
            const uint8_t even[4] = {4, 5, 6, 7};
            EXPECT_EQ(w.WriteChunk(odd, 3, 0, 1), 11);
            EXPECT_EQ(w.WriteChunk(even, 4, 1, 0), 13);   // pad, header, data
            EXPECT_EQ(w.WriteChunk(odd, 3, 0, 0), 11);
            EXPECT_EQ(w.Finish(), 0);
        }
        EXPECT_NE(access(Real(p + ".header").c_str(), F_OK), 0);
        std::vector<uint8_t> f = ReadFileBytes(Real(p));
        // Chunks 11 + 13 + 11, a pad before idx1, 3 entries.
        const uint32_t movi = 11 + 13 + 11 + 1;
        ASSERT_EQ(f.size(), area + movi + 8 + 48);
        EXPECT_EQ(std::string((char*)&f[0], 4), "RIFF");
        EXPECT_EQ(At<uint32_t>(f, 4), f.size() - 8);
        EXPECT_EQ(At<uint32_t>(f, 16), audio ? 294u : 192u);
        EXPECT_EQ(At<uint32_t>(f, 32), 66666u);           // 15 fps as recorded
        EXPECT_EQ(At<uint32_t>(f, 36), 0u);               // finished within a second
        EXPECT_EQ(At<uint32_t>(f, 44), 0x810u);
        EXPECT_EQ(At<uint32_t>(f, 48), 2u);
        EXPECT_EQ(At<uint32_t>(f, 56), audio ? 2u : 1u);
        EXPECT_EQ(At<uint32_t>(f, 128), 1u);
        EXPECT_EQ(At<uint32_t>(f, 132), 15u);
        EXPECT_EQ(std::string((char*)&f[188], 4), "H264");
        if (audio) {
            EXPECT_EQ(std::string((char*)&f[232], 4), "auds");
            EXPECT_EQ(At<uint32_t>(f, 264), 2u);          // samples, not chunks
            EXPECT_EQ(At<uint16_t>(f, 296), 1u);
            EXPECT_EQ(At<uint32_t>(f, 300), 8000u);
        }
        EXPECT_EQ(std::string((char*)&f[area - 12], 4), "LIST");
        EXPECT_EQ(At<uint32_t>(f, area - 8), movi + 4);
        EXPECT_EQ(std::string((char*)&f[area - 4], 4), "movi");
        EXPECT_EQ(std::string((char*)&f[area], 4), "00db");
        EXPECT_EQ(f[area + 11], 0);                       // the pad of the odd chunk
        EXPECT_EQ(std::string((char*)&f[area + 12], 4), "01wb");
        size_t idx = area + movi;
        EXPECT_EQ(std::string((char*)&f[idx], 4), "idx1");
        EXPECT_EQ(At<uint32_t>(f, idx + 4), 48u);
        const uint32_t flags[3] = {0x10, 0x10, 0}, offsets[3] = {4, 16, 28}, sizes[3] = {3, 4, 3};
        for (int i = 0; i < 3; ++i) {
            AVIIndexEntry e = At<AVIIndexEntry>(f, idx + 8 + 16 * i);
            EXPECT_EQ(e.flags, flags[i]);
            EXPECT_EQ(e.offset, offsets[i]);
            EXPECT_EQ(e.size, sizes[i]);
            EXPECT_EQ(std::string((char*)&f[area - 4 + e.offset], 4), std::string(e.fourcc, 4));
        }
    }
}

TEST_F(AVIWriterTest, EveryRateIsDeclaredAsRecorded)
{
    struct Case {
        uint32_t f, rate, us;
    } cases[] = {{15, 15, 66666}, {20, 20, 50000}, {24, 24, 41666}, {25, 25, 40000},
                 {30, 30, 33333}, {60, 60, 16666}, {0, 30, 33333},   {1, 30, 33333}};
    for (const Case& c : cases) {
        uint32_t scale, rate, us;
        CAVIFileWriter::RateOf(c.f, &scale, &rate, &us);
        EXPECT_EQ(scale, 1u) << c.f;
        EXPECT_EQ(rate, c.rate) << c.f;
        EXPECT_EQ(us, c.us) << c.f;
    }
}

TEST_F(AVIWriterTest, StampsOfBothCodecsAndStartCodeValues)
{
    struct Case {
        int codec;
        uint32_t value;
        std::vector<uint8_t> tail;   // bytes after the text and FF FF 04 00
    } cases[] = {
        {0, 0x65A1B2C3, {0xC3, 0xB2, 0xA1, 0x65}},
        {1, 0x65A1B2C3, {0xC3, 0xB2, 0xA1, 0x65}},
        // A low byte 0 and the next at most 3 would make 00 00 0x: escaped.
        {1, 0x65A10300, {0x00, 0x03, 0x03, 0xA1, 0x65}},
        {1, 0x65A10000, {0x00, 0x03, 0x00, 0xA1, 0x65}},
        {1, 0x65A10400, {0x00, 0x04, 0xA1, 0x65}},
    };
    for (const Case& c : cases) {
        uint8_t out[AVI_STAMP_MAX];
        int n = CAVIFileWriter2::MakeStamp(c.codec, c.value, out);
        // H.264 ends with the stop bit of its payload.
        ASSERT_EQ(n, 22 + (int)c.tail.size() + c.codec);
        if (c.codec) {
            EXPECT_EQ(out[n - 1], 0x80);
        }
        std::vector<uint8_t> head = c.codec ? std::vector<uint8_t>{0, 0, 1, 6, 5, 0x14}
                                            : std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xFE, 0, 0x16};
        EXPECT_TRUE(std::equal(head.begin(), head.end(), out));
        EXPECT_EQ(memcmp(out + 6, "ZQ Security", 12), 0);
        EXPECT_EQ(out[18], 0xFF);
        EXPECT_EQ(out[19], 0xFF);
        EXPECT_EQ(out[20], 0x04);
        EXPECT_EQ(out[21], 0x00);
        EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), out + 22)) << std::hex << c.value;
    }
}

// Writes the events and reads the chunks of the finished file back.
std::vector<CAVIChunk> WriteAndList(const CTestRoot& root, const std::string& path, int codec, int fps,
                                    const std::function<void(CAVIFileWriter2&)>& events)
{
    {
        CAVIFileWriter2 w(fps);
        if (w.Create(path.c_str(), codec, 64, 48, fps, 1) != 0) return {};
        events(w);
    }
    return ListChunks(ReadFileBytes(root.RootPath(path)));
}

// The chunks of a file in order, runs joined: "F" a frame, "E<n>" empty
// video chunks, "S<bytes>" silence, "A<bytes>" audio.
std::string ChunkRuns(const std::vector<CAVIChunk>& chunks)
{
    std::string out;
    char last = 0;
    size_t run = 0;
    auto end = [&] {
        if (last == 'F') out += "F ";
        else if (last) out += last + std::to_string(run) + " ";
    };
    for (const CAVIChunk& k : chunks) {
        char kind;
        size_t n = k.data.size();
        if (k.fourcc[0] == '0' && k.fourcc[1] == '0') {
            kind = k.data.empty() ? 'E' : 'F';
            n = 1;
        } else {
            kind = std::all_of(k.data.begin(), k.data.end(), [](uint8_t b) { return b == 0; }) ? 'S' : 'A';
        }
        if (kind != last || kind == 'F') {
            end();
            last = kind;
            run = 0;
        }
        run += n;
    }
    end();
    if (!out.empty()) out.pop_back();
    return out;
}

// Video and audio both go where their capture times put them on the file's
// timeline, which starts at its first frame: missed frames become empty
// chunks before the late frame, late audio gets silence before it, and
// audio from before its place loses its early part. At the end the shorter
// stream is filled up to the longer one.
TEST_F(AVIWriterTest, BothStreamsArePlacedByTheirCaptureTimes)
{
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    std::vector<uint8_t> law(1120, 0x90);   // 140 ms of µ-law, not silence
    struct Case {
        const char* name;
        std::vector<std::pair<char, int64_t>> events;   // 'v' a frame, 'a' 140 ms of audio, at a capture time (ms)
        const char* runs;
    } cases[] = {
        {"one interval apart", {{'v', 1000}, {'v', 1033}, {'v', 1067}}, "F F F S1600"},
        {"100 ms at 30 fps", {{'v', 1000}, {'v', 1100}}, "F E2 F S2134"},
        {"a gap of 13 s", {{'v', 1000}, {'v', 1033}, {'v', 14033}}, "F F E389 F S209066"},
        {"audio 100 ms after the first frame", {{'v', 1000}, {'a', 1100}, {'v', 1033}}, "F S1600 A2240 F E5"},
        {"audio 60 ms before the first frame", {{'v', 1000}, {'a', 940}, {'a', 1080}}, "F A3520 E6"},
        {"audio frames in a row", {{'v', 1000}, {'a', 1000}, {'a', 1140}, {'a', 1290}}, "F A6720 E12"},
        {"audio across a gap, the late frame first",
         {{'v', 1000}, {'a', 1000}, {'v', 14000}, {'a', 14000}},
         "F A2240 E389 F S205760 A2240 E3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CAVIChunk> chunks = WriteAndList(m_root, "/g.AVI", 1, 30, [&](CAVIFileWriter2& w) {
            for (auto& ev : c.events) {
                const int64_t ns = ev.second * 1000000 + 1;
                if (ev.first == 'v')
                    ASSERT_GT(w.WriteFrame(VideoEntry(frame, true, 1, ns, 30)), 0);
                else
                    ASSERT_GT(w.WriteFrame(AudioEntry(law, 0, 1, ns)), 0);
            }
        });
        EXPECT_EQ(ChunkRuns(chunks), c.runs);
    }
}

// After the alignment is reset (frames left out up to a key frame), the
// timeline goes on from where the longer stream ends, both streams alike.
TEST_F(AVIWriterTest, AfterAResetBothStreamsGoOnFromTheLongerOne)
{
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    std::vector<uint8_t> law(1120, 0x90);
    std::vector<CAVIChunk> chunks = WriteAndList(m_root, "/r.AVI", 1, 25, [&](CAVIFileWriter2& w) {
        ASSERT_GT(w.WriteFrame(VideoEntry(frame, true, 1, 1000000001, 25)), 0);
        ASSERT_GT(w.WriteFrame(AudioEntry(law, 0, 1, 1000000001)), 0);
        w.ResetSync();
        // 20 s later: the video of 40 ms, the audio of 140 ms written so far.
        ASSERT_GT(w.WriteFrame(VideoEntry(frame, true, 1, 21000000001, 25)), 0);
        ASSERT_GT(w.WriteFrame(AudioEntry(law, 0, 1, 21040000001)), 0);
    });
    // The frame at 140 ms (3 empty chunks before it), the audio 40 ms after it.
    EXPECT_EQ(ChunkRuns(chunks), "F A2240 E3 F S640 A2240 E3");
}

// What players make of a recording whose sound starts before or after its
// first frame, or that has a gap (a card that stalled longer than the codec
// window keeps frames): each 140 ms of sound is heard where it was captured,
// against pictures shown where they were captured.
TEST_F(AVIWriterTest, PlayersHearTheSoundWithThePictureInEveryFileAndAcrossAGap)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    struct Case {
        const char* name;
        int fps;
        int64_t audioMs;   // the first audio's capture, against the first frame's
        int64_t gapMs;     // 0, or where the capture after a gap of nothing resumes
    } cases[] = {
        {"sound 100 ms after the picture", 30, 100, 0},
        {"sound 60 ms before the picture", 25, -60, 0},
        {"sound 5 ms after the picture", 15, 5, 0},
        {"a gap of 12 s", 30, 35, 14000},
    };
    std::vector<CCameraFrame> jpeg = JpegFramesFixture(m_root.Dir(), 64, 48, 10, 1);
    ASSERT_FALSE(jpeg.empty());
    // Two levels, one for the even and one for the odd 140 ms of sound.
    const std::vector<uint8_t> up = EncodeTone(std::vector<int16_t>(1120, 8000), 0),
                               down = EncodeTone(std::vector<int16_t>(1120, -8000), 0);
    const int64_t first = 3000000001LL, ms = 1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two seconds captured, and one more after the gap; within each
        // stream in capture order, a frame before sound of the same time.
        auto captured = [&](int64_t t) { return t < 2000 || (c.gapMs && t >= c.gapMs && t < c.gapMs + 1000); };
        std::vector<std::pair<int64_t, int>> events;   // capture (ns from the first frame), -1 a frame or the sound's number
        const int64_t endMs = c.gapMs ? c.gapMs + 1000 : 2000;
        for (int64_t i = 0; i * 1000 / c.fps < endMs; ++i)
            if (captured(i * 1000 / c.fps)) events.push_back({i * 1000000000LL / c.fps, -1});
        for (int64_t k = 0; c.audioMs + k * 140 < endMs; ++k)
            if (captured(c.audioMs + k * 140)) events.push_back({(c.audioMs + k * 140) * ms, (int)k});
        std::stable_sort(events.begin(), events.end(),
                         [](const std::pair<int64_t, int>& a, const std::pair<int64_t, int>& b) { return a.first < b.first; });
        // Sound a little later than its time, as notices of sound come.
        for (size_t i = 0; i + 1 < events.size(); ++i)
            if (events[i].second >= 0 && events[i + 1].second < 0 && events[i + 1].first - events[i].first < 20 * ms)
                std::swap(events[i], events[i + 1]);
        // The file starts at its first frame; sound captured before it comes after it.
        auto firstFrame = std::find_if(events.begin(), events.end(), [](const std::pair<int64_t, int>& e) { return e.second < 0; });
        std::rotate(events.begin(), firstFrame, firstFrame + 1);

        const std::string path = "/s.AVI", real = Real(path);
        std::vector<int64_t> frameMs;   // where each frame is shown
        std::vector<int> track;         // per sample: the sound's number, -1 silence
        {
            CAVIFileWriter2 w(c.fps);
            ASSERT_EQ(w.Create(path.c_str(), 0, 64, 48, c.fps, 1), 0);
            for (const auto& ev : events) {
                if (ev.second < 0) {
                    const CCameraFrame& f = jpeg[frameMs.size() % jpeg.size()];
                    ASSERT_GT(w.WriteFrame(VideoEntry(f.bytes, true, 0, first + ev.first, c.fps)), 0);
                    frameMs.push_back(ev.first / ms);
                    continue;
                }
                const std::vector<uint8_t>& level = ev.second % 2 ? down : up;
                ASSERT_GT(w.WriteFrame(AudioEntry(level, 0, 1, first + ev.first)), 0);
                for (int64_t at = ev.first * 8000 / 1000000000LL, i = 0; i < 1120; ++i) {
                    if (at + i < 0) continue;
                    if ((size_t)(at + i) >= track.size()) track.resize((size_t)(at + i) + 1, -1);
                    track[(size_t)(at + i)] = ev.second;
                }
            }
        }
        EXPECT_EQ(FfmpegErrors(real), "");
        // The picture: each frame at its capture time, to the nearest frame.
        std::string packets = RunCaptured("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size "
                                          "-of csv=p=0 '" + real + "'");
        std::vector<int64_t> shownMs;
        for (size_t at = 0; at < packets.size();) {
            size_t end = packets.find('\n', at);
            std::string line = packets.substr(at, end - at);
            at = end == std::string::npos ? packets.size() : end + 1;
            size_t comma = line.find(',');
            if (comma != std::string::npos && atoi(line.c_str() + comma + 1) > 0)
                shownMs.push_back(std::llround(atof(line.c_str()) * 1000));
        }
        ASSERT_EQ(shownMs.size(), frameMs.size());
        for (size_t i = 0; i < frameMs.size(); ++i)
            EXPECT_NEAR(shownMs[i], frameMs[i], 500 / c.fps + 1) << "frame " << i;
        // The sound: every sample where it was captured, silence between
        // and after it, up to the end of the picture.
        std::vector<uint8_t> pcm = AviAudio(m_root.Dir(), real);
        ASSERT_GE(pcm.size(), track.size() * 2);
        track.resize(pcm.size() / 2, -1);
        size_t wrong = 0, firstWrong = 0;
        for (size_t i = 0; i < track.size(); ++i) {
            const int16_t v = At<int16_t>(pcm, 2 * i);
            const bool ok = track[i] < 0 ? v == 0 : track[i] % 2 ? v < -4000 : v > 4000;
            if (!ok && wrong++ == 0) firstWrong = i;
        }
        EXPECT_EQ(wrong, 0u) << "from sample " << firstWrong;
        // Both streams end together.
        EXPECT_NEAR(pcm.size() / 16000.0, Probe(real).videoDuration, 1.0 / c.fps);
    }
}

TEST_F(AVIWriterTest, G726FramesDecodeInPiecesThatFitTheBuffer)
{
    struct Case {
        int codec, bits;
    } cases[] = {{2, 3}, {3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        std::vector<uint8_t> g726(4096, 0x5A);
        std::vector<CAVIChunk> chunks = WriteAndList(m_root, "/p.AVI", 1, 30, [&](CAVIFileWriter2& w) {
            ASSERT_GT(w.WriteFrame(AudioEntry(g726, c.codec, 4)), 0);
        });
        size_t pcm = 0;
        for (const CAVIChunk& k : chunks) {
            ASSERT_LE(k.data.size(), 4096u);
            pcm += k.data.size();
        }
        EXPECT_EQ(pcm, 4096u * 8 / c.bits * 2);
    }
}

TEST_F(AVIWriterTest, AnUnknownAudioCodecWritesNothing)
{
    std::vector<uint8_t> law(160, 0xFF);
    CAVIFileWriter2 w(25);
    ASSERT_EQ(w.Create("/u.AVI", 0, 64, 48, 25, 1), 0);
    EXPECT_EQ(w.WriteFrame(AudioEntry(law, 7)), -1);
    EXPECT_EQ(w.WriteFrame(AudioEntry(law, 7)), -1);
    EXPECT_EQ(w.Side().audioChunks, 0u);
    EXPECT_GT(w.WriteFrame(AudioEntry(law, 1)), 0);
}

// The recordings that players read: H.264 and Motion JPEG with each audio
// coding, decoded by ffmpeg without a word, audio as ffmpeg decodes it.
TEST_F(AVIWriterTest, PlayersReadEveryRecordingAndItsAudio)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const int fps = 10, seconds = 3;
    std::vector<CCameraFrame> h264 = H264Fixture(m_root.Dir(), 320, 240, fps, seconds);
    std::vector<CCameraFrame> mjpeg = JpegFramesFixture(m_root.Dir(), 320, 240, fps, seconds);
    ASSERT_EQ(h264.size(), 30u);
    ASSERT_EQ(mjpeg.size(), 30u);
    std::vector<int16_t> tone = ToneSamples(8000 * seconds);
    struct Case {
        int video, audio;
    } cases[] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {0, 0}, {0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.video) + "/" + std::to_string(c.audio));
        std::vector<uint8_t> coded = EncodeTone(tone, c.audio);
        const size_t perFrame = coded.size() / (fps * seconds);
        std::string path = "/r" + std::to_string(c.video) + std::to_string(c.audio) + ".AVI";
        const std::vector<CCameraFrame>& frames = c.video ? h264 : mjpeg;
        {
            CAVIFileWriter2 w(fps);
            ASSERT_EQ(w.Create(path.c_str(), c.video, 320, 240, fps, 1), 0);
            for (size_t i = 0; i < frames.size(); ++i) {
                int64_t ns = 5000000001LL + (int64_t)i * 1000000000LL / fps;
                ASSERT_GT(w.WriteFrame(VideoEntry(frames[i].bytes, frames[i].key, c.video, ns, fps)), 0);
                std::vector<uint8_t> part(coded.begin() + i * perFrame, coded.begin() + (i + 1) * perFrame);
                ASSERT_GT(w.WriteFrame(AudioEntry(part, c.audio, 1, ns)), 0);
            }
        }
        std::string real = Real(path);
        CProbe probe = Probe(real);
        EXPECT_EQ(probe.videoTag, c.video ? "H264" : "MJPG");
        EXPECT_EQ(probe.audioCodec, "pcm_s16le");
        EXPECT_EQ(probe.sampleRate, 8000);
        EXPECT_EQ(probe.channels, 1);
        EXPECT_EQ(probe.videoFrames, 30);
        EXPECT_NEAR(probe.videoDuration, 3.0, 0.001);
        EXPECT_EQ(FfmpegErrors(real), "");
        // The audio stream is the bytes sent, decoded: G.711 exactly as
        // ffmpeg decodes them; G.726 exactly as the library decodes the whole
        // stream at once and close to ffmpeg, whose G.726 arithmetic departs
        // from the standard's.
        std::vector<uint8_t> raw(coded.begin(), coded.begin() + perFrame * frames.size());
        std::vector<uint8_t> got = AviAudio(m_root.Dir(), real), peer = PeerDecode(m_root.Dir(), raw, c.audio);
        // What a player plays of the audio lasts as long as the video.
        EXPECT_NEAR(got.size() / 16000.0, probe.videoDuration, 0.14 + 0.1);
        if (c.audio <= 1) {
            EXPECT_EQ(got, peer);
        } else {
            EXPECT_EQ(got, LibraryDecode(raw, c.audio));
            EXPECT_GT(SnrDb(got, peer), 25.0);
        }
    }
}

} // namespace
