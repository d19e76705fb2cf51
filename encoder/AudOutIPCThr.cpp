/*
 * Takes talk-back audio and passes it to the playback thread through m_queue, which this object
 * owns. Records arrive as messages on its own endpoint or, during bypass, by a direct call from
 * the audio input thread. Connect starts decoding and marks the output busy, and Disconnect undoes
 * both. While connected, a timer task watches the two-way audio program and disconnects when it is
 * gone.
 */
#include "AudOutIPCThr.h"
#include "AudEncodeThr.h"
#include "AudOutThr.h"
#include "TKXLibrary.h"

#include <cstring>

CAudOutIPCThr* CAudOutIPCThr::sm_pSelf = nullptr;

namespace {

const char kTwoWayAudioProgram[] = "audio.cgi";

} // namespace

CAudOutIPCThr* CAudOutIPCThr::InitInstance()
{
    if (!sm_pSelf) sm_pSelf = new CAudOutIPCThr();
    return sm_pSelf;
}

void CAudOutIPCThr::DestoryInstance()
{
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

CAudOutIPCThr::CAudOutIPCThr()
    : m_fConnected(0), m_pAudEncThr(CAudEncodeThr::InitInstance()), m_pPlayer(CAudOutThr::InitInstance()),
      m_fWatchdog(false), m_logPacer(this)
{
    m_pPlayer->Initialize(&m_queue);
}

CAudOutIPCThr::~CAudOutIPCThr()
{
    // The playback thread takes from this queue: it ends first. The player
    // may be gone already: the main program destroys it before this object.
    if (CAudOutThr::sm_pSelf) {
        CAudOutThr::sm_pSelf->StopThread();
        // The queue is destroyed with this object, so the player, which may live on, must not keep
        // a pointer to it.
        CAudOutThr::sm_pSelf->Initialize(nullptr);
    }
}

int CAudOutIPCThr::Initialize(const char* id)
{
    RegMsgHandler(MSG_AudioOutStatus, GotStatusRequestS);
    RegMsgHandler(MSG_ConnectAudioOut, ConnectS);
    RegMsgHandler(MSG_AudioOutData, GotDataS);
    RegMsgHandler(MSG_DisconnectAudioOut, DisconnectS);
    // The endpoint keeps its own mode, as every endpoint of the service does.
    if (InitMsgSvr(id, 0) != 0) return -1;
    AddListener();
    SendLog(LOG_LVL_INFO, "Init Completed");
    // Playback starts only once the endpoint is bound, so a failed bind leaves no player thread
    // running for it.
    m_pPlayer->StartThread();
    return 0;
}

int CAudOutIPCThr::DoOwnTasks()
{
    int waitUs = -1;
    if (m_timer.HandleTasks(&waitUs) == 0 && IsNothingReceived()) m_timer.Rest(GetSocket(), waitUs, IDLE_CAP_MS);
    return 0;
}

void CAudOutIPCThr::ExitLoop()
{
    CBasicMsgThr::ExitLoop();
    m_timer.Wake();
    if (m_pPlayer) m_pPlayer->StopThread();
}

int CAudOutIPCThr::StopThread()
{
    ExitLoop();
    return 0;
}

int CAudOutIPCThr::GotStatusRequest()
{
    if (!m_pAudEncThr) return -1;
    MsgAudioOutStatus reply;
    memset(&reply, 0, sizeof(reply));
    memcpy(reply.hdr.sender, EP_AUDIOOUT, 4);
    reply.hdr.id = MSG_AudioOutStatus;
    m_pAudEncThr->GetAudioOutStatus(&reply);
    // The output counts as busy if either the input thread's flag or the connection here says so.
    reply.busy |= m_fConnected;
    reply.channels = 1;
    reply.sampleRate = 8000;
    return SendTo(EP_WEB, &reply, sizeof(reply)) >= 0 ? 0 : -1;
}

int CAudOutIPCThr::Connect()
{
    if (!m_pAudEncThr || !m_pAudEncThr->IsAudioOutEnabled() || !m_pPlayer) return -1;
    SendLog(LOG_LVL_INFO, "Start audio out");
    m_pPlayer->StartAudDecode();
    m_pAudEncThr->SetAudioOutBusy(1);
    m_fConnected = 1;
    // One watchdog task serves all connections. After a disconnect and a quick reconnect the
    // earlier task is still queued, and the flag prevents a second chain beside it.
    if (!m_fWatchdog) {
        m_fWatchdog = true;
        m_timer.AddTaskSec(WatchdogS, this, 0, WATCHDOG_S);
    }
    return 0;
}

int CAudOutIPCThr::Disconnect()
{
    if (!m_pAudEncThr || !m_pPlayer) return -1;
    m_pPlayer->StopAudDecode();
    m_pAudEncThr->SetAudioOutBusy(0);
    m_fConnected = 0;
    SendLog(LOG_LVL_INFO, "Stop audio out");
    return 0;
}

int CAudOutIPCThr::GetAudioOutData(const MsgAudioOutData* record, int recordBytes)
{
    if (!m_pPlayer || !m_pPlayer->HasDecoder()) return -1;
    // A length beyond the received bytes would play stale memory: refused.
    int length = record->hdr.flag;
    // This is negative for a record shorter than its header. The length test below then refuses it
    // before the queue sees it, just as it refuses a record that says 160 bytes but carries 100.
    const int carried = recordBytes - (int)offsetof(MsgAudioOutData, data);
    AudOutPBuf pbuf = {record->data, length};
    if (length > carried || m_queue.PushAudData(&pbuf) != 0)
        m_logPacer.Log(LOG_LVL_WARNING, "talk-back record",
                       "Talk-back record refused: %d bytes of audio said, %d carried, at most %d taken", length,
                       carried < 0 ? 0 : carried, (int)sizeof(record->data));
    return 0;
}

int CAudOutIPCThr::GotStatusRequestS(void* obj, MsgHeader*)
{
    return static_cast<CAudOutIPCThr*>(obj)->GotStatusRequest();
}

int CAudOutIPCThr::ConnectS(void* obj, MsgHeader*)
{
    return static_cast<CAudOutIPCThr*>(obj)->Connect();
}

int CAudOutIPCThr::GotDataS(void* obj, MsgHeader* msg)
{
    CAudOutIPCThr* self = static_cast<CAudOutIPCThr*>(obj);
    return self->GetAudioOutData((const MsgAudioOutData*)msg, self->GetMsgLen());
}

int CAudOutIPCThr::DisconnectS(void* obj, MsgHeader*)
{
    return static_cast<CAudOutIPCThr*>(obj)->Disconnect();
}

int CAudOutIPCThr::WatchdogS(void* obj, TaskArg*, const struct timespec*)
{
    CAudOutIPCThr* self = static_cast<CAudOutIPCThr*>(obj);
    // A disconnected output needs no watching: the chain ends.
    if (!self->m_fConnected) {
        self->m_fWatchdog = false;
        return 0;
    }
    // While the program runs, the task queues itself again. Otherwise the connection ends here,
    // which covers a program that quit without sending its disconnect message.
    if (CTKXSystem::FindPID(kTwoWayAudioProgram) > 0) {
        self->m_timer.AddTaskSec(WatchdogS, self, 0, WATCHDOG_S);
        return 0;
    }
    // Clearing the flag lets the next Connect start a new watchdog.
    self->m_fWatchdog = false;
    self->Disconnect();
    return -1;
}
