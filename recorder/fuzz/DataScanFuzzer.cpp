// A data file as the repair finds it on the card: its frame records are
// walked; the cut must lie inside the file, every key frame before it in
// order, and an index entry made for each against the old index: the old
// entry as it stands where it names the key frame, else the frame's own.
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

// A little-endian field of an index entry.
uint32_t Field(const uint8_t* entry, size_t at)
{
    return entry[at] | entry[at + 1] << 8 | entry[at + 2] << 16 | (uint32_t)entry[at + 3] << 24;
}

// Each key frame kept: inside the data, in order, and its index entry made
// against the old index at its place: it names the key frame, and is the
// old entry where that names it, else holds the frame's reasons.
struct CKeys {
    const uint8_t* index;
    size_t indexLength;
    uint64_t fileSize;
    uint32_t count = 0, lastOffset = 0;

    static int Key(void* ctx, const DataKeyFrame& k)
    {
        CKeys* x = (CKeys*)ctx;
        if (k.offset < DATA_HEAD_BYTES || k.offset >= x->fileSize || (x->count && k.offset <= x->lastOffset)) abort();
        const size_t at = (size_t)x->count * DATA_INFO_ENTRY_BYTES;
        const uint8_t* old = at + DATA_INFO_ENTRY_BYTES <= x->indexLength ? x->index + at : nullptr;
        uint8_t entry[DATA_INFO_ENTRY_BYTES];
        DataIndexEntry(k, old, entry);
        if (Field(entry, offsetof(InfoFileEntry, seconds)) != k.seconds ||
            Field(entry, offsetof(InfoFileEntry, offset)) != k.offset)
            abort();
        const bool names = old && Field(old, offsetof(InfoFileEntry, seconds)) == k.seconds &&
                           Field(old, offsetof(InfoFileEntry, offset)) == k.offset;
        if (names ? memcmp(entry, old, sizeof(entry)) != 0 : Field(entry, offsetof(InfoFileEntry, reasons)) != k.reasons)
            abort();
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
