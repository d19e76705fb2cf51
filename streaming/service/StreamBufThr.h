#ifndef STREAMBUFTHR_H
#define STREAMBUFTHR_H

// Broadcaster's process object and message thread "Str". It turns frame
// notices into the per-encoder frame queues, answers the other services'
// messages and runs its timed tasks; as the base CVeltranoThr it also owns
// the event-loop thread that serves RTSP. What it owns reads and holds the
// values (the settings records, CStreamSettings; the tables the loop
// consults, CTableCopies; the notices' faults, CNoticeFaults); its handlers
// decide what they mean.
//
// Threads: the message thread runs every handler and task and is the only
// writer of the settings records, the encoder map and the SIP sub-streams.
// The event-loop thread reads the settings through copies taken under the
// settings' mutex and looks sub-streams up under the map mutex; it alone
// touches the RTSP server and the SIP device, which the message thread
// reaches only by posting to the loop. Both threads query the database
// through Query: the message thread on its endpoint's connection, the
// event-loop thread on a connection of its own. Neither waits for a busy
// database once it runs: the message thread takes the frame notices, so a
// table it cannot read keeps its copy and a configuration update that
// cannot read is deferred until it can. main only starts, waits and joins.

#include "BasicMsgThr.h"
#include "DelayQueue.h"
#include "FrameNotice.h"
#include "NoticeFaults.h"
#include "ProcessSpec.h"
#include "SIPRegistration.h"
#include "SIPSubstreamMgr.h"
#include "StreamerConfig.h"
#include "StreamSettings.h"
#include "SubStream.h"
#include "TableCopies.h"
#include "TKXLibrary.h"
#include "VeltranoThr.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CGBTManager;
class CQuendaPhyMemMgmt;
class CSDPManager;
class CSIPVeltranoInterace;
class CSqlite3Wrap;
class RTSPServer;
class UsageEnvironment;
class UserAuthenticationDatabase;

class CStreamBufThr : public CBasicMsgThr, public CProcessSpec, public CVeltranoThr, public CSIPSubstreamMgr {
public:
    // The words of CProcessSpec::sm_spec that the stream service uses.
    enum ESpecWord {
        SPEC_DynamicProfileSupport = 0,
        SPEC_SDSupport = 1,
        SPEC_SIPGBTSupport = 2,   // 0 none, 1 plain SIP, 2 GB/T 28181
        SPEC_QoSSupport = 3,
        SPEC_DropVFHSubstream = 4,
        SPEC_SendSPSPPS = 5,
        SPEC_InstantMulticast = 6,
    };
    enum {
        ENCODERS = CTableCopies::ENCODERS,
        IDLE_WAIT_MS = 1000,   // the longest rest with no task queued
        LIVENESS_SECONDS = 5,
        LIVENESS_STALLED_CHECKS = 6,   // the seventh unchanged check ends liveness
        STOP_ALL = -1,
        RECORDING_STATUS_RETRY_US = 50000,
        RECORDING_STATUS_RETRIES = 100, // five seconds without "Evt"
        TABLE_REFRESH_SECONDS = 2,   // the loop's table copies are this old while the database is free
        CONFIG_RETRY_US = 200000,    // a deferred configuration update tries again
        CONFIG_BUSY = 1,             // ApplyConfigUpdate: the database is busy, nothing done
    };

    CStreamBufThr();
    ~CStreamBufThr() override;

    // ---- lifecycle (main and the message thread) ----
    using CBasicMsgThr::Initialize;
    virtual int Initialize(const char* id);
    int DoInitTask() override;
    int DoOwnTasks() override;
    // Any thread: the message loop ends, at once even while it rests.
    void ExitLoop() override;
    int StopThread() override { return -1; }
    virtual int GotReserved2003() { return 0; }
    void InitSpecFeatures() override;
    int IsInitDone() const { return m_fInitDone.load(); }
    // 1 when the event loop should run at real-time priority: a sensor above
    // 30 frames per second, GB/T 28181 mode, or a sensor rate that cannot be read.
    int IsHighFrameRate();

