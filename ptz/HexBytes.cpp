/*
 * Turns pairs of hexadecimal digits of either case into bytes, high digit first: "4f" becomes 4 <<
 * 4 | 15 = 0x4F.
 */
#include "HexBytes.h"

#include <cctype>

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)toupper((unsigned char)c);
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

} // namespace

int HexToBytes(const char* text, int len, unsigned char* out, int size)
{
    if (!text || len <= 0 || len % 2 != 0 || len / 2 > size) return -1;
    for (int i = 0; i < len; i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        // Bytes converted before a bad digit stay in out.
        if (hi < 0 || lo < 0) return -1;
        out[i / 2] = (unsigned char)(hi << 4 | lo);
    }
    return len / 2;
}
