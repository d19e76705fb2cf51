/*
 * Runs the audio input on one message loop. Initialize reads the settings, opens the encoder and
 * binds the endpoint, and DoInitTask then prepares the loop's own database connection and timer. A
 * settings message leads through m_busyReads to ReadSettings, which applies only what differs from
 * m_stConfig. Frame notices point into shared memory, and GotQuendaFrame hands their parts to the
 * audio output, the detector or both. Notices to the stream service that cannot be sent are
 * retried from m_timer. m_mutex covers the values that the audio output's threads read.
 */
#include "AudEncodeThr.h"
#include "AudOutIPCThr.h"
#include "AudOutThr.h"
#include "G711Encode.h"
#include "G726Encode.h"
#include "I2CDev.h"
#include "MonoClock.h"
#include "ProcessSpec.h"
#include "QuendaPhyMemMgmt.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "TextFile.h"
#include "VCAThr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

CAudEncodeThr* CAudEncodeThr::sm_pSelf = nullptr;

namespace {

const char kADStatusFile[] = "/tmp/ADStatus";
const char kCodecChipBus[] = "/dev/i2c-1";
// Capability words of the process: audio input, audio output.
const int kSpecAudioIn = 5;
const int kSpecAudioOut = 6;

// A column as a number; NULL reads as -1.
int ColumnInt(const CSqlite3Wrap& q, int col)
{
    const char* v = q.Cell(0, col);
    return v ? atoi(v) : -1;
}

} // namespace

CAudEncodeThr* CAudEncodeThr::InitInstance()
{
    if (!sm_pSelf) sm_pSelf = new CAudEncodeThr();
    return sm_pSelf;
}

void CAudEncodeThr::DestoryInstance()
{
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

CAudEncodeThr::CAudEncodeThr()
    : m_nMediaType(1), m_pPhyMem(CQuendaPhyMemMgmt::InitInstance()), m_fBypass(0), m_pSpec(CProcessSpec::sm_spec),
      m_fAudioOutBusy(0), m_pEncoder(nullptr), m_nFrameCount(0), m_dLevelSum(0), m_bDetected(0),
      m_nInputChangeNs(CMonoClock::NowNs()),
      m_busyReads(this, &m_timer, ReadSettingsS, this, "[EAu]"), m_logPacer(this)
{
    memset(&m_stConfig, 0, sizeof(m_stConfig));
}

CAudEncodeThr::~CAudEncodeThr()
{
    // The output object goes first: it keeps a pointer to this thread and calls into its settings
    // and mutex, which must still exist while it is taken down.
    CAudOutIPCThr::DestoryInstance();
    delete m_pEncoder;
    if (sm_pSelf == this) sm_pSelf = nullptr;
}

int CAudEncodeThr::Initialize(const char* id)
{
    // The settings come first because CreateCodec picks the encoder by their codec. A failed read
    // ends the start before a handler is registered, whereas a failed CreateCodec does not stop
    // it.
    if (DBConfigRead(&m_stConfig) != 0) {
        SendLog(LOG_LVL_WARNING, "Fail to read the audio settings");
        return -1;
    }
    CreateCodec(0);
    RegMsgHandler(MSG_ConfigUpdate, ConfigUpdateS);
    RegMsgHandler(MSG_SubStreamSpec, GotSubStreamSpecRequestS);
    RegMsgHandler(MSG_QuendaFrame, GotQuendaFrameS);
    if (m_pSpec[kSpecAudioOut]) {
        RegMsgHandler(MSG_RequestAudioBypass, GotBypassRequestS);
        RegMsgHandler(MSG_Command, GotCommandS);
        CAudOutIPCThr* out = CAudOutIPCThr::InitInstance();
        if (out->Initialize(EP_AUDIOOUT) == 0) out->StartThread(1);
    }
    if (InitMsgSvr(id, 0) != 0) {
        SendLog(LOG_LVL_WARNING, "Fail to bind EAu");
        return -1;
    }
    AddListener();
    SendLog(LOG_LVL_INFO, "Init Completed");
    return 0;
}

int CAudEncodeThr::DoInitTask()
{
    // From here on the thread takes frame notices: its reads never wait for
    // a database another process holds (ConfigUpdate reads again later).
    CloseDB();
    CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &m_pDB, CSqlite3::BUSY_FAIL);
    SendLivenessS(this, nullptr, nullptr);
    if (m_pEncoder) m_pEncoder->FlushOldFrames();
    SetAudInType();
    return 0;
}

