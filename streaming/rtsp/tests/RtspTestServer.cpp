/*
 * Runs a streaming server and its viewers in one process, with the server, the frame sources and
 * the raw client's polling driven by the same event loop. A subsession hands its prepared frames
 * to a live source, which schedules a delayed task for each frame, copies the frame into the
 * reader's buffer and stamps it with its due time. CTestLoop turns the loop while a condition is
 * polled, and the client does its reading inside that condition, so waiting for an answer also
 * lets the server produce it. Outside programs run as child processes writing to a file, and the
 * text helpers at the end cut up and compare RTSP answers.
 */
#include "RtspTestServer.h"
#include "ChildSignal.h"

#include "engine/Base64.h"
#include "engine/H264VideoRTPSink.h"
#include "engine/JPEGVideoRTPSink.h"
#include "rtsp/MD5.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// ---- server ----

CTestStreamServer* CTestStreamServer::createNew(UsageEnvironment& env, UserAuthenticationDatabase* db,
                                                unsigned livenessSeconds)
{
    // Port 0 asks the system for a free port, so tests running side by side do not collide.
    NetPort port(0);
    int sock = OpenListenSocket(env, port);
    if (sock < 0) return nullptr;
    return new CTestStreamServer(env, sock, port, db, livenessSeconds);
}

bool CTestStreamServer::SawEvent(int code) const
{
    for (int e : m_vEvents)
        if (e == code) return true;
    return false;
}

// ---- live sources ----

namespace {

int64_t UsUntil(const struct timeval& t)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and is made good by the seconds: from 9.9 s to 10.2 s
    // gives 1000000 + (200000 - 900000) = 300000. A time already past yields 0 below, which makes
    // a late frame due at once.
    int64_t us = (int64_t)(t.tv_sec - now.tv_sec) * 1000000 + (t.tv_usec - now.tv_usec);
    return us > 0 ? us : 0;
}

void AddUs(struct timeval& t, int64_t us)
{
    // Carries whole seconds over so that tv_usec stays below 1000000: 980000 + 40000 = 1020000
    // adds 1 s and leaves 20000. Expects us not to be negative.
    int64_t total = (int64_t)t.tv_usec + us;
    t.tv_sec += (time_t)(total / 1000000);
    t.tv_usec = (suseconds_t)(total % 1000000);
}

// The delay until the next frame of a live source is due; its capture time
// on the frame grid, which begins at the first frame.
int64_t UsUntilNext(struct timeval& next)
{
    // Zero seconds marks a grid not yet started. Later calls leave next alone, so a late delivery
    // does not shift the frames after it.
    if (next.tv_sec == 0) gettimeofday(&next, nullptr);
    return UsUntil(next);
}

// The capture time of the frame going out; the grid moves on once a frame
// (an access unit of H.264) is complete.
struct timeval TakeCaptureTime(struct timeval& next, int64_t pacingUs, bool endsFrame)
{
    // Copied before the grid moves, since next is a reference to the source's own field. While
    // endsFrame is false the grid stands still, so the next NAL unit is due at the same moment and
    // carries the same time.
    const struct timeval captured = next;
    if (endsFrame) AddUs(next, pacingUs);
    return captured;
}

// The next frame of the loop into the reader's buffer.
void TakeLooped(CFramePlayer& player, unsigned char* to, unsigned maxSize, unsigned& frameSize,
                unsigned& numTruncatedBytes)
{
    // The counter runs on and the remainder wraps it: with 7 frames, count 7 is index 0 again. The
    // list must not be empty, as its size is the divisor.
    const CTestFrame& frame = player.m_vFrames[player.m_uNext++ % player.m_vFrames.size()];
    player.m_pCurrent = &frame;
    frameSize = frame.data.size() < maxSize ? (unsigned)frame.data.size() : maxSize;
    // An empty frame may have a null data pointer, so memcpy is skipped for it.
    if (frameSize > 0) memcpy(to, frame.data.data(), frameSize);
    // What did not fit is reported, not kept for the next call: 2000 bytes into a buffer of 1500
    // give a frame size of 1500 and 500 truncated.
    numTruncatedBytes = (unsigned)frame.data.size() - frameSize;
}

} // namespace

