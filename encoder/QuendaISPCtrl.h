#ifndef QUENDAISPCTRL_H
#define QUENDAISPCTRL_H

#include <cstdint>

// One 128-byte command of the image signal processor, as ne3_cl_cam_ctrl
// takes it: the frame length, then the frame.
struct QuendaISPCtrl {
    uint32_t length;
    uint8_t  frame[124];
};
static_assert(sizeof(QuendaISPCtrl) == 128, "QuendaISPCtrl is 128 bytes");

// The image-setting table and the ISP commands built from it. This manager
// holds no table yet: every setting label is unknown to it.
// Thread: the camera/video thread.
class CQuendaISPCtrlCmdMgr {
public:
    static CQuendaISPCtrlCmdMgr* InitInstance();
    static void ReleaseInstance();

    // 0 with *index = the position of label among the values of setting;
    // -1, *index unchanged, when either is unknown.
    int GetVal(const char* setting, const char* label, int* index) const;

private:
    CQuendaISPCtrlCmdMgr() {}
    static CQuendaISPCtrlCmdMgr* sm_pSelf;
};

#endif
