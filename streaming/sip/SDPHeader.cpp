/*
 * Holds one session description and prints it as SDP text. SetMedia selects the video or audio
 * member, AddCodec then adds to that selection, and GetText joins the session lines with the text
 * each media produces.
 */
#include "SDPHeader.h"

#include <cstdio>

CSDPHeader::CSDPHeader()
    : m_nVersion(0), m_video(CSDPMedia::KIND_VIDEO, "video"), m_audio(CSDPMedia::KIND_AUDIO, "audio"),
      m_pCurrent(nullptr), m_nDirection(CSDPMedia::DIR_SENDRECV), m_fMediaRead(false)
{
}

CSDPMedia* CSDPHeader::GetMedia(int kind)
{
    return kind == CSDPMedia::KIND_VIDEO ? &m_video : kind == CSDPMedia::KIND_AUDIO ? &m_audio : nullptr;
}

const CSDPMedia* CSDPHeader::GetMedia(int kind) const
{
    return kind == CSDPMedia::KIND_VIDEO ? &m_video : kind == CSDPMedia::KIND_AUDIO ? &m_audio : nullptr;
}

void CSDPHeader::SetMedia(int kind, int port, const char* protocol)
{
    CSDPMedia* media = GetMedia(kind);
    // An unknown kind changes nothing, so a following AddCodec still goes to the media selected
    // before.
    if (!media) return;
    media->m_nPort = port;
    media->m_strProtocol = protocol ? protocol : "";
    m_pCurrent = media;
}

void CSDPHeader::AddCodec(int payloadType, const char* name, int clockRate, const char* fmtp)
{
    if (m_pCurrent) m_pCurrent->AddCodec(payloadType, name, clockRate, fmtp);
}

int CSDPHeader::GetText(std::string& out) const
{
    std::string video;
    // Video is required, so its 0 for "no codecs" is a failure here, while audio may return 0 and
    // is simply left out.
    if (m_video.GetText(video) <= 0) return -1;
    const std::string* texts[] = {&m_strOrigin, &m_strSessionName, &m_strConnection, &m_strTime, &m_strSSRC};
    for (const std::string* text : texts)
        if (text->find_first_of("\r\n") != std::string::npos) return -1;
    std::string audio;
    if (m_audio.GetText(audio) < 0) return -1;
    char version[32];
    snprintf(version, sizeof(version), "v=%d\r\n", m_nVersion);
    std::string sdp = version;
    sdp += "o=" + m_strOrigin + "\r\ns=" + m_strSessionName + "\r\nc=" + m_strConnection + "\r\nt=" + m_strTime +
           "\r\n" + video;
    if (!m_strSSRC.empty()) sdp += "y=" + m_strSSRC + "\r\n";
    // out is touched only after the checks have passed, so a failure leaves it unchanged.
    out += sdp + audio;
    return 0;
}
