#include "GBTManager.h"

#include <cstring>

CGBTManager::CGBTManager()
{
    memset(m_szDeviceID, 0, sizeof(m_szDeviceID));
    memset(&m_settings, 0, sizeof(m_settings));
    memset(&m_info, 0, sizeof(m_info));
    memset(&m_status, 0, sizeof(m_status));
    memset(&m_records, 0, sizeof(m_records));
    memset(&m_deviceConfig, 0, sizeof(m_deviceConfig));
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

void CGBTManager::UpdateDeviceConfig()
{
    CMediaConfig video;
    if (GetVideoConfig(0, &video) != 0) return;
    m_deviceConfig = {video.m_nEnabled, video.m_nCodec, video.m_nClockRate, video.m_nReserved, video.m_nPort};
}
