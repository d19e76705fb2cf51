#include "DataFileScan.h"

#include "VAdataHeader.h"

#include <algorithm>
#include <cstdint>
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

// A frame's arrival on the wall clock, in milliseconds, and its place in its stream.
struct FrameTime {
    int64_t wallMs;
    uint32_t sequence;
    bool video;
};

// Wall-clock steps up to this size pass as time; a frame this far from
// what its sequence number gives is taken as a step.
const int64_t kStepToleranceMs = 2000;
// Sequence numbers further apart than this tell nothing (a restarted stream).
const uint32_t kMaxSequenceStep = 100000;
// Far beyond any wall-clock time: what hostile numbers add up to stays below it.
const int64_t kTimeLimitMs = 1000000000000000LL;

bool Follows(uint32_t sequence, uint32_t previous, uint32_t* step)
{
    *step = sequence - previous;
    return *step >= 1 && *step <= kMaxSequenceStep;
}

// The usual milliseconds per sequence number of a stream: the lower median
// of its frame-to-frame spacings (a step is rare among them); -1 when
// unknown.
int64_t UsualSpacing(const std::vector<FrameTime>& t, bool video)
{
    std::vector<int64_t> spacings;
    const FrameTime* prev = nullptr;
    for (const FrameTime& f : t) {
        if (f.video != video) continue;
        uint32_t step;
        if (prev && Follows(f.sequence, prev->sequence, &step) && f.wallMs >= prev->wallMs)
            spacings.push_back((f.wallMs - prev->wallMs) / step);
        prev = &f;
    }
    if (spacings.empty()) return -1;
    const size_t mid = (spacings.size() - 1) / 2;
    std::nth_element(spacings.begin(), spacings.begin() + (long)mid, spacings.end());
    return spacings[mid];
}

int64_t FloorSeconds(int64_t ms)
{
    return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
}

// Seconds from the frame firstKey to the last one on the capture clock, as
// the writer counts them (whole seconds of each).
uint32_t CaptureSeconds(const std::vector<FrameTime>& t, size_t firstKey)
{
    if (firstKey >= t.size()) return 0;
    const int64_t spacing[2] = {UsualSpacing(t, false), UsualSpacing(t, true)};
    std::vector<int64_t> mono(t.size());
    int64_t step = 0;                       // wall clock less capture clock
    long prev[2] = {-1, -1};                // the last frame of each stream
    for (size_t i = 0; i < t.size(); ++i) {
        const FrameTime& f = t[i];
        int64_t m = f.wallMs - step;
        const long p = prev[f.video];
        uint32_t apart;
        if (p >= 0 && spacing[f.video] >= 0 && Follows(f.sequence, t[(size_t)p].sequence, &apart)) {
            const int64_t expected = (int64_t)apart * spacing[f.video], d = m - mono[(size_t)p];
            if (d < 0 || d < expected / 2 - kStepToleranceMs || d > 2 * expected + kStepToleranceMs)
                m = mono[(size_t)p] + expected;
        } else if (i > 0 && m < mono[i - 1]) {
            m = mono[i - 1];
        }
        m = std::min(std::max(m, -kTimeLimitMs), kTimeLimitMs);
        step = f.wallMs - m;
        mono[i] = m;
        prev[f.video] = (long)i;
    }
    const int64_t seconds = FloorSeconds(mono.back()) - FloorSeconds(mono[firstKey]);
    return seconds <= 0 ? 0 : seconds >= UINT32_MAX ? UINT32_MAX : (uint32_t)seconds;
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
    std::vector<FrameTime> times;
    size_t firstKey = SIZE_MAX;
    for (;;) {
        uint8_t h[VADATA_HEADER_LENGTH];
        const long n = pos + AUDIO_HEADER_BYTES <= fileSize ? read(ctx, pos, h, sizeof(h)) : -1;
        if (n < AUDIO_HEADER_BYTES || Le32(h) != VADATA_MAGIC || h[offsetof(VAdataHeader, kind)] != VADATA_KIND_FILE) break;
        const uint16_t headerLength = Le16(h + offsetof(VAdataHeader, headerLength));
        uint32_t length, seconds, sequence;
        uint16_t milliseconds;
        bool video = false, key = false;
        if (h[offsetof(VAdataHeader, version)] == VIDEO_VERSION && n == VADATA_HEADER_LENGTH &&
            (headerLength == VADATA_HEADER_LENGTH || headerLength == VADATA_FULL_LENGTH)) {
            length = Le32(h + offsetof(VAdataHeader, frameLength));
            seconds = Le32(h + offsetof(VAdataHeader, seconds));
            milliseconds = Le16(h + offsetof(VAdataHeader, milliseconds));
            sequence = Le32(h + offsetof(VAdataHeader, passThrough));
            video = true;
            key = h[offsetof(VAdataHeader, notKeyFrame)] == 0;
            if (length > MAX_VIDEO_BYTES) break;
        } else if (h[offsetof(DataAudioHeader, version)] == AUDIO_VERSION && headerLength == AUDIO_HEADER_BYTES) {
            length = Le32(h + offsetof(DataAudioHeader, length));
            seconds = Le32(h + offsetof(DataAudioHeader, seconds));
            milliseconds = Le16(h + offsetof(DataAudioHeader, milliseconds));
            sequence = Le32(h + offsetof(DataAudioHeader, sequence));
            if (length > MAX_AUDIO_BYTES) break;
        } else {
            break;
        }
        const uint64_t end = pos + headerLength + length;
        if (end > fileSize) break;
        if (video) {
            ++out->videoFrames;
            if (key) {
                if (firstKey == SIZE_MAX) firstKey = times.size();
                out->keys.push_back(DataKeyFrame{seconds, h[offsetof(VAdataHeader, entryByte)], (uint32_t)pos});
            }
        } else {
            ++out->audioFrames;
        }
        times.push_back(FrameTime{(int64_t)seconds * 1000 + std::min<uint16_t>(milliseconds, 999), sequence, video});
        pos = end;
    }
    out->cut = pos;
    out->duration = out->frameCount != 0 && out->frameCount == out->videoFrames ? Le32(head + DATA_DURATION_AT)
                                                                                 : CaptureSeconds(times, firstKey);
    return 0;
}

std::vector<uint8_t> DataIndexFor(const DataScan& scan, const uint8_t* oldEntries, size_t length)
{
    std::vector<uint8_t> out(scan.keys.size() * DATA_INFO_ENTRY_BYTES);
    bool inStep = true;
    for (size_t i = 0; i < scan.keys.size(); ++i) {
        uint8_t* e = &out[i * DATA_INFO_ENTRY_BYTES];
        const uint8_t* old = oldEntries + i * DATA_INFO_ENTRY_BYTES;
        inStep = inStep && (i + 1) * DATA_INFO_ENTRY_BYTES <= length &&
                 Le32(old + offsetof(InfoFileEntry, offset)) == scan.keys[i].offset &&
                 Le32(old + offsetof(InfoFileEntry, seconds)) == scan.keys[i].seconds;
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
