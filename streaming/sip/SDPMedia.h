#ifndef SDPMEDIA_H
#define SDPMEDIA_H

// One media section of a session description: its "m=" line, direction and
// codecs. Short-lived, owned by the parser or the session that builds an
// answer (event-loop thread).

#include "TKXLibrary.h"

#include <string>

class CSDPMedia {
public:
    enum { KIND_VIDEO = 0, KIND_AUDIO = 1 };
    // Sendrecv, the default of an offer, writes no direction line.
    enum { DIR_SENDRECV = 0, DIR_RECVONLY = 1, DIR_SENDONLY = 2, DIR_INACTIVE = 3 };
    // The direction an attribute value names, -1 for another attribute.
    static int DirectionOf(const char* value);

    struct SDPCodec {
        std::string name;
        int clockRate = 0;
        std::string fmtp;
    };

    CSDPMedia(int kind, const char* type);

    // Inserts the codec, or replaces name, clock rate and text of one.
    void AddCodec(int payloadType, const char* name, int clockRate, const char* fmtp);
    // Appends the "m=" line and the attribute lines: the number of codecs,
    // nothing written without codecs. -1 when a text holds a line break.
    int GetText(std::string& out) const;

    int m_nKind;
    std::string m_strType;
    int m_nPort;
    std::string m_strProtocol;
    int m_nDirection;
    CTKXMap<int, SDPCodec> m_mCodecs;
    CTKXList<int> m_lPayloads;   // in the order of the "m=" line
};

#endif
