/*
 * Runs the streamer's message thread: it takes frame notices, stop and configuration messages,
 * runs timed tasks and passes work for the server and the SIP device to the event loop. Initialize
 * binds the endpoint, loads the settings and registers the handlers; DoInitTask then starts the
 * periodic tasks, which schedule their own next runs. The static entries turn the object pointer
 * back into the thread object and forward to the member that does the work. Work for the event
 * loop travels as closures given to PostToLoop, which copy the values they need because they may
 * run after the caller has returned.
 */
#include "StreamBufThr.h"

#include "GBTManager.h"
#include "QuendaPhyMemMgmt.h"
#include "SDPManager.h"
#include "SIPDevice.h"
#include "Sqlite3Wrap.h"
#include "rtsp/RTSPServer.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

CStreamBufThr* CStreamBufThr::sm_pSelf = nullptr;

CStreamBufThr::CStreamBufThr()
    : CSIPSubstreamMgr(CQuendaPhyMemMgmt::InitInstance()),
      m_settings([this](CSqlite3Wrap& q) { return Query(q); }, [this](const char* what) { return LogReadFailure(what); }),
      m_uSRM(0), m_uVCAObjects(0), m_uVCAStatus(0), m_fMetadataInit(0), m_pWindow(CQuendaPhyMemMgmt::InitInstance()),
      m_pLoopDB(nullptr), m_pSDPManager(nullptr), m_pGBTManager(nullptr), m_fSIPModule(0), m_fInitDone(0),
      m_nLastHeartbeat(0), m_nUnchangedChecks(0),
      m_noticeFaults([this](const char* text) { SendLog(LOG_LVL_WARNING, text); }),
      m_tables([this](CSqlite3Wrap& q) { return Query(q); }, [this](const char* text) { SendLog(LOG_LVL_WARNING, text); })
{
    sm_pSelf = this;

    InitSpecFeatures();
    const int mode = GetSIPMode();
    // Modes 1 and 2 start the SIP module, mode 2 with argument 1. If that fails, m_fSIPModule
    // stays 0, no SDP manager is fetched in Initialize, and a warning is logged there.
    if (mode == 1 || mode == 2) m_fSIPModule = SIPModuleInit(mode == 2 ? 1 : 0) == 0;
    SetProgramStreamAudio(IsGBTMode());
    SetDSCPSource(DSCPSource());
    SetSendSPSPPS(sm_spec[SPEC_SendSPSPPS]);
}

CSubStream::DSCPFn CStreamBufThr::DSCPSource()
{
    // Reads the setting at each call, so a DSCP changed later is seen without setting the source
    // again. The function holds this object's pointer and must not be called after the object is
    // gone.
    return [this](int kind) { return IsQoSSupported() ? m_settings.GetDSCP(kind) : -1; };
}

CStreamBufThr::~CStreamBufThr()
{
    // Only this object's own sub-streams are deleted here; those of the SIP calls go afterwards,
    // in the base class destructor.
    if (m_pLoopDB) sqlite3_close(m_pLoopDB);
    std::lock_guard<std::mutex> lock(m_mtxSubStreams);
    for (auto& entry : m_mSubStreams.m_map) delete entry.second;
    m_mSubStreams.m_map.clear();
    sm_pSelf = nullptr;
}

