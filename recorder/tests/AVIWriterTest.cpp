// AVI files: header and index bytes, pads, the side record, stamps, the
// alignment of audio and video, and files that ffprobe and ffmpeg read, with
// audio decoded as ffmpeg decodes the same bytes.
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

TEST_F(AVIWriterTest, GapsAreFilledWithEmptyVideoAndSilenceWithinTheirCaps)
{
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    std::vector<uint8_t> law(1000, 0xFF);   // 125 ms of µ-law silence
    struct Case {
        const char* name;
        std::vector<std::pair<char, int64_t>> events;   // 'v' at a capture time (ms), 'a' 140 ms of audio
        int video, emptyVideo, audio, fill;
    } cases[] = {
        {"one interval apart", {{'v', 1000}, {'v', 1033}, {'v', 1067}}, 3, 0, 0, 0},
        {"100 ms at 30 fps", {{'v', 1000}, {'v', 1100}}, 2, 2, 0, 0},
        {"2 s of video, then audio", {{'v', 1000}, {'v', 3000}, {'a', 0}}, 2, 59, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CAVIChunk> chunks = WriteAndList(m_root, "/g.AVI", 1, 30, [&](CAVIFileWriter2& w) {
            for (auto& ev : c.events) {
                if (ev.first == 'v')
                    ASSERT_GT(w.WriteFrame(VideoEntry(frame, true, 1, ev.second * 1000000 + 1, 30)), 0);
                else
                    ASSERT_GT(w.WriteFrame(AudioEntry(law, 0)), 0);
            }
        });
        int video = 0, empty = 0, audio = 0, fill = 0;
        for (const CAVIChunk& k : chunks) {
            if (k.fourcc[0] == '0' && k.fourcc[1] == '0') {
                (k.data.empty() ? empty : video) += 1;
            } else if (k.data.size() == AVI_FILL_BYTES) {
                ++fill;
                // Silence, not a half-scale level.
                EXPECT_TRUE(std::all_of(k.data.begin(), k.data.end(), [](uint8_t b) { return b == 0; }));
            } else {
                ++audio;
            }
        }
        EXPECT_EQ(video, c.video);
        EXPECT_EQ(audio, c.audio);
        EXPECT_EQ(fill, c.fill);
        EXPECT_EQ(empty, c.emptyVideo);
    }
}

TEST_F(AVIWriterTest, AudioFiveSecondsAheadAddsAtMostSixtyEmptyChunksAtOnce)
{
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    std::vector<uint8_t> law(2048, 0xFF);
    CAVIFileWriter2 w(30);
    ASSERT_EQ(w.Create("/c.AVI", 1, 64, 48, 30, 1), 0);
    ASSERT_GT(w.WriteFrame(VideoEntry(frame, true, 1, 1000000001, 30)), 0);
    // The alignment is reset, then 5 s of audio arrive before any video:
    // 60 empty chunks (the cap), not 151.
    w.ResetSync();
    std::vector<uint8_t> five(40000, 0xFF);
    uint32_t before = w.Side().videoChunks;
    EXPECT_GT(w.WriteAudioFrame(five.data(), (int)five.size(), AudioEntry(law, 0)), 0);
    EXPECT_EQ(w.Side().videoChunks - before, 60u);
    w.ResetSync();
    before = w.Side().videoChunks;
    std::vector<uint8_t> big(4096, 0xFF);
    // One 4096-byte G.711 frame is 512 ms: (512 - 0) / 33 = 15 empty chunks.
    w.WriteFrame(AudioEntry(big, 0, 2));
    EXPECT_EQ(w.Side().videoChunks - before, 15u);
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
                ASSERT_GT(w.WriteFrame(AudioEntry(part, c.audio)), 0);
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
