/*
 * Runs the camera's video control: start-up, message handlers, the reading of settings and the
 * status fields in shared memory. Initialize loads the settings and creates the encoders,
 * DoInitTask finishes the set-up, and DoOwnTasks then works the timer. A settings message goes
 * from ConfigUpdate through ReadSettings and the busy-read helper to ReadTable, which picks the
 * reader for one bit. The status setters share one mutex and write nothing when no block is
 * attached. Failed stop requests to the stream service are repeated from the same timer that
 * drives the liveness message.
 */
#include "CVThr.h"
#include "Compressor.h"
#include "EncAssistThr.h"
#include "ProcessSpec.h"
#include "ProgramLifecycle.h"
#include "QuendaOSD.h"
#include "Sqlite3Wrap.h"
#include "SysExec.h"
#include "SysPath.h"
#include "VCAThr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

CCVThr* CCVThr::sm_pSelf = nullptr;

namespace {

const char kFontPath[] = "/data/AddOns/1/ZQDisplay.ttf";
const char kCommonParamFile[] = "/mnt/ubifs_fw/corefw/copa_corefw_cmn_param_default.dat";

} // namespace

bool CQuendaProfileType::IsActiveProfile(int id) const
{
    std::lock_guard<std::mutex> lock(m_profileMutex);
    return m_sProfiles.count(id) != 0;
}

// Returns a copy, so the caller can walk the set without the lock while SetProfileCount rebuilds
// it.
std::set<int> CQuendaProfileType::GetProfiles() const
{
    std::lock_guard<std::mutex> lock(m_profileMutex);
    return m_sProfiles;
}

// A count of 3 gives the ids 0, 1 and 2; 0 or a negative count leaves the set empty. Clearing and
// filling happen under one lock, so a reader does not see a half-built set.
void CQuendaProfileType::SetProfileCount(int count)
{
    std::lock_guard<std::mutex> lock(m_profileMutex);
    m_sProfiles.clear();
    for (int id = 0; id < count; ++id) m_sProfiles.insert(id);
}

CCVThr* CCVThr::InitInstance()
{
    if (!sm_pSelf) sm_pSelf = new CCVThr();
    return sm_pSelf;
}

void CCVThr::DestoryInstance()
{
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

CCVThr::CCVThr()
    : m_pEncAssist(nullptr), m_nPrimaryRes(0), m_pSpec(CProcessSpec::sm_spec), m_nModelClass(1), m_nJPEGRec(0),
      m_pStatusBlock(nullptr), m_logPacer(this), m_busyReads(this, &m_delayQueue, ReadTableS, this, "[CNV]"),
      m_fStillImage(0),
      m_aStillValues{0, 0, 0}, m_nSnapshotOwnNs(0)
{
    m_tsLastOverlayChange.tv_sec = 0;
    m_tsLastOverlayChange.tv_nsec = 0;
    memset(&m_stCapConfig, 0, sizeof(m_stCapConfig));
    memset(&m_stCapExtConfig, 0, sizeof(m_stCapExtConfig));
    memset(m_aSensor, 0, sizeof(m_aSensor));
    // A size is packed into one word, the width in the upper 16 bits and the height in the lower
    // 16. ReMapResValue and ReverseMapResValue use the same form.
    m_aDefaultRes[0] = 1920u << 16 | 1080;
    m_aDefaultRes[1] = 1280u << 16 | 720;
    m_aDefaultRes[2] = 1280u << 16 | 720;
    m_aDefaultRes[3] = 352u << 16 | 240;
    // The records never move once filled: encoders point into them.
    m_vVidEncConfig.reserve(ENCODERS);
    m_vVidEncExtConfig.reserve(ENCODERS);
    m_codecMgr.Init(VIDEO_SLOTS);

    memset(&m_stJPEGNotice, 0, sizeof(m_stJPEGNotice));
    memcpy(m_stJPEGNotice.hdr.sender, EP_ENCODER, 4);
    m_stJPEGNotice.hdr.id = MSG_JPEGFrame;
    m_stJPEGNotice.region = 4;
    m_stJPEGNotice.profile = 4;
    m_stJPEGNotice.interval = 1000000;

    m_pStatusShm.reset(new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE));
    m_pStatusBlock = (SharedStatusBlock*)m_pStatusShm->GetSegment();
    // Comes after the segment is attached: with the block pointer still null the setter would
    // return without storing anything.
    SetFeatureState(CCompressor::sm_bFeatureStatus);
}

