#ifndef COMPRESSOR_H
#define COMPRESSOR_H

#include "BusyReads.h"
#include "CommonAPI.h"
#include "DBMsgSvr.h"
#include "DelayQueue.h"
#include "LogPacer.h"
#include "Ne3Codec.h"
#include "ProcessSpec.h"

#include <atomic>
#include <cstdint>
#include <ctime>

// The codec-core error window: errors of the two counted classes within
// 1 s of the window's start, and one more between 1 and 2 s, reboot.
struct CoreFWErrInfo {
    uint32_t arm9fwResult;
    uint32_t arm9fwErrInfo;
    uint32_t startSec;     // CLOCK_MONOTONIC; 0 and 0: no window open
    uint32_t startNsec;
    uint32_t count;
};
static_assert(sizeof(CoreFWErrInfo) == 20, "CoreFWErrInfo layout");

// Compressor's process object, endpoint "Enc": the platform's video channel
// and audio mixer, the codec core's error callback, the process feature
// record and the feature byte of the status block.
// Thread: the main thread runs its loop, handlers and the ordered stop
// (signals are recorded by the program lifecycle); CoreFWNotifyCallBackS
// runs in the codec library's context.
class CCompressor : public CDBMsgSvr, public CProcessSpec {
public:
    enum { IDLE_CAP_MS = 30, SIGNAL_ALARM_S = 10, SHUTDOWN_ALARM_S = 30 };

    CCompressor();
    ~CCompressor() override;

    int DoOwnTasks() override;
    void InitSpecFeatures() override;

    // From here on the loop's reads never wait for a database another
    // process holds: a busy read is kept and made again once it is free.
    void ServeWithoutWaiting();
    // The feature byte from the database; 0, or -1 (logged) with the byte
    // and the status block as they were. A busy database keeps them until
    // the read made again later gives the new byte.
    int UpdateFeatureField(MsgHeader* msg);
    int GotCommand(MsgInt* msg);
    // Message 1: the overlay requests (5005, 5006, 5007) go to the camera/
    // video thread's settings, in this thread; other sections are not ours.
    int ConfigUpdate(MsgHeader* msg);
    int InitAudio();
    int TurnOnTVOut(int standard);
    int TurnOffTVOut();
    // Registers the handlers of "Enc".
    void RegisterHandlers();
    // The ordered stop once the loop of "Enc" has ended (message 7, SIGTERM,
    // SIGINT): bounded by an alarm (10 s after a signal, else 30 s), message
    // 7 to the service's other endpoints and the camera/video thread (with
    // the frame forwarder) stopped; main then joins and destroys.
    void Terminate();

    // Ends the process with status 255 unless it is gone within seconds.
    static void ArmSuicideAlarm(int seconds);
    // Any thread: the service stops in order and ends with status (the
    // first one asked for), so that the supervisor starts it again.
    static void EndService(int status);
    static int ExitStatus() { return sm_nExitStatus.load(); }

    bool HasVideoChannel() const { return m_hVChan != 0; }
    AMIXER_HANDLE GetMixer() const { return m_hAMixer; }

    static int UpdateFeatureFieldS(void* obj, MsgHeader* msg);
    static int GotCommandS(void* obj, MsgHeader* msg);
    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    static void CoreFWNotifyCallBackS(tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG* arg);
    // Counts one error in the window at now; 1 when the device must reboot.
    static int CountCoreFWError(CoreFWErrInfo* info, const tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG* arg,
                                const struct timespec& now);

    static CCompressor* sm_cpfSelf;
    static volatile uint8_t sm_bFeatureStatus;
    static CoreFWErrInfo sm_stCoreFWErrInfo;

private:
    static std::atomic<int> sm_nExitStatus;
    static std::atomic<int> sm_fExitStatusSet;

private:
    enum { READ_FEATURES = 1, READ_SPEC = 2 };
    static int ReadTableS(void* owner, int table);
    // The feature byte: 0, -1 (logged) or CBusyReads::READ_BUSY.
    int ReadFeatures();
    // The model's values, then the font reload for the camera/video thread:
    // 0, or CBusyReads::READ_BUSY with the values read so far taken.
    int ReadSpecAndReloadFont();
    // The model's values; true when a read met a busy database.
    bool ReadSpec();

    void InitQuenda();
    void ExitQuenda();

    VCHAN_HANDLE m_hVChan;
    AMIXER_HANDLE m_hAMixer;
    // The model's values as last read (defaults before): the six of the
    // model table's row, the eight SpecialFeature keys and the overlay add-on.
    int m_aSpec[6];
    int m_aSpecialFeature[8];
    int m_nAddOn;
    CLogPacer m_logPacer;
    bool m_fNoWait;           // set by ServeWithoutWaiting
    CDelayQueue m_timer;
    CBusyReads m_busyReads;   // the reads owed while the database is held
};

#endif
