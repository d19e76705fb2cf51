#ifndef CLIENTTESTUTIL_H
#define CLIENTTESTUTIL_H

// Shared pieces of the client-side tests: a reader that collects the frames
// of a source, hand-made RTP packets sent over loopback, and a server run in
// a child process with an event loop of its own (the RTSP client waits for
// its answers synchronously, so the server cannot share its loop).

#include "RtpTestUtil.h"

#include "engine/FramedSource.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Reads frame after frame from a source into a list.
class CFrameCollector {
public:
    explicit CFrameCollector(FramedSource* source, unsigned bufferSize = 300000);
    void Start();
    // Stops asking for frames (the read in progress is cancelled).
    void Stop();

    std::vector<CBytes> m_vFrames;
    std::vector<unsigned> m_vTruncated;
    std::vector<struct timeval> m_vTimes;
    bool m_fClosed = false;

private:
    static void AfterGettingS(void* self, unsigned frameSize, unsigned numTruncatedBytes,
                              struct timeval presentationTime, unsigned durationInMicroseconds);
    static void OnClosureS(void* self);
    FramedSource* m_pSource;
    CBytes m_buffer;
    bool m_fStopped = false;
};

// An RTP packet (RFC 3550): version 2, no CSRC, no extension.
CBytes RtpPacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc, bool marker,
                 const CBytes& payload);

// A UDP socket that sends to a loopback port.
class CUdpSender {
public:
    explicit CUdpSender(uint16_t port);
    ~CUdpSender();
    void Send(const CBytes& datagram);

private:
    int m_nFd;
    uint16_t m_uPort;
};

// Runs setup in a forked child on an event loop of its own; setup makes
// the server and returns its port (0 on failure), which the parent reads.
// The child runs until it is killed.
class CChildServer {
public:
    typedef std::function<uint16_t(UsageEnvironment& env)> Setup;
    explicit CChildServer(const Setup& setup);
    ~CChildServer();
    uint16_t Port() const { return m_uPort; }

private:
    pid_t m_pid = -1;
    uint16_t m_uPort = 0;
};

// A fixture file made in dir by ffmpeg with the arguments (output last);
// its path, or "" when ffmpeg fails. Under a test root ffmpeg must have been
// linked into its bin folder first (LinkPeer).
std::string MakeFixture(const std::string& dir, const std::string& name, const std::vector<std::string>& ffmpegArgs);
// The NAL unit payloads (no start codes) of an Annex B stream.
std::vector<CBytes> NalUnits(const CBytes& annexB);
// The scan data of a JFIF frame (behind the SOS segment, without EOI).
CBytes JpegScanData(const CBytes& jpeg);
// A free TCP port on loopback.
uint16_t FreeTcpPort();

#endif
