// The stream service's settings: reads from the configuration database and
// the handling of configuration message 1.

#include "StreamBufThr.h"

#include "GBTManager.h"
#include "KeyValueQuery.h"
#include "SpecQuery.h"
#include "NetUtils.h"
#include "Sqlite3Wrap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kStreamerSQL_SD[] =
    "select n.RTSPPort, n.TTL, n.MaxViewer, n.IPFilteringBasicPolicy, n.AnonymousEnable, n.WebPort, "
    "n.WebProtocol, n.ONVIFMetadataStreaming, sd.NetworkFailureRecording, sd.RecordingServerAddress, sp.Relay, "
    "n.IPv6Enable, sp.IPv6Support from Network n, SDConfig sd, Spec sp";
const char kStreamerSQL[] =
    "select n.RTSPPort, n.TTL, n.MaxViewer, n.IPFilteringBasicPolicy, n.AnonymousEnable, n.WebPort, "
    "n.WebProtocol, n.ONVIFMetadataStreaming, sp.Relay, n.IPv6Enable, sp.IPv6Support from Network n, Spec sp";
const char kMulticastSQL[] =
    "select s.MulticastUsage, s.MulticastIPAddress, s.VideoRTPPort, s.AudioRTPPort, s.DataRTPPort, "
    "s.VideoEncoderID, s.EnableMCF, s.MulticastIPAddressAud, s.MulticastIPAddressData from Network n, Stream s";
const char kMulticastOneSQL[] =
    "select s.MulticastUsage, s.MulticastIPAddress, s.VideoRTPPort, s.AudioRTPPort, s.DataRTPPort, s.EnableMCF, "
    "s.MulticastIPAddressAud, s.MulticastIPAddressData from Network n, Stream s where s.VideoEncoderID  = %d";
const char kRelaySQL[] = "select Enable from SensorRelay where DeviceType=1";

int CellInt(const CSqlite3Wrap& q, int row, int col, int nullValue)
{
    const char* v = q.Cell(row, col);
    return v ? (int)strtol(v, nullptr, 10) : nullValue;
}

void CellText(const CSqlite3Wrap& q, int row, int col, char* dst, int size)
{
    const char* v = q.Cell(row, col);
    snprintf(dst, size, "%s", v ? v : "");
}

bool IsAddress(const char* text)
{
    DualSockAddr rec;
    memset(&rec, 0, sizeof(rec));
    return text && *text && StrToSockAddr(text, &rec.sa) == 1;
}

// Column positions of one multicast row.
struct MulticastCols {
    int usage, video, videoPort, audioPort, dataPort, mcf, audio, data;
};

void FillMulticast(const CSqlite3Wrap& q, int row, const MulticastCols& c, MulticastConfig* m)
{
    memset(m, 0, sizeof(*m));
    m->MulticastUsage = CellInt(q, row, c.usage, -1);
    CellText(q, row, c.video, m->videoAddress, sizeof(m->videoAddress));
    CellText(q, row, c.audio, m->audioAddress, sizeof(m->audioAddress));
    CellText(q, row, c.data, m->dataAddress, sizeof(m->dataAddress));
    if (!IsAddress(m->audioAddress)) memcpy(m->audioAddress, m->videoAddress, sizeof(m->audioAddress));
    if (!IsAddress(m->dataAddress)) memcpy(m->dataAddress, m->videoAddress, sizeof(m->dataAddress));
    m->VideoRTPPort = CellInt(q, row, c.videoPort, -1);
    m->AudioRTPPort = CellInt(q, row, c.audioPort, -1);
    m->DataRTPPort = CellInt(q, row, c.dataPort, -1);
    m->EnableMCF = CellInt(q, row, c.mcf, -1);
}

bool IsStreamerSection(int section)
{
    return (section >= CFG_Streamer && section <= CFG_StreamerAnnounce) || section == CFG_WebServer ||
           section == CFG_Address || section == CFG_Address2 || section == CFG_SDConfig;
}

} // namespace

