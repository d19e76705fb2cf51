#ifndef CVTHR_H
#define CVTHR_H

#include "BasicMsgThr.h"
#include "BusyReads.h"
#include "CodecMgr.h"
#include "DelayQueue.h"
#include "LogPacer.h"
#include "PrivacyMask.h"
#include "QuendaCustomShm.h"
#include "QuendaISPCtrl.h"
#include "QuendaShared.h"
#include "QuendaTextOverlayConfig.h"
#include "VidEncode.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

class CEncAssistThr;

// Writes the marker "/tmp/changeparamfile" for the supervisor before the
// process ends for a restart; 0, or -1 when it cannot be created.
int RemainISPParamStatusToFile();

// Capture settings (VideoSource).
struct CapConfig {
    int32_t Brightness;
    int32_t Contrast;
    int32_t VideoStandard;     // 3: no analogue output
    int32_t CapTureMode;       // 2: 16:9 sizes
    int32_t SensorFramerate;
    int32_t Hue;
};
static_assert(sizeof(CapConfig) == 24, "CapConfig layout");

// Image settings (QuendaWebOSD keys), in key order, and the preset text.
struct CapExtConfig {
    enum { IMAGE_VALUES = 17, WDR = 17, EIS = 18, MIRROR = 19, VFLIP = 20, PIVOT = 21, FIELDS = 22 };
    int32_t Value[FIELDS];
    char Preset[32];
};
static_assert(sizeof(CapExtConfig) == 120 && offsetof(CapExtConfig, Preset) == 88, "CapExtConfig layout");

// The set of active profile (encoder) ids.
// Thread: rebuilt by the camera/video thread, read by any thread.
class CQuendaProfileType {
public:
    virtual ~CQuendaProfileType() {}
    bool IsActiveProfile(int id) const;
    std::set<int> GetProfiles() const;

protected:
    // Active ids become 0 .. count-1.
    void SetProfileCount(int count);

private:
    mutable std::mutex m_profileMutex;
    std::set<int> m_sProfiles;
};

// The camera/video control thread "CNV": capture and encoder settings, the
// codec manager with the running encoders, the profile limits and the
// shared status block.
// Thread: its own loop ("CNV") does all configuration work; Initialize runs
// in the main thread before the start. The status setters and GetSensor
// are called from any thread (status mutex); overlay calls from the main
// loop hold the overlay mutex, which also covers every slot change of the
// codec manager.
class CCVThr : public CBasicMsgThr, public CQuendaProfileType {
public:
    enum { ENCODERS = 5, VIDEO_SLOTS = 4, SNAPSHOT_ENCODER = 4, LIVENESS_US = 5000000, LIVENESS_MS = 120000,
           STOP_RETRY_US = 10000, BUSY_RETRY_US = 1000000, IDLE_CAP_MS = 200 };

    static CCVThr* InitInstance();
    static void DestoryInstance();
    static CCVThr* sm_pSelf;

    using CBasicMsgThr::Initialize;
    virtual int Initialize(const char* id);
    int StopThread() override;
    int DoInitTask() override;
    int DoOwnTasks() override;
    // The loop; when it ends (message 7 included) the whole service stops,
    // never running on without video control.
    int MsgLoop() override;
    virtual int EncodeHTTPSnapShot(unsigned char*, unsigned char*) { return 0; }

    // Message handlers.
    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    static int SensorStatusS(void* obj, MsgHeader* msg);
    static int GotCommandS(void* obj, MsgHeader* msg);
    static int GotSRMStatusRequestS(void* obj, MsgHeader* msg);
    static int GotVidStimpackS(void* obj, MsgHeader* msg);
    int ConfigUpdate(MsgInt* msg);
    int SensorStatus(MsgInt* msg);
    int GotCommand(MsgInt* msg);
    int GotSRMStatusRequest(MsgHeader* msg);
    int GotVidStimpack(MsgVidStimpack* msg);

    // Status block (any thread): 0 (also when no block is attached, which
    // the camera runs without), or -1 for an argument outside the field.
    int GetSensor();
    int SetMotionStatus(uint8_t motion);
    int SetSensorStatus(uint8_t sensor);
    int SetFeatureState(uint8_t features);
    int SetVCAStatus(uint32_t status);
    int SetRecProfiles(uint32_t mask);
    int SetVidThreadIDMapping(int count);
    int SetSVAResult(const QUENDA_SVAResult* result);
    int ResetOCCount();
    int IncreaseOCCount();

