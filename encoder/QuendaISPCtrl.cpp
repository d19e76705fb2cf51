#include "QuendaISPCtrl.h"

CQuendaISPCtrlCmdMgr* CQuendaISPCtrlCmdMgr::sm_pSelf = nullptr;

CQuendaISPCtrlCmdMgr* CQuendaISPCtrlCmdMgr::InitInstance()
{
    if (!sm_pSelf) sm_pSelf = new CQuendaISPCtrlCmdMgr();
    return sm_pSelf;
}

void CQuendaISPCtrlCmdMgr::ReleaseInstance()
{
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

int CQuendaISPCtrlCmdMgr::GetVal(const char* setting, const char* label, int*) const
{
    (void)setting;
    (void)label;
    return -1;
}
