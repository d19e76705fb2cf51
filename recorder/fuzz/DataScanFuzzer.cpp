// A data file as the repair finds it on the card: its frame records are
// walked; the cut must lie inside the file, every key frame before it in
// order, and an index entry made for each against the old index, kept as it
// stands while in step.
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

// Each key frame kept: inside the data, in order, and its index entry made
// against the old index at its place.
struct CKeys {
    const uint8_t* index;
    size_t indexLength;
    uint64_t fileSize;
    uint32_t count = 0, lastOffset = 0;
    bool inStep = true;

    static int Key(void* ctx, const DataKeyFrame& k)
    {
        CKeys* x = (CKeys*)ctx;
        if (k.offset < DATA_HEAD_BYTES || k.offset >= x->fileSize || (x->count && k.offset <= x->lastOffset)) abort();
        const size_t at = (size_t)x->count * DATA_INFO_ENTRY_BYTES;
        uint8_t entry[DATA_INFO_ENTRY_BYTES];
        DataIndexEntry(k, at + DATA_INFO_ENTRY_BYTES <= x->indexLength ? x->index + at : nullptr, &x->inStep, entry);
        if (x->inStep && memcmp(entry, x->index + at, sizeof(entry)) != 0) abort();
        x->lastOffset = k.offset;
        ++x->count;
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size < 1 + (size_t)data[0]) return 0;
    CInput in = {data + 1 + data[0], size - 1 - data[0]};
    CKeys keys = {data + 1, data[0], in.size};
    DataScan scan;
    if (DataScanFile(in.size, &ReadBytes, &in, &CKeys::Key, &keys, &scan) != 0) return 0;
    if (scan.cut < DATA_HEAD_BYTES || scan.cut > in.size) abort();
    if (keys.count != scan.keyFrames || scan.keyFrames > scan.videoFrames) abort();
    if (keys.count && keys.lastOffset >= scan.cut) abort();
    return 0;
}