    // Logs, runs "reboot" and ends the service in order with status 1.
    void RequestReboot(unsigned int code);
    int CheckCommonParamFile(int);
    // The settings this thread reads, one bit each (video encoder e is
    // READ_VIDEO << e). A read that meets a database another process holds
    // is owed and tried again from the timer until it passes: the settings
    // in force stay meanwhile, and the thread never waits for the lock.
    // READ_LIMITS is the profile limits checked against the settings in
    // force, owed when a correction was held back or held off.
    enum { READ_VIDEO = 1, READ_CAPTURE = READ_VIDEO << ENCODERS, READ_RECORDING = READ_CAPTURE << 1,
           READ_OVERLAY = READ_RECORDING << 1, READ_IMAGE = READ_OVERLAY << 1, READ_MASK = READ_IMAGE << 1,
           READ_LIMITS = READ_MASK << 1 };
    // Reads the settings of the bits now, or owes them; 0, or -1 when a
    // read failed other than by a busy database.
    int ReadSettings(int tables);
    int PendingReads() const { return m_busyReads.Pending(); }
    // One owed read: 0, -1 (failed, logged) or CBusyReads::READ_BUSY.
    static int ReadTableS(void* owner, int table);
    int ReadTable(int table);
    // The frame forwarder's recorded profiles from the recording settings;
    // a failed read keeps them as they were and waits for the next message.
    int ReadRecProfiles();

    // Message 3001 to "Str"; a failed send is repeated every 10 ms, one
    // repetition pending per encoder.
    int RequestStopStreaming(int encoder);
    static int RequestStopStreamingS(void* obj, TaskArg* arg, const struct timespec* due);
    static int SendLivenessS(void* obj, TaskArg* arg, const struct timespec* due);

    uint32_t ReMapResValue(int code, int encoder) const;
    static int ReverseMapResValue(uint32_t word);
    int IsTripleStreamMode() const;

    // Sub-stream descriptions, forced I-frames and JPEG snapshots.
    enum { SPEC_RETRY_US = 100000, SNAPSHOT_US = 1000000, JPEG_NOTICE_OFFSET = 0x4EE9000 };
    static int RequestSubStreamSpecS(void* obj, MsgHeader* msg);
    static int GotForceIFrameS(void* obj, MsgHeader* msg);
    static int GetStillImageS(void* obj, MsgHeader* msg);
    static int GotJPEGSnapshotS(void* obj, MsgHeader* msg);
    static int GotJPEGStreamS(void* obj, MsgHeader* msg);
    static int NotifySubStreamSpecS(void* obj, TaskArg* arg, const struct timespec* due);
    static int EncodeJPEGSnapshotTaskS(void* obj, TaskArg* arg, const struct timespec* due);
    int RequestSubStreamSpec(MsgInt* msg);
    int NotifySubStreamSpec(int encoder, int type, int x);
    int GotForceIFrame(MsgInt* msg);
    int EncodeJPEGSnapshotTask();
    // 0 when a snapshot was taken and announced, else -1.
    int EncodeJPEGSnapshot();
    int GetStillImage(MsgHeader* msg);
    int GotJPEGSnapshot(MsgInt* msg);
    int GotJPEGStream(MsgHeader* msg);
    // "/tmp/" and a JPEG consumer's sender id: three letters or digits and
    // a NUL. 0, or -1 for any other id.
    static int JPEGConsumerPathS(const char sender[4], char* path, size_t size);
    // The camera/video thread's own time in its last snapshot (the codec
    // library's call excluded), nanoseconds.
    int64_t LastSnapshotOwnNs() const { return m_nSnapshotOwnNs; }
    const MsgQuendaBuf& JPEGNotice() const { return m_stJPEGNotice; }

    // Video encoder configuration and profile limits.
    // One encoder's settings with their corrections; 0, or -1 when they
    // cannot be read. last: the settings in force, which keep a field whose
    // value is out of range (null at start).
    int DBVidConfigRead(int encoder, VidEncConfig* cfg, VidEncExtConfig* ext, const VidEncConfig* last = nullptr);
    int CreateCodec(int encoder, int force);
    int CreateProfileCodecs(const std::set<int>& profiles);
    int DelProfileCodecs(const std::set<int>& profiles);
    // Encoder e's settings read again and applied to its encoder (profile
    // limits aside); as VidConfigRead.
    int VidConfigUpdate(int e);
    // Encoder e's settings read and applied (encoder 0 with the profile
    // limits); as ReadTable.
    int VidConfigRead(int encoder);
    // A failed read of an encoder's settings: the stored settings and the
    // running encoder stay. CBusyReads::READ_BUSY while another process
    // holds the database, else logged (paced) and -1.
    int VidConfigUnread(int encoder);
    int RecreateCodecsIfNecessary(VidEncConfig* encoder0);

