/*
 * Reads the configuration tables into plain records, keeps the current ones under m_mutex and
 * works out what a difference between old and fresh means for the running streams. Statements run
 * through m_query into local buffers, and the mutex is taken afterwards just to compare, store or
 * copy, so a slow database does not hold up threads asking for copies. The mutex is not recursive:
 * methods that use GetMulticast, SetMulticast or GetStreamer call them unlocked. The streaming
 * record has to be stored with SetStreamer before LoadRelays, which limits the alarm inputs by its
 * Relay value.
 */
#include "StreamSettings.h"

#include "GBTManager.h"
#include "NetUtils.h"
#include "Sqlite3Wrap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ReadStreamer consumes these columns strictly in this order. The tables are joined without a
// condition, so an empty Network, SDConfig or Spec yields no row and the read fails.
const char kStreamerSQL_SD[] =
    "select n.RTSPPort, n.TTL, n.MaxViewer, n.IPFilteringBasicPolicy, n.AnonymousEnable, n.WebPort, "
    "n.WebProtocol, n.ONVIFMetadataStreaming, sd.NetworkFailureRecording, sd.RecordingServerAddress, sp.Relay, "
    "n.IPv6Enable, sp.IPv6Support from Network n, SDConfig sd, Spec sp";
const char kStreamerSQL[] =
    "select n.RTSPPort, n.TTL, n.MaxViewer, n.IPFilteringBasicPolicy, n.AnonymousEnable, n.WebPort, "
    "n.WebProtocol, n.ONVIFMetadataStreaming, sp.Relay, n.IPv6Enable, sp.IPv6Support from Network n, Spec sp";
// The column positions are repeated in LoadMulticast's kCols; VideoEncoderID sits at 5 and is read
// there separately.
const char kMulticastSQL[] =
    "select s.MulticastUsage, s.MulticastIPAddress, s.VideoRTPPort, s.AudioRTPPort, s.DataRTPPort, "
    "s.VideoEncoderID, s.EnableMCF, s.MulticastIPAddressAud, s.MulticastIPAddressData from Network n, Stream s";
// Has no VideoEncoderID column, so everything from EnableMCF on sits one position lower than in
// kMulticastSQL.
const char kMulticastOneSQL[] =
    "select s.MulticastUsage, s.MulticastIPAddress, s.VideoRTPPort, s.AudioRTPPort, s.DataRTPPort, s.EnableMCF, "
    "s.MulticastIPAddressAud, s.MulticastIPAddressData from Network n, Stream s where s.VideoEncoderID  = %d";
// Row n supplies the state of alarm input n, both in ReadGBT and in LoadRelays.
const char kRelaySQL[] = "select Enable from SensorRelay where DeviceType=1";

// nullValue stands in for SQL NULL alone; text that is not a number becomes 0 through strtol.
int CellInt(const CSqlite3Wrap& q, int row, int col, int nullValue)
{
    const char* v = q.Cell(row, col);
    return v ? (int)strtol(v, nullptr, 10) : nullValue;
}

// NULL becomes an empty string, and longer text is cut to size - 1 characters with its terminator.
void CellText(const CSqlite3Wrap& q, int row, int col, char* dst, int size)
{
    const char* v = q.Cell(row, col);
    snprintf(dst, size, "%s", v ? v : "");
}

// StrToSockAddr reports success with 1, unlike SockAddrToStr, whose success is 0. Null and empty
// text are turned down before it is called.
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

// Builds one record from a result row, with the positions given by c because the two multicast
// statements differ. NULL numbers become -1.
void FillMulticast(const CSqlite3Wrap& q, int row, const MulticastCols& c, MulticastConfig* m)
{
    memset(m, 0, sizeof(*m));
    m->MulticastUsage = CellInt(q, row, c.usage, -1);
    CellText(q, row, c.video, m->videoAddress, sizeof(m->videoAddress));
    CellText(q, row, c.audio, m->audioAddress, sizeof(m->audioAddress));
    CellText(q, row, c.data, m->dataAddress, sizeof(m->dataAddress));
    // Audio and data without a usable address of their own share the video address. The copy is
    // made before any comparison, so CompareMulticast sees a changed video address in all three.
    if (!IsAddress(m->audioAddress)) memcpy(m->audioAddress, m->videoAddress, sizeof(m->audioAddress));
    if (!IsAddress(m->dataAddress)) memcpy(m->dataAddress, m->videoAddress, sizeof(m->dataAddress));
    m->VideoRTPPort = CellInt(q, row, c.videoPort, -1);
    m->AudioRTPPort = CellInt(q, row, c.audioPort, -1);
    m->DataRTPPort = CellInt(q, row, c.dataPort, -1);
    m->EnableMCF = CellInt(q, row, c.mcf, -1);
}

} // namespace

