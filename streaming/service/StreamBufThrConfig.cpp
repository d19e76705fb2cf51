// The stream service's settings: reads from the configuration database and
// the handling of configuration message 1.

#include "StreamBufThr.h"
#include "Broadcaster.h"
#include "OpenFileLimit.h"

#include "GBTManager.h"
#include "KeyValueQuery.h"
#include "MonoClock.h"
#include "SpecQuery.h"
#include "NetUtils.h"
#include "Sqlite3Wrap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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
    if (!m_pLoopDB) CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &m_pLoopDB, CSqlite3::BUSY_FAIL);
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

int CStreamBufThr::LogReadFailure(const char* what)
{
    char text[128];
    snprintf(text, sizeof(text), "Fail to read the %s settings: kept as they were", what);
    SendLog(LOG_LVL_WARNING, text);
    return -1;
}

void CStreamBufThr::FitOpenFileLimit(int maxViewer)
{
    const rlim_t wanted = COpenFileLimit::NeededFor(CBroadcaster::ConnectionBoundFor(maxViewer));
    rlim_t soft = 0, hard = 0;
    if (COpenFileLimit::Raise(wanted, &soft, &hard) == 0) return;
    SendLogF(LOG_LVL_WARNING,
             "Open-file limit %llu (hard limit %llu) is below the %llu descriptors MaxViewer %d needs: "
             "connections past it are refused",
             (unsigned long long)soft, (unsigned long long)hard, (unsigned long long)wanted, maxViewer);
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
    if (m_settings.ReadStreamer(sm_spec[SPEC_SDSupport] != 0, cfg) != 0) return -1;
    DBSensorAliasRead();
    DBSpecSensorRead();
    return 0;
}

int CStreamBufThr::RefreshLocalAddresses()
{
    return m_settings.RefreshLocalAddresses();
}


int CStreamBufThr::DBMulticastConfigRead()
{
    return m_settings.LoadMulticast();
}

int CStreamBufThr::DBMulticastConfigReadOne(int encoder, MulticastConfig* cfg)
{
    return m_settings.ReadMulticastOne(encoder, cfg);
}

int CStreamBufThr::DBSensorAliasRead()
{
    return m_settings.LoadSensorAliases();
}

int CStreamBufThr::DBSpecSensorRead()
{
    int sensors = 0, smart = 0;
    if (m_settings.ReadSpecSensor(&sensors, &smart) != 0) return -1;
    m_nSensorCount.store(sensors);
    m_nSmartAnalytics.store(smart);
    return 0;
}

int CStreamBufThr::DBSIPConfigRead(SIPConfig* cfg)
{
    return m_settings.ReadSIP(cfg);
}

int CStreamBufThr::DBGBTConfigRead(GBTConfig* cfg)
{
    return m_settings.ReadGBT(cfg);
}

int CStreamBufThr::DBRelayEnableRead()
{
    if (!IsGBTMode() || m_settings.LoadRelays() != 0) return -1;
    return UpdateAlarmStatus();
}

int CStreamBufThr::DBQoSConfigRead(uint8_t dscp[3])
{
    return m_settings.ReadQoS(dscp);
}

int CStreamBufThr::IsHighFrameRate()
{
    // main asks before the event loop starts, and may wait for the database.
    CSASqlite3Wrap q;
    q.SetSQL("select sensorframerate from videosource");
    if (q.GetTable(q.GetDB()) != 0 || q.Rows() < 1) return -1;
    const char* rate = q.Cell(0, 0);
    return (rate ? strtol(rate, nullptr, 10) : 0) > 30 || IsGBTMode() ? 1 : 0;
}

int CStreamBufThr::QoSConfigUpdate()
{
    return m_settings.UpdateQoS();
}

int CStreamBufThr::SIPConfigUpdate()
{
    return GetSIPMode() == 0 ? -1 : m_settings.UpdateSIP(IsGBTMode());
}

void CStreamBufThr::FillGBTManager()
{
    m_settings.CopyTo(m_pGBTManager);
}

std::vector<int> CStreamBufThr::MulticastEncoders()
{
    return m_settings.MulticastEncoders();
}

