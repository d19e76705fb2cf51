/*
 * Codes 16-bit PCM as G.726 ADPCM and back, sample by sample, with the adaptive state held in the
 * caller's context. EncodeLoop quantizes the difference between the input and the context's
 * estimate, then runs G726_DecodeSample on the resulting code word, so that encoder and decoder
 * states advance alike. DecodeLoop unpacks code words and runs the same step. Each step uses the
 * scale factor and estimates left by the previous one and prepares those for the next, so a
 * context must go through G726_Init first and then see its stream in order.
 */
#include "g726.h"

namespace {

// Inverse quantizer log magnitudes (12-bit two's complement; 2048 is minus
// infinity), transition function F and scale factor multiplier W (1/16
// units) of G.726, indexed by the code word.
const int16_t s_ash2bDq[4] = {116, 365, 365, 116};
const int16_t s_ash2bF[4] = {0, 7, 7, 0};
const int16_t s_ash2bW[4] = {-22, 439, 439, -22};

const int16_t s_ash3bDq[8] = {2048, 135, 273, 373, 373, 273, 135, 2048};
const int16_t s_ash3bF[8] = {0, 1, 2, 7, 7, 2, 1, 0};
const int16_t s_ash3bW[8] = {-4, 30, 137, 582, 582, 137, 30, -4};

const int16_t s_ash4bDq[16] = {2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, 2048};
const int16_t s_ash4bF[16] = {0, 0, 0, 1, 1, 1, 3, 7, 7, 3, 1, 1, 1, 0, 0, 0};
const int16_t s_ash4bW[16] = {-12, 18, 41, 64, 112, 198, 355, 1122, 1122, 355, 198, 112, 64, 41, 18, -12};

const int16_t s_ash5bDq[32] = {2048, 4030, 28,  104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                               566,  539,  514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28,  4030, 2048};
const int16_t s_ash5bF[32] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6,
                              6, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const int16_t s_ash5bW[32] = {14,  14,  24,  39,  40,  41,  58,  100, 141, 179, 219, 280, 358, 440, 529, 696,
                              696, 529, 440, 358, 280, 219, 179, 141, 100, 58,  41,  40,  39,  24,  14,  14};

// Indexed by bits per code word, 2 to 5; the null entries keep the index direct.
const int16_t* const s_aashDequant[6] = {nullptr, nullptr, s_ash2bDq, s_ash3bDq, s_ash4bDq, s_ash5bDq};
const int16_t* const s_aashF[6] = {nullptr, nullptr, s_ash2bF, s_ash3bF, s_ash4bF, s_ash5bF};
const int16_t* const s_aashW[6] = {nullptr, nullptr, s_ash2bW, s_ash3bW, s_ash4bW, s_ash5bW};

// Quantizer decision levels (log domain, 1/128 units) per code width; a
// level index is the number of levels at or below the normalised difference.
const int16_t s_ash2bLevels[] = {261};
const int16_t s_ash3bLevels[] = {8, 218, 331};
const int16_t s_ash4bLevels[] = {-124, 80, 178, 246, 300, 349, 400};
const int16_t s_ash5bLevels[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
const int16_t* const s_aashLevels[6] = {nullptr, nullptr, s_ash2bLevels, s_ash3bLevels, s_ash4bLevels, s_ash5bLevels};
const int s_anLevels[6] = {0, 0, 1, 3, 7, 15};

// floor(log2(x)) for x > 0; 0 for x = 0.
inline int Log2(int x)
{
    return x ? 31 - __builtin_clz((unsigned)x) : 0;
}

// Bit length of a magnitude: 0 for 0.
inline int BitLength(int x)
{
    return x ? 32 - __builtin_clz((unsigned)x) : 0;
}

// Packed floating form of a signed value (magnitude below 2^16).
inline int32_t ToFloat(int value)
{
    int mag = value < 0 ? -value : value;
    int sign = value < 0 ? 0x400 : 0;
    if (mag == 0) return sign | 32;
    int exp = BitLength(mag);
    // 100 has bit length 7 and mantissa (100 << 6) >> 7 = 50, so it packs as 7 << 6 | 50 = 498.
    return sign | (exp << 6) | (((mag << 6) >> exp) & 63);
}

// G.726 FMULT: coefficient (16-bit two's complement) times a packed value.
// The magnitude comes from one shift of a 64-bit product; the sign is applied
// without a branch.
inline int FMult(int an, int32_t srn)
{
    int neg = an >> 31;
    int anmag = ((an >> 2) ^ neg) - neg;
    anmag &= 8191;
    int anexp = BitLength(anmag);
    int anmant = anmag ? (anmag << 6) >> anexp : 32;
    int wanexp = anexp + ((srn >> 6) & 15);
    int wanmant = (anmant * (srn & 63) + 48) >> 4;
    // The product can need 36 bits (251 << 28), hence the 64-bit shift. Coefficient 16384 times
    // packed 100 gives 103 << 20 >> 19 = 206; the caller halves the sums, so 16384 acts as 1.0.
    int wanmag = (int)(((uint64_t)wanmant << wanexp) >> 19) & 32767;
    int sign = neg ^ -((srn >> 10) & 1);
    return (wanmag ^ sign) - sign;
}

inline int Sign12(int v)
{
    return (v & 2048) ? v - 4096 : v;
}

} // namespace

int G726_Init(_tagG726Context* ctx, int bitRate)
{
    // The rate is checked before the context is cleared, so a refused rate leaves a running coder
    // intact.
    if (bitRate != 16000 && bitRate != 24000 && bitRate != 32000 && bitRate != 40000) return -1;
    *ctx = _tagG726Context();
    // 32 is zero in the packed form: exponent 0, mantissa 32.
    ctx->sr[0] = ctx->sr[1] = 32;
    for (int i = 0; i < 7; ++i) ctx->dq[i] = 32;
    ctx->yu = 544;
    // yl carries 6 more fraction bits than yu: 544 << 6 = 34816, so both scale factors start
    // equal.
    ctx->yl = 34816;
    ctx->bitsPerSample = bitRate / 8000;
    ctx->y = 544;
    return 0;
}

namespace {

// One decoder step: returns the reconstructed sample on the 16-bit scale.
template <int bits> inline int G726_DecodeSample(_tagG726Context* ctx, int code)
{
    const int y = ctx->y;

    // Inverse adaptive quantizer.
    int dql = (s_aashDequant[bits][code] + (y >> 2)) & 4095;
    int dqmag = 0;
    // Bit 11 set means a negative logarithm, which rounds to magnitude 0. The largest table value,
    // 566, plus 5120 >> 2 gives 1846, whose exponent is 14, so the shift count does not go below
    // 0.
    if (!(dql & 2048)) dqmag = ((128 + (dql & 127)) << 7) >> (14 - ((dql >> 7) & 15));
    bool dqneg = (code >> (bits - 1)) & 1;
    int dq = dqneg ? -dqmag : dqmag;

    int sr = (int16_t)(ctx->se + dq);
    int dqsez = (int16_t)(ctx->sez + dq);
    int pk0 = dqsez < 0 ? 1 : 0;

    // Transition detector.
    int ylint = ctx->yl >> 15;
    int ylfrac = (ctx->yl >> 10) & 31;
    int thr = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
    // Compares with three quarters of thr. At the initial yl of 34816, ylint is 1 and ylfrac 2, so
    // thr is 34 << 1 = 68 and a magnitude above 51 counts. td is still the previous sample's here.
    int tr = ctx->td && dqmag > ((thr + (thr >> 1)) >> 1) ? 1 : 0;

    // Scale factor adaptation.
    int yu = y + (((int)s_aashW[bits][code] * 32 - y) >> 5);
    if (yu < 544) yu = 544;
    if (yu > 5120) yu = 5120;
    ctx->yu = yu;
    ctx->yl += yu + ((-ctx->yl) >> 6);

    // The newest quantized difference enters the history before the
    // coefficients are updated against the six older entries.
    ctx->dq[6] = ctx->dq[5];
    ctx->dq[5] = ctx->dq[4];
    ctx->dq[4] = ctx->dq[3];
    ctx->dq[3] = ctx->dq[2];
    ctx->dq[2] = ctx->dq[1];
    ctx->dq[1] = ctx->dq[0];
    // The sign comes from the code word, not from the value, so a zero difference can still be
    // stored as negative.
    ctx->dq[0] = dqneg ? (ToFloat(dqmag) | 0x400) : ToFloat(dqmag);

    int a2p = 0;
    if (tr) {
        ctx->a[0] = ctx->a[1] = 0;
        for (int i = 0; i < 6; ++i) ctx->b[i] = 0;
    } else {
        int pks1 = pk0 ^ ctx->pk[0];
        // a[1] is computed first because it needs the old a[0], and the limit on the new a[0]
        // needs the new a[1].
        a2p = ctx->a[1] - (ctx->a[1] >> 7);
        if (dqsez != 0) {
            int fa1 = pks1 ? ctx->a[0] : -ctx->a[0];
            if (fa1 < -8191) a2p -= 256;
            else if (fa1 > 8191) a2p += 255;
            else a2p += fa1 >> 5;
            a2p += (pk0 ^ ctx->pk[1]) ? -128 : 128;
            if (a2p < -12288) a2p = -12288;
            if (a2p > 12288) a2p = 12288;
        }
        ctx->a[1] = a2p;

        int a1 = ctx->a[0] - (ctx->a[0] >> 8);
        if (dqsez != 0) a1 += pks1 ? -192 : 192;
        // Keeps the two pole coefficients in the stable range: a2p = 12288 leaves a1 within ±3072,
        // a2p = -12288 within ±27648.
        int a1ul = 15360 - a2p;
        if (a1 < -a1ul) a1 = -a1ul;
        if (a1 > a1ul) a1 = a1ul;
        ctx->a[0] = a1;

        const int leak = bits == 5 ? 9 : 8;
        const int32_t dqsign = dqneg ? 0x400 : 0;
        for (int i = 0; i < 6; ++i) {
            int b = ctx->b[i] - (ctx->b[i] >> leak);
            // The history has already moved, so b[i] is matched with dq[i + 1]; this is why dq
            // holds seven entries for six coefficients. Equal signs raise b, opposite signs lower
            // it, and a zero difference only lets it leak.
            if (dqmag) b += ((ctx->dq[i + 1] ^ dqsign) & 0x400) ? -128 : 128;
            ctx->b[i] = b;
        }
    }

    ctx->sr[1] = ctx->sr[0];
    // -32768 has bit length 16, too long for the four exponent bits, and is stored as negative
    // zero.
    ctx->sr[0] = sr == -32768 ? 0x400 | 32 : ToFloat(sr);
    ctx->pk[1] = ctx->pk[0];
    ctx->pk[0] = pk0;

    // Tone detector and adaptation speed control.
    ctx->td = !tr && a2p < -11776 ? 1 : 0;
    int fi = s_aashF[bits][code] << 9;
    ctx->dms += (fi - ctx->dms) >> 5;
    ctx->dml += ((fi << 2) - ctx->dml) >> 7;
    if (tr) {
        ctx->ap = 256;
    } else {
        // dms is a fast average of the code's activity and dml a slow one with two more fraction
        // bits. When they differ by an eighth of dml or more, the signal is changing and ap rises
        // towards 512; otherwise it decays to 0.
        int dif = (ctx->dms << 2) - ctx->dml;
        if (dif < 0) dif = -dif;
        bool fast = y < 1536 || ctx->td || dif >= (ctx->dml >> 3);
        ctx->ap += ((fast ? 512 : 0) - ctx->ap) >> 4;
    }

    // Scale factor and signal estimate for the next sample.
    int ylf = ctx->yl >> 6;
    int al = ctx->ap >= 256 ? 64 : ctx->ap >> 2;
    int dif = ctx->yu - ylf;
    // Blends the slow and fast scale factors by al / 64, truncating the magnitude: a dif of -3 at
    // al = 32 gives -1, where a plain right shift would give -2.
    ctx->y = ylf + (dif >= 0 ? (dif * al) >> 6 : -((-dif * al) >> 6));

    // The predictor sums are 16-bit two's complement, wrapping as G.726 adds.
    int sezi = 0;
    for (int i = 0; i < 6; ++i) sezi += FMult(ctx->b[i], ctx->dq[i]);
    sezi = (int16_t)sezi;
    int sei = (int16_t)(sezi + FMult(ctx->a[0], ctx->sr[0]) + FMult(ctx->a[1], ctx->sr[1]));
    ctx->sez = sezi >> 1;
    ctx->se = sei >> 1;

    // sr is on G.726's 14-bit scale; 8192 becomes 32768 and is clamped to 32767.
    int out = sr * 4;
    if (out > 32767) out = 32767;
    if (out < -32768) out = -32768;
    return out;
}

// Adaptive quantizer: the code word for one 16-bit input sample.
template <int bits> inline int G726_Quantize(const _tagG726Context* ctx, int sample)
{
    int d = ((sample + 2) >> 2) - ctx->se;
    int dmag = d < 0 ? -d : d;
    int exp = Log2(dmag);
    // Logarithm with 7 fraction bits: 100 has exponent 6 and fraction 72, so dl = 840.
    int dl = exp * 128 + (((dmag << 7) >> exp) & 127);
    int dln = Sign12((dl - (ctx->y >> 2)) & 4095);
    const int16_t* levels = s_aashLevels[bits];
    int i = 0;
    while (i < s_anLevels[bits] && dln >= levels[i]) ++i;
    // Negative differences take the mirrored code. With a fresh 4-bit context, sample 400 gives d
    // = 100, dln = 840 - 136 = 704 and i = 7, so code 7; sample -400 gives code 8.
    int code = d >= 0 ? i : (1 << bits) - 1 - i;
    // The all-zero code word is not sent except at 2 bits, where it is an ordinary level. Its
    // replacement, all ones, also dequantizes to magnitude 0.
    if (code == 0 && bits != 2) code = (1 << bits) - 1;
    return code;
}

template <int bits> int EncodeLoop(_tagG726Context* ctx, uint8_t* out, const int16_t* in, int n)
{
    uint32_t acc = (uint32_t)ctx->pendingValue;
    int accBits = ctx->pendingBits;
    int written = 0;
    for (int i = 0; i < n; ++i) {
        int code = G726_Quantize<bits>(ctx, in[i]);
        G726_DecodeSample<bits>(ctx, code);
        acc = (acc << bits) | (uint32_t)code;
        accBits += bits;
        // At most 7 bits are carried over and a code adds at most 5, so one byte per sample is
        // enough.
        if (accBits >= 8) {
            accBits -= 8;
            out[written++] = (uint8_t)(acc >> accBits);
        }
        acc &= (1u << accBits) - 1;
    }
    ctx->pendingBits = accBits;
    ctx->pendingValue = (int32_t)acc;
    return written;
}

template <int bits> int DecodeLoop(_tagG726Context* ctx, int16_t* out, const uint8_t* in, int inBytes)
{
    const uint32_t mask = (1u << bits) - 1;
    uint32_t acc = (uint32_t)ctx->pendingValue;
    int accBits = ctx->pendingBits;
    int samples = 0;
    for (int i = 0; i < inBytes; ++i) {
        acc = (acc << 8) | in[i];
        accBits += 8;
        while (accBits >= bits) {
            accBits -= bits;
            out[samples++] = (int16_t)G726_DecodeSample<bits>(ctx, (int)((acc >> accBits) & mask));
        }
        // Drops the bits already used, leaving fewer than one code word for the next byte or call.
        acc &= (1u << accBits) - 1;
    }
    ctx->pendingBits = accBits;
    ctx->pendingValue = (int32_t)acc;
    return samples * 2;
}

} // namespace

// The coder is specialised per code width: the tables, shifts and leak
// become constants of each loop.
int G726_EncodedBytes(const _tagG726Context* ctx, int inBytes)
{
    // Three samples at 3 bits make 9 bits: one byte is written and one bit stays pending. The
    // 64-bit product keeps large inputs from overflowing.
    return (int)(((int64_t)(inBytes >> 1) * ctx->bitsPerSample + ctx->pendingBits) / 8);
}

int G726_Encode(_tagG726Context* ctx, uint8_t* out, int outBytes, const int16_t* in, int inBytes)
{
    const int n = inBytes >> 1;
    // Must precede the loops, which write out without checking its size.
    if (inBytes < 0 || G726_EncodedBytes(ctx, inBytes) > outBytes) return -1;
    switch (ctx->bitsPerSample) {
    case 2: return EncodeLoop<2>(ctx, out, in, n);
    case 3: return EncodeLoop<3>(ctx, out, in, n);
    case 4: return EncodeLoop<4>(ctx, out, in, n);
    default: return EncodeLoop<5>(ctx, out, in, n);
    }
}

int G726_Decode(_tagG726Context* ctx, int16_t* out, const uint8_t* in, int inBytes)
{
    if (inBytes == 0) return -1;
    switch (ctx->bitsPerSample) {
    case 2: return DecodeLoop<2>(ctx, out, in, inBytes);
    case 3: return DecodeLoop<3>(ctx, out, in, inBytes);
    case 4: return DecodeLoop<4>(ctx, out, in, inBytes);
    default: return DecodeLoop<5>(ctx, out, in, inBytes);
    }
}

int G726_DecodedSamples(const _tagG726Context* ctx, int inBytes)
{
    // out of G726_Decode must hold this many samples; at 3 bits with nothing pending, 3 bytes give
    // 8.
    return (8 * inBytes + ctx->pendingBits) / ctx->bitsPerSample;
}
