#ifndef AUDENCODETHR_H
#define AUDENCODETHR_H

#include "AudDecoder.h"
#include "AudEncode.h"
#include "BasicMsgThr.h"
#include "BusyReads.h"
#include "DelayQueue.h"
#include "LogPacer.h"
#include "QuendaShared.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

class CQuendaPhyMemMgmt;
struct MsgAudioOutStatus;

// The audio input thread "EAu": the audio settings and the codec core's
// audio encoder, the codec chip's microphone or line input, the audio
// sub-stream notices, the audio frame notices (bypass to the audio output,
// audio detection with "/tmp/ADStatus") and, on models with audio output,
// the audio output threads.
// Thread: its own loop. SetAudioOutBusy, GetAudioOutStatus and
// IsAudioOutEnabled are called by the audio output's threads (mutex).
class CAudEncodeThr : public CBasicMsgThr, public CAudDecoder {
public:
    enum {
        LIVENESS_US = 5000000,
        SPEC_RETRY_US = 100000,
        STOP_RETRY_US = 10000,
        IDLE_CAP_MS = 100,
        DETECT_PAUSE_MS = 5000,
        DETECT_PARTS = 25,
        DETECT_HISTORY = 50,
        SPEC_INTERVAL_US = 125000,
        CODEC_CHIP = 0x18,
        INPUT_REGISTER = 25,
        INPUT_MIC = 0xC0,
        VIDEO_ENCODERS = 4,
    };

    static CAudEncodeThr* InitInstance();
    static void DestoryInstance();
    static CAudEncodeThr* sm_pSelf;

    ~CAudEncodeThr() override;

    using CBasicMsgThr::Initialize;
    virtual int Initialize(const char* id);
    int DoInitTask() override;
    int DoOwnTasks() override;
    // Ends the loop; also without an endpoint, where message 7 cannot come.
    int StopThread() override;
    void ExitLoop() override;

    // Settings (Audio and AudioDetect tables); 0, or -1 leaving the rest.
    int DBConfigRead(AudEncConfig* cfg);
    // Message 1. A database another process holds is read again from the
    // timer until it can be (said once); the settings stay as they were
    // meanwhile. 0, or -1 when the read failed otherwise.
    int ConfigUpdate();
    // The settings read and applied: 0, -1 or CBusyReads::READ_BUSY.
    int ReadSettings();
    int CreateCodec(int notify);
    int SetAudInType();
    static int ControlAudioCodecRegister(int write, uint8_t reg, uint8_t value);
    int GotSubStreamSpecRequest(MsgInt* msg);
    int GotQuendaFrame(MsgQuendaBuf* msg);
    int GotBypassRequest(MsgInt* msg);
    int GotCommand(MsgInt* msg);

    // Audio detection.
    int CheckAudioDetect(int codec, const uint8_t* data, int length);
    int UpdateDecibelData(int mode);
    int ResetAudioDetectHistory();

    // From the audio output's threads.
    void SetAudioOutBusy(int flag);
    void GetAudioOutStatus(MsgAudioOutStatus* status);
    bool IsAudioOutEnabled();

    const AudEncConfig& Settings() const { return m_stConfig; }
    CAudEncode* Encoder() const { return m_pEncoder; }
    int IsBypass() const { return m_fBypass; }
    // Restarts the detection pause (also a test's way to end it early).
    void SetInputChangeTime(int64_t monoNs) { m_nInputChangeNs = monoNs; }

    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    // The owed read of the settings: 0, -1 or CBusyReads::READ_BUSY.
    static int ReadSettingsS(void* owner, int table);
    static int GotSubStreamSpecRequestS(void* obj, MsgHeader* msg);
    static int GotQuendaFrameS(void* obj, MsgHeader* msg);
    static int GotBypassRequestS(void* obj, MsgHeader* msg);
    static int GotCommandS(void* obj, MsgHeader* msg);
    static int SendLivenessS(void* obj, TaskArg* arg, const struct timespec* due);
    static int SendSubStreamSpecS(void* obj, TaskArg* arg, const struct timespec* due);
    static int RequestStopStreamingS(void* obj, TaskArg* arg, const struct timespec* due);

private:
    CAudEncodeThr();

    int SendSubStreamSpec(int encoder);
    int RequestStopStreaming(int encoder, uint16_t flag);
    int SendAudioConfigChanged(const char* dest);
    // Takes a new settings record under the mutex (the output enable is read
    // by the audio output's threads).
    void TakeSettings(const AudEncConfig& cfg);

    int m_nMediaType;
    CQuendaPhyMemMgmt* m_pPhyMem;
    std::mutex m_mutex;
    CDelayQueue m_timer;
    AudEncConfig m_stConfig;
    int m_fBypass;
    int* m_pSpec;
    int m_fAudioOutBusy;
    CAudEncode* m_pEncoder;

    // Detection state.
    int m_nFrameCount;
    double m_dLevelSum;
    uint8_t m_bDetected;
    std::deque<uint32_t> m_dHistory;
    int64_t m_nInputChangeNs;

    // Sends waiting for a retry: one chain per target.
    std::set<int> m_sSpecPending;
    std::map<int, uint16_t> m_mStopPending;
    CBusyReads m_busyReads;     // the settings owed while the database is held
    CLogPacer m_logPacer;
};

#endif
