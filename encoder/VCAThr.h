#ifndef VCATHR_H
#define VCATHR_H

#include "BasicMsgThr.h"
#include "BusyReads.h"
#include "DelayQueue.h"
#include "LogPacer.h"
#include "Ne3Val.h"
#include "QuendaShared.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/time.h>

// A point of the rule (528x360) or window (352x240) space, and of an engine frame.
struct StApex {
    uint16_t x;
    uint16_t y;
};
static_assert(sizeof(StApex) == 4, "StApex layout");

enum { SVA_ZONE_POINTS = 8 };

// One rule. Line rules use two points; the third point's four bytes hold
// the crossing direction (0, 1 or 2) as an int.
struct _StSVAZoneConfig {
    int32_t enable;
    int32_t points;
    StApex  point[SVA_ZONE_POINTS];
};
static_assert(sizeof(_StSVAZoneConfig) == 40 && offsetof(_StSVAZoneConfig, point) == 8, "_StSVAZoneConfig layout");

// The rules in the order they are read and set.
enum ESVARule { SVA_INTRUSION, SVA_CROSSINGLINE, SVA_OBJECTREMOVAL, SVA_OBJECTDESERTION, SVA_OBJECTCOUNTING,
                SVA_RULES };
enum { SVA_ACTIVE_RULES = 3 };

struct QuendaVCAConfig {
    int32_t MDSensitivity;   // 0..255, -1 until one is read
    int32_t TAEnable;        // -1 absent
    int32_t FDEnable;        // -1 absent
    int32_t EIS;             // 1: "EIS" is "ON"
    int32_t FDSensitivity;   // mapped, 20..64
    int32_t Pivot;
    int32_t Mirror;
    int32_t VFlip;
    int32_t Rotation;        // rotation in force, set with the engine
    int32_t CaptureMode;     // -1 absent
    int32_t ModelGrade;
    int32_t VOffset;         // vertical offset of the engine frame
    int32_t SensorFramerate; // -1 absent
    _StSVAZoneConfig Rule[SVA_RULES];
    int32_t ActiveRules;
    StApex  Apex;            // largest x and y of the engine frame
    int32_t ActiveKind[SVA_ACTIVE_RULES];
};
static_assert(sizeof(QuendaVCAConfig) == 13 * 4 + 5 * 40 + 4 + 4 + 12, "QuendaVCAConfig layout");

enum { MOTION_WINDOWS = 3 };
struct MotionWindow {
    int32_t defined;
    int32_t x, y, width, height;   // 352x240 window space
    int32_t sensitivity;
};
struct MotionConfig {
    MotionWindow window[MOTION_WINDOWS];
};
static_assert(sizeof(MotionConfig) == 72, "MotionConfig layout");

struct VidEncConf {
    int32_t enable[2];
    int32_t codec[2];
    int32_t resolution[2];
};

// Argument of TransformCoordinate.
struct StMapRefInfo {
    int32_t  direction;   // 0 settings space -> engine frame, 1 engine frame -> result space
    int32_t  rotation;
    int32_t  pivot;
    int32_t  mirror;
    int32_t  flip;
    uint16_t srcWidth, srcHeight;
    uint16_t dstWidth, dstHeight;
    int32_t  vOffset;
};
static_assert(sizeof(StMapRefInfo) == 32, "StMapRefInfo layout");

struct VCAEventStatus {
    uint32_t status;
    uint32_t count;
};

