#include "GBTManager.h"

#include <cstring>

CGBTManager::CGBTManager()
{
    memset(m_szDeviceID, 0, sizeof(m_szDeviceID));
    memset(&m_settings, 0, sizeof(m_settings));
    memset(&m_info, 0, sizeof(m_info));
    memset(&m_status, 0, sizeof(m_status));
}

CGBTManager::~CGBTManager()
{
}

CGBTManager* CGBTManager::GetInstance()
{
    std::lock_guard<std::mutex> lock(sm_mtxInstance);
    if (!sm_pInstance) sm_pInstance = new CGBTManager();
    return dynamic_cast<CGBTManager*>(sm_pInstance);
}