    // Capture settings.
    int DBCapConfigRead(CapConfig* cap, CapExtConfig* ext);
    // The capture settings read and applied; as ReadTable.
    int CapConfigRead();
    int ApplyTVOut();

    // Image settings, ISP calibration and privacy mask (CVThrCapture.cpp).
    enum { ADJUST_POLL_US = 500000, ADJUST_POLL_LIMIT = 60, ADJUST_LIVENESS_MS = 20000, ADJUST_SAVE_US = 1000000 };
    int ApplyCapConfig();
    static int SetISPConfS(void* obj, MsgHeader* msg);
    // "KEY:value": the stored value of the image setting KEY goes to the ISP
    // (owed with the image settings while the database is held).
    int SetISPConf(MsgStr* msg);
    // The image settings read, those of the keys owed sent; as ReadTable.
    int ImageConfigRead();
    int ApplyMirrorVFlip();
    // Sends one ISP read; the value read, least significant byte first.
    uint32_t QueryISPReg(QuendaISPCtrl* cmd);
    void SetISPReset();
    int SendISPResetIfNecessary();
    int LoadISPAdjust();
    // Runs calibration step 0..4 and answers 8009 to "Web" when it ends;
    // -1 at once when it cannot start.
    int AdjustISP(int step);
    int SaveISPAdjust();
    // The privacy mask as the settings have it, drawn now, or owed while
    // another process holds the database (whatever mask is drawn stays until
    // the read passes); 0, or -1 on a failure other than a busy database.
    int ApplyPrivacyMask();
    // The same, for the owed read: 0, -1 or CBusyReads::READ_BUSY.
    int ReadPrivacyMask();
    CPrivacyMask& GetPrivacyMask() { return m_privacyMask; }

    // State the encoders and other threads read.
    int GetSensorFramerate() const { return m_stCapConfig.SensorFramerate; }
    int GetPivot() const { return m_stCapExtConfig.Value[CapExtConfig::PIVOT] ? 1 : 0; }
    int GetEIS() const { return m_stCapExtConfig.Value[CapExtConfig::EIS] ? 1 : 0; }
    int GetCaptureMode() const { return m_stCapConfig.CapTureMode; }
    int GetModelClass() const { return m_nModelClass; }
    const CapConfig& GetCapConfig() const { return m_stCapConfig; }
    const CapExtConfig& GetCapExtConfig() const { return m_stCapExtConfig; }
    const VidEncConfig& GetVidEncConfig(int e) const { return m_vVidEncConfig[e]; }
    const VidEncExtConfig& GetVidEncExtConfig(int e) const { return m_vVidEncExtConfig[e]; }
    uint32_t GetDefaultRes(int e) const { return m_aDefaultRes[e]; }
    // Text overlay (CVThrOverlay.cpp): the settings row, the web front
    // end's requests (main thread), the full-screen message and the clock.
    static const int m_nCols_AlignedUserTitle_CIF[6];
    static const int m_nCols_AlignedUserTitle_D1[6];
    static const int m_nCols_AlignedUserTitle_SXGA[6];
    static const int m_nCols_AlignedUserTitle_720P[6];
    static const int m_nCols_AlignedUserTitle_1080P[6];
    // Column of the aligned title at a font size; -1 without a table.
    int AlignedTitleColumn(int fontSize) const;
    int DBTextOverlayConfigRead(CQuendaTextOverlayConfig* cfg);
    // Takes the overlay mutex itself: callers hold it not.
    int ApplyTextOverlay();
    // Message 1 sections 5005, 5006 and 5007 at "Enc": the record at +8,
    // checked against the datagram's length.
    int HandleOverlayMessage(int section, const uint8_t* payload, size_t len);
    int HandleOverlayRequest(const OSDString* r);
    int HandleOverlayRequest(const OSDText* r);
    int HandleOverlayRequest(const OSDTextConfig* r);
    int ApplyOSDConfigToDB();
    static int ApplyOSDConfigToDBS(void* obj, TaskArg* arg, const struct timespec* due);
    static int GotShowOSDS(void* obj, MsgHeader* msg);
    int GotShowOSD(MsgStr* msg, size_t len);
    int ShowDateTime();
    static int ShowDateTimeS(void* obj, TaskArg* arg, const struct timespec* due);
    CQuendaTextOverlayConfig GetTextOverlayConfig();