int CStreamBufThr::Initialize(const char* id)
{
    m_nMinBufSize = 8192;
    // Endpoint names have at most three characters plus the terminator; a longer id is cut. The
    // messages sent below copy exactly three bytes of the name as their sender.
    char name[4] = "";
    snprintf(name, sizeof(name), "%s", id ? id : "");
    // Bound before the reads, so that a failure reaches "Log".
    if (InitMsgSvr(name, 0) != 0) {
        fprintf(stderr, "Broadcaster: cannot bind the endpoint %s\n", name);
        return -1;
    }

    StreamerConfig cfg;
    if (m_settings.ReadStreamerAndSensors(sm_spec[SPEC_SDSupport] != 0, &cfg) != 0) {
        SendLog(LOG_LVL_ERROR, "Fail to get streamer config");
        return -1;
    }
    m_settings.SetStreamer(cfg);
    // Needs the MaxViewer just read, so it cannot move above the read of the streamer settings.
    FitOpenFileLimit(cfg.MaxViewer);
    m_settings.RefreshLocalAddresses();
    if (m_settings.LoadMulticast() != 0) {
        SendLog(LOG_LVL_ERROR, "Fail to get multicast config 0");
        return -1;
    }

    // The SIP settings are loaded before FillGBTManager runs below. Unlike the streamer and
    // multicast reads, this result is not checked, so Initialize goes on without them.
    if (GetSIPMode() != 0) m_settings.UpdateSIP(IsGBTMode());
    if (m_fSIPModule) {
        if (IsGBTMode())
            m_pSDPManager = m_pGBTManager = CGBTManager::GetInstance();
        else
            m_pSDPManager = CSDPManager::GetInstance();
        FillGBTManager();
    }
    if (GetSIPMode() != 0 && !m_pSDPManager) SendLog(LOG_LVL_WARNING, "SIP device not available");
    if (IsQoSSupported()) m_settings.LoadQoS();
    // From here the connection is the message thread's, which takes the
    // frame notices: it never waits for a busy database.
    CSqlite3::SetBusy(m_pDB, CSqlite3::BUSY_FAIL);

    // Reached only when the streamer and multicast settings were read; the earlier returns leave
    // no handler registered.
    RegisterHandlers();
    AddListener();
    SendLog(LOG_LVL_PROGRESS, "Init Completed");
    return 0;
}

void CStreamBufThr::RegisterHandlers()
{
    RegMsgHandler(MSG_Reserved2002, GotReserved2002S);
    RegMsgHandler(MSG_QuendaFrame, GotQuendaFrameS);
    RegMsgHandler(MSG_ConfigUpdate, ConfigUpdateS);
    RegMsgHandler(MSG_Reserved2003, GotReserved2003S);
    RegMsgHandler(MSG_SubStreamSpec, GotSubStreamSpecS);
    RegMsgHandler(MSG_StopStreamer, StopStreamerS);
    RegMsgHandler(MSG_FlushStreams, FlushStreamsS);
    RegMsgHandler(MSG_ResetAudioStreams, ResetAudioStreamsS);
    RegMsgHandler(MSG_VidStimpack, GotVidStimpackS);
    RegMsgHandler(MSG_SRMStatus, GotSensorEventStatusS);
    RegMsgHandler(MSG_ForceIFrame, GotForceIFrameNoticeS);
    RegMsgHandler(MSG_Command, GotCommandS);
}

int CStreamBufThr::DoInitTask()
{
    // Each of these calls does its first round at once and queues the next one. m_fInitDone is set
    // after them, so whoever sees it set knows that the first rounds are over.
    CheckLiveness();
    RefreshTableCopies();
    if (IsGBTMode()) GBTKeepAliveTask();
    m_fInitDone.store(1);
    return 0;
}

int CStreamBufThr::DoOwnTasks()
{
    int waitUs = -1;
    // Sleeps only after a pass that ran no task and received nothing; otherwise it returns at once
    // so that waiting work is taken without delay.
    if (m_taskQueue.HandleTasks(&waitUs) == 0 && IsNothingReceived()) {
        // Idle: rest until the first task is due, a task is added or a
        // message comes; a thread that wakes every few milliseconds for
        // nothing costs as much as serving several viewers.
        struct pollfd p[2] = {{GetSocket(), POLLIN, 0}, {m_taskQueue.WakeFd(), POLLIN, 0}};
        // Rounds up, so that poll does not return just before the task is due and spin: 1500 us
        // become 2 ms. A negative wait, or one of IDLE_WAIT_MS and more, becomes IDLE_WAIT_MS.
        const int ms = waitUs >= 0 && waitUs < IDLE_WAIT_MS * 1000 ? (waitUs + 999) / 1000 : IDLE_WAIT_MS;
        // Only the wake descriptor is cleared here; a message on the socket stays there for the
        // receiving code.
        if (poll(p, 2, ms) > 0 && p[1].revents) m_taskQueue.ClearWake();
    }
    return 0;
}

