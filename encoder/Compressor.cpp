/*
 * Serves the encoder's messages, publishes the model's features from the database and drives the
 * audio and video output handles. Reads asked for by message go through m_busyReads, which gets
 * ReadTableS as its callback and is told READ_BUSY when the database is locked. ReadSpec fills
 * sm_spec, and ReadFeatures combines that with the enable settings into one feature byte, so the
 * first has to run before the second. EndService records the exit status and requests a stop,
 * while Terminate stops the other parts under an alarm. Firmware errors arrive in a static
 * callback, which counts them and may request a reboot.
 */
#include "Compressor.h"
#include "CVThr.h"
#include "KeyValueQuery.h"
#include "MonoClock.h"
#include "ProgramLifecycle.h"
#include "SpecQuery.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "TKXLibrary.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

CCompressor* CCompressor::sm_cpfSelf = nullptr;
volatile uint8_t CCompressor::sm_bFeatureStatus = 0;
CoreFWErrInfo CCompressor::sm_stCoreFWErrInfo;
std::atomic<int> CCompressor::sm_nExitStatus(0);
// Tells a status that was set from the initial 0, since 0 may itself be a status.
std::atomic<int> CCompressor::sm_fExitStatusSet(0);

namespace {

// A feature value counts when its text does not begin with '0'; NULL does not.
bool True(const char* value)
{
    return value && value[0] != '0';
}

void SendExitMessage(CBasicMsgSvr* svr, const char* dest)
{
    MsgHeader msg;
    memset(&msg, 0, sizeof(msg));
    // The message goes out in the name of EP_CAMVIDEO, and the memset above makes the unset fields
    // 0.
    memcpy(msg.sender, EP_CAMVIDEO, 4);
    msg.id = MSG_ExitLoop;
    svr->SendTo(dest, &msg, sizeof(msg));
}

} // namespace

CCompressor::CCompressor()
    : m_hVChan(0), m_hAMixer(0), m_aSpec{1, 0, 1, 0x60, 1, 1}, m_aSpecialFeature{1, 0, 0, 0, 0, 0, 0, 0}, m_nAddOn(0),
      m_logPacer(this), m_fNoWait(false), m_busyReads(this, &m_timer, ReadTableS, this, "[Enc]")
{
    sm_cpfSelf = this;
    // A zero start time means that no error window is open. This has to come before InitQuenda,
    // which registers the callback that counts in this structure.
    memset(&sm_stCoreFWErrInfo, 0, sizeof(sm_stCoreFWErrInfo));
    InitSpecFeatures();
    InitQuenda();
    // Needs sm_spec[8] and sm_spec[9] from InitSpecFeatures, as ReadFeatures derives bits from
    // them.
    UpdateFeatureField(nullptr);
}

CCompressor::~CCompressor()
{
    ExitQuenda();
    if (sm_cpfSelf == this) sm_cpfSelf = nullptr;
}

void CCompressor::ServeWithoutWaiting()
{
    // Remembered for the AddOn query in ReadSpec, which uses another connection than m_pDB.
    m_fNoWait = true;
    CSqlite3::SetBusy(m_pDB, CSqlite3::BUSY_FAIL);
}

void CCompressor::InitSpecFeatures()
{
    ReadSpec();
}