    CCodecMgrExt& GetCodecMgr() { return m_codecMgr; }
    std::mutex& OverlayMutex() { return m_overlayMutex; }
    SharedStatusBlock* GetStatusBlock() const { return m_pStatusBlock; }
    CDelayQueue& GetDelayQueue() { return m_delayQueue; }

protected:
    CCVThr();
    ~CCVThr() override;

private:
    // Text overlay (CVThrOverlay.cpp).
    struct OverlayColumns {
        std::vector<const char*> names;
        std::vector<std::string> values;
        void Add(const char* name, int value);
        void Add(const char* name, const std::string& value);
    };
    void InitTextOverlay();
    int StartTextOverlay();
    // Stores the changed columns (at once, or the first of a burst), queues
    // the deferred write again, releases the mutex and applies the overlay.
    int FinishOverlayRequest(std::unique_lock<std::mutex>& lock, const OverlayColumns& cols, bool atOnce);
    void RescheduleOverlayWrite();
    int ExecOverlayUpdate(const OverlayColumns& cols);
    struct timespec m_tsLastOverlayChange;   // zero: no deferred write pending

    void ReapplyOverlay(int encoder);
    void SendCommand(const char* dest, int command);
    int FactoryFallback(int encoder);
    int ExecBound(const char* sql, const std::vector<const char*>& params);

    CEncAssistThr* m_pEncAssist;
    CDelayQueue m_delayQueue;
    int m_nPrimaryRes;
    CapConfig m_stCapConfig;
    CapExtConfig m_stCapExtConfig;
    int* m_pSpec;
    std::vector<VidEncConfig> m_vVidEncConfig;
    std::vector<VidEncExtConfig> m_vVidEncExtConfig;
    CQuendaTextOverlayConfig m_textOverlayConfig;
    uint32_t m_aDefaultRes[VIDEO_SLOTS];
    std::mutex m_statusMutex;
    std::mutex m_overlayMutex;
    int m_aSensor[4];
    int m_nModelClass;
    int m_nJPEGRec;
    CCodecMgrExt m_codecMgr;
    MsgQuendaBuf m_stJPEGNotice;
    CQuendaCustomShm m_jpegShm;
    std::unique_ptr<CQuendaCustomShm> m_pStatusShm;
    SharedStatusBlock* m_pStatusBlock;
    std::set<int> m_sStopPending;   // encoders with a 3001 repetition queued
    CLogPacer m_logPacer;
    CBusyReads m_busyReads;         // settings owed while the database is held
    uint32_t m_nImageKeysOwed = 0;   // image settings asked for and not yet sent, one bit each
    // Sub-stream descriptions and snapshots.
    int WriteStillImage(const tagNE3_CL_VENC_SNAPSHOT_JPEG_INFO* info, MsgFileReply* reply);
    std::set<std::pair<int, int>> m_sSpecPending;   // (encoder, medium) with a 3000 repetition queued
    int m_fStillImage;
    int32_t m_aStillValues[3];
    int64_t m_nSnapshotOwnNs;

    // A calibration step under way: its commands, the next one, the value
    // its reads must answer with (less 1), sends and repeats so far.
    struct AdjustState {
        bool active = false;
        int step = 0;
        std::vector<QuendaISPCtrl> cmds;
        size_t next = 0;
        int lastWritten = 0;
        int passes = 0;
        int repeats = 0;
    };
    int ContinueAdjust();
    int EndAdjust(int flag);
    void SendISPCommands(const std::vector<QuendaISPCtrl>& cmds);
    static int ContinueAdjustS(void* obj, TaskArg* arg, const struct timespec* due);
    static int SaveISPAdjustS(void* obj, TaskArg* arg, const struct timespec* due);
    AdjustState m_adjust;
    CPrivacyMask m_privacyMask;
    bool m_fScreenMasked = false;   // the PTZ's full-screen mask is shown until its restore
};

#endif
