/*
 * Passes audio buffers from pushing threads to a taking one through a bounded deque under one
 * mutex. Bytes are copied in and copied out, so no caller holds a pointer into the queue.
 */
#include "TimedAudQueue.h"

#include <chrono>
#include <cstring>

int CTimedAudQueue::PushAudData(const AudOutPBuf* pbuf)
{
    int rc = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pbuf && pbuf->length >= 0 && pbuf->length <= MAX_DATA && (pbuf->data || pbuf->length == 0)) {
            // Room is made before the append: a 65th buffer pushes out the oldest, and 64 remain.
            if (m_dBuffers.size() >= MAX_BUFFERS) m_dBuffers.pop_front();
            m_dBuffers.emplace_back();
            AudOutBuf& b = m_dBuffers.back();
            // An empty buffer may come with null data, which memcpy must not be given.
            if (pbuf->length) memcpy(b.data, pbuf->data, (size_t)pbuf->length);
            b.length = pbuf->length;
            rc = 0;
        }
    }
    m_cond.notify_all();
    return rc;
}

int CTimedAudQueue::Take(AudOutBuf* out, int waitMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // libstdc++ waits on the steady clock: a wall-clock step changes nothing.
    if (m_dBuffers.empty() &&
        !m_cond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_dBuffers.empty(); }))
        return -1;
    *out = m_dBuffers.front();
    m_dBuffers.pop_front();
    // Counted after the pop, so 0 means that the last buffer was taken.
    return (int)m_dBuffers.size();
}

int CTimedAudQueue::DropFront()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dBuffers.empty()) return 0;
    m_dBuffers.pop_front();
    return 1;
}

void CTimedAudQueue::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dBuffers.clear();
}

size_t CTimedAudQueue::Size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dBuffers.size();
}