// Returns true when any of the three reads met a busy database. The reads stand alone: one that
// succeeds is applied even if another fails.
bool CCompressor::ReadSpec()
{
    // A read that fails keeps what the last good one gave (the model's
    // defaults before the first); one that met a busy database says nothing
    // here, since it is made again.
    bool busy = false;
    int read[6];
    CSpecQuery query;
    if (query.GetValues(m_pDB,
                        "select sp.DynamicProfileSupport, sp.SmartAnalyticsSupport, sp.HighProfileSupport, "
                        "sp.VideoSourceFeature, sp.AudioInput, sp.AudioOutput from Spec sp",
                        read, 6) == 0) {
        // A column that reads as -1 leaves the earlier value in place.
        for (int i = 0; i < 6; ++i)
            if (read[i] != -1) m_aSpec[i] = read[i];
    } else if (CSqlite3::Busy(m_pDB)) {
        busy = true;
    } else {
        SendLog(LOG_LVL_WARNING, "Fail to read Spec: the model's values stay as they were");
    }
    static const char* const kKeys[] = {"FixBottomLines", "RingBufStart", "CMEMStart", "ModelGrade",
                                        "OverlaySupport", "VQIOverlaySupport", "NoPanTiltSupport",
                                        "CBRPrioritySupport"};
    int keys[8];
    // The query works on a copy, so m_aSpecialFeature changes only after the whole read has
    // succeeded.
    memcpy(keys, m_aSpecialFeature, sizeof(keys));
    CKeyValueQuery kv;
    kv.SetConversion(CKeyValueQuery::GetHex);
    if (kv.GetValues(m_pDB, kKeys, keys, 8) == 0)
        memcpy(m_aSpecialFeature, keys, sizeof(keys));
    else if (CSqlite3::Busy(m_pDB))
        busy = true;
    else
        SendLog(LOG_LVL_WARNING, "Fail to read SpecialFeature: the model's values stay as they were");

    CSASqlite3Wrap q;
    q.SetSQL("select Alias from AddOn where ID=%d", 1);
    // Its own connection waits no more than the loop's does.
    if (q.GetDB() && m_fNoWait) CSqlite3::SetBusy(q.GetDB(), CSqlite3::BUSY_FAIL);
    if (q.GetDB() && q.GetTable(q.GetDB()) == 0)
        m_nAddOn = q.Rows() > 0 ? 1 : 0;
    else if (q.GetDB() && CSqlite3::Busy(q.GetDB()))
        busy = true;
    else
        SendLog(LOG_LVL_WARNING, "Fail to read AddOn: the overlay add-on stays as it was");

    const int* spec = m_aSpec;
    const int* k = m_aSpecialFeature;
    // Rebuilt on each call from whatever the arrays now hold, fresh or kept. The indexes differ
    // between source and target: spec[1] goes to sm_spec[8] and k[0] to sm_spec[11].
    sm_spec[0] = spec[0];
    sm_spec[2] = spec[2];
    // Two features share spec[3]: the default 0x60 sets both this entry and the next, while 0x20
    // sets only the next.
    sm_spec[3] = spec[3] & 64 ? 1 : 0;
    sm_spec[4] = spec[3] & 32 ? 1 : 0;
    sm_spec[5] = spec[4];
    sm_spec[6] = spec[5];
    // Overlay needs the add-on row and OverlaySupport, and is switched off by a VQIOverlaySupport
    // other than 0.
    sm_spec[7] = m_nAddOn && k[4] != 0 && k[5] == 0 ? 1 : 0;
    sm_spec[8] = spec[1];
    sm_spec[9] = k[6];
    sm_spec[10] = k[7];
    sm_spec[11] = k[0];
    sm_spec[12] = k[1];
    sm_spec[13] = k[2];
    sm_spec[14] = k[3] & 0xFF;
    return busy;
}

int CCompressor::UpdateFeatureField(MsgHeader*)
{
    return m_busyReads.Read(READ_FEATURES);
}

int CCompressor::ReadTableS(void* owner, int table)
{
    CCompressor* self = static_cast<CCompressor*>(owner);
    return table == READ_SPEC ? self->ReadSpecAndReloadFont() : self->ReadFeatures();
}

