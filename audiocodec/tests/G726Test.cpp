/*
 * Checks a G.726 codec against two independent implementations and against itself. Decode and
 * Encode run the library on a whole buffer from a fresh context, and their results are compared
 * with libspandsp sample for sample and with libavcodec by signal-to-noise ratio. The remaining
 * tests work on the context directly: which rates it accepts, how code bits left over from one
 * call reach the next, and which bytes of the caller's buffer are touched. The codec adapts as it
 * runs, so a stream must stay on one context, in order, and each new stream needs its own
 * G726_Init.
 */
#include "g726.h"
#include "AudioSignals.h"
#include "AvAudioPeer.h"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include <cstring>

namespace {

// Bits per second at 8000 samples a second, so rate / 8000 gives the code word size: 2, 3, 4 or 5
// bits.
const int kRates[] = {16000, 24000, 32000, 40000};

// libspandsp's G.726 with linear samples and code words packed most
// significant bit first.
struct Spandsp {
    explicit Spandsp(int rate) : s(g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_LEFT)) {}
    ~Spandsp() { g726_free(s); }
    std::vector<int16_t> Decode(const std::vector<uint8_t>& in)
    {
        // The densest case is 2-bit codes, where one byte yields 4 samples; the buffer is then cut
        // to the count that was decoded.
        std::vector<int16_t> out(in.size() * 4 + 8);
        out.resize((size_t)g726_decode(s, out.data(), in.data(), (int)in.size()));
        return out;
    }
    std::vector<uint8_t> Encode(const std::vector<int16_t>& in)
    {
        // A code word has at most 5 bits, so a sample never needs a whole byte.
        std::vector<uint8_t> out(in.size() + 8);
        out.resize((size_t)g726_encode(s, out.data(), in.data(), (int)in.size()));
        return out;
    }
    g726_state_t* s;
};

std::vector<int16_t> Decode(int rate, const std::vector<uint8_t>& in)
{
    _tagG726Context ctx;
    G726_Init(&ctx, rate);
    std::vector<int16_t> out(in.size() * 4 + 8);
    // G726_Decode returns bytes of PCM, where g726_decode returns samples, hence the division by
    // 2.
    out.resize((size_t)G726_Decode(&ctx, out.data(), in.data(), (int)in.size()) / 2);
    return out;
}

std::vector<uint8_t> Encode(int rate, const std::vector<int16_t>& in)
{
    _tagG726Context ctx;
    G726_Init(&ctx, rate);
    std::vector<uint8_t> out(in.size() + 8);
    // The input length is also in bytes, two per sample, while the capacity and the result count
    // code bytes.
    out.resize((size_t)G726_Encode(&ctx, out.data(), (int)out.size(), in.data(), (int)in.size() * 2));
    return out;
}

// Index of the first difference, or -1.
template <class T> long FirstDifference(const std::vector<T>& a, const std::vector<T>& b)
{
    // On a length mismatch this is the shorter length, even if an earlier element differs too.
    if (a.size() != b.size()) return (long)std::min(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return (long)i;
    return -1;
}

TEST(G726Test, InitAcceptsOnlyTheFourRates)
{
    _tagG726Context ctx;
    // The fill pattern shows whether a refused rate still wrote the field: bitsPerSample must read
    // 0x5A5A5A5A afterwards.
    memset(&ctx, 0x5A, sizeof ctx);
    for (int rate : {0, 8000, 20000, 48000, -32000}) {
        EXPECT_EQ(-1, G726_Init(&ctx, rate));
        EXPECT_EQ(0x5A5A5A5A, ctx.bitsPerSample);
    }
    for (int rate : kRates) {
        ASSERT_EQ(0, G726_Init(&ctx, rate));
        EXPECT_EQ(rate / 8000, ctx.bitsPerSample);
        EXPECT_EQ(544, ctx.y);
        EXPECT_EQ(34816, ctx.yl);
        EXPECT_EQ(32, ctx.dq[6]);
        EXPECT_EQ(32, ctx.sr[1]);
        EXPECT_EQ(0, ctx.pendingBits);
    }
}

// Random code streams drive 4 x sr past 16 bits now and then: the library
// limits the sample there, libspandsp wraps it. Everywhere else, and in the
// state that follows, the two agree.
TEST(G726Test, DecodingRandomCodeStreamsEqualsLibspandsp)
{
    for (int rate : kRates) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            std::vector<uint8_t> codes = AudioSignals::RandomBytes(rate / 8 * 3, seed);   // 3 s
            Spandsp peer(rate);
            std::vector<int16_t> theirs = peer.Decode(codes), ours = Decode(rate, codes);
            ASSERT_EQ(theirs.size(), ours.size());
            size_t limited = 0;
            for (size_t i = 0; i < ours.size(); ++i) {
                if (ours[i] == theirs[i]) continue;
                // A mismatch is accepted only where our sample sits at a 16-bit limit. The
                // comparison goes on after it, so decoder states that had drifted apart would show
                // up as later mismatches away from the limits.
                ASSERT_TRUE(ours[i] == 32767 || ours[i] == -32768) << rate << " seed " << seed << " sample " << i;
                ++limited;
            }
            printf("%d bit/s seed %u: %zu of %zu samples limited where libspandsp wraps\n", rate, seed, limited,
                   ours.size());
        }
    }
}

