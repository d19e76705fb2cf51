#include "SIPSessionMgr.h"

// No SIP stack in this build: the table stays empty.

CSIPSessionMgr::~CSIPSessionMgr()
{
}

int CSIPSessionMgr::RemoveSession(const char*)
{
    return -1;
}

void CSIPSessionMgr::AddClientSocket(int, RTSPServer::RTSPClientSession*)
{
}

void CSIPSessionMgr::RemoveClientSocket(int)
{
}

void CSIPSessionMgr::RemoveClientSession(RTSPServer::RTSPClientSession*)
{
}