CLiveH264Framer::CLiveH264Framer(UsageEnvironment& env, const CFrameList& nals, int fps) : CTestH264Framer(env)
{
    m_vFrames = *nals;
    // Integer microseconds per frame: 25 fps gives 40000, 30 fps gives 33333. An fps of zero or
    // less falls back to 25, which also avoids dividing by zero.
    m_nPacingUs = 1000000 / (fps > 0 ? fps : 25);
    m_fCloseAtEnd = false;
}

void CLiveH264Framer::doGetNextFrame()
{
    // Even a frame already due goes through the scheduler, with a delay of 0, so control returns
    // to the event loop between frames. The task id is kept for StopDelivery to cancel.
    m_nPendingTask = Env().Scheduler().AddDelayedTask(UsUntilNext(m_tvNextTime), DeliverS, this);
}

void CLiveH264Framer::DeliverS(void* data)
{
    CLiveH264Framer* self = (CLiveH264Framer*)data;
    // The task has fired, so its id is cleared before anything else; StopDelivery must not be left
    // with a spent id.
    self->m_nPendingTask = 0;
    TakeLooped(*self, self->m_pTo, self->m_uMaxSize, self->m_uFrameSize, self->m_uNumTruncatedBytes);
    // Has to follow TakeLooped, which sets m_pCurrent to the frame whose endsAccessUnit flag is
    // read here.
    self->m_tvPresentationTime =
        TakeCaptureTime(self->m_tvNextTime, self->m_nPacingUs, self->m_pCurrent->endsAccessUnit);
    // Comes last, when size, truncation and time are all filled in for the reader.
    FramedSource::DeliverFrame(self);
}

CLiveJpegSource::CLiveJpegSource(UsageEnvironment& env, const CFrameList& frames, int fps) : CTestJpegSource(env)
{
    m_vFrames = *frames;
    m_nPacingUs = 1000000 / (fps > 0 ? fps : 25);
    m_fCloseAtEnd = false;
}

void CLiveJpegSource::doGetNextFrame()
{
    m_nPendingTask = Env().Scheduler().AddDelayedTask(UsUntilNext(m_tvNextTime), DeliverS, this);
}

void CLiveJpegSource::DeliverS(void* data)
{
    CLiveJpegSource* self = (CLiveJpegSource*)data;
    self->m_nPendingTask = 0;
    TakeLooped(*self, self->m_pTo, self->m_uMaxSize, self->m_uFrameSize, self->m_uNumTruncatedBytes);
    // Each JPEG entry is a whole picture, so the grid moves on with every delivery and no flag is
    // consulted.
    self->m_tvPresentationTime = TakeCaptureTime(self->m_tvNextTime, self->m_nPacingUs, true);
    FramedSource::DeliverFrame(self);
}

// ---- subsessions ----

CTestVideoSubsession* CTestVideoSubsession::createH264(UsageEnvironment& env, CFrameList nals, int fps,
                                                       int sharedStream, uint16_t firstPort)
{
    return new CTestVideoSubsession(env, true, std::move(nals), fps, sharedStream, firstPort);
}

CTestVideoSubsession* CTestVideoSubsession::createJpeg(UsageEnvironment& env, CFrameList frames, int fps,
                                                       int sharedStream, uint16_t firstPort)
{
    return new CTestVideoSubsession(env, false, std::move(frames), fps, sharedStream, firstPort);
}

CTestVideoSubsession::CTestVideoSubsession(UsageEnvironment& env, bool h264, CFrameList frames, int fps,
                                           int sharedStream, uint16_t firstPort)
    : OnDemandServerMediaSubsession(env, sharedStream, firstPort), m_fH264(h264), m_frames(std::move(frames)), m_nFps(fps),
      m_uProfileLevelId(0)
{
    if (m_fH264) {
        // Reads m_frames and not the parameter, which the initializer list has moved from and left
        // empty. Both values are worked out once here and reused for each H.264 sink; a JPEG track
        // keeps an empty string and 0.
        m_strSprop = SpropParameterSets(*m_frames);
        m_uProfileLevelId = ProfileLevelId(*m_frames);
    }
}

FramedSource* CTestVideoSubsession::MakeSource(unsigned, unsigned& estimatedKbps)
{
    // Counted before the failure switch is looked at, so refused attempts are included.
    ++m_nSourcesMade;
    if (m_fFailSource) return nullptr;
    estimatedKbps = 500;
    // The source copies the frame list and keeps its own position, so several sources over one
    // list advance independently.
    if (m_fH264) return new CLiveH264Framer(Env(), m_frames, m_nFps);
    return new CLiveJpegSource(Env(), m_frames, m_nFps);
}

