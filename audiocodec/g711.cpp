/*
 * Converts between 16-bit linear PCM and A-law or µ-law bytes by table lookup. The formula
 * functions run only while G711_Init builds the tables: the decode tables come straight from them,
 * and BuildXLawTable derives the encode tables by placing thresholds between neighbouring decoded
 * levels. Coding before G711_Init would read zeroed tables.
 */
#include "g711.h"

uint8_t g_abtLinearToALaw[16384];
uint8_t g_abtLinearToULaw[16384];
int16_t g_ashALawToLinear[256];
int16_t g_ashULawToLinear[256];
bool g_bInitialized = false;

namespace {

int ALawToLinear(int code)
{
    int v = code ^ 0x55;
    int seg = (v >> 4) & 7;
    int q = v & 15;
    // Code 0xAA gives v = 0xFF, segment 7 and q = 15, so mag is (240 + 264) << 6 = 32256.
    int mag = seg == 0 ? 16 * q + 8 : (16 * q + 264) << (seg - 1);
    return (v & 0x80) ? mag : -mag;
}

int ULawToLinear(int code)
{
    int v = ~code & 0xFF;
    int seg = (v >> 4) & 7;
    int q = v & 15;
    int t = (8 * q + 132) << seg;
    return (v & 0x80) ? 132 - t : t - 132;
}

// Fills one linear-to-law table: each of the 8192 non-negative positions
// (4 linear values each) takes the magnitude code nearest to it, and the
// negative half mirrors it (about -0.5 for A-law, about 0 for µ-law).
void BuildXLawTable(uint8_t* table, int (*expand)(int), int xorMask, int bias, int mirror)
{
    int p = 0;
    int top = 256;
    for (int k = 0; k < 128; ++k) {
        int bound;
        if ((k & 15) != 15) {
            // Halfway between two levels, in units of 4: A-law levels 8 and 24 give (32 + 4) >> 3
            // = 4, so samples 0 to 15 share code 0xD5.
            bound = (expand(k ^ xorMask) + expand((k + 1) ^ xorMask) + 4) >> 3;
        } else {
            bound = (top - bias) >> 2;
            top <<= 1;
        }
        uint8_t pos = (uint8_t)(k ^ xorMask);
        uint8_t neg = (uint8_t)(pos ^ 0x80);
        for (; p < bound && p < 8192; ++p) {
            // The negative entry is written first: without mirror, p = 0 hits index 8192 twice and
            // the positive code must win.
            table[mirror ? 8191 - p : 8192 - p] = neg;
            table[8192 + p] = pos;
        }
    }
    // µ-law's last bound is (32768 - 132) >> 2 = 8159, which leaves 33 positions for the loudest
    // code.
    for (; p < 8192; ++p) {
        table[8192 + p] = (uint8_t)(xorMask ^ 127);
        table[mirror ? 8191 - p : 8192 - p] = (uint8_t)((xorMask ^ 127) & 0x7F);
    }
    // Without mirror the lowest index written above is 1.
    table[0] = table[1];
}

} // namespace

void G711_Init()
{
    if (g_bInitialized) return;
    for (int v = 0; v < 256; ++v) {
        g_ashALawToLinear[v] = (int16_t)ALawToLinear(v);
        g_ashULawToLinear[v] = (int16_t)ULawToLinear(v);
    }
    BuildXLawTable(g_abtLinearToALaw, ALawToLinear, 0xD5, 0, 1);
    BuildXLawTable(g_abtLinearToULaw, ULawToLinear, 0xFF, 132, 0);
    g_bInitialized = true;
}

int G711_Encode(int law, uint8_t* out, const int16_t* in, int inBytes)
{
    const uint8_t* table = law == 0 ? g_abtLinearToALaw : g_abtLinearToULaw;
    int n = inBytes >> 1;
    for (int i = 0; i < n; ++i) out[i] = table[(in[i] + 32768) >> 2];
    return n;
}

int G711_Decode(int law, int16_t* out, const uint8_t* in, int count)
{
    const int16_t* table = law == 0 ? g_ashALawToLinear : g_ashULawToLinear;
    for (int i = 0; i < count; ++i) out[i] = table[in[i]];
    return count * 2;
}