int CCompressor::ReadFeatures()
{
    CSqlite3Wrap q;
    // Audio is joined twice, type 0 for input and type 1 for output. The left join keeps the row
    // when PTZConfig is empty; its Enable is then NULL, which True() rejects. An empty Audio or
    // VCA table gives no row at all and ends in the failure branch below.
    q.SetSQL("select s.VCASupport, s.AudioInput, ai.Enable, s.AudioOutput, ao.Enable, s.OSDSupport, s.PTZSupport, "
             "ptz.Enable, vca.Enable from Spec s, Audio ai, Audio ao, VCA vca left join PTZConfig ptz where ai.Type = "
             "0 and ao.Type = 1");
    if (!m_pDB || q.GetTable(m_pDB) != 0 || q.Rows() < 1) {
        if (m_pDB && CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
        // The byte others read stays what the last good read made it.
        m_logPacer.Log(LOG_LVL_WARNING, "read features",
                       "Fail to read the feature settings (Spec, Audio, VCA, PTZConfig): features 0x%02X kept",
                       (unsigned)sm_bFeatureStatus);
        return -1;
    }
    // Built in a local so that readers of sm_bFeatureStatus never see a half-made set. Analytics,
    // enabled audio input and enabled PTZ give 0x01 | 0x02 | 0x10 = 0x13; with sm_spec[9] set, PTZ
    // counts as 0x20 instead and the result is 0x23.
    uint8_t features = sm_spec[8] ? 0x01 : 0;
    if (True(q.Cell(0, 1)) && True(q.Cell(0, 2))) features |= 0x02;
    if (True(q.Cell(0, 3)) && True(q.Cell(0, 4))) features |= 0x04;
    if (True(q.Cell(0, 5))) features |= 0x08;
    if (True(q.Cell(0, 6)) && True(q.Cell(0, 7))) features |= sm_spec[9] ? 0x20 : 0x10;
    sm_bFeatureStatus = features;
    if (CCVThr::sm_pSelf) CCVThr::sm_pSelf->SetFeatureState(features);
    return 0;
}

int CCompressor::UpdateFeatureFieldS(void* obj, MsgHeader* msg)
{
    return static_cast<CCompressor*>(obj)->UpdateFeatureField(msg);
}

int CCompressor::ReadSpecAndReloadFont()
{
    // A busy read returns before the message is sent, so the font reload waits for a read that was
    // not blocked. A read that failed for another reason still sends it.
    if (ReadSpec()) return CBusyReads::READ_BUSY;
    MsgHeader reload;
    memset(&reload, 0, sizeof(reload));
    memcpy(reload.sender, EP_ENCODER, 4);
    reload.id = MSG_ConfigUpdate;
    reload.flag = CFG_FontReload;
    return SendTo(EP_CAMVIDEO, &reload, sizeof(reload)) < 0 ? -1 : 0;
}

int CCompressor::GotCommand(MsgInt* msg)
{
    if (msg->hdr.flag != CMD_ReloadFont) return -1;
    return m_busyReads.Read(READ_SPEC);
}

int CCompressor::GotCommandS(void* obj, MsgHeader* msg)
{
    return static_cast<CCompressor*>(obj)->GotCommand((MsgInt*)msg);
}

int CCompressor::ConfigUpdate(MsgHeader* msg)
{
    const int len = GetMsgLen();
    // The length check comes first because the subtraction is unsigned and would wrap for a
    // message shorter than its header. A bare header passes on 0 bytes.
    if (CCVThr::sm_pSelf && len >= (int)sizeof(MsgHeader))
        CCVThr::sm_pSelf->HandleOverlayMessage(msg->flag, reinterpret_cast<const uint8_t*>(msg) + sizeof(MsgHeader),
                                               (size_t)len - sizeof(MsgHeader));
    return -1;
}

int CCompressor::ConfigUpdateS(void* obj, MsgHeader* msg)
{
    return static_cast<CCompressor*>(obj)->ConfigUpdate(msg);
}

void CCompressor::RegisterHandlers()
{
    RegMsgHandler(MSG_ConfigUpdate, ConfigUpdateS);
    RegMsgHandler(MSG_AudioConfigChanged, UpdateFeatureFieldS);
    RegMsgHandler(MSG_Command, GotCommandS);
}

int CCompressor::DoOwnTasks()
{
    int waitUs = -1;
    // Rests only when HandleTasks returns 0 and no message came in, so waiting messages are worked
    // off without a pause. Without a socket it rests regardless of the receive state.
    if (m_timer.HandleTasks(&waitUs) == 0 && (IsNothingReceived() || GetSocket() < 0))
        m_timer.Rest(GetSocket(), waitUs, IDLE_CAP_MS);
    return 0;
}

void CCompressor::InitQuenda()
{
    VChan_CreateInstance(0, &m_hVChan);
    AMixer_CreateInstance(0, &m_hAMixer);
    ne3_cl_sys_regist_error_notify(CoreFWNotifyCallBackS);
}

void CCompressor::ExitQuenda()
{
    if (m_hVChan) VChan_ReleaseInstance(m_hVChan);
    if (m_hAMixer) AMixer_ReleaseInstance(m_hAMixer);
    // Zeroed handles make a second call harmless and let InitAudio and the TV output methods
    // return -1.
    m_hVChan = 0;
    m_hAMixer = 0;
}

int CCompressor::InitAudio()
{
    if (!m_hAMixer) return -1;
    AMixer_ResetCodec(m_hAMixer);
    AMixer_SetAudioInVolume(m_hAMixer, 80, 80);
    AMixer_SetAudioOutVolume(m_hAMixer, 100, 100);
    // The results of the mixer calls are not checked, so 0 says only that there was a handle.
    return 0;
}

int CCompressor::TurnOnTVOut(int standard)
{
    if (!m_hVChan) return -1;
    VOUT_HANDLE out = 0;
    if (VChan_CreateVideoOutInstance(m_hVChan, &out) != 0 || !out) return -1;
    tagVOUT_SETTINGS settings;
    memset(&settings, 0, sizeof(settings));
    // Swaps the two known standards, 0 to 1 and 1 to 0; any other value gives 0.
    settings.words[1] = standard == 0 || standard == 1 ? (uint32_t)(1 - standard) : 0;
    settings.words[2] = 0x80808080;
    int rc = VOut_Open(out, &settings) == 0 ? 0 : -1;
    // The instance is released whether or not the open succeeded. TurnOffTVOut creates one of its
    // own to close the output.
    VOut_ReleaseInstance(out);
    return rc;
}

int CCompressor::TurnOffTVOut()
{
    if (!m_hVChan) return -1;
    VOUT_HANDLE out = 0;
    if (VChan_CreateVideoOutInstance(m_hVChan, &out) != 0 || !out) return -1;
    int rc = VOut_Close(out) == 0 ? 0 : -1;
    VOut_ReleaseInstance(out);
    return rc;
}

void CCompressor::ArmSuicideAlarm(int seconds)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = CTKXSuicideTimer::SuicideTimer;
    sigemptyset(&sa.sa_mask);
    // The handler must be in place before the alarm starts, as the default action of SIGALRM ends
    // the process without running it.
    sigaction(SIGALRM, &sa, nullptr);
    alarm(seconds);
}

