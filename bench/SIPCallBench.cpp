// Calls into the real Broadcaster with plain SIP: sipp, its server on
// 127.0.0.1, places calls one after another at a steady rate (INVITE, ACK,
// 0.6 s of stream, BYE) while frame notices of a 25 fps H.264 stream with a
// key frame every 0.4 s come. Reported: INVITE to 200 and INVITE to the
// first RTP packet of the call (p50, p99; sipp's message trace gives the
// times of its INVITEs and 200s), how many calls sent no RTP or only under
// an earlier call's SSRC, and Broadcaster's resident memory (with its
// anonymous and file parts) and open descriptors after 10 and after 1000
// calls. Runs in a network namespace of its own, where the SIP port is
// free.
//
//   sip_call_bench [timed calls (200)] [calls per second (2)]

#include "DatagramPeer.h"
#include "NoticeTestUtil.h"
#include "ProcessTestUtil.h"
#include "RtspTestServer.h"
#include "QuendaPhyMemMgmt.h"
#include "SIPPeerTestUtil.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kFps = 25, kGop = 10, kRtpPort = 40000;

// Each call: INVITE offering H.264, ACK, 0.6 s of stream, BYE.
const std::string kCaller = SippScenario("bench caller", {SippInvite("bench", "Bench", "[local_ip]"), kSippAnswer,
                                                          kSippAck, "<pause milliseconds=\"600\"/>\n", kSippBye});

int64_t WallUs()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Frame notices of encoder 0 at 25 fps, a key frame every kGop frames.
class CFrames {
public:
    explicit CFrames(CDatagramPeer& peer) : m_peer(peer)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~CFrames()
    {
        m_fStop = true;
        m_thread.join();
    }

private:
    void Run()
    {
        uint8_t* window = (uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase();
        const std::vector<uint8_t> key = KeyFrame(8000), other = PFrame(2000);
        memcpy(window + 4096, key.data(), key.size());
        memcpy(window + 65536, other.data(), other.size());
        for (int tick = 0; !m_fStop; ++tick) {
            const bool isKey = tick % kGop == 0;
            MsgQuendaBuf n = VideoNotice(0, 1, tick, isKey ? 4096 : 65536,
                                         (uint32_t)(isKey ? key.size() : other.size()), isKey);
            n.interval = 1000000 / kFps;
            m_peer.SendTo("Str", &n, QUENDABUF_VIDEO_SIZE);
            std::this_thread::sleep_for(std::chrono::microseconds(1000000 / kFps));
        }
    }

    CDatagramPeer& m_peer;
    std::atomic<bool> m_fStop{false};
    std::thread m_thread;
};

// The wall time of the first packet of each stream (SSRC) at the RTP port.
class CFirstPackets {
public:
    CFirstPackets() : m_nFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kRtpPort);
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        m_fBound = bind(m_nFd, (sockaddr*)&local, sizeof(local)) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    ~CFirstPackets()
    {
        m_fStop = true;
        m_thread.join();
        close(m_nFd);
    }
    bool Bound() const { return m_fBound; }
    // In arrival order.
    std::vector<int64_t> Firsts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vFirsts;
    }
    // Every packet's arrival time and SSRC, in arrival order.
    std::vector<std::pair<int64_t, uint32_t>> Packets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vPackets;
    }

private:
    void Run()
    {
        pollfd p = {m_nFd, POLLIN, 0};
        while (!m_fStop) {
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t b[2048];
            if (recv(m_nFd, b, sizeof(b), 0) < 12) continue;
            const uint32_t ssrc = (uint32_t)b[8] << 24 | (uint32_t)b[9] << 16 | (uint32_t)b[10] << 8 | b[11];
            std::lock_guard<std::mutex> lock(m_mutex);
            const int64_t now = WallUs();
            if (m_seen.insert(ssrc).second) m_vFirsts.push_back(now);
            m_vPackets.emplace_back(now, ssrc);
        }
    }

    int m_nFd;
    bool m_fBound = false;
    std::atomic<bool> m_fStop{false};
    std::mutex m_mutex;
    std::set<uint32_t> m_seen;
    std::vector<int64_t> m_vFirsts;
    std::vector<std::pair<int64_t, uint32_t>> m_vPackets;
    std::thread m_thread;
};

