#ifndef TURRET_H
#define TURRET_H

#include "BasicMsgThr.h"
#include "DelayQueue.h"
#include "MCUupdate.h"
#include "PTZProtocol.h"
#include "QDx4300RProtocol.h"
#include "TKXLibrary.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class CTurret;

// A command of a GB/T 28181 PTZ text: (process object, argument letters and values).
typedef CTKXMap<char, int> GBTArgs;
typedef int (*GBTCmdFunc)(CTurret* turret, GBTArgs& args);

// The PTZ and lens service. The main thread runs start-up, the firmware
// update check and the camera-module loop (RunMCULoop: sends queued frames,
// reads and matches replies, reports them to the web front end); the
// message thread "PTZ" runs the handlers and timed tasks, which only queue
// camera-module work. The raw-frame lock guards the raw-frame-pending flag;
// the step state, the handler map and the timer queue belong to the
// message thread.
class CTurret : public CBasicMsgThr {
public:
    enum {
        INIT_NO_PORT = -2,          // InitPTZ: the camera module's port cannot be opened
        WARMUP_LIMIT_MS = 480000,   // a module still warming up after this is taken as ready
        NAME_SIZE = 128,
    };
    // Bits of the module's feature byte.
    enum { FEAT_DNABF = 0x10, FEAT_DNAFOFFSET = 0x20 };
    enum EMotion { MOTION_MOVE, MOTION_ZOOM };

    typedef int (CTurret::*CmdHandler)(MsgHeader* msg);

    CTurret();
    ~CTurret() override;

    int InitPTZ();
    static void RegisterCmdFuncs();
    int DoInitTask() override;
    void RunMCULoop();
    int DoOwnTasks() override;

    void SetWarmUpLimit(int ms) { m_nWarmUpLimitMs = ms; }

    // Message handlers.
    int OnPTZControl(MsgHeader* msg);
    int OnConfigChanged(MsgHeader* msg);
    int OnCmdFuncMsg(MsgHeader* msg);
    int OnCameraSequence(MsgHeader* msg);
    int OnDayNight(MsgHeader* msg);
    static int OnPTZControlS(void* obj, MsgHeader* msg);
    static int OnConfigChangedS(void* obj, MsgHeader* msg);
    static int OnCmdFuncMsgS(void* obj, MsgHeader* msg);
    static int OnCameraSequenceS(void* obj, MsgHeader* msg);
    static int OnDayNightS(void* obj, MsgHeader* msg);

    // Command routing of message 2.
    CmdHandler LookupMsgHandler(int id, int subId);
    int AddMsgHandler(int id, int subId, CmdHandler handler);
    int RegisterMsgHandlers();
    int OnCommandList(MsgHeader* msg);
    int StepCommand(const char* item);
    int OnRawFrame(MsgHeader* msg);

    // GB/T 28181 PTZ texts.
    static int ParseCmdArgs(const char* text, GBTArgs& args);
    static int OnGBTPTZ(CTurret* turret, GBTArgs& args);
    static int OnGBTFocusIris(CTurret* turret, GBTArgs& args);
    static int OnGBTPresetTour(CTurret* turret, GBTArgs& args);
    static int OnGBTCruiseAdd(CTurret* turret, GBTArgs& args);
    static int OnGBTCruiseDelete(CTurret* turret, GBTArgs& args);
    static int OnGBTCruiseClear(CTurret* turret, GBTArgs& args);
    static int OnGBTNoAction(CTurret* turret, GBTArgs& args);

    // Focus, day/night and orientation.
    static int ReadDNAFConf(const char* path, const char* model, int levels[3]);
    // One line of the focus-step table: 0 with the three levels when the
    // line is the model's (the whole name, then a separator), else -1.
    static int ParseDNAFLine(const char* line, const char* model, int levels[3]);
    int FilterDNABFMode(const char* text, int len);
    void ReapplyWebOSD();
    int OnLensReinit(MsgHeader* msg);
    int OnLensHold(MsgHeader* msg);
    int OnOrientationChanged(MsgHeader* msg);
    // 0, or -1 (logged) with the outputs untouched.
    int ReadOrientation(int* mirror, int* flip, int* pivot);
    int OnePushAF();
    static int OnePushAFS(void* obj, TaskArg* arg, const struct timespec* due);
    static int LensReinitS(void* obj, TaskArg* arg, const struct timespec* due);

