/*
 * Adapts the Base64 routines to new[] results, encoding in one call and decoding by groups.
 */
#include "Base64.h"

#include <cstdlib>
#include <cstring>

#include "NetUtils.h"

char* Base64EncodeBytes(const unsigned char* data, unsigned length)
{
    if (!data) return nullptr;
    char* text = nullptr;
    if (Base64Encode(data, (int)length, &text) != 0) return nullptr;
    size_t n = strlen(text);
    // The encoder's text is released with free(), so it is copied into an array fit for delete[].
    char* result = new char[n + 1];
    memcpy(result, text, n + 1);
    free(text);
    return result;
}

unsigned char* Base64DecodeText(const char* text, unsigned& size, bool trimTrailingZeros)
{
    size = 0;
    size_t groups = text ? strlen(text) / 4 : 0;
    unsigned char* out = new unsigned char[3 * groups + 1];
    unsigned n = 0;
    // Group by group, so that padding inside a concatenation ends only its own group.
    for (size_t g = 0; g < groups; ++g) {
        char group[5];
        memcpy(group, text + 4 * g, 4);
        group[4] = '\0';
        n += (unsigned)Base64Decode(group, out + n, 3);
    }
    // Decoded bytes 01 00 00 shrink to size 1; data of zeros alone shrinks to 0.
    if (trimTrailingZeros)
        while (n > 0 && out[n - 1] == 0) --n;
    unsigned char* result = new unsigned char[n ? n : 1];
    memcpy(result, out, n);
    delete[] out;
    size = n;
    return result;
}
