/*
 * Keeps frame notices in a queue ordered by due time and lets one worker thread send each when its
 * time comes. Post and Cancel only change the queue under m_mutex; Run takes the earliest entry,
 * releases the lock and passes it to Send, which completes it from the status block and sends it
 * on through SendTo and Deliver. A second mutex guards the set of failing consumers, so socket
 * work never holds up producers.
 */
#include "NoticePacer.h"
#include "BasicMsgSvr.h"
#include "CodecCore.h"
#include "NetUtils.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

// The codec core's fixed assignment of codec-core threads to profiles
// (profile 0 on thread 1, 1 on 2, 2 on 3, 3 on 0).
const int kProfileOfThread[6] = {3, 0, 1, 2, -1, -1};

} // namespace

CNoticePacer::CNoticePacer() : m_fRunning(false), m_nFd(-1), m_pBlock(nullptr)
{
}

CNoticePacer::~CNoticePacer()
{
    Stop();
}

int CNoticePacer::Start(const volatile SharedStatusBlock* block)
{
    // A second call while running succeeds but keeps the earlier block.
    if (m_fRunning) return 0;
    // Unbound and non-blocking: the sender needs no endpoint of its own, and
    // a full receiver never holds it up.
    m_nFd = OpenSocket(AF_UNIX, SOCK_DGRAM);
    if (m_nFd < 0) return -1;
    m_pBlock = block;
    // Socket, block and flag are set before the thread exists, since Run ends at once when it
    // finds the flag false.
    m_fRunning = true;
    m_thread = std::thread(&CNoticePacer::Run, this);
    return 0;
}

void CNoticePacer::Stop()
{
    {
        // Clearing the flag under the lock keeps Run from missing the wake-up between its test and
        // its wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_fRunning) return;
        m_fRunning = false;
    }
    m_cv.notify_all();
    // The lock must be free here, because Run needs it to leave its loop. Queue and socket are
    // released only after the join; notices still waiting are dropped, not sent.
    m_thread.join();
    m_mQueue.clear();
    m_mLastLeft.clear();
    close(m_nFd);
    m_nFd = -1;
}

void CNoticePacer::Post(uint32_t source, int64_t dueNs, int threadId, const MsgQuendaBuf& notice)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_fRunning) return;
        // Notices with equal due times leave in the order they were posted.
        m_mQueue.emplace(dueNs, Entry{source, threadId, notice});
    }
    // Run may be sleeping until a later notice is due, so it has to look at the front of the queue
    // again.
    m_cv.notify_all();
}

int64_t CNoticePacer::Cancel(uint32_t source, int64_t* lastLeft)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Run removes a notice and records its time under this same lock, so a notice counts either as
    // waiting or as left, even while Send is still working on it.
    if (lastLeft) {
        auto left = m_mLastLeft.find(source);
        *lastLeft = left == m_mLastLeft.end() ? -1 : left->second;
    }
    int64_t earliest = -1;
    for (auto it = m_mQueue.begin(); it != m_mQueue.end();) {
        if (it->second.source != source) {
            ++it;
            continue;
        }
        // The queue is in time order, so the first match is the earliest.
        if (earliest < 0) earliest = it->first;
        it = m_mQueue.erase(it);
    }
    return earliest;
}

int CNoticePacer::ProfileOfThread(const volatile SharedStatusBlock* block, int threadId)
{
    if (threadId < 0 || threadId > 5) return -1;
    if (block) {
        // An entry outside 0..3 falls back to the fixed table: thread 0 then gives profile 3,
        // while threads 4 and 5 give -1.
        int mapped = block->threadMap[threadId];
        if (mapped >= 0 && mapped <= 3) return mapped;
    }
    return kProfileOfThread[threadId];
}

void CNoticePacer::Run()
{
    pthread_setname_np(pthread_self(), "ne3pacer");
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_fRunning) {
        if (m_mQueue.empty()) {
            m_cv.wait(lock);
            continue;
        }
        int64_t due = m_mQueue.begin()->first;
        const int64_t now = CCodecCore::NowNs();
        if (due > now) {
            // A wait can end early, through Post or without cause, so the loop reads queue and
            // clock afresh instead of sending directly.
            m_cv.wait_for(lock, std::chrono::nanoseconds(due - now));
            continue;
        }
        // Copied because the entry is erased before the lock is released for sending.
        Entry entry = m_mQueue.begin()->second;
        m_mQueue.erase(m_mQueue.begin());
        m_mLastLeft[entry.source] = due;
        lock.unlock();
        Send(entry);
        lock.lock();
    }
}

void CNoticePacer::Send(Entry& entry)
{
    MsgQuendaBuf& n = entry.notice;
    const volatile SharedStatusBlock* block = m_pBlock;
    if (n.type == 0) {
        int profile = ProfileOfThread(block, entry.threadId);
        // A video notice whose thread serves no profile is dropped for all consumers.
        if (profile < 0) return;
        n.profile = (uint16_t)profile;
        if (block) {
            n.u.video.motion = block->motion;
            n.u.video.sensor = block->sensor;
            n.u.video.features = block->features;
            n.u.video.pivot = block->pivot;
            n.u.video.vcaStatus = block->vcaStatus;
        }
    }
    size_t len = n.type == 0 ? QUENDABUF_VIDEO_SIZE : QUENDABUF_AUDIO_SIZE;
    SendTo(EP_STREAMER, &n, len);
    // Audio is recorded with every recorded profile.
    bool recorded = false;
    if (block && n.type == 1)
        for (int p = 0; p < 4; ++p) recorded = recorded || block->recProfile[p];
    else if (block && n.profile < 4)
        recorded = block->recProfile[n.profile];
    if (recorded) SendTo(EP_RECBUFFER, &n, len);
    if (n.type == 1) SendTo(EP_AUDIOIN, &n, len);
}

ssize_t CNoticePacer::Deliver(const char* dest, const void* data, size_t len)
{
    return CBasicMsgSvr::SendToS(m_nFd, dest, data, (int)len);
}

void CNoticePacer::SendTo(const char* dest, const void* data, size_t len)
{
    ssize_t sent = Deliver(dest, data, len);
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    std::lock_guard<std::mutex> lock(m_failMutex);
    if (sent == (ssize_t)len) {
        m_setFailing.erase(dest);
        return;
    }
    // insert reports true only for a consumer not yet in the set, so repeated failures give one
    // line. Log sends through Deliver, not SendTo, and so does not take m_failMutex again.
    if (m_setFailing.insert(dest).second)
        Log(2, "Frame notices to %s are lost (%s); the codec core goes on", dest,
            sent < 0 ? strerror(err) : "short send");
}

void CNoticePacer::Log(int level, const char* fmt, ...)
{
    MsgStr msg;
    memset(&msg, 0, sizeof(msg));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg.text, sizeof(msg.text), fmt, ap);
    va_end(ap);
    fprintf(stderr, "[codec core] %s\n", msg.text);
    memcpy(msg.hdr.sender, EP_ENCODER, 4);
    msg.hdr.id = MSG_Log;
    msg.hdr.flag = (uint16_t)level;
    // The length counts the terminating zero; text too long for the buffer was cut by vsnprintf.
    msg.len = (int32_t)strlen(msg.text) + 1;
    Deliver(EP_LOG, &msg, sizeof(msg));
}
