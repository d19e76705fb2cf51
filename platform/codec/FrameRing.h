#ifndef FRAMERING_H
#define FRAMERING_H

#include <cstdint>
#include <deque>

// The frames of one codec-window region, placed one after another and
// wrapping to the region's start. The readers keep window addresses of
// frames for seconds (the stream service's queues, the recorder's pre-event
// ring), so a place is handed out only when every frame it would overwrite
// was captured longer ago than the retention time; otherwise the frame has
// no place and is dropped by its producer.
// Thread: one producer at a time; the codec core serialises producers of
// the same region.
class CFrameRing {
public:
    CFrameRing(uint32_t base, uint32_t size, int64_t retentionNs);

    // Absolute window offset for len bytes of a frame captured at captureNs
    // (CLOCK_MONOTONIC), or -1 when the region has no such place at nowNs.
    int64_t Reserve(uint32_t len, int64_t captureNs, int64_t nowNs);

    uint32_t Base() const { return m_uBase; }
    uint32_t Size() const { return m_uSize; }

private:
    struct Entry {
        uint32_t offset;   // from the region's start
        uint32_t length;
        int64_t capture;
    };

    uint32_t m_uBase;
    uint32_t m_uSize;
    int64_t m_nRetentionNs;
    uint32_t m_uWrite;            // next place, from the region's start
    std::deque<Entry> m_dLive;    // frames still in the region, oldest first
};

#endif
