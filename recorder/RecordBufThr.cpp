#include "RecordBufThr.h"

#include "MonoClock.h"
#include "QuendaCustomShm.h"
#include "QuendaPhyMemMgmt.h"
#include "RecParse.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "TimeZone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char kOwnDBPath[] = "/usr/local/orvix/vuzedi.db";
const char kZoneInfo[] = "/usr/share/zoneinfo/";

int ToInt(const char* text, int def)
{
    if (!text) return def;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return end == text ? def : (int)v;
}

int MapKind(int requestKind)
{
    switch (requestKind) {
    case 1: return REC_EVENT_KIND1;
    case 2: return REC_EVENT_KIND2;
    case 4:
    case 8: return REC_EVENT_KIND4;
    default: return 0;
    }
}

} // namespace

CRecordBufThr::CRecordBufThr()
    : m_pOwner(nullptr), m_pOwnDB(nullptr), m_pLoopDB(nullptr), m_pWindow(nullptr), m_pJpegShm(nullptr),
      m_pStatusShm(nullptr), m_fInitComplete(0), m_uNoticesDropped(0), m_uFaultsLogged(0),
      m_busyReads(this, &m_delayQueue, ReadTableS, this, "[RecBuf]"), m_fSDConfigChanged(false), m_fStillRequested(0)
{
    m_nPollTimeout = 100;
    // The framework's connection serves only this loop's reads: it never waits.
    if (m_pDB) sqlite3_busy_handler(m_pDB, nullptr, nullptr);
    m_pWindow = CQuendaPhyMemMgmt::InitInstance();
    for (int p = 0; p < REC_PROFILES; ++p) {
        m_apStreams[p] = new CRecDataStream(m_pWindow);
        m_aBaseReasons[p] = 0;
        m_aRecordFlags[p] = 0;
        m_aJpegSecond[0][p] = m_aJpegSecond[1][p] = -1;
    }
    memset(&m_stCurConfig, 0, sizeof(m_stCurConfig));
    memset(&m_stPrevConfig, 0, sizeof(m_stPrevConfig));
    memset(m_aWeeklySchedule, 0, sizeof(m_aWeeklySchedule));
    memset(&m_stStillReply, 0, sizeof(m_stStillReply));
    memset(m_aClipReply, 0, sizeof(m_aClipReply));
    memset(m_szTimeZone, 0, sizeof(m_szTimeZone));
}

CRecordBufThr::~CRecordBufThr()
{
    if (m_pOwnDB) sqlite3_close(m_pOwnDB);
    if (m_pLoopDB) sqlite3_close(m_pLoopDB);
    for (CRecDataStream*& s : m_apStreams) {
        delete s;
        s = nullptr;
    }
    delete m_pJpegShm;
    delete m_pStatusShm;
}

int CRecordBufThr::Open()
{
    if (CSqlite3::OpenDB(kOwnDBPath, &m_pOwnDB) != 0 ||
        CSqlite3::OpenDB(kOwnDBPath, &m_pLoopDB, CSqlite3::BUSY_FAIL) != 0)
        return -1;
    ReadTables(TABLE_SDCONFIG);
    m_pJpegShm = new CQuendaCustomShm();
    m_pStatusShm = new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE);
    return 0;
}

int CRecordBufThr::Initialize(const char* id, int mode)
{
    (void)mode;
    ReadTables(TABLE_PROFILES);
    RegMsgHandler(MSG_ConfigUpdate, ConfigUpdateS);
    RegMsgHandler(MSG_EventRecordRequest, EventRecordRequestS);
    RegMsgHandler(MSG_Reserved2002, Reserved2002S);
    RegMsgHandler(MSG_QuendaFrame, FrameArrivedS);
    RegMsgHandler(MSG_JPEGFrame, JPEGFrameArrivedS);
    RegMsgHandler(MSG_FTPFileRequest, FTPFileRequestS);
    RegMsgHandler(MSG_JPEGFileRequest, JPEGFileRequestS);
    RegMsgHandler(MSG_GBTCommand, HandleGBTCommandS);
    int rc = InitMsgSvr(id, 1);
    if (rc != 0) return rc;
    AddListener();
    SendLog(LOG_LVL_INFO, "[RecBuf] Init Completed");
    return 0;
}

