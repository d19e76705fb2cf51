#ifndef RTSPTESTSERVER_H
#define RTSPTESTSERVER_H

// The test server of the RTSP tests: an RTSPServer with simple hooks that
// publishes live-looking H.264 and Motion JPEG tracks from prepared frames,
// a raw RTSP client on a socket, and an outside peer process (ffmpeg,
// ffprobe, gst-launch-1.0) run beside the event loop.

#include "EngineTestUtil.h"
#include "RtpTestUtil.h"

#include "rtsp/OnDemandServerMediaSubsession.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/UserAuthenticationDatabase.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

typedef std::shared_ptr<const std::vector<CTestFrame>> CFrameList;

// The server with hooks a test can steer and watch.
class CTestStreamServer : public RTSPServer {
public:
    static CTestStreamServer* createNew(UsageEnvironment& env, UserAuthenticationDatabase* db = nullptr,
                                        unsigned livenessSeconds = 45);

    int m_nMaxViewers = 10;
    int m_fAllowClients = 1;
    std::vector<int> m_vEvents;        // notifySessionEvent codes in order
    std::vector<int> m_vReleasedSockets;
    int m_nClosedPushedSessions = 0;

    int isViewerLimitReached() override { return CountClientSessions() >= m_nMaxViewers; }
    void notifySessionEvent(int code, const SocketAddress*, int, int) override { m_vEvents.push_back(code); }
    int isClientAllowed(int, const SocketAddress*, const char*) override { return m_fAllowClients; }
    void noteStreamSocketReleased(int rtpSocket, int) override { m_vReleasedSockets.push_back(rtpSocket); }
    void noteClientSessionClosed(RTSPClientSession*) override { ++m_nClosedPushedSessions; }
    bool SawEvent(int code) const;

protected:
    CTestStreamServer(UsageEnvironment& env, int sock, NetPort port, UserAuthenticationDatabase* db,
                      unsigned livenessSeconds)
        : RTSPServer(env, sock, port, db, livenessSeconds)
    {
    }
};

// Prepared frames played in a loop as a live camera would: each frame (each
// access unit of H.264) goes out at its capture time on a grid of 1/fps s
// from the first one, and carries that time even when the loop is late.
class CLiveH264Framer : public CTestH264Framer {
public:
    CLiveH264Framer(UsageEnvironment& env, const CFrameList& nals, int fps);

protected:
    void doGetNextFrame() override;
    void StopDelivery() override { Env().Scheduler().RemoveDelayedTask(m_nPendingTask); }

private:
    static void DeliverS(void* self);
    struct timeval m_tvNextTime = {0, 0};
};

class CLiveJpegSource : public CTestJpegSource {
public:
    CLiveJpegSource(UsageEnvironment& env, const CFrameList& frames, int fps);

protected:
    void doGetNextFrame() override;
    void StopDelivery() override { Env().Scheduler().RemoveDelayedTask(m_nPendingTask); }

private:
    static void DeliverS(void* self);
    struct timeval m_tvNextTime = {0, 0};
};

// An on-demand H.264 or Motion JPEG track over prepared frames.
class CTestVideoSubsession : public OnDemandServerMediaSubsession {
public:
    static CTestVideoSubsession* createH264(UsageEnvironment& env, CFrameList nals, int fps, int sharedStream = 0,
                                            uint16_t firstPort = 6970);
    static CTestVideoSubsession* createJpeg(UsageEnvironment& env, CFrameList frames, int fps, int sharedStream = 0,
                                            uint16_t firstPort = 6970);

    int IsEnable() override { return m_fEnabled; }
    int subsessionKind() override { return m_nKind; }
    float Duration() override { return m_fDuration; }

    int m_fEnabled = 1;
    int m_nKind = -1;
    float m_fDuration = 0;
    int m_nSourcesMade = 0;
    bool m_fFailSource = false;
    unsigned m_uPacketSize = 0;   // non-zero: the sink's packet size

protected:
    CTestVideoSubsession(UsageEnvironment& env, bool h264, CFrameList frames, int fps, int sharedStream,
                         uint16_t firstPort);
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override;
    RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) override;

