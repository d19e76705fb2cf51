#ifndef RTSPCOMMON_H
#define RTSPCOMMON_H

#include <string>
#include <vector>

// Splits a complete RTSP request into command name, the last two segments of
// the URL path (pre-suffix and suffix) and the CSeq value. text need not be
// NUL-terminated within length; every output is. 1 on success, 0 on failure.
int ParseRequestLine(const char* text, unsigned length, char* cmdName, unsigned cmdNameSize,
                     char* urlPreSuffix, unsigned urlPreSuffixSize, char* urlSuffix,
                     unsigned urlSuffixSize, char* cseq, unsigned cseqSize);

// Reads the first "Range:" header in NPT form ("npt=a-b" or "npt=a-").
// 1 when a range was read (end 0 when open), else 0.
int ParseNptRange(const char* text, double* start, double* end);

// What a Transport header (RFC 2326 section 12.39) says, as far as the
// server and the client use it. Numbers not given are -1.
struct RTSPTransport {
    enum EMode { MODE_RTP_UDP, MODE_RTP_TCP, MODE_RAW_UDP };
    EMode mode = MODE_RTP_UDP;
    std::string rawName;   // the raw-UDP transport as written ("RAW/RAW/UDP", "MP2T/H2221/UDP")
    // A single client_port gives RTCP the next port, or none (0) when a raw
    // transport came before it.
    int clientRtpPort = -1, clientRtcpPort = -1;
    int serverRtpPort = -1, serverRtcpPort = -1;
    int rtpChannel = -1, rtcpChannel = -1;   // a single interleaved channel gives RTCP the next one
    std::string destination;
};

// Parses the value of a Transport header, up to CR, LF or NUL: fields
// separated by ';', unknown ones ignored. 0, or -1 when a port, channel or
// TTL is not a number in its range (a port of 70000 is refused, not wrapped).
int ParseTransportHeader(const char* value, RTSPTransport& out);

// Whether the uri of a digest names the resource of the request (a NUL-
// terminated request text): the request line's URL, also when one of them
// leaves out the scheme and host or ends with a '/'.
bool DigestUriNamesRequest(const char* uri, const char* request);

// Storage for one text read out of a line of outside input (SDP, RTSP
// answers): as long as the line itself, so a %s or %[ conversion on that
// line cannot write past it.
class LineText {
public:
    explicit LineText(const std::string& line) : m_buf(line.size() + 1, '\0') {}
    char* Data() { return m_buf.data(); }

private:
    std::vector<char> m_buf;
};

#endif
