#include "DataFileScan.h"

#include "VAdataHeader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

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

// One frame record: where it ends, its arrival on the wall clock in
// milliseconds and its place in its stream.
struct DataFrame {
    uint64_t end;
    int64_t wallMs;
    uint32_t sequence;
    bool video, key;
    DataKeyFrame keyFrame;   // of a key frame
};

// The frame record at pos: 0, or -1 where the data ends (not a whole video
// or audio frame).
int ReadFrame(uint64_t fileSize, AVIByteReader read, void* ctx, uint64_t pos, DataFrame* f)
{
    uint8_t h[VADATA_HEADER_LENGTH];
    const long n = pos + AUDIO_HEADER_BYTES <= fileSize ? read(ctx, pos, h, sizeof(h)) : -1;
    if (n < AUDIO_HEADER_BYTES || Le32(h) != VADATA_MAGIC || h[offsetof(VAdataHeader, kind)] != VADATA_KIND_FILE) return -1;
    const uint16_t headerLength = Le16(h + offsetof(VAdataHeader, headerLength));
    uint32_t length, seconds;
    uint16_t milliseconds;
    f->video = f->key = false;
    if (h[offsetof(VAdataHeader, version)] == VIDEO_VERSION && n == VADATA_HEADER_LENGTH &&
        (headerLength == VADATA_HEADER_LENGTH || headerLength == VADATA_FULL_LENGTH)) {
        length = Le32(h + offsetof(VAdataHeader, frameLength));
        seconds = Le32(h + offsetof(VAdataHeader, seconds));
        milliseconds = Le16(h + offsetof(VAdataHeader, milliseconds));
        f->sequence = Le32(h + offsetof(VAdataHeader, passThrough));
        f->video = true;
        f->key = h[offsetof(VAdataHeader, notKeyFrame)] == 0;
        if (length > MAX_VIDEO_BYTES) return -1;
    } else if (h[offsetof(DataAudioHeader, version)] == AUDIO_VERSION && headerLength == AUDIO_HEADER_BYTES) {
        length = Le32(h + offsetof(DataAudioHeader, length));
        seconds = Le32(h + offsetof(DataAudioHeader, seconds));
        milliseconds = Le16(h + offsetof(DataAudioHeader, milliseconds));
        f->sequence = Le32(h + offsetof(DataAudioHeader, sequence));
        if (length > MAX_AUDIO_BYTES) return -1;
    } else {
        return -1;
    }
    f->end = pos + headerLength + length;
    if (f->end > fileSize) return -1;
    f->wallMs = (int64_t)seconds * 1000 + std::min<uint16_t>(milliseconds, 999);
    if (f->key) f->keyFrame = DataKeyFrame{seconds, h[offsetof(VAdataHeader, entryByte)], (uint32_t)pos};
    return 0;
}

// Wall-clock steps up to this size pass as time; a frame this far from
// what its sequence number gives is taken as a step.
const int64_t kStepToleranceMs = 2000;
// Sequence numbers further apart than this tell nothing (a restarted stream).
const uint32_t kMaxSequenceStep = 100000;
// Far beyond any wall-clock time: what hostile numbers add up to stays below it.
const int64_t kTimeLimitMs = 1000000000000000LL;
// Spacings counted one by one: below four seconds a frame. Longer ones are
// kept as they are, up to a number no file of minutes holds.
const size_t kCountedSpacings = 4096;
const size_t kLongSpacings = 4096;

bool Follows(uint32_t sequence, uint32_t previous, uint32_t* step)
{
    *step = sequence - previous;
    return *step >= 1 && *step <= kMaxSequenceStep;
}

// The usual milliseconds per sequence number of a stream: the lower median
// of its frame-to-frame spacings (a step is rare among them), counted as
// the walk goes.
class CSpacings {
public:
    CSpacings() : m_counts(kCountedSpacings, 0) {}

