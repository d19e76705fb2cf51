#include "OnDemandServerMediaSubsession.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/BasicUDPSink.h"
#include "engine/FramedSource.h"
#include "engine/Groupsock.h"
#include "engine/HashTable.h"
#include "engine/RTCPInstance.h"
#include "engine/RTPSink.h"
#include "engine/SocketHelpers.h"

namespace {

// Where one client session's stream goes.
struct StreamDestination {
    int isTCP;
    SocketAddress address;
    NetPort rtpPort;
    NetPort rtcpPort;
    int tcpSocket;
    uint8_t rtpChannelId;
    uint8_t rtcpChannelId;
};

const char* KeyOf(unsigned sessionId)
{
    return (const char*)(uintptr_t)sessionId;
}

SocketAddress WildcardAddress()
{
    SocketAddress address{};
    address.sa.sa_family = IPv4Only ? AF_INET : AF_INET6;
    return address;
}

} // namespace

// The objects of one on-demand stream and the number of client sessions using it.
class StreamState {
public:
    StreamState(OnDemandServerMediaSubsession& master, NetPort serverRtpPort, NetPort serverRtcpPort,
                RTPSink* rtpSink, BasicUDPSink* udpSink, float streamDuration, unsigned totalBandwidth,
                FramedSource* mediaSource, Groupsock* rtpGS, Groupsock* rtcpGS);
    virtual ~StreamState();

    // Routes the stream to the client's destination from startTime on, its
    // first packet numbered firstSeq, and starts the sink on the source
    // unless it plays already.
    void StartPlaying(const StreamDestination& d, RTCPHandlerProc* rrHandler, void* rrHandlerData,
                      uint32_t startTime, uint16_t firstSeq);
    void Pause();
    // The client's RTCP alone, over UDP: no RTP goes to it.
    void StartReports(const StreamDestination& d, RTCPHandlerProc* rrHandler, void* rrHandlerData);
    void EndPlaying(StreamDestination* dests);
    // Sends the stream to the client's destination from the first sync
    // point stamped at or after startTime (the rtptime it is told), numbered
    // from firstSeq (the seq it is told), and takes its reports (add), or
    // stops both; a null handler unregisters.
    void Route(const StreamDestination& d, bool add, RTCPHandlerProc* rrHandler, void* rrHandlerData,
               uint32_t startTime = 0, uint16_t firstSeq = 0);
    // Closes everything; safe to call again.
    void Reclaim();

    OnDemandServerMediaSubsession* m_pMaster;
    int m_fAreCurrentlyPlaying;
    unsigned m_uReferenceCount;
    NetPort m_serverRtpPort;
    NetPort m_serverRtcpPort;
    RTPSink* m_pRtpSink;
    BasicUDPSink* m_pUdpSink;
    float m_fStreamDuration;
    unsigned m_uTotalBandwidth;
    RTCPInstance* m_pRtcpInstance;
    FramedSource* m_pMediaSource;
    Groupsock* m_pRtpGS;
    Groupsock* m_pRtcpGS;
    int m_fMasterGone;

private:
    // The RTCP instance of the stream, made at the first client's start.
    void MakeRtcp();
    static void AfterPlayingS(void* clientData);
};

StreamState::StreamState(OnDemandServerMediaSubsession& master, NetPort serverRtpPort, NetPort serverRtcpPort,
                         RTPSink* rtpSink, BasicUDPSink* udpSink, float streamDuration, unsigned totalBandwidth,
                         FramedSource* mediaSource, Groupsock* rtpGS, Groupsock* rtcpGS)
    : m_pMaster(&master), m_fAreCurrentlyPlaying(0), m_uReferenceCount(1), m_serverRtpPort(serverRtpPort),
      m_serverRtcpPort(serverRtcpPort), m_pRtpSink(rtpSink), m_pUdpSink(udpSink),
      m_fStreamDuration(streamDuration), m_uTotalBandwidth(totalBandwidth), m_pRtcpInstance(nullptr),
      m_pMediaSource(mediaSource), m_pRtpGS(rtpGS), m_pRtcpGS(rtcpGS), m_fMasterGone(0)
{
    master.m_streamStates.insert(this);
}

