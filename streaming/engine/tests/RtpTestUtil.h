#ifndef RTPTESTUTIL_H
#define RTPTESTUTIL_H

// Shared pieces of the RTP tests: frame sources that play prepared frames,
// a loopback UDP receiver, an independent RTP/RTCP parser, and helpers for
// the media fixtures and the outside peers (ffmpeg, tshark).

#include "EngineTestUtil.h"
#include "engine/Groupsock.h"
#include "engine/H264VideoStreamFramer.h"
#include "engine/MediaSink.h"
#include "engine/JPEGVideoSource.h"
#include "engine/NetAddress.h"
#include "engine/RTPInterface.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> CBytes;

// One frame to play: its bytes, presentation time and whether it ends an
// access unit (H.264) or its JPEG description.
struct CTestFrame {
    CBytes data;
    struct timeval pts = {0, 0};
    bool endsAccessUnit = true;
    uint8_t jpegType = 0, q = 0, width8 = 0, height8 = 0;
};

// Plays frames one per read; each read completes from a task after the
// pacing delay. Closes after the last frame unless told to stay open.
class CFramePlayer {
public:
    std::vector<CTestFrame> m_vFrames;
    size_t m_uNext = 0;
    int64_t m_nPacingUs = 0;
    bool m_fCloseAtEnd = true;
    const CTestFrame* m_pCurrent = nullptr;
};

class CTestFrameSource : public FramedSource, public CFramePlayer {
public:
    explicit CTestFrameSource(UsageEnvironment& env) : FramedSource(env) {}

protected:
    void doGetNextFrame() override;
    static void DeliverNextS(void* self);
};

class CTestH264Framer : public H264VideoStreamFramer, public CFramePlayer {
public:
    explicit CTestH264Framer(UsageEnvironment& env) : H264VideoStreamFramer(env, nullptr) {}
    bool NalUnitEndsFrame() override { return m_pCurrent != nullptr && m_pCurrent->endsAccessUnit; }

protected:
    void doGetNextFrame() override;
    static void DeliverNextS(void* self);
};

class CTestJpegSource : public JPEGVideoSource, public CFramePlayer {
public:
    explicit CTestJpegSource(UsageEnvironment& env) : JPEGVideoSource(env) {}
    uint8_t JpegType() override { return m_pCurrent ? m_pCurrent->jpegType : 0; }
    uint8_t QualityFactor() override { return m_pCurrent ? m_pCurrent->q : 0; }
    uint8_t PictureWidth() override { return m_pCurrent ? m_pCurrent->width8 : 0; }
    uint8_t PictureHeight() override { return m_pCurrent ? m_pCurrent->height8 : 0; }

protected:
    void doGetNextFrame() override;
    static void DeliverNextS(void* self);
};

// The owner of a bare RTPInterface: a medium that does nothing else.
class CTestOwner : public Medium {
public:
    explicit CTestOwner(UsageEnvironment& env) : Medium(env) {}
};

// Inside an interface's read handler: the packet it was called for.
bool ReadPacket(RTPInterface& iface, CBytes& packet, int& tcpSocket, uint8_t& tcpChannel);

// Every datagram queued on the socket now.
std::vector<CBytes> DrainDatagrams(int fd);

// A loopback address with a port, as the engine takes it.
SocketAddress Loopback4();

struct CRtpPacket {
    bool valid = false;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0, ssrc = 0;
    CBytes payload;
};
// Parses an RTP packet (RFC 3550 section 5.1); valid false when malformed.
CRtpPacket ParseRtp(const CBytes& packet);

// One RTCP packet of a compound packet.
struct CRtcpPart {
    uint8_t count = 0, type = 0;
    bool padding = false;
    CBytes body;   // after the 4-byte header
};
// Splits a compound packet by its length fields; false when a length does
// not add up or a version is wrong.
bool ParseRtcpCompound(const CBytes& packet, std::vector<CRtcpPart>& parts);

uint32_t Be32(const uint8_t* p);

// ---- RTP and RTSP on one TCP connection ----

// A connected stream socket pair whose first end has a small send buffer:
// a writer that is not read soon finds it full, and the kernel takes only
// the first part of a large frame. fds[0] the camera's end, fds[1] the
// client's; a test that hands an end over sets it to -1.
struct CNarrowSocketPair {
    int fds[2] = {-1, -1};
    CNarrowSocketPair();
    ~CNarrowSocketPair();
};

// One item of an interleaved byte stream: a '$' frame, or an RTSP answer
// (its header and the body its Content-Length announces).
struct CInterleavedItem {
    bool isFrame = false;
    uint8_t channel = 0;
    std::string bytes;   // the frame's payload, or the whole answer
};
// Moves the complete items at the front of the stream to items and leaves
// an incomplete last one. false when the stream is out of step: something
// that is neither a frame nor an answer starts where the last item ended.
bool TakeInterleavedItems(std::string& stream, std::vector<CInterleavedItem>& items);
// Reads what the socket holds now onto the end of the stream; false at its end.
bool ReceiveAvailable(int fd, std::string& stream);

// Runs the loop until *done is set or the step limit passes.
void RunUntil(UsageEnvironment& env, std::atomic<char>& done, int timeoutSeconds = 30);

// ---- fixtures and peers ----

// A sink's groupsock sending to a loopback receiver, with a done flag for
// the sink's after-playing procedure.
struct CSinkBench {
    CEngine<> engine;
    CUdpReceiver rx;
    Groupsock* gs = nullptr;
    std::atomic<char> done{0};

    CSinkBench();
    ~CSinkBench();
    static void PlayedS(void* data) { *static_cast<std::atomic<char>*>(data) = 1; }

    // Plays the source to its end and returns the packets sent.
    std::vector<CRtpPacket> Play(MediaSink* sink, FramedSource* source);
};

bool HaveProgram(const char* name);
// Makes a program on PATH runnable under the test's root (<root>/bin), where
// the framework starts outside programs from; false when it is not installed.
bool LinkPeer(const std::string& root, const char* name);
// Runs a program and collects its standard output.
int RunProgramOutput(const std::vector<std::string>& args, std::string* out);
// A capture file (raw IPv4 link type) of UDP datagrams from 127.0.0.1 to the port.
void WritePcap(const std::string& path, const std::vector<CBytes>& datagrams, uint16_t port);
// Runs a program from an argument vector; its exit status, -1 if it did not run.
int RunProgram(const std::vector<std::string>& args);
std::string ReadFileText(const std::string& path);
CBytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const CBytes& bytes);

// Annex B byte stream into NAL units; each NAL unit remembers whether it is
// the last of its access unit (by the start of the next one).
std::vector<CTestFrame> SplitAnnexB(const CBytes& stream, int fps);
// The Base64 SPS,PPS text of a NAL unit list.
std::string SpropParameterSets(const std::vector<CTestFrame>& nals);
uint32_t ProfileLevelId(const std::vector<CTestFrame>& nals);

// A Motion JPEG file into frames of scan data with the RTP/JPEG description
// (type 0 for 4:2:2, 1 for 4:2:0; sizes in 8-pixel units). q is put in every frame.
std::vector<CTestFrame> SplitMjpeg(const CBytes& stream, uint8_t q, int fps);

#endif