CStreamSettings::CStreamSettings(QueryFn query, FailedFn failed)
    : m_query(std::move(query)), m_failed(std::move(failed))
{
    memset(&m_stStreamer, 0, sizeof(m_stStreamer));
    memset(&m_stSIP, 0, sizeof(m_stSIP));
    memset(&m_stGBT, 0, sizeof(m_stGBT));
    // 255 in each byte marks a value not read yet, so the first UpdateQoS normally reports a
    // change.
    memset(m_abDSCP, DSCP_UNSET, sizeof(m_abDSCP));
    memset(m_aszSensorAlias, 0, sizeof(m_aszSensorAlias));
}

int CStreamSettings::ReadStreamer(bool sd, StreamerConfig* cfg)
{
    // Without SD support the two recording fields are never read and keep these zeros. The local
    // addresses are zero too, which is why SetStreamer does not take them from the record.
    memset(cfg, 0, sizeof(*cfg));
    CSqlite3Wrap q;
    q.SetSQL("%s", sd ? kStreamerSQL_SD : kStreamerSQL);
    if (m_query(q) != 0 || q.Rows() < 1) return -1;

    // A running index, because the two SD columns in the middle shift Relay and the IPv6 columns:
    // Relay is column 10 with SD and column 8 without.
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
    // Keeps IPv6 off on a model without support, whatever the Network table says.
    if (!cfg->IPv6Support) cfg->IPv6Enable = 0;

    CSqlite3Wrap frag;
    frag.SetSQL("select IPFragmentation from Stream where VideoEncoderID=0");
    if (m_query(frag) != 0) return -1;
    // A missing row for encoder 0 means 1, a NULL value -1. A failed query fails the whole read,
    // although cfg is already partly filled.
    cfg->IPFragmentation = frag.Rows() < 1 ? 1 : CellInt(frag, 0, 0, -1);
    return 0;
}

// Both texts are stored whatever rc is; a buffer that was not filled in is stored as an empty
// address.
int CStreamSettings::RefreshLocalAddresses()
{
    char v4[ADDR_TEXT_SIZE] = "";
    char v6[ADDR_TEXT_SIZE] = "";
    int rc = GetIfAddrStrs("eth0", v4, sizeof(v4), v6, sizeof(v6));
    std::lock_guard<std::mutex> lock(m_mutex);
    memcpy(m_stStreamer.localIPv4, v4, sizeof(v4));
    memcpy(m_stStreamer.localIPv6, v6, sizeof(v6));
    return rc;
}

// Takes m_mutex itself, so the caller must not hold it.
void CStreamSettings::SetMulticast(int encoder, const MulticastConfig& cfg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mMulticast.Update(encoder, cfg);
}

int CStreamSettings::LoadMulticast()
{
    CSqlite3Wrap q;
    q.SetSQL("%s", kMulticastSQL);
    if (m_query(q) != 0) return -1;
    static const MulticastCols kCols = {0, 1, 2, 3, 4, 6, 7, 8};
    // Rows are stored one by one, each under its own lock. Entries of encoders that have no row
    // any more stay in the map.
    for (int r = 0; r < q.Rows(); ++r) {
        MulticastConfig m;
        FillMulticast(q, r, kCols, &m);
        SetMulticast(CellInt(q, r, 5, -1), m);
    }
    return 0;
}

int CStreamSettings::ReadMulticastOne(int encoder, MulticastConfig* cfg)
{
    CSqlite3Wrap q;
    q.SetSQL(kMulticastOneSQL, encoder);
    if (m_query(q) != 0) return -1;
    // cfg is left untouched in this case, so callers must look at the result before using it.
    if (q.Rows() < 1) return 1;
    static const MulticastCols kCols = {0, 1, 2, 3, 4, 5, 6, 7};
    FillMulticast(q, 0, kCols, cfg);
    return 0;
}

