/*
 * Keeps the analytics settings, answers messages about them and publishes the resulting status.
 * Settings are read from the database into m_stConfig and m_stMotion at start and again on a
 * configuration message, after which the Apply methods put them to use. Timed tasks in
 * m_delayQueue poll the engines and send the sign of life. The status words and the object count
 * are guarded by m_vcaMutex and go out as files, messages and calls to the video thread's object.
 * That mutex is not recursive, so a method that locks it must not be called while it is held.
 */
#include "VCAThr.h"
#include "CVThr.h"
#include "Decimal.h"
#include "KeyValueQuery.h"
#include "ProcessSpec.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "TextFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

CVCAThr* CVCAThr::sm_pSelf = nullptr;

namespace {

const char kVCAStatusFile[] = "/tmp/VCAEventStatus";
const char kSRMStatusFile[] = "/tmp/SRMStatus";

// Only NULL gives the absent value; a text that is no number gives 0, as atoi does.
int IntOr(const char* value, int absent)
{
    return value ? atoi(value) : absent;
}

// A motion sensitivity cell: 0..255. 0, or -1 when it is refused, NULL
// included (*value untouched).
int Sensitivity(const char* cell, int* value)
{
    long v = -1;
    if (!cell || CDecimal::Parse(cell, 0, 255, &v) != 0) return -1;
    *value = (int)v;
    return 0;
}

// Rewrites a status file whole with one decimal number.
// Replaced in one step: a reader sees the last number or the new one, never
// the empty file between truncating and writing.
int WriteNumber(const char* path, int value)
{
    return CTextFile::Replace(path, std::to_string(value), 0644, false);
}

} // namespace

CVCAThr::CVCAThr()
    : m_logPacer(this), m_busyReads(this, &m_delayQueue, ReadTableS, this, "[EVA]"), m_nAvailable(1), m_fOD(0), m_fTA(0), m_fFD(0), m_fDIS(0), m_fDISRunning(0), m_fMDActive(0), m_fRulesActive(0),
      m_fTAApplied(0), m_fFDApplied(0), m_fCoreUp(1), m_uSRM(0), m_uStatus(0), m_uObjectCount(0), m_tMDEventSec(0),
      m_pfnWallClock(DefaultWallClock)
{
    memset(&m_stConfig, 0, sizeof(m_stConfig));
    // DBConfigRead keeps the current value when the stored one is refused, so -1 stands until a
    // first one is accepted.
    m_stConfig.MDSensitivity = -1;
    memset(&m_stMotion, 0, sizeof(m_stMotion));
    memset(m_aWinBox, 0, sizeof(m_aWinBox));
    BootVana();
    memset(&m_stResult, 0, sizeof(m_stResult));
}

CVCAThr::~CVCAThr()
{
    ShutdownVana();
}

CVCAThr* CVCAThr::InitInstance()
{
    if (!sm_pSelf) sm_pSelf = new CVCAThr();
    return sm_pSelf;
}

void CVCAThr::DestoryInstance()
{
    CVCAThr* self = sm_pSelf;
    // Cleared before the delete, so that sm_pSelf does not point to an object being destroyed.
    sm_pSelf = nullptr;
    delete self;
}

void CVCAThr::DefaultWallClock(struct timeval* now)
{
    gettimeofday(now, nullptr);
}

int CVCAThr::Initialize(const char* id)
{
    snprintf(m_szName, sizeof(m_szName), "%.3s", id);
    // Read before the handlers are registered: a failure, a busy database included, ends the start
    // with no handler in place.
    if (DBConfigRead(&m_stConfig) != 0) return -1;
    RegMsgHandler(MSG_ConfigUpdate, ConfigUpdateS);
    RegMsgHandler(MSG_Command, GetVCAStatusS);
    InitMsgSvr(id, 0);
    // Must follow DBConfigRead, whose MDSensitivity it falls back on for a refused cell. Its
    // result is not checked, so a failure here does not stop the start.
    DBMotionConfigRead(&m_stMotion);
    AddListener();
    OpenEngines();
    SendLog(LOG_LVL_PROGRESS, "Init Completed");
    return 0;
}

