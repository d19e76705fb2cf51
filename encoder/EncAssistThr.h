#ifndef ENCASSISTTHR_H
#define ENCASSISTTHR_H

#include "BasicMsgThr.h"
#include "QuendaShared.h"
#include "TKXLibrary.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

// A queue whose consumer waits a bounded time for the next record.
// Thread: any producer; one consumer.
template <class T>
class CTimedWaitQueue {
public:
    virtual ~CTimedWaitQueue() {}
    // 0 allows a push.
    virtual int CheckPushLimit() { return 0; }

    int Push(const T& record)
    {
        if (CheckPushLimit() != 0) return -1;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_deque.push_back(record);
        }
        m_cond.notify_all();
        return 0;
    }
    // The oldest record, waiting at most waitMs for one; 0, or -1 when none came.
    int Pop(T* record, int waitMs)
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_deque.empty() || m_fWoken; });
        m_fWoken = false;
        if (m_deque.empty()) return -1;
        *record = m_deque.front();
        m_deque.pop_front();
        return 0;
    }
    // Ends a consumer's wait (or its next one) at once.
    void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_fWoken = true;
        }
        m_cond.notify_all();
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        return m_deque.size();
    }

private:
    std::mutex m_queueMutex;
    std::condition_variable m_cond;
    std::deque<T> m_deque;
    bool m_fWoken = false;
};

// The frame forwarder's queue of notices (one JPEG snapshot a second).
// Thread: the camera/video thread pushes, the frame forwarder pops.
class CFrameQueue : public CTimedWaitQueue<MsgQuendaBuf> {
};

// The frame forwarder "EAS": completes each queued notice with the current
// status bytes and sends it to the stream service, to the recorder when its
// profile is recorded, and (JPEG notices) to every registered JPEG streamer.
// It also decides which profiles are recorded.
// Thread: its own loop; PutForwardBuf from the camera/video thread; the set
// operations and InitRecProfiles from any thread (set mutex, never held
// across a database read, so the loop never waits for the database).
class CEncAssistThr : public CBasicMsgThr {
public:
    // The loop rests up to this long for a notice; StopThread wakes it.
    // Outside JPEG consumers are few; the set is bounded all the same.
    enum { WAIT_MS = 1000, MAX_JPEG_STREAMERS = 16 };

    static CEncAssistThr* InitInstance();
    static void DestoryInstance();
    static CEncAssistThr* sm_pSelf;

    using CBasicMsgThr::Initialize;
    virtual int Initialize(const char* id);
    int StopThread() override;
    int MsgLoop() override;

    // What InitRecProfiles returns when a read failed.
    enum { REC_READ_FAILED = -1, REC_READ_BUSY = -2 };

    int PutForwardBuf(const MsgQuendaBuf* notice);
    // 0 (also when path is registered already), or -1 when the set is full.
    int AddJPEGStreamer(const char* path);
    int RemoveJPEGStreamer(const char* path);
    // Rebuilds the recorded profiles (and *jpeg) from the recording
    // settings; 0, or REC_READ_BUSY when another process holds the database
    // (the read never waits for it), REC_READ_FAILED for any other failed
    // read: then the profiles, *jpeg and the status block stay as they were.
    int InitRecProfiles(int* jpeg);
    // One pass of the loop: forwards at most one notice; 1 when one was taken.
    int ForwardOne(int waitMs);

    bool IsRecorded(int profile);
    size_t StreamerCount();

protected:
    CEncAssistThr();
    ~CEncAssistThr() override;

private:
    CFrameQueue m_queue;
    std::mutex m_setMutex;
    CTKXSet<int> m_sRecProfiles;
    CTKXSet<std::string> m_sJPEGStreamers;
};

#endif