sqlite3* CStreamBufThr::LoopDB()
{
    // Opened on first use; without a busy handler, so a database another
    // process is writing fails the read at once instead of holding the loop.
    if (!m_pLoopDB) CSqlite3::OpenDB("vuzedi.db", &m_pLoopDB);
    return m_pLoopDB;
}

int CStreamBufThr::Query(CSqlite3Wrap& q)
{
    if (IsLoopThread()) {
        sqlite3* db = LoopDB();
        return db ? q.GetTable(db) : -1;
    }
    std::lock_guard<std::mutex> lock(m_mtxDB);
    return q.GetTable(m_pDB);
}

int CStreamBufThr::QueryBound(CSqlite3Wrap& q, const char* sql, const std::vector<const char*>& params)
{
    if (IsLoopThread()) {
        sqlite3* db = LoopDB();
        return db ? q.QueryBound(db, sql, params) : -1;
    }
    std::lock_guard<std::mutex> lock(m_mtxDB);
    return q.QueryBound(m_pDB, sql, params);
}

int CStreamBufThr::LogReadFailure(const char* what)
{
    char text[128];
    snprintf(text, sizeof(text), "Fail to read the %s settings: kept as they were", what);
    SendLog(LOG_LVL_WARNING, text);
    return -1;
}

void CStreamBufThr::InitSpecFeatures()
{
    sm_spec[SPEC_DynamicProfileSupport] = 1;
    sm_spec[SPEC_SDSupport] = 1;
    sm_spec[SPEC_SIPGBTSupport] = 0;
    sm_spec[SPEC_QoSSupport] = 0;
    sm_spec[SPEC_DropVFHSubstream] = 0;
    sm_spec[SPEC_SendSPSPPS] = 0;
    sm_spec[SPEC_InstantMulticast] = 0;

    int spec[2];
    if (CSASpecQuery::GetValues("select SDSupport, DynamicProfileSupport from Spec", spec, 2) == 0) {
        sm_spec[SPEC_SDSupport] = spec[0];
        sm_spec[SPEC_DynamicProfileSupport] = spec[1];
    }

    std::lock_guard<std::mutex> lock(m_mtxDB);
    CKeyValueQuery kv;
    static const char* const kFlags[] = {"DropVFHSubstream", "SendSPSPPS", "InstantMulticast"};
    kv.GetValues(m_pDB, kFlags, &sm_spec[SPEC_DropVFHSubstream], 3);
    static const char* const kInts[] = {"SIPGBTSupport", "QoSSupport"};
    kv.SetConversion(CKeyValueQuery::GetInt);
    kv.GetValues(m_pDB, kInts, &sm_spec[SPEC_SIPGBTSupport], 2);
}

int CStreamBufThr::DBStreamerConfigRead(StreamerConfig* cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    const bool sd = sm_spec[SPEC_SDSupport] != 0;
    CSqlite3Wrap q;
    q.SetSQL("%s", sd ? kStreamerSQL_SD : kStreamerSQL);
    if (Query(q) != 0 || q.Rows() < 1) return -1;

    int c = 0;
    cfg->RTSPPort = CellInt(q, 0, c++, 0);
    cfg->TTL = CellInt(q, 0, c++, 0);
    cfg->MaxViewer = CellInt(q, 0, c++, 0);
    cfg->IPFilteringBasicPolicy = CellInt(q, 0, c++, 0);
    cfg->AnonymousEnable = CellInt(q, 0, c++, 0);
    cfg->WebPort = CellInt(q, 0, c++, 0);
    cfg->WebProtocol = CellInt(q, 0, c++, 0);
    cfg->ONVIFMetadataStreaming = CellInt(q, 0, c++, 0);
    if (sd) {
        cfg->NetworkFailureRecording = CellInt(q, 0, c++, 0);
        CellText(q, 0, c++, cfg->RecordingServerAddress, sizeof(cfg->RecordingServerAddress));
    }
    cfg->Relay = CellInt(q, 0, c++, 0);
    cfg->IPv6Enable = CellInt(q, 0, c++, 0);
    cfg->IPv6Support = CellInt(q, 0, c++, 0);
    if (!cfg->IPv6Support) cfg->IPv6Enable = 0;

    CSqlite3Wrap frag;
    frag.SetSQL("select IPFragmentation from Stream where VideoEncoderID=0");
    if (Query(frag) != 0) return -1;
    cfg->IPFragmentation = frag.Rows() < 1 ? 1 : CellInt(frag, 0, 0, -1);

    DBSensorAliasRead();
    DBSpecSensorRead();
    return 0;
}

