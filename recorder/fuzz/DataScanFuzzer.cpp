// A data file as the repair finds it on the card: its frame records are
// walked; the cut must lie inside the file, every key frame before it, and
// the index made for them must have one entry each, whatever the old index
// holds.
//
// Input: a byte n, then n bytes of old index entries, then the data file.

#include "DataFileScan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

struct CInput {
    const uint8_t* data;
    size_t size;
};

long ReadBytes(void* ctx, uint64_t offset, uint8_t* out, size_t length)
{
    const CInput* in = (const CInput*)ctx;
    if (offset >= in->size) return 0;
    const size_t n = std::min<size_t>(length, in->size - (size_t)offset);
    memcpy(out, in->data + offset, n);
    return (long)n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size < 1 + (size_t)data[0]) return 0;
    const uint8_t* index = data + 1;
    const size_t indexLength = data[0];
    CInput in = {data + 1 + indexLength, size - 1 - indexLength};
    DataScan scan;
    if (DataScanFile(in.size, &ReadBytes, &in, &scan) != 0) return 0;
    if (scan.cut < DATA_HEAD_BYTES || scan.cut > in.size) abort();
    if (scan.keys.size() > scan.videoFrames) abort();
    for (const DataKeyFrame& k : scan.keys)
        if (k.offset < DATA_HEAD_BYTES || k.offset >= scan.cut) abort();
    if (DataIndexFor(scan, index, indexLength).size() != scan.keys.size() * DATA_INFO_ENTRY_BYTES) abort();
    return 0;
}
