// What TCP viewers receive, measured end to end.
//
// The real Broadcaster serves one 4 Mbit/s 25 fps H.264 stream (libx264
// frames made with ffmpeg, delivered with 2022 notices through a file-backed
// codec window; all four profiles are fed) and, in the same run, GStreamer's
// RTSP server serves the same frames as one shared stream. Each gets 20 and
// then 50 TCP-interleaved viewers: light readers that take the '$' frames
// apart and check RTP sequence numbers. Beside them stands the floor: the
// same packets written to as many sockets with one write per frame.
//
// For every server and viewer count it prints the CPU seconds per delivered
// gigabit, peak RSS, sequence gaps and frames per second, and for Broadcaster
// the delay from a frame's notice to its last byte at a viewer (p50, p99):
// every frame carries its tick in a user-data SEI unit in front of its
// picture. For both servers it prints the latency a player sees: each
// frame's capture time, its RTP timestamp mapped through the latest RTCP
// sender report to the sender's wall clock, against the wall-clock time its
// last packet arrived (p50, p90, max).
//
// Broadcaster's memory is given twice: in all, and without the pages of the
// codec window it read (the camera's window is device memory, which the
// file stand-in turns into page cache counted as the process's).
//
// It runs in a network namespace of its own (unshare -n; -r too when not
// root). Build without sanitizers for meaningful numbers.
//
// The servers take turns in several rounds; each figure is that of the
// round with the median CPU per gigabit (gaps and delays of all rounds), and
// each ratio the median of the ratios within one round, so that a load that
// comes and goes on the machine weighs little.
//
// With -F rate, Broadcaster runs with plain SIP (its server 127.0.0.1) and
// gets a second turn while sipp floods its SIP port from 127.0.0.2 with
// that many OPTIONS a second (the row "SIP flood"): the flood's cost in
// CPU, delay and gaps beside the turn without it.
//
// With -c stream, only the viewers run, in the network namespace it was
// started in, against the camera already running there (./run.sh's, its
// port 8554, anonymous access on): latency and frame rate as they see them
// (-p the Broadcaster's process id adds its CPU and memory). Runs stay
// under a minute: these viewers send nothing that keeps a session alive.
//
// Usage: viewer_bench [-s seconds per run] [-r rounds] [-F SIP requests/s] [viewer count ...]
//        (default: -s 6 -r 5 20 50)
//        viewer_bench -c stream [-p pid] [-s seconds] [viewer count ...]

#include "NoticeTestUtil.h"
#include "ChildSignal.h"
#include "QuendaPhyMemMgmt.h"
#include "QuendaShared.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const int kFps = 25;
const int kWidth = 1280, kHeight = 720;
const int kFixtureSeconds = 10;
const unsigned kMaxPacket = 1448;   // Broadcaster's packets with IP fragmentation off (the default)
const uint16_t kBroadcasterPort = 8554, kGstPort = 8555, kFloorPort = 8556;
const uint32_t kRingStart = 0x400000, kRingSize = 8u << 20;
const char kInsideVar[] = "VIEWER_BENCH_IN_NAMESPACE";
// The SEI unit that carries a frame's tick: user data unregistered, this
// UUID, eight hex digits.
const uint8_t kTickUuid[16] = {'o', 'r', 'v', 'i', 'x', '-', 'b', 'e', 'n', 'c', 'h', '-', 't', 'i', 'c', 'k'};
const size_t kSeiSize = 3 + 16 + 8 + 1;

int64_t MonoNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t WallNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void SleepUntil(int64_t ns)
{
    struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// ---- processes ----

pid_t Spawn(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunWait(const std::vector<std::string>& args, const std::string& log = "/dev/null")
{
    const pid_t pid = Spawn(args, log);
    return pid > 0 ? WaitStatus(pid) : -1;
}

void Stop(pid_t pid)
{
    if (pid <= 0) return;
    CChildSignal::Child(pid, SIGKILL);
    WaitStatus(pid);
}

std::string ReadText(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// CPU time of each thread of the process so far, in nanoseconds, by thread id.
std::map<int, int64_t> ThreadCpuNs(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::map<int, int64_t> threads;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        long long ns = 0;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        if (f >> ns) threads[atoi(e->d_name)] = ns;
    }
    if (d) closedir(d);
    return threads;
}

int64_t CpuNs(const std::map<int, int64_t>& threads)
{
    int64_t total = 0;
    for (const auto& t : threads) total += t.second;
    return total;
}

// A "Name:   value kB" line of /proc/<pid>/status, in kB.
long StatusKb(pid_t pid, const char* name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = strlen(name);
    while (std::getline(f, line))
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
    return 0;
}

// Resident kB of the process's mappings of files whose path begins with prefix.
long MappedRssKb(pid_t pid, const std::string& prefix)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool inside = false;
    long total = 0;
    while (std::getline(f, line)) {
        if (!line.empty() && isxdigit((unsigned char)line[0]) && line.find('-') < line.find(' ')) {
            const size_t slash = line.find('/');
            inside = slash != std::string::npos && line.compare(slash, prefix.size(), prefix) == 0;
        } else if (inside && line.compare(0, 4, "Rss:") == 0) {
            total += atol(line.c_str() + 4);
        }
    }
    return total;
}

// Watches a server's memory once a second: peak RSS, and the peak without
// the pages of mappings under a path.
class CMemoryWatch {
public:
    CMemoryWatch(pid_t pid, std::string excluded) : m_pid(pid), m_strExcluded(std::move(excluded))
    {
        m_thread = std::thread([this] {
            while (!m_fStop.load()) {
                Sample();
                for (int i = 0; i < 10 && !m_fStop.load(); ++i) usleep(100000);
            }
        });
    }
    ~CMemoryWatch()
    {
        m_fStop = true;
        m_thread.join();
    }
    long PeakKb() const { return StatusKb(m_pid, "VmHWM"); }
    long PeakRestKb() const { return m_nPeakRest; }

private:
    void Sample()
    {
        const long rss = StatusKb(m_pid, "VmRSS");
        const long excluded = m_strExcluded.empty() ? 0 : MappedRssKb(m_pid, m_strExcluded);
        m_nPeakRest = std::max(m_nPeakRest.load(), rss - excluded);
    }

    pid_t m_pid;
    std::string m_strExcluded;
    std::atomic<bool> m_fStop{false};
    std::atomic<long> m_nPeakRest{0};
    std::thread m_thread;
};

// ---- the frames ----

struct CFrame {
    std::vector<uint8_t> bytes;   // Annex B, four-byte start codes, the tick SEI in front of the picture
    size_t tickAt = 0;            // offset of the tick digits
    bool key = false;
};

// NAL units of an Annex B stream: (start, length) without start codes.
std::vector<std::pair<size_t, size_t>> NalUnits(const std::vector<uint8_t>& s)
{
    std::vector<std::pair<size_t, size_t>> units;
    size_t i = 0, begin = SIZE_MAX;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (begin != SIZE_MAX) {
                size_t end = i;
                while (end > begin && s[end - 1] == 0) --end;
                units.emplace_back(begin, end - begin);
            }
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    if (begin != SIZE_MAX && begin < s.size()) units.emplace_back(begin, s.size() - begin);
    return units;
}

void WriteTick(uint8_t* at, uint32_t tick)
{
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) at[i] = (uint8_t)hex[(tick >> (28 - 4 * i)) & 0xF];
}

