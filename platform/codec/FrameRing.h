#ifndef FRAMERING_H
#define FRAMERING_H

#include <cstdint>
#include <map>

// The frames of the codec window's regions, each region's placed one after
// another and wrapping to the region's start. The readers keep window
// addresses of frames for seconds (the stream service's queues, the
// recorder's pre-event ring), so a place is handed out only when every frame
// it would overwrite was captured longer ago than the retention time. A
// young frame in the way, of this region or of an earlier layout of the
// window, is stepped over; when the whole region holds no such place the
// frame has none and is dropped by its producer. A region too small for its
// stream takes frames only as fast as it can keep them for the retention
// time: the frames it leaves out are spread over the stream, and the oldest
// frames always lie where the next one goes.
// Thread: one caller at a time; the codec core serialises them.
class CFrameRing {
public:
    explicit CFrameRing(int64_t retentionNs);

    // Gives a region its place in the window (size 0: none); thin when its
    // stream fills more than size in the retention time. Frames placed
    // before keep their protection wherever the region goes.
    void Lay(int region, uint32_t base, uint32_t size, bool thin = false);

    // Absolute window offset for len bytes of a frame of a region captured
    // at captureNs (CLOCK_MONOTONIC), or -1 when the region has no such place
    // at nowNs.
    int64_t Reserve(int region, uint32_t len, int64_t captureNs, int64_t nowNs);

    uint32_t Base(int region) const;
    uint32_t Size(int region) const;

private:
    struct Region {
        uint32_t base;
        uint32_t size;
        uint32_t write;   // next place, from the region's start
        bool thin;
        int64_t budget;     // bytes a thinned region may still take
        int64_t budgetAt;   // capture time the budget was counted to
    };
    struct Frame {
        uint32_t length;
        int64_t capture;
    };

    // The first frame captured after youngest that overlaps [from, to), or
    // end().
    std::map<uint32_t, Frame>::iterator FirstYoung(uint64_t from, uint64_t to, int64_t youngest);
    void Forget(int64_t youngest);
    // Whether a thinned region may take len bytes captured at captureNs.
    bool InBudget(Region& r, uint32_t len, int64_t captureNs);

    const int64_t m_nRetentionNs;
    std::map<int, Region> m_mRegions;
    std::map<uint32_t, Frame> m_mFrames;   // by absolute offset; frames never overlap
};

#endif
