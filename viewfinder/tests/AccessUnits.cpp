/*
 * Cuts a byte stream at its 00 00 01 start codes and gathers the NAL units into access units.
 */
#include "AccessUnits.h"

namespace media {

std::vector<Bytes> SplitAccessUnits(const Bytes& stream)
{
    std::vector<Bytes> units;
    Bytes current;
    bool hasSlice = false;
    size_t i = 0;
    size_t nalStart = 0;
    auto flush = [&](size_t end) {
        current.insert(current.end(), stream.begin() + nalStart, stream.begin() + end);
    };
    while (i + 3 < stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            const int type = stream[i + 3] & 0x1F;
            const bool slice = type == 1 || type == 5;
            // The zero before a four-byte start code stays with the bytes preceding it, so no
            // input byte is lost.
            if (i > nalStart)
                flush(i);
            nalStart = i;
            // Parameter sets ahead of a slice join it: types 7, 8, 5, 1 give two units, 7-8-5 and
            // 1.
            if (hasSlice && (slice || type == 6 || type == 7 || type == 8 || type == 9)) {
                units.push_back(current);
                current.clear();
                hasSlice = false;
            }
            hasSlice = hasSlice || slice;
            i += 3;
        } else {
            ++i;
        }
    }
    flush(stream.size());
    if (!current.empty())
        units.push_back(current);
    return units;
}

} // namespace media