private:
    bool m_fH264;
    CFrameList m_frames;
    int m_nFps;
    std::string m_strSprop;
    uint32_t m_uProfileLevelId;
};

// Small stand-ins for encoded video: an SPS, a PPS and slices of an H.264
// stream, and JPEG scan data with a 160x120 4:2:0 description.
CFrameList SyntheticH264();
CFrameList SyntheticJpeg();

// The scheduler and environment of a test, and running the loop until a
// condition holds (checked every few milliseconds) or a cap passes.
class CTestLoop {
public:
    UsageEnvironment& Env() { return m_engine.Env(); }
    BasicTaskScheduler& Scheduler() { return m_engine.Scheduler(); }
    // true when the condition came true within capMs.
    bool RunUntil(const std::function<bool()>& done, int capMs = 5000);
    void RunFor(int ms);

private:
    CEngine<> m_engine;
};

// A raw RTSP client on its own TCP socket.
class CRawRtspClient {
public:
    // Connects to the port on the address (IPv4 or IPv6 text); bindAddress
    // chooses the client's own address.
    CRawRtspClient(const char* address, uint16_t port, const char* bindAddress = nullptr);
    ~CRawRtspClient();

    bool Connected() const { return m_nFd >= 0; }
    int Fd() const { return m_nFd; }
    void Send(const std::string& text);
    // Sends the request and runs the loop until a whole answer (headers and
    // the body of its Content-Length) came; "" when none came.
    std::string Request(CTestLoop& loop, const std::string& text, int capMs = 5000);
    // The next whole answer already received or arriving within capMs.
    std::string NextAnswer(CTestLoop& loop, int capMs = 5000);
    // Interleaved frames ('$', channel, length) seen among the answers.
    int m_nInterleavedFrames = 0;
    // Whether the server closed the connection (read end of stream).
    bool PeerClosed(CTestLoop& loop, int capMs = 5000);
    void Close();

private:
    bool TakeAnswer(std::string& answer);
    void Pump();
    int m_nFd = -1;
    std::string m_strIn;
    bool m_fEof = false;
};

// An outside program run without waiting, its output in a file.
class CPeerProcess {
public:
    CPeerProcess(const std::vector<std::string>& args, const std::string& outputPath);
    ~CPeerProcess();
    bool Started() const { return m_pid > 0; }
    // Whether it has ended; fills the exit status (-1 for a signal).
    bool Ended();
    // Waits for the end; the exit status.
    int Wait();
    int Status() const { return m_nStatus; }
    void Kill();
    std::string Output() const;

private:
    pid_t m_pid = -1;
    int m_nStatus = -1;
    bool m_fEnded = false;
    std::string m_strOutput;
};

// Descriptors the process has open now.
int CountOpenFds();
// Sends the requests of block on the client's connection again and again,
// reading none of the answers and never cutting a request, while the loop
// runs, until gone() holds or a minute passes; whether it held.
bool FloodUntil(CTestLoop& loop, const CRawRtspClient& client, const std::string& block,
                const std::function<bool()>& gone);
// The local port of the client's connection (host order), or 0.
uint16_t LocalPort(const CRawRtspClient& client);
// The answer with its Date line replaced by "Date: *\r\n", after checking
// that the line has the RFC 1123 form the server writes.
std::string WithoutDate(const std::string& answer);
// A header value of an answer ("" when absent).
std::string HeaderValue(const std::string& answer, const std::string& name);
// The digest response a client computes (RFC 2617, no qop).
std::string DigestFor(const std::string& user, const std::string& password, const std::string& realm,
                      const std::string& nonce, const std::string& method, const std::string& uri);
// The realm and nonce of a 401 answer.
bool ParseChallenge(const std::string& answer, std::string& realm, std::string& nonce);

#endif