// libx264 frames of a noisy test picture at about 4 Mbit/s, one key frame
// every two seconds, each access unit with the tick SEI.
std::vector<CFrame> MakeFrames(const std::string& dir)
{
    const std::string path = dir + "/fixture.h264";
    if (RunWait({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                     ":rate=" + std::to_string(kFps),
                 "-vf", "noise=alls=14:allf=t", "-t", std::to_string(kFixtureSeconds), "-c:v", "libx264", "-preset",
                 "veryfast", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-b:v", "4M", "-maxrate", "4M",
                 "-bufsize", "4M", "-g", std::to_string(2 * kFps), "-bf", "0", "-f", "h264", path},
                dir + "/ffmpeg.log") != 0)
        return {};
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<CFrame> frames;
    CFrame cur;
    for (const auto& u : NalUnits(stream)) {
        const uint8_t type = stream[u.first] & 0x1F;
        const bool picture = type == 1 || type == 5;
        if (picture) {
            const uint8_t head[] = {0, 0, 0, 1, 0x06, 0x05, 16 + 8};
            cur.bytes.insert(cur.bytes.end(), head, head + sizeof(head));
            cur.bytes.insert(cur.bytes.end(), kTickUuid, kTickUuid + 16);
            cur.tickAt = cur.bytes.size();
            cur.bytes.insert(cur.bytes.end(), 8, '0');
            cur.bytes.push_back(0x80);
        }
        cur.bytes.insert(cur.bytes.end(), {0, 0, 0, 1});
        cur.bytes.insert(cur.bytes.end(), stream.begin() + u.first, stream.begin() + u.first + u.second);
        if (type == 5) cur.key = true;
        if (picture) {
            frames.push_back(cur);
            cur = CFrame();
        }
    }
    return frames;
}

// When each tick's frame began its way to the viewers (monotonic ns, 0 not
// yet), in memory shared with the floor's process.
class CSendTimes {
public:
    explicit CSendTimes(size_t ticks) : m_uSize(ticks)
    {
        void* p = mmap(nullptr, ticks * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        m_pTimes = p == MAP_FAILED ? nullptr : static_cast<std::atomic<int64_t>*>(p);
        if (!m_pTimes) m_uSize = 0;
    }
    ~CSendTimes()
    {
        if (m_pTimes) munmap(m_pTimes, m_uSize * sizeof(int64_t));
    }
    size_t Size() const { return m_uSize; }
    void Set(size_t tick, int64_t ns)
    {
        if (tick < m_uSize) m_pTimes[tick].store(ns, std::memory_order_relaxed);
    }
    int64_t Get(int64_t tick) const
    {
        return tick >= 0 && (size_t)tick < m_uSize ? m_pTimes[tick].load(std::memory_order_relaxed) : 0;
    }

private:
    static_assert(sizeof(std::atomic<int64_t>) == sizeof(int64_t) && std::atomic<int64_t>::is_always_lock_free,
                  "the times are shared as plain words");
    size_t m_uSize;
    std::atomic<int64_t>* m_pTimes;

    CSendTimes(const CSendTimes&) = delete;
    CSendTimes& operator=(const CSendTimes&) = delete;
};

// ---- the viewers ----

// One TCP-interleaved viewer: reads what comes, takes the '$' frames apart,
// checks the RTP sequence of channel 0 and notes when each frame's last
// packet (the marker) arrived, by the tick its SEI unit carried.
class CViewer {
public:
    ~CViewer()
    {
        if (m_nFd >= 0) close(m_nFd);
    }
    std::string error;   // why Open failed

    // Connects and, unless raw, asks for the first video track over TCP and plays it.
    bool Open(uint16_t port, const std::string& path, bool raw)
    {
        m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_nFd, (struct sockaddr*)&to, sizeof(to)) != 0) return false;
        const int one = 1;
        setsockopt(m_nFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (!raw && !Play("rtsp://127.0.0.1:" + std::to_string(port) + "/" + path)) return false;
        fcntl(m_nFd, F_SETFL, fcntl(m_nFd, F_GETFL) | O_NONBLOCK);
        return true;
    }
    int Fd() const { return m_nFd; }

