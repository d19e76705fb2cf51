// An unfinished recording as the repair finds it on the card: its side file
// is checked, then its chunks are walked; every index entry and mended
// header must lie inside the cut and the counts must add up; a side record
// worked out from the chunks must pass the side file's checks.
//
// Input: 72 bytes of side file, then the file's bytes after its header area.

#include "AVIChunkScan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

struct CInput {
    const uint8_t* data;
    size_t size;
    uint64_t area;
};

long ReadBytes(void* ctx, uint64_t offset, uint8_t* out, size_t length)
{
    const CInput* in = (const CInput*)ctx;
    if (offset < in->area) return -1;
    if (offset - in->area >= in->size) return 0;
    const size_t n = std::min<size_t>(length, in->size - (size_t)(offset - in->area));
    memcpy(out, in->data + (offset - in->area), n);
    return (long)n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(AVISideInfo)) return 0;
    AVISideInfo side;
    if (AVIParseSide(data, sizeof(AVISideInfo), &side) != 0) return 0;
    CInput in = {data + sizeof(AVISideInfo), size - sizeof(AVISideInfo),
                 (uint64_t)(side.audio ? AVI_HEADER_AUDIO : AVI_HEADER_VIDEO)};
    AVIScan scan;
    if (AVIScanChunks(side, in.area + in.size, &ReadBytes, &in, &scan) != 0) return 0;
    if (scan.cut > in.area + in.size || scan.cut < in.area) abort();
    if (scan.index.size() != (size_t)scan.videoChunks + scan.audioChunks) abort();
    if (scan.moviBytes != scan.cut - in.area) abort();
    for (const AVIIndexEntry& e : scan.index)
        if ((uint64_t)e.offset + side.moviOffset + 8 + e.size > scan.cut) abort();
    for (const AVIHeaderFix& f : scan.fixes)
        if (f.offset < in.area || f.offset + 8 + f.header.size > scan.cut) abort();
    // Without its side record the chunks give one, or none.
    AVISideInfo inferred;
    if (AVIInferSide(in.area + in.size, &ReadBytes, &in, &inferred) == 0 &&
        AVIParseSide((const uint8_t*)&inferred, sizeof(inferred), &inferred) != 0)
        abort();
    return 0;
}
