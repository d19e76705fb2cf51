// The audio sample filters: byte order, mu-law expansion and compression,
// in a chain from a frame source, and against ffmpeg's G.711 mu-law codec.

#include "ClientTestUtil.h"
#include "EngineTestUtil.h"
#include "RtpTestUtil.h"
#include "TestRoot.h"

#include "engine/EndianSwap16.h"
#include "engine/PCMFromuLawAudioSource.h"
#include "engine/uLawFromPCMAudioSource.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// One input frame through a filter made on a test source; the frame the
// filter delivers.
template <class TMake>
CBytes Filter(const CBytes& input, unsigned readerSize, TMake make, unsigned* truncated = nullptr)
{
    CEngine<> e;
    CTestFrameSource* source = new CTestFrameSource(e.Env());
    CTestFrame frame;
    frame.data = input;
    frame.pts = {1234, 5678};
    source->m_vFrames.push_back(frame);
    FramedSource* filter = make(e.Env(), source);
    EXPECT_NE(filter, nullptr) << e.Env().ResultText();
    if (filter == nullptr) {
        Medium::CloseMedium(source);
        return CBytes();
    }
    CFrameCollector reader(filter, readerSize);
    reader.Start();
    for (int i = 0; i < 50 && reader.m_vFrames.empty() && !reader.m_fClosed; ++i) e.Scheduler().SingleStep();
    reader.Stop();
    Medium::CloseMedium(filter);
    if (reader.m_vFrames.empty()) return CBytes();
    EXPECT_EQ(reader.m_vTimes[0].tv_sec, 1234);
    EXPECT_EQ(reader.m_vTimes[0].tv_usec, 5678);
    if (truncated != nullptr) *truncated = reader.m_vTruncated[0];
    return reader.m_vFrames[0];
}

CBytes Samples16(const std::vector<int16_t>& samples, bool bigEndian)
{
    CBytes out;
    for (int16_t s : samples) {
        uint16_t u = (uint16_t)s;
        if (bigEndian) {
            out.push_back((uint8_t)(u >> 8));
            out.push_back((uint8_t)u);
        } else {
            out.push_back((uint8_t)u);
            out.push_back((uint8_t)(u >> 8));
        }
    }
    return out;
}

} // namespace

TEST(uLawCodec, KnownCodesAndRoundTrip)
{
    // G.711 anchors: silence, the two extremes, and the zero trap.
    EXPECT_EQ(Linear16TouLaw(0), 0xFF);
    EXPECT_EQ(Linear16TouLaw(-1), 0x7F);
    EXPECT_EQ(Linear16TouLaw(32767), 0x80);
    EXPECT_EQ(Linear16TouLaw(32635), 0x80);
    EXPECT_EQ(Linear16TouLaw(-32768), 0x02);   // would be 0x00
    EXPECT_EQ(Linear16TouLaw(-32124), 0x02);
    EXPECT_EQ(uLawToLinear16(0xFF), 0);
    EXPECT_EQ(uLawToLinear16(0x80), 32124);
    EXPECT_EQ(uLawToLinear16(0x00), -32124);
    EXPECT_EQ(uLawToLinear16(0x7F), 0);

    // Every code but the trapped one and negative zero survives a round trip.
    for (int code = 1; code < 256; ++code) {
        if (code == 0x7F) continue;
        EXPECT_EQ(Linear16TouLaw(uLawToLinear16((uint8_t)code)), code) << "code " << code;
    }
}

TEST(AudioFilters, ByteOrderFiltersSwapEverySampleAndDropAnOddByte)
{
    const CBytes input = {0x01, 0x02, 0x03, 0x04, 0x05};
    const CBytes swapped = {0x02, 0x01, 0x04, 0x03};
    EXPECT_EQ(Filter(input, 100, [](UsageEnvironment& env, FramedSource* s) -> FramedSource* {
                  return EndianSwap16::createNew(env, s);
              }),
              swapped);
    // On this little-endian host network order and host order differ.
    EXPECT_EQ(Filter(input, 100, [](UsageEnvironment& env, FramedSource* s) -> FramedSource* {
                  return HostFromNetworkOrder16::createNew(env, s);
              }),
              swapped);
    EXPECT_EQ(Filter(input, 100, [](UsageEnvironment& env, FramedSource* s) -> FramedSource* {
                  return NetworkFromHostOrder16::createNew(env, s);
              }),
              swapped);
}

TEST(AudioFilters, ByteOrderFilterKeepsWithinTheReadersBuffer)
{
    unsigned truncated = 0;
    CBytes out = Filter(CBytes(11, 0xAB), 7, [](UsageEnvironment& env, FramedSource* s) -> FramedSource* {
        return EndianSwap16::createNew(env, s);
    }, &truncated);
    EXPECT_EQ(out.size(), 6u);   // 7 bytes read, the odd one dropped
    EXPECT_EQ(truncated, 4u);
}