int CAudEncodeThr::DoOwnTasks()
{
    int waitUs = -1;
    // The loop rests only after a pass without a timer task and without a message. With no socket
    // nothing can arrive, so the receive result is not asked to decide.
    if (m_timer.HandleTasks(&waitUs) == 0 && (IsNothingReceived() || GetSocket() < 0))
        m_timer.Rest(GetSocket(), waitUs, IDLE_CAP_MS);
    return 0;
}

int CAudEncodeThr::StopThread()
{
    ExitLoop();
    return 0;
}

void CAudEncodeThr::ExitLoop()
{
    // The loop is told to end before it is woken. The other way round, the thread could wake, see
    // no reason to end and rest again.
    CBasicMsgThr::ExitLoop();
    m_timer.Wake();
}

int CAudEncodeThr::SendLivenessS(void* obj, TaskArg*, const struct timespec*)
{
    CAudEncodeThr* self = static_cast<CAudEncodeThr*>(obj);
    self->SendLiveness(0);
    // The task queues itself again, so the single call in DoInitTask keeps the notice going every
    // 5 seconds.
    self->m_timer.AddTask(SendLivenessS, self, 0, LIVENESS_US);
    return 0;
}

// ---- settings ----

int CAudEncodeThr::DBConfigRead(AudEncConfig* cfg)
{
    if (!m_pDB) return -1;
    CSqlite3Wrap q;
    // The join puts the input row (Type 0) and the output row (Type 1) into one result row. If
    // either is absent there is no row at all, and the read fails.
    q.SetSQL("select ai.Enable, ai.Codec, ao.Enable, ai.Mic from Audio ai, Audio ao where ai.Type = 0 AND ao.Type = 1");
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) return -1;
    cfg->AudioInEnable = m_pSpec[kSpecAudioIn] ? ColumnInt(q, 0) : 0;
    if (q.Cell(0, 1)) {
        int codec = atoi(q.Cell(0, 1));
        // The codec kept is the one the caller left in cfg. ReadSettings presets the running
        // codec, while Initialize passes a cleared record, which means 0, u-law.
        if (codec >= AUD_CODEC_ULAW && codec <= AUD_CODEC_G726_32) cfg->Codec = codec;
        else SendLogF(LOG_LVL_WARNING, "Audio codec %d is none of 0..3: codec %d kept", codec, cfg->Codec);
    }
    cfg->AudioOutEnable = m_pSpec[kSpecAudioOut] ? ColumnInt(q, 2) : 0;
    cfg->Mic = ColumnInt(q, 3);

    CSqlite3Wrap d;
    d.SetSQL("select Enable, MinSensitivity, MaxSensitivity from AudioDetect");
    if (d.GetTable(m_pDB) != 0 || d.Rows() < 1) return -1;
    cfg->DetectEnable = m_pSpec[kSpecAudioIn] ? ColumnInt(d, 0) : 0;
    int minimum = ColumnInt(d, 1);
    // NULL, zero and negative values all become 1. CheckAudioDetect gives a quiet stretch the
    // value 0, so a minimum of 1 keeps silence from counting as a detection.
    cfg->MinSensitivity = d.Cell(0, 1) && minimum > 0 ? minimum : 1;
    if (d.Cell(0, 1) && minimum <= 0)
        m_logPacer.Log(LOG_LVL_WARNING, "MinSensitivity", "AudioDetect MinSensitivity %d is below 1: 1 used", minimum);
    cfg->MaxSensitivity = ColumnInt(d, 2);
    return 0;
}

void CAudEncodeThr::TakeSettings(const AudEncConfig& cfg)
{
    // Only writes need the lock on this thread, because the loop that changes the record is also
    // the one that reads it elsewhere. The audio output's threads read it under the same mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stConfig = cfg;
}

int CAudEncodeThr::ConfigUpdate()
{
    return m_busyReads.Read(1);
}

int CAudEncodeThr::ReadSettingsS(void* owner, int)
{
    return static_cast<CAudEncodeThr*>(owner)->ReadSettings();
}