int CVCAThr::DoInitTask()
{
    ApplyMD();
    ApplyTA();
    ApplyFD();
    ApplyDIS();
    SendLiveness();
    m_delayQueue.AddTask(ReadMDS, this, 0, MD_POLL_US);
    m_delayQueue.AddTask(ReadFDS, this, 0, FD_POLL_US);
    m_delayQueue.AddTask(ReadTAS, this, 0, TA_POLL_US);
    // From here the connection is this thread's loop, which polls the
    // engines: it never waits for a database another process holds.
    CSqlite3::SetBusy(m_pDB, CSqlite3::BUSY_FAIL);
    return 0;
}

int CVCAThr::DoOwnTasks()
{
    // Rests until the next poll is due or a message comes.
    int waitUs = -1;
    // A pass that ran a task or received a message returns at once, so the loop comes round again
    // before it rests.
    if (m_delayQueue.HandleTasks(&waitUs) == 0 && IsNothingReceived())
        m_delayQueue.Rest(GetSocket(), waitUs, IDLE_CAP_MS);
    return 0;
}

int CVCAThr::SendLivenessS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CVCAThr*>(obj)->SendLiveness();
}

int CVCAThr::ReadMDS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CVCAThr*>(obj)->ReadMD();
}

int CVCAThr::ReadTAS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CVCAThr*>(obj)->ReadTA();
}

int CVCAThr::ReadFDS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CVCAThr*>(obj)->ReadFD();
}

int CVCAThr::SendLiveness()
{
    CBasicMsgSvr::SendLiveness(0);
    // Queues itself anew on each run, so the single call in DoInitTask keeps it going.
    m_delayQueue.AddTask(SendLivenessS, this, 0, LIVENESS_US);
    return 0;
}

// ---- messages ----

int CVCAThr::ConfigUpdateS(void* obj, MsgHeader* msg)
{
    return static_cast<CVCAThr*>(obj)->ConfigUpdate(msg);
}

int CVCAThr::GetVCAStatusS(void* obj, MsgHeader* msg)
{
    return static_cast<CVCAThr*>(obj)->GetVCAStatus(msg);
}

int CVCAThr::ConfigUpdate(MsgHeader* msg)
{
    if (!msg) return -1;
    // The table is read through m_busyReads, which was given ReadTableS as its callback; READ_BUSY
    // from ReadTable tells it that the database was held, not that the read failed.
    if (msg->flag == CFG_VCA) return m_busyReads.Read(READ_VCA);
    if (msg->flag == CFG_MotionWindow) return m_busyReads.Read(READ_MOTION);
    return -1;
}

int CVCAThr::ReadTableS(void* owner, int table)
{
    return static_cast<CVCAThr*>(owner)->ReadTable(table);
}