    void Add(const DataFrame& f)
    {
        uint32_t step;
        if (m_have && Follows(f.sequence, m_sequence, &step) && f.wallMs >= m_wallMs) {
            const int64_t spacing = (f.wallMs - m_wallMs) / step;
            if (spacing < (int64_t)kCountedSpacings) ++m_counts[(size_t)spacing];
            else if (m_long.size() < kLongSpacings) m_long.push_back(spacing);
            else m_tooLong = true;
            ++m_total;
        }
        m_have = true;
        m_sequence = f.sequence;
        m_wallMs = f.wallMs;
    }

    // -1 when unknown: no spacing, or the median is among long ones not kept.
    int64_t Usual()
    {
        if (m_total == 0) return -1;
        const uint64_t mid = (m_total - 1) / 2;
        uint64_t below = 0;
        for (size_t v = 0; v < m_counts.size(); ++v) {
            below += m_counts[v];
            if (below > mid) return (int64_t)v;
        }
        if (m_tooLong) return -1;
        const auto at = m_long.begin() + (long)(mid - below);
        std::nth_element(m_long.begin(), at, m_long.end());
        return *at;
    }

private:
    std::vector<uint32_t> m_counts;
    std::vector<int64_t> m_long;
    bool m_tooLong = false;
    uint64_t m_total = 0;
    bool m_have = false;
    uint32_t m_sequence = 0;
    int64_t m_wallMs = 0;
};

int64_t FloorSeconds(int64_t ms)
{
    return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
}

// The capture clock followed frame by frame, from the first key frame to
// the last frame, as the writer counts it (whole seconds of each). Given
// the streams' usual spacings, it follows them. Without them, as the first
// walk must, it takes every frame as in step with the one before it of its
// stream and notes the spacings for which that holds: where they hold the
// spacings found at the end, it followed the clock as it would have with
// them, and a file whose clock did not step needs no second walk.
class CCaptureClock {
public:
    explicit CCaptureClock(const int64_t* spacing) : m_spacing(spacing) {}

    void Add(const DataFrame& f)
    {
        const int s = f.video;
        int64_t m = f.wallMs - m_step;
        uint32_t apart;
        if (m_have[s] && Follows(f.sequence, m_prevSequence[s], &apart) && (!m_spacing || m_spacing[s] >= 0)) {
            const int64_t d = m - m_prevMono[s];
            if (m_spacing) {
                const int64_t expected = (int64_t)apart * m_spacing[s];
                if (d < 0 || d < expected / 2 - kStepToleranceMs || d > 2 * expected + kStepToleranceMs)
                    m = m_prevMono[s] + expected;
            } else {
                Note(s, d, apart, m < m_last);
            }
        } else if (m_any && m < m_last) {
            m = m_last;
        }
        m = std::min(std::max(m, -kTimeLimitMs), kTimeLimitMs);
        m_step = f.wallMs - m;
        if (f.key && !m_keyed) m_firstKey = m, m_keyed = true;
        m_have[s] = m_any = true;
        m_prevMono[s] = m_last = m;
        m_prevSequence[s] = f.sequence;
    }

    // Whether the frames were followed as they would have been with these spacings.
    bool Holds(const int64_t spacing[2]) const
    {
        for (int s = 0; s < 2; ++s) {
            const bool in = spacing[s] >= 0 ? !m_never[s] && spacing[s] >= m_low[s] && spacing[s] <= m_high[s]
                                            : !m_behind[s];
            if (!in) return false;
        }
        return true;
    }

