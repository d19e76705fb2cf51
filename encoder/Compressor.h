#ifndef COMPRESSOR_H
#define COMPRESSOR_H

#include "CommonAPI.h"
#include "DBMsgSvr.h"
#include "Ne3Codec.h"
#include "ProcessSpec.h"

#include <csignal>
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
// Thread: the main thread runs its loop and handlers; TerminateS only
// records the signal, which the loop turns into the ordered stop;
// CoreFWNotifyCallBackS runs in the codec library's context.
class CCompressor : public CDBMsgSvr, public CProcessSpec {
public:
    enum { IDLE_SLEEP_US = 30000, TERMINATE_ALARM_S = 10 };

    CCompressor();
    ~CCompressor() override;

    int DoOwnTasks() override;
    void InitSpecFeatures() override;

    int UpdateFeatureField(MsgHeader* msg);
    int GotCommand(MsgInt* msg);
    int InitAudio();
    int TurnOnTVOut(int standard);
    int TurnOffTVOut();
    // Registers the handlers of "Enc".
    void RegisterHandlers();
    // The ordered stop that SIGTERM, SIGINT and the stop message lead to:
    // message 7 to the service's endpoints and the camera/video thread
    // stopped; the main flow then joins and destroys.
    void Terminate();

    // Ends the process with status 255 unless it is gone within seconds.
    static void ArmSuicideAlarm(int seconds);

    bool HasVideoChannel() const { return m_hVChan != 0; }
    AMIXER_HANDLE GetMixer() const { return m_hAMixer; }
    // The signal recorded by TerminateS, 0 when none came.
    static int ReceivedSignal() { return sm_nSignal; }

    static int UpdateFeatureFieldS(void* obj, MsgHeader* msg);
    static int GotCommandS(void* obj, MsgHeader* msg);
    static void TerminateS(int sig);
    static void CoreFWNotifyCallBackS(tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG* arg);
    // Counts one error in the window at now; 1 when the device must reboot.
    static int CountCoreFWError(CoreFWErrInfo* info, const tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG* arg,
                                const struct timespec& now);

    static CCompressor* sm_cpfSelf;
    static volatile uint8_t sm_bFeatureStatus;
    static CoreFWErrInfo sm_stCoreFWErrInfo;

private:
    void InitQuenda();
    void ExitQuenda();

    VCHAN_HANDLE m_hVChan;
    AMIXER_HANDLE m_hAMixer;
    bool m_fTerminated;
    static volatile sig_atomic_t sm_nSignal;
};

#endif