    // Reads what is there; false when the connection is over.
    bool Drain(const CSendTimes* sent, bool measuring)
    {
        for (;;) {
            if (m_vBuf.size() - m_uLen < 65536) m_vBuf.resize(m_uLen + 65536);
            const ssize_t n = recv(m_nFd, m_vBuf.data() + m_uLen, m_vBuf.size() - m_uLen, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            const int64_t now = MonoNs();
            m_nWallNow = WallNs();
            m_uLen += (size_t)n;
            bytes.fetch_add((uint64_t)n, std::memory_order_relaxed);
            Parse(now, sent, measuring);
        }
    }

    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> missing{0};   // packets that a sequence gap left out
    std::vector<int64_t> delays;        // reader thread; read after it ended

    // What the player sees, once the reader has ended: each measured
    // frame's arrival after its capture time by the sender reports (ns).
    std::vector<int64_t> Latencies() const
    {
        std::vector<int64_t> out;
        if (m_vReports.empty()) return out;
        for (const CArrival& a : m_vArrivals) {
            // The report in force when the frame came, or the first one
            // for frames before any: the mapping is one line.
            const CReport& r = m_vReports[a.reports > 0 ? a.reports - 1 : 0];
            const int64_t captured = r.wallNs + (int64_t)(int32_t)(a.rtpTime - r.rtpTime) * 1000000000LL / 90000;
            out.push_back(a.wallNs - captured);
        }
        return out;
    }

private:
    struct CReport {
        int64_t wallNs;   // the sender's NTP time as Unix time
        uint32_t rtpTime;
    };
    struct CArrival {
        int64_t wallNs;
        uint32_t rtpTime;
        size_t reports;   // reports seen before it
    };

    // The sender reports of an RTCP compound packet.
    void Report(const uint8_t* rtcp, size_t size)
    {
        for (size_t at = 0; at + 4 <= size;) {
            const size_t length = 4 * ((size_t)(rtcp[at + 2] << 8 | rtcp[at + 3]) + 1);
            if (rtcp[at + 1] == 200 && length >= 28 && at + length <= size) {
                const uint8_t* p = rtcp + at;
                auto word = [p](int i) { return (uint32_t)p[i] << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3]; };
                const int64_t seconds = (int64_t)word(8) - 2208988800LL;
                const int64_t fraction = (int64_t)(((uint64_t)word(12) * 1000000000ULL) >> 32);
                m_vReports.push_back(CReport{seconds * 1000000000LL + fraction, word(16)});
            }
            at += length;
        }
    }

    bool Request(const std::string& text, std::string* answer)
    {
        error = text.substr(0, text.find(' ')) + ": ";
        if (send(m_nFd, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size()) return false;
        std::string in(m_vBuf.begin(), m_vBuf.begin() + m_uLen);
        m_uLen = 0;
        const struct timeval timeout = {5, 0};
        setsockopt(m_nFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        for (;;) {
            // A server may send frames before its answer to PLAY: passed over.
            while (in.size() >= 4 && in[0] == '$' && in.size() >= 4 + ((size_t)(uint8_t)in[2] << 8 | (uint8_t)in[3]))
                in.erase(0, 4 + ((size_t)(uint8_t)in[2] << 8 | (uint8_t)in[3]));
            const size_t end = in[0] == '$' ? std::string::npos : in.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string length = Header(in.substr(0, end), "Content-Length");
                const size_t total = end + 4 + (size_t)atol(length.c_str());
                if (in.size() >= total) {
                    *answer = in.substr(0, total);
                    // What follows (the first '$' frames) stays for the reader.
                    m_vBuf.assign(in.begin() + total, in.end());
                    m_uLen = m_vBuf.size();
                    error += answer->substr(0, answer->find("\r\n"));
                    return answer->compare(0, 12, "RTSP/1.0 200") == 0;
                }
            }
            char chunk[4096];
            const ssize_t n = recv(m_nFd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                error += n == 0 ? "connection closed" : strerror(errno);
                return false;
            }
            in.append(chunk, (size_t)n);
        }
    }
    static std::string Header(const std::string& head, const std::string& name)
    {
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) != 0) continue;
            std::string v = line.substr(name.size() + 1);
            v.erase(0, v.find_first_not_of(' '));
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            return v;
        }
        return "";
    }
    bool Play(const std::string& url)
    {
        std::string answer;
        if (!Request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &answer))
            return false;
        std::string base = Header(answer.substr(0, answer.find("\r\n\r\n")), "Content-Base");
        if (base.empty()) base = url;
        const size_t video = answer.find("m=video");
        const size_t at = answer.find("a=control:", video);
        if (video == std::string::npos || at == std::string::npos) return false;
        std::string control = answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
        std::string track = control.compare(0, 7, "rtsp://") == 0
                                ? control
                                : base + (base.back() == '/' ? "" : "/") + control;
        if (!Request("SETUP " + track + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                     &answer))
            return false;
        std::string session = Header(answer.substr(0, answer.find("\r\n\r\n")), "Session");
        session = session.substr(0, session.find(';'));
        return Request("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", &answer);
    }

    void Parse(int64_t now, const CSendTimes* sent, bool measuring)
    {
        size_t at = 0;
        while (at < m_uLen) {
            const uint8_t* p = m_vBuf.data() + at;
            const size_t avail = m_uLen - at;
            if (p[0] != '$') {
                // An RTSP message between frames: skipped whole.
                const uint8_t* end = (const uint8_t*)memmem(p, avail, "\r\n\r\n", 4);
                if (!end) break;
                at += (size_t)(end - p) + 4;
                continue;
            }
            if (avail < 4) break;
            const size_t size = (size_t)p[2] << 8 | p[3];
            if (avail < 4 + size) break;
            if (p[1] == 0 && size >= 12) Packet(p + 4, size, now, sent, measuring);
            if (p[1] == 1) Report(p + 4, size);
            at += 4 + size;
        }
        memmove(m_vBuf.data(), m_vBuf.data() + at, m_uLen - at);
        m_uLen -= at;
    }
    void Packet(const uint8_t* rtp, size_t size, int64_t now, const CSendTimes* sent,
                bool measuring)
    {
        const uint16_t seq = (uint16_t)(rtp[2] << 8 | rtp[3]);
        if (m_fHaveSeq && seq != m_uNextSeq) missing.fetch_add((uint16_t)(seq - m_uNextSeq), std::memory_order_relaxed);
        m_fHaveSeq = true;
        m_uNextSeq = (uint16_t)(seq + 1);
        const size_t header = 12 + 4 * (rtp[0] & 0x0F);
        if (size >= header + kSeiSize && (rtp[header] & 0x1F) == 6 && rtp[header + 1] == 5 &&
            memcmp(rtp + header + 3, kTickUuid, 16) == 0)
            m_nTick = (int64_t)strtoul(std::string((const char*)rtp + header + 19, 8).c_str(), nullptr, 16);
        if (!(rtp[1] & 0x80)) return;
        frames.fetch_add(1, std::memory_order_relaxed);
        if (measuring)
            m_vArrivals.push_back(CArrival{m_nWallNow, (uint32_t)rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7],
                                           m_vReports.size()});
        if (measuring && sent) {
            const int64_t at = sent->Get(m_nTick);
            if (at > 0) delays.push_back(now - at);
        }
        m_nTick = -1;
    }

    int m_nFd = -1;
    std::vector<uint8_t> m_vBuf = std::vector<uint8_t>(262144);
    size_t m_uLen = 0;
    bool m_fHaveSeq = false;
    uint16_t m_uNextSeq = 0;
    int64_t m_nTick = -1;
    int64_t m_nWallNow = 0;
    std::vector<CReport> m_vReports;
    std::vector<CArrival> m_vArrivals;
};

