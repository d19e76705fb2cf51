/*
 * Checks the G.711 tables against fixed vectors, libspandsp and libavcodec, over every code and
 * every 16-bit sample. The fixture builds the tables before each test and wraps the buffer
 * functions as single-value helpers. Where the encoders may differ, the differing ranges are
 * printed, and assertions cover only the size or sign of the difference. Here law 0 is A-law,
 * while AvAudioPeer numbers A-law as codec 1, so calls to it swap the number.
 */
#include "g711.h"
#include "AvAudioPeer.h"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class G711Test : public ::testing::Test {
protected:
    void SetUp() override { G711_Init(); }

    static uint8_t Enc(int law, int sample)
    {
        int16_t s = (int16_t)sample;
        uint8_t code = 0;
        // The length is in bytes, so one sample is 2.
        G711_Encode(law, &code, &s, 2);
        return code;
    }
    static int Dec(int law, uint8_t code)
    {
        int16_t s = 0;
        G711_Decode(law, &s, &code, 1);
        return s;
    }
    // The ranges of samples, as text, where f(sample) is false.
    template <class F> static std::string Ranges(F f)
    {
        std::string out;
        int start = 0;
        bool open = false;
        // Runs one step past the last sample so that a range still open at 32767 is closed; f is
        // not called for 32768.
        for (int s = -32768; s <= 32768; ++s) {
            bool differs = s <= 32767 && !f(s);
            if (differs && !open) start = s;
            if (!differs && open) out += (out.empty() ? "" : " ") + std::to_string(start) + ".." + std::to_string(s - 1);
            open = differs;
        }
        return out;
    }
};

TEST_F(G711Test, PartVectors)
{
    // The samples sit on interval edges. For µ-law, 3 falls in position 0 and 4 in position 1, so
    // the codes change from 0xFF to 0xFE; for A-law, 15 is the last sample of the first interval.
    struct Case { int law; int sample; uint8_t code; int decoded; } cases[] = {
        {0, 0, 0xD5, 8},       {0, 1, 0xD5, 8},       {0, 15, 0xD5, 8},       {0, -1, 0x55, -8},
        {0, 32767, 0xAA, 32256}, {0, -32768, 0x2A, -32256},
        {1, 0, 0xFF, 0},       {1, 3, 0xFF, 0},       {1, 4, 0xFE, 8},        {1, 11, 0xFE, 8},
        {1, -1, 0x7E, -8},     {1, 32767, 0x80, 32124}, {1, -32768, 0x00, -32124},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, Enc(c.law, c.sample)) << "law " << c.law << " sample " << c.sample;
        EXPECT_EQ(c.decoded, Dec(c.law, c.code)) << "law " << c.law << " code " << (int)c.code;
    }
}

TEST_F(G711Test, DecodingEveryCodeEqualsBothPeers)
{
    std::vector<uint8_t> codes(256);
    for (int v = 0; v < 256; ++v) codes[(size_t)v] = (uint8_t)v;
    for (int law : {0, 1}) {
        std::vector<int16_t> av;
        ASSERT_EQ(0, AvAudioPeer::Decode(law == 0 ? 1 : 0, 8, false, codes, av));
        ASSERT_EQ(256u, av.size());
        for (int v = 0; v < 256; ++v) {
            int expected = law == 0 ? alaw_to_linear((uint8_t)v) : ulaw_to_linear((uint8_t)v);
            EXPECT_EQ(expected, Dec(law, (uint8_t)v)) << "law " << law << " code " << v;
            EXPECT_EQ(av[(size_t)v], Dec(law, (uint8_t)v)) << "law " << law << " code " << v;
        }
    }
}

TEST_F(G711Test, ALawEncodingOfEverySampleEqualsLibspandsp)
{
    // The A-law table mirrors about -0.5, as libspandsp does, so the negative half can be compared
    // as well.
    for (int s = -32768; s <= 32767; ++s) ASSERT_EQ(linear_to_alaw(s), Enc(0, s)) << "sample " << s;
}