void CStreamBufThr::ExitLoop()
{
    CBasicMsgThr::ExitLoop();
    // Ends a poll in DoOwnTasks at once; without it the loop could sleep on for up to IDLE_WAIT_MS
    // before it notices the exit.
    m_taskQueue.Wake();
}

// ---- handler entries ----

int CStreamBufThr::GotReserved2002S(void*, MsgHeader*)
{
    return -1;
}

int CStreamBufThr::GotQuendaFrameS(void* obj, MsgHeader* msg)
{
    return static_cast<CStreamBufThr*>(obj)->GotQuendaFrame(msg);
}

int CStreamBufThr::ConfigUpdateS(void* obj, MsgHeader* msg)
{
    return static_cast<CStreamBufThr*>(obj)->ConfigUpdate(msg);
}

int CStreamBufThr::GotReserved2003S(void* obj, MsgHeader*)
{
    return static_cast<CStreamBufThr*>(obj)->GotReserved2003();
}

int CStreamBufThr::GotSubStreamSpecS(void*, MsgHeader*)
{
    return 0;
}

int CStreamBufThr::StopStreamerS(void* obj, MsgHeader* msg)
{
    // The sender field is three bytes without a terminator, and StopStreamer compares it with
    // strcmp, so it is copied and terminated first. Bit 0x100 of the flag says that the stream was
    // disabled, not just stopped.
    char sender[4];
    memcpy(sender, msg->sender, 3);
    sender[3] = '\0';
    return static_cast<CStreamBufThr*>(obj)->StopStreamer(reinterpret_cast<MsgInt*>(msg)->value, sender,
                                                          (msg->flag & 0x100) != 0);
}

int CStreamBufThr::FlushStreamsS(void* obj, MsgHeader* msg)
{
    return static_cast<CStreamBufThr*>(obj)->FlushStreams((uint32_t)reinterpret_cast<MsgInt*>(msg)->value);
}

int CStreamBufThr::ResetAudioStreamsS(void* obj, MsgHeader*)
{
    return static_cast<CStreamBufThr*>(obj)->ResetAudioStreams();
}

int CStreamBufThr::GotVidStimpackS(void* obj, MsgHeader* msg)
{
    return static_cast<CStreamBufThr*>(obj)->GotVidStimpack(msg);
}

int CStreamBufThr::GotSensorEventStatusS(void* obj, MsgHeader* msg)
{
    return static_cast<CStreamBufThr*>(obj)->GotSensorEventStatus(msg);
}

int CStreamBufThr::GotForceIFrameNoticeS(void* obj, MsgHeader* msg)
{
    return static_cast<CStreamBufThr*>(obj)->GotForceIFrameNotice(msg);
}

int CStreamBufThr::GotCommandS(void* obj, MsgHeader* msg)
{
    return static_cast<CStreamBufThr*>(obj)->GotCommand(msg);
}

// ---- handlers ----

