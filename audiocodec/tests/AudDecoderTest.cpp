/*
 * Tests CAudDecoder through a subclass that exposes its protected state and gathers the pieces
 * handed out by DecodeAll into one vector. The cases cover codec selection, piecewise decoding
 * compared with a single call to the underlying coder, and the restart of G.726 on a codec change.
 */
#include "AudDecoder.h"
#include "g711.h"
#include "AudioSignals.h"

#include <gtest/gtest.h>

namespace {

class TestDecoder : public CAudDecoder {
public:
    int Codec() const { return m_nCodec; }
    int Bits() const { return m_g726.bitsPerSample; }
    std::vector<int16_t> All(const std::vector<uint8_t>& in, int* result = nullptr)
    {
        std::vector<int16_t> out;
        int rc = DecodeAll(in.data(), (int)in.size(), [&](const int16_t* s, int n) {
            EXPECT_LE(n, (int)PCM_SAMPLES);
            out.insert(out.end(), s, s + n);
        });
        if (result) *result = rc;
        return out;
    }
};

TEST(AudDecoderTest, StartsAsALawAndSelectsByCodecNumber)
{
    TestDecoder d;
    EXPECT_EQ(1, d.Codec());
    // The constructor of CAudDecoder builds the shared G.711 tables.
    EXPECT_TRUE(g_bInitialized);
    std::vector<uint8_t> code = {0xD5};
    EXPECT_EQ(std::vector<int16_t>{8}, d.All(code));
    ASSERT_EQ(0, d.SelectCodec(0));
    EXPECT_EQ(std::vector<int16_t>{-8}, d.All(std::vector<uint8_t>{0x7E}));
    ASSERT_EQ(0, d.SelectCodec(3));
    EXPECT_EQ(4, d.Bits());
    ASSERT_EQ(0, d.SelectCodec(2));
    EXPECT_EQ(3, d.Bits());
    EXPECT_EQ(-1, d.SelectCodec(4));
    // The refused number leaves the previous selection in force.
    EXPECT_EQ(2, d.Codec());
}

// Parts larger than the PCM buffer are decoded whole, in pieces that fit.
TEST(AudDecoderTest, LargePartsAreDecodedWholeInPieces)
{
    // The reference decoding below runs before a decoder object exists, so the tables are built
    // here.
    G711_Init();
    std::vector<uint8_t> codes = AudioSignals::RandomBytes(5000, 11);
    // Codec and law numbers run opposite ways: codec 0 is µ-law, which is law 1.
    struct Case { int codec; int law; int rate; } cases[] = {{0, 1, 0}, {1, 0, 0}, {2, 0, 24000}, {3, 0, 32000}};
    for (const Case& c : cases) {
        std::vector<int16_t> expected(codes.size() * 8);
        if (c.rate == 0) {
            expected.resize((size_t)G711_Decode(c.law, expected.data(), codes.data(), (int)codes.size()) / 2);
        } else {
            _tagG726Context ctx;
            G726_Init(&ctx, c.rate);
            expected.resize((size_t)G726_Decode(&ctx, expected.data(), codes.data(), (int)codes.size()) / 2);
        }
        TestDecoder d;
        d.SelectCodec(c.codec);
        int rc = 0;
        // At 3 bits a piece is 768 bytes, so 5000 bytes take seven pieces; equality shows that the
        // predictor state carries across them.
        EXPECT_EQ(expected, d.All(codes, &rc)) << c.codec;
        EXPECT_EQ((int)expected.size() * 2, rc);
    }
}

TEST(AudDecoderTest, ACodecChangeRestartsTheG726Decoder)
{
    std::vector<uint8_t> codes = AudioSignals::RandomBytes(300, 4);
    TestDecoder a;
    a.SelectCodec(3);
    std::vector<int16_t> first = a.All(codes);
    // Selecting 3 again directly would return early and keep the adapted state.
    a.SelectCodec(2);
    a.SelectCodec(3);
    EXPECT_EQ(first, a.All(codes));
}

} // namespace