    // ---- message handlers ----
    int GotQuendaFrame(MsgHeader* msg);
    // Applies the section at once, or, while the database is busy, after
    // it is readable again (later updates wait behind it, in order).
    int ConfigUpdate(MsgHeader* msg);
    // The updates deferred so far and not yet applied.
    size_t DeferredConfigUpdates() const { return m_vDeferredConfig.size(); }
    // encoder -1: encoders 0 to 3. sender: clears the configured flags when
    // disabled is set ("CNV": video and data, "EAu": all three).
    int StopStreamer(int encoder, const char* sender, int disabled);
    int FlushStreams(uint32_t mask);
    int ResetAudioStreams();
    int GotVidStimpack(MsgHeader* msg);
    int GotSensorEventStatus(MsgHeader* msg);
    int GotForceIFrameNotice(MsgHeader* msg);
    int GotCommand(MsgHeader* msg);

    // ---- timed tasks and requests (message thread) ----
    int CheckLiveness();
    int StartInstantMulticast(int encoder);
    // Asks the event-loop thread to rebuild its server a second from now.
    void RestartServer();
    // Any thread: queues the registration of the device of that generation
    // 5 s from now; the device refreshes it from then on.
    void ScheduleSIPRegister(int generation) override;
    int SIPRegisterTask(int generation);
    int GBTKeepAliveTask();
    int UpdateAlarmStatus();
    // Reads the tables the event loop consults, for the loop's copies; a
    // busy database leaves them as they are until the next refresh.
    int RefreshTableCopies();
    int RetryConfigUpdates();

    // ---- messages sent ----
    // Any thread. Retried every 50 ms while "Evt" is absent, for five seconds.
    int SendRecordingServerStatus(int state);
    // GB/T 28181 mode only; -1 otherwise.
    int SendTextMsg(const char* dest, int id, int flag, const char* text);

    // ---- encoder sub-streams ----
    // The encoder's sub-stream of the kind, made on first use (message thread).
    CSubStream* GetSubStream(int encoder, int kind);
    int CreateSubStreams(int encoder);
    // Lookup without making (any thread); null when absent.
    CSubStream* FindSubStream(int encoder, int kind);
    void TouchSubStream(int encoder);

    // ---- settings for the event-loop thread and the media sources ----
    // The settings records (copies for any thread; the message thread reads
    // and stores them) and the tables the loop consults (any thread).
    CStreamSettings& Settings() { return m_settings; }
    CTableCopies& Tables() { return m_tables; }
    void GetStreamerConfig(StreamerConfig* cfg) override { m_settings.GetStreamer(cfg); }
    int GetSIPMode() const override { return sm_spec[SPEC_SIPGBTSupport]; }
    int GetSIPLocalPort() override { return m_settings.GetSIPLocalPort(); }
    int IsQoSSupported() const { return sm_spec[SPEC_QoSSupport] != 0; }
    // What the sub-streams mark their sockets with: the DSCP of a kind, -1 without QoS.
    CSubStream::DSCPFn DSCPSource();
    uint32_t GetSRMWord() const { return m_uSRM.load(); }
    uint32_t GetVCAStatus() const { return m_uVCAStatus.load(); }
    uint32_t GetVCAObjectCount() const { return m_uVCAObjects.load(); }
    // Reads and clears the flag set by message 2013.
    int TakeMetadataInitialized() { return m_fMetadataInit.exchange(0); }

    // ---- the server build (event-loop thread) ----
    UserAuthenticationDatabase* CreateUserDatabase() override;
    RTSPServer* CreateServer(UsageEnvironment& env, int port, UserAuthenticationDatabase* users) override;
    // The SIP device's way to the running server; null while none runs.
    void SetSIPInterface(CSIPVeltranoInterace* iface);

    // ---- what the RTSP server asks (event-loop thread) ----
    // 1 admits the client, 0 refuses it (see CIPFilter).
    int CheckIPFilter(const struct sockaddr* client);
    // Message 5 to "Log" for an event of the RTSP server (codes 0 to 9).
    int SendClientLog(int code, const struct sockaddr* client, int a, int b);
    // The recording server connected (closing 0) or was lost (1).
    void NoteRecordingServerConnection(const struct sockaddr* client, int closing);
    int IsSDSupported() const { return sm_spec[SPEC_SDSupport] != 0; }
    int IsDataDropped() const { return sm_spec[SPEC_DropVFHSubstream] != 0; }
    // Copies the device id and the GB/T 28181 blocks into the manager.
    void FillGBTManager() override { m_settings.CopyTo(m_pGBTManager); }

    // Runs the statement held by q on the calling thread's connection; 0 or -1.
    int Query(CSqlite3Wrap& q);

    // Notices dropped or cut, by EFrameNoticeFault.
    unsigned GetNoticeFaults(int fault) const { return m_noticeFaults.Get(fault); }