TEST(G726Test, EncodingSpeechEqualsLibspandspAndDecodesBackAlike)
{
    std::vector<int16_t> speech = AudioSignals::Fourteen(AudioSignals::Speech(8000 * 4));
    for (int rate : kRates) {
        Spandsp enc(rate);
        std::vector<uint8_t> ours = Encode(rate, speech);
        EXPECT_EQ(-1, FirstDifference(enc.Encode(speech), ours)) << rate;
        Spandsp dec(rate);
        // Both decoders get our bytes, so this compares decoding alone even when the encoders
        // disagreed above.
        EXPECT_EQ(-1, FirstDifference(dec.Decode(ours), Decode(rate, ours))) << rate;
    }
}

// libavcodec's G.726 does not follow the standard's exact arithmetic; it is
// only expected to decode our stream to a close signal.
TEST(G726Test, LibavcodecDecodesOurStreamToACloseSignal)
{
    std::vector<int16_t> speech = AudioSignals::Speech(8000 * 2);
    for (int rate : kRates) {
        std::vector<uint8_t> ours = Encode(rate, speech);
        std::vector<int16_t> av;
        ASSERT_EQ(0, AvAudioPeer::Decode(2, rate / 8000, false, ours, av)) << rate;
        std::vector<int16_t> mine = Decode(rate, ours);
        // The two outputs may differ in length, so only the common part is compared, and it must
        // cover over nine tenths of the speech.
        size_t n = std::min(av.size(), mine.size());
        ASSERT_GT(n, speech.size() * 9 / 10);
        double err = 0, sig = 0;
        size_t equal = 0;
        for (size_t i = 0; i < n; ++i) {
            err += std::pow((double)av[i] - mine[i], 2);
            sig += std::pow((double)mine[i], 2);
            equal += av[i] == mine[i];
        }
        printf("%d bit/s: libavcodec equals the library on %zu of %zu samples, SNR between them %.1f dB\n", rate,
               equal, n, 10 * std::log10(sig / std::max(err, 1.0)));
        // At 40 kbit/s libavcodec departs from the standard's tables, and from
        // libspandsp too; there it is only reported.
        if (rate != 40000) {
            // 25 dB means the squared difference stays below about 1/316 of the signal's energy.
            // The floor of 1.0 on err avoids a division by zero when all samples match.
            EXPECT_GT(10 * std::log10(sig / std::max(err, 1.0)), 25.0) << rate;
        }
    }
}

