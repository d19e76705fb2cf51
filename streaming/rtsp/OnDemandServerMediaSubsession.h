#ifndef ONDEMANDSERVERMEDIASUBSESSION_H
#define ONDEMANDSERVERMEDIASUBSESSION_H

// A track that makes its stream when a client sets it up: a frame source, an
// RTP sink (or a raw UDP sink) and a pair of UDP groupsocks per client, or
// one such stream shared by every client when the subclass asks for it.
// The stream goes to the client's UDP ports or over its RTSP connection.

#include "ServerMediaSession.h"

#include <cstdint>
#include <set>

class FramedSource;
class Groupsock;
class HashTable;
class RTPSink;
class StreamState;

class OnDemandServerMediaSubsession : public ServerMediaSubsession {
public:
    const char* SdpText(int family) override;
    int PrepareStream(unsigned sessionId, const SocketAddress& clientAddress, NetPort& clientRtpPort,
                      NetPort& clientRtcpPort, int tcpSocket, uint8_t rtpChannelId, uint8_t rtcpChannelId,
                      SocketAddress& destination, uint8_t& ttl, int& isMulticast, NetPort& serverRtpPort,
                      NetPort& serverRtcpPort, void*& streamToken) override;
    void StartStream(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler, void* rrHandlerData,
                     uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) override;
    void PauseStream(unsigned sessionId, void* streamToken) override;
    void StartReports(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler,
                      void* rrHandlerData) override;
    void SeekStream(unsigned sessionId, void* streamToken, double seekNpt) override;
    void ScaleStream(unsigned sessionId, void* streamToken, float scale) override;
    void EndStream(unsigned sessionId, void*& streamToken) override;
    void CloseStreams() override;
    int rtpSocketForStream(void* streamToken) override;
    int IsEnable() override;

    // Results of PrepareStream.
    enum { PREPARE_NO_SOURCE = -1, PREPARE_NO_PORTS = -2 };

protected:
    // firstPort: the first server port tried (host order); pairs follow it.
    OnDemandServerMediaSubsession(UsageEnvironment& env, int sharedStream, uint16_t firstPort = 6970);
    ~OnDemandServerMediaSubsession() override;

    virtual const char* GetExtraSdpLine(RTPSink* rtpSink, FramedSource* source);
    virtual void SeekSource(FramedSource* source, double seekNpt);
    virtual void ScaleSource(FramedSource* source, float scale);
    virtual void CloseSource(FramedSource* source);
    // A new frame source for the session, null on failure; estimatedKbps
    // becomes the RTCP session bandwidth.
    virtual FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) = 0;
    virtual RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) = 0;

private:
    friend class StreamState;

    int m_fSharedStream;
    uint16_t m_uFirstPort;
    HashTable* m_pDestinations;       // session id -> StreamDestination
    StreamState* m_pLastStreamState;  // made by the latest PrepareStream that made one
    std::set<StreamState*> m_streamStates;
    char* m_pszSdpLines;
    char m_szCNAME[100];
};

#endif
