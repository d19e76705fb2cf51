#ifndef SIPDEVICE_H
#define SIPDEVICE_H

// The SIP device as the stream service drives it: module set-up, one device
// per RTSP server build, registration, keep-alive, alarms and the closing of
// the current call. The device lives in the event-loop thread; the stream
// service's message thread reaches it only by posting to the loop.
//
// This build carries no SIP stack: module set-up and device creation fail,
// so a camera configured for SIP runs without it and says so in its log.

#include "SIPSessionMgr.h"
#include "engine/Media.h"
#include "engine/NetAddress.h"

class UserAuthenticationDatabase;

// mode 1: GB/T 28181; any other value: plain SIP. 0, or -1 when no SIP
// device can run.
int SIPModuleInit(int mode);

class CSIPDevice : public Medium, public CSIPSessionMgr {
public:
    // Replaces the current device by one listening on the TCP port and
    // reading the UDP port; null when a socket cannot be opened.
    static CSIPDevice* CreateNew(UsageEnvironment& env, NetPort tcpPort, NetPort udpPort,
                                 UserAuthenticationDatabase* users, int flags);
    ~CSIPDevice() override;

    void SetCredentials(const char* user, const char* password);
    int Register(const char* server, int port, int expiry);
    int Reregister(const char* server, int port, int expiry);
    int Unregister(const char* server, int port);
    int SendKeepAlive(const char* server, int port, const char* status);
    int SendAlarm(const char* server, int port, int input);
    int CloseCurrentCall(const char* server);

protected:
    explicit CSIPDevice(UsageEnvironment& env);
};

#endif