// Reads the viewers of a run on a few threads, each viewer always on the
// same one, so that the reading adds little to the delays it measures.
class CReader {
public:
    enum { THREADS = 4 };

    CReader(std::vector<std::unique_ptr<CViewer>>& viewers, const CSendTimes* sent)
        : m_viewers(viewers), m_pSent(sent)
    {
        for (int t = 0; t < THREADS; ++t) {
            m_anEpoll[t] = epoll_create1(EPOLL_CLOEXEC);
            for (size_t i = (size_t)t; i < viewers.size(); i += THREADS) {
                struct epoll_event ev = {};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                epoll_ctl(m_anEpoll[t], EPOLL_CTL_ADD, viewers[i]->Fd(), &ev);
            }
        }
        for (int t = 0; t < THREADS; ++t) m_threads[t] = std::thread([this, t] { Run(m_anEpoll[t]); });
    }
    ~CReader()
    {
        m_fStop = true;
        for (int t = 0; t < THREADS; ++t) {
            m_threads[t].join();
            close(m_anEpoll[t]);
        }
    }
    std::atomic<bool> measuring{false};
    std::atomic<int> closed{0};

private:
    void Run(int epoll)
    {
        struct epoll_event events[64];
        while (!m_fStop.load()) {
            const int n = epoll_wait(epoll, events, 64, 100);
            const bool now = measuring.load();
            for (int i = 0; i < n; ++i) {
                CViewer& v = *m_viewers[events[i].data.u64];
                if (!v.Drain(m_pSent, now)) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, v.Fd(), nullptr);
                    ++closed;
                }
            }
        }
    }

    std::vector<std::unique_ptr<CViewer>>& m_viewers;
    const CSendTimes* m_pSent;
    int m_anEpoll[THREADS];
    std::atomic<bool> m_fStop{false};
    std::thread m_threads[THREADS];
};

// ---- a measured run ----

struct CResult {
    bool ran = false;
    std::string note;
    double cpuSeconds = 0, seconds = 0;
    uint64_t bytes = 0, frames = 0, missing = 0;
    int viewersWithGaps = 0, viewersClosed = 0;
    long peakKb = 0, peakRestKb = 0;
    std::vector<int64_t> delays;
    std::vector<int64_t> latencies;          // capture to arrival by the sender reports
    std::vector<double> threadMsPerSecond;   // by thread, in the order they were made
};

int64_t Percentile(std::vector<int64_t>& v, double p)
{
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + (long)i, v.end());
    return v[i];
}

