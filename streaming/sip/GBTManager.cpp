#include "GBTManager.h"

// No SIP stack in this build: there is no GB/T 28181 device state.

CGBTManager::CGBTManager()
{
}

CGBTManager::~CGBTManager()
{
}

CGBTManager* CGBTManager::GetInstance()
{
    return nullptr;
}
