#ifndef SDPHEADER_H
#define SDPHEADER_H

// One session description: the texts of its session lines and its video
// and audio media. The parser fills one from an offer, a session builds one
// as the answer, the writer prints it. Owned by whoever made it
// (event-loop thread).

#include "SDPMedia.h"

#include <string>

class CSDPHeader {
public:
    CSDPHeader();

    // The video media for kind 0, the audio media for 1, else null.
    CSDPMedia* GetMedia(int kind);
    const CSDPMedia* GetMedia(int kind) const;
    // Kind 0 or 1: port and protocol, and it becomes the current media.
    void SetMedia(int kind, int port, const char* protocol);
    // On the current media; nothing without one.
    void AddCodec(int payloadType, const char* name, int clockRate, const char* fmtp);
    // The SDP text: -1 when the video media has no codec (nothing written)
    // or a text holds a line break.
    int GetText(std::string& out) const;

    int m_nVersion;
    std::string m_strOrigin;
    std::string m_strSessionName;
    std::string m_strConnection;
    std::string m_strTime;
    std::string m_strSSRC;
    CSDPMedia m_video;
    CSDPMedia m_audio;
    CSDPMedia* m_pCurrent;
    // Read from an offer: the session-level direction, which media lines
    // after it take unless they say their own, and whether a media line
    // was read (attributes after one are media-level).
    int m_nDirection;
    bool m_fMediaRead;

private:
    CSDPHeader(const CSDPHeader&) = delete;
    CSDPHeader& operator=(const CSDPHeader&) = delete;
};

#endif
