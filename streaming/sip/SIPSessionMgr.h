#ifndef SIPSESSIONMGR_H
#define SIPSESSIONMGR_H

// The SIP device's table of sessions by name and of the pushed RTSP
// sessions by the socket they send on. Event-loop thread only: the stream
// service's message thread reaches it by posting to the loop.

#include "rtsp/RTSPServer.h"

class CSIPSessionMgr {
public:
    virtual ~CSIPSessionMgr();

    // Deletes the session of that name (a Call-ID) and its entry.
    int RemoveSession(const char* name);
    // Keeps the pushed session under the socket it sends on and reads the
    // socket in the event loop.
    void AddClientSocket(int sock, RTSPServer::RTSPClientSession* session);
    void RemoveClientSocket(int sock);
    void RemoveClientSession(RTSPServer::RTSPClientSession* session);
};

#endif
