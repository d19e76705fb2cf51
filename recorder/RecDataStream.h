#ifndef RECDATASTREAM_H
#define RECDATASTREAM_H

// The hand-over of one profile's frames from the record buffer thread to
// the writer threads: three first-in first-out queues of entries (card
// recording, event clip, JPEG stills) and the idle flags.
// Thread: produced by "Rth"; each queue consumed by one writer thread. A
// queue's mutex guards its contents and its last-pushed time.

#include "MonoClock.h"
#include "RecFrameEntry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class CQuendaPhyMemMgmt;

// How long the codec window keeps a frame after its capture (the camera's
// and the stand-in's codec core alike). An entry that old may point at a
// newer frame's bytes; the writers take no entry within a second of it.
const int64_t REC_WINDOW_KEEP_NS = 12LL * 1000000000LL;
const int64_t REC_WINDOW_MARGIN_NS = 1000000000LL;

// How long ago an entry's frame was captured, on the services' clock.
inline int64_t RecFrameAgeNs(const RecFrameEntry& e)
{
    return CMonoClock::NowNs() - CMonoClock::ToNs(e.capture);
}
// More entries than the window's frames of a profile (about 1 KB each): a
// queue past it is a writer that does not keep up.
const size_t REC_QUEUE_MAX_ENTRIES = 2048;

class CRecDataStream {
public:
    enum { CARD = 0, CLIP = 1, JPEG = 2, QUEUES = 3 };

    explicit CRecDataStream(CQuendaPhyMemMgmt* window);
    virtual ~CRecDataStream() {}

    // Appends a copy under the queue's mutex and wakes its writer. 0.
    // The queue is bounded here as well as when its writer takes an entry:
    // entries older than the window keeps frames, or past the most a queue
    // holds, are dropped from the front, and after them everything up to
    // the next fresh video key frame.
    int Push(const RecFrameEntry& e, int q);
    // Appends to the card (which = 0) or clip queue; the caller holds its mutex.
    void PushUnlocked(const RecFrameEntry& e, int which);
    // Waits up to ns on the monotonic clock for an entry: 1 time-out, 0 an
    // entry is there.
    int WaitQueue(int64_t ns, int q);
    // Takes the front entry into out: 1, or 0 when the queue is empty;
    // dropping as Push does. The entries left behind it in left when given.
    int TakeFront(int q, RecFrameEntry* out, size_t* left = nullptr);
    // The JPEG queue holds stills copied out of the window (the snapshot's
    // place is reused at once): the entry, its data pointing into bytes.
    int PushStill(const RecFrameEntry& e, std::vector<uint8_t>&& bytes);
    int TakeStill(RecFrameEntry* out, std::vector<uint8_t>* bytes);
    // Discards every entry of the queue.
    void Drain(int q);
    size_t Size(int q);
    // The mutex of a queue and, under it, its last-pushed capture second.
    std::mutex& Mutex(int q) { return m_aQueue[q].mutex; }
    int64_t LastPushedSecondLocked(int q) const { return m_aQueue[q].lastPushed.tv_sec; }
    // Nanoseconds of the last-pushed capture time; 0 when nothing was pushed.
    int64_t LastPushedNsLocked(int q) const
    {
        return (int64_t)m_aQueue[q].lastPushed.tv_sec * 1000000000LL + m_aQueue[q].lastPushed.tv_nsec;
    }

    unsigned StaleDropped(int q) const { return m_aQueue[q].staleDropped; }

    std::atomic<int> m_nCardIdle;   // 1: nothing is recorded to the card for this profile
    std::atomic<int> m_nClipIdle;   // 1: no clip window is open; 2 not yet known

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable cond;
        std::deque<RecFrameEntry> entries;
        std::deque<std::vector<uint8_t>> stills;   // JPEG queue only, beside entries
        struct timespec lastPushed = {0, 0};
        bool skipToKey = false;
        std::atomic<unsigned> staleDropped{0};
    };

    // Drops as Push and TakeFront do; the caller holds the queue's mutex.
    static void DropStaleLocked(Queue& queue);

    Queue m_aQueue[QUEUES];
    CQuendaPhyMemMgmt* m_pWindow;
};

#endif
