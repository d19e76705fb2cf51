/*
 * Finds NAL units one at a time by searching for the start codes on both sides. A caller can walk
 * a frame by passing the end of one unit as the next from.
 */
#include "NalUnits.h"

#include <cstring>

namespace {

// Offset of the 01 of the first "00 00 01" whose first zero lies at or after
// from; -1 when none.
long FindCodeEnd(const uint8_t* p, uint32_t length, uint32_t from)
{
    // Starting two bytes in keeps the look back at two zeros from reading before from.
    uint32_t i = from + 2;
    while (i < length) {
        const void* one = memchr(p + i, 1, length - i);
        if (!one) return -1;
        i = (uint32_t)((const uint8_t*)one - p);
        if (p[i - 1] == 0 && p[i - 2] == 0) return (long)i;
        ++i;
    }
    return -1;
}

} // namespace

int CNalUnits::Next(const uint8_t* frame, uint32_t length, uint32_t from, NalUnit* nal)
{
    if (!frame || !nal || from >= length) return -1;
    long one = FindCodeEnd(frame, length, from);
    if (one < 0 || (uint32_t)one + 1 >= length) return -1;
    uint32_t codeStart = (uint32_t)one - 2;
    while (codeStart > from && frame[codeStart - 1] == 0) --codeStart;
    const uint32_t start = (uint32_t)one + 1;

    // In 00 00 00 01 67 AA 00 00 01 68 the first unit has codeStart 0, start 4 and length 2.
    long next = FindCodeEnd(frame, length, start);
    uint32_t end = next < 0 ? length : (uint32_t)next - 2;
    while (end > start && frame[end - 1] == 0) --end;

    nal->codeStart = codeStart;
    nal->start = start;
    nal->length = end - start;
    nal->endsAtCode = next >= 0;
    return 0;
}