int CStreamBufThr::StopStreamer(int encoder, const char* sender, int disabled)
{
    // A negative encoder stands for all of them, from 0 to ENCODERS - 1.
    const int first = encoder < 0 ? 0 : encoder;
    const int last = encoder < 0 ? ENCODERS - 1 : encoder;
    const bool fromVideo = sender && strcmp(sender, EP_CAMVIDEO) == 0;
    const bool fromAudio = sender && strcmp(sender, EP_AUDIOIN) == 0;
    for (int e = first; e <= last; ++e) {
        for (int kind = CSubStream::KIND_VIDEO; kind <= CSubStream::KIND_DATA; ++kind) {
            CSubStream* sub = FindSubStream(e, kind);
            if (!sub) continue;
            sub->Invalidate();
            sub->Flush();
            // A plain stop leaves the sub-streams configured. When the video endpoint reports a
            // disabled stream, the audio sub-stream stays configured, though it has been
            // invalidated and flushed like the others.
            if (disabled && (fromAudio || (fromVideo && kind != CSubStream::KIND_AUDIO))) sub->SetConfigured(0);
        }
        EndEncoderViewers(e);
    }
    if (IsGBTMode()) {
        SIPConfig sip;
        GBTConfig gbt;
        m_settings.GetSIP(&sip);
        m_settings.GetGBT(&gbt);
        // In GB/T 28181 mode the call running with the server is closed whichever encoder stopped,
        // provided that both SIP and GB/T are enabled.
        if (sip.enable && gbt.enable) {
            std::string server = sip.server;
            PostToLoop([this, server] {
                if (m_pSIPDevice) m_pSIPDevice->CloseCurrentCall(server.c_str());
            });
        }
    }
    return 0;
}

int CStreamBufThr::FlushStreams(uint32_t mask)
{
    for (int e = 0; e < ENCODERS; ++e) {
        // Bit e stands for encoder e: a mask of 1 flushes encoder 0 alone. Bits from ENCODERS
        // upwards are ignored.
        if (!(mask & (1u << e))) continue;
        for (int kind = CSubStream::KIND_VIDEO; kind <= CSubStream::KIND_DATA; ++kind) {
            CSubStream* sub = FindSubStream(e, kind);
            if (sub) sub->Flush();
        }
    }
    return 0;
}

int CStreamBufThr::ResetAudioStreams()
{
    // One reset covers the audio of every encoder. With SetConfigured(0) the audio sub-streams
    // count as not set up, whereas FlushStreams leaves that state alone.
    for (int e = 0; e < ENCODERS; ++e) {
        CSubStream* audio = FindSubStream(e, CSubStream::KIND_AUDIO);
        if (!audio) continue;
        audio->Invalidate();
        audio->Flush();
        audio->SetConfigured(0);
    }
    return 0;
}

int CStreamBufThr::GotVidStimpack(MsgHeader* msg)
{
    const MsgVidStimpack* boost = reinterpret_cast<const MsgVidStimpack*>(msg);
    // The numbers come straight from the message, so the encoder is checked before it selects a
    // sub-stream. The seconds are passed on unchecked by this handler.
    if (boost->encoder < 0 || boost->encoder >= ENCODERS || boost->frameRate <= 0) return -1;
    CSubStream* video = GetSubStream(boost->encoder, CSubStream::KIND_VIDEO);
    if (!video) return -1;
    video->SetBoost(boost->frameRate, boost->seconds);
    return 0;
}

int CStreamBufThr::GotSensorEventStatus(MsgHeader* msg)
{
    const MsgSRMStatus* status = reinterpret_cast<const MsgSRMStatus*>(msg);
    // The exchange stores the new state and yields the old one in a single step, for the
    // comparison below.
    const uint32_t previous = m_uSRM.exchange(status->srm);
    m_uVCAObjects.store(status->objectCount);
    m_uVCAStatus.store(status->vcaStatus);

    // The alarm inputs are bits 16 to 23: 0x00050000 gives 5, inputs 0 and 2. A message that
    // repeats the previous word is not reported again, and neither is one without an alarm bit.
    const uint32_t alarms = (status->srm >> 16) & 0xFF;
    if (!IsGBTMode() || status->srm == previous || alarms == 0) return 0;
    SIPConfig sip;
    m_settings.GetSIP(&sip);
    for (int i : m_settings.AlarmsToReport(alarms)) {
        std::string server = sip.server;
        const int port = sip.serverPort;
        PostToLoop([this, server, port, i] {
            if (m_pSIPDevice) m_pSIPDevice->SendAlarm(server.c_str(), port, i);
        });
    }
    return 0;
}