void CCompressor::EndService(int status)
{
    int none = 0;
    // The first caller wins: EndService(3) followed by EndService(0) leaves 3. The stop is
    // requested on each call.
    if (sm_fExitStatusSet.compare_exchange_strong(none, 1)) sm_nExitStatus.store(status);
    CProgramLifecycle::RequestStop();
}

void CCompressor::Terminate()
{
    // Armed first, so that the alarm also covers a hang in the sends or in StopThread.
    ArmSuicideAlarm(CProgramLifecycle::Signal() ? SIGNAL_ALARM_S : SHUTDOWN_ALARM_S);
    for (const char* dest : {EP_AUDIOIN, EP_AUDIOOUT, EP_ANALYTICS}) SendExitMessage(this, dest);
    if (CCVThr::sm_pSelf) CCVThr::sm_pSelf->StopThread();
}

// Returns 1 when errors persist: at least three within one second of the window's start, then
// another before two seconds are over. Errors at 10.0, 10.3 and 10.6 s bring the count to 3, and
// one at 11.5 s returns 1. With a count of 2, or at 12.0 s or later, that error opens a new window
// instead. Results whose top byte is neither 0x80 nor 0x81 are ignored.
int CCompressor::CountCoreFWError(CoreFWErrInfo* info, const tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG* arg,
                                  const struct timespec& now)
{
    uint32_t top = arg->arm9fwResult & 0xFF000000u;
    if (top != 0x80000000u && top != 0x81000000u) return 0;
    auto open = [&]() {
        info->startSec = (uint32_t)now.tv_sec;
        info->startNsec = (uint32_t)now.tv_nsec;
        info->count = 1;
        info->arm9fwResult = arg->arm9fwResult;
        info->arm9fwErrInfo = arg->arm9fwErrInfo;
    };
    if (info->startSec == 0 && info->startNsec == 0) {
        open();
        return 0;
    }
    int64_t elapsed = CMonoClock::ToNs(now) - CMonoClock::ToNs((int32_t)info->startSec, (int32_t)info->startNsec);
    if (elapsed < 1000000000LL) {
        ++info->count;
        return 0;
    }
    if (elapsed < 2000000000LL && info->count >= 3) return 1;
    open();
    return 0;
}

void CCompressor::CoreFWNotifyCallBackS(tagNE3_CL_SYSTEM_ERROR_NOTIFY_ARG* arg)
{
    if (!arg) return;
    char text[4096];
    int len = snprintf(text, sizeof(text),
                       "_corefw_error_notify_callback\ncategoryId=0x%08x\ncommandId=0x%08x\nparamLength=0x%08x\n"
                       "reserved=%08lu\nresult=%08lu\narm9fwResult=0x%08lX\narm9fwErrInfo=0x%08lX\n",
                       arg->categoryId, arg->commandId, arg->paramLength, (unsigned long)arg->reserved,
                       (unsigned long)arg->result, (unsigned long)arg->arm9fwResult,
                       (unsigned long)arg->arm9fwErrInfo);
    // Mode "w" empties the file, so it holds only the latest notification; "e" keeps the
    // descriptor from programs started by exec.
    FILE* f = fopen(CSysPath("/root/corefw.log"), "we");
    if (f) {
        // snprintf returns the length the full text would have had, so a cut text is measured with
        // strlen instead.
        fwrite(text, 1, len > 0 && len < (int)sizeof(text) ? (size_t)len : strlen(text), f);
        fclose(f);
    }
    struct timespec now;
    CMonoClock::Now(&now);
    if (CountCoreFWError(&sm_stCoreFWErrInfo, arg, now) == 0) return;
    CCVThr* thr = CCVThr::sm_pSelf;
    // Both the log entry and the reboot request go through this thread object, so without it the
    // error is only counted and written to the file.
    if (!thr) return;
    thr->SendLogF(LOG_LVL_ERROR, "arm9fwResult: 0x%08lX, arm9fwErrInfo: 0x%08lX, Cnt (%d)",
                  (unsigned long)arg->arm9fwResult, (unsigned long)arg->arm9fwErrInfo,
                  (int)sm_stCoreFWErrInfo.count);
    thr->RequestReboot(0xFFFFFFFFu);
}