TEST(G726Test, DecodingInOddPiecesEqualsDecodingAtOnce)
{
    for (int rate : kRates) {
        std::vector<uint8_t> codes = AudioSignals::RandomBytes(4000, 7);
        std::vector<int16_t> whole = Decode(rate, codes);
        _tagG726Context ctx;
        G726_Init(&ctx, rate);
        std::vector<int16_t> pieces;
        // Odd sizes make code words straddle the pieces. At 5 bits the first byte gives 1 sample
        // and leaves 3 bits; the next 3 bytes make 27 bits, so 5 samples with 2 bits left.
        const int sizes[] = {1, 3, 5, 7, 11, 13, 2, 17, 9};
        size_t at = 0;
        for (int k = 0; at < codes.size(); ++k) {
            int n = (int)std::min((size_t)sizes[k % 9], codes.size() - at);
            // Must be asked before decoding the piece, because the count includes the bits still
            // waiting in the context.
            std::vector<int16_t> out((size_t)G726_DecodedSamples(&ctx, n));
            ASSERT_EQ((int)out.size() * 2, G726_Decode(&ctx, out.data(), codes.data() + at, n));
            pieces.insert(pieces.end(), out.begin(), out.end());
            at += (size_t)n;
        }
        EXPECT_EQ(-1, FirstDifference(whole, pieces)) << rate;
    }
}

TEST(G726Test, EncodingInOddPiecesEqualsEncodingAtOnce)
{
    std::vector<int16_t> speech = AudioSignals::Speech(6000, 3);
    for (int rate : kRates) {
        std::vector<uint8_t> whole = Encode(rate, speech);
        _tagG726Context ctx;
        G726_Init(&ctx, rate);
        std::vector<uint8_t> pieces;
        const int sizes[] = {1, 3, 2, 5, 7, 160, 13, 1};
        size_t at = 0;
        for (int k = 0; at < speech.size(); ++k) {
            int n = (int)std::min((size_t)sizes[k % 8], speech.size() - at);
            // Sized for 5-bit codes plus up to 7 bits pending from the call before, with some
            // spare: 160 samples get 102 bytes.
            std::vector<uint8_t> out((size_t)(n * 5 + 15) / 8 + 1);
            int bytes = G726_Encode(&ctx, out.data(), (int)out.size(), speech.data() + at, n * 2);
            // A short piece may complete no byte; nothing is appended then, and its bits come out
            // with a later piece.
            pieces.insert(pieces.end(), out.begin(), out.begin() + bytes);
            at += (size_t)n;
        }
        EXPECT_EQ(-1, FirstDifference(whole, pieces)) << rate;
    }
}

// The encoder writes only the complete bytes it counts, whatever the
// alignment of the caller's buffer, and refuses a buffer too small for them
// without writing or losing a code bit.
TEST(G726Test, EncoderWritesOnlyTheBytesItCounts)
{
    std::vector<int16_t> speech = AudioSignals::Speech(400, 5);
    for (int rate : kRates) {
        for (int offset = 0; offset < 4; ++offset) {
            for (int samples : {1, 2, 3, 5, 8, 13, 100}) {
                _tagG726Context ctx;
                G726_Init(&ctx, rate);
                // Rounded down to complete bytes: 3 samples at 24000 make 9 bits, so 1 byte, and
                // the ninth bit stays pending.
                int room = samples * (rate / 8000) / 8;
                ASSERT_EQ(room, G726_EncodedBytes(&ctx, samples * 2));
                std::vector<uint8_t> mem((size_t)(room + 16), 0xA5);
                // At least 8 guard bytes lie before the output and 5 after it, and the four
                // offsets cover every alignment to 4 bytes.
                uint8_t* out = mem.data() + 8 + offset;
                if (room > 0) {
                    _tagG726Context before = ctx;
                    ASSERT_EQ(-1, G726_Encode(&ctx, out, room - 1, speech.data(), samples * 2)) << rate;
                    // The refused call must leave the context as it was, so that the call below
                    // can encode the same samples from the same state.
                    ASSERT_EQ(0, memcmp(&before, &ctx, sizeof(ctx))) << rate;
                    for (uint8_t b : mem) ASSERT_EQ(0xA5, b) << rate << " refused";
                }
                // A buffer of exactly the needed size is enough, including size 0 when the samples
                // complete no byte.
                ASSERT_EQ(room, G726_Encode(&ctx, out, room, speech.data(), samples * 2)) << rate << " " << samples;
                for (uint8_t* p = mem.data(); p < out; ++p) ASSERT_EQ(0xA5, *p) << rate << " before";
                for (uint8_t* p = out + room; p < mem.data() + mem.size(); ++p) ASSERT_EQ(0xA5, *p) << rate << " after";
            }
        }
    }
}