int CStreamSettings::LoadSensorAliases()
{
    CSqlite3Wrap q;
    q.SetSQL("select Alias from SensorRelay where DeviceType=0");
    if (m_query(q) != 0) return m_failed("sensor aliases");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared first, so that aliases beyond the rows read now become empty instead of keeping old
    // text. Rows past SENSOR_ALIASES are ignored.
    memset(m_aszSensorAlias, 0, sizeof(m_aszSensorAlias));
    for (int r = 0; r < q.Rows() && r < SENSOR_ALIASES; ++r)
        CellText(q, r, 0, m_aszSensorAlias[r], SENSOR_ALIAS_SIZE);
    return 0;
}

int CStreamSettings::LoadSpecSensor()
{
    CSqlite3Wrap q;
    q.SetSQL("select Sensor, SmartAnalyticsSupport  from Spec");
    // No row counts as a failure like a failed query, and the previous count and support value
    // stay.
    if (m_query(q) != 0 || q.Rows() < 1) return m_failed("sensor count");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nSensorCount = CellInt(q, 0, 0, 0);
    m_nSmartAnalytics = CellInt(q, 0, 1, 0);
    return 0;
}

int CStreamSettings::ReadStreamerAndSensors(bool sdSupport, StreamerConfig* cfg)
{
    if (ReadStreamer(sdSupport, cfg) != 0) return -1;
    // The results are ignored on purpose of the return value: each load reports its own failure,
    // and the streaming record in cfg is valid without them.
    LoadSensorAliases();
    LoadSpecSensor();
    return 0;
}

int CStreamSettings::ReadSensorFrameRate()
{
    CSASqlite3Wrap q;
    q.SetSQL("select sensorframerate from videosource");
    // Opens its database through q itself and uses neither m_query nor m_mutex, which is what lets
    // it be static. A NULL rate gives 0, not -1.
    if (q.GetTable(q.GetDB()) != 0 || q.Rows() < 1) return -1;
    const char* rate = q.Cell(0, 0);
    return rate ? (int)strtol(rate, nullptr, 10) : 0;
}

int CStreamSettings::ReadSIP(SIPConfig* cfg)
{
    // UpdateSIP compares whole records with memcmp, so the bytes behind each string's end and any
    // padding must be zero.
    memset(cfg, 0, sizeof(*cfg));
    CSqlite3Wrap q;
    // Cells are taken by position, so the column order of the SIP table is part of this code's
    // contract.
    q.SetSQL("select * from SIP");
    if (m_query(q) != 0 || q.Rows() < 1) return -1;
    cfg->enable = CellInt(q, 0, 0, -1);
    CellText(q, 0, 1, cfg->userID, sizeof(cfg->userID));
    CellText(q, 0, 2, cfg->password, sizeof(cfg->password));
    CellText(q, 0, 3, cfg->server, sizeof(cfg->server));
    cfg->serverPort = CellInt(q, 0, 4, -1);
    cfg->localPort = CellInt(q, 0, 5, -1);
    return 0;
}

// Builds the whole GB/T 28181 record in cfg: device information, id parts, and alarm inputs with
// generated ids. A failure of the main query returns -1; a failed or empty relay query still
// succeeds, with no alarm inputs.
int CStreamSettings::ReadGBT(GBTConfig* cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    CSqlite3Wrap q;
    q.SetSQL("select s.ModelName, s.ModelID, s.Version, sp.Relay, g.* from System s, GBT g, Spec sp");
    if (m_query(q) != 0 || q.Rows() < 1) return -1;

    char modelID[64], version[64];
    CellText(q, 0, 0, cfg->info.model, sizeof(cfg->info.model));
    CellText(q, 0, 1, modelID, sizeof(modelID));
    CellText(q, 0, 2, version, sizeof(version));
    // At most 31 + 1 + 31 characters, so overlong names are cut evenly instead of the version
    // being lost.
    snprintf(cfg->info.firmware, sizeof(cfg->info.firmware), "%.31s.%.31s", modelID, version);
    const int relay = CellInt(q, 0, 3, 0);

    // Four columns come before g.*, so column k of the GBT table is cell 4 + k.
    const int g = 4;   // the GBT columns follow
    cfg->enable = CellInt(q, 0, g + 0, 0);
    for (int i = 0; i < 6; ++i) cfg->idParts.part[i] = (uint8_t)CellInt(q, 0, g + 1 + i, 255);
    cfg->idParts.typeCode = (int16_t)CellInt(q, 0, g + 7, -1);
    cfg->idParts.furtherCode = CellInt(q, 0, g + 8, 0);
    const int serialBase = cfg->serialBase = CellInt(q, 0, g + 9, 0);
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

    // Each input's id differs only in its serial number. Parts 34, 2, 0, 0, 0 and 5 with serial
    // base 7 give input 1 the id 34020000001345000008, 20 digits.
    const uint8_t* p = cfg->idParts.part;
    for (int i = 0; i < GBT_ALARM_INPUTS; ++i)
        snprintf(cfg->alarm.input[i].deviceID, sizeof(cfg->alarm.input[i].deviceID), "%02d%02d%02d%02d%02d%03d%d%06d",
                 p[0], p[1], p[2], p[3], p[4], 134, p[5], serialBase + i);

    CSqlite3Wrap relays;
    relays.SetSQL("%s", kRelaySQL);
    if (m_query(relays) != 0 || relays.Rows() < 1) {
        cfg->alarm.alarmInputs = 0;
        return 0;
    }
    // Four relay rows on a model whose Relay is 2 give 2 inputs. The same number replaces the
    // maxAlarm read from the GBT table.
    cfg->alarm.alarmInputs = std::min(relays.Rows(), relay);
    cfg->info.maxAlarm = cfg->alarm.alarmInputs;
    for (int i = 0; i < GBT_ALARM_INPUTS && i < relays.Rows(); ++i)
        cfg->alarm.input[i].dutyState = CellInt(relays, i, 0, 0);
    return 0;
}