int CAudEncodeThr::ReadSettings()
{
    AudEncConfig cfg;
    memset(&cfg, 0, sizeof(cfg));
    // A codec number outside 0..3 keeps the running codec.
    cfg.Codec = m_stConfig.Codec;
    if (DBConfigRead(&cfg) != 0) {
        // A busy database returns before anything is compared or stored, so the later read still
        // finds every difference from the running settings.
        if (CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
        SendLog(LOG_LVL_WARNING, "Fail to read the audio settings: nothing changed");
        return -1;
    }
    // TakeSettings overwrites m_stConfig below, so the later comparisons need this copy of the
    // former values.
    const AudEncConfig old = m_stConfig;
    bool enables = cfg.AudioInEnable != old.AudioInEnable || cfg.AudioOutEnable != old.AudioOutEnable;
    bool detection = cfg.DetectEnable != old.DetectEnable || cfg.MinSensitivity != old.MinSensitivity ||
                     cfg.MaxSensitivity != old.MaxSensitivity;
    bool input = cfg.Mic != old.Mic;
    bool changed = false;
    // With detection off, GotQuendaFrame no longer calls CheckAudioDetect, so a standing detection
    // would never be withdrawn. It is cleared here instead.
    if (detection && cfg.DetectEnable == 0) ResetAudioDetectHistory();
    if (enables || detection || input) {
        TakeSettings(cfg);
        changed = true;
        if (enables) {
            SendAudioConfigChanged(EP_ENCODER);
            SendAudioConfigChanged(EP_RECORDER);
        }
    }
    if (cfg.Codec != old.Codec) {
        TakeSettings(cfg);
        changed = true;
        CreateCodec(1);
    }
    // This follows CreateCodec on purpose of order: both requests use encoder -1, and if neither
    // can be sent, the retry carries the flag given last. Turning the input off together with a
    // codec change thus leaves 0x100 pending, not 0.
    if (enables) RequestStopStreaming(-1, cfg.AudioInEnable ? 0 : 0x100);
    if (input) {
        SetAudInType();
        // Switching the input restarts the pause in which CheckAudioDetect ignores frames, so the
        // first 5 seconds after the switch cannot raise a detection.
        m_nInputChangeNs = CMonoClock::NowNs();
    }
    if (changed) SendLog(LOG_LVL_PROGRESS, "Configuration updated (Audio)");
    return 0;
}

int CAudEncodeThr::ConfigUpdateS(void* obj, MsgHeader*)
{
    return static_cast<CAudEncodeThr*>(obj)->ConfigUpdate();
}

int CAudEncodeThr::SendAudioConfigChanged(const char* dest)
{
    MsgHeader msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.sender, EP_AUDIOIN, 4);
    msg.id = MSG_AudioConfigChanged;
    return SendTo(dest, &msg, sizeof(msg)) >= 0 ? 0 : -1;
}

// ---- encoder and input ----

int CAudEncodeThr::CreateCodec(int notify)
{
    // The old encoder is deleted, and its handle closed, before the next one opens. The pointer is
    // cleared as well, because an unknown codec leaves without a new encoder.
    delete m_pEncoder;
    m_pEncoder = nullptr;
    switch (m_stConfig.Codec) {
    case AUD_CODEC_ULAW:
    case AUD_CODEC_ALAW:
        m_pEncoder = new CG711Encode();
        break;
    case AUD_CODEC_G726_24:
    case AUD_CODEC_G726_32:
        m_pEncoder = new CG726Encode();
        break;
    default:
        return -1;
    }
    // CAudEncode keeps this pointer and does not copy the record, so m_stConfig has to outlive the
    // encoder. The call also fails while the video thread does not run encoder 0. Either failure
    // below returns before the stream service is told of a change.
    if (m_pEncoder->InitEncoder(0, &m_stConfig) != 0) return -1;
    if (m_pEncoder->CreateCodec() != 0) return -1;
    if (notify) RequestStopStreaming(-1, 0);
    return 0;
}

int CAudEncodeThr::SetAudInType()
{
    return ControlAudioCodecRegister(1, INPUT_REGISTER, m_stConfig.Mic ? INPUT_MIC : 0);
}