TEST(G726Test, PendingBitsCarryAcrossCalls)
{
    _tagG726Context ctx;
    G726_Init(&ctx, 24000);
    uint8_t in[3] = {0x5C, 0x93, 0xE1};
    int16_t out[16];
    EXPECT_EQ(4, G726_Decode(&ctx, out, in, 1));
    // 0x5C is 010 111 00 in 3-bit codes: two samples, 4 bytes of PCM, and the bits 00 left over.
    // With the next 16 bits they make 18, which is 6 samples or 12 bytes.
    EXPECT_EQ(2, ctx.pendingBits);
    EXPECT_EQ(0, ctx.pendingValue);
    EXPECT_EQ(12, G726_Decode(&ctx, out + 2, in + 1, 2));
    EXPECT_EQ(0, ctx.pendingBits);
    // Empty input is refused with -1, not answered with 0 bytes.
    EXPECT_EQ(-1, G726_Decode(&ctx, out, in, 0));

    // At 32 kbit/s a lone sample fills half a byte, which stays in the
    // context; the next call completes that byte.
    int16_t pcm[3] = {1000, -2000, 3000};
    uint8_t once[2] = {}, split[2] = {};
    G726_Init(&ctx, 32000);
    EXPECT_EQ(1, G726_Encode(&ctx, once, 2, pcm, 4));
    G726_Init(&ctx, 32000);
    // Capacity 0 is accepted here, since 4 bits complete no byte.
    EXPECT_EQ(0, G726_Encode(&ctx, split, 0, pcm, 2));
    EXPECT_EQ(0, split[0]);
    EXPECT_EQ(4, ctx.pendingBits);
    EXPECT_EQ(1, G726_Encode(&ctx, split, 2, pcm + 1, 2));
    EXPECT_EQ(once[0], split[0]);
}

TEST(G726Test, CodeWordZeroOnlyAtTwoBits)
{
    std::vector<int16_t> speech = AudioSignals::Speech(8000, 9);
    for (int rate : kRates) {
        int bits = rate / 8000;
        std::vector<uint8_t> codes = Encode(rate, speech);
        int zeros = 0;
        // Walks complete code words only; bits too few for another one at the end are ignored.
        for (size_t bit = 0; bit + (size_t)bits <= codes.size() * 8; bit += (size_t)bits) {
            int code = 0;
            // Collects the code from its most significant bit, across a byte boundary if need be:
            // a 3-bit code at bit 6 takes the last two bits of byte 0 and the top bit of byte 1.
            for (int k = 0; k < bits; ++k) code = code << 1 | ((codes[(bit + k) / 8] >> (7 - (bit + k) % 8)) & 1);
            zeros += code == 0;
        }
        // At 2 bits zero is an ordinary code word and must turn up in the speech; with 3 to 5 bits
        // the encoder must never send it.
        if (bits == 2) EXPECT_GT(zeros, 0);
        else EXPECT_EQ(0, zeros) << rate;
    }
}

// The largest positive code word, repeated, drives the reconstructed signal
// past the 14-bit range: the output stays at the 16-bit limit.
TEST(G726Test, DecodedSamplesStayInRange)
{
    for (int rate : kRates) {
        int bits = rate / 8000;
        // The top bit is the sign, so the largest positive code has all the others set: 01 at 2
        // bits, 01111 at 5.
        int top = (1 << (bits - 1)) - 1;
        // Always 800 code words, whatever their size. At 3 bits the repeated 011 fills the bytes
        // 0x6D, 0xB6, 0xDB.
        std::vector<uint8_t> codes((size_t)bits * 100);
        for (size_t bit = 0; bit + (size_t)bits <= codes.size() * 8; bit += (size_t)bits)
            for (int k = 0; k < bits; ++k)
                if ((top >> (bits - 1 - k)) & 1) codes[(bit + k) / 8] |= (uint8_t)(0x80 >> ((bit + k) % 8));
        std::vector<int16_t> out = Decode(rate, codes);
        EXPECT_EQ(32767, *std::max_element(out.begin(), out.end())) << rate;
    }
}

} // namespace