// sipp's exit status for that many calls at the rate, at most limit at
// once; its files are named after the run in the working directory.
int PlaceCalls(const std::string& run, int calls, int rate, int limit)
{
    std::ofstream(run + ".xml") << kCaller;
    CPeerProcess sipp({"sipp", "127.0.0.1:5060", "-sf", run + ".xml", "-m", std::to_string(calls), "-r",
                       std::to_string(rate), "-l", std::to_string(limit), "-i", "127.0.0.1", "-p", "5070", "-t", "u1", "-nostdin",
                       "-trace_msg", "-message_file", run + ".messages",
                       "-trace_err", "-error_file", run + ".errors"},
                      run + ".log");
    return sipp.Wait();
}

// From sipp's message trace: the wall time of each INVITE sent, and of the
// first 200 to it received.
struct CExchange {
    int64_t invite = 0, ok = 0;
};

std::vector<CExchange> Exchanges(const std::string& path)
{
    std::vector<CExchange> calls;
    std::ifstream in(path);
    int64_t stamp = 0;
    int direction = 0;   // 1 sent, 2 received, 0 after the first line of a message
    for (std::string line; std::getline(in, line);) {
        int y, mo, d, h, mi;
        double s;
        if (line.rfind("-----", 0) == 0) {
            const size_t at = line.find_first_not_of("- ");
            if (at == std::string::npos || sscanf(line.c_str() + at, "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6)
                continue;
            struct tm t = {};
            t.tm_year = y - 1900;
            t.tm_mon = mo - 1;
            t.tm_mday = d;
            t.tm_hour = h;
            t.tm_min = mi;
            t.tm_isdst = -1;
            stamp = (int64_t)mktime(&t) * 1000000 + (int64_t)(s * 1e6);
            direction = 0;
        } else if (line.find("message sent") != std::string::npos) {
            direction = 1;
        } else if (line.find("message received") != std::string::npos) {
            direction = 2;
        } else if (direction && !line.empty() && line[0] != '\r') {
            if (direction == 1 && line.rfind("INVITE ", 0) == 0) calls.push_back(CExchange{stamp, 0});
            if (direction == 2 && line.rfind("SIP/2.0 200", 0) == 0 && !calls.empty() && !calls.back().ok)
                calls.back().ok = stamp;
            direction = 0;
        }
    }
    return calls;
}

template <class T>
T Percentile(std::vector<T> v, double p)
{
    if (v.empty()) return T();
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

void ReportProcess(pid_t pid, int calls)
{
    // All of it, and its parts: the heap and stacks, and pages of files
    // (code and libraries as they are first run, the codec window).
    long rssKb = -1, anonKb = -1, fileKb = -1, shmemKb = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rssKb = atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) anonKb = atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) fileKb = atol(line.c_str() + 8);
        if (line.rfind("RssShmem:", 0) == 0) shmemKb = atol(line.c_str() + 9);
    }
    int fds = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent* e = readdir(dir)) fds += e->d_name[0] != '.';
        closedir(dir);
    }
    printf("after %4d calls: RSS %ld kB (anonymous %ld, files %ld, shared %ld), %d open descriptors\n", calls, rssKb,
           anonKb, fileKb, shmemKb, fds);
}

} // namespace

