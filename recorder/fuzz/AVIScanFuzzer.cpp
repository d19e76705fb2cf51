// An unfinished recording as the repair finds it on the card: its side file
// is checked, then its chunk headers are walked; every index entry must lie
// inside the cut and the counts must add up.
//
// Input: 72 bytes of side file, then the file's bytes after its header area.

#include "AVIChunkScan.h"

#include <cstdlib>
#include <cstring>

namespace {

struct CInput {
    const uint8_t* data;
    size_t size;
    uint64_t area;
};

int ReadHeader(void* ctx, uint64_t offset, uint8_t out[8])
{
    const CInput* in = (const CInput*)ctx;
    if (offset < in->area || offset - in->area + 8 > in->size) return -1;
    memcpy(out, in->data + (offset - in->area), 8);
    return 0;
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
    if (AVIScanChunks(side, in.area + in.size, &ReadHeader, &in, &scan) != 0) return 0;
    if (scan.cut > in.area + in.size || scan.cut < in.area) abort();
    if (scan.index.size() != (size_t)scan.videoChunks + scan.audioChunks) abort();
    if (scan.moviBytes != scan.cut - in.area) abort();
    for (const AVIIndexEntry& e : scan.index)
        if ((uint64_t)e.offset + side.moviOffset + 8 + e.size > scan.cut) abort();
    return 0;
}
