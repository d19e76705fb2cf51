/*
 * Runs the collector's read loop, builds and sends packets, forks the child server and cuts
 * encoded media into the parts that tests compare. The collector asks for the next frame from its
 * own callback until it is stopped or the source closes. The child passes its port to the parent
 * through a pipe, which also makes the parent wait until setup is done. Failures come back as
 * plain values: port 0, an empty path or empty bytes.
 */
#include "ClientTestUtil.h"
#include "ChildSignal.h"

#include "EngineTestUtil.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// ---- collector ----

CFrameCollector::CFrameCollector(FramedSource* source, unsigned bufferSize)
    : m_pSource(source), m_buffer(bufferSize)
{
}

void CFrameCollector::Start()
{
    m_fStopped = false;
    m_pSource->getNextFrame(m_buffer.data(), (unsigned)m_buffer.size(), AfterGettingS, this, OnClosureS, this);
}

void CFrameCollector::Stop()
{
    // The flag is set before the read is cancelled, so a frame callback that still runs does not
    // start another read. The source must still exist here: stop the collector before closing it.
    m_fStopped = true;
    m_pSource->CancelRead();
}

void CFrameCollector::AfterGettingS(void* data, unsigned frameSize, unsigned numTruncatedBytes,
                                    struct timeval presentationTime, unsigned)
{
    CFrameCollector* self = static_cast<CFrameCollector*>(data);
    // The frame is copied out before Start, because the next read writes into the same buffer. The
    // three lists grow together, so one index finds a frame, its truncated count and its time.
    self->m_vFrames.emplace_back(self->m_buffer.begin(), self->m_buffer.begin() + frameSize);
    self->m_vTruncated.push_back(numTruncatedBytes);
    self->m_vTimes.push_back(presentationTime);
    if (!self->m_fStopped) self->Start();
}

void CFrameCollector::OnClosureS(void* data)
{
    static_cast<CFrameCollector*>(data)->m_fClosed = true;
}

// ---- packets ----

CBytes RtpPacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc, bool marker,
                 const CBytes& payload)
{
    // Fields go out in network byte order. The marker shares a byte with the payload type: type 96
    // (0x60) with the marker set gives 0xE0.
    CBytes p = {0x80, (uint8_t)((marker ? 0x80 : 0) | (payloadType & 0x7F)), (uint8_t)(seq >> 8), (uint8_t)seq,
                (uint8_t)(timestamp >> 24), (uint8_t)(timestamp >> 16), (uint8_t)(timestamp >> 8), (uint8_t)timestamp,
                (uint8_t)(ssrc >> 24), (uint8_t)(ssrc >> 16), (uint8_t)(ssrc >> 8), (uint8_t)ssrc};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

CUdpSender::CUdpSender(uint16_t port) : m_nFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_uPort(port)
{
}

CUdpSender::~CUdpSender()
{
    if (m_nFd >= 0) close(m_nFd);
}

void CUdpSender::Send(const CBytes& datagram)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_uPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(m_nFd, datagram.data(), datagram.size(), 0, (struct sockaddr*)&to, sizeof(to));
}

// ---- child server ----

CChildServer::CChildServer(const Setup& setup)
{
    int fds[2];
    // Without a pipe the pid stays -1 and the port 0, and the destructor has nothing to do.
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        close(fds[0]);
        // The engine is made after the fork, so its loop belongs to the child alone.
        CEngine<> engine;
        uint16_t port = setup(engine.Env());
        if (write(fds[1], &port, sizeof(port)) != (ssize_t)sizeof(port)) _exit(1);
        close(fds[1]);
        if (port == 0) _exit(1);
        engine.Scheduler().RunEventLoop(nullptr);
        _exit(0);
    }
    // The parent must drop its write end: read reports end of file only once no writer is left,
    // and a child that died before writing would otherwise block it for ever.
    close(fds[1]);
    if (m_pid > 0 && read(fds[0], &m_uPort, sizeof(m_uPort)) != (ssize_t)sizeof(m_uPort)) m_uPort = 0;
    close(fds[0]);
}

CChildServer::~CChildServer()
{
    // Without a child the pid is -1, and waitpid would take that to mean any child of this
    // process.
    if (m_pid <= 0) return;
    CChildSignal::Child(m_pid, SIGKILL);
    int status;
    waitpid(m_pid, &status, 0);
}

// ---- fixtures ----

std::string MakeFixture(const std::string& dir, const std::string& name, const std::vector<std::string>& ffmpegArgs)
{
    std::string path = dir + "/" + name;
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    args.insert(args.end(), ffmpegArgs.begin(), ffmpegArgs.end());
    args.push_back(path);
    if (RunProgram(args) != 0) return "";
    return path;
}

std::vector<CBytes> NalUnits(const CBytes& s)
{
    std::vector<CBytes> nals;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's own step this skips the whole start code. In 00 00 01 67 00
            // 00 00 01 68 the units start at 3 and 8; the first would end at 5, and trimming the
            // zero at 4 leaves just 67.
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        // A four-byte start code leaves a zero behind the previous unit.
        while (k + 1 < starts.size() && end > starts[k] && s[end - 1] == 0) --end;
        nals.emplace_back(s.begin() + starts[k], s.begin() + end);
    }
    return nals;
}

CBytes JpegScanData(const CBytes& s)
{
    // Skips the two-byte start-of-image marker.
    size_t p = 2;
    while (p + 4 <= s.size() && s[p] == 0xFF) {
        uint8_t marker = s[p + 1];
        size_t len = (size_t)s[p + 2] << 8 | s[p + 3];
        // The length counts its own two bytes but not the marker, hence the extra 2: a segment at
        // 2 with length 16 is followed by one at 20.
        p += 2 + len;
        if (marker == 0xDA) {
            size_t end = s.size();
            if (end >= 2 && s[end - 2] == 0xFF && s[end - 1] == 0xD9) end -= 2;
            // A scan header whose length runs past the end of the data yields nothing.
            if (p > end) return CBytes();
            return CBytes(s.begin() + p, s.begin() + end);
        }
    }
    return CBytes();
}

uint16_t FreeTcpPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    // The port left at zero makes bind pick a free one. Nothing holds it after the close, so the
    // caller should use it soon; 0 means failure.
    if (bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}
