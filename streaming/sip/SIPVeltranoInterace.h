#ifndef SIPVELTRANOINTERACE_H
#define SIPVELTRANOINTERACE_H

// What the SIP device asks of the stream service's RTSP server: build, play
// and close the stream of a call, forward GB/T 28181 commands (a key-frame
// request among them) to the other services and refresh the alarm-input
// states. The answers here are the
// interface's own, for a server that serves none of it. Event-loop thread.

#include "rtsp/RTSPServer.h"
#include "rtsp/ServerMediaSession.h"

#include <cstdint>

class CSIPVeltranoInterace {
public:
    virtual ~CSIPVeltranoInterace() {}

    // 0 when the stream and its pushed session were built; below 0 when no
    // stream was built; above 0 when the stream was built (and written out)
    // but its pushed session was not. ssrc: the SSRC a GB/T 28181 program
    // stream carries (the offer's), or negative for the stream's own.
    virtual int StartSIPStream(const char* name, int encoder, int localVideoPort, int localAudioPort,
                               uint8_t videoPayloadType, uint8_t audioPayloadType, const void* destination,
                               int remoteVideoPort, int remoteAudioPort, ServerMediaSession** stream,
                               RTSPServer::RTSPClientSession** pushed, const char* connection, int64_t ssrc)
    {
        (void)name; (void)encoder; (void)localVideoPort; (void)localAudioPort; (void)videoPayloadType;
        (void)audioPayloadType; (void)destination; (void)remoteVideoPort; (void)remoteAudioPort;
        (void)stream; (void)pushed; (void)connection; (void)ssrc;
        return -1;
    }
    virtual void* PlaySIPStream(RTSPServer::RTSPClientSession* pushed) { (void)pushed; return this; }
    virtual void* CloseSIPStream(ServerMediaSession* stream) { (void)stream; return this; }
    virtual int ForwardPTZCmd(const char* text) { (void)text; return -1; }
    virtual int ForwardTeleBoot(const char* text) { (void)text; return -1; }
    virtual int ForwardAlarmCmd(const char* text) { (void)text; return -1; }
    virtual int ForwardRecordCmd(const char* text) { (void)text; return -1; }
    virtual int ForwardGuardCmd(const char* text) { (void)text; return -1; }
    virtual int ForwardTimeSync(const char* text) { (void)text; return -1; }
    // Asks the encoding service for a key frame of the encoder's stream.
    virtual int ForwardIFrameRequest(int encoder) { (void)encoder; return -1; }
    virtual int UpdateAlarmStatus() { return -1; }
};

#endif