// Refreshes just the alarm part of the stored GB/T 28181 record. Relay comes from the stored
// streaming record; while that is still zero, the number of inputs is 0 as well.
int CStreamSettings::LoadRelays()
{
    CSqlite3Wrap q;
    q.SetSQL("%s", kRelaySQL);
    if (m_query(q) != 0) return m_failed("relays");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stGBT.alarm.alarmInputs = std::min(q.Rows(), m_stStreamer.Relay);
        // alarmInputs is already 0 at this point, so the -1 does not mean that nothing was stored.
        // The failure function is not called.
        if (q.Rows() < 1) return -1;   // no relay rows: no alarm inputs
        m_stGBT.info.maxAlarm = m_stGBT.alarm.alarmInputs;
        for (int i = 0; i < GBT_ALARM_INPUTS && i < q.Rows(); ++i)
            m_stGBT.alarm.input[i].dutyState = CellInt(q, i, 0, 0);
    }
    return 0;
}

int CStreamSettings::ReadQoS(uint8_t dscp[3])
{
    CSqlite3Wrap q;
    q.SetSQL("select * from QoS");
    if (m_query(q) != 0 || q.Rows() < 1) return -1;
    // Column 0 is skipped; columns 1 to 3 are the video, audio and data values in m_abDSCP's
    // order.
    for (int i = 0; i < 3; ++i) dscp[i] = (uint8_t)CellInt(q, 0, 1 + i, DSCP_UNSET);
    return 0;
}

int CStreamSettings::LoadQoS()
{
    uint8_t dscp[3];
    if (ReadQoS(dscp) != 0) return m_failed("QoS");
    std::lock_guard<std::mutex> lock(m_mutex);
    memcpy(m_abDSCP, dscp, sizeof(dscp));
    return 0;
}

int CStreamSettings::UpdateQoS()
{
    uint8_t fresh[3] = {0, 0, 0};
    if (ReadQoS(fresh) != 0) return m_failed("QoS");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Equal values return 0 without a store, so the caller can tell a real change from a mere
    // notification.
    if (memcmp(fresh, m_abDSCP, sizeof(fresh)) == 0) return 0;
    memcpy(m_abDSCP, fresh, sizeof(fresh));
    return 1;
}

// Compares the encoder's row with the stored record and replaces it on a difference. Reading and
// storing take the lock separately, which holds together only while a single thread writes the
// records.
int CStreamSettings::UpdateMulticast(int encoder, MulticastConfig* fresh, bool* stop, bool* mcf)
{
    *stop = *mcf = false;
    const int rc = ReadMulticastOne(encoder, fresh);
    if (rc < 0) return m_failed("multicast");
    MulticastConfig old;
    // An encoder without a stored record is not added here, and stop and mcf stay false.
    if (rc != 0 || GetMulticast(encoder, &old) != 0 || !CompareMulticast(old, *fresh, stop, mcf)) return 0;
    SetMulticast(encoder, *fresh);
    return 1;
}