CCVThr::~CCVThr()
{
    {
        std::lock_guard<std::mutex> lock(m_overlayMutex);
        m_codecMgr.ClearAllCodecs();
    }
    // The pointer leads into the segment that the next statement releases, so it is cleared first.
    m_pStatusBlock = nullptr;
    m_pStatusShm.reset();
}

// Returns -1 when the socket cannot be bound or the capture settings cannot be read. An encoder
// whose settings cannot be read does not stop the start.
int CCVThr::Initialize(const char* id)
{
    m_pEncAssist = CEncAssistThr::InitInstance();
    // Bound first, so that what start-up logs reaches "Log"; messages that
    // come meanwhile wait in the socket until the loop runs.
    if (InitMsgSvr(id, 0) != 0) {
        SendLog(LOG_LVL_WARNING, "Fail to bind CNV");
        return -1;
    }
    if (DBCapConfigRead(&m_stCapConfig, &m_stCapExtConfig) != 0) {
        SendLog(LOG_LVL_WARNING, "Fail to get camera config");
        return -1;
    }
    InitTextOverlay();
    if (m_pStatusBlock) m_pStatusBlock->pivot = (uint8_t)GetPivot();
    for (int e = 0; e < ENCODERS; ++e) {
        VidEncConfig cfg;
        VidEncExtConfig ext;
        memset(&cfg, 0, sizeof(cfg));
        memset(&ext, 0, sizeof(ext));
        if (DBVidConfigRead(e, &cfg, &ext) != 0) {
            SendLogF(LOG_LVL_WARNING, "Fail to get video config %d", e);
            // Cleared again because the failed read may have filled part of the records. The
            // zeroed pair is still stored below, so that the index in both vectors stays equal to
            // the encoder number.
            memset(&cfg, 0, sizeof(cfg));
            memset(&ext, 0, sizeof(ext));
        }
        m_vVidEncConfig.push_back(cfg);
        m_vVidEncExtConfig.push_back(ext);
    }
    ApplyTVOut();
    if (CCompressor::sm_cpfSelf) CCompressor::sm_cpfSelf->InitAudio();
    CFont::SetFontS(kFontPath);
    // Needs the capture mode, so it must follow the reading of the capture settings above.
    CQuendaOSD::SetQuendaOSDAreaS(m_nModelClass, m_stCapConfig.CapTureMode);
    RecreateCodecsIfNecessary(nullptr);
    CreateProfileCodecs(GetProfiles());

    RegMsgHandler(MSG_ConfigUpdate, ConfigUpdateS);
    RegMsgHandler(MSG_SubStreamSpec, RequestSubStreamSpecS);
    RegMsgHandler(MSG_SensorStatus, SensorStatusS);
    RegMsgHandler(MSG_StillImage, GetStillImageS);
    RegMsgHandler(MSG_Command, GotCommandS);
    RegMsgHandler(MSG_SRMStatus, GotSRMStatusRequestS);
    RegMsgHandler(MSG_ForceIFrame, GotForceIFrameS);
    RegMsgHandler(MSG_VidStimpack, GotVidStimpackS);
    RegMsgHandler(MSG_JPEGSnapshot, GotJPEGSnapshotS);
    RegMsgHandler(MSG_JPEGStream, GotJPEGStreamS);
    RegMsgHandler(MSG_SetConf, SetISPConfS);
    RegMsgHandler(MSG_ShowOSD, GotShowOSDS);
    AddListener();
    SendLog(LOG_LVL_INFO, "Init Completed");
    // The result is not checked: start-up goes on when the recording settings cannot be read now.
    ReadSettings(READ_RECORDING);
    static const char kReady[] = "\n\n\n\n\n==================== App is ready ====================\n\n\n\n\n";
    ssize_t w = write(STDERR_FILENO, kReady, sizeof(kReady) - 1);
    (void)w;
    return 0;
}

