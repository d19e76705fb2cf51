// An unfinished recording as the repair finds it on the card: its side file
// is checked, then its chunks are walked, each damaged header mended in the
// bytes as the walk hands it on; every index entry and mended header must
// lie inside the cut, the counts must add up, and the mended bytes must list
// the entries the walk took; a side record worked out from the chunks must
// pass the side file's checks.
//
// Input: 72 bytes of side file, then the file's bytes after its header area.

#include "AVIChunkScan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct CInput {
    std::vector<uint8_t> bytes;   // after the header area
    uint64_t area;
};

long ReadBytes(void* ctx, uint64_t offset, uint8_t* out, size_t length)
{
    const CInput* in = (const CInput*)ctx;
    if (offset < in->area) return -1;
    if (offset - in->area >= in->bytes.size()) return 0;
    const size_t n = std::min<size_t>(length, in->bytes.size() - (size_t)(offset - in->area));
    memcpy(out, in->bytes.data() + (offset - in->area), n);
    return (long)n;
}

// The entries in order, folded into one number; the fixes written into the input.
class CSink : public CAVIScanSink {
public:
    CSink(CInput* in, const AVISideInfo& side) : m_in(in), m_side(side) {}

    int Chunk(const AVIIndexEntry& e) override
    {
        if (e.offset + (uint64_t)m_side.moviOffset < m_in->area) abort();
        ++count;
        uint32_t words[4];
        memcpy(words, &e, sizeof(words));
        for (uint32_t w : words) sum = sum * 1000003u + w;
        return 0;
    }

    int Fix(const AVIHeaderFix& f) override
    {
        if (f.offset < m_in->area || f.offset + 8 > m_in->area + m_in->bytes.size()) abort();
        fixes.push_back(f);
        memcpy(m_in->bytes.data() + (f.offset - m_in->area), &f.header, sizeof(f.header));
        return 0;
    }

    uint64_t count = 0, sum = 0;
    std::vector<AVIHeaderFix> fixes;

private:
    CInput* m_in;
    const AVISideInfo& m_side;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(AVISideInfo)) return 0;
    AVISideInfo side;
    if (AVIParseSide(data, sizeof(AVISideInfo), &side) != 0) return 0;
    CInput in = {std::vector<uint8_t>(data + sizeof(AVISideInfo), data + size),
                 (uint64_t)(side.audio ? AVI_HEADER_AUDIO : AVI_HEADER_VIDEO)};
    const uint64_t fileSize = in.area + in.bytes.size();
    // Without its side record the chunks give one, or none.
    AVISideInfo inferred;
    if (AVIInferSide(fileSize, &ReadBytes, &in, &inferred) == 0 &&
        AVIParseSide((const uint8_t*)&inferred, sizeof(inferred), &inferred) != 0)
        abort();
    AVIScan scan;
    CSink taken(&in, side);
    if (AVIScanChunks(side, fileSize, &ReadBytes, &in, &taken, &scan) != 0) return 0;
    if (scan.cut > fileSize || scan.cut < in.area) abort();
    if (taken.count != (uint64_t)scan.videoChunks + scan.audioChunks) abort();
    if (scan.moviBytes != scan.cut - in.area) abort();
    for (const AVIHeaderFix& f : taken.fixes)
        if (f.offset + 8 + f.header.size > scan.cut) abort();
    CSink listed(&in, side);
    if (AVIListChunks(side, scan.cut, &ReadBytes, &in, &listed) != 0) abort();
    if (listed.count != taken.count || listed.sum != taken.sum) abort();
    return 0;
}
