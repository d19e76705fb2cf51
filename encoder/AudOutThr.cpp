/*
 * Plays queued audio on a thread of its own: the loop calls PlayOnce until StopThread clears the
 * running flag. A pass takes one buffer, then drops it as backlog or passes it through the aligner
 * to the decoder. StartAudDecode sets the just-connected flag, which makes the next passes discard
 * old audio. The decoder, that flag and the queue pointer are shared under the playback mutex.
 */
#include "AudOutThr.h"
#include "G711Decode.h"

#include <chrono>
#include <pthread.h>

CAudOutThr* CAudOutThr::sm_pSelf = nullptr;

CAudOutThr* CAudOutThr::InitInstance()
{
    if (!sm_pSelf) sm_pSelf = new CAudOutThr();
    return sm_pSelf;
}

void CAudOutThr::DestoryInstance()
{
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

CAudOutThr::CAudOutThr() : m_pQueue(nullptr), m_fRunning(1), m_fJustConnected(0), m_pDecoder(new CG711Decode())
{
    m_pDecoder->SetLoopBackModeField(1);
}

CAudOutThr::~CAudOutThr()
{
    // Joined before the playback mutex is taken, because a running pass needs that mutex to
    // finish.
    StopThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    delete m_pDecoder;
    m_pDecoder = nullptr;
}

int CAudOutThr::Initialize(CTimedAudQueue* queue)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pQueue = queue;
    if (!queue) return 0;
    return m_pDecoder ? m_pDecoder->CreateCodec() : -1;
}

int CAudOutThr::StartThread()
{
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (m_thread.joinable()) return 0;
    m_fRunning = 1;
    m_thread = std::thread([this] { AudOutThr(); });
    return 0;
}

int CAudOutThr::StopThread()
{
    m_fRunning = 0;
    std::lock_guard<std::mutex> lock(m_joinMutex);
    // A thread cannot join itself, so a call from the playback thread only clears the flag.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    return 0;
}

int CAudOutThr::StartAudDecode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pDecoder) return -1;
    int rc = m_pDecoder->CreateCodec();
    m_fJustConnected = 1;
    return rc;
}

int CAudOutThr::StopAudDecode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pDecoder) m_pDecoder->DeleteCodec();
    if (m_pQueue) m_pQueue->Clear();
    return 0;
}

int CAudOutThr::SetLoopBackMode(int mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pDecoder ? m_pDecoder->SetLoopBackMode(mode) : -1;
}

bool CAudOutThr::HasDecoder()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pDecoder != nullptr;
}

int CAudOutThr::PlayOnce()
{
    CTimedAudQueue* queue;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        queue = m_pDecoder ? m_pQueue : nullptr;
    }
    if (!queue) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS));
        return PASS_IDLE;
    }
    AudOutBuf buf;
    // Waits up to 128 ms with the playback mutex free, so an empty queue does not hold up the
    // set-up calls.
    int remaining = queue->Take(&buf, WAIT_MS);
    if (remaining < 0) return PASS_IDLE;
    bool justConnected;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        justConnected = m_fJustConnected != 0;
        // The flag stays set on this return: passes that leave 4 and then 3 buffers drop theirs,
        // and the one that leaves 2 is played.
        if (justConnected && remaining > CONNECT_BACKLOG) return PASS_DROPPED;
    }
    // Later backlog shrinks by two a pass: with 9 left, one more is dropped besides the buffer
    // taken.
    if (!justConnected && remaining > MAX_BACKLOG) queue->DropFront();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fJustConnected = 0;
    if (m_pDecoder) {
        int aligned = 0;
        uint8_t* blocks = m_aligner.GetAlignBuffer(buf.data, buf.length, &aligned);
        if (blocks) m_pDecoder->DecodeFrame(blocks, aligned);
    }
    return PASS_PLAYED;
}

void CAudOutThr::AudOutThr()
{
    pthread_setname_np(pthread_self(), "EAOplay");
    while (m_fRunning) PlayOnce();
}