int CRecordBufThr::DoInitTask()
{
    SendLiveness(0);
    m_fInitComplete = 1;
    return 0;
}

int CRecordBufThr::DoOwnTasks()
{
    m_delayQueue.HandleTasks();
    return 0;
}

int CRecordBufThr::ReadTableS(void* owner, int table)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(owner);
    if (table == TABLE_PROFILES) return self->LoadRecordProfiles();
    SDConfigRecord prev;
    self->GetConfig(&prev);
    const int rc = self->LoadSDCardTable();
    if (rc == READ_BUSY || !self->m_fSDConfigChanged) return rc;
    self->m_fSDConfigChanged = false;
    if (rc == 0) self->ApplySDConfigChange(prev);
    MsgHeader notice;
    memset(&notice, 0, sizeof(notice));
    memcpy(notice.sender, EP_RECBUFFER, 4);
    notice.id = MSG_ConfigUpdate;
    notice.flag = CFG_EventRecord;
    if (self->SendTo(EP_EVENT, &notice, sizeof(notice)) < 0)
        self->SendLog(LOG_LVL_WARNING, "Sending SD Config change notification to Herald failed !!");
    return rc;
}

void CRecordBufThr::ApplySDConfigChange(const SDConfigRecord& prev)
{
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        m_stPrevConfig = prev;
    }
    if (!m_pOwner) return;
    SDConfigRecord cur;
    GetConfig(&cur);
    m_pOwner->ApplyStorageConfig();
    if (cur.RecordingType != prev.RecordingType || cur.SDRecording != prev.SDRecording)
        m_pOwner->ResetRecordingAfterWindow(prev.VideoEncoderID);
}

int64_t CRecordBufThr::MonoSecond() const
{
    struct timespec now;
    CMonoClock::Now(&now);
    return now.tv_sec;
}

// ---- settings ----

int CRecordBufThr::BaseReasonOf(int recordingType)
{
    return recordingType == 1 ? REC_CONTINUOUS : recordingType == 2 ? REC_TIMETABLE : 0;
}

void CRecordBufThr::SetBaseReason(int profile, int bit, bool on)
{
    if (profile < 0 || profile >= REC_PROFILES || !bit) return;
    if (on) m_aBaseReasons[profile] |= bit;
    else m_aBaseReasons[profile] &= ~bit;
}

int CRecordBufThr::LoadSDCardTable()
{
    CSqlite3Wrap q;
    q.SetSQL("select * from SDConfig");
    if (!m_pLoopDB || q.GetTable(m_pLoopDB) != 0 || q.Rows() < 1 || q.Cols() < 10) {
        if (CSqlite3::Busy(m_pLoopDB)) return READ_BUSY;
        SendLog(LOG_LVL_WARNING, "DB access failed (SDConfig Table)");
        return -1;
    }
    SDConfigRecord c;
    memset(&c, 0, sizeof(c));
    c.VideoEncoderID = ToInt(q.Cell(0, 0), 0);
    c.RecordingType = ToInt(q.Cell(0, 1), 0);
    snprintf(c.TimeTable, sizeof(c.TimeTable), "%s", q.Cell(0, 2) ? q.Cell(0, 2) : "");
    c.NetworkFailureRecording = ToInt(q.Cell(0, 3), 0);
    snprintf(c.RecordingServerAddress, 46, "%s", q.Cell(0, 4) ? q.Cell(0, 4) : "");
    c.OverWrite = ToInt(q.Cell(0, 5), 0);
    c.FileFormat = ToInt(q.Cell(0, 6), 0);
    c.SDRecording = ToInt(q.Cell(0, 7), 0);
    c.FTPServerID = ToInt(q.Cell(0, 8), -1);
    c.FTPInterval = ToInt(q.Cell(0, 9), 0);
    printf("[RecBuf] SDConfig: encoder %d, type %d, overwrite %d, format %d, card %d, server %d, interval %d\n",
           c.VideoEncoderID, c.RecordingType, c.OverWrite, c.FileFormat, c.SDRecording, c.FTPServerID,
           c.FTPInterval);

    SDConfigRecord old;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        old = m_stCurConfig;
        m_stCurConfig = c;
        memset(m_aWeeklySchedule, 0, sizeof(m_aWeeklySchedule));
        size_t len = strlen(c.TimeTable);
        for (int d = 0; d < 7; ++d)
            if ((size_t)(48 * d) < len) {
                // A day is the next 48 half-hour marks of the table.
                const size_t n = strnlen(c.TimeTable + 48 * d, 48);
                memcpy(m_aWeeklySchedule[d], c.TimeTable + 48 * d, n);
                m_aWeeklySchedule[d][n] = '\0';
            }
    }
    if (m_fInitComplete) {
        if (c.RecordingType != old.RecordingType)
            for (int p = 0; p < REC_PROFILES; ++p) SetBaseReason(p, BaseReasonOf(old.RecordingType), false);
        if (c.VideoEncoderID != old.VideoEncoderID) SetBaseReason(old.VideoEncoderID, BaseReasonOf(c.RecordingType), false);
        if (c.FTPInterval != old.FTPInterval && m_pOwner) m_pOwner->ResetLastTimerEvent();
    }
    // The time-table reason follows the clock (FrameArrived); continuous holds from now on.
    if (c.RecordingType == 1) SetBaseReason(c.VideoEncoderID, REC_CONTINUOUS, true);
    return 0;
}