// Connects the viewers to a running server, lets them settle, measures.
CResult Measure(pid_t server, int count, uint16_t port, const std::string& path, bool raw, int seconds,
                const CSendTimes* sent, const std::string& window)
{
    CResult r;
    std::vector<std::unique_ptr<CViewer>> viewers;
    for (int i = 0; i < count; ++i) {
        viewers.emplace_back(new CViewer);
        if (!viewers.back()->Open(port, path, raw)) {
            r.note = "viewer " + std::to_string(i + 1) + " could not play (" + viewers.back()->error + ")";
            return r;
        }
    }
    CMemoryWatch memory(server, window);
    std::unique_ptr<CReader> reader(new CReader(viewers, sent));
    sleep(2);
    auto snapshot = [&](uint64_t* bytes, uint64_t* frames) {
        *bytes = *frames = 0;
        for (auto& v : viewers) {
            *bytes += v->bytes.load();
            *frames += v->frames.load();
        }
    };
    uint64_t b0, f0, b1, f1;
    snapshot(&b0, &f0);
    const std::map<int, int64_t> cpu0 = ThreadCpuNs(server);
    const int64_t t0 = MonoNs();
    reader->measuring = true;
    sleep((unsigned)seconds);
    reader->measuring = false;
    const std::map<int, int64_t> cpu1 = ThreadCpuNs(server);
    const int64_t t1 = MonoNs();
    snapshot(&b1, &f1);
    r.ran = true;
    r.cpuSeconds = (double)(CpuNs(cpu1) - CpuNs(cpu0)) / 1e9;
    r.seconds = (double)(t1 - t0) / 1e9;
    for (const auto& t : cpu1) {
        const auto before = cpu0.find(t.first);
        const int64_t ns = t.second - (before == cpu0.end() ? 0 : before->second);
        r.threadMsPerSecond.push_back((double)ns / 1e6 / r.seconds);
    }
    r.bytes = b1 - b0;
    r.frames = f1 - f0;
    r.peakKb = memory.PeakKb();
    r.peakRestKb = memory.PeakRestKb();
    r.viewersClosed = reader->closed.load();
    // Gaps over the whole run, from each viewer's first packet on; the
    // delays once the reader has stopped.
    reader.reset();
    for (auto& v : viewers) {
        r.missing += v->missing.load();
        r.viewersWithGaps += v->missing.load() > 0;
        r.delays.insert(r.delays.end(), v->delays.begin(), v->delays.end());
        const std::vector<int64_t> latencies = v->Latencies();
        r.latencies.insert(r.latencies.end(), latencies.begin(), latencies.end());
    }
    return r;
}

// ---- Broadcaster ----