int CVCAThr::ReadTable(int table)
{
    if (table == READ_VCA) {
        QuendaVCAConfig fresh;
        memset(&fresh, 0, sizeof(fresh));
        // Read into a separate record, so a busy or failed read leaves the settings in use
        // untouched.
        const int rc = DBConfigRead(&fresh);
        if (rc != 0) return rc;
        const QuendaVCAConfig& old = m_stConfig;
        // Gives 0 without pivot, 1 when mirror and flip are equal and 2 when they differ. With
        // pivot on, going from mirror only to flip only stays at 2, though the VFlip comparison
        // below still sees a change.
        auto orientation = [](const QuendaVCAConfig& c) {
            if (!c.Pivot) return 0;
            return (c.VFlip ? !c.Mirror : c.Mirror) ? 2 : 1;
        };
        // The differences are worked out before m_stConfig is overwritten, because old is a
        // reference to it and would then equal fresh.
        bool tamper = fresh.TAEnable != old.TAEnable;
        bool face = fresh.FDEnable != old.FDEnable || fresh.FDSensitivity != old.FDSensitivity ||
                    fresh.VFlip != old.VFlip || orientation(fresh) != orientation(old);
        bool dis = fresh.EIS != old.EIS;
        m_stConfig = fresh;
        if (!m_stConfig.Rule[SVA_OBJECTCOUNTING].enable) {
            // WriteVCAStatus takes no lock itself and relies on its caller to hold this one.
            std::lock_guard<std::mutex> lock(m_vcaMutex);
            m_uObjectCount = 0;
            WriteVCAStatus();
        }
        ApplyMD();
        if (tamper) ApplyTA();
        if (face) ApplyFD();
        if (dis) ApplyDIS();
        return 0;
    }
    if (table == READ_MOTION) {
        MotionConfig fresh;
        // Zeroed so that windows without a row stay undefined and the memcmp below does not trip
        // over padding bytes.
        memset(&fresh, 0, sizeof(fresh));
        const int rc = DBMotionConfigRead(&fresh);
        if (rc != 0) return rc;
        // Unchanged windows also give -1, and the engine is left alone.
        if (memcmp(&fresh, &m_stMotion, sizeof(fresh)) == 0) return -1;
        m_stMotion = fresh;
        return ApplyMD();
    }
    return -1;
}

int CVCAThr::GetVCAStatus(MsgHeader* msg)
{
    if (!msg) return -1;
    if (msg->flag == CMD_GetVCAStatus) {
        MsgHeader reply;
        memset(&reply, 0, sizeof(reply));
        memcpy(reply.sender, EP_ANALYTICS, 4);
        reply.id = MSG_VCAStatus;
        reply.flag = (uint16_t)m_nAvailable;
        return SendTo(EP_WEB, &reply, sizeof(reply));
    }
    // Applies the motion settings already in memory; the database is not read again.
    if (msg->flag == CMD_ApplyMotion) return ApplyMD();
    return -1;
}

// ---- configuration ----

int CVCAThr::ReMapFDSensitivity(int value)
{
    // The result falls as the setting rises: 1 gives 64 and 5 gives 20. Anything outside 1..5
    // gives 42, the same as 3.
    static const int kMap[] = {64, 53, 42, 31, 20};
    return value >= 1 && value <= 5 ? kMap[value - 1] : 42;
}

int CVCAThr::DoesNeedToTransform(int pivot, const VidEncConf& conf)
{
    if (!pivot) return 0;
    // The first enabled encoder alone decides: with encoder 0 on and its codec 3, the answer is 0
    // even if encoder 1 is on with codec 1.
    int e = conf.enable[0] ? 0 : (conf.enable[1] ? 1 : -1);
    if (e < 0) return 0;
    return conf.codec[e] == 1 || conf.codec[e] == 2 ? 1 : 0;
}

int CVCAThr::MapDirection(int value, int mirror, int flip)
{
    if (value == 3) return 0;
    // Mirror and flip together, or neither, leave the direction as it is; just one of them swaps 1
    // and 2. So 1 with mirror only becomes 2, and a value other than 1 or 3 becomes 1.
    if ((mirror != 0) == (flip != 0)) return value;
    return value == 1 ? 2 : 1;
}