int CRecordBufThr::LoadRecordProfiles()
{
    uint8_t flags[REC_PROFILES] = {0, 0, 0, 0};
    static const struct {
        const char* sql;
        uint8_t bit;
    } kQueries[] = {
        {"select VideoEncoderID from SDConfig", FLAG_SDCONFIG},
        {"select VideoEncoderID from Event where SDRecording = 1 or FTPServerID != -1;", FLAG_EVENT},
    };
    for (const auto& k : kQueries) {
        CSqlite3Wrap q;
        q.SetSQL("%s", k.sql);
        if (!m_pDB || q.GetTable(m_pDB) != 0) {
            // The flags stay as they were: half a read would stop recordings.
            if (CSqlite3::Busy(m_pDB)) return READ_BUSY;
            SendLog(LOG_LVL_WARNING, "[RecBuf] DB access failed (record profiles)");
            return -1;
        }
        for (int r = 0; r < q.Rows(); ++r) {
            int id = ToInt(q.Cell(r, 0), -1);
            if (id < 0 || id >= REC_PROFILES) break;
            flags[id] |= k.bit;
        }
    }
    std::lock_guard<std::mutex> lock(m_flagsMutex);
    memcpy(m_aRecordFlags, flags, sizeof(flags));
    return 0;
}

int CRecordBufThr::LoadFTPFileConfig(std::string* prefix, int* mode)
{
    CSqlite3Wrap q;
    q.SetSQL("select * from FTPFileConfig");
    if (!m_pOwnDB || q.GetTable(m_pOwnDB) != 0 || q.Rows() < 1 || q.Cols() < 2 || !q.Cell(0, 1)) {
        SendLog(LOG_LVL_WARNING, "DB access failed (FTPFileConfig Table)");
        return -1;
    }
    *prefix = q.Cell(0, 0) ? q.Cell(0, 0) : "";
    if (prefix->size() > 127) prefix->resize(127);
    *mode = ToInt(q.Cell(0, 1), 0);
    return 0;
}

void CRecordBufThr::GetConfig(SDConfigRecord* out)
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    *out = m_stCurConfig;
}

int CRecordBufThr::IsScheduledNow(time_t t)
{
    struct tm lt;
    {
        std::lock_guard<std::mutex> lock(CTimeZone::Lock());
        localtime_r(&t, &lt);
    }
    int slot = (lt.tm_hour * 60 + lt.tm_min) / 30;
    std::lock_guard<std::mutex> lock(m_configMutex);
    return m_aWeeklySchedule[lt.tm_wday][slot] == '1' ? 1 : 0;
}