int CStreamBufThr::RefreshLocalAddresses()
{
    char v4[ADDR_TEXT_SIZE] = "";
    char v6[ADDR_TEXT_SIZE] = "";
    int rc = GetIfAddrStrs("eth0", v4, sizeof(v4), v6, sizeof(v6));
    std::lock_guard<std::mutex> lock(m_mtxConfig);
    memcpy(m_stStreamer.localIPv4, v4, sizeof(v4));
    memcpy(m_stStreamer.localIPv6, v6, sizeof(v6));
    return rc;
}

void CStreamBufThr::SetMulticastConfig(int encoder, const MulticastConfig& cfg)
{
    std::lock_guard<std::mutex> lock(m_mtxConfig);
    m_mMulticast.Update(encoder, cfg);
}

int CStreamBufThr::DBMulticastConfigRead()
{
    CSqlite3Wrap q;
    q.SetSQL("%s", kMulticastSQL);
    if (Query(q) != 0) return -1;
    static const MulticastCols kCols = {0, 1, 2, 3, 4, 6, 7, 8};
    for (int r = 0; r < q.Rows(); ++r) {
        MulticastConfig m;
        FillMulticast(q, r, kCols, &m);
        SetMulticastConfig(CellInt(q, r, 5, -1), m);
    }
    return 0;
}

int CStreamBufThr::DBMulticastConfigReadOne(int encoder, MulticastConfig* cfg)
{
    CSqlite3Wrap q;
    q.SetSQL(kMulticastOneSQL, encoder);
    if (Query(q) != 0) return -1;
    if (q.Rows() < 1) return 1;
    static const MulticastCols kCols = {0, 1, 2, 3, 4, 5, 6, 7};
    FillMulticast(q, 0, kCols, cfg);
    return 0;
}

int CStreamBufThr::DBSensorAliasRead()
{
    CSqlite3Wrap q;
    q.SetSQL("select Alias from SensorRelay where DeviceType=0");
    if (Query(q) != 0) return LogReadFailure("sensor aliases");
    std::lock_guard<std::mutex> lock(m_mtxConfig);
    memset(m_aszSensorAlias, 0, sizeof(m_aszSensorAlias));
    for (int r = 0; r < q.Rows() && r < SENSOR_ALIASES; ++r)
        CellText(q, r, 0, m_aszSensorAlias[r], SENSOR_ALIAS_SIZE);
    return 0;
}

int CStreamBufThr::DBSpecSensorRead()
{
    CSqlite3Wrap q;
    q.SetSQL("select Sensor, SmartAnalyticsSupport  from Spec");
    if (Query(q) != 0 || q.Rows() < 1) return LogReadFailure("sensor count");
    m_nSensorCount.store(CellInt(q, 0, 0, 0));
    m_nSmartAnalytics.store(CellInt(q, 0, 1, 0));
    return 0;
}

int CStreamBufThr::DBSIPConfigRead(SIPConfig* cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    CSqlite3Wrap q;
    q.SetSQL("select * from SIP");
    if (Query(q) != 0 || q.Rows() < 1) return -1;
    cfg->enable = CellInt(q, 0, 0, -1);
    CellText(q, 0, 1, cfg->userID, sizeof(cfg->userID));
    CellText(q, 0, 2, cfg->password, sizeof(cfg->password));
    CellText(q, 0, 3, cfg->server, sizeof(cfg->server));
    cfg->serverPort = CellInt(q, 0, 4, -1);
    cfg->localPort = CellInt(q, 0, 5, -1);
    return 0;
}