// The analytics result as the thread fills it; it travels as the status
// block's QUENDA_SVAResult.
enum { SVA_RESULT_ENTRIES = 72, SVA_RESULT_WIDTH = 320, SVA_RESULT_HEIGHT = 192 };
#pragma pack(push, 1)
struct SVAResultEntry {
    uint32_t id;
    uint16_t x, y, width, height;
};
struct SVAResultRecord {
    uint16_t countingTotal;
    uint8_t  objects;
    uint8_t  zero[5];
    SVAResultEntry entry[SVA_RESULT_ENTRIES];
};
#pragma pack(pop)
static_assert(sizeof(SVAResultEntry) == 12, "SVAResultEntry layout");
static_assert(sizeof(SVAResultRecord) == sizeof(QUENDA_SVAResult) && offsetof(SVAResultRecord, objects) == 2 &&
                  offsetof(SVAResultRecord, entry) == 8,
              "SVAResultRecord is the status block's analytics result");

// Compressor's video analytics thread "EVA": boots the analytics core, sets
// its engines up from the database, polls them on its timer queue, keeps
// the sensor/relay/motion word, the analytics status word and the object
// count, writes them to "/tmp/SRMStatus" and "/tmp/VCAEventStatus" and the
// status block, and raises motion and analytics events.
// Thread: construction, Initialize and destruction in the main thread; the
// engine work in "EVA". The status operations are called from the
// camera/video thread, the audio input thread and the frame forwarder too;
// they take the analytics mutex, which is taken before the camera/video
// thread's status mutex, never after it. Sends happen outside the mutex,
// status-file writes inside it.
class CVCAThr : public CBasicMsgThr {
public:
    enum { MD_POLL_US = 50000, TA_POLL_US = 50000, FD_POLL_US = 350000, LIVENESS_US = 5000000,
           IDLE_CAP_MS = 100, MAX_WAITING = 10, AREA_COUNT_MAX = 7 };
    enum { STATUS_TAMPER = 0, STATUS_COUNTING = 6, STATUS_FACE = 7, STATUS_RULE = 8, STATUS_FRESH = 14 };
    enum { MOTION_AUDIO_BIT = 0x40 };
    typedef void (*WallClock)(struct timeval* now);

    static CVCAThr* InitInstance();
    static void DestoryInstance();
    static CVCAThr* sm_pSelf;

    using CBasicMsgThr::Initialize;
    virtual int Initialize(const char* id);
    int StopThread() override { return 0; }
    int DoInitTask() override;
    int DoOwnTasks() override;

    // Messages 1 and 2. A configuration message whose read meets a
    // database another process holds is owed and read again from the
    // timer until it passes; the settings in force stay meanwhile.
    enum { READ_VCA = 1, READ_MOTION = 2 };
    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    static int GetVCAStatusS(void* obj, MsgHeader* msg);
    int ConfigUpdate(MsgHeader* msg);
    int GetVCAStatus(MsgHeader* msg);

    // Timer tasks.
    static int SendLivenessS(void* obj, TaskArg* arg, const struct timespec* due);
    static int ReadMDS(void* obj, TaskArg* arg, const struct timespec* due);
    static int ReadTAS(void* obj, TaskArg* arg, const struct timespec* due);
    static int ReadFDS(void* obj, TaskArg* arg, const struct timespec* due);
    int SendLiveness();

    // One owed read: 0, -1 (failed or unchanged) or CBusyReads::READ_BUSY.
    static int ReadTableS(void* owner, int table);
    int ReadTable(int table);
    int PendingReads() const { return m_busyReads.Pending(); }

    // Configuration: 0, CBusyReads::READ_BUSY while another process holds
    // the database, or -1 (logged). A sensitivity that is no number in
    // 0..255 keeps the one in force (absent, -1, at the start), with a line
    // for each value refused in turn.
    int DBConfigRead(QuendaVCAConfig* cfg);
    // 0, READ_BUSY, or -1 (logged, paced) with mc as it was.
    int DBMotionConfigRead(MotionConfig* mc);
    int GetVidEncConfigure(VidEncConf* conf);
    static int GetROI(const char* text, _StSVAZoneConfig* zone, int maxAreas, int maxPoints);
    static int ReMapFDSensitivity(int value);
    static int DoesNeedToTransform(int pivot, const VidEncConf& conf);
    // The line rules' direction as stored, from the setting and the picture's mirror and flip.
    static int MapDirection(int value, int mirror, int flip);