int CStreamBufThr::GotForceIFrameNotice(MsgHeader*)
{
    // Only raises the flag; no frame is requested here and the message is not read.
    m_fMetadataInit.store(1);
    return 0;
}

int CStreamBufThr::GotCommand(MsgHeader* msg)
{
    // Commands other than CMD_StopService are accepted and ignored.
    if (msg->flag != CMD_StopService) return 0;
    RequestStop();
    return 0;
}

// ---- timed tasks ----

int CStreamBufThr::CheckLivenessS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CStreamBufThr*>(obj)->CheckLiveness();
}

int CStreamBufThr::CheckLiveness()
{
    const int heartbeat = m_nHeartbeat.load();
    // A heartbeat of 0 or less never counts as stalled. A positive one must be found unchanged
    // more than LIVENESS_STALLED_CHECKS times in a row; a single change starts the count again.
    if (heartbeat > 0 && heartbeat == m_nLastHeartbeat) {
        ++m_nUnchangedChecks;
    } else {
        m_nLastHeartbeat = heartbeat;
        m_nUnchangedChecks = 0;
    }
    if (m_nUnchangedChecks > LIVENESS_STALLED_CHECKS) {
        // The supervisor's own time-out takes over from here.
        SendLog(LOG_LVL_PROGRESS, "Network Error\n");
        // Returns without queueing another check, so no further liveness message is sent from this
        // chain.
        return -1;
    }
    SendLiveness(0);
    m_taskQueue.AddTaskSec(CheckLivenessS, this, 0, LIVENESS_SECONDS);
    return 0;
}

int CStreamBufThr::RefreshTableCopiesS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CStreamBufThr*>(obj)->RefreshTableCopies();
}

int CStreamBufThr::RefreshTableCopies()
{
    // Queued before the refresh, so the next round comes whatever the result of this one.
    m_taskQueue.AddTaskSec(RefreshTableCopiesS, this, 0, TABLE_REFRESH_SECONDS);
    // The snapshot lives until the function returns and so covers the whole refresh. Since
    // Initialize set the connection to fail when busy, a locked database does not hold up the
    // thread; Refresh is told with false.
    CSqlite3Snapshot snapshot(m_pDB);
    return m_tables.Refresh(snapshot.Begin() != CSqlite3Snapshot::BUSY);
}

int CStreamBufThr::StartInstantMulticastS(void* obj, TaskArg* arg, const struct timespec*)
{
    return static_cast<CStreamBufThr*>(obj)->StartInstantMulticast((int)(intptr_t)arg->word[0]);
}

int CStreamBufThr::StartInstantMulticast(int encoder)
{
    if (!sm_spec[SPEC_InstantMulticast]) return -1;
    char alias[256];
    if (m_tables.EncoderAlias(encoder, alias, sizeof(alias)) != 0) return -1;
    std::string name = alias;
    // The server builds the stream and starts its multicast; without one the
    // next build's sessions start it when asked.
    return PostToLoop([this, name, encoder] {
        // While the server has no session of that name, this queues the same task again after a
        // second, so the search alternates between the loop and the message thread. It ends once
        // the session is found or when there is no server.
        if (m_pServer && !m_pServer->FindSessionByName(name.c_str()))
            m_taskQueue.AddTaskSec(StartInstantMulticastS, this, encoder, 1);
    });
}

int CStreamBufThr::RequestRebuildS(void* obj, TaskArg*, const struct timespec*)
{
    static_cast<CStreamBufThr*>(obj)->RequestRebuild();
    return 0;
}

// The wait told to callers adds up the steps of a restart: 1 s until the rebuild is requested, the
// rebuild pause, and the 5 s before the new device first registers. A change to one of these
// delays has to show up in the sum.
void CStreamBufThr::RestartServer()
{
    // Calls that come before the new device runs are asked to wait for it.
    const int retryAfter = 1 + REBUILD_PAUSE_SECONDS + CSIPRegistration::FIRST_REGISTER_SECONDS;
    PostToLoop([this, retryAfter] {
        if (m_pSIPDevice) m_pSIPDevice->SetClosing(retryAfter);
    });
    // The streams stopped just now get a second to go before the server does.
    m_taskQueue.AddTaskSec(RequestRebuildS, this, 0, 1);
}