int CAudEncodeThr::ControlAudioCodecRegister(int write, uint8_t reg, uint8_t value)
{
    int fd = I2CDev_Open(kCodecChipBus, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    // I2C_SLAVE sets the chip address for the plain write below. The I2C_RDWR transfer does not
    // depend on it, since each of its messages carries the address itself.
    if (I2CDev_Ioctl(fd, I2C_SLAVE, (void*)(intptr_t)CODEC_CHIP) < 0) {
        I2CDev_Close(fd);
        return -1;
    }
    if (write) {
        uint8_t bytes[2] = {reg, value};
        if (I2CDev_Write(fd, bytes, 2) != 2) {
            I2CDev_Close(fd);
            return -1;
        }
    }
    uint8_t readBack = 0;
    // Reading a register takes two messages in one transfer: the first writes the register number,
    // the second reads the byte. After a write this also makes the result depend on the chip still
    // answering.
    struct i2c_msg msgs[2] = {{CODEC_CHIP, 0, 1, &reg}, {CODEC_CHIP, I2C_M_RD, 1, &readBack}};
    struct i2c_rdwr_ioctl_data transfer = {msgs, 2};
    int rc = I2CDev_Ioctl(fd, I2C_RDWR, &transfer) < 0 ? -1 : 0;
    I2CDev_Close(fd);
    return rc;
}

// ---- stream service ----

int CAudEncodeThr::SendSubStreamSpec(int encoder)
{
    MsgSubStreamSpec msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_AUDIOIN, 4);
    msg.hdr.id = MSG_SubStreamSpec;
    msg.hdr.flag = (uint16_t)(m_nMediaType << 4);
    msg.encoder = encoder;
    msg.codec = m_stConfig.Codec;
    msg.interval = SPEC_INTERVAL_US;
    // On a failed send, the insert succeeds only if no retry is waiting for this encoder. Several
    // failed requests for encoder 2 therefore share one timer task.
    if (SendTo(EP_STREAMER, &msg, sizeof(msg)) >= 0) return 0;
    // An id outside the video encoders is answered once, never repeated.
    if (encoder >= 0 && encoder < VIDEO_ENCODERS && m_sSpecPending.insert(encoder).second)
        m_timer.AddTask(SendSubStreamSpecS, this, encoder, SPEC_RETRY_US);
    return -1;
}

int CAudEncodeThr::SendSubStreamSpecS(void* obj, TaskArg* arg, const struct timespec*)
{
    CAudEncodeThr* self = static_cast<CAudEncodeThr*>(obj);
    int encoder = (int)(intptr_t)arg->word[0];
    // The entry is removed before sending. If it stayed, another failure could not insert it
    // again, and the retries would end.
    self->m_sSpecPending.erase(encoder);
    return self->SendSubStreamSpec(encoder);
}

int CAudEncodeThr::GotSubStreamSpecRequest(MsgInt* msg)
{
    return SendSubStreamSpec(msg->value);
}

int CAudEncodeThr::GotSubStreamSpecRequestS(void* obj, MsgHeader* msg)
{
    return static_cast<CAudEncodeThr*>(obj)->GotSubStreamSpecRequest((MsgInt*)msg);
}

int CAudEncodeThr::RequestStopStreaming(int encoder, uint16_t flag)
{
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_AUDIOIN, 4);
    msg.hdr.id = MSG_StopStreamer;
    msg.hdr.flag = flag;
    msg.value = encoder;
    // A failed request always updates the stored flag but adds a timer task only if none is
    // waiting. If flag 0 waits for encoder -1 and 0x100 then fails too, the one task sends 0x100.
    if (SendTo(EP_STREAMER, &msg, sizeof(msg)) >= 0) return 0;
    // One retry chain per encoder, sending the newest request.
    bool first = m_mStopPending.find(encoder) == m_mStopPending.end();
    m_mStopPending[encoder] = flag;
    if (first) m_timer.AddTask(RequestStopStreamingS, this, encoder, STOP_RETRY_US);
    return -1;
}

int CAudEncodeThr::RequestStopStreamingS(void* obj, TaskArg* arg, const struct timespec*)
{
    CAudEncodeThr* self = static_cast<CAudEncodeThr*>(obj);
    int encoder = (int)(intptr_t)arg->word[0];
    auto it = self->m_mStopPending.find(encoder);
    if (it == self->m_mStopPending.end()) return 0;
    uint16_t flag = it->second;
    // The flag is copied out and the entry removed before the resend, so that a new failure counts
    // as the first again and queues the next try.
    self->m_mStopPending.erase(it);
    return self->RequestStopStreaming(encoder, flag);
}

