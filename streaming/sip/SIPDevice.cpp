#include "SIPDevice.h"

// No SIP stack in this build: every entry point fails, so the stream service
// runs without SIP and reports that it is not available.

int SIPModuleInit(int)
{
    return -1;
}

CSIPDevice::CSIPDevice(UsageEnvironment& env) : Medium(env)
{
}

CSIPDevice::~CSIPDevice()
{
}

CSIPDevice* CSIPDevice::CreateNew(UsageEnvironment&, NetPort, NetPort, UserAuthenticationDatabase*, int)
{
    return nullptr;
}

void CSIPDevice::SetCredentials(const char*, const char*)
{
}

int CSIPDevice::Register(const char*, int, int)
{
    return -1;
}

int CSIPDevice::Reregister(const char*, int, int)
{
    return -1;
}

int CSIPDevice::Unregister(const char*, int)
{
    return -1;
}

int CSIPDevice::SendKeepAlive(const char*, int, const char*)
{
    return -1;
}

int CSIPDevice::SendAlarm(const char*, int, int)
{
    return -1;
}

int CSIPDevice::CloseCurrentCall(const char*)
{
    return -1;
}