StreamState::~StreamState()
{
    Reclaim();
    if (!m_fMasterGone) m_pMaster->m_streamStates.erase(this);
}

void StreamState::StartPlaying(const StreamDestination& d, RTCPHandlerProc* rrHandler, void* rrHandlerData,
                               uint32_t startTime, uint16_t firstSeq)
{
    MakeRtcp();
    // Routed first: what a source hands over at its first read is judged by
    // the destination's start like every later frame.
    Route(d, true, rrHandler, rrHandlerData, startTime, firstSeq);
    if (!m_fAreCurrentlyPlaying && m_pMediaSource) {
        if (m_pRtpSink)
            m_pRtpSink->startPlaying(*m_pMediaSource, AfterPlayingS, this);
        else if (m_pUdpSink)
            m_pUdpSink->startPlaying(*m_pMediaSource, AfterPlayingS, this);
        m_fAreCurrentlyPlaying = 1;
    }
}

void StreamState::MakeRtcp()
{
    if (!m_pRtcpInstance && m_pRtpSink)
        m_pRtcpInstance = RTCPInstance::createNew(m_pRtpSink->Env(), m_pRtcpGS, m_uTotalBandwidth,
                                                  (const unsigned char*)m_pMaster->m_szCNAME, m_pRtpSink,
                                                  nullptr, false);
}

void StreamState::StartReports(const StreamDestination& d, RTCPHandlerProc* rrHandler, void* rrHandlerData)
{
    if (d.isTCP || !m_pRtcpGS) return;
    MakeRtcp();
    m_pRtcpGS->AddDest(d.address, d.rtcpPort);
    if (m_pRtcpInstance) m_pRtcpInstance->SetReceiverReportHandler(d.address, d.rtcpPort, rrHandler, rrHandlerData);
}

void StreamState::Pause()
{
    if (m_pRtpSink) m_pRtpSink->StopPlaying();
    if (m_pUdpSink) m_pUdpSink->StopPlaying();
    m_fAreCurrentlyPlaying = 0;
}

void StreamState::EndPlaying(StreamDestination* dests)
{
    Route(*dests, false, nullptr, nullptr);
}

void StreamState::Route(const StreamDestination& d, bool add, RTCPHandlerProc* rrHandler, void* rrHandlerData,
                        uint32_t startTime, uint16_t firstSeq)
{
    if (d.isTCP) {
        if (m_pRtpSink) {
            if (add)
                m_pRtpSink->Interface().JoinTcpChannel(d.tcpSocket, d.rtpChannelId,
                                                       m_pRtpSink->JoinGateFrom(startTime, firstSeq));
            else
                m_pRtpSink->Interface().RemoveTcpChannel(d.tcpSocket, d.rtpChannelId);
        }
        if (m_pRtcpInstance) {
            if (add)
                m_pRtcpInstance->AddTcpChannel(d.tcpSocket, d.rtcpChannelId);
            else
                m_pRtcpInstance->RemoveTcpChannel(d.tcpSocket, d.rtcpChannelId);
            m_pRtcpInstance->SetReceiverReportHandler(RTCPInstance::InterleavedClientAddress(d.tcpSocket,
                                                                                             d.rtcpChannelId),
                                                      RTCPInstance::InterleavedClientPort(d.rtcpChannelId),
                                                      rrHandler, rrHandlerData);
        }
        return;
    }
    for (Groupsock* gs : {m_pRtpGS, m_pRtcpGS}) {
        if (!gs) continue;
        NetPort port = gs == m_pRtpGS ? d.rtpPort : d.rtcpPort;
        if (!add)
            gs->RemoveDest(d.address, port);
        else if (gs == m_pRtpGS && m_pRtpSink)
            gs->AddDest(d.address, port, m_pRtpSink->JoinGateFrom(startTime, firstSeq));
        else
            gs->AddDest(d.address, port);
    }
    if (m_pRtcpInstance) m_pRtcpInstance->SetReceiverReportHandler(d.address, d.rtcpPort, rrHandler, rrHandlerData);
}