int CStreamSettings::UpdateSIP(bool gbtMode)
{
    SIPConfig sip;
    GBTConfig gbt;
    // Outside GB/T 28181 mode the record stays all zero, so leaving that mode shows up as a change
    // and clears the stored one, including its enable flag.
    memset(&gbt, 0, sizeof(gbt));
    if (ReadSIP(&sip) != 0) return m_failed("SIP");
    if (gbtMode) {
        if (ReadGBT(&gbt) != 0) return m_failed("GB/T 28181");
        // Stored with the GB/T 28181 port in place of the table's: compared alike.
        sip.serverPort = sip.localPort = gbt.sipPort;
    }
    // Both records are read completely before either is stored, so a failed GB/T 28181 read leaves
    // the old SIP record in place too.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (memcmp(&sip, &m_stSIP, sizeof(sip)) == 0 && memcmp(&gbt, &m_stGBT, sizeof(gbt)) == 0) return 0;
    m_stSIP = sip;
    m_stGBT = gbt;
    return 1;
}

void CStreamSettings::CopyTo(CGBTManager* manager)
{
    if (!manager) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The manager's device id is the SIP user id, cut to 127 characters.
    snprintf(manager->m_szDeviceID, sizeof(manager->m_szDeviceID), "%.127s", m_stSIP.userID);
    manager->m_settings = m_stGBT.idParts;
    manager->m_nSerialBase = m_stGBT.serialBase;
    manager->m_info = m_stGBT.info;
    manager->m_status = m_stGBT.alarm;
}

// Returns a copied list, so the caller can go through it while records change. A NULL usage was
// stored as -1 and counts as in use.
std::vector<int> CStreamSettings::MulticastEncoders()
{
    std::vector<int> encoders;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_mMulticast.m_map)
        if (entry.second.MulticastUsage != 0) encoders.push_back(entry.first);
    return encoders;
}

CStreamSettings::StreamerChange CStreamSettings::CompareStreamer(const StreamerConfig& cur, StreamerConfig* fresh,
                                                                 bool sdSupport)
{
    StreamerChange c = {false, false, false, false};
    // The new port must reach the rebuilt server: a changed port changes the record.
    if (fresh->RTSPPort != cur.RTSPPort) c.restart = c.changed = c.stopAll = true;
    // A new TTL concerns the multicast streams alone, so neither restart nor stopAll is set.
    if (fresh->TTL != cur.TTL) c.ttl = c.changed = true;
    if (fresh->MaxViewer != cur.MaxViewer || fresh->IPFilteringBasicPolicy != cur.IPFilteringBasicPolicy ||
        fresh->AnonymousEnable != cur.AnonymousEnable || fresh->WebProtocol != cur.WebProtocol ||
        fresh->WebPort != cur.WebPort)
        c.changed = true;
    // Without SD support ReadStreamer leaves these fields zero, so they are not compared.
    if (sdSupport &&
        (fresh->NetworkFailureRecording != cur.NetworkFailureRecording ||
         strncmp(fresh->RecordingServerAddress, cur.RecordingServerAddress, RECORDING_SERVER_SIZE - 1) != 0))
        c.changed = true;
    // Support is taken from the current record, and fresh is corrected in place because the caller
    // may go on to store it.
    if (!cur.IPv6Support)
        fresh->IPv6Enable = 0;
    else if (fresh->IPv6Enable != cur.IPv6Enable)
        c.restart = c.changed = c.stopAll = true;
    // Rebuilds the server without asking for every stream to stop, unlike a new port or an IPv6
    // switch.
    if (fresh->IPFragmentation != cur.IPFragmentation) c.restart = c.changed = true;
    return c;
}

bool CStreamSettings::CompareMulticast(const MulticastConfig& old, const MulticastConfig& fresh, bool* stop, bool* mcf)
{
    // A new address or port stops the streams only if multicast was in use. Moving VideoRTPPort
    // from 5000 to 5002 with usage 0 returns true with stop false; with usage 1 stop is true. A
    // change of usage or of EnableMCF stops them in either case.
    const bool usage = old.MulticastUsage != fresh.MulticastUsage;
    const bool place = strncmp(old.videoAddress, fresh.videoAddress, ADDR_TEXT_SIZE) != 0 ||
                       strncmp(old.audioAddress, fresh.audioAddress, ADDR_TEXT_SIZE) != 0 ||
                       strncmp(old.dataAddress, fresh.dataAddress, ADDR_TEXT_SIZE) != 0 ||
                       old.VideoRTPPort != fresh.VideoRTPPort || old.AudioRTPPort != fresh.AudioRTPPort ||
                       old.DataRTPPort != fresh.DataRTPPort;
    *mcf = old.EnableMCF != fresh.EnableMCF;
    *stop = usage || (place && old.MulticastUsage != 0) || *mcf;
    return usage || place || *mcf;
}

