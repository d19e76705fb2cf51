#ifndef AUDOUTTHR_H
#define AUDOUTTHR_H

#include "BufferAligner.h"
#include "TimedAudQueue.h"

#include <atomic>
#include <mutex>
#include <thread>

class CG711Decode;

// The playback thread of the audio output: takes buffers from the queue,
// drops backlog, re-cuts the audio into whole 160-byte blocks and hands
// them to the codec core's G.711 decoder.
// Thread: its own; the audio output's message thread and the audio input
// thread call the set-up operations. Lock order: the playback mutex before
// the queue's lock.
class CAudOutThr {
public:
    enum { WAIT_MS = 128, CONNECT_BACKLOG = 2, MAX_BACKLOG = 8 };
    // What one pass did.
    enum { PASS_IDLE = 0, PASS_DROPPED = 1, PASS_PLAYED = 2 };

    static CAudOutThr* InitInstance();
    static void DestoryInstance();
    static CAudOutThr* sm_pSelf;

    virtual ~CAudOutThr();

    // Keeps the queue and opens the decoder; null: the queue is gone.
    int Initialize(CTimedAudQueue* queue);
    int StartThread();
    // Ends the loop and joins the thread.
    int StopThread();

    // Connect: the decoder opened when closed, backlog dropped next.
    int StartAudDecode();
    // Disconnect: the decoder closed and the queue emptied.
    int StopAudDecode();
    int SetLoopBackMode(int mode);
    bool HasDecoder();

    // One pass of the playback loop.
    int PlayOnce();

private:
    CAudOutThr();
    void AudOutThr();

    CTimedAudQueue* m_pQueue;
    std::mutex m_mutex;             // the decoder, just-connected, every decoder call
    std::atomic<int> m_fRunning;
    int m_fJustConnected;
    CG711Decode* m_pDecoder;
    CBufferAligner m_aligner;
    std::mutex m_joinMutex;         // one joiner at a time
    std::thread m_thread;
};

#endif
