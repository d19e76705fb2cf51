#ifndef QUENDAISPCTRL_H
#define QUENDAISPCTRL_H

#include "ISPCVSParser.h"
#include "QuendaISPCtrlCmd.h"
#include "TKXLibrary.h"

#include <vector>

// Three register values of a numeric setting: at setting value 0, at the
// scale's middle and at its top.
struct RangeVal {
    int32_t bottom;
    int32_t middle;
    int32_t top;
};

// The image-setting table and the ISP commands built from it: each image
// setting becomes the write commands of its registers, a stored choice
// label its index, and each calibration step its fixed command list. The
// manager sends nothing itself but the reads of read-modify-write
// registers, through the camera/video thread.
// Thread: the camera/video thread (created during its initialisation).
class CQuendaISPCtrlCmdMgr {
public:
    typedef int (CQuendaISPCtrlCmdMgr::*Handler)(int value, std::vector<QuendaISPCtrl>& list);
    enum { RANGES = 8, ADJUST_STEPS = 5 };

    static CQuendaISPCtrlCmdMgr* InitInstance();
    static void DestoryInstance();
    virtual ~CQuendaISPCtrlCmdMgr();

    // 0 with *index = the position of label among the choices of group;
    // -1, *index unchanged, when either is unknown.
    int GetVal(const char* group, const char* label, int* index) const;
    // Appends one command per register id, or none: -1 when a register is
    // missing or a choice index is outside its values (nothing appended).
    int GetCmdList(const int* ids, int count, int value, std::vector<QuendaISPCtrl>& list, int raw);

    int ChangeIris(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeBLC(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeDRE(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeAGC(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeExpCtrl(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeMinShutter(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeMaxShutter(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeFlickerless(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeWB(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeATWInOut(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeMWBR(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeMWBB(int value, std::vector<QuendaISPCtrl>& list);
    int Change3DNR(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeSharpness(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeSaturation(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeBrightness(int value, std::vector<QuendaISPCtrl>& list);
    int ChangeContrast(int value, std::vector<QuendaISPCtrl>& list);
    // The handler registered for key; -1 when there is none.
    int ChangeISP(const char* key, int value, std::vector<QuendaISPCtrl>& list);

    int InitRangeVal(int id, RangeVal* range);
    static int ScaleToRange(const RangeVal& range, int value, int mid, int top);
    // The command list of calibration step 0..4; -1 for any other step.
    int AdjustISP(int step, std::vector<QuendaISPCtrl>& list) const;

    // Table lines rejected when the table was read.
    int GetRejectedLines() const { return m_nRejected; }
    const ISPCmdTable& GetCmdTable() const { return m_mCmds; }

private:
    CQuendaISPCtrlCmdMgr();
    int ParseCSVFile();
    void InitAdjustISPCmds();
    // The value to build a read-modify-write on: the last write of the same
    // register in lists, else what the ISP reads.
    uint32_t CurrentValue(const QuendaISPCtrl& read, const std::vector<QuendaISPCtrl>& list,
                          const std::vector<QuendaISPCtrl>& pending) const;

    static CQuendaISPCtrlCmdMgr* sm_pSelf;

    CFuncMap<std::string, Handler> m_mHandlers;
    CTKXSet<int> m_sReadModifyWrite;
    ISPCmdTable m_mCmds;
    ISPGroupTable m_mGroups;
    RangeVal m_aRanges[RANGES];   // EVREF_0..3, USER_B, USER_R, UISHARPNESS, UISATURATION_DAY
    std::vector<CQuendaISPCtrlCmd> m_vAdjust[ADJUST_STEPS];   // steps 1, 2, 3, 4, 0
    int m_nRejected;
};

#endif