int CCVThr::StopThread()
{
    if (m_pEncAssist) m_pEncAssist->StopThread();
    ExitLoop();
    // Wakes the loop after the exit was asked for, so that it need not sit out its rest of up to
    // 200 ms before it sees the request.
    m_delayQueue.Wake();
    return 0;
}

int CCVThr::DoInitTask()
{
    // The kept calibration goes to the ISP before any image setting.
    LoadISPAdjust();
    // Called directly once; the task then queues itself again, which keeps the liveness messages
    // coming.
    SendLivenessS(this, nullptr, nullptr);
    ApplyPrivacyMask();
    ApplyCapConfig();
    ApplyMirrorVFlip();
    // The codec core reads its parameter file only at its start; one that
    // does not match the pivot setting ends the process for a restart.
    CheckCommonParamFile(0);
    EncodeJPEGSnapshotTask();
    SendISPResetIfNecessary();
    StartTextOverlay();
    // From here the connection is this thread's loop, which keeps the
    // encoders running: it never waits for a database another process holds.
    CSqlite3::SetBusy(m_pDB, CSqlite3::BUSY_FAIL);
    return 0;
}

int CCVThr::MsgLoop()
{
    CBasicMsgThr::MsgLoop();
    CProgramLifecycle::RequestStop();
    return 0;
}

int CCVThr::DoOwnTasks()
{
    // Rests until a message comes, a task is due or added, or the cap
    // passes (a stop asked meanwhile is seen then).
    int waitUs = -1;
    // Rests only when HandleTasks returned 0 and no message has just been received; otherwise the
    // loop goes round again at once. Without a socket nothing can be received, so the second test
    // is then skipped.
    if (m_delayQueue.HandleTasks(&waitUs) == 0 && (IsNothingReceived() || GetSocket() < 0))
        m_delayQueue.Rest(GetSocket(), waitUs, IDLE_CAP_MS);
    return 0;
}

int CCVThr::SendLivenessS(void* obj, TaskArg*, const struct timespec*)
{
    CCVThr* self = static_cast<CCVThr*>(obj);
    self->SendLiveness(LIVENESS_MS);
    // Due again in 5 s, far below the 120 s passed to SendLiveness.
    self->m_delayQueue.AddTask(SendLivenessS, self, 0, LIVENESS_US);
    return 0;
}

int CCVThr::ConfigUpdateS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->ConfigUpdate((MsgInt*)msg);
}

int CCVThr::ConfigUpdate(MsgInt* msg)
{
    switch (msg->hdr.flag) {
    case CFG_Capture:
    case CFG_CaptureExt:
        return ReadSettings(READ_CAPTURE);
    case CFG_VideoEncoder:
        // The range must be checked before the shift: encoder 2 gives bit 4, but a value of 5
        // would give 32, which is READ_CAPTURE.
        if (msg->value < 0 || msg->value >= ENCODERS) return -1;
        return ReadSettings(READ_VIDEO << msg->value);
    case CFG_EventRecord:
    case CFG_SDConfig:
        return ReadSettings(READ_RECORDING);
    default:
        return 0;
    }
}

int CCVThr::ReadSettings(int tables)
{
    return m_busyReads.Read(tables);
}

int CCVThr::ReadTableS(void* owner, int table)
{
    return static_cast<CCVThr*>(owner)->ReadTable(table);
}

// Takes exactly one bit. A combination of bits matches no case and returns -1. The video bits are
// tried first, since they depend on the encoder number: READ_VIDEO << 3 is 8 and leads to encoder
// 3.
int CCVThr::ReadTable(int table)
{
    for (int e = 0; e < ENCODERS; ++e)
        if (table == READ_VIDEO << e) return VidConfigRead(e);
    switch (table) {
    case READ_CAPTURE: return CapConfigRead();
    case READ_RECORDING: return ReadRecProfiles();
    case READ_OVERLAY: return ApplyOSDConfigToDB();
    case READ_IMAGE: return ImageConfigRead();
    case READ_MASK: return ReadPrivacyMask();
    case READ_LIMITS: return RecreateCodecsIfNecessary(nullptr);
    default: return -1;
    }
}

