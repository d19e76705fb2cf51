/*
 * Holds the one GB/T 28181 device state and works out from its settings which IDs belong to the
 * camera. ChannelID builds an ID from the parts and a serial number, ChannelCount bounds how many
 * there are, and NamesCamera compares an incoming ID with the device's own and each of those. The
 * instance pointer and its mutex are the ones GetInstance shares with the base store.
 */
#include "GBTManager.h"

#include <cstdio>
#include <cstring>

CGBTManager::CGBTManager()
{
    memset(m_szDeviceID, 0, sizeof(m_szDeviceID));
    memset(&m_settings, 0, sizeof(m_settings));
    m_nSerialBase = 0;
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

int CGBTManager::ChannelCount() const
{
    const int cameras = m_info.maxCamera;
    return cameras < 0 ? 0 : cameras > GBT_MAX_CHANNELS ? GBT_MAX_CHANNELS : cameras;
}

std::string CGBTManager::ChannelID(int index) const
{
    const uint8_t* p = m_settings.part;
    const long serial = (long)m_nSerialBase + index;
    // Each limit keeps a part in its printed width, so the ID is exactly 20 digits. Parts
    // 11,1,2,0,3,7 with base 5 and index 2 give 11010200031317000007.
    if (index < 0 || index >= ChannelCount() || serial < 0 || serial > 999999 || p[5] > 9) return "";
    for (int i = 0; i < 5; ++i)
        if (p[i] > 99) return "";
    char id[48];
    snprintf(id, sizeof(id), "%02u%02u%02u%02u%02u%03d%u%06ld", p[0], p[1], p[2], p[3], p[4], (int)GBT_CAMERA_TYPE,
             p[5], serial);
    return id;
}

bool CGBTManager::NamesCamera(const char* id) const
{
    if (!id || !*id) return false;
    const size_t length = strnlen(m_szDeviceID, sizeof(m_szDeviceID));
    // A length equal to the array size means no terminator, and strcmp would then read past it.
    if (length > 0 && length < sizeof(m_szDeviceID) && strcmp(m_szDeviceID, id) == 0) return true;
    for (int i = 0; i < ChannelCount(); ++i)
        if (ChannelID(i) == id) return true;
    return false;
}
