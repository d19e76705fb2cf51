#ifndef WRITINGSTAT_H
#define WRITINGSTAT_H

// How fast one recording's H.264 frames reach their file. When writing a
// group of pictures took longer than the group lasted (by its capture times,
// so that frames the source skipped are no lateness of the writer), the next
// group gets a byte budget (what the file took in that time); past it, the
// frame and every frame after it up to the next key frame are dropped: no
// frame is kept whose reference went. The recording keeps pace at the cost
// of frames instead of an ever growing queue.
// Thread: the writer thread of its recording.

#include "RecFrameEntry.h"

#include <cstdint>
#include <ctime>

class CWritingStat {
public:
    CWritingStat() { Clear(); }
    virtual ~CWritingStat() {}

    void Clear();
    // A group starts with the key frame e: start = monotonic now, bytes 0;
    // the budget stays.
    void Reset(const RecFrameEntry& e);
    // Counts a written H.264 video frame.
    void Add(const RecFrameEntry& e);
    // The budget for the group that the key frame e starts.
    void ComputeBudget(const RecFrameEntry& e);
    // 0 keep, -1 drop.
    int ShouldDrop(const RecFrameEntry& e);

    int64_t Budget() const { return m_nBudget; }
    uint64_t Bytes() const { return m_uBytes; }

private:
    struct timespec m_tsStart;   // monotonic, when the group's key frame was taken; zero when not measuring
    int64_t m_nKeyCaptureNs;     // capture time of the group's key frame
    uint64_t m_uBytes;           // H.264 bytes written since the start
    int64_t m_nBudget;           // bytes; 0 no limit
    bool m_fDropping;            // a frame of this group was dropped: the rest goes too
};

#endif
