#ifndef STREAMSETTINGS_H
#define STREAMSETTINGS_H

// The stream service's settings: their reads from the configuration
// database, the stored records, copies of them for any thread, and the
// decisions of what a changed setting means. A failed read stores nothing
// and is reported through the failure function.
//
// Threads: the message thread reads the database and writes the records;
// any thread takes copies. The records are guarded by the store's mutex.

#include "StreamerConfig.h"
#include "TKXLibrary.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class CGBTManager;
class CSqlite3Wrap;
struct sockaddr;

class CStreamSettings {
public:
    enum { SENSOR_ALIASES = 10, SENSOR_ALIAS_SIZE = 64, DSCP_UNSET = 255 };
    // Runs a statement on the calling thread's connection; 0 or -1.
    typedef std::function<int(CSqlite3Wrap&)> QueryFn;
    // Told which settings could not be read; returns -1.
    typedef std::function<int(const char* what)> FailedFn;

    CStreamSettings(QueryFn query, FailedFn failed);

    // ---- reads that return what is stored now, storing nothing ----
    int ReadStreamer(bool sdSupport, StreamerConfig* cfg);
    // 0 with the record, 1 when the encoder has no Stream row, -1 on failure.
    int ReadMulticastOne(int encoder, MulticastConfig* cfg);
    int ReadSIP(SIPConfig* cfg);
    int ReadGBT(GBTConfig* cfg);
    int ReadQoS(uint8_t dscp[3]);
    // The sensor's frame rate on a connection of its own, which may wait for
    // a busy database (main asks before the threads run); -1 when unreadable.
    static int ReadSensorFrameRate();

    // ---- reads that store what they read ----
    // The streaming record as ReadStreamer reads it (not stored); the
    // sensors' aliases and count, which come with it, are stored.
    int ReadStreamerAndSensors(bool sdSupport, StreamerConfig* cfg);
    int LoadMulticast();
    int LoadSensorAliases();
    // The sensor count and the analytics support of the model table.
    int LoadSpecSensor();
    int LoadQoS();
    // The relays as GB/T 28181 alarm inputs; -1 when unreadable (nothing
    // changes) or when there are none (then there are no inputs).
    int LoadRelays();
    int RefreshLocalAddresses();

    // ---- changes ----
    // 1 when the SIP (and, in GB/T 28181 mode, its) settings changed and were
    // stored, 0 when not, -1 when unreadable.
    int UpdateSIP(bool gbtMode);
    // 1 when the DSCP values changed and were stored, 0 when not, -1 when unreadable.
    int UpdateQoS();
    // The encoder's multicast record read into fresh: 1 when it changed and
    // was stored, 0 when not (or the encoder has no record), -1 when
    // unreadable. stop: the encoder's streams stop; mcf: motion control changed.
    int UpdateMulticast(int encoder, MulticastConfig* fresh, bool* stop, bool* mcf);

    // What a fresh read of the streaming settings changes. fresh keeps IPv6
    // off where it is not supported.
    struct StreamerChange {
        bool changed;    // store the new record
        bool restart;    // rebuild the server
        bool stopAll;    // every stream stops
        bool ttl;        // the multicast streams stop
    };
    static StreamerChange CompareStreamer(const StreamerConfig& cur, StreamerConfig* fresh, bool sdSupport);
    // What a fresh multicast record changes: whether to store it, whether
    // the encoder's streams stop, and whether motion control changed.
    static bool CompareMulticast(const MulticastConfig& old, const MulticastConfig& fresh, bool* stop, bool* mcf);

    // ---- copies ----
    void GetStreamer(StreamerConfig* cfg);
    // Stores the record, keeping the local addresses.
    void SetStreamer(const StreamerConfig& cfg);
    int GetMulticast(int encoder, MulticastConfig* cfg);
    void SetMulticast(int encoder, const MulticastConfig& cfg);
    // The encoders whose multicast is in use.
    std::vector<int> MulticastEncoders();
    void GetSIP(SIPConfig* cfg);
    void GetGBT(GBTConfig* cfg);
    int GetSIPLocalPort();
    int GetSensorAlias(int index, char* buf, int size);
    int GetSensorCount();
    int GetSmartAnalyticsSupport();
    int GetDSCP(int kind);
    // Whether the client is the recording server that NetworkFailureRecording names.
    int IsRecordingServer(const struct sockaddr* client);
    // The alarm inputs' states from the sensor word; -1 when GB/T 28181 is off.
    int ApplyAlarmStates(uint32_t srm);
    // The alarm inputs on duty whose bit is set in alarms (input 0 the
    // lowest); none while GB/T 28181 is off.
    std::vector<int> AlarmsToReport(uint32_t alarms);
    // The device id and the GB/T 28181 blocks into the manager.
    void CopyTo(CGBTManager* manager);

private:
    QueryFn m_query;
    FailedFn m_failed;
    std::mutex m_mutex;
    StreamerConfig m_stStreamer;
    CTKXMap<int, MulticastConfig> m_mMulticast;
    SIPConfig m_stSIP;
    GBTConfig m_stGBT;
    uint8_t m_abDSCP[3];           // video, audio, data
    char m_aszSensorAlias[SENSOR_ALIASES][SENSOR_ALIAS_SIZE];
    int m_nSensorCount = 0;
    int m_nSmartAnalytics = 0;
};

#endif