// ---- frame notices, bypass, two-way audio ----

int CAudEncodeThr::GotQuendaFrame(MsgQuendaBuf* msg)
{
    if (!m_fBypass && !m_stConfig.DetectEnable) return -1;
    // A notice whose codec differs from the current one, such as one still queued from before a
    // codec change, is dropped, because its bytes no longer match the settings.
    if (!m_pPhyMem || !m_pPhyMem->GetBase() || msg->type != 1 || msg->codec != m_stConfig.Codec) return -1;
    CAudOutIPCThr* out = m_fBypass ? CAudOutIPCThr::InitInstance() : nullptr;
    // The count comes from the message, so it is capped at the size of the part arrays before it
    // serves as an index.
    int parts = msg->partCount < QUENDA_AUDIO_PARTS ? msg->partCount : QUENDA_AUDIO_PARTS;
    for (int i = 0; i < parts; ++i) {
        uint32_t length = msg->partLength[i];
        const uint8_t* part = (const uint8_t*)m_pPhyMem->GetUsrPtr(msg->region, msg->u.partOffset[i], length);
        if (!part) continue;
        if (out) {
            MsgAudioOutData data;
            memcpy(data.hdr.sender, EP_AUDIOIN, 4);
            data.hdr.id = MSG_AudioOutData;
            // The 16-bit flag carries the length and is capped so it cannot wrap: 70000 becomes
            // 65535, not 4464. Only n bytes are copied, and GetAudioOutData refuses the record if
            // the flag says more than that.
            data.hdr.flag = (uint16_t)(length > 0xFFFF ? 0xFFFF : length);
            uint32_t n = length < sizeof(data.data) ? length : (uint32_t)sizeof(data.data);
            memcpy(data.data, part, n);
            out->GetAudioOutData(&data, (int)(offsetof(MsgAudioOutData, data) + n));
        }
        if (m_stConfig.DetectEnable) CheckAudioDetect(msg->codec, part, (int)length);
    }
    return 0;
}

int CAudEncodeThr::GotQuendaFrameS(void* obj, MsgHeader* msg)
{
    return static_cast<CAudEncodeThr*>(obj)->GotQuendaFrame((MsgQuendaBuf*)msg);
}

int CAudEncodeThr::GotBypassRequest(MsgInt* msg)
{
    m_fBypass = msg->value != 0;
    // Creating the output object also creates the playback thread object, which the next line
    // looks up. The bypass is stored as 0 or 1, but the player receives the mode number as sent.
    CAudOutIPCThr::InitInstance();
    if (CAudOutThr::sm_pSelf) CAudOutThr::sm_pSelf->SetLoopBackMode(msg->value);
    return 0;
}

int CAudEncodeThr::GotBypassRequestS(void* obj, MsgHeader* msg)
{
    return static_cast<CAudEncodeThr*>(obj)->GotBypassRequest((MsgInt*)msg);
}

int CAudEncodeThr::GotCommand(MsgInt* msg)
{
    // Two-way audio switches to A-law in memory only. The next settings read that finds another
    // codec in the table changes back to it, while CMD_BiAudioOff ends just the bypass.
    if (msg->hdr.flag == CMD_BiAudioOn) {
        int old = m_stConfig.Codec;
        AudEncConfig cfg = m_stConfig;
        cfg.Codec = AUD_CODEC_ALAW;
        TakeSettings(cfg);
        m_fBypass = 1;
        // The stream service learns of a changed codec as after any codec change.
        return CreateCodec(old != AUD_CODEC_ALAW);
    }
    if (msg->hdr.flag == CMD_BiAudioOff) m_fBypass = 0;
    return 0;
}

int CAudEncodeThr::GotCommandS(void* obj, MsgHeader* msg)
{
    return static_cast<CAudEncodeThr*>(obj)->GotCommand((MsgInt*)msg);
}

// ---- audio output status ----

void CAudEncodeThr::SetAudioOutBusy(int flag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fAudioOutBusy = flag;
}

