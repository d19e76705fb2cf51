#ifndef NOTICEPACER_H
#define NOTICEPACER_H

#include "QuendaShared.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>

// The codec core's frame sender. Producers encode ahead of time and post
// each frame notice with its capture time; the pacer sends it when that
// time comes: to "Str", to "Rth" when the status block marks the frame's
// profile as recorded, and audio groups also to "EAu". The status bytes of
// video notices and the profile of a codec-core thread are taken from the
// status block when the notice leaves. Sends never wait: a consumer that is
// missing or whose socket is full loses that notice, and the first failure
// towards a consumer is logged once until sending to it works again.
// Thread: its own; Post, Cancel and Log from any thread.
class CNoticePacer {
public:
    CNoticePacer();
    ~CNoticePacer();

    // block may be null (no status block: nothing recorded, status bytes 0).
    int Start(const volatile SharedStatusBlock* block);
    void Stop();

    // threadId: the codec-core thread of a video frame, -1 for audio.
    void Post(uint32_t source, int64_t dueNs, int threadId, const MsgQuendaBuf& notice);
    // Drops the notices of a producer that have not left yet; the earliest
    // time dropped, or -1 when none was waiting. *lastLeft: the latest time
    // of the producer's notices that left, -1 none; until it posts again
    // no other leaves.
    int64_t Cancel(uint32_t source, int64_t* lastLeft = nullptr);

    // A log line to "Log" (message 5) and the standard error stream.
    void Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // Profile served by a codec-core thread: the status block's thread map,
    // or the codec core's fixed assignment while the map names none.
    static int ProfileOfThread(const volatile SharedStatusBlock* block, int threadId);

private:
    struct Entry {
        uint32_t source;
        int threadId;
        MsgQuendaBuf notice;
    };

    void Run();
    void Send(Entry& entry);
    void SendTo(const char* dest, const void* data, size_t len);
    ssize_t Deliver(const char* dest, const void* data, size_t len);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::multimap<int64_t, Entry> m_mQueue;
    std::map<uint32_t, int64_t> m_mLastLeft;   // by source, under m_mutex
    bool m_fRunning;
    std::thread m_thread;
    int m_nFd;
    const volatile SharedStatusBlock* m_pBlock;
    std::mutex m_failMutex;
    std::set<std::string> m_setFailing;
};

#endif