TEST(AudioFilters, uLawDecoderDoublesTheFrame)
{
    const CBytes codes = {0xFF, 0x80, 0x00, 0x7F};
    CBytes pcm = Filter(codes, 100, [](UsageEnvironment& env, FramedSource* s) -> FramedSource* {
        return PCMFromuLawAudioSource::createNew(env, s);
    });
    EXPECT_EQ(pcm, Samples16({0, 32124, -32124, 0}, false));

    // A reader with room for three samples gets three; the rest is counted.
    unsigned truncated = 0;
    pcm = Filter(CBytes(10, 0x80), 7, [](UsageEnvironment& env, FramedSource* s) -> FramedSource* {
        return PCMFromuLawAudioSource::createNew(env, s);
    }, &truncated);
    EXPECT_EQ(pcm.size(), 6u);
    EXPECT_GT(truncated, 0u);
}

TEST(AudioFilters, uLawEncoderTakesEachByteOrder)
{
    const std::vector<int16_t> samples = {0, -1, 32767, -32768, 1000, -1000};
    const CBytes expected = {0xFF, 0x7F, 0x80, 0x02, Linear16TouLaw(1000), Linear16TouLaw(-1000)};
    struct Case {
        int ordering;
        CBytes input;
    } cases[] = {
        {uLawFromPCMAudioSource::HOST_ORDER, Samples16(samples, false)},
        {uLawFromPCMAudioSource::LITTLE_ENDIAN_ORDER, Samples16(samples, false)},
        {uLawFromPCMAudioSource::NETWORK_ORDER, Samples16(samples, true)},
    };
    for (const Case& c : cases) {
        int ordering = c.ordering;
        CBytes input = c.input;
        input.push_back(0x55);   // an odd byte is not a sample
        CBytes out = Filter(input, 100, [ordering](UsageEnvironment& env, FramedSource* s) -> FramedSource* {
            return uLawFromPCMAudioSource::createNew(env, s, ordering);
        });
        EXPECT_EQ(out, expected) << "ordering " << ordering;
    }
}

TEST(AudioFilters, uLawEncoderRefusesAnUnknownByteOrdering)
{
    CEngine<> e;
    CTestFrameSource* source = new CTestFrameSource(e.Env());
    EXPECT_EQ(uLawFromPCMAudioSource::createNew(e.Env(), source, 3), nullptr);
    EXPECT_STREQ(e.Env().ResultText(), "uLawFromPCMAudioSource::createNew(): bad \"byteOrdering\" parameter");
    Medium::CloseMedium(source);
}

// ffmpeg's G.711 decoder and encoder agree with the filters' codec.
TEST(AudioFilters, AgreesWithFfmpegMuLaw)
{
    CTestRoot root;
    if (!LinkPeer(root.Root(), "ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; ./test.sh installs it";
    CBytes codes;
    for (int c = 0; c < 256; ++c) codes.push_back((uint8_t)c);
    WriteFileBytes(root.Dir() + "/codes.ul", codes);
    ASSERT_EQ(RunProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i",
                          root.Dir() + "/codes.ul", "-f", "s16le", root.Dir() + "/decoded.raw"}),
              0);
    CBytes decoded = ReadFileBytes(root.Dir() + "/decoded.raw");
    ASSERT_EQ(decoded.size(), 512u);
    for (int c = 0; c < 256; ++c) {
        int16_t theirs = (int16_t)(decoded[2 * c] | decoded[2 * c + 1] << 8);
        EXPECT_EQ(uLawToLinear16((uint8_t)c), theirs) << "code " << c;
    }

    // ffmpeg's encoder rounds to the nearest level where G.711 truncates, so
    // near a level boundary the two may pick neighbouring codes.
    std::vector<int16_t> samples;
    for (int v = -32768; v < 32768; v += 4 * 37) samples.push_back((int16_t)v);
    WriteFileBytes(root.Dir() + "/pcm.raw", Samples16(samples, false));
    ASSERT_EQ(RunProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "s16le", "-ar", "8000", "-ac", "1", "-i",
                          root.Dir() + "/pcm.raw", "-f", "mulaw", root.Dir() + "/encoded.ul"}),
              0);
    CBytes encoded = ReadFileBytes(root.Dir() + "/encoded.ul");
    ASSERT_EQ(encoded.size(), samples.size());
    size_t same = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        uint8_t ours = Linear16TouLaw(samples[i]);
        // ffmpeg leaves the code 0x00 as it is; the filters trap it.
        uint8_t theirs = encoded[i] == 0x00 ? 0x02 : encoded[i];
        if (ours == theirs) ++same;
        EXPECT_LE(abs((int)ours - (int)theirs), 1) << "sample " << samples[i];
    }
    EXPECT_GT(same, samples.size() * 9 / 10);
}
