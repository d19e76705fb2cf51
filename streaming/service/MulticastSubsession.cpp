/*
 * Offers one shared source, sink and RTCP instance to the clients of a multicast group. The owner
 * calls StartPlaying; the end of the source or deletion leads to Shutdown, which clears the
 * pointers. From then on the overrides answer for themselves instead of calling the base class.
 */
#include "MulticastSubsession.h"

#include "SubStream.h"
#include "engine/FramedSource.h"
#include "engine/Groupsock.h"
#include "engine/RTCPInstance.h"
#include "engine/RTPSink.h"

MulticastSubsession* MulticastSubsession::createNew(RTPSink* rtpSink, FramedSource* source,
                                                    RTCPInstance* rtcpInstance)
{
    // On a null argument nothing is taken over, so the caller still owns what it passed.
    if (!rtpSink || !source || !rtcpInstance) return nullptr;
    return new MulticastSubsession(rtpSink, source, rtcpInstance);
}

MulticastSubsession::MulticastSubsession(RTPSink* rtpSink, FramedSource* source, RTCPInstance* rtcpInstance)
    : PassiveServerMediaSubsession(*rtpSink, rtcpInstance), m_pSubStream(nullptr), m_pSink(rtpSink),
      m_pRtcp(rtcpInstance), m_pSource(source), m_nKind(-1)
{
}

MulticastSubsession::~MulticastSubsession()
{
    // Does nothing more when the source's closure has already run Shutdown.
    Shutdown();
}

void MulticastSubsession::StartPlaying()
{
    // A sink that has a source is already playing, so a repeated call is harmless. ShutdownS is
    // handed over as the callback for the end of the source.
    if (m_pSource && m_pSink && !m_pSink->Source()) m_pSink->startPlaying(*m_pSource, ShutdownS, this);
}

void MulticastSubsession::ShutdownS(void* subsession)
{
    static_cast<MulticastSubsession*>(subsession)->Shutdown();
}

void MulticastSubsession::Shutdown()
{
    // The RTCP pointer doubles as the flag for being shut down, which is why a second call stops
    // here.
    if (!m_pRtcp) return;
    // Both groupsocks are fetched now because they are reached through the sink and the RTCP
    // instance, which are closed next. They are deleted last, when nothing closed here can still
    // use them.
    Groupsock* rtpGS = m_pSink ? m_pSink->Gs() : nullptr;
    Groupsock* rtcpGS = m_pRtcp->Interface().Gs();
    Medium::CloseMedium(m_pRtcp);
    m_pRtcp = nullptr;
    Medium::CloseMedium(m_pSink);
    m_pSink = nullptr;
    Medium::CloseMedium(m_pSource);
    m_pSource = nullptr;
    delete rtcpGS;
    delete rtpGS;
}

int MulticastSubsession::IsEnable()
{
    if (IsShutDown()) return 0;
    // Stays 1 for video, and also when the callback does not run; only an audio sub-stream can
    // turn it to 0.
    int enabled = 1;
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) {
        if (sub->GetKind() == CSubStream::KIND_AUDIO) enabled = sub->IsConfigured();
    });
    return enabled;
}

const char* MulticastSubsession::SdpText(int family)
{
    // The base class was given a reference to the sink, which is no longer valid after Shutdown,
    // so the call must not reach it.
    return IsShutDown() ? nullptr : PassiveServerMediaSubsession::SdpText(family);
}

int MulticastSubsession::PrepareStream(unsigned sessionId, const SocketAddress& clientAddress,
                                       NetPort& clientRtpPort, NetPort& clientRtcpPort, int tcpSocket,
                                       uint8_t rtpChannelId, uint8_t rtcpChannelId, SocketAddress& destination,
                                       uint8_t& ttl, int& isMulticast, NetPort& serverRtpPort,
                                       NetPort& serverRtcpPort, void*& streamToken)
{
    // Fails with the output arguments left as they were.
    if (IsShutDown()) return -1;
    return PassiveServerMediaSubsession::PrepareStream(sessionId, clientAddress, clientRtpPort, clientRtcpPort,
                                                       tcpSocket, rtpChannelId, rtcpChannelId, destination, ttl,
                                                       isMulticast, serverRtpPort, serverRtcpPort, streamToken);
}

void MulticastSubsession::StartStream(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler,
                                      void* rrHandlerData, uint16_t& rtpSeqNum, uint32_t& rtpTimestamp)
{
    if (IsShutDown()) return;
    PassiveServerMediaSubsession::StartStream(sessionId, streamToken, rrHandler, rrHandlerData, rtpSeqNum,
                                              rtpTimestamp);
}