    uint32_t Seconds() const
    {
        if (!m_keyed) return 0;
        const int64_t seconds = FloorSeconds(m_last) - FloorSeconds(m_firstKey);
        return seconds <= 0 ? 0 : seconds >= UINT32_MAX ? UINT32_MAX : (uint32_t)seconds;
    }

private:
    // A frame d after the one before it of its stream, apart sequence
    // numbers on, is in step at the spacings from low to high; behind: it is
    // behind the frame before it.
    void Note(int s, int64_t d, uint32_t apart, bool behind)
    {
        m_behind[s] = m_behind[s] || behind;
        if (d < 0) {
            m_never[s] = true;
            return;
        }
        const int64_t half = (d - kStepToleranceMs + 1) / 2;
        const int64_t low = d > kStepToleranceMs ? (half + apart - 1) / apart : 0;
        const int64_t high = (2 * (d + kStepToleranceMs) + 1) / apart;
        m_low[s] = std::max(m_low[s], low);
        m_high[s] = std::min(m_high[s], high);
    }

    const int64_t* m_spacing;
    int64_t m_step = 0;                            // wall clock less capture clock
    bool m_have[2] = {false, false};               // the last frame of each stream:
    int64_t m_prevMono[2] = {0, 0};                // its capture time
    uint32_t m_prevSequence[2] = {0, 0};
    bool m_any = false, m_keyed = false;
    int64_t m_last = 0, m_firstKey = 0;            // capture times
    bool m_never[2] = {false, false}, m_behind[2] = {false, false};
    int64_t m_low[2] = {0, 0}, m_high[2] = {INT64_MAX, INT64_MAX};
};

} // namespace

int DataScanFile(uint64_t fileSize, AVIByteReader read, void* ctx, DataKeySink keys, void* keysCtx, DataScan* out)
{
    *out = DataScan();
    uint8_t head[DATA_HEAD_BYTES];
    if (fileSize < DATA_HEAD_BYTES || read(ctx, 0, head, sizeof(head)) != (long)sizeof(head)) return -1;
    if (Le32(head) != 144 || memcmp(head + offsetof(DataFileHeader, signature), "ZQEDB\0", 6) != 0 ||
        Le16(head + offsetof(DataFileHeader, firstFrame)) != DATA_HEAD_BYTES)
        return -1;
    out->frameCount = Le32(head + DATA_FRAME_COUNT_AT);

    CSpacings spacings[2];
    CCaptureClock clock(nullptr);
    uint64_t pos = DATA_HEAD_BYTES;
    DataFrame f;
    for (; ReadFrame(fileSize, read, ctx, pos, &f) == 0; pos = f.end) {
        if (f.video) ++out->videoFrames;
        else ++out->audioFrames;
        if (f.key) {
            ++out->keyFrames;
            if (keys && keys(keysCtx, f.keyFrame) != 0) return -1;
        }
        spacings[f.video].Add(f);
        clock.Add(f);
    }
    out->cut = pos;
    const int64_t usual[2] = {spacings[0].Usual(), spacings[1].Usual()};
    if (out->frameCount != 0 && out->frameCount == out->videoFrames) {
        out->duration = Le32(head + DATA_DURATION_AT);
    } else if (clock.Holds(usual)) {
        out->duration = clock.Seconds();
    } else {
        // The clock stepped: the frames once more, at their streams' spacings.
        CCaptureClock stepped(usual);
        for (pos = DATA_HEAD_BYTES; pos < out->cut && ReadFrame(out->cut, read, ctx, pos, &f) == 0; pos = f.end)
            stepped.Add(f);
        out->duration = stepped.Seconds();
    }
    return 0;
}

void DataIndexEntry(const DataKeyFrame& key, const uint8_t* old, uint8_t* out)
{
    if (old && Le32(old + offsetof(InfoFileEntry, offset)) == key.offset &&
        Le32(old + offsetof(InfoFileEntry, seconds)) == key.seconds) {
        memcpy(out, old, DATA_INFO_ENTRY_BYTES);
        return;
    }
    PutLe32(out + offsetof(InfoFileEntry, seconds), key.seconds);
    PutLe32(out + offsetof(InfoFileEntry, reasons), key.reasons);
    PutLe32(out + offsetof(InfoFileEntry, offset), key.offset);
}
