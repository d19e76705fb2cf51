#ifndef PASSIVESERVERMEDIASUBSESSION_H
#define PASSIVESERVERMEDIASUBSESSION_H

// A track whose RTP sink and RTCP instance already stream to a multicast
// group: SETUP only tells the client where to listen.

#include "ServerMediaSession.h"

class RTCPInstance;
class RTPSink;

class PassiveServerMediaSubsession : public ServerMediaSubsession {
public:
    // Neither the sink nor the RTCP instance (which may be null) is owned.
    static PassiveServerMediaSubsession* createNew(RTPSink& rtpSink, RTCPInstance* rtcpInstance = nullptr);

    const char* SdpText(int family) override;
    int PrepareStream(unsigned sessionId, const SocketAddress& clientAddress, NetPort& clientRtpPort,
                      NetPort& clientRtcpPort, int tcpSocket, uint8_t rtpChannelId, uint8_t rtcpChannelId,
                      SocketAddress& destination, uint8_t& ttl, int& isMulticast, NetPort& serverRtpPort,
                      NetPort& serverRtcpPort, void*& streamToken) override;
    void StartStream(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler, void* rrHandlerData,
                     uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) override;
    int IsEnable() override;

    RTPSink& Sink() const { return m_rtpSink; }
    RTCPInstance* Rtcp() const { return m_pRtcpInstance; }

protected:
    PassiveServerMediaSubsession(RTPSink& rtpSink, RTCPInstance* rtcpInstance);
    ~PassiveServerMediaSubsession() override;

private:
    RTPSink& m_rtpSink;
    RTCPInstance* m_pRtcpInstance;
    char* m_pszSdpLines;
};

#endif