    static CStreamBufThr* sm_pSelf;

protected:
    void OnSIPSessionDropped(const std::string& name) override;
    // On the loop: ends the SIP call whose sub-streams were dropped.
    void EndDroppedSIPCall(const std::string& name);
    void LoopLog(int level, const char* text) override { SendLog(level, text); }

private:
    // The message thread's handler and task entries.
    static int GotReserved2002S(void* obj, MsgHeader* msg);
    static int GotQuendaFrameS(void* obj, MsgHeader* msg);
    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    static int GotReserved2003S(void* obj, MsgHeader* msg);
    static int GotSubStreamSpecS(void* obj, MsgHeader* msg);
    static int StopStreamerS(void* obj, MsgHeader* msg);
    static int FlushStreamsS(void* obj, MsgHeader* msg);
    static int ResetAudioStreamsS(void* obj, MsgHeader* msg);
    static int GotVidStimpackS(void* obj, MsgHeader* msg);
    static int GotSensorEventStatusS(void* obj, MsgHeader* msg);
    static int GotForceIFrameNoticeS(void* obj, MsgHeader* msg);
    static int GotCommandS(void* obj, MsgHeader* msg);
    static int CheckLivenessS(void* obj, TaskArg* arg, const struct timespec* due);
    static int StartInstantMulticastS(void* obj, TaskArg* arg, const struct timespec* due);
    static int RequestRebuildS(void* obj, TaskArg* arg, const struct timespec* due);
    static int SIPRegisterTaskS(void* obj, TaskArg* arg, const struct timespec* due);
    static int GBTKeepAliveTaskS(void* obj, TaskArg* arg, const struct timespec* due);
    static int RecordingServerStatusS(void* obj, TaskArg* arg, const struct timespec* due);
    static int RefreshTableCopiesS(void* obj, TaskArg* arg, const struct timespec* due);
    static int RetryConfigUpdatesS(void* obj, TaskArg* arg, const struct timespec* due);

    void RegisterHandlers();
    // One configuration section read and applied in one snapshot of the
    // database: its result, or CONFIG_BUSY when the snapshot cannot begin.
    int ApplyConfigUpdate(int section, int encoder);
    sqlite3* LoopDB();
    // Logs a settings read that failed; -1.
    int LogReadFailure(const char* what);
    // Raises the open-file limit to what MaxViewer's connections need, as
    // far as the hard limit allows, and logs when it falls short.
    void FitOpenFileLimit(int maxViewer);
    int GotVideoNotice(const MsgQuendaBuf& notice, const FrameDescriptor& desc);
    int GotAudioNotice(const MsgQuendaBuf& notice, const FrameDescriptor& desc);
    // The encoder's stream took a new format: its SIP calls and its viewers end.
    void ResetEncoder(int encoder);
    // The viewers of the encoder's stream, which no longer is what their
    // players were told, are ended so that they come back (on the loop).
    void EndEncoderViewers(int encoder);
    int SendRecordingStatus(int state, int32_t sec, int32_t usec, int attempt);
    int IsGBTMode() const { return sm_spec[SPEC_SIPGBTSupport] == 2; }

    CStreamSettings m_settings;

    std::atomic<uint32_t> m_uSRM;
    std::atomic<uint32_t> m_uVCAObjects;
    std::atomic<uint32_t> m_uVCAStatus;
    std::atomic<int> m_fMetadataInit;

    std::mutex m_mtxSubStreams;    // guards the map; its entries live as long as the process
    CTKXMap<int, CSubStreams*> m_mSubStreams;

    CDelayQueue m_taskQueue;
    CQuendaPhyMemMgmt* m_pWindow;
    std::mutex m_mtxDB;            // serialises the message thread's connection (m_pDB)
    sqlite3* m_pLoopDB;            // the event-loop thread's own; it never waits on a busy database
    CSDPManager* m_pSDPManager;    // null without SIP
    CGBTManager* m_pGBTManager;    // GB/T 28181 mode only
    int m_fSIPModule;              // the SIP module could be set up
    std::atomic<int> m_fInitDone;
    int m_nLastHeartbeat;
    int m_nUnchangedChecks;
    CSIPRegistration m_sipRegistration;
    CNoticeFaults m_noticeFaults;
    CTableCopies m_tables;
    struct DeferredConfig {
        int section;
        int encoder;
        int64_t sinceNs;           // monotonic: when it came
    };
    std::vector<DeferredConfig> m_vDeferredConfig;   // message thread, in arrival order
};

#endif