int CStreamBufThr::ConfigUpdate(MsgHeader* msg)
{
    const int section = msg->flag;
    if (!IsStreamerSection(section) && section != CFG_Multicast && section != CFG_SIP && section != CFG_QoS &&
        section != CFG_SensorRelay && section != CFG_RelayOutput)
        return -1;
    const int encoder = reinterpret_cast<MsgInt*>(msg)->value;
    if (m_vDeferredConfig.empty()) {
        const int rc = ApplyConfigUpdate(section, encoder);
        if (rc != CONFIG_BUSY) return rc;
        SendLogF(LOG_LVL_WARNING, "Database busy: configuration update %d waits until it can be read", section);
        m_taskQueue.AddTask(RetryConfigUpdatesS, this, 0, CONFIG_RETRY_US);
    }
    // The same section twice reads the same settings: once is enough.
    for (const DeferredConfig& d : m_vDeferredConfig)
        if (d.section == section && d.encoder == encoder) return 0;
    m_vDeferredConfig.push_back(DeferredConfig{section, encoder, CMonoClock::NowNs()});
    return 0;
}

int CStreamBufThr::RetryConfigUpdatesS(void* obj, TaskArg*, const struct timespec*)
{
    return static_cast<CStreamBufThr*>(obj)->RetryConfigUpdates();
}

int CStreamBufThr::RetryConfigUpdates()
{
    while (!m_vDeferredConfig.empty()) {
        const DeferredConfig d = m_vDeferredConfig.front();
        if (ApplyConfigUpdate(d.section, d.encoder) == CONFIG_BUSY) {
            m_taskQueue.AddTask(RetryConfigUpdatesS, this, 0, CONFIG_RETRY_US);
            return -1;
        }
        m_vDeferredConfig.erase(m_vDeferredConfig.begin());
        SendLogF(LOG_LVL_PROGRESS, "Configuration update %d read after waiting %lld ms for the database", d.section,
                 (long long)((CMonoClock::NowNs() - d.sinceNs) / 1000000));
    }
    return 0;
}

int CStreamBufThr::ApplyConfigUpdate(int section, int encoder)
{
    // Every read below sees the same settings, and none can find the
    // database busy once the snapshot has begun.
    CSqlite3Snapshot snapshot(m_pDB);
    if (snapshot.Begin() == CSqlite3Snapshot::BUSY) return CONFIG_BUSY;

    const bool streamer = IsStreamerSection(section);
    const int STOP_NONE = INT_MIN;
    int result = 0;
    int stopEncoder = STOP_NONE;
    bool streamerChanged = false, mcfChanged = false, restart = false;
    MulticastConfig mcast;

    if (section == CFG_Multicast) {
        int rc = DBMulticastConfigReadOne(encoder, &mcast);
        MulticastConfig old;
        if (rc < 0) {
            LogReadFailure("multicast");
            result = -1;
        } else if (rc == 0 && GetMulticastConfig(encoder, &old) == 0) {
            bool stop = false;
            if (CStreamSettings::CompareMulticast(old, mcast, &stop, &mcfChanged)) {
                m_settings.SetMulticast(encoder, mcast);
                SendLog(LOG_LVL_PROGRESS, "Configuration updated (Multicast)");
            }
            if (stop) stopEncoder = encoder;
        }
    }

    StreamerConfig fresh;
    if (streamer) {
        if (DBStreamerConfigRead(&fresh) != 0) {
            LogReadFailure("streaming");
            result = -1;
        } else {
            StreamerConfig cur;
            GetStreamerConfig(&cur);
            const CStreamSettings::StreamerChange change =
                CStreamSettings::CompareStreamer(cur, &fresh, sm_spec[SPEC_SDSupport] != 0);
            if (change.ttl)
                for (int e : MulticastEncoders()) StopStreamer(e, nullptr, 0);
            if (change.stopAll) stopEncoder = STOP_ALL;
            restart = change.restart;
            streamerChanged = change.changed;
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
    // The reads are done: writers need not wait for what follows.
    snapshot.End();
    if (stopEncoder != STOP_NONE || instant != sm_spec[SPEC_InstantMulticast]) {
        sm_spec[SPEC_InstantMulticast] = instant;
        if (instant)
            for (int e : MulticastEncoders()) m_taskQueue.AddTaskSec(StartInstantMulticastS, this, e, 5);
    }

    if (streamerChanged) {
        StreamerConfig cur;
        GetStreamerConfig(&cur);
        if (fresh.MaxViewer != cur.MaxViewer) FitOpenFileLimit(fresh.MaxViewer);
        m_settings.SetStreamer(fresh);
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
