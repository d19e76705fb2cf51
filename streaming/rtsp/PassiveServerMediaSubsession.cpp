/*
 * Offers a track whose media already flows to a multicast group, so a client is only told where to
 * listen and from which position. SdpText describes the group and caches the text, PrepareStream
 * hands out the group's address, ports and TTL, and StartStream reports the sink's current
 * sequence number and timestamp. No state is made per client: all of them share the one sink, and
 * the session id goes unused.
 */
#include "PassiveServerMediaSubsession.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/Groupsock.h"
#include "engine/HashTable.h"
#include "engine/RTCPInstance.h"
#include "engine/RTPSink.h"
#include "engine/SocketHelpers.h"

PassiveServerMediaSubsession* PassiveServerMediaSubsession::createNew(RTPSink& rtpSink, RTCPInstance* rtcpInstance)
{
    return new PassiveServerMediaSubsession(rtpSink, rtcpInstance);
}

PassiveServerMediaSubsession::PassiveServerMediaSubsession(RTPSink& rtpSink, RTCPInstance* rtcpInstance)
    : ServerMediaSubsession(rtpSink.Env()), m_rtpSink(rtpSink), m_pRtcpInstance(rtcpInstance),
      m_pszSdpLines(nullptr)
{
}

PassiveServerMediaSubsession::~PassiveServerMediaSubsession()
{
    delete[] m_pszSdpLines;
}

int PassiveServerMediaSubsession::IsEnable()
{
    return 1;
}

const char* PassiveServerMediaSubsession::SdpText(int family)
{
    // The cache holds one text, matched by the family in its "c=" line. A call for the other
    // family deletes it and builds a new one, so a pointer returned earlier is then no longer
    // valid.
    if (m_pszSdpLines && strstr(m_pszSdpLines, family == AF_INET ? "IN IP4" : "IN IP6")) return m_pszSdpLines;
    delete[] m_pszSdpLines;
    m_pszSdpLines = nullptr;

    Groupsock* gs = m_rtpSink.Gs();
    if (!gs) return nullptr;
    const GroupEndpointId& group = gs->GroupId();
    const SocketAddress& groupAddress = group.GroupAddress();
    std::string address =
        groupAddress.sa.sa_family == AF_INET ? AddrToText4(&groupAddress.in4.sin_addr) : "0.0.0.0";

    char* rtpmap = m_rtpSink.RtpMapLine();
    char* range = RangeSdpLine();
    const char* extra = m_rtpSink.ExtraSdpLine();
    const char* trackId = TrackIdText();
    char head[128];
    snprintf(head, sizeof(head), "m=%s %d RTP/AVP %d\r\nc=IN %s ", m_rtpSink.SdpMediaKind(),
             (int)group.PortNum().HostOrder(), m_rtpSink.PayloadType(), family == AF_INET ? "IP4" : "IP6");
    char ttl[16];
    snprintf(ttl, sizeof(ttl), "/%d", gs->TTL());
    std::string text = std::string(head) + address + ttl + "\r\n" + (rtpmap ? rtpmap : "") + (range ? range : "") +
                       (extra ? extra : "") + "a=control:" + (trackId ? trackId : "") + "\r\n";
    // The rtpmap and range texts are released here, while extra and trackId are only read and must
    // not be deleted.
    delete[] rtpmap;
    delete[] range;
    m_pszSdpLines = DupText(text.c_str());
    return m_pszSdpLines;
}

int PassiveServerMediaSubsession::PrepareStream(unsigned, const SocketAddress&, NetPort&, NetPort&, int, uint8_t,
                                                uint8_t, SocketAddress& destination, uint8_t& ttl, int& isMulticast,
                                                NetPort& serverRtpPort, NetPort& serverRtcpPort, void*& streamToken)
{
    isMulticast = 1;
    Groupsock* gs = m_rtpSink.Gs();
    if (!gs) return -1;
    // A ttl of 255 is replaced by the group's own; a smaller value passed in is kept.
    if (ttl == 255) ttl = gs->TTL();
    const SocketAddress& groupAddress = gs->GroupId().GroupAddress();
    destination = SocketAddress{};
    destination.in4.sin_family = AF_INET;
    if (groupAddress.sa.sa_family == AF_INET) destination.in4.sin_addr = groupAddress.in4.sin_addr;
    serverRtpPort = gs->GroupId().PortNum();
    // Without an RTCP instance or its groupsock, serverRtcpPort keeps the value the caller put
    // there.
    if (m_pRtcpInstance && m_pRtcpInstance->Interface().Gs())
        serverRtcpPort = m_pRtcpInstance->Interface().Gs()->GroupId().PortNum();
    // There is nothing to remember for a client, and StartStream ignores the token.
    streamToken = nullptr;
    return 0;
}

void PassiveServerMediaSubsession::StartStream(unsigned, void*, RTCPHandlerProc*, void*, uint16_t& rtpSeqNum,
                                               uint32_t& rtpTimestamp)
{
    // The multicast stream runs already; only its position is told, and a
    // report maps its timestamps for the new receiver before the next packet.
    rtpSeqNum = m_rtpSink.CurrentSeqNo();
    rtpTimestamp = m_rtpSink.PresetNextRtpTime();
    if (m_pRtcpInstance) m_pRtcpInstance->ReportBeforeNextPacket();
}
