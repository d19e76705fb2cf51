// A sample as the decoder filter receives it: the start-code search, every
// sequence parameter set in it and the frame_num of its first slice, read
// with the width the last set gave (or each width when none parsed).
//
// Input: one sample of an H.264 byte stream.

#include "H264Syntax.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int log2MaxFrameNum = 0;
    for (size_t from = 0; from < size;) {
        const long sps = FindSpsNal(data + from, size - from);
        if (sps < 0)
            break;
        const size_t at = from + static_cast<size_t>(sps) + 4;
        SpsInfo info;
        if (ParseSps(&info, data + at, size - at) >= 0)
            log2MaxFrameNum = info.log2MaxFrameNum;
        from = at;
    }
    const long slice = FindSliceNal(data, size);
    if (slice >= 0) {
        const size_t at = static_cast<size_t>(slice) + 4;
        if (log2MaxFrameNum) {
            ReadFrameNum(data + at, size - at, log2MaxFrameNum);
        } else {
            for (int width = 4; width <= 16; ++width)
                ReadFrameNum(data + at, size - at, width);
        }
    }
    FindNal(data, size);
    FindLastSps(data, size);
    return 0;
}
