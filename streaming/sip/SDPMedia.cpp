/*
 * Holds the codecs, port, protocol and direction of one media and prints them as an m= line with
 * its attributes. Codecs are keyed by payload type, and the m= line and the rtpmap lines walk the
 * same map, so their order agrees.
 */
#include "SDPMedia.h"

#include <cstdio>
#include <cstring>

namespace {

bool HasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace

CSDPMedia::CSDPMedia(int kind, const char* type)
    : m_nKind(kind), m_strType(type ? type : ""), m_nPort(0), m_nDirection(DIR_SENDONLY)
{
}

int CSDPMedia::DirectionOf(const char* value)
{
    // The order of the names must follow the DIR_ values, which serve as the index. The match is
    // exact and case-sensitive, and value must not be null.
    const char* names[] = {"sendrecv", "recvonly", "sendonly", "inactive"};
    for (int direction = DIR_SENDRECV; direction <= DIR_INACTIVE; ++direction)
        if (strcmp(value, names[direction]) == 0) return direction;
    return -1;
}

void CSDPMedia::AddCodec(int payloadType, const char* name, int clockRate, const char* fmtp)
{
    // Adding a payload type again replaces its former entry.
    SDPCodec& codec = m_mCodecs.m_map[payloadType];
    codec.name = name ? name : "";
    codec.clockRate = clockRate;
    codec.fmtp = fmtp ? fmtp : "";
}

int CSDPMedia::GetText(std::string& out) const
{
    if (m_mCodecs.m_map.empty()) return 0;
    if (HasLineBreak(m_strType) || HasLineBreak(m_strProtocol)) return -1;
    char line[1024];
    snprintf(line, sizeof(line), "m=%s %d %s", m_strType.c_str(), m_nPort, m_strProtocol.c_str());
    std::string text = line;
    for (const auto& codec : m_mCodecs.m_map) {
        snprintf(line, sizeof(line), " %d", codec.first);
        text += line;
    }
    text += "\r\n";
    // Sendrecv gets no line, because SDP assumes it when no direction is given.
    if (m_nDirection == DIR_SENDONLY)
        text += "a=sendonly\r\n";
    else if (m_nDirection == DIR_RECVONLY)
        text += "a=recvonly\r\n";
    else if (m_nDirection == DIR_INACTIVE)
        text += "a=inactive\r\n";
    for (const auto& codec : m_mCodecs.m_map) {
        if (HasLineBreak(codec.second.name) || HasLineBreak(codec.second.fmtp)) return -1;
        snprintf(line, sizeof(line), "a=rtpmap:%d %s/%d\r\n", codec.first, codec.second.name.c_str(),
                 codec.second.clockRate);
        text += line;
        // Built as a string, so a long format text is not bound by the size of the line buffer.
        if (!codec.second.fmtp.empty()) text += "a=fmtp:" + std::to_string(codec.first) + " " + codec.second.fmtp + "\r\n";
    }
    // Reached only when each codec passed its check, so a -1 leaves out unchanged.
    out += text;
    return (int)m_mCodecs.m_map.size();
}