void StreamState::Reclaim()
{
    Medium::CloseMedium(m_pRtcpInstance);
    m_pRtcpInstance = nullptr;
    Medium::CloseMedium(m_pRtpSink);
    m_pRtpSink = nullptr;
    Medium::CloseMedium(m_pUdpSink);
    m_pUdpSink = nullptr;
    if (m_pMediaSource) {
        if (m_fMasterGone)
            Medium::CloseMedium(m_pMediaSource);
        else
            m_pMaster->CloseSource(m_pMediaSource);
        m_pMediaSource = nullptr;
    }
    delete m_pRtpGS;
    m_pRtpGS = nullptr;
    delete m_pRtcpGS;
    m_pRtcpGS = nullptr;
    m_fAreCurrentlyPlaying = 0;
}

void StreamState::AfterPlayingS(void* clientData)
{
    // A live source that ends takes its stream with it; a stream with a
    // duration stays for a later seek.
    StreamState* state = (StreamState*)clientData;
    if (state->m_fStreamDuration == 0) state->Reclaim();
}

OnDemandServerMediaSubsession::OnDemandServerMediaSubsession(UsageEnvironment& env, int sharedStream,
                                                             uint16_t firstPort)
    : ServerMediaSubsession(env), m_fSharedStream(sharedStream), m_uFirstPort(firstPort),
      m_pDestinations(HashTable::create(ONE_WORD_HASH_KEYS)), m_pLastStreamState(nullptr),
      m_pszSdpLines(nullptr)
{
    gethostname(m_szCNAME, sizeof(m_szCNAME));
    m_szCNAME[sizeof(m_szCNAME) - 1] = '\0';
}

OnDemandServerMediaSubsession::~OnDemandServerMediaSubsession()
{
    // Streams still alive close their sources themselves from now on.
    for (StreamState* state : m_streamStates) state->m_fMasterGone = 1;
    m_streamStates.clear();
    delete[] m_pszSdpLines;
    while (StreamDestination* dests = (StreamDestination*)m_pDestinations->PopAnyEntry()) delete dests;
    delete m_pDestinations;
}

const char* OnDemandServerMediaSubsession::SdpText(int family)
{
    if (m_pszSdpLines && strstr(m_pszSdpLines, family == AF_INET ? "IN IP4" : "IN IP6")) return m_pszSdpLines;
    delete[] m_pszSdpLines;
    m_pszSdpLines = nullptr;

    unsigned kbps = 0;
    FramedSource* source = MakeSource(0, kbps);
    if (!source) return nullptr;
    SocketAddress zero = WildcardAddress();
    Groupsock* dummy = new Groupsock(Env(), zero, NetPort(0), 0);
    RTPSink* sink = MakeRtpSink(dummy, (uint8_t)(96 + TrackNumber() - 1), source);
    if (sink) {
        m_sdpAddress.sa.sa_family = (sa_family_t)family;
        std::string address = AddrToText(m_sdpAddress);
        char* rtpmap = sink->RtpMapLine();
        char* range = RangeSdpLine();
        const char* extra = GetExtraSdpLine(sink, source);
        const char* trackId = TrackIdText();
        char head[128];
        snprintf(head, sizeof(head), "m=%s %u RTP/AVP %d\r\nc=IN %s ", sink->SdpMediaKind(), m_uSdpPort,
                 sink->PayloadType(), family == AF_INET ? "IP4" : "IP6");
        std::string text = std::string(head) + address + "\r\n" + (rtpmap ? rtpmap : "") + (range ? range : "") +
                           (extra ? extra : "") + "a=control:" + (trackId ? trackId : "") + "\r\n";
        delete[] rtpmap;
        delete[] range;
        m_pszSdpLines = DupText(text.c_str());
        Medium::CloseMedium(sink);
    }
    CloseSource(source);
    delete dummy;
    return m_pszSdpLines;
}