uint8_t CRecordBufThr::GetRecordFlags(int profile)
{
    if (profile < 0 || profile >= REC_PROFILES) return 0;
    std::lock_guard<std::mutex> lock(m_flagsMutex);
    return m_aRecordFlags[profile];
}

int CRecordBufThr::SetTimeZone(const char* name)
{
    // Only a zone file under the zone folder is ever taken.
    std::string file = std::string(kZoneInfo) + name;
    struct stat st;
    if (!CTimeZone::IsZoneName(name) || stat(CSysPath(file.c_str()), &st) != 0 || !S_ISREG(st.st_mode)) {
        SendLogF(LOG_LVL_WARNING, "[RecBuf] Unknown time zone ignored");
        return -1;
    }
    if (CTimeZone::SetZone(name) != 0) return -1;
    snprintf(m_szTimeZone, sizeof(m_szTimeZone), "%s", name);
    return 0;
}

// ---- handlers ----

int CRecordBufThr::ConfigUpdateS(void* obj, MsgHeader* msg)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(obj);
    return self->ConfigUpdate(msg, self->GetMsgLen());
}

int CRecordBufThr::ConfigUpdate(MsgHeader* msg, int len)
{
    switch (msg->flag) {
    case CFG_EventRecord:
        ReadTables(TABLE_PROFILES);
        break;
    case CFG_SDConfig:
        m_fSDConfigChanged = true;
        ReadTables(TABLE_PROFILES | TABLE_SDCONFIG);
        break;
    case CFG_Time: {
        char zone[REC_ZONE_NAME_MAX + 1];
        int rc = CRecParse::ParseZoneText(msg, len, zone);
        if (rc == -2) SendLog(LOG_LVL_WARNING, "[RecBuf] Invalid time zone name ignored");
        if (rc == 0 && strcmp(zone, m_szTimeZone) != 0) SetTimeZone(zone);
        break;
    }
    default:
        break;
    }
    return 0;
}

int CRecordBufThr::Reserved2002S(void* obj, MsgHeader* msg)
{
    (void)obj;
    (void)msg;
    return -1;
}

int CRecordBufThr::EventRecordRequestS(void* obj, MsgHeader* msg)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(obj);
    return self->EventRecordRequest(msg, self->GetMsgLen());
}

int CRecordBufThr::EventRecordRequest(MsgHeader* msg, int len)
{
    MsgRecordRequest req;
    if (CRecParse::ParseRecordRequest(msg, len, &req) != 0) return 0;
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    int64_t t = CRecParse::EventMonoSecond(MonoSecond(), wall.tv_sec, req.eventTime);
    if (req.kind == 64) {
        SDConfigRecord c;
        GetConfig(&c);
        int p = c.VideoEncoderID;
        if (p < 0 || p >= REC_PROFILES) return 0;
        bool has;
        {
            std::lock_guard<std::mutex> lock(m_windowMutex);
            has = false;
            for (const RecordWindow& w : m_aWindows[GROUP_CARD][p])
                if (w.kind == REC_MANUAL) has = true;
        }
        if (msg->flag >> 8) {
            if (!has) AddWindow(GROUP_CARD, p, REC_MANUAL, t, t);
        } else if (has) {
            if ((GetRecordReasons(GROUP_CARD, p) & REC_MANUAL) && m_pOwner) m_pOwner->EndCardRecording(p);
            std::lock_guard<std::mutex> lock(m_windowMutex);
            auto& set = m_aWindows[GROUP_CARD][p];
            for (auto it = set.begin(); it != set.end(); ++it)
                if (it->kind == REC_MANUAL) {
                    set.erase(it);
                    break;
                }
        }
        return 0;
    }
    int kind = MapKind(req.kind);
    if (!kind || req.profile < 0 || req.profile >= REC_PROFILES) return 0;
    AddWindow(GROUP_CARD, req.profile, kind, t - req.preSeconds, t + req.postSeconds);
    return 0;
}

int CRecordBufThr::FTPFileRequestS(void* obj, MsgHeader* msg)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(obj);
    return self->FTPFileRequest(msg, self->GetMsgLen());
}

