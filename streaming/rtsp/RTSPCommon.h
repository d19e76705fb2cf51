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
