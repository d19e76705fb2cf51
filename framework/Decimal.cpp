/*
 * Turns decimal text into a long by building the magnitude unsigned and checking it before each
 * step can overflow.
 */
#include "Decimal.h"

#include <climits>

int CDecimal::Parse(const char* text, long low, long high, long* value)
{
    if (!text || !value) return -1;
    const bool negative = *text == '-';
    const char* p = negative ? text + 1 : text;
    if (!*p) return -1;
    // The magnitude of the lowest long is the largest any long has.
    const unsigned long long cap = (unsigned long long)LONG_MAX + 1;
    unsigned long long magnitude = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9' || magnitude > cap / 10) return -1;
        magnitude = magnitude * 10 + (unsigned)(*p - '0');
        if (magnitude > cap) return -1;
    }
    if (!negative && magnitude == cap) return -1;
    // The lowest long has no positive counterpart, so it is chosen directly; negating its
    // magnitude as a long would overflow.
    const long v = negative ? (magnitude == cap ? LONG_MIN : -(long)magnitude) : (long)magnitude;
    if (v < low || v > high) return -1;
    *value = v;
    return 0;
}