int CRecordBufThr::FTPFileRequest(MsgHeader* msg, int len)
{
    MsgRecordRequest req;
    if (CRecParse::ParseRecordRequest(msg, len, &req) != 0) return 0;
    int p = req.profile;
    if (p < 0 || p >= REC_PROFILES) return 0;
    if (WindowCount(GROUP_CLIP, p) > 0) {
        SendLog(LOG_LVL_CRITICAL, "FTP uploading is not completed");
        return 0;
    }
    int kind = MapKind(req.kind);
    if (!kind) return 0;
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    int64_t t = CRecParse::EventMonoSecond(MonoSecond(), wall.tv_sec, req.eventTime);
    AddWindow(GROUP_CLIP, p, kind, t - req.preSeconds, t + req.postSeconds);
    m_apStreams[p]->m_nClipIdle = 0;
    std::lock_guard<std::mutex> lock(m_clipReplyMutex);
    MsgFileReply& r = m_aClipReply[p];
    memset(&r, 0, sizeof(r));
    memcpy(r.hdr.sender, EP_RECBUFFER, 4);
    r.hdr.id = MSG_FTPFileRequest;
    r.value8 = req.eventTime;
    r.value12 = req.echo;
    r.value16 = req.kind;
    return 0;
}

int CRecordBufThr::JPEGFileRequestS(void* obj, MsgHeader* msg)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(obj);
    return self->JPEGFileRequest(msg, self->GetMsgLen());
}

int CRecordBufThr::JPEGFileRequest(MsgHeader* msg, int len)
{
    MsgRecordRequest req;
    if (CRecParse::ParseRecordRequest(msg, len, &req) != 0) return 0;
    std::lock_guard<std::mutex> lock(m_stillMutex);
    m_fStillRequested = 1;
    MsgFileReply& r = m_stStillReply;
    memset(&r, 0, sizeof(r));
    memcpy(r.hdr.sender, EP_RECBUFFER, 4);
    r.hdr.id = MSG_JPEGFileRequest;
    r.value8 = req.profile;
    r.value12 = req.eventTime;
    r.value16 = (uint16_t)req.echo;
    return 0;
}

int CRecordBufThr::HandleGBTCommandS(void* obj, MsgHeader* msg)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(obj);
    return self->HandleGBTCommand(msg, self->GetMsgLen());
}

int CRecordBufThr::HandleGBTCommand(MsgHeader* msg, int len)
{
    if (msg->flag != GBT_RecordCmd || len < 12) return -1;
    MsgStr* s = reinterpret_cast<MsgStr*>(msg);
    if (s->len < 0) return -1;
    const char* text = MsgStrText(s);
    return strcmp(text, "Record") == 0 || strcmp(text, "StopRecord") == 0 ? 0 : -1;
}

int CRecordBufThr::JPEGFrameArrivedS(void* obj, MsgHeader* msg)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(obj);
    return self->JPEGFrameArrived(msg, self->GetMsgLen());
}

int CRecordBufThr::JPEGFrameArrived(const void* bytes, int len)
{
    if (len < QUENDABUF_VIDEO_SIZE || !m_pJpegShm) return 0;
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        if (!m_fStillRequested) return 0;
    }
    MsgQuendaBuf n;
    memset(&n, 0, sizeof(n));
    memcpy(&n, bytes, QUENDABUF_VIDEO_SIZE);
    // The snapshot's place is reused by the next one: copy it out under the
    // lock. While the encoder holds it, the request waits for the next snapshot.
    if (m_pJpegShm->LockNoWait("jpeg") != 0) return 0;
    {
        std::lock_guard<std::mutex> lock(m_stillMutex);
        uint32_t length = m_pJpegShm->GetSnapshotLen();
        const uint8_t* data =
            m_fStillRequested && length ? (const uint8_t*)m_pWindow->GetUsrPtr(n.region, n.offset, length) : nullptr;
        if (data) {
            RecFrameEntry e;
            memset(&e, 0, sizeof(e));
            e.offset = n.offset;
            e.length = (int32_t)length;
            e.type = REC_TYPE_VIDEO;
            e.profile = n.profile;
            e.codec = REC_CODEC_MJPEG;
            e.capture.tv_sec = n.monoTime.tv_sec;
            e.capture.tv_nsec = n.monoTime.tv_usec;
            gettimeofday(&e.arrival, nullptr);
            e.keyFrame = 1;
            m_apStreams[2]->PushStill(e, std::vector<uint8_t>(data, data + length));
            m_fStillRequested = 0;
        }
    }
    m_pJpegShm->Unlock("jpeg");
    return 0;
}

