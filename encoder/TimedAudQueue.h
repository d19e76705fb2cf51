#ifndef TIMEDAUDQUEUE_H
#define TIMEDAUDQUEUE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// One buffer of coded audio for the audio output.
struct AudOutBuf {
    uint8_t data[1024];
    int32_t length;
};
static_assert(sizeof(AudOutBuf) == 1028, "AudOutBuf layout");

struct AudOutPBuf {
    const uint8_t* data;
    int32_t length;
};

// The buffers between the audio output's message thread (and the audio
// input thread's bypass) and the playback thread. At most MAX_BUFFERS wait:
// a push beyond it drops the oldest, as playback drops backlog anyway.
// Thread: pushed from any thread, taken by the playback thread.
class CTimedAudQueue {
public:
    enum { MAX_DATA = 1024, MAX_BUFFERS = 64 };

    virtual ~CTimedAudQueue() {}

    // 0, or -1 for a null buffer or a length outside 0..1024.
    int PushAudData(const AudOutPBuf* pbuf);
    // The front buffer, waiting up to waitMs (monotonic clock) for one; the
    // number still queued after it, or -1 when none came.
    int Take(AudOutBuf* out, int waitMs);
    // Drops the front buffer; 1 when one was dropped.
    int DropFront();
    void Clear();
    size_t Size();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<AudOutBuf> m_dBuffers;
};

#endif