int OnDemandServerMediaSubsession::PrepareStream(unsigned sessionId, const SocketAddress& clientAddress,
                                                 NetPort& clientRtpPort, NetPort& clientRtcpPort, int tcpSocket,
                                                 uint8_t rtpChannelId, uint8_t rtcpChannelId,
                                                 SocketAddress& destination, uint8_t&, int& isMulticast,
                                                 NetPort& serverRtpPort, NetPort& serverRtcpPort,
                                                 void*& streamToken)
{
    if (destination.sa.sa_family == 0) destination = clientAddress;
    isMulticast = 0;

    StreamState* state = nullptr;
    if (m_fSharedStream && m_pLastStreamState) {
        state = m_pLastStreamState;
        ++state->m_uReferenceCount;
        serverRtpPort = state->m_serverRtpPort;
        serverRtcpPort = state->m_serverRtcpPort;
    } else {
        unsigned kbps = 0;
        FramedSource* source = MakeSource(sessionId, kbps);
        if (!source) return PREPARE_NO_SOURCE;

        SocketAddress zero = WildcardAddress();
        Groupsock* rtpGS = nullptr;
        Groupsock* rtcpGS = nullptr;
        RTPSink* rtpSink = nullptr;
        BasicUDPSink* udpSink = nullptr;
        {
            // Without address reuse a bind fails on a port in use, so the
            // search walks past ports other streams hold.
            ReuseOffScope noReuse;
            const bool rtpMode = clientRtcpPort.Num() != 0;
            const unsigned step = rtpMode ? 2 : 1;
            for (unsigned p = m_uFirstPort; p + (rtpMode ? 1 : 0) <= 65535; p += step) {
                rtpGS = new Groupsock(Env(), zero, NetPort((uint16_t)p), 255);
                if (rtpGS->SocketNum() < 0) {
                    delete rtpGS;
                    rtpGS = nullptr;
                    continue;
                }
                if (!rtpMode) break;
                int size = 1048576;
                if (setsockopt(rtpGS->SocketNum(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0)
                    printf("setsockopt failure\n");
                rtcpGS = new Groupsock(Env(), zero, NetPort((uint16_t)(p + 1)), 255);
                if (rtcpGS->SocketNum() >= 0) break;
                delete rtpGS;
                delete rtcpGS;
                rtpGS = rtcpGS = nullptr;
            }
        }
        if (!rtpGS) {
            CloseSource(source);
            return PREPARE_NO_PORTS;
        }
        if (rtcpGS) {
            rtpSink = MakeRtpSink(rtpGS, (uint8_t)(96 + TrackNumber() - 1), source);
        } else {
            udpSink = BasicUDPSink::createNew(Env(), rtpGS, 1450);
        }
        if (!rtpSink && !udpSink) {
            CloseSource(source);
            delete rtpGS;
            delete rtcpGS;
            return PREPARE_NO_SOURCE;
        }
        rtpGS->ClearDests();
        if (rtcpGS) rtcpGS->ClearDests();

        serverRtpPort = rtpGS->Port();
        serverRtcpPort = rtcpGS ? rtcpGS->Port() : NetPort(0);
        state = new StreamState(*this, serverRtpPort, serverRtcpPort, rtpSink, udpSink, Duration(), kbps, source,
                                rtpGS, rtcpGS);
        m_pLastStreamState = state;
    }
    streamToken = state;

    StreamDestination* dests = new StreamDestination();
    if (tcpSocket < 0) {
        dests->isTCP = 0;
        dests->address = destination;
        dests->rtpPort = clientRtpPort;
        dests->rtcpPort = clientRtcpPort;
        dests->tcpSocket = -1;
    } else {
        dests->isTCP = 1;
        dests->tcpSocket = tcpSocket;
        dests->rtpChannelId = rtpChannelId;
        dests->rtcpChannelId = rtcpChannelId;
    }
    delete (StreamDestination*)m_pDestinations->Put(KeyOf(sessionId), dests);
    return 0;
}

void OnDemandServerMediaSubsession::StartStream(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler,
                                                void* rrHandlerData, uint16_t& rtpSeqNum, uint32_t& rtpTimestamp)
{
    StreamState* state = (StreamState*)streamToken;
    if (!state) return;
    StreamDestination* dests = (StreamDestination*)m_pDestinations->Find(KeyOf(sessionId));
    if (!dests) return;
    // The RTP time of this moment is taken before the source's first read: a
    // live source begins on frames captured from that read on, so none of
    // them can fall before the rtptime the viewer is told, however long the
    // loop takes between the read and here. A viewer that joins a stream
    // that plays already begins at its rtptime too: frames captured before
    // it (queued in the source, or one being sent) do not go to it. Where it
    // begins is known only when that packet comes; it is numbered as the
    // sink numbers its next packet now, which is the seq the viewer is told.
    uint32_t startTime = state->m_pRtpSink ? state->m_pRtpSink->PresetNextRtpTime() : 0;
    const uint16_t firstSeq = state->m_pRtpSink ? state->m_pRtpSink->CurrentSeqNo() : 0;
    state->StartPlaying(*dests, rrHandler, rrHandlerData, startTime, firstSeq);
    RTPSink* sink = state->m_pRtpSink;
    if (!sink) return;
    uint32_t supplied = 0;
    if (state->m_pMediaSource && state->m_pMediaSource->SupplyStartRtpTime(supplied) && supplied != 0 &&
        supplied != startTime) {
        startTime = supplied;
        state->Route(*dests, true, rrHandler, rrHandlerData, startTime, firstSeq);
    }
    rtpSeqNum = firstSeq;
    rtpTimestamp = startTime;
    // The new receiver gets the wall-clock time of the timestamps before its
    // first packet of the track.
    if (state->m_pRtcpInstance) state->m_pRtcpInstance->ReportBeforePacketFrom(startTime);
}

void OnDemandServerMediaSubsession::StartReports(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler,
                                                 void* rrHandlerData)
{
    StreamState* state = (StreamState*)streamToken;
    StreamDestination* dests = state ? (StreamDestination*)m_pDestinations->Find(KeyOf(sessionId)) : nullptr;
    if (dests) state->StartReports(*dests, rrHandler, rrHandlerData);
}

void OnDemandServerMediaSubsession::PauseStream(unsigned, void* streamToken)
{
    // A shared stream keeps flowing for the other clients.
    if (m_fSharedStream || !streamToken) return;
    ((StreamState*)streamToken)->Pause();
}

void OnDemandServerMediaSubsession::SeekStream(unsigned, void* streamToken, double seekNpt)
{
    if (m_fSharedStream || !streamToken) return;
    StreamState* state = (StreamState*)streamToken;
    if (state->m_pMediaSource) SeekSource(state->m_pMediaSource, seekNpt);
}

void OnDemandServerMediaSubsession::ScaleStream(unsigned, void* streamToken, float scale)
{
    if (m_fSharedStream || !streamToken) return;
    StreamState* state = (StreamState*)streamToken;
    if (state->m_pMediaSource) ScaleSource(state->m_pMediaSource, scale);
}

void OnDemandServerMediaSubsession::EndStream(unsigned sessionId, void*& streamToken)
{
    StreamDestination* dests = (StreamDestination*)m_pDestinations->Find(KeyOf(sessionId));
    if (dests) m_pDestinations->Erase(KeyOf(sessionId));
    StreamState* state = (StreamState*)streamToken;
    if (state) {
        if (dests) state->EndPlaying(dests);
        if (state->m_uReferenceCount > 0) --state->m_uReferenceCount;
        if (state->m_uReferenceCount == 0) {
            if (m_pLastStreamState == state) m_pLastStreamState = nullptr;
            delete state;
            streamToken = nullptr;
        }
    }
    delete dests;
}

void OnDemandServerMediaSubsession::CloseStreams()
{
    // Closing the RTCP instance sends the BYE to every destination it has.
    for (StreamState* state : m_streamStates) state->Reclaim();
    // A client that sets up from now on gets a stream of its own.
    m_pLastStreamState = nullptr;
}

int OnDemandServerMediaSubsession::rtpSocketForStream(void* streamToken)
{
    StreamState* state = (StreamState*)streamToken;
    if (!state || !state->m_pRtpGS) return -1;
    return state->m_pRtpGS->SocketNum();
}

int OnDemandServerMediaSubsession::IsEnable()
{
    fprintf(stderr, "OnDemandServerMediaSubsession:IsEnable()\n");
    return 1;
}

const char* OnDemandServerMediaSubsession::GetExtraSdpLine(RTPSink* rtpSink, FramedSource*)
{
    return rtpSink ? rtpSink->ExtraSdpLine() : nullptr;
}

void OnDemandServerMediaSubsession::SeekSource(FramedSource*, double) {}

void OnDemandServerMediaSubsession::ScaleSource(FramedSource*, float) {}

void OnDemandServerMediaSubsession::CloseSource(FramedSource* source)
{
    Medium::CloseMedium(source);
}