// The text is a list joined by '&': the number of areas, then for each area its number of points
// and their x and y. "1&2&10&20&600&400" gives two points, (10,20) and (528,360), the second one
// clamped. On -1 the zone may already hold some points, so the caller must not use it.
int CVCAThr::GetROI(const char* text, _StSVAZoneConfig* zone, int maxAreas, int maxPoints)
{
    if (!text || !zone) return -1;
    if (maxPoints > SVA_ZONE_POINTS) maxPoints = SVA_ZONE_POINTS;
    std::vector<long> tokens;
    for (const char* p = text;;) {
        const char* amp = strchr(p, '&');
        std::string token(p, amp ? (size_t)(amp - p) : strlen(p));
        // An empty or non-numeric token becomes 0. There is at least one token even for an empty
        // text, which makes the first access below valid and has 0 areas refused.
        tokens.push_back(strtol(token.c_str(), nullptr, 10));
        if (!amp) break;
        p = amp + 1;
    }
    size_t at = 0;
    long areas = tokens[at++];
    if (areas < 1 || areas > maxAreas) return -1;
    for (long a = 0; a < areas; ++a) {
        if (at >= tokens.size()) return -1;
        long points = tokens[at++];
        if (points < 2) return -1;
        for (long i = 0; i < points; ++i) {
            if (at + 1 >= tokens.size()) return -1;
            long x = tokens[at++], y = tokens[at++];
            // Surplus points are still consumed, so that the index stays in step with the text,
            // but they are not stored.
            if (i >= maxPoints) continue;
            zone->point[i].x = (uint16_t)(x < 0 ? 0 : (x > 528 ? 528 : x));
            zone->point[i].y = (uint16_t)(y < 0 ? 0 : (y > 360 ? 360 : y));
        }
        zone->points = (int32_t)(points < maxPoints ? points : maxPoints);
    }
    return 0;
}