RTPSink* CTestVideoSubsession::MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource*)
{
    MultiFramedRTPSink* sink;
    if (m_fH264)
        sink = H264VideoRTPSink::createNew(Env(), rtpGroupsock, rtpPayloadType, m_uProfileLevelId,
                                           m_strSprop.c_str());
    else
        sink = JPEGVideoRTPSink::createNew(Env(), rtpGroupsock);
    // With m_uPacketSize at 0 the sink keeps the size it was created with.
    if (sink && m_uPacketSize) sink->ResizePacketBuffer(m_uPacketSize, m_uPacketSize);
    return sink;
}

// ---- synthetic frames ----

namespace {

CBytes Decode(const char* base64)
{
    unsigned size = 0;
    // The decoder returns a heap array and sets size; the bytes are copied into the result so the
    // array can be freed here.
    unsigned char* bytes = Base64DecodeText(base64, size, false);
    CBytes result(bytes, bytes + size);
    delete[] bytes;
    return result;
}

} // namespace

CFrameList SyntheticH264()
{
    auto nals = std::make_shared<std::vector<CTestFrame>>();
    CTestFrame sps, pps, idr, p;
    sps.data = Decode("Z0KAMtoB4AiXlQ==");
    // Neither parameter set ends the access unit, so both go out with the same capture time as the
    // slice that follows them.
    sps.endsAccessUnit = false;
    pps.data = Decode("aM48gA==");
    pps.endsAccessUnit = false;
    idr.data.assign(120, 0x88);
    // The low five bits of the first byte are the NAL unit type: 0x65 & 0x1F is 5, an IDR slice,
    // and 0x41 below gives 1, a non-IDR slice. The remaining bytes are filler, not decodable
    // video.
    idr.data[0] = 0x65;
    p.data.assign(60, 0x9A);
    p.data[0] = 0x41;
    nals->push_back(sps);
    nals->push_back(pps);
    nals->push_back(idr);
    for (int i = 0; i < 4; ++i) nals->push_back(p);
    return nals;
}

CFrameList SyntheticJpeg()
{
    auto frames = std::make_shared<std::vector<CTestFrame>>();
    CTestFrame f;
    // More than an Ethernet packet carries, so a sink has to split the frame at common packet
    // sizes.
    f.data.assign(2000, 0x55);
    f.jpegType = 1;
    f.q = 50;
    // Dimensions are in units of 8 pixels: 20 * 8 = 160 wide and 15 * 8 = 120 high.
    f.width8 = 20;
    f.height8 = 15;
    frames->push_back(f);
    return frames;
}

// ---- loop ----

namespace {

// State shared between RunUntil and its ticks. It lives on RunUntil's stack and points at locals
// there, so no tick may outlast that call.
struct CTicker {
    const std::function<bool()>* done;
    std::atomic<char>* watch;
    std::chrono::steady_clock::time_point deadline;
    TaskScheduler* scheduler;
    DelayedTaskId task;
    bool met;
};

void TickS(void* data)
{
    CTicker* t = (CTicker*)data;
    t->task = 0;
    // Checked before the deadline, so a condition that comes true by the last tick still counts as
    // met.
    if ((*t->done)()) {
        t->met = true;
        *t->watch = 1;
        return;
    }
    if (std::chrono::steady_clock::now() >= t->deadline) {
        *t->watch = 1;
        return;
    }
    // Each tick schedules the next one 2000 microseconds later, and the loop serves sockets and
    // other tasks in between.
    t->task = t->scheduler->AddDelayedTask(2000, TickS, t);
}

} // namespace

bool CTestLoop::RunUntil(const std::function<bool()>& done, int capMs)
{
    // A condition that already holds returns without turning the loop at all.
    if (done()) return true;
    std::atomic<char> watch{0};
    CTicker ticker = {&done, &watch, std::chrono::steady_clock::now() + std::chrono::milliseconds(capMs),
                      &Scheduler(), 0, false};
    ticker.task = Scheduler().AddDelayedTask(0, TickS, &ticker);
    Scheduler().RunEventLoop(&watch);
    // Makes sure no tick stays scheduled with a pointer to the ticker once this frame is gone.
    Scheduler().RemoveDelayedTask(ticker.task);
    return ticker.met;
}

