/*
 * Passes one profile's frame entries from the producer to the writer threads through three queues,
 * each with its own mutex and condition. The push methods append and wake, WaitQueue sleeps until
 * something is there, and TakeFront or TakeStill removes it. The card and clip queues are trimmed
 * from the front both on append and on take, so a writer that falls behind loses whole runs up to
 * a key frame.
 */
#include "RecDataStream.h"

#include <chrono>

CRecDataStream::CRecDataStream(CQuendaPhyMemMgmt* window) : m_nCardIdle(1), m_nClipIdle(2), m_pWindow(window)
{
}

void CRecDataStream::DropStaleLocked(Queue& queue)
{
    // Only the front is judged: older than 11 s (12 less the margin) or more than 2048 entries
    // queued. skipToKey outlives the call, so if the queue runs empty while skipping, later frames
    // and audio are dropped too until a fresh key frame arrives. A stale key frame does not end
    // the skip.
    while (!queue.entries.empty()) {
        const RecFrameEntry& e = queue.entries.front();
        bool stale = RecFrameAgeNs(e) > REC_WINDOW_KEEP_NS - REC_WINDOW_MARGIN_NS ||
                     queue.entries.size() > REC_QUEUE_MAX_ENTRIES;
        if (stale) queue.skipToKey = true;
        else if (queue.skipToKey && e.IsKeyVideo()) queue.skipToKey = false;
        if (!queue.skipToKey) return;
        ++queue.staleDropped;
        queue.entries.pop_front();
    }
}

int CRecDataStream::Push(const RecFrameEntry& e, int q)
{
    Queue& queue = m_aQueue[q];
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.entries.push_back(e);
        queue.lastPushed = e.capture;
        if (q != JPEG) DropStaleLocked(queue);
    }
    queue.cond.notify_all();
    return 0;
}

void CRecDataStream::PushUnlocked(const RecFrameEntry& e, int which)
{
    // The mutex is not recursive, so locking here would hang a caller that already holds it.
    Queue& queue = m_aQueue[which == CARD ? CARD : CLIP];
    queue.entries.push_back(e);
    queue.lastPushed = e.capture;
    DropStaleLocked(queue);
    queue.cond.notify_all();
}

int CRecDataStream::WaitQueue(int64_t ns, int q)
{
    Queue& queue = m_aQueue[q];
    std::unique_lock<std::mutex> lock(queue.mutex);
    // A result of 0 does not promise a frame: TakeFront may still drop the entry as stale.
    return queue.cond.wait_for(lock, std::chrono::nanoseconds(ns), [&] { return !queue.entries.empty(); }) ? 0 : 1;
}

int CRecDataStream::TakeFront(int q, RecFrameEntry* out, size_t* left)
{
    Queue& queue = m_aQueue[q];
    std::lock_guard<std::mutex> lock(queue.mutex);
    DropStaleLocked(queue);
    // Counted before the pop: three entries give 2. The test keeps an empty queue from wrapping
    // below zero.
    if (left) *left = queue.entries.size() > 0 ? queue.entries.size() - 1 : 0;
    if (queue.entries.empty()) return 0;
    *out = queue.entries.front();
    queue.entries.pop_front();
    return 1;
}

int CRecDataStream::PushStill(const RecFrameEntry& e, std::vector<uint8_t>&& bytes)
{
    Queue& queue = m_aQueue[JPEG];
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.entries.push_back(e);
        // Appended under the same lock as its entry, so the fronts of both deques belong together.
        // No age limit is needed because the bytes are owned here.
        queue.stills.push_back(std::move(bytes));
        queue.lastPushed = e.capture;
    }
    queue.cond.notify_all();
    return 0;
}

int CRecDataStream::TakeStill(RecFrameEntry* out, std::vector<uint8_t>* bytes)
{
    Queue& queue = m_aQueue[JPEG];
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.entries.empty() || queue.stills.empty()) return 0;
    *out = queue.entries.front();
    *bytes = std::move(queue.stills.front());
    queue.entries.pop_front();
    queue.stills.pop_front();
    // The entry borrows the caller's vector, so it is valid only while that vector is left
    // unchanged.
    out->data = bytes->data();
    out->length = (int32_t)bytes->size();
    return 1;
}

void CRecDataStream::Drain(int q)
{
    std::lock_guard<std::mutex> lock(m_aQueue[q].mutex);
    // Both deques go together to keep entries and stills paired; lastPushed and skipToKey stay as
    // they were.
    m_aQueue[q].entries.clear();
    m_aQueue[q].stills.clear();
}

size_t CRecDataStream::Size(int q)
{
    std::lock_guard<std::mutex> lock(m_aQueue[q].mutex);
    return m_aQueue[q].entries.size();
}