// µ-law's negative half reflects the positive one about 0: samples -4p-3 ..
// -4p take the negative code of positions 4p .. 4p+3. libspandsp reflects it
// about -0.5 instead, so the two differ only on negative samples.
TEST_F(G711Test, ULawEncodingEqualsLibspandspFromZeroUpAndReflectsNegativesAboutZero)
{
    for (int s = 0; s <= 32767; ++s) ASSERT_EQ(linear_to_ulaw(s), Enc(1, s)) << "sample " << s;
    // Starts at 1 because position 0 has no negative twin: index 8192 holds the positive code of
    // samples 0 to 3.
    for (int p = 1; p < 8192; ++p)
        ASSERT_EQ(g_abtLinearToULaw[8192 + p] & 0x7F, g_abtLinearToULaw[8192 - p]) << "position " << p;
    // Index 0 serves samples -32768 to -32765, beyond the mirrored positions, and repeats its
    // neighbour.
    EXPECT_EQ(g_abtLinearToULaw[1], g_abtLinearToULaw[0]);

    std::string spandsp = Ranges([](int s) { return linear_to_ulaw(s) == Enc(1, s); });
    printf("µ-law samples where the encoder differs from libspandsp: %s\n", spandsp.c_str());
    EXPECT_EQ(0x7F, linear_to_ulaw(-1));
    // Sample -1 maps to index 32767 >> 2 = 8191, the mirror of position 1, hence 0x7E.
    EXPECT_EQ(0x7E, Enc(1, -1));
}

// libavcodec's encoders are a second peer; it rounds to the nearest level
// where G.711's decision values are used here, and the ranges are reported.
TEST_F(G711Test, EncodingEverySampleAgainstLibavcodec)
{
    std::vector<int16_t> all;
    // Sample s lands at index s + 32768, which the lookups below rely on.
    for (int s = -32768; s <= 32767; ++s) all.push_back((int16_t)s);
    for (int law : {0, 1}) {
        std::vector<uint8_t> av;
        ASSERT_EQ(0, AvAudioPeer::Encode(law == 0 ? 1 : 0, 8, all, av));
        ASSERT_EQ(all.size(), av.size());
        std::string ranges = Ranges([&](int s) { return av[(size_t)(s + 32768)] == Enc(law, s); });
        printf("%s samples where the encoder differs from libavcodec: %s\n", law == 0 ? "A-law" : "µ-law",
               ranges.empty() ? "none" : ranges.c_str());
        // Where they differ, both codes are neighbouring levels around the sample.
        for (int s = -32768; s <= 32767; ++s) {
            int theirs = Dec(law, av[(size_t)(s + 32768)]), ours = Dec(law, Enc(law, s));
            // The tolerance grows with the level, as the steps do: at 32000 it is 2000, which
            // admits one step of 1024 but not two.
            ASSERT_LE(std::abs(theirs - ours), std::max(32, std::abs(s) / 16)) << "sample " << s;
        }
    }
}

TEST_F(G711Test, ShortInputsAndOddByteCounts)
{
    int16_t in[3] = {100, -100, 5000};
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Five bytes hold two whole samples; the odd byte is ignored and the 0xEE filler after the two
    // codes must survive.
    EXPECT_EQ(2, G711_Encode(1, out, in, 5));
    EXPECT_EQ(0xEE, out[2]);
    EXPECT_EQ(0, G711_Encode(0, out, in, 1));
    int16_t pcm[2] = {7, 7};
    EXPECT_EQ(0, G711_Decode(0, pcm, out, 0));
    EXPECT_EQ(7, pcm[0]);
}

TEST_F(G711Test, InitIsIdempotent)
{
    uint8_t before = g_abtLinearToULaw[1234];
    // A flipped bit marks the table: if G711_Init rebuilt it, the mark would vanish.
    g_abtLinearToULaw[1234] ^= 1;
    G711_Init();
    EXPECT_NE(before, g_abtLinearToULaw[1234]);
    // The tables are shared by the whole process, so the entry is restored for the other tests.
    g_abtLinearToULaw[1234] = before;
    EXPECT_TRUE(g_bInitialized);
}

} // namespace