    // The analytics core and its engines.
    int BootVana();
    int OpenEngines();
    int ShutdownVana();

    // Motion windows and rules.
    static int TransformCoordinate(tagNE3_VAL_OD_POINT* out, StApex* in, int count, const StMapRefInfo* info);
    static int MotionThreshold(int sensitivity);
    int SetVMFParam(tagNE3_VAL_OD_CTRL_VMFPARAM* rules, QuendaVCAConfig* cfg, StApex proc, StApex apex);
    int ApplyMD();
    int ReadMD();

    // Tamper, faces, stabilisation.
    int ApplyTA();
    int ApplyFD();
    int ApplyDIS();
    int ReadTA();
    int ReadFD();

    // Status operations (any thread).
    int GetSRMStatus();
    void GetVCAEventStatus(VCAEventStatus* out);
    uint32_t GetVCAStatus();
    uint32_t GetMotionStatus();
    void SetSensorRelayStatus(uint32_t value);
    int SetAudioDetect(int on);
    int SendMDEvent(uint8_t mask);
    int SendVAEvent(int type);
    int SendSensorEventStatus();
    // Rewrite the status files; the caller holds the analytics mutex.
    int WriteVCAStatus();
    int WriteSRMStatus();

    // What tests and the benchmark look at.
    void SetWallClock(WallClock clock) { m_pfnWallClock = clock ? clock : DefaultWallClock; }
    const QuendaVCAConfig& GetConfig() const { return m_stConfig; }
    const MotionConfig& GetMotionConfig() const { return m_stMotion; }
    const int32_t* GetWindowBox(int w) const { return m_aWinBox[w]; }
    CDelayQueue& GetDelayQueue() { return m_delayQueue; }
    int IsMotionActive() const { return m_fMDActive; }
    int IsRulesActive() const { return m_fRulesActive; }

protected:
    CVCAThr();
    ~CVCAThr() override;

    // What reaches the status block, through the camera/video thread when it exists.
    virtual void PublishVCAStatus(uint32_t status);
    virtual void PublishMotion(uint8_t motion);
    virtual void PublishResult(const QUENDA_SVAResult* result);

private:
    static void DefaultWallClock(struct timeval* now);
    int SendEvent(int id, int flag, uint16_t code);
    // Sets or clears status bits under the mutex; whether the word changed.
    bool ChangeStatus(uint32_t set, uint32_t clear);
    // Status word, file and notice after an engine's bit changed.
    void AnnounceStatus();
    void ResetMotion();
    // An engine switched off: its bit cleared, the status told when it had been applied.
    int SwitchOff(int bit, int applied);
    // A poll's finding in the engine's status bit, its data released, its event raised.
    void Report(bool found, int bit, int event, int enabled, int (*release)());

    CLogPacer m_logPacer;
    bool m_fSensitivityRefused = false;   // the last sensitivity read was refused
    std::string m_strSensitivityRefused;  // as its line names it, said once
    CDelayQueue m_delayQueue;
    CBusyReads m_busyReads;   // settings owed while the database is held
    int m_nAvailable;
    std::mutex m_vcaMutex;
    QuendaVCAConfig m_stConfig;
    MotionConfig m_stMotion;
    int32_t m_aWinBox[MOTION_WINDOWS][4];
    int m_fOD, m_fTA, m_fFD, m_fDIS, m_fDISRunning, m_fMDActive, m_fRulesActive, m_fTAApplied, m_fFDApplied;
    int m_fCoreUp;
    uint32_t m_uSRM;
    uint32_t m_uStatus;
    uint32_t m_uObjectCount;
    time_t m_tMDEventSec;
    std::map<int, time_t> m_mVAEventSec;   // per analytics event type
    SVAResultRecord m_stResult;
    WallClock m_pfnWallClock;
};

#endif
