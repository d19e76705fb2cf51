#include "AVIChunkScan.h"

#include <cstring>

namespace {

int HeaderArea(uint32_t audio)
{
    return audio ? AVI_HEADER_AUDIO : AVI_HEADER_VIDEO;
}

} // namespace

int AVIParseSide(const uint8_t* bytes, size_t length, AVISideInfo* side)
{
    if (!bytes || length != sizeof(AVISideInfo)) return -1;
    AVISideInfo s;
    memcpy(&s, bytes, sizeof(s));
    if (s.audio > 1 || s.moviOffset != (uint32_t)HeaderArea(s.audio) - 4) return -1;
    if (s.width == 0 || s.width > 8192 || s.height == 0 || s.height > 8192 || s.frameRate > 1000) return -1;
    bool h264 = memcmp(s.fourcc, "H264", 4) == 0, mjpg = memcmp(s.fourcc, "MJPG", 4) == 0;
    if (!(h264 && s.codec == 1) && !(mjpg && s.codec == 0)) return -1;
    *side = s;
    return 0;
}

int AVIScanChunks(const AVISideInfo& side, uint64_t fileSize, AVIHeaderReader read, void* ctx, AVIScan* out)
{
    *out = AVIScan();
    const uint64_t area = (uint64_t)HeaderArea(side.audio);
    if (fileSize <= area) return -1;
    uint64_t end = area;                 // where the last good chunk's data ends
    for (;;) {
        const uint64_t start = end + (end & 1);
        uint8_t raw[8];
        if (start + 8 > fileSize || read(ctx, start, raw) != 0) break;
        AVIChunkHeader h;
        memcpy(&h, raw, sizeof(h));
        const bool key = memcmp(h.fourcc, "00db", 4) == 0, audio = memcmp(h.fourcc, "01wb", 4) == 0;
        if (!key && !audio && memcmp(h.fourcc, "00dc", 4) != 0) break;
        const uint64_t next = start + 8 + h.size;
        if (next > fileSize || next - area > 0xFFFFFFF0ull) break;
        const uint32_t written = (uint32_t)(next - end);
        out->moviBytes += written;
        if (written > out->largestChunk) out->largestChunk = written;
        if (audio) {
            ++out->audioChunks;
            out->pcmBytes += h.size;
        } else {
            ++out->videoChunks;
        }
        AVIIndexEntry e;
        memcpy(e.fourcc, h.fourcc, 4);
        e.flags = key || audio ? AVI_KEY : 0;
        e.offset = (uint32_t)(start - side.moviOffset);
        e.size = h.size;
        out->index.push_back(e);
        end = next;
    }
    out->cut = end;
    return 0;
}
