#ifndef RTSPCOMMON_H
#define RTSPCOMMON_H

// Splits a complete RTSP request into command name, the last two segments of
// the URL path (pre-suffix and suffix) and the CSeq value. text need not be
// NUL-terminated within length; every output is. 1 on success, 0 on failure.
int ParseRequestLine(const char* text, unsigned length, char* cmdName, unsigned cmdNameSize,
                     char* urlPreSuffix, unsigned urlPreSuffixSize, char* urlSuffix,
                     unsigned urlSuffixSize, char* cseq, unsigned cseqSize);

// Reads the first "Range:" header in NPT form ("npt=a-b" or "npt=a-").
// 1 when a range was read (end 0 when open), else 0.
int ParseNptRange(const char* text, double* start, double* end);

#endif
