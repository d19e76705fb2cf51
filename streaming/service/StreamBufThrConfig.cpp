// The stream service's database connections, its process-wide features,
// and the handling of configuration message 1.

#include "StreamBufThr.h"
#include "Broadcaster.h"
#include "OpenFileLimit.h"

#include "KeyValueQuery.h"
#include "MonoClock.h"
#include "SpecQuery.h"
#include "Sqlite3Wrap.h"

#include <climits>
#include <cstdio>

namespace {

// These sections all end in the one StreamerConfig record, so ApplyConfigUpdate handles them with
// the same read and compare. The first test is a range: a value placed between CFG_Streamer and
// CFG_StreamerAnnounce counts as a streaming section too.
bool IsStreamerSection(int section)
{
    return (section >= CFG_Streamer && section <= CFG_StreamerAnnounce) || section == CFG_WebServer ||
           section == CFG_Address || section == CFG_Address2 || section == CFG_SDConfig;
}

} // namespace

// For the event-loop thread alone: m_pLoopDB is opened and used without a lock. As long as the
// pointer is null, each call tries to open again.
sqlite3* CStreamBufThr::LoopDB()
{
    // Opened on first use; without a busy handler, so a database another
    // process is writing fails the read at once instead of holding the loop.
    if (!m_pLoopDB) CSqlite3::OpenDB(CSqlite3::CONFIG_DB, &m_pLoopDB, CSqlite3::BUSY_FAIL);
    return m_pLoopDB;
}

// Chooses the connection by the calling thread. A caller off the loop must not already hold
// m_mtxDB, which is not recursive and would deadlock here.
int CStreamBufThr::Query(CSqlite3Wrap& q)
{
    if (IsLoopThread()) {
        sqlite3* db = LoopDB();
        return db ? q.GetTable(db) : -1;
    }
    std::lock_guard<std::mutex> lock(m_mtxDB);
    return q.GetTable(m_pDB);
}

// The text promises that the old settings still hold, so it belongs on paths that store nothing:
// ApplyConfigUpdate leaves streamerChanged false there and so skips SetStreamer.
int CStreamBufThr::LogReadFailure(const char* what)
{
    char text[128];
    snprintf(text, sizeof(text), "Fail to read the %s settings: kept as they were", what);
    SendLog(LOG_LVL_WARNING, text);
    return -1;
}

void CStreamBufThr::FitOpenFileLimit(int maxViewer)
{
    // Two steps: MaxViewer gives a bound on connections, and that bound gives the descriptors
    // needed.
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
    // Defaults come first, so the two words read from Spec keep theirs when that query fails.
    sm_spec[SPEC_DynamicProfileSupport] = 1;
    sm_spec[SPEC_SDSupport] = 1;
    sm_spec[SPEC_SIPGBTSupport] = 0;
    sm_spec[SPEC_QoSSupport] = 0;
    sm_spec[SPEC_DropVFHSubstream] = 0;
    sm_spec[SPEC_SendSPSPPS] = 0;
    sm_spec[SPEC_InstantMulticast] = 0;

    // The columns come in the opposite order to the words (SDSupport is word 1,
    // DynamicProfileSupport word 0), so they pass through a local array instead of being read
    // straight into sm_spec.
    int spec[2];
    if (CSASpecQuery::GetValues("select SDSupport, DynamicProfileSupport from Spec", spec, 2) == 0) {
        sm_spec[SPEC_SDSupport] = spec[0];
        sm_spec[SPEC_DynamicProfileSupport] = spec[1];
    }

    std::lock_guard<std::mutex> lock(m_mtxDB);
    CKeyValueQuery kv;
    // The values land in consecutive words from the address given, so the names must follow
    // ESpecWord: words 4, 5 and 6 here, words 2 and 3 for kInts below.
    static const char* const kFlags[] = {"DropVFHSubstream", "SendSPSPPS", "InstantMulticast"};
    kv.GetValues(m_pDB, kFlags, &sm_spec[SPEC_DropVFHSubstream], 3);
    static const char* const kInts[] = {"SIPGBTSupport", "QoSSupport"};
    // SIPGBTSupport has the values 0 to 2, so it is read as an integer and not as a flag. The
    // conversion stays set on kv, which is why the flags are read before it.
    kv.SetConversion(CKeyValueQuery::GetInt);
    kv.GetValues(m_pDB, kInts, &sm_spec[SPEC_SIPGBTSupport], 2);
}

// The limit is exclusive: outside GB/T 28181 mode a rate of 30 gives 0 and 31 gives 1. An
// unreadable rate gives -1 whatever the mode, which a plain truth test takes as high.
int CStreamBufThr::IsHighFrameRate()
{
    const int rate = CStreamSettings::ReadSensorFrameRate();
    if (rate < 0) return -1;
    return rate > 30 || IsGBTMode() ? 1 : 0;
}