// Encoder 0 is read twice: first into local records, which go to the check of the profile limits,
// then by VidConfigUpdate, which applies them. If the first read fails, neither step runs and the
// settings in force stay. The other encoders go straight to VidConfigUpdate.
int CCVThr::VidConfigRead(int encoder)
{
    if (encoder == 0) {
        VidEncConfig cfg;
        VidEncExtConfig ext;
        memset(&cfg, 0, sizeof(cfg));
        memset(&ext, 0, sizeof(ext));
        const VidEncConfig* last = m_vVidEncConfig.empty() ? nullptr : &m_vVidEncConfig[0];
        if (DBVidConfigRead(0, &cfg, &ext, last) != 0) return VidConfigUnread(0);
        RecreateCodecsIfNecessary(&cfg);
    }
    return VidConfigUpdate(encoder);
}

int CCVThr::ReadRecProfiles()
{
    if (!m_pEncAssist) return -1;
    int rc = m_pEncAssist->InitRecProfiles(&m_nJPEGRec);
    if (rc == 0) return 0;
    // Translated into the busy-read helper's own code, which marks the read as still owed rather
    // than failed.
    if (rc == CEncAssistThr::REC_READ_BUSY) return CBusyReads::READ_BUSY;
    m_logPacer.Log(LOG_LVL_WARNING, "read SDConfig",
                   "Fail to read the recording settings (SDConfig, Event): the recorded profiles stay as they "
                   "were until the next change");
    return -1;
}

int CCVThr::GotCommandS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->GotCommand((MsgInt*)msg);
}

// The command is in the header's flag and its argument in the value. An unknown command is ignored
// and returns 0.
int CCVThr::GotCommand(MsgInt* msg)
{
    switch (msg->hdr.flag) {
    case CMD_ForceIFrame:
        return GotForceIFrame(msg);
    case CMD_ReloadFont:
        CFont::SetFontS(kFontPath);
        return 0;
    case CMD_ForceQP:
        m_codecMgr.SetForceQP(msg->value);
        return 0;
    case CMD_AdjustISP:
        return AdjustISP(msg->value);
    default:
        return 0;
    }
}

int CCVThr::SensorStatusS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->SensorStatus((MsgInt*)msg);
}

int CCVThr::SensorStatus(MsgInt* msg)
{
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        // A value of 5 sets inputs 0 and 2 and clears 1 and 3. Bits above the fourth are not kept
        // here, though the analytics thread below receives the whole word.
        for (int i = 0; i < 4; ++i) m_aSensor[i] = (msg->value >> i) & 1;
    }
    // Called with the status mutex released: the analytics mutex comes first.
    if (CVCAThr::sm_pSelf) CVCAThr::sm_pSelf->SetSensorRelayStatus((uint32_t)msg->value);
    // GetSensor and SetSensorStatus each lock the status mutex for themselves. It is not
    // recursive, so neither may be called while it is held.
    SetSensorStatus((uint8_t)GetSensor());
    return 0;
}

int CCVThr::GetSensor()
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    int bits = 0;
    for (int i = 0; i < 4; ++i)
        if (m_aSensor[i]) bits |= 1 << i;
    return bits;
}

int CCVThr::GotSRMStatusRequestS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->GotSRMStatusRequest(msg);
}

int CCVThr::GotSRMStatusRequest(MsgHeader*)
{
    // Without an analytics thread both words are 0.
    MsgSRMStatus reply;
    // The zeros stand as the answer when no analytics thread exists; the reply is sent in either
    // case.
    memset(&reply, 0, sizeof(reply));
    memcpy(reply.hdr.sender, EP_CAMVIDEO, 4);
    reply.hdr.id = MSG_SRMStatus;
    if (CVCAThr* vca = CVCAThr::sm_pSelf) {
        VCAEventStatus status;
        vca->GetVCAEventStatus(&status);
        reply.srm = (uint32_t)vca->GetSRMStatus();
        reply.vcaStatus = status.status;
        reply.objectCount = status.count;
    }
    return SendTo(EP_WEB, &reply, sizeof(reply));
}

