#ifndef STREAMBUFFER_H
#define STREAMBUFFER_H

// The queue of frame descriptors of one sub-stream, and the rules that keep
// it short: only the newest frame while nobody reads, a byte budget per
// group of pictures, trimming by frame rank (or by capture time) when the
// readers lag one to three seconds, a jump to the next key frame beyond
// that, and a time window for audio and analytics data.
//
// Not locked: its sub-stream (CSubStream) guards it with its own mutex.

#include "FrameDescriptor.h"

#include <cstddef>
#include <list>

class CStreamBuffer {
public:
    enum {
        READER_IDLE_NS_SEC = 1,      // no read for longer than this: unread regime
        RENUMBER_SPAN = 30000,
        MARK_KEEP_MS = 1000          // a marked data frame outlives its window this long
    };

    CStreamBuffer();
    virtual ~CStreamBuffer();

    // New stream format: budget and skipping reset, reader activity
    // forgotten; the queued frames stay.
    void Reset(int groupLength, int interval);
    // Another group length in the same format: the budget follows it.
    void SetGroupLength(int groupLength);

    // Video rules. 0 when queued, -1 when refused.
    int Push(const FrameDescriptor& desc);
    // Audio and analytics data: frames older than the window go first (with
    // marking, a marked frame stays up to a second), then the frame is queued.
    int PushTimed(const FrameDescriptor& desc, int windowMs, int marking);

    // Copies the oldest descriptor; *left gets the number of frames behind
    // it. keepKey: a key frame stays queued until DropFirst. 0, or -1 when
    // empty.
    int Read(FrameDescriptor* out, int* left, int keepKey);
    void DropFirst();
    void Flush();

    void RequestRenumber() { m_fRenumber = 1; }

    size_t Size() const { return m_queue.size(); }
    int IsSkipping() const { return m_fSkip; }
    uint32_t Budget() const { return m_uBudget; }
    int GroupLength() const { return m_nGroupLength; }
    int Interval() const { return m_nInterval; }
    // The queued descriptors, oldest first (for tests and readers that look).
    template <class F>
    void ForEach(F f) const
    {
        for (const Entry& e : m_queue) f(e.desc);
    }

private:
    struct Entry {
        FrameDescriptor desc;
        int marked;   // timed push with marking: motion changed or analytics present
    };

    bool ReadLately(int64_t nowNs) const;
    void Append(const FrameDescriptor& desc, int marked = 0);
    // Whole seconds from the oldest queued frame to desc.
    int LagSeconds(const FrameDescriptor& desc) const;
    int LagTrim(int keepPercent, const FrameDescriptor& desc);
    void ThinByTime(int keepPercent);
    void DropToKeyFrame();
    void Renumber(int32_t sequence);

    std::list<Entry> m_queue;   // oldest first
    int m_nGroupLength;         // byte-budget factor; 0: no budget, time-based trims
    int m_nInterval;            // frame interval, microseconds
    int m_fSkip;                // refuse non-key frames until a key frame
    int m_fRenumber;
    uint32_t m_uBudgetSum;      // bytes since the last key frame
    uint32_t m_uBudget;         // 0: none
    int64_t m_nLastReadNs;      // monotonic; 0: never read
    int m_nLastMotion;          // motion byte of the last frame of a marking push, -1 none
};

#endif