int CStreamBufThr::DBGBTConfigRead(GBTConfig* cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    CSqlite3Wrap q;
    q.SetSQL("select s.ModelName, s.ModelID, s.Version, sp.Relay, g.* from System s, GBT g, Spec sp");
    if (Query(q) != 0 || q.Rows() < 1) return -1;

    char modelID[64], version[64];
    CellText(q, 0, 0, cfg->info.model, sizeof(cfg->info.model));
    CellText(q, 0, 1, modelID, sizeof(modelID));
    CellText(q, 0, 2, version, sizeof(version));
    snprintf(cfg->info.firmware, sizeof(cfg->info.firmware), "%.31s.%.31s", modelID, version);
    const int relay = CellInt(q, 0, 3, 0);

    const int g = 4;   // the GBT columns follow
    cfg->enable = CellInt(q, 0, g + 0, 0);
    for (int i = 0; i < 6; ++i) cfg->idParts.part[i] = (uint8_t)CellInt(q, 0, g + 1 + i, 255);
    cfg->idParts.typeCode = (int16_t)CellInt(q, 0, g + 7, -1);
    cfg->idParts.furtherCode = CellInt(q, 0, g + 8, 0);
    const int serialBase = CellInt(q, 0, g + 9, 0);
    cfg->info.maxCamera = CellInt(q, 0, g + 10, 0);
    cfg->info.maxAlarm = CellInt(q, 0, g + 11, 0);
    cfg->sipPort = CellInt(q, 0, g + 12, 0);
    cfg->expiry = CellInt(q, 0, g + 13, 0);
    cfg->keepAlive = CellInt(q, 0, g + 14, 0);
    snprintf(cfg->info.deviceType, sizeof(cfg->info.deviceType), "%s",
             cfg->idParts.typeCode == 132 ? "IPC" : "Unknown");
    snprintf(cfg->info.manufacturer, sizeof(cfg->info.manufacturer), "ZQE");
    cfg->alarm.online = 1;
    cfg->alarm.encode = 1;

    const uint8_t* p = cfg->idParts.part;
    for (int i = 0; i < GBT_ALARM_INPUTS; ++i)
        snprintf(cfg->alarm.input[i].deviceID, sizeof(cfg->alarm.input[i].deviceID), "%02d%02d%02d%02d%02d%03d%d%06d",
                 p[0], p[1], p[2], p[3], p[4], 134, p[5], serialBase + i);

    CSqlite3Wrap relays;
    relays.SetSQL("%s", kRelaySQL);
    if (Query(relays) != 0 || relays.Rows() < 1) {
        cfg->alarm.alarmInputs = 0;
        return 0;
    }
    cfg->alarm.alarmInputs = std::min(relays.Rows(), relay);
    cfg->info.maxAlarm = cfg->alarm.alarmInputs;
    for (int i = 0; i < GBT_ALARM_INPUTS && i < relays.Rows(); ++i)
        cfg->alarm.input[i].dutyState = CellInt(relays, i, 0, 0);
    return 0;
}

int CStreamBufThr::DBRelayEnableRead()
{
    if (!IsGBTMode()) return -1;
    CSqlite3Wrap q;
    q.SetSQL("%s", kRelaySQL);
    if (Query(q) != 0) return LogReadFailure("relays");
    {
        std::lock_guard<std::mutex> lock(m_mtxConfig);
        m_stGBT.alarm.alarmInputs = std::min(q.Rows(), m_stStreamer.Relay);
        if (q.Rows() < 1) return -1;   // no relay rows: no alarm inputs
        m_stGBT.info.maxAlarm = m_stGBT.alarm.alarmInputs;
        for (int i = 0; i < GBT_ALARM_INPUTS && i < q.Rows(); ++i)
            m_stGBT.alarm.input[i].dutyState = CellInt(q, i, 0, 0);
    }
    return UpdateAlarmStatus();
}

int CStreamBufThr::DBQoSConfigRead(uint8_t dscp[3])
{
    CSqlite3Wrap q;
    q.SetSQL("select * from QoS");
    if (Query(q) != 0 || q.Rows() < 1) return -1;
    for (int i = 0; i < 3; ++i) dscp[i] = (uint8_t)CellInt(q, 0, 1 + i, DSCP_UNSET);
    return 0;
}

