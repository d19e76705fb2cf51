#include "DataFileScan.h"

#include "VAdataHeader.h"

#include <cstring>

namespace {

enum {
    VIDEO_VERSION = 1,
    AUDIO_VERSION = 2,
    AUDIO_HEADER_BYTES = sizeof(DataAudioHeader),
    MAX_VIDEO_BYTES = 1228800 + 8,   // a frame and a JPEG header
    MAX_AUDIO_BYTES = 2048,
};

uint32_t Le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t Le16(const uint8_t* p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

} // namespace

int DataScanFile(uint64_t fileSize, AVIByteReader read, void* ctx, DataScan* out)
{
    *out = DataScan();
    uint8_t head[DATA_HEAD_BYTES];
    if (fileSize < DATA_HEAD_BYTES || read(ctx, 0, head, sizeof(head)) != (long)sizeof(head)) return -1;
    if (Le32(head) != 144 || memcmp(head + offsetof(DataFileHeader, signature), "ZQEDB\0", 6) != 0 ||
        Le16(head + offsetof(DataFileHeader, firstFrame)) != DATA_HEAD_BYTES)
        return -1;
    out->frameCount = Le32(head + DATA_FRAME_COUNT_AT);

    uint64_t pos = DATA_HEAD_BYTES;
    bool keySeen = false;
    uint32_t firstKey = 0, last = 0;
    for (;;) {
        uint8_t h[VADATA_HEADER_LENGTH];
        const long n = pos + AUDIO_HEADER_BYTES <= fileSize ? read(ctx, pos, h, sizeof(h)) : -1;
        if (n < AUDIO_HEADER_BYTES || Le32(h) != VADATA_MAGIC || h[offsetof(VAdataHeader, kind)] != VADATA_KIND_FILE) break;
        const uint16_t headerLength = Le16(h + offsetof(VAdataHeader, headerLength));
        uint32_t length, seconds;
        bool video = false, key = false;
        if (h[offsetof(VAdataHeader, version)] == VIDEO_VERSION && n == VADATA_HEADER_LENGTH &&
            (headerLength == VADATA_HEADER_LENGTH || headerLength == VADATA_FULL_LENGTH)) {
            length = Le32(h + offsetof(VAdataHeader, frameLength));
            seconds = Le32(h + offsetof(VAdataHeader, seconds));
            video = true;
            key = h[offsetof(VAdataHeader, notKeyFrame)] == 0;
            if (length > MAX_VIDEO_BYTES) break;
        } else if (h[offsetof(DataAudioHeader, version)] == AUDIO_VERSION && headerLength == AUDIO_HEADER_BYTES) {
            length = Le32(h + offsetof(DataAudioHeader, length));
            seconds = Le32(h + offsetof(DataAudioHeader, seconds));
            if (length > MAX_AUDIO_BYTES) break;
        } else {
            break;
        }
        const uint64_t end = pos + headerLength + length;
        if (end > fileSize) break;
        if (video) {
            ++out->videoFrames;
            if (key) {
                if (!keySeen) firstKey = seconds;
                keySeen = true;
                out->keys.push_back(DataKeyFrame{seconds, h[offsetof(VAdataHeader, entryByte)], (uint32_t)pos});
            }
        } else {
            ++out->audioFrames;
        }
        last = seconds;
        pos = end;
    }
    out->cut = pos;
    out->duration = keySeen && last > firstKey ? last - firstKey : 0;
    return 0;
}

std::vector<uint8_t> DataIndexFor(const DataScan& scan, const uint8_t* oldEntries, size_t length)
{
    std::vector<uint8_t> out(scan.keys.size() * DATA_INFO_ENTRY_BYTES);
    bool inStep = true;
    for (size_t i = 0; i < scan.keys.size(); ++i) {
        uint8_t* e = &out[i * DATA_INFO_ENTRY_BYTES];
        const uint8_t* old = oldEntries + i * DATA_INFO_ENTRY_BYTES;
        inStep = inStep && (i + 1) * DATA_INFO_ENTRY_BYTES <= length && Le32(old + offsetof(InfoFileEntry, offset)) == scan.keys[i].offset;
        if (inStep) {
            memcpy(e, old, DATA_INFO_ENTRY_BYTES);
            continue;
        }
        PutLe32(e + offsetof(InfoFileEntry, seconds), scan.keys[i].seconds);
        PutLe32(e + offsetof(InfoFileEntry, reasons), scan.keys[i].reasons);
        PutLe32(e + offsetof(InfoFileEntry, offset), scan.keys[i].offset);
    }
    return out;
}