// ---- SIP device: registration, keep-alive, alarm states ----

void CStreamBufThr::ScheduleSIPRegister(int generation)
{
    // The generation travels with the task, so that SIPRegisterTask can tell whether its device is
    // still the current one.
    m_taskQueue.AddTaskSec(SIPRegisterTaskS, this, generation, CSIPRegistration::FIRST_REGISTER_SECONDS);
}

int CStreamBufThr::SIPRegisterTaskS(void* obj, TaskArg* arg, const struct timespec*)
{
    return static_cast<CStreamBufThr*>(obj)->SIPRegisterTask((int)arg->word[0]);
}

// Settings are read here and the decision is made on this thread; only the use of the device is
// left to the loop.
int CStreamBufThr::SIPRegisterTask(int generation)
{
    SIPConfig sip;
    GBTConfig gbt;
    m_settings.GetSIP(&sip);
    m_settings.GetGBT(&gbt);
    int expiry = 0;
    const int action = CSIPRegistration::Choose(sip, gbt, &expiry);
    // One registration per device; a device made since then has its own
    // task, and a loop that is gone takes its device with it.
    return PostToLoop([this, sip, action, expiry, generation] {
        // The generation is compared on the loop, when the closure runs: a task queued for
        // generation 3 does nothing once the device of generation 4 exists.
        if (!m_pSIPDevice || generation != m_nSIPGeneration || action == CSIPRegistration::SIP_NOTHING) return;
        // Set before both requests, because a SIP server can ask for authentication on an
        // unregister as well as on a register.
        m_pSIPDevice->SetCredentials(sip.userID, sip.password);
        if (action == CSIPRegistration::SIP_UNREGISTER)
            m_pSIPDevice->Unregister(sip.server, sip.serverPort);
        else
            m_pSIPDevice->Register(sip.server, sip.serverPort, expiry);
    });
}

int CStreamBufThr::GBTKeepAliveTaskS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CStreamBufThr*>(obj)->GBTKeepAliveTask();
}

int CStreamBufThr::GBTKeepAliveTask()
{
    SIPConfig sip;
    GBTConfig gbt;
    m_settings.GetSIP(&sip);
    m_settings.GetGBT(&gbt);
    const int period = gbt.keepAlive;
    const int step = CSIPRegistration::KeepAliveStep(period);
    if (step <= 0) {
        // No interval to keep: look again later, in case it gets one.
        m_taskQueue.AddTaskSec(GBTKeepAliveTaskS, this, 0, CSIPRegistration::KEEPALIVE_RETRY_SECONDS);
        return -1;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const long now = (long)tv.tv_sec;
    int rc = -1;
    // KeepAliveDue comes last in the test, so its mark stands still while GB/T is disabled. When
    // it is enabled again after more than a period, the first check only records the mark and a
    // later one sends.
    if (gbt.enable && m_pSDPManager && m_sipRegistration.KeepAliveDue(now, period)) {
        std::string server = sip.server;
        const int port = sip.serverPort;
        rc = PostToLoop([this, server, port] {
            if (m_pSIPDevice) m_pSIPDevice->SendKeepAlive(server.c_str(), port, "OK");
        });
    }
    // Checks fall on wall-clock multiples of the step and so meet the multiples of the period.
    // With a keep-alive of 60 the step is 30; at 125 s and 250000 us the next check comes in
    // 24750000 us, at 150 s.
    m_taskQueue.AddTask(GBTKeepAliveTaskS, this, 0, (int)CSIPRegistration::NextCheckUs(now, tv.tv_usec, step));
    return rc;
}

int CStreamBufThr::UpdateAlarmStatus()
{
    if (!IsGBTMode() || !m_pGBTManager) return -1;
    // The states are applied to the settings before the copy is made, so the manager receives the
    // new ones.
    if (m_settings.ApplyAlarmStates(m_uSRM.load()) != 0) return -1;
    // The manager is the event loop's: a DeviceStatus answer asks from
    // there and reads the states at once; other threads hand the copy over
    // (without a loop, the next build copies them anyway).
    if (IsLoopThread())
        FillGBTManager();
    else
        PostToLoop([this] { FillGBTManager(); });
    return 0;
}

void CStreamBufThr::OnSIPSessionDropped(const std::string& name)
{
    // ResetEncoderSessions calls this on the message thread, while the SIP device is used on the
    // event loop, hence the post. The closure holds its own copy of the name.
    PostToLoop([this, name] { EndDroppedSIPCall(name); });
}

void CStreamBufThr::EndDroppedSIPCall(const std::string& name)
{
    // A call the peer ended meanwhile is gone already; one of the same name
    // begun since has sub-streams of its own and stays.
    if (m_pSIPDevice && !HasSession(name.c_str())) m_pSIPDevice->RemoveSession(name.c_str());
}

// ---- messages sent ----

int CStreamBufThr::SendRecordingServerStatus(int state)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The time is taken once and passed along, so a report delivered by a retry still carries the
    // moment of the change.
    return SendRecordingStatus(state, (int32_t)tv.tv_sec, (int32_t)tv.tv_usec, 0);
}