int CStreamBufThr::IsHighFrameRate()
{
    CSqlite3Wrap q;
    q.SetSQL("select sensorframerate from videosource");
    if (Query(q) != 0 || q.Rows() < 1) return -1;
    return CellInt(q, 0, 0, 0) > 30 || IsGBTMode() ? 1 : 0;
}

int CStreamBufThr::QoSConfigUpdate()
{
    uint8_t fresh[3] = {0, 0, 0};
    if (DBQoSConfigRead(fresh) != 0) return LogReadFailure("QoS");
    std::lock_guard<std::mutex> lock(m_mtxConfig);
    if (memcmp(fresh, m_abDSCP, sizeof(fresh)) == 0) return 0;
    memcpy(m_abDSCP, fresh, sizeof(fresh));
    return 1;
}

int CStreamBufThr::SIPConfigUpdate()
{
    if (GetSIPMode() == 0) return -1;
    SIPConfig sip;
    GBTConfig gbt;
    memset(&gbt, 0, sizeof(gbt));
    if (DBSIPConfigRead(&sip) != 0) return LogReadFailure("SIP");
    if (IsGBTMode()) {
        if (DBGBTConfigRead(&gbt) != 0) return LogReadFailure("GB/T 28181");
        // Stored with the GB/T 28181 port in place of the table's: compared alike.
        sip.serverPort = sip.localPort = gbt.sipPort;
    }
    std::lock_guard<std::mutex> lock(m_mtxConfig);
    if (memcmp(&sip, &m_stSIP, sizeof(sip)) == 0 && memcmp(&gbt, &m_stGBT, sizeof(gbt)) == 0) return 0;
    m_stSIP = sip;
    m_stGBT = gbt;
    return 1;
}

void CStreamBufThr::FillGBTManager()
{
    if (!m_pGBTManager) return;
    std::lock_guard<std::mutex> lock(m_mtxConfig);
    snprintf(m_pGBTManager->m_szDeviceID, sizeof(m_pGBTManager->m_szDeviceID), "%.127s", m_stSIP.userID);
    m_pGBTManager->m_settings = m_stGBT.idParts;
    m_pGBTManager->m_info = m_stGBT.info;
    m_pGBTManager->m_status = m_stGBT.alarm;
}

std::vector<int> CStreamBufThr::MulticastEncoders()
{
    std::vector<int> encoders;
    std::lock_guard<std::mutex> lock(m_mtxConfig);
    for (auto& entry : m_mMulticast.m_map)
        if (entry.second.MulticastUsage != 0) encoders.push_back(entry.first);
    return encoders;
}

