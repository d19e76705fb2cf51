#ifndef AUDOUTIPCTHR_H
#define AUDOUTIPCTHR_H

#include "BasicMsgThr.h"
#include "DelayQueue.h"
#include "LogPacer.h"
#include "TimedAudQueue.h"

#include <atomic>

class CAudEncodeThr;
class CAudOutThr;

// Coded audio for the audio output (message 2017): the length in the flag.
struct MsgAudioOutData {
    MsgHeader hdr;
    uint8_t data[1024];
};
static_assert(sizeof(MsgAudioOutData) == 1032 && offsetof(MsgAudioOutData, data) == 8, "MsgAudioOutData layout");

// The reply to 2015, sent to "Web".
struct MsgAudioOutStatus {
    MsgHeader hdr;
    int32_t enabled;      // the audio input thread's audio output setting
    int32_t busy;         // playing, or the audio input thread's busy flag
    int32_t channels;     // 1
    int32_t sampleRate;   // 8000
};
static_assert(sizeof(MsgAudioOutStatus) == 24 && offsetof(MsgAudioOutStatus, enabled) == 8 &&
                  offsetof(MsgAudioOutStatus, sampleRate) == 20,
              "MsgAudioOutStatus layout");

// The audio output's message thread "EAO": connect, data, disconnect and
// status requests of the web front end's two-way audio program, and a
// watchdog that disconnects when that program has gone.
// Thread: its own loop; GetAudioOutData also from the audio input thread
// (the queue and the playback mutex have their own locks).
class CAudOutIPCThr : public CBasicMsgThr {
public:
    enum { WATCHDOG_S = 5, IDLE_CAP_MS = 100 };

    static CAudOutIPCThr* InitInstance();
    static void DestoryInstance();
    static CAudOutIPCThr* sm_pSelf;

    ~CAudOutIPCThr() override;

    using CBasicMsgThr::Initialize;
    virtual int Initialize(const char* id);
    int DoOwnTasks() override;
    void ExitLoop() override;
    int StopThread() override;

    int GotStatusRequest();
    int Connect();
    int Disconnect();
    // Queues the audio of a data record of recordBytes bytes; the length in
    // its flag must lie inside them, else the record is refused (logged,
    // paced). 0, or -1 without a decoder.
    int GetAudioOutData(const MsgAudioOutData* record, int recordBytes);
    int IsConnected() const { return m_fConnected; }
    CTimedAudQueue& Queue() { return m_queue; }

    static int GotStatusRequestS(void* obj, MsgHeader* msg);
    static int ConnectS(void* obj, MsgHeader* msg);
    static int GotDataS(void* obj, MsgHeader* msg);
    static int DisconnectS(void* obj, MsgHeader* msg);
    static int WatchdogS(void* obj, TaskArg* arg, const struct timespec* due);

private:
    CAudOutIPCThr();

    std::atomic<int> m_fConnected;
    CAudEncodeThr* m_pAudEncThr;
    CDelayQueue m_timer;
    CTimedAudQueue m_queue;
    CAudOutThr* m_pPlayer;
    bool m_fWatchdog;       // one check chain at a time
    CLogPacer m_logPacer;
};

#endif