class CNoticeSender {
public:
    CNoticeSender(const std::vector<CFrame>& frames, CSendTimes& sent)
        : m_frames(frames), m_sent(sent), m_pWindow((uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase())
    {
        m_nSock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_thread = std::thread([this] { Run(); });
    }
    ~CNoticeSender()
    {
        m_fStop = true;
        m_thread.join();
        close(m_nSock);
    }

private:
    void Run()
    {
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        strcpy(to.sun_path, "Str");
        uint32_t at = 0;
        const int64_t start = MonoNs();
        for (uint32_t tick = 0; !m_fStop.load() && tick < m_sent.Size(); ++tick) {
            SleepUntil(start + (int64_t)tick * 1000000000LL / kFps);
            const CFrame& f = m_frames[tick % m_frames.size()];
            if (at + f.bytes.size() > kRingSize) at = 0;
            uint8_t* dst = m_pWindow + kRingStart + at;
            memcpy(dst, f.bytes.data(), f.bytes.size());
            WriteTick(dst + f.tickAt, tick);
            MsgQuendaBuf n = VideoNotice(0, 1, (int)tick, kRingStart + at, (uint32_t)f.bytes.size(), f.key);
            n.interval = 1000000 / kFps;
            struct timeval wall;
            gettimeofday(&wall, nullptr);
            const int64_t mono = MonoNs();
            n.wallTime = MsgTimeVal{(int32_t)wall.tv_sec, (int32_t)wall.tv_usec};
            n.monoTime = MsgTimeVal{(int32_t)(mono / 1000000000LL), (int32_t)(mono % 1000000000LL)};
            n.u.video.picSize = (uint32_t)kWidth << 16 | kHeight;
            n.u.video.h264Level = 10;   // 3.1
            n.u.video.gopLength = 2 * kFps;
            n.u.video.frameRank = (uint8_t)(tick % (2 * kFps));
            m_sent.Set(tick, MonoNs());
            // The four profiles, the viewed one first; the others share its bytes.
            for (uint16_t profile = 0; profile < 4; ++profile) {
                n.profile = profile;
                sendto(m_nSock, &n, QUENDABUF_VIDEO_SIZE, 0, (struct sockaddr*)&to, sizeof(to));
            }
            at += ((uint32_t)f.bytes.size() + 4095) & ~4095u;
        }
    }

    const std::vector<CFrame>& m_frames;
    CSendTimes& m_sent;
    uint8_t* m_pWindow;
    int m_nSock;
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

bool MakeDatabase(bool sip)
{
    unlink("vuzedi.db");
    const std::string sql = ReadText(std::string(ORVIX_SIM_DIR) + "/schema.sql") +
                            ReadText(std::string(ORVIX_SIM_DIR) + "/defaults.sql") +
                            "update Network set MaxViewer=200, AnonymousEnable=1;"
                            "update VideoEncoder set Enable=1, Codec=1, FrameRate=25 where VideoEncoderID < 4;" +
                            (sip ? "insert into SpecialFeature values ('SIPGBTSupport', '1');"
                                   "update SIP set Enable=1, UserID='cam', Password='secret',"
                                   " ServerAddress='127.0.0.1', ServerPort=5070, LocalPort=5060;"
                                 : "");
    sqlite3* db = nullptr;
    const bool ok =
        sqlite3_open("vuzedi.db", &db) == SQLITE_OK && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == 0;
    sqlite3_close(db);
    return ok;
}

// Endpoint sockets of an earlier run would keep a new one from binding.
void RemoveSockets()
{
    DIR* d = opendir(".");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        struct stat st;
        if (lstat(e->d_name, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(e->d_name);
    }
    if (d) closedir(d);
}

bool Answers(uint16_t port, const std::string& path)
{
    CViewer probe;
    return probe.Open(port, path, false);
}

// sipp sending OPTIONS at the rate from 127.0.0.2, a stranger to the camera.
pid_t StartSIPFlood(const std::string& dir, int rate)
{
    const std::string scenario = dir + "/flood.xml";
    FILE* f = fopen(scenario.c_str(), "w");
    if (!f) return -1;
    fputs("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"flood\">\n<send><![CDATA[\n"
          "      OPTIONS sip:cam@[remote_ip]:[remote_port] SIP/2.0\n"
          "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
          "      From: <sip:flood@[local_ip]>;tag=[call_number]\n      To: <sip:cam@[remote_ip]>\n"
          "      Call-ID: [call_id]\n      CSeq: 1 OPTIONS\n      Max-Forwards: 70\n      Content-Length: 0\n\n"
          "    ]]></send>\n<recv response=\"403\" timeout=\"2000\"/>\n</scenario>\n",
          f);
    fclose(f);
    return Spawn({"sipp", "127.0.0.1:5060", "-sf", scenario, "-i", "127.0.0.2", "-t", "u1", "-r",
                  std::to_string(rate), "-nostdin", "-timeout_error"},
                 dir + "/sipp-flood.log");
}

CResult RunBroadcaster(const std::string& dir, const std::vector<CFrame>& frames, int count, int seconds,
                       int floodRate = 0)
{
    RemoveSockets();
    CSendTimes sent((size_t)kFps * (seconds + 60));
    const pid_t pid = Spawn({BROADCASTER_PATH}, dir + "/broadcaster-" + std::to_string(count) + ".log");
    CResult r;
    if (pid <= 0) {
        r.note = "cannot start " BROADCASTER_PATH;
        return r;
    }
    {
        CNoticeSender sender(frames, sent);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i) {
            usleep(100000);
            ready = Answers(kBroadcasterPort, "Master-0");
        }
        const pid_t flood = ready && floodRate > 0 ? StartSIPFlood(dir, floodRate) : -1;
        if (ready)
            r = Measure(pid, count, kBroadcasterPort, "Master-0", false, seconds, &sent, dir + "/root/");
        else
            r.note = "Broadcaster did not serve Master-0 (see " + dir + "/broadcaster-" + std::to_string(count) +
                     ".log)";
        Stop(flood);
    }
    Stop(pid);
    return r;
}

// ---- GStreamer ----

const char kGstServer[] = R"(
import sys, gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
port, path, mtu = sys.argv[1:4]
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch('( filesrc location=%s ! matroskademux ! h264parse ! rtph264pay name=pay0 pt=96 mtu=%s )'
                   % (path, mtu))
factory.set_shared(True)
server.get_mount_points().add_factory('/stream', factory)
server.attach(None)
print('ready', flush=True)
GLib.MainLoop().run()
)";

// The frames in a Matroska file (timestamps at 25 fps), long enough for a run.
bool MakeClip(const std::string& dir, const std::vector<CFrame>& frames, int seconds)
{
    const std::string raw = dir + "/clip.h264";
    std::ofstream out(raw, std::ios::binary);
    for (int tick = 0; tick < kFps * (seconds + 30); ++tick) {
        CFrame f = frames[(size_t)tick % frames.size()];
        WriteTick(f.bytes.data() + f.tickAt, (uint32_t)tick);
        out.write((const char*)f.bytes.data(), (std::streamsize)f.bytes.size());
    }
    out.close();
    return RunWait({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-framerate", std::to_string(kFps), "-i", raw,
                    "-c", "copy", dir + "/clip.mkv"},
                   dir + "/mux.log") == 0;
}

CResult RunGStreamer(const std::string& dir, int count, int seconds)
{
    CResult r;
    std::ofstream(dir + "/gst-server.py") << kGstServer;
    const std::string log = dir + "/gst-" + std::to_string(count) + ".log";
    const pid_t pid = Spawn({"/usr/bin/python3", dir + "/gst-server.py", std::to_string(kGstPort), dir + "/clip.mkv",
                             std::to_string(kMaxPacket)},
                            log);
    for (int i = 0; i < 100 && pid > 0 && ReadText(log).find("ready") == std::string::npos; ++i) usleep(100000);
    if (pid <= 0 || ReadText(log).find("ready") == std::string::npos) {
        r.note = "GStreamer's RTSP server did not start (python3-gi, gir1.2-gst-rtsp-server-1.0): " + log;
    } else {
        r = Measure(pid, count, kGstPort, "stream", false, seconds, nullptr, "");
    }
    Stop(pid);
    return r;
}

// ---- the floor ----

// The frames as RTP packets in '$' frames, built once: FU-A pieces of at
// most kMaxPacket bytes, the marker on each frame's last packet.
struct CBlock {
    std::vector<uint8_t> bytes;
    std::vector<size_t> packets;   // offsets of the RTP headers
    size_t tickAt = 0;
};

CBlock Packetise(const CFrame& f)
{
    CBlock b;
    const unsigned room = kMaxPacket - 12;
    auto begin = [&](size_t payload) {
        const uint8_t head[16] = {'$', 0, (uint8_t)((12 + payload) >> 8), (uint8_t)(12 + payload), 0x80, 96};
        b.packets.push_back(b.bytes.size() + 4);
        b.bytes.insert(b.bytes.end(), head, head + 16);
    };
    for (const auto& u : NalUnits(f.bytes)) {
        const uint8_t* nal = f.bytes.data() + u.first;
        if (u.second <= room) {
            begin(u.second);
            if ((nal[0] & 0x1F) == 6) b.tickAt = b.bytes.size() + 19;
            b.bytes.insert(b.bytes.end(), nal, nal + u.second);
            continue;
        }
        for (size_t at = 1; at < u.second;) {
            const size_t piece = std::min<size_t>(room - 2, u.second - at);
            begin(piece + 2);
            b.bytes.push_back((uint8_t)((nal[0] & 0xE0) | 28));
            b.bytes.push_back((uint8_t)((at == 1 ? 0x80 : 0) | (at + piece == u.second ? 0x40 : 0) | (nal[0] & 0x1F)));
            b.bytes.insert(b.bytes.end(), nal + at, nal + at + piece);
            at += piece;
        }
    }
    b.bytes[b.packets.back() + 1] |= 0x80;
    return b;
}

// The floor's server, in a process of its own: accepts the viewers, then
// writes each frame's packets to each of them with one write, at 25 frames
// per second, until killed.
[[noreturn]] void ServeFloor(int listener, int count, const std::vector<CFrame>& frames, CSendTimes& sent)
{
    std::vector<CBlock> blocks;
    for (const CFrame& f : frames) blocks.push_back(Packetise(f));
    std::vector<int> fds;
    while ((int)fds.size() < count) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) _exit(1);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fds.push_back(fd);
    }
    uint16_t seq = 0;
    const int64_t start = MonoNs();
    for (uint32_t tick = 0;; ++tick) {
        SleepUntil(start + (int64_t)tick * 1000000000LL / kFps);
        sent.Set(tick, MonoNs());
        CBlock& b = blocks[tick % blocks.size()];
        for (size_t p : b.packets) {
            b.bytes[p + 2] = (uint8_t)(seq >> 8);
            b.bytes[p + 3] = (uint8_t)seq;
            const uint32_t ts = tick * (90000 / kFps);
            for (int i = 0; i < 4; ++i) b.bytes[p + 4 + i] = (uint8_t)(ts >> (24 - 8 * i));
            ++seq;
        }
        if (b.tickAt) WriteTick(b.bytes.data() + b.tickAt, tick);
        for (int fd : fds) {
            size_t done = 0;
            while (done < b.bytes.size()) {
                const ssize_t n = write(fd, b.bytes.data() + done, b.bytes.size() - done);
                if (n <= 0 && errno != EINTR) _exit(0);
                if (n > 0) done += (size_t)n;
            }
        }
    }
}