void CStreamSettings::GetStreamer(StreamerConfig* cfg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *cfg = m_stStreamer;
}

void CStreamSettings::SetStreamer(const StreamerConfig& cfg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    char v4[ADDR_TEXT_SIZE], v6[ADDR_TEXT_SIZE];
    // Saved and put back around the assignment, because a record from ReadStreamer carries empty
    // local addresses; RefreshLocalAddresses is what sets them.
    memcpy(v4, m_stStreamer.localIPv4, sizeof(v4));
    memcpy(v6, m_stStreamer.localIPv6, sizeof(v6));
    m_stStreamer = cfg;
    memcpy(m_stStreamer.localIPv4, v4, sizeof(v4));
    memcpy(m_stStreamer.localIPv6, v6, sizeof(v6));
}

int CStreamSettings::GetMulticast(int encoder, MulticastConfig* cfg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mMulticast.m_map.find(encoder);
    if (it == m_mMulticast.m_map.end()) return -1;
    *cfg = it->second;
    return 0;
}

void CStreamSettings::GetSIP(SIPConfig* cfg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *cfg = m_stSIP;
}

void CStreamSettings::GetGBT(GBTConfig* cfg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *cfg = m_stGBT;
}

int CStreamSettings::GetSIPLocalPort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stSIP.localPort;
}

int CStreamSettings::GetSensorAlias(int index, char* buf, int size)
{
    // A valid index without a relay row behind it still returns 0, with an empty string.
    if (index < 0 || index >= SENSOR_ALIASES || !buf || size <= 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    snprintf(buf, size, "%s", m_aszSensorAlias[index]);
    return 0;
}

int CStreamSettings::GetSensorCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nSensorCount;
}

int CStreamSettings::GetSmartAnalyticsSupport()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nSmartAnalytics;
}

int CStreamSettings::IsRecordingServer(const struct sockaddr* client)
{
    if (!client) return 0;
    StreamerConfig cfg;
    // Works on a copy, so m_mutex is free while the address is converted.
    GetStreamer(&cfg);
    if (!cfg.NetworkFailureRecording || !cfg.RecordingServerAddress[0]) return 0;
    char address[64] = "";
    if (SockAddrToStr(client, address, sizeof(address)) != 0) return 0;
    // Compared as text, so the configured address has to be spelled the way SockAddrToStr writes
    // it.
    return strncmp(address, cfg.RecordingServerAddress, ADDR_TEXT_SIZE - 1) == 0 ? 1 : 0;
}

int CStreamSettings::GetDSCP(int kind)
{
    // An unknown kind gives 0, while a value not configured comes back as DSCP_UNSET; callers have
    // to tell the two apart.
    if (kind < 0 || kind > 2) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abDSCP[kind];
}

int CStreamSettings::ApplyAlarmStates(uint32_t srm)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stGBT.enable) return -1;
    // alarmInputs comes from the database and may exceed the array, hence the limit.
    const int inputs = std::min((int)GBT_ALARM_INPUTS, (int)m_stGBT.alarm.alarmInputs);
    for (int i = 0; i < inputs; ++i) {
        GBTAlarmInput& in = m_stGBT.alarm.input[i];
        // State 0 is off duty and stays so; others become 2 when bit 16 + i is set, else 1. With
        // srm 0x00020000, input 1 gets 2 and the other inputs on duty get 1.
        if (in.dutyState) in.dutyState = (srm & (1u << (16 + i))) ? 2 : 1;
    }
    return 0;
}

// Here input i is bit i, without the offset of 16 used in ApplyAlarmStates: alarms 0x5 reports
// inputs 0 and 2 if both are on duty and within the count.
std::vector<int> CStreamSettings::AlarmsToReport(uint32_t alarms)
{
    std::vector<int> inputs;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stGBT.enable) return inputs;
    const int count = std::min((int)GBT_ALARM_INPUTS, (int)m_stGBT.alarm.alarmInputs);
    for (int i = 0; i < count; ++i)
        if (m_stGBT.alarm.input[i].dutyState && (alarms & (1u << i))) inputs.push_back(i);
    return inputs;
}
