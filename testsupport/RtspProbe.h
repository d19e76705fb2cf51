#ifndef RTSPPROBE_H
#define RTSPPROBE_H

#include <string>

// The answer of the RTSP server on the loopback port to one OPTIONS request
// with CSeq 7, as a player's first request; empty when none came.
std::string RtspOptions(int port);

#endif
