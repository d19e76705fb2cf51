#ifndef MULTICASTSUBSESSION_H
#define MULTICASTSUBSESSION_H

// One medium of an encoder that streams to a multicast group: every client
// shares its one source, RTP sink and RTCP instance, which it owns together
// with their two groupsocks. It starts the sink when its owner asks and
// tears everything down once, when the source closes or when it is deleted;
// after that it describes and sets up nothing. Event-loop thread.

#include "rtsp/PassiveServerMediaSubsession.h"

class CSubStream;
class FramedSource;

class MulticastSubsession : public PassiveServerMediaSubsession {
public:
    static MulticastSubsession* createNew(RTPSink* rtpSink, FramedSource* source, RTCPInstance* rtcpInstance);

    // Audio only: the sub-stream whose configured flag decides IsEnable.
    void SetSubStream(CSubStream* subStream) { m_pSubStream = subStream; }
    void SetKind(int kind) { m_nKind = kind; }

    void StartPlaying();
    // Closes the RTCP instance, the sink and the source and deletes the
    // groupsocks; a second call does nothing.
    void Shutdown();
    bool IsShutDown() const { return m_pRtcp == nullptr; }

    int IsEnable() override;
    int subsessionKind() override { return m_nKind; }
    const char* SdpText(int family) override;
    int PrepareStream(unsigned sessionId, const SocketAddress& clientAddress, NetPort& clientRtpPort,
                      NetPort& clientRtcpPort, int tcpSocket, uint8_t rtpChannelId, uint8_t rtcpChannelId,
                      SocketAddress& destination, uint8_t& ttl, int& isMulticast, NetPort& serverRtpPort,
                      NetPort& serverRtcpPort, void*& streamToken) override;
    void StartStream(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler, void* rrHandlerData,
                     uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) override;

protected:
    MulticastSubsession(RTPSink* rtpSink, FramedSource* source, RTCPInstance* rtcpInstance);
    ~MulticastSubsession() override;

private:
    static void ShutdownS(void* subsession);

    CSubStream* m_pSubStream;
    RTPSink* m_pSink;
    RTCPInstance* m_pRtcp;
    FramedSource* m_pSource;
    int m_nKind;
};

#endif