int main(int argc, char** argv)
{
    const int timed = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    const int rate = argc > 2 ? std::max(1, atoi(argv[2])) : 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);   // each result as it comes
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fprintf(stderr, "sip_call_bench: cannot make a network namespace: %s\n", strerror(errno));
        return 1;
    }
    if (CTestNamespace::AddEth0() != 0) {
        fprintf(stderr, "sip_call_bench: cannot bring up the namespace's interfaces\n");
        return 1;
    }
    CTestRoot root;
    root.MakeDirs("/tmp");
    const std::string sql = "insert into SpecialFeature values ('SIPGBTSupport', '1');"
                            "update SIP set Enable=1, UserID='cam', Password='secret', ServerAddress='127.0.0.1',"
                            " ServerPort=5070, LocalPort=5060;"
                            "update Network set AnonymousEnable=1;";
    if (MakeTestDatabase("vuzedi.db", true, sql) != 0 || CQuendaPhyMemMgmt::CreateStandInWindow() != 0) {
        fprintf(stderr, "sip_call_bench: cannot lay out the camera in %s\n", root.Dir().c_str());
        return 1;
    }
    CDatagramPeer log{"Log"}, mai{"Mai"}, evt{"Evt"}, web{"Web"};
    CBroadcasterProcess broadcaster;
    if (!broadcaster.Start() || !WaitLog(log, LOG_LVL_PROGRESS, "Init Completed", 10000)) {
        fprintf(stderr, "sip_call_bench: Broadcaster did not start (see %s)\n", root.Dir().c_str());
        return 1;
    }
    CFrames frames(web);
    CFirstPackets rtp;
    // The device obeys its server once Broadcaster names it, 5 s after start.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    if (!rtp.Bound() || PlaceCalls("warm", 10, rate, 1) != 0) {
        fprintf(stderr, "sip_call_bench: the first calls failed (see %s)\n", root.Dir().c_str());
        return 1;
    }
    ReportProcess(broadcaster.Pid(), 10);

    const size_t before = rtp.Firsts().size();
    const int status = PlaceCalls("timed", timed, rate, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<CExchange> calls = Exchanges("timed.messages");
    std::vector<int64_t> firsts = rtp.Firsts();
    firsts.erase(firsts.begin(), firsts.begin() + (long)std::min(before, firsts.size()));
    std::vector<double> toOkMs, toRtpMs;
    for (const CExchange& c : calls)
        if (c.ok) toOkMs.push_back((double)(c.ok - c.invite) / 1000.0);
    // Each stream's first packet belongs to the call last invited before it.
    for (int64_t first : firsts) {
        int64_t invite = 0;
        for (const CExchange& c : calls)
            if (c.invite <= first) invite = c.invite;
        if (invite) toRtpMs.push_back((double)(first - invite) / 1000.0);
    }
    printf("%d calls at %d/s (sipp status %d): INVITE->200 p50 %.2f ms p99 %.2f ms (%zu answered); "
           "INVITE->first RTP p50 %.1f ms p99 %.1f ms (%zu calls streamed)\n",
           timed, rate, status, Percentile(toOkMs, 0.5), Percentile(toOkMs, 0.99), toOkMs.size(),
           Percentile(toRtpMs, 0.5), Percentile(toRtpMs, 0.99), toRtpMs.size());
    // Why a call counts as not streamed: no RTP until the next INVITE, or
    // RTP under an SSRC an earlier call had sent with.
    int silent = 0, reused = 0;
    std::set<uint32_t> earlier;
    const std::vector<std::pair<int64_t, uint32_t>> packets = rtp.Packets();
    for (size_t i = 0; i < calls.size(); ++i) {
        const int64_t end = i + 1 < calls.size() ? calls[i + 1].invite : calls[i].invite + 2000000;
        std::set<uint32_t> own;
        for (const auto& packet : packets)
            if (packet.first >= calls[i].invite && packet.first < end) own.insert(packet.second);
        silent += own.empty();
        bool fresh = false;
        for (uint32_t ssrc : own) fresh |= !earlier.count(ssrc);
        reused += !own.empty() && !fresh;
        earlier.insert(own.begin(), own.end());
    }
    printf("  calls without RTP until the next INVITE: %d; calls whose RTP carried only an earlier call's SSRC: %d\n",
           silent, reused);

    const int rest = 1000 - 10 - timed;
    if (rest > 0) PlaceCalls("rest", rest, 20, 50);
    ReportProcess(broadcaster.Pid(), std::max(1000, 10 + timed));
    return 0;
}