// ---- frames ----

int CRecordBufThr::FrameArrivedS(void* obj, MsgHeader* msg)
{
    CRecordBufThr* self = static_cast<CRecordBufThr*>(obj);
    return self->FrameArrived(msg, self->GetMsgLen());
}

int CRecordBufThr::FrameArrived(const void* bytes, int len)
{
    RecFrameEntry e;
    int fault = 0;
    if (CRecParse::ParseNotice(bytes, len, m_pWindow, &e, &fault) != 0) {
        // Counted, and told once per kind of fault.
        ++m_uNoticesDropped;
        if (fault >= 0 && fault < 32 && !(m_uFaultsLogged & (1u << fault))) {
            m_uFaultsLogged |= 1u << fault;
            SendLogF(LOG_LVL_WARNING, "[RecBuf] Frame notice dropped: %s",
                     fault == RECNOTICE_BAD_PROFILE ? "not a recorded profile" : CQuendaNotice::FaultText(fault));
        }
        return -1;
    }
    const int p = e.profile;
    gettimeofday(&e.arrival, nullptr);
    if (e.IsVideo()) {
        e.reasons = (uint8_t)GetRecordReasons(GROUP_CARD, p);
        // The analytics part carries the status block's result, when there is one to read.
        SharedStatusBlock* block = m_pStatusShm ? (SharedStatusBlock*)m_pStatusShm->GetSegment() : nullptr;
        if (e.vcaStatus && block && m_pStatusShm->LockNoWait(STATUS_SHM_LOCK_NAME) == 0) {
            memcpy(&e.analytics, (const void*)&block->svaResult, sizeof(e.analytics));
            e.hasAnalytics = 1;
            m_pStatusShm->Unlock(STATUS_SHM_LOCK_NAME);
        }
    }

    SDConfigRecord c;
    GetConfig(&c);
    if (c.RecordingType == 2) {
        if (IsScheduledNow(e.arrival.tv_sec)) SetBaseReason(c.VideoEncoderID, REC_TIMETABLE, true);
        else
            for (int q = 0; q < REC_PROFILES; ++q) SetBaseReason(q, REC_TIMETABLE, false);
    }

    const bool mounted = m_pOwner && m_pOwner->IsMounted();
    if (!e.IsVideo()) {
        // Audio goes to every recorded profile's files.
        for (int q = 0; q < REC_PROFILES; ++q) {
            if (!(GetRecordFlags(q) & (FLAG_SDCONFIG | FLAG_EVENT))) continue;
            if (mounted) FeedCardQueue(q, e);
            FeedClipQueue(q, e);
        }
    } else {
        bool queue = true;
        if (e.codec == REC_CODEC_MJPEG) {
            if (m_aJpegSecond[0][p] == e.arrival.tv_sec) queue = false;
            else m_aJpegSecond[0][p] = e.arrival.tv_sec;
        }
        if (queue) {
            if (mounted) FeedCardQueue(p, e);
            FeedClipQueue(p, e);
        }
    }

    std::lock_guard<std::mutex> lock(m_windowMutex);
    while (!m_dRing.empty() &&
           (m_dRing.front().capture.tv_sec < e.capture.tv_sec - 10 || m_dRing.size() >= RING_MAX_ENTRIES))
        m_dRing.pop_front();
    if (e.IsVideo() && e.codec == REC_CODEC_MJPEG) {
        if (m_aJpegSecond[1][p] == e.arrival.tv_sec) return -1;
        m_aJpegSecond[1][p] = e.arrival.tv_sec;
    }
    m_dRing.push_back(e);
    return -1;
}