void CAudEncodeThr::GetAudioOutStatus(MsgAudioOutStatus* status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    status->enabled = m_stConfig.AudioOutEnable;
    status->busy = m_fAudioOutBusy;
}

bool CAudEncodeThr::IsAudioOutEnabled()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stConfig.AudioOutEnable != 0;
}

// ---- audio detection ----

int CAudEncodeThr::CheckAudioDetect(int codec, const uint8_t* data, int length)
{
    if (length <= 0) return -1;
    // The difference is in nanoseconds, and dividing by 1000000 gives the milliseconds that
    // DETECT_PAUSE_MS uses. The constructor sets the time too, so the pause also applies after a
    // start.
    if ((CMonoClock::NowNs() - m_nInputChangeNs) / 1000000 < DETECT_PAUSE_MS) return -1;
    SelectCodec(codec);

    // 20 log10(|s| / 7.943282) over the non-zero samples of the whole part.
    double sum = 0;
    long count = 0;
    DecodeAll(data, length, [&](const int16_t* pcm, int n) {
        for (int i = 0; i < n; ++i) {
            if (pcm[i] == 0) continue;
            ++count;
            sum += 20.0 * std::log10(std::abs((int)pcm[i]) / 7.943282);
        }
    });
    // A sample of 32767 gives about 72.309, so the level is a percentage of full scale: samples of
    // size 7943 average 60, which makes about 83. The test for a zero sum avoids dividing by a
    // zero count when all samples are silent.
    double level = sum != 0 ? (sum * 100.0 / (double)count) / 72.309 : 0;
    ++m_nFrameCount;
    m_dLevelSum += level;
    if (m_nFrameCount >= DETECT_PARTS) {
        double average = m_dLevelSum != 0 ? m_dLevelSum / m_nFrameCount : 0;
        double floor = m_stConfig.Mic ? 33.0 : 15.0;
        // An average of 83 becomes 50 for the microphone and 68 for the line input. Comparing
        // first matters because a negative difference must not be converted to an unsigned number.
        uint32_t value = average >= floor ? (uint32_t)(average - floor) : 0;
        m_dHistory.push_back(value);
        m_nFrameCount = 0;
        m_dLevelSum = 0;
        // The unsigned comparison turns a maximum of -1 into the largest 32-bit value, which is
        // how it means no upper limit.
        m_bDetected = (uint32_t)m_stConfig.MinSensitivity <= value && value <= (uint32_t)m_stConfig.MaxSensitivity;
        UpdateDecibelData(1);
    }
    // The result changes once in 25 parts but is reported with each part, so a standing detection
    // sends event 19 again for each one.
    if (CVCAThr* vca = CVCAThr::sm_pSelf) {
        vca->SetAudioDetect(m_bDetected);
        if (m_bDetected == 1) vca->SendVAEvent(19);
    }
    return 0;
}

int CAudEncodeThr::UpdateDecibelData(int mode)
{
    if (m_dHistory.empty()) return -1;
    if (mode == 1 && !m_stConfig.DetectEnable) return -1;
    // The text starts with the detection state, followed in mode 1 by the values, newest first: a
    // detection with 50 after 12 reads "1/50/12/". Mode 0 writes the state alone and then empties
    // the history.
    std::string text = std::to_string(m_bDetected) + "/";
    if (mode == 1)
        for (auto it = m_dHistory.rbegin(); it != m_dHistory.rend(); ++it) text += std::to_string(*it) + "/";
    // Replaced in one step, so the web front end never reads a part of it.
    int rc = CTextFile::Replace(kADStatusFile, text, 0644, false);
    // The history stays bounded whether or not the file could be written.
    size_t keep = mode == 1 ? DETECT_HISTORY : 0;
    while (m_dHistory.size() > keep) m_dHistory.pop_front();
    return rc;
}

int CAudEncodeThr::ResetAudioDetectHistory()
{
    if (CVCAThr::sm_pSelf) CVCAThr::sm_pSelf->SetAudioDetect(0);
    // The state is cleared before UpdateDecibelData writes it, so the file shows "0/". With an
    // empty history that call returns early and leaves the file alone.
    m_bDetected = 0;
    m_nFrameCount = 0;
    m_dLevelSum = 0;
    UpdateDecibelData(0);
    return 0;
}