int CCVThr::GotVidStimpackS(void* obj, MsgHeader* msg)
{
    return static_cast<CCVThr*>(obj)->GotVidStimpack((MsgVidStimpack*)msg);
}

int CCVThr::GotVidStimpack(MsgVidStimpack* msg)
{
    if (!msg) return -1;
    int e = msg->encoder;
    // The encoder number comes from the message, so it is checked against the slot count and the
    // active profiles before it selects a codec.
    if (e < 0 || e >= m_codecMgr.GetSlotCount() || !IsActiveProfile(e)) return -1;
    CVidEncode* codec = m_codecMgr.GetCodec(e);
    // The stream service turns the rate into a frame interval: a rate of 0
    // or below would divide by zero there.
    if (!codec || msg->frameRate <= 0) return -1;
    codec->BoostVideo(msg->frameRate, msg->value2, msg->value3, msg->seconds);
    // The same message is passed on unchanged. A failed send shows in the return value, but the
    // encoder has already been boosted by then.
    return SendTo(EP_STREAMER, msg, sizeof(*msg));
}

int CCVThr::SetMotionStatus(uint8_t motion)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    m_pStatusBlock->motion = motion;
    return 0;
}

int CCVThr::SetSensorStatus(uint8_t sensor)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    m_pStatusBlock->sensor = sensor;
    return 0;
}

int CCVThr::SetFeatureState(uint8_t features)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    m_pStatusBlock->features = features;
    return 0;
}

int CCVThr::SetVCAStatus(uint32_t status)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    m_pStatusBlock->vcaStatus = status;
    return 0;
}

int CCVThr::SetRecProfiles(uint32_t mask)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    // Bit p of the mask becomes field p as 0 or 1: a mask of 5 marks profiles 0 and 2.
    for (int p = 0; p < 4; ++p) m_pStatusBlock->recProfile[p] = (mask >> p) & 1;
    return 0;
}

// The count selects a whole row of the table: 3 copies {-1, 0, 1, 2, -1, -1}. A count outside 1 to
// 4 is refused before the table is indexed.
int CCVThr::SetVidThreadIDMapping(int count)
{
    static const int32_t kMap[4][6] = {
        {-1, 0, -1, -1, -1, -1}, {-1, 0, 1, -1, -1, -1}, {-1, 0, 1, 2, -1, -1}, {3, 0, 1, 2, -1, -1}};
    if (count < 1 || count > 4) return -1;
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    memcpy(m_pStatusBlock->threadMap, kMap[count - 1], sizeof(kMap[0]));
    return 0;
}

int CCVThr::SetSVAResult(const QUENDA_SVAResult* result)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!result) return -1;
    if (!m_pStatusBlock) return 0;
    // The segment's own lock is taken inside the status mutex and held for the whole copy. The
    // copy also replaces the object count that ResetOCCount and IncreaseOCCount change.
    m_pStatusShm->Lock(STATUS_SHM_LOCK_NAME);
    memcpy(&m_pStatusBlock->svaResult, result, sizeof(*result));
    m_pStatusShm->Unlock(STATUS_SHM_LOCK_NAME);
    return 0;
}

int CCVThr::ResetOCCount()
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    m_pStatusBlock->svaResult.objectCount = 0;
    return 0;
}

int CCVThr::IncreaseOCCount()
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    if (!m_pStatusBlock) return 0;
    ++m_pStatusBlock->svaResult.objectCount;
    return 0;
}

void CCVThr::RequestReboot(unsigned int code)
{
    SendLogF(LOG_LVL_ERROR, "Reboot system (0x%08X)", code);
    // Holds up the calling thread for five seconds between the log line and the reboot command.
    sleep(5);
    const char* const argv[] = {"reboot", nullptr};
    CSysExec::Spawn(argv);
    CCompressor::EndService(1);
}