int CStreamBufThr::SendRecordingStatus(int state, int32_t sec, int32_t usec, int attempt)
{
    MsgEvent msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, GetName(), 3);
    msg.hdr.id = MSG_RecordingServerStatus;
    msg.hdr.flag = (uint16_t)state;
    msg.time.tv_sec = sec;
    msg.time.tv_usec = usec;
    // Never waits for "Evt": the event loop reports the recording server too.
    if (SendTo(EP_EVENT, &msg, sizeof(msg)) == (int)sizeof(msg)) return 0;
    // The first try is attempt 0, so there are RECORDING_STATUS_RETRIES + 1 sends before the
    // report is dropped. A result of -1 can also mean that a retry is queued.
    if (attempt >= RECORDING_STATUS_RETRIES) {
        SendLog(LOG_LVL_WARNING, "Event service unreachable: recording server status dropped");
        return -1;
    }
    // The times pass through uint32_t on the way into the words and back out in
    // RecordingServerStatusS, which keeps all 32 bits whatever the width of uintptr_t.
    TaskArg arg;
    arg.word[0] = (uintptr_t)state;
    arg.word[1] = (uintptr_t)(uint32_t)sec;
    arg.word[2] = (uintptr_t)(uint32_t)usec;
    arg.word[3] = (uintptr_t)(attempt + 1);
    m_taskQueue.AddTask(RecordingServerStatusS, this, &arg, RECORDING_STATUS_RETRY_US);
    return -1;
}

int CStreamBufThr::RecordingServerStatusS(void* obj, TaskArg* arg, const struct timespec*)
{
    return static_cast<CStreamBufThr*>(obj)->SendRecordingStatus((int)arg->word[0], (int32_t)(uint32_t)arg->word[1],
                                                                  (int32_t)(uint32_t)arg->word[2], (int)arg->word[3]);
}

int CStreamBufThr::SendTextMsg(const char* dest, int id, int flag, const char* text)
{
    if (!IsGBTMode() || !dest) return -1;
    MsgStr msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, GetName(), 3);
    msg.hdr.id = (uint16_t)id;
    msg.hdr.flag = (uint16_t)flag;
    // A text longer than the field is cut and still terminated, and a null text is sent as an
    // empty one. The length below is therefore taken from the copy, not from the argument, and
    // leaves out the terminator.
    snprintf(msg.text, sizeof(msg.text), "%s", text ? text : "");
    msg.len = (int32_t)strlen(msg.text);
    // The SIP device forwards from the event loop, which must not wait for a receiver.
    return SendTo(dest, &msg, sizeof(msg));
}