void CTestLoop::RunFor(int ms)
{
    // The condition stays false, so the deadline is what ends the run, and the loop keeps working
    // for the whole time.
    RunUntil([] { return false; }, ms);
}

// ---- raw client ----

CRawRtspClient::CRawRtspClient(const char* address, uint16_t port, const char* bindAddress)
{
    // A colon occurs in IPv6 text but not in dotted IPv4. The bindAddress below is read as IPv4,
    // so it goes with an IPv4 address.
    bool v6 = strchr(address, ':') != nullptr;
    m_nFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nFd < 0) return;
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (v6) {
        auto* a = (struct sockaddr_in6*)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = (struct sockaddr_in*)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof(*a);
    }
    if (bindAddress) {
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, bindAddress, &local.sin_addr);
        if (bind(m_nFd, (struct sockaddr*)&local, sizeof(local)) != 0) {
            Close();
            return;
        }
    }
    // Still a blocking call, so its result is final. The kernel completes the handshake for a
    // listening socket, so the server's loop need not be running.
    if (connect(m_nFd, (struct sockaddr*)&ss, len) != 0) {
        Close();
        return;
    }
    fcntl(m_nFd, F_SETFL, fcntl(m_nFd, F_GETFL) | O_NONBLOCK);
}

CRawRtspClient::~CRawRtspClient()
{
    Close();
}

void CRawRtspClient::Close()
{
    // May be called repeatedly. The -1 also stops Send and Pump, while text already received stays
    // in m_strIn and can still be taken.
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = -1;
}

void CRawRtspClient::Send(const std::string& text)
{
    size_t sent = 0;
    while (m_nFd >= 0 && sent < text.size()) {
        // May accept part of the text, hence the loop over the rest. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = send(m_nFd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            usleep(1000);
            continue;
        }
        if (n <= 0) break;
        sent += (size_t)n;
    }
}

void CRawRtspClient::Pump()
{
    char buf[65536];
    while (m_nFd >= 0) {
        ssize_t n = recv(m_nFd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            m_strIn.append(buf, (size_t)n);
            continue;
        }
        // End of stream and real errors such as a reset both count as closed. Having no data, or
        // being interrupted, just ends this round, and a later tick reads again.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) m_fEof = true;
        break;
    }
}

bool CRawRtspClient::TakeAnswer(std::string& answer)
{
    for (;;) {
        if (m_strIn.size() >= 4 && m_strIn[0] == '$') {
            // The length is two bytes, high byte first: 0x05 0xDC is 5 * 256 + 220 = 1500, so 1504
            // bytes with the header are dropped. The casts keep bytes above 0x7F from turning
            // negative. An incomplete frame is left in place until the rest arrives.
            size_t length = (unsigned char)m_strIn[2] << 8 | (unsigned char)m_strIn[3];
            if (m_strIn.size() < 4 + length) return false;
            m_strIn.erase(0, 4 + length);
            ++m_nInterleavedFrames;
            continue;
        }
        break;
    }
    if (m_strIn.empty() || m_strIn[0] == '$') return false;
    size_t end = m_strIn.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t total = end + 4;
    // Searched in the headers alone, so neither a body nor a later answer can supply the length.
    // With 150 bytes of headers and a length of 400, nothing is removed until 550 bytes are there.
    std::string length = HeaderValue(m_strIn.substr(0, total), "Content-Length");
    if (!length.empty()) total += (size_t)atoi(length.c_str());
    if (m_strIn.size() < total) return false;
    answer = m_strIn.substr(0, total);
    m_strIn.erase(0, total);
    return true;
}

std::string CRawRtspClient::NextAnswer(CTestLoop& loop, int capMs)
{
    std::string answer;
    loop.RunUntil(
        [&] {
            Pump();
            // The buffer is tried before the end of stream is considered, so an answer that
            // arrived together with the close is still returned.
            return TakeAnswer(answer) || m_fEof;
        },
        capMs);
    return answer;
}

std::string CRawRtspClient::Request(CTestLoop& loop, const std::string& text, int capMs)
{
    Send(text);
    return NextAnswer(loop, capMs);
}

bool CRawRtspClient::PeerClosed(CTestLoop& loop, int capMs)
{
    return loop.RunUntil(
        [&] {
            Pump();
            std::string ignored;
            // Answers are thrown away while waiting, so a test that needs one must take it before
            // calling this. Interleaved frames are still counted.
            while (TakeAnswer(ignored)) {
            }
            return m_fEof;
        },
        capMs);
}