CResult RunFloor(const std::vector<CFrame>& frames, int count, int seconds)
{
    CResult r;
    CSendTimes sent((size_t)kFps * (seconds + 60));
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(kFloorPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&at, sizeof(at)) != 0 || listen(listener, 128) != 0) {
        close(listener);
        r.note = "cannot listen for the floor";
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) ServeFloor(listener, count, frames, sent);
    close(listener);
    r = Measure(pid, count, kFloorPort, "", true, seconds, &sent, "");
    Stop(pid);
    return r;
}

// ---- report ----

double PerGbit(const CResult& r)
{
    return r.bytes ? r.cpuSeconds / ((double)r.bytes * 8 / 1e9) : 0;
}

// The rounds of one server: the round of median CPU per gigabit, with the
// gaps and delays of all rounds and the highest memory.
CResult Combine(std::vector<CResult>& rounds)
{
    std::vector<CResult*> ran;
    for (CResult& r : rounds)
        if (r.ran) ran.push_back(&r);
    if (ran.empty()) return rounds.empty() ? CResult() : rounds.front();
    std::sort(ran.begin(), ran.end(), [](const CResult* a, const CResult* b) { return PerGbit(*a) < PerGbit(*b); });
    CResult median = *ran[ran.size() / 2];
    median.missing = 0;
    median.viewersWithGaps = 0;
    median.viewersClosed = 0;
    median.delays.clear();
    median.latencies.clear();
    for (const CResult* r : ran) {
        median.missing += r->missing;
        median.viewersWithGaps = std::max(median.viewersWithGaps, r->viewersWithGaps);
        median.viewersClosed += r->viewersClosed;
        median.peakKb = std::max(median.peakKb, r->peakKb);
        median.peakRestKb = std::max(median.peakRestKb, r->peakRestKb);
        median.delays.insert(median.delays.end(), r->delays.begin(), r->delays.end());
        median.latencies.insert(median.latencies.end(), r->latencies.begin(), r->latencies.end());
    }
    if (ran.size() < rounds.size())
        median.note = std::to_string(rounds.size() - ran.size()) + " of " + std::to_string(rounds.size()) +
                      " rounds not measured";
    return median;
}

// The median over the rounds of a server's CPU per gigabit divided by
// another's in the same round; 0 when no round measured both.
double MedianRatio(const std::vector<CResult>& a, const std::vector<CResult>& b)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].ran && b[i].ran && PerGbit(b[i]) > 0) ratios.push_back(PerGbit(a[i]) / PerGbit(b[i]));
    if (ratios.empty()) return 0;
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

void Print(const char* server, int count, CResult& r, double toFloor)
{
    if (!r.ran) {
        printf("%4d  %-11s  not measured: %s\n", count, server, r.note.c_str());
        return;
    }
    const double perGbit = PerGbit(r);
    char ratio[16] = "";
    if (toFloor > 0) snprintf(ratio, sizeof(ratio), "%.2f", toFloor);
    char rest[16] = "";
    if (r.peakRestKb > 0) snprintf(rest, sizeof(rest), "%.1f", r.peakRestKb / 1024.0);
    char delay[32] = "";
    if (!r.delays.empty())
        snprintf(delay, sizeof(delay), "%.2f / %.2f", Percentile(r.delays, 0.5) / 1e6,
                 Percentile(r.delays, 0.99) / 1e6);
    printf("%4d  %-11s  %9.3f  %7s  %9.2f  %6.1f  %6llu %4d  %7.1f %7s  %s\n", count, server, perGbit, ratio,
           (double)r.bytes * 8 / 1e6 / r.seconds / count, (double)r.frames / r.seconds / count,
           (unsigned long long)r.missing, r.viewersWithGaps, r.peakKb / 1024.0, rest, delay);
    if (!r.latencies.empty()) {
        const int64_t most = *std::max_element(r.latencies.begin(), r.latencies.end());
        printf("      capture to arrival by the sender reports: p50 %.2f  p90 %.2f  max %.2f ms (%zu frames)\n",
               Percentile(r.latencies, 0.5) / 1e6, Percentile(r.latencies, 0.9) / 1e6, most / 1e6,
               r.latencies.size());
    }
    if (r.viewersClosed > 0) printf("      (%d viewers were disconnected)\n", r.viewersClosed);
    if (!r.note.empty()) printf("      (%s)\n", r.note.c_str());
    if (r.threadMsPerSecond.size() > 1 && r.threadMsPerSecond.size() <= 4) {
        printf("      CPU ms/s by thread:");
        for (double ms : r.threadMsPerSecond) printf(" %.1f", ms);
        printf("\n");
    }
}