int CRecordBufThr::AddWindow(int group, int profile, int kind, int64_t start, int64_t end)
{
    if (profile < 0 || profile >= REC_PROFILES) return -1;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_aWindows[group][profile].insert(RecordWindow{kind, start, end});
    return 0;
}

int CRecordBufThr::WindowCount(int group, int profile)
{
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return (int)m_aWindows[group][profile].size();
}

void CRecordBufThr::ClearWindows(int group, int profile)
{
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_aWindows[group][profile].clear();
}

int CRecordBufThr::ScanWindows(int profile, int group, int64_t now, int* reasons, int64_t* earliest)
{
    if (profile < 0 || profile >= REC_PROFILES) return 0;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    auto& set = m_aWindows[group][profile];
    int64_t first = INT64_MAX;
    for (auto it = set.begin(); it != set.end();) {
        if (it->kind == REC_MANUAL) {
            first = MANUAL_EARLIEST;
            *reasons |= it->kind;
            ++it;
        } else if (it->end >= now) {
            if (it->start < first) first = it->start;
            *reasons |= it->kind;
            ++it;
        } else {
            it = set.erase(it);
            if (group == GROUP_CARD && m_pOwner) m_pOwner->ResetRecordingAfterWindow(profile);
        }
    }
    int count = (int)set.size();
    if (count && earliest) *earliest = first;
    return count;
}

int CRecordBufThr::GetRecordReasons(int group, int profile)
{
    if (profile < 0 || profile >= REC_PROFILES) return 0;
    int reasons = m_aBaseReasons[profile];
    ScanWindows(profile, group, MonoSecond(), &reasons, nullptr);
    return reasons;
}

int CRecordBufThr::IsCardRecordingOn(int p)
{
    if (p < 0 || p >= REC_PROFILES) return 0;
    SDConfigRecord c;
    GetConfig(&c);
    if (m_aBaseReasons[p] != 0 && c.SDRecording != 0) return 1;
    // The windows as the intake saw them at the last frame it queued, so
    // that no frame it still queues for a window comes after the file's end.
    CRecDataStream* s = m_apStreams[p];
    int64_t at;
    {
        std::lock_guard<std::mutex> lock(s->Mutex(CRecDataStream::CARD));
        at = s->LastPushedSecondLocked(CRecDataStream::CARD);
    }
    int reasons = 0;
    return ScanWindows(p, GROUP_CARD, at ? at : MonoSecond(), &reasons, nullptr) > 0 ? 1 : 0;
}

int CRecordBufThr::FeedCardQueue(int p, RecFrameEntry& e)
{
    CRecDataStream* s = m_apStreams[p];
    SDConfigRecord c;
    GetConfig(&c);
    bool base = m_aBaseReasons[p] != 0 && c.SDRecording != 0;
    if (base) s->m_nCardIdle = 0;
    int reasons = m_aBaseReasons[p];
    int64_t earliest = 0;
    if (ScanWindows(p, GROUP_CARD, e.capture.tv_sec, &reasons, &earliest) == 0) {
        if (base) return s->Push(e, CRecDataStream::CARD);
        s->m_nCardIdle = 1;
        return -1;
    }
    // A manual window reaches back over the whole ring.
    int64_t start = earliest == MANUAL_EARLIEST ? e.capture.tv_sec - 10 : earliest;
    int64_t last;
    {
        std::lock_guard<std::mutex> lock(s->Mutex(CRecDataStream::CARD));
        last = s->LastPushedSecondLocked(CRecDataStream::CARD);
    }
    if (start > last) CopyPreEvent(GROUP_CARD, start, p, reasons & 0xFF);
    s->m_nCardIdle = 0;
    return s->Push(e, CRecDataStream::CARD);
}