// ---- peers ----

CPeerProcess::CPeerProcess(const std::vector<std::string>& args, const std::string& outputPath)
    : m_strOutput(outputPath)
{
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call. args needs at least
    // the program name, which is looked up in PATH.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Must come after stdout is opened on the file, so that stderr joins it there.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

CPeerProcess::~CPeerProcess()
{
    if (m_pid > 0 && !m_fEnded) Kill();
}

bool CPeerProcess::Ended()
{
    if (m_pid <= 0) return true;
    if (m_fEnded) return true;
    int status = 0;
    // WNOHANG returns at once, so this can serve as a RunUntil condition. A successful wait reaps
    // the child, which is why m_fEnded is tested first: the same pid cannot be waited for twice.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_fEnded = true;
        m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return m_fEnded;
}

int CPeerProcess::Wait()
{
    if (m_pid <= 0) return -1;
    if (!m_fEnded) {
        int status = 0;
        // Blocks the thread, so the event loop stands still meanwhile. For a peer that needs the
        // server, let RunUntil poll Ended() first.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_fEnded = true;
        m_nStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return m_nStatus;
}

void CPeerProcess::Kill()
{
    // Once a child is reaped its pid may belong to another process, so an ended one is not
    // signalled.
    if (m_pid <= 0 || m_fEnded) return;
    CChildSignal::Child(m_pid, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie is left behind.
    waitpid(m_pid, &status, 0);
    m_fEnded = true;
    m_nStatus = -1;
}

std::string CPeerProcess::Output() const
{
    return ReadFileText(m_strOutput);
}

// ---- helpers ----

int CountOpenFds()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (struct dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;   // the directory's own descriptor
}

bool FloodUntil(CTestLoop& loop, const CRawRtspClient& client, const std::string& block,
                const std::function<bool()>& gone)
{
    size_t at = 0;
    return loop.RunUntil(
        [&] {
            const ssize_t n = send(client.Fd(), block.data() + at, block.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            // The offset survives between ticks, so a partial send resumes at the exact byte: in a
            // block of 100, 10 bytes sent from 90 wrap to 0. A full socket buffer gives -1 and
            // leaves the offset as it was.
            if (n > 0) at = (at + (size_t)n) % block.size();
            return gone();
        },
        60000);
}

uint16_t LocalPort(const CRawRtspClient& client)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    return getsockname(client.Fd(), (sockaddr*)&local, &length) == 0 ? ntohs(local.sin_port) : 0;
}

std::string WithoutDate(const std::string& answer)
{
    static const std::regex date("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), "
                                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2} [0-9]{4} "
                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    // A date line of any other form is left as it stands, so a comparison with the starred text
    // then fails and exposes it.
    return std::regex_replace(answer, date, "Date: *\r\n", std::regex_constants::format_first_only);
}

std::string HeaderValue(const std::string& answer, const std::string& name)
{
    // The leading line break ties the name to the start of a line, so Session does not match
    // inside X-Session. Matching is case-sensitive and the first hit wins.
    std::string key = "\r\n" + name + ": ";
    size_t at = answer.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = answer.find("\r\n", at);
    return answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

namespace {

std::string Md5Hex(const std::string& text)
{
    char hex[33];
    MD5HexOfData((const unsigned char*)text.data(), (unsigned)text.size(), hex);
    return hex;
}

} // namespace

std::string DigestFor(const std::string& user, const std::string& password, const std::string& realm,
                      const std::string& nonce, const std::string& method, const std::string& uri)
{
    // The hash of user, realm and password, the nonce, and the hash of method and URI are joined
    // by colons and hashed again. Method and URI must be those of the request being sent.
    return Md5Hex(Md5Hex(user + ":" + realm + ":" + password) + ":" + nonce + ":" + Md5Hex(method + ":" + uri));
}

bool ParseChallenge(const std::string& answer, std::string& realm, std::string& nonce)
{
    static const std::regex challenge("WWW-Authenticate: Digest realm=\"([^\"]*)\", nonce=\"([0-9a-f]{32})\"\r\n");
    std::smatch m;
    // Without a match realm and nonce keep their old values. The nonce has to be exactly 32
    // lowercase hex digits.
    if (!std::regex_search(answer, m, challenge)) return false;
    realm = m[1];
    nonce = m[2];
    return true;
}