int CVCAThr::DBConfigRead(QuendaVCAConfig* cfg)
{
    if (!cfg || !m_pDB) return -1;
    // Taken from m_stConfig and not from cfg, since ReadTable passes a zeroed record.
    const int kept = m_stConfig.MDSensitivity;
    CSqlite3Wrap q;
    // The two tables are joined without a condition and row 0 is used, so either table being empty
    // gives no row and counts as a failure.
    q.SetSQL("SELECT x.MDSensitivity, x.TAEnable, x.FDEnable, x.FDSensitivity, v.CaptureMode, v.SensorFramerate "
             "FROM QuendaSVAConfig x, VideoSource v");
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) {
        // Asked before the warning, so that a database held elsewhere is reported as busy and not
        // logged as a failure.
        if (CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
        SendLog(LOG_LVL_WARNING, "Fail to read QuendaSVAConfig");
        return -1;
    }
    static const char* const kSwitches[] = {"EIS", "MIRROR", "VFLIP", "PIVOT"};
    std::vector<std::string> sw;
    CKeyValueQuery kv;
    if (kv.GetStrValues(m_pDB, "QuendaWebOSD", kSwitches, 4, sw) != 0)
        return CSqlite3::Busy(m_pDB) ? CBusyReads::READ_BUSY : -1;
    const char* sensitivity = q.Cell(0, 0);
    const bool refused = Sensitivity(sensitivity, &cfg->MDSensitivity) != 0;
    if (refused) {
        // Said once for each value in turn: a flood of messages over the
        // same stored value adds no line.
        const std::string text =
            sensitivity ? "\"" + std::string(sensitivity, strnlen(sensitivity, 64)) + "\"" : std::string("NULL");
        if (!m_fSensitivityRefused || text != m_strSensitivityRefused)
            SendLogF(LOG_LVL_WARNING, "QuendaSVAConfig MDSensitivity %s is out of 0..255: %d kept", text.c_str(), kept);
        m_strSensitivityRefused = text;
        cfg->MDSensitivity = kept;
    }
    // An accepted value clears the flag, so the same bad text is logged again if it comes back
    // later.
    m_fSensitivityRefused = refused;
    cfg->TAEnable = IntOr(q.Cell(0, 1), -1);
    cfg->FDEnable = IntOr(q.Cell(0, 2), -1);
    const int face = IntOr(q.Cell(0, 3), 0);
    cfg->FDSensitivity = ReMapFDSensitivity(face);
    // A NULL cell also ends up as 42 but gives no warning.
    if (q.Cell(0, 3) && (face < 1 || face > 5))
        m_logPacer.Log(LOG_LVL_WARNING, "FDSensitivity", "QuendaSVAConfig FDSensitivity %d is out of 1..5: 3 used",
                       face);
    cfg->CaptureMode = IntOr(q.Cell(0, 4), -1);
    cfg->SensorFramerate = IntOr(q.Cell(0, 5), -1);
    cfg->ModelGrade = CProcessSpec::sm_spec[14] & 0xFF;
    cfg->EIS = sw[0] == "ON";
    cfg->Mirror = sw[1] == "ON";
    cfg->VFlip = sw[2] == "ON";
    cfg->Pivot = sw[3] == "ON";

    static const char* const kRules[] = {"Intrusion", "CrossingLine", "ObjectRemoval", "ObjectDesertion",
                                         "ObjectCounting"};
    static const char* const kZones[] = {"Intrusion_Zone", "CrossingLine_Line", "ObjectRemoval_Zone",
                                         "ObjectDesertion_Zone", "ObjectCounting_Line"};
    static const char* const kDirections[] = {"CrossingLine_Direction", "ObjectCounting_Direction"};
    std::vector<std::string> enables, zones, directions;
    if (kv.GetStrValues(m_pDB, "SVAConfig", kRules, SVA_RULES, enables) != 0 ||
        kv.GetStrValues(m_pDB, "SVAConfig", kZones, SVA_RULES, zones) != 0 ||
        kv.GetStrValues(m_pDB, "SVAConfig", kDirections, 2, directions) != 0) {
        if (CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
        SendLog(LOG_LVL_WARNING, "Fail to read SVAConfig");
        return -1;
    }
    for (int r = 0; r < SVA_RULES; ++r) {
        _StSVAZoneConfig& zone = cfg->Rule[r];
        memset(&zone, 0, sizeof(zone));
        zone.enable = atoi(enables[r].c_str());
        // The two line rules take at most two points, which leaves point[2] free for the direction
        // stored further down.
        bool line = r == SVA_CROSSINGLINE || r == SVA_OBJECTCOUNTING;
        if (GetROI(zones[r].c_str(), &zone, 1, line ? 2 : SVA_ZONE_POINTS) == 0) continue;
        // Only a rule that is on loses something by its text.
        if (zone.enable)
            m_logPacer.Log(LOG_LVL_WARNING, kZones[r], "SVAConfig %s \"%.64s\" is malformed: rule %s is off", kZones[r],
                           zones[r].c_str(), kRules[r]);
        // Set after GetROI failed, so a partly filled zone is never left switched on.
        zone.enable = 0;
    }
    int lines[2] = {SVA_CROSSINGLINE, SVA_OBJECTCOUNTING};
    for (int i = 0; i < 2; ++i) {
        int32_t d = MapDirection(atoi(directions[i].c_str()), cfg->Mirror, cfg->VFlip);
        // The direction is laid over the bytes of point[2] as an int32_t, not as a coordinate.
        // Must run after the loop above, which zeroes each zone.
        memcpy(&cfg->Rule[lines[i]].point[2], &d, sizeof(d));
    }
    return 0;
}

int CVCAThr::DBMotionConfigRead(MotionConfig* mc)
{
    if (!mc || !m_pDB) return -1;
    CSqlite3Wrap q;
    // Every row, so that one whose id is no window is told of.
    q.SetSQL("select m.WindowID, v.MDSensitivity, m.X, m.Y, m.Width, m.Height from motiondetect m, QuendaSVAConfig v "
             "order by m.WindowID");
    if (q.GetTable(m_pDB) != 0) {
        if (CSqlite3::Busy(m_pDB)) return CBusyReads::READ_BUSY;
        m_logPacer.Log(LOG_LVL_WARNING, "read motiondetect",
                       "Fail to read the motion windows (motiondetect, QuendaSVAConfig): they stay as they were");
        return -1;
    }
    for (int r = 0; r < q.Rows(); ++r) {
        int id = IntOr(q.Cell(r, 0), -1);
        // Checked before the id is used as an index; a NULL id has become -1 and is refused as
        // well.
        if (id < 0 || id >= MOTION_WINDOWS) {
            m_logPacer.Log(LOG_LVL_WARNING, "motiondetect WindowID", "motiondetect WindowID %d refused: windows are 0..%d",
                           id, MOTION_WINDOWS - 1);
            continue;
        }
        // Rows with the same id write to the same window, and the last one stands.
        MotionWindow& w = mc->window[id];
        w.defined = 1;
        // The sensitivity is the analytics settings' own, refused alike.
        if (Sensitivity(q.Cell(r, 1), &w.sensitivity) != 0) w.sensitivity = m_stConfig.MDSensitivity;
        w.x = IntOr(q.Cell(r, 2), -1);
        w.y = IntOr(q.Cell(r, 3), -1);
        w.width = IntOr(q.Cell(r, 4), -1);
        w.height = IntOr(q.Cell(r, 5), -1);
    }
    return 0;
}

int CVCAThr::GetVidEncConfigure(VidEncConf* conf)
{
    if (!conf || !m_pDB) return -1;
    CSqlite3Wrap q;
    q.SetSQL("SELECT Enable, Codec, Resolution FROM VideoEncoder ORDER BY VideoEncoderID");
    if (q.GetTable(m_pDB) != 0) {
        SendLog(LOG_LVL_WARNING, "Fail to read VideoEncoder");
        return -1;
    }
    // Takes the first two rows in id order. With fewer rows the remaining entries of conf keep
    // what the caller put there, so it must be initialised beforehand. A NULL Enable counts as on.
    for (int e = 0; e < 2 && e < q.Rows(); ++e) {
        conf->enable[e] = IntOr(q.Cell(e, 0), 1) != 0 ? 1 : 0;
        conf->codec[e] = IntOr(q.Cell(e, 1), -1);
        conf->resolution[e] = IntOr(q.Cell(e, 2), -1);
    }
    return 0;
}

// ---- status ----

int CVCAThr::GetSRMStatus()
{
    std::lock_guard<std::mutex> lock(m_vcaMutex);
    return (int)m_uSRM;
}

void CVCAThr::GetVCAEventStatus(VCAEventStatus* out)
{
    if (!out) return;
    std::lock_guard<std::mutex> lock(m_vcaMutex);
    out->status = m_uStatus;
    out->count = m_uObjectCount;
}

uint32_t CVCAThr::GetVCAStatus()
{
    std::lock_guard<std::mutex> lock(m_vcaMutex);
    return m_uStatus & 0xFFFF;
}

uint32_t CVCAThr::GetMotionStatus()
{
    std::lock_guard<std::mutex> lock(m_vcaMutex);
    // The motion mask is the top byte of m_uSRM; the rest is set by SetSensorRelayStatus.
    return m_uSRM >> 24;
}

void CVCAThr::SetSensorRelayStatus(uint32_t value)
{
    {
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        // Keeps the motion byte, takes bits 0..7 and 16..23 from value and zeroes bits 8..15. With
        // 0x05000001 stored, a value of 0x00021203 gives 0x05020003.
        uint32_t srm = (m_uSRM & 0xFF000000u) | (value & 0xFFu) | (value & 0xFF0000u);
        if (srm == m_uSRM) return;
        m_uSRM = srm;
        WriteSRMStatus();
    }
    // Sent after the block has released the mutex, which SendSensorEventStatus locks again; inside
    // the block it would deadlock.
    SendSensorEventStatus();
}

int CVCAThr::SetAudioDetect(int on)
{
    uint8_t motion;
    {
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        uint32_t srm = on ? m_uSRM | (MOTION_AUDIO_BIT << 24) : m_uSRM & ~((uint32_t)MOTION_AUDIO_BIT << 24);
        if (srm == m_uSRM) return 0;
        m_uSRM = srm;
        motion = (uint8_t)(srm >> 24);
        // Called with m_vcaMutex held, so what it calls must not come back to a method here that
        // locks it.
        PublishMotion(motion);
        WriteSRMStatus();
    }
    SendSensorEventStatus();
    return 0;
}

int CVCAThr::SendEvent(int id, int flag, uint16_t code)
{
    struct timeval now;
    m_pfnWallClock(&now);
    {
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        // One event per wall-clock second passes for motion, and one for each VA type. Motion at
        // 10.1 s and 10.9 s sends one event, even with different masks; at 10.9 s and 11.0 s it
        // sends two.
        time_t& held = id == MSG_MotionEvent ? m_tMDEventSec : m_mVAEventSec[flag];
        // Compared for equality, not order, so events go on after the clock is set back.
        if (held == now.tv_sec) return -1;
        // The second is claimed before sending, so a failed send is not repeated within it.
        held = now.tv_sec;
    }
    MsgEvent ev;
    memset(&ev, 0, sizeof(ev));
    memcpy(ev.hdr.sender, EP_ENCODER, 4);
    ev.hdr.id = (uint16_t)id;
    ev.hdr.flag = (uint16_t)flag;
    ev.time.tv_sec = (int32_t)now.tv_sec;
    ev.time.tv_usec = (int32_t)now.tv_usec;
    ev.code = code;
    int rc = SendTo(EP_EVENT, &ev, sizeof(ev));
    return rc < 0 ? rc : 0;
}

int CVCAThr::SendMDEvent(uint8_t mask)
{
    return SendEvent(MSG_MotionEvent, 0, mask);
}

int CVCAThr::SendVAEvent(int type)
{
    return SendEvent(MSG_VAEvent, type, 8);
}

int CVCAThr::SendSensorEventStatus()
{
    MsgSRMStatus msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_CAMVIDEO, 4);
    msg.hdr.id = MSG_SRMStatus;
    {
        // The three values are copied under one lock, so they belong together, and the mutex is
        // free again while the message is sent.
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        msg.srm = m_uSRM;
        msg.vcaStatus = m_uStatus;
        msg.objectCount = m_uObjectCount;
    }
    int rc = SendTo(EP_STREAMER, &msg, sizeof(msg));
    return rc < 0 ? rc : 0;
}