    int ReadSpeeds();
    int ApplySpeeds();

    // Camera-module firmware update.
    enum { UPDATE_DONE = 0, UPDATE_NOTHING = 5, UPDATE_FAILED = 9 };
    // The update check of the start: 0 when the module was updated and the
    // reboot requested, else the update's result (reported to the web front
    // end when notifyWeb is 1).
    int CheckMCUUpdate(int notifyWeb);
    int RunMCUUpdate();
    int SyncMCUVersion();
    int FindMCUUpdateFile();
    int ParseUpdateFileName(const char* entry);
    int DoMCUUpdate(int firstPage, int firstAddressByte);
    int RequestRebootAfterMCUFWUpdate(int notifyWeb);

    static CFuncMap<std::string, GBTCmdFunc> sm_GBTCommandMap;

private:
    // Queues a camera-module command text; a name or argument the module
    // does not know is logged and not sent.
    int QueueModuleCmd(const char* text, int startFlag);
    int QueueSetProtocol();
    // Columns 1 and 8 to 11 of PTZConfig; -1 for a NULL cell. 0, or -1
    // when there is no row.
    int ReadPTZConfig();
    int ReadModelName();
    // Runs the read and wants at least one row: 0, or -1 after logging that
    // the settings named by what stay as they were.
    int ReadRows(CSqlite3Wrap& q, const char* what);
    void WarmUp();
    void ReadFeatures();
    void InitDNABF();
    // Handles one reply frame read by the camera-module loop.
    void ReportReply(const MsgFrame& frame);
    // Sends until the datagram went, up to attempts tries 10 ms apart.
    int SendRetry(const char* dest, const void* data, int len, int attempts);
    // Message 2 on a camera with RS-485: the requests the loaded protocol
    // builds go to the head; the camera-module handler of the sub-id takes
    // the message once when one of them cannot be built.
    int RouteRS485(MsgHeader* msg);
    int UpdateModule();
    // The first update file of the upload folder; 0, or -1 when there is none.
    int LocateUpdateFile();
    void RemoveUpdateFile();
    int ReadUpdateImage();
    int SendUpdateResult(int result);
    // Hands an in-process command list to the message-2 routing.
    int RouteCommandList(const char* text);
    // The preset-group list of a cruise command: ADD, DELETE or CLEAR.
    static int RouteCruise(CTurret* turret, GBTArgs& args, const char* verb);

    CPTZProtocol* m_pRS485;
    int m_nPTZEnable;
    int m_anSerial[4];                  // baud rate, data bits, parity, stop bits
    CQDx4300RProtocol* m_pCamProtocol;
    std::map<std::pair<int, int>, CmdHandler> m_mCommandCodeHandlers;
    std::mutex m_mtxRawFrame;
    int m_anSpeeds[4];                  // pan, tilt, zoom, focus
    int m_nStepState;                   // 0 idle, 1 a single step sent, 2 a continuous motion sent
    CDelayQueue m_delayQueue;
    char m_szModel[NAME_SIZE];
    CMCUupdate m_mcuUpdate;
    char m_szMCUVersion[NAME_SIZE];     // the module's firmware version; empty when unknown
    char m_szLiveVersion[NAME_SIZE];    // as the module reported it at the update check
    char m_szFileVersion[NAME_SIZE];    // version part of the update file's name
    std::string m_strUpdateFile;        // name of the update file in the upload folder
    int m_nRS485Support;
    uint8_t m_bFeature;
    int m_fRawPending;                  // a raw frame awaits the module's completion frame
    int m_nPTZSupport;
    int m_nLastMotion;
    int m_nWarmUpLimitMs;
};

#endif
