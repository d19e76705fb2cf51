#include "SDPManager.h"

// No SIP stack in this build: there is no media store to fill.

CSDPManager::CSDPManager() : m_pInterface(nullptr)
{
}

CSDPManager::~CSDPManager()
{
}

CSDPManager* CSDPManager::GetInstance()
{
    return nullptr;
}

int CSDPManager::SetAudioConfig(int, int, int, int, int)
{
    return -1;
}

int CSDPManager::SetVideoConfig(int, int, int, int, int, const char*)
{
    return -1;
}