// Runs this program again inside a network namespace of its own.
int RunInNamespace(char** argv)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    std::vector<std::string> args = {"unshare"};
    if (geteuid() != 0) args.push_back("-r");
    args.push_back("-n");
    args.push_back(self);
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    setenv(kInsideVar, "1", 1);
    const int status = RunWait(args, "");
    if (status != 0) fprintf(stderr, "viewer_bench: the run in a network namespace failed (%d)\n", status);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    int seconds = 6, rounds = 5, floodRate = 0;
    std::string camera;
    pid_t cameraPid = 0;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-s") == 0 && i + 1 < argc)
            seconds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "-r") == 0 && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "-F") == 0 && i + 1 < argc)
            floodRate = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc)
            camera = argv[++i];
        else if (strcmp(argv[i], "-p") == 0 && i + 1 < argc)
            cameraPid = (pid_t)atoi(argv[++i]);
        else
            counts.push_back(std::max(1, atoi(argv[i])));
    }
    if (counts.empty()) counts = {20, 50};
    if (!camera.empty()) {
        for (int count : counts) {
            CResult r = Measure(cameraPid, count, kBroadcasterPort, camera, false, seconds, nullptr, "");
            Print("camera", count, r, 0);
        }
        return 0;
    }
    const char* inside = getenv(kInsideVar);
    if (!inside || strcmp(inside, "1") != 0) return RunInNamespace(argv);

    // Loopback, and an eth0 with an address for the camera to name.
    if (RunWait({"ip", "link", "set", "lo", "up"}) != 0 ||
        (RunWait({"ip", "link", "add", "eth0", "type", "dummy"}) != 0 &&
         RunWait({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peth0"}) != 0) ||
        RunWait({"ip", "addr", "add", "192.0.2.1/24", "dev", "eth0"}) != 0 ||
        RunWait({"ip", "link", "set", "eth0", "up"}) != 0) {
        fprintf(stderr, "viewer_bench: cannot lay out the namespace's interfaces\n");
        return 1;
    }

    char dirTemplate[] = "/tmp/viewer_bench.XXXXXX";
    if (!mkdtemp(dirTemplate) || chdir(dirTemplate) != 0) return 1;
    const std::string dir = dirTemplate;
    const std::string root = dir + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/tmp").c_str(), 0755);
    mkdir((root + "/bin").c_str(), 0755);
    setenv("ORVIX_ROOT", root.c_str(), 1);
    if (!MakeDatabase(floodRate > 0) || CQuendaPhyMemMgmt::CreateStandInWindow() != 0) {
        fprintf(stderr, "viewer_bench: cannot lay out the camera in %s\n", dir.c_str());
        return 1;
    }

    printf("making %d s of %dx%d H.264 at %d fps with ffmpeg ...\n", kFixtureSeconds, kWidth, kHeight, kFps);
    fflush(stdout);
    const std::vector<CFrame> frames = MakeFrames(dir);
    if (frames.empty()) {
        fprintf(stderr, "viewer_bench: ffmpeg with libx264 could not make the frames (see %s/ffmpeg.log)\n",
                dir.c_str());
        return 1;
    }
    size_t total = 0;
    for (const CFrame& f : frames) total += f.bytes.size();
    const bool clip = MakeClip(dir, frames, seconds);
    printf("%zu frames, %.2f Mbit/s; %d rounds of %d s per server; %u-byte packets; work folder %s\n\n",
           frames.size(), (double)total * 8 * kFps / (double)frames.size() / 1e6, rounds, seconds, kMaxPacket,
           dir.c_str());
    printf("                    CPU s/Gbit  x floor  Mbit/s per  fps per  gaps (pkts,    peak RSS MB   notice to wire\n");
    printf("viewers server                           viewer     viewer   viewers)       all  w/o window  p50 / p99 ms\n");
    fflush(stdout);

    for (int count : counts) {
        // The servers take turns, round after round, so that a load that
        // comes and goes on the machine falls on all of them alike.
        std::vector<CResult> floor, broadcaster, gst, flooded;
        for (int round = 0; round < rounds; ++round) {
            floor.push_back(RunFloor(frames, count, seconds));
            broadcaster.push_back(RunBroadcaster(dir, frames, count, seconds));
            if (floodRate > 0) flooded.push_back(RunBroadcaster(dir, frames, count, seconds, floodRate));
            if (clip) {
                gst.push_back(RunGStreamer(dir, count, seconds));
            } else {
                gst.emplace_back();
                gst.back().note = "ffmpeg could not put the frames in a Matroska file";
            }
        }
        const double bToFloor = MedianRatio(broadcaster, floor), gToFloor = MedianRatio(gst, floor);
        const double bToG = MedianRatio(broadcaster, gst);
        CResult f = Combine(floor), b = Combine(broadcaster), g = Combine(gst);
        Print("Broadcaster", count, b, bToFloor);
        if (floodRate > 0) {
            CResult fl = Combine(flooded);
            Print("SIP flood", count, fl, MedianRatio(flooded, floor));
        }
        Print("GStreamer", count, g, gToFloor);
        Print("floor", count, f, f.ran ? 1.0 : 0.0);
        if (bToG > 0) printf("      Broadcaster / GStreamer CPU per Gbit: %.2f\n", bToG);
        printf("\n");
        fflush(stdout);
    }
    CQuendaPhyMemMgmt::ReleaseInstance();
    if (!getenv("VIEWER_BENCH_KEEP")) RunWait({"rm", "-rf", dir});
    return 0;
}