int CStreamBufThr::ConfigUpdate(MsgHeader* msg)
{
    const int section = msg->flag;
    const bool streamer = IsStreamerSection(section);
    if (!streamer && section != CFG_Multicast && section != CFG_SIP && section != CFG_QoS &&
        section != CFG_SensorRelay && section != CFG_RelayOutput)
        return -1;

    const int STOP_NONE = INT_MIN;
    int result = 0;
    int stopEncoder = STOP_NONE;
    bool streamerChanged = false, mcfChanged = false, restart = false;
    const int encoder = reinterpret_cast<MsgInt*>(msg)->value;
    MulticastConfig mcast;

    if (section == CFG_Multicast) {
        int rc = DBMulticastConfigReadOne(encoder, &mcast);
        MulticastConfig old;
        if (rc < 0) {
            LogReadFailure("multicast");
            result = -1;
        } else if (rc == 0 && GetMulticastConfig(encoder, &old) == 0) {
            const bool usage = old.MulticastUsage != mcast.MulticastUsage;
            const bool place = strncmp(old.videoAddress, mcast.videoAddress, ADDR_TEXT_SIZE) != 0 ||
                               strncmp(old.audioAddress, mcast.audioAddress, ADDR_TEXT_SIZE) != 0 ||
                               strncmp(old.dataAddress, mcast.dataAddress, ADDR_TEXT_SIZE) != 0 ||
                               old.VideoRTPPort != mcast.VideoRTPPort || old.AudioRTPPort != mcast.AudioRTPPort ||
                               old.DataRTPPort != mcast.DataRTPPort;
            mcfChanged = old.EnableMCF != mcast.EnableMCF;
            if (usage || (place && old.MulticastUsage != 0) || mcfChanged) stopEncoder = encoder;
            if (usage || place || mcfChanged) {
                SetMulticastConfig(encoder, mcast);
                SendLog(LOG_LVL_PROGRESS, "Configuration updated (Multicast)");
            }
        }
    }

    StreamerConfig fresh;
    if (streamer) {
        if (DBStreamerConfigRead(&fresh) != 0) {
            LogReadFailure("streaming");
            result = -1;
        } else {
            const StreamerConfig& cur = m_stStreamer;
            // The new port must reach the rebuilt server: a changed port changes the record.
            if (fresh.RTSPPort != cur.RTSPPort) {
                restart = streamerChanged = true;
                stopEncoder = STOP_ALL;
            }
            if (fresh.TTL != cur.TTL) {
                for (int e : MulticastEncoders()) StopStreamer(e, nullptr, 0);
                streamerChanged = true;
            }
            if (fresh.MaxViewer != cur.MaxViewer || fresh.IPFilteringBasicPolicy != cur.IPFilteringBasicPolicy ||
                fresh.AnonymousEnable != cur.AnonymousEnable || fresh.WebProtocol != cur.WebProtocol ||
                fresh.WebPort != cur.WebPort)
                streamerChanged = true;
            if (sm_spec[SPEC_SDSupport] &&
                (fresh.NetworkFailureRecording != cur.NetworkFailureRecording ||
                 strncmp(fresh.RecordingServerAddress, cur.RecordingServerAddress, RECORDING_SERVER_SIZE - 1) != 0))
                streamerChanged = true;
            if (!cur.IPv6Support) {
                fresh.IPv6Enable = 0;
            } else if (fresh.IPv6Enable != cur.IPv6Enable) {
                restart = streamerChanged = true;
                stopEncoder = STOP_ALL;
            }
            if (fresh.IPFragmentation != cur.IPFragmentation) restart = streamerChanged = true;
        }
    }

    if (section == CFG_SIP && SIPConfigUpdate() == 1) {
        restart = true;
        stopEncoder = STOP_ALL;
    }
    if (section == CFG_QoS && IsQoSSupported() && QoSConfigUpdate() == 1) {
        restart = true;
        stopEncoder = STOP_ALL;
    }
    if (section == CFG_SensorRelay) DBSensorAliasRead();
    if (section == CFG_RelayOutput) DBRelayEnableRead();

    int instant = sm_spec[SPEC_InstantMulticast];
    {
        std::lock_guard<std::mutex> lock(m_mtxDB);
        static const char* const kKey[] = {"InstantMulticast"};
        CKeyValueQuery().GetValues(m_pDB, kKey, &instant, 1);
    }
    if (stopEncoder != STOP_NONE || instant != sm_spec[SPEC_InstantMulticast]) {
        sm_spec[SPEC_InstantMulticast] = instant;
        if (instant)
            for (int e : MulticastEncoders()) m_taskQueue.AddTaskSec(StartInstantMulticastS, this, e, 5);
    }

    if (streamerChanged) {
        char v4[ADDR_TEXT_SIZE], v6[ADDR_TEXT_SIZE];
        memcpy(v4, m_stStreamer.localIPv4, sizeof(v4));
        memcpy(v6, m_stStreamer.localIPv6, sizeof(v6));
        {
            std::lock_guard<std::mutex> lock(m_mtxConfig);
            m_stStreamer = fresh;
            memcpy(m_stStreamer.localIPv4, v4, sizeof(v4));
            memcpy(m_stStreamer.localIPv6, v6, sizeof(v6));
        }
        RefreshLocalAddresses();
        SendLog(LOG_LVL_PROGRESS, "Configuration updated (Streaming)");
    }
    if (mcfChanged) {
        CSubStream* video = FindSubStream(encoder, CSubStream::KIND_VIDEO);
        if (video) video->SetMotionControl(mcast.EnableMCF);
    }
    if (stopEncoder != STOP_NONE) StopStreamer(stopEncoder, nullptr, 0);
    if (restart) RestartServer();
    return result;
}
