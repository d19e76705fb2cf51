#ifndef WRITINGSTAT_H
#define WRITINGSTAT_H

// How fast one recording's H.264 frames reach their file. When writing fell
// behind real time over the last group of pictures, the next group gets a
// byte budget (what the file took in that time) and predicted frames beyond
// it are dropped until the next key frame: the recording keeps pace at the
// cost of frames instead of an ever growing queue.
// Thread: the writer thread of its recording; the recording mutex serialises
// the clears that other threads make after a record window expired.

#include "RecFrameEntry.h"

#include <cstdint>
#include <ctime>

class CWritingStat {
public:
    CWritingStat() { Clear(); }
    virtual ~CWritingStat() {}

    void Clear();
    // Start = monotonic now; bytes and media time 0; the budget stays.
    void Reset();
    // Counts a written H.264 video frame.
    void Add(const RecFrameEntry& e);
    void ComputeBudget();
    // 0 keep, -1 drop.
    int ShouldDrop(const RecFrameEntry& e);

    int64_t Budget() const { return m_nBudget; }
    uint64_t Bytes() const { return m_uBytes; }
    int64_t MediaTime() const { return m_nMediaTime; }

private:
    struct timespec m_tsStart;   // monotonic; zero when not measuring
    uint64_t m_uBytes;           // H.264 bytes written since the start
    int64_t m_nMediaTime;        // microseconds of H.264 frames written or dropped
    int64_t m_nBudget;           // bytes; 0 no limit
};

#endif