int CStreamBufThr::ConfigUpdate(MsgHeader* msg)
{
    const int section = msg->flag;
    if (!IsStreamerSection(section) && section != CFG_Multicast && section != CFG_SIP && section != CFG_QoS &&
        section != CFG_SensorRelay && section != CFG_RelayOutput)
        return -1;
    const int encoder = reinterpret_cast<MsgInt*>(msg)->value;
    // An update is tried at once only when none waits, or it would overtake older ones. The retry
    // task is queued only on this path, so a single chain of retries runs however many updates
    // pile up.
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
        // A copy, because the log line below still needs the entry after it is erased.
        const DeferredConfig d = m_vDeferredConfig.front();
        // The entry leaves the queue only once it has been read. Any result but CONFIG_BUSY, -1
        // included, removes it, so a failed update is not tried again.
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

// Reads and compares inside the snapshot, then stores, then stops streams and asks for the
// rebuild. The section selects the branch that runs; the branches only note what must follow,
// apart from the TTL stops and the alarm status.
int CStreamBufThr::ApplyConfigUpdate(int section, int encoder)
{
    // Every read below sees the same settings, and none can find the
    // database busy once the snapshot has begun.
    CSqlite3Snapshot snapshot(m_pDB);
    // Nothing has changed yet at this point, so a busy update can be repeated whole.
    if (snapshot.Begin() == CSqlite3Snapshot::BUSY) return CONFIG_BUSY;

    const bool streamer = IsStreamerSection(section);
    // Neither -1 nor an encoder number can mean "no stop": -1 is STOP_ALL and encoders count from
    // 0.
    const int STOP_NONE = INT_MIN;
    int result = 0;
    int stopEncoder = STOP_NONE;
    bool streamerChanged = false, mcfChanged = false, restart = false;
    MulticastConfig mcast;

    if (section == CFG_Multicast) {
        bool stop = false;
        const int rc = m_settings.UpdateMulticast(encoder, &mcast, &stop, &mcfChanged);
        if (rc < 0) result = -1;
        if (rc == 1) SendLog(LOG_LVL_PROGRESS, "Configuration updated (Multicast)");
        if (stop) stopEncoder = encoder;
    }

    StreamerConfig fresh;
    if (streamer) {
        if (m_settings.ReadStreamerAndSensors(sm_spec[SPEC_SDSupport] != 0, &fresh) != 0) {
            LogReadFailure("streaming");
            result = -1;
        } else {
            StreamerConfig cur;
            GetStreamerConfig(&cur);
            const CStreamSettings::StreamerChange change =
                CStreamSettings::CompareStreamer(cur, &fresh, sm_spec[SPEC_SDSupport] != 0);
            // A new TTL concerns multicast only, so just the encoders that use it are stopped, not
            // all of them.
            if (change.ttl)
                for (int e : m_settings.MulticastEncoders()) StopStreamer(e, nullptr, 0);
            if (change.stopAll) stopEncoder = STOP_ALL;
            restart = change.restart;
            streamerChanged = change.changed;
        }
    }

    if (section == CFG_SIP && GetSIPMode() != 0 && m_settings.UpdateSIP(IsGBTMode()) == 1) {
        restart = true;
        stopEncoder = STOP_ALL;
    }
    if (section == CFG_QoS && IsQoSSupported() && m_settings.UpdateQoS() == 1) {
        restart = true;
        stopEncoder = STOP_ALL;
    }
    if (section == CFG_SensorRelay) m_settings.LoadSensorAliases();
    if (section == CFG_RelayOutput && IsGBTMode() && m_settings.LoadRelays() == 0) UpdateAlarmStatus();

    // Starts from the current word, so a read that leaves it untouched counts as no change.
    int instant = sm_spec[SPEC_InstantMulticast];
    {
        // The lock covers this one read; later steps that reach Query on this thread take the same
        // mutex.
        std::lock_guard<std::mutex> lock(m_mtxDB);
        static const char* const kKey[] = {"InstantMulticast"};
        CKeyValueQuery().GetValues(m_pDB, kKey, &instant, 1);
    }
    // The reads are done: writers need not wait for what follows.
    snapshot.End();
    // A stop also ends instant multicast, so the starts are queued again even when the flag is
    // unchanged. The five seconds let the StopStreamer below run first.
    if (stopEncoder != STOP_NONE || instant != sm_spec[SPEC_InstantMulticast]) {
        sm_spec[SPEC_InstantMulticast] = instant;
        if (instant)
            for (int e : m_settings.MulticastEncoders()) m_taskQueue.AddTaskSec(StartInstantMulticastS, this, e, 5);
    }

    if (streamerChanged) {
        StreamerConfig cur;
        GetStreamerConfig(&cur);
        // The limit is raised before the new MaxViewer is stored, so the event loop does not see
        // the larger count ahead of the descriptors for it.
        if (fresh.MaxViewer != cur.MaxViewer) FitOpenFileLimit(fresh.MaxViewer);
        m_settings.SetStreamer(fresh);
        m_settings.RefreshLocalAddresses();
        SendLog(LOG_LVL_PROGRESS, "Configuration updated (Streaming)");
    }
    if (mcfChanged) {
        // Looked up without making it: a sub-stream made later takes EnableMCF from the settings
        // in CreateSubStreams.
        CSubStream* video = FindSubStream(encoder, CSubStream::KIND_VIDEO);
        if (video) video->SetMotionControl(mcast.EnableMCF);
    }
    // Stops and the rebuild follow SetStreamer, so that clients coming back meet the new settings.
    if (stopEncoder != STOP_NONE) StopStreamer(stopEncoder, nullptr, 0);
    if (restart) RestartServer();
    return result;
}