int CVCAThr::WriteVCAStatus()
{
    // The count is mixed into the rule bits from 256 objects on, as the
    // file's readers expect.
    uint32_t s = m_uStatus;
    // Call with m_vcaMutex held. Rule bits 0..7 stay in place, while bits 8..11 move up by 8 and
    // the count is added from bit 8 on: status 0x102 with 3 objects gives 0x10302.
    return WriteNumber(kVCAStatusFile, (int)((s & 0xFF) + (((s & 0xF00) + m_uObjectCount) << 8)));
}

int CVCAThr::WriteSRMStatus()
{
    // Call with m_vcaMutex held, so that the file matches the value just set.
    return WriteNumber(kSRMStatusFile, (int)m_uSRM);
}

bool CVCAThr::ChangeStatus(uint32_t set, uint32_t clear)
{
    std::lock_guard<std::mutex> lock(m_vcaMutex);
    uint32_t old = m_uStatus;
    // Clearing comes first, so a bit in both masks ends up set. Status 0x5 with set 0x2 and clear
    // 0x4 gives 0x3. The result tells whether there is anything to announce.
    m_uStatus = (m_uStatus & ~clear) | set;
    return m_uStatus != old;
}

void CVCAThr::AnnounceStatus()
{
    // The lock is taken separately for each step, because GetVCAStatus and SendSensorEventStatus
    // lock it themselves. A change made in between shows up in the later steps only.
    PublishVCAStatus(GetVCAStatus());
    {
        std::lock_guard<std::mutex> lock(m_vcaMutex);
        WriteVCAStatus();
    }
    SendSensorEventStatus();
}

void CVCAThr::PublishVCAStatus(uint32_t status)
{
    // Without a video thread object the status is dropped here, but AnnounceStatus still writes
    // the file and sends the message.
    if (CCVThr::sm_pSelf) CCVThr::sm_pSelf->SetVCAStatus(status);
}

void CVCAThr::PublishMotion(uint8_t motion)
{
    if (CCVThr::sm_pSelf) CCVThr::sm_pSelf->SetMotionStatus(motion);
}

void CVCAThr::PublishResult(const QUENDA_SVAResult* result)
{
    if (CCVThr::sm_pSelf) CCVThr::sm_pSelf->SetSVAResult(result);
}
