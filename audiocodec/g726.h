#ifndef G726_H
#define G726_H

#include <cstddef>
#include <cstdint>

// G.726 ADPCM at 16, 24, 32 and 40 kbit/s with 16-bit linear PCM on the
// other side. Code words are packed most significant bit first. A context
// belongs to one caller and one direction; every field is the G.726
// variable of the same name (sr and dq in the packed floating form: bit 10
// sign, bits 6-9 exponent, bits 0-5 mantissa).
struct _tagG726Context {
    int32_t sr[2];          // reconstructed signal, newest first
    int32_t a[2];           // pole predictor coefficients
    int32_t b[6];           // zero predictor coefficients
    int32_t dq[7];          // quantized difference history, newest first
    int32_t dms;
    int32_t dml;
    int32_t ap;
    int32_t yu;
    int32_t td;
    int32_t pk[2];          // signs of sez + dq, 1 = negative
    int32_t yl;
    int32_t bitsPerSample;
    int32_t y;
    int32_t se;
    int32_t sez;
    int32_t pendingBits;    // bits of an unfinished code word carried between calls
    int32_t pendingValue;   // those bits, right-aligned
};
static_assert(sizeof(_tagG726Context) == 31 * 4, "G.726 context is 31 32-bit fields");
static_assert(offsetof(_tagG726Context, bitsPerSample) == 25 * 4, "G.726 context field order");
static_assert(offsetof(_tagG726Context, pendingValue) == 30 * 4, "G.726 context field order");

// 0, or -1 for a rate other than 16000, 24000, 32000 or 40000 (ctx untouched).
int G726_Init(_tagG726Context* ctx, int bitRate);
// Encodes inBytes >> 1 samples into out, which holds outBytes: writes the
// complete bytes and returns their number. The bits of an unfinished last
// byte stay in ctx, and the next call's first byte completes them; nothing
// is written beyond the count returned. -1, with nothing written and ctx
// untouched, when the complete bytes would not fit in outBytes.
int G726_Encode(_tagG726Context* ctx, uint8_t* out, int outBytes, const int16_t* in, int inBytes);
// The complete bytes that encoding inBytes >> 1 more samples writes.
int G726_EncodedBytes(const _tagG726Context* ctx, int inBytes);
// Decodes every whole code word of the pending bits and in; returns the PCM
// bytes written, or -1 when inBytes is 0.
int G726_Decode(_tagG726Context* ctx, int16_t* out, const uint8_t* in, int inBytes);
// The samples that decoding inBytes more bytes yields.
int G726_DecodedSamples(const _tagG726Context* ctx, int inBytes);

#endif
