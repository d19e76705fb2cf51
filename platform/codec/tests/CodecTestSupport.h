#ifndef CODECTESTSUPPORT_H
#define CODECTESTSUPPORT_H

#include "DatagramPeer.h"
#include "QuendaShared.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A frame notice as a consumer received it, with the CLOCK_MONOTONIC time
// of its arrival.
struct ReceivedNotice {
    MsgQuendaBuf notice;
    size_t size;
    int64_t arrivalNs;
};

int64_t MonoNowNs();
int64_t CaptureNs(const MsgQuendaBuf& n);

// Every notice that reaches peer within ms milliseconds.
std::vector<ReceivedNotice> CollectNotices(CDatagramPeer& peer, int ms);

// The notices that reach peer until done(all received so far) holds, or
// until timeoutMs have passed (a busy machine: give it seconds).
std::vector<ReceivedNotice> CollectNoticesUntil(CDatagramPeer& peer,
                                                const std::function<bool(const std::vector<ReceivedNotice>&)>& done,
                                                int timeoutMs);

// Runs a shell command line made by the test; its exit status, output and
// error text in *output.
int RunCommand(const std::string& cmd, std::string* output);

// What ffprobe says of a file's first stream: "codec_name=h264\nwidth=..."
std::string ProbeStream(const std::string& path, const std::string& inputOptions = "");

// Decodes a file completely; the decoder's error text (empty when clean).
std::string DecodeErrors(const std::string& path, const std::string& inputOptions = "");

// Inside a network namespace of the test's own: lets datagram sockets queue
// hundreds of notices instead of the kernel's default ten, so that a test
// collecting every frame loses none while the machine is busy. 0 or -1.
int RoomForNotices();

// What an RTP/JPEG receiver could not rebuild of a JPEG's header from the
// payload header's type (0: 4:2:2, 1: 4:2:0) and Q alone (RFC 2435): the
// quantisation tables of Q, 8-bit samples with Y sampled 2x1 or 2x2 against
// Cb and Cr 1x1, no restart interval. Empty when it could rebuild it.
std::string RtpJpegMismatch(const std::vector<uint8_t>& jpeg, int type, int q);

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Message 1 for a changed video-encoder section, as the web front end sends
// it to the camera/video thread.
MsgInt VideoEncoderUpdate(int encoder);

#endif