int CRecordBufThr::FeedClipQueue(int p, RecFrameEntry& e)
{
    CRecDataStream* s = m_apStreams[p];
    int reasons = 0;
    int64_t earliest = 0;
    if (ScanWindows(p, GROUP_CLIP, e.capture.tv_sec, &reasons, &earliest) == 0) {
        s->m_nClipIdle = 1;
        return -1;
    }
    int64_t start = earliest == MANUAL_EARLIEST ? e.capture.tv_sec - 10 : earliest;
    int64_t last;
    {
        std::lock_guard<std::mutex> lock(s->Mutex(CRecDataStream::CLIP));
        last = s->LastPushedSecondLocked(CRecDataStream::CLIP);
    }
    if (start > last) CopyPreEvent(GROUP_CLIP, start, p, 0);
    return s->Push(e, CRecDataStream::CLIP);
}

void CRecordBufThr::CopyPreEvent(int group, int64_t start, int p, int reasons)
{
    const int q = group == GROUP_CARD ? CRecDataStream::CARD : CRecDataStream::CLIP;
    CRecDataStream* s = m_apStreams[p];
    std::lock_guard<std::mutex> windowLock(m_windowMutex);
    std::lock_guard<std::mutex> queueLock(s->Mutex(q));
    if (m_dRing.empty()) return;
    // The key frame of p at or before the start, else p's oldest key frame, else the oldest entry.
    size_t from = 0;
    for (size_t i = m_dRing.size(); i-- > 0;) {
        const RecFrameEntry& r = m_dRing[i];
        if (!r.IsKeyVideo() || r.profile != p) continue;
        from = i;
        if (r.capture.tv_sec <= start) break;
    }
    // Only what came after the queue's last entry: nothing is queued twice.
    const int64_t lastNs = s->LastPushedNsLocked(q);
    for (size_t i = from; i < m_dRing.size(); ++i) {
        RecFrameEntry r = m_dRing[i];
        if (r.IsVideo() && r.profile != p) continue;
        if (lastNs && CMonoClock::ToNs(r.capture) <= lastNs) continue;
        if (group == GROUP_CARD && r.IsVideo()) r.reasons |= (uint8_t)reasons;
        s->PushUnlocked(r, q);
    }
}

int CRecordBufThr::IsCardQueueIdle(int p)
{
    CRecDataStream* s = Stream(p);
    return s && s->m_nCardIdle == 1 && s->Size(CRecDataStream::CARD) == 0 ? 1 : 0;
}

int CRecordBufThr::IsClipQueueIdle(int p)
{
    CRecDataStream* s = Stream(p);
    return s && s->m_nClipIdle == 1 && s->Size(CRecDataStream::CLIP) == 0 ? 1 : 0;
}

// ---- replies ----

void CRecordBufThr::SetFTPFileName(int p, const char* path)
{
    if (p < 0 || p >= REC_PROFILES) return;
    std::lock_guard<std::mutex> lock(m_clipReplyMutex);
    MsgFileReply& r = m_aClipReply[p];
    if (!path || !*path || strlen(path) >= FILE_REPLY_PATH_SIZE - 1) {
        SendLog(LOG_LVL_WARNING, "Fail to get FTP Filename while processing FTP file request !");
        r.hdr.flag = FILE_REPLY_FAILED;
        return;
    }
    snprintf(r.path, sizeof(r.path) - 1, "%s", path);
    r.pathLength = (int32_t)strlen(r.path) + 1;
}

int CRecordBufThr::SendFTPFileReply(int p)
{
    if (p < 0 || p >= REC_PROFILES) return -1;
    MsgFileReply r;
    {
        std::lock_guard<std::mutex> lock(m_clipReplyMutex);
        r = m_aClipReply[p];
    }
    int rc = SendTo(EP_EVENT, &r, sizeof(r));
    if (rc < 0 && r.path[0]) unlink(CSysPath(r.path));
    return rc;
}

int CRecordBufThr::SendJPEGFileReply(const char* path)
{
    std::lock_guard<std::mutex> lock(m_stillMutex);
    MsgFileReply& r = m_stStillReply;
    snprintf(r.path, sizeof(r.path) - 1, "%s", path ? path : "");
    r.pathLength = (int32_t)strlen(r.path) + 1;
    int rc = SendTo(EP_EVENT, &r, sizeof(r));
    if (rc < 0 && r.path[0]) unlink(CSysPath(r.path));
    return rc;
}