// Compares byte 136 of the parameter file with the pivot setting. Equal values return 0 and change
// nothing; a difference is written back and leads to a restart. A file that cannot be opened, is
// shorter than 144 bytes or cannot be written gives -1 without a restart.
int CCVThr::CheckCommonParamFile(int)
{
    int fd = open(CSysPath(kCommonParamFile), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char head[144];
    if (read(fd, head, sizeof(head)) != (ssize_t)sizeof(head)) {
        close(fd);
        return -1;
    }
    bool pivot = GetPivot() != 0;
    if (pivot == (head[136] != 0)) {
        close(fd);
        return 0;
    }
    head[136] = pivot ? 1 : 0;
    // Written at offset 0 explicitly, because the read above has moved the file position to 144.
    bool written = pwrite(fd, head, sizeof(head), 0) == (ssize_t)sizeof(head);
    close(fd);
    if (!written) return -1;
    // The codec core reads the file only at its start: begin again.
    if (RemainISPParamStatusToFile() == 0) {
        CCompressor::EndService(0);
        return 0;
    }
    // Reached when the restart marker could not be created: the whole system is rebooted instead
    // of only the service ending.
    const char* const argv[] = {"reboot", nullptr};
    CSysExec::Spawn(argv);
    return 0;
}

int CCVThr::RequestStopStreaming(int encoder)
{
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_CAMVIDEO, 4);
    msg.hdr.id = MSG_StopStreamer;
    msg.value = encoder;
    if (SendTo(EP_STREAMER, &msg, sizeof(msg)) >= 0) return 0;
    // The insert succeeds only when no repetition is queued for this encoder, so repeated failures
    // do not pile up tasks. Each encoder has its own entry and its own repetition after 10 ms.
    if (m_sStopPending.insert(encoder).second) m_delayQueue.AddTask(RequestStopStreamingS, this, encoder, STOP_RETRY_US);
    return -1;
}

int CCVThr::RequestStopStreamingS(void* obj, TaskArg* arg, const struct timespec*)
{
    CCVThr* self = static_cast<CCVThr*>(obj);
    int encoder = (int)(intptr_t)arg->word[0];
    // Erased before the new attempt: if the entry were still there, another failure would find it,
    // queue nothing, and the repetitions would end.
    self->m_sStopPending.erase(encoder);
    return self->RequestStopStreaming(encoder);
}

// Turns a stored resolution code into a packed size. Codes 4 and 5 depend on the capture mode:
// code 5 is 2048x1536 when the spec entry is set and the mode is not 2, else 1920x1080. Any code
// without a case gives the default size of the encoder.
uint32_t CCVThr::ReMapResValue(int code, int encoder) const
{
    bool fourThree = m_pSpec[4] && m_stCapConfig.CapTureMode != 2;
    switch (code) {
    case 0: return 720u << 16 | 576;
    case 2: return 352u << 16 | 240;
    case 4: return fourThree ? (1280u << 16 | 1024) : (1280u << 16 | 720);
    case 5: return fourThree ? (2048u << 16 | 1536) : (1920u << 16 | 1080);
    default:
        // The snapshot encoder has no default size of its own: the main stream's.
        return m_aDefaultRes[encoder >= 0 && encoder < VIDEO_SLOTS ? encoder : 0];
    }
}

// Both shapes of a size share one code, so the capture mode is not needed here. It is no full
// inverse: 720x576 gives 0, its own code, but so does any size not listed.
int CCVThr::ReverseMapResValue(uint32_t word)
{
    switch (word) {
    case 352u << 16 | 240: return 2;
    case 1280u << 16 | 720:
    case 1280u << 16 | 1024: return 4;
    case 1920u << 16 | 1080:
    case 2048u << 16 | 1536: return 5;
    default: return 0;
    }
}

int CCVThr::IsTripleStreamMode() const
{
    // The comparison includes the terminating NUL, so only the exact text matches and "TRIPLEX"
    // gives 0. The bound keeps it inside the 32-byte field even when that holds no NUL.
    return strncmp(m_stCapExtConfig.Preset, "TRIPLE", sizeof(m_stCapExtConfig.Preset)) == 0 ? 1 : 0;
}

void CCVThr::SendCommand(const char* dest, int command)
{
    MsgHeader msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.sender, EP_CAMVIDEO, 4);
    msg.id = MSG_Command;
    // The command travels in the 16-bit flag of a bare header, so only its low 16 bits arrive. The
    // result of the send is not reported to the caller.
    msg.flag = (uint16_t)command;
    SendTo(dest, &msg, sizeof(msg));
}
