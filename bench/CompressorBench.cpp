// Compressor on the codec stand-in, measured from outside as the stream
// service sees it:
// - the time from message 1 (encoder 0's resolution changed in the
//   database) to the first key frame of the new size among the frame
//   notices at "Str" (target: p50 under 1 s);
// - the CPU of Compressor's own threads while nothing changes (the codec
//   stand-in's threads, named "ne3...", are not counted; target under 1% of
//   a core) and its resident memory;
// - the time from a forced I-frame request (2013 to "CNV") to the notice of
//   encoder 0's key frame at "Str", and from the 3002 that tells "Str" the
//   I-frame is asked for to that notice (target p99 within one frame
//   interval plus 10 ms; the camera/video thread looks at its socket five
//   times a second when idle, which the first figure includes).
// - the time from the test picture's box entering the default motion window
//   (the analytics stand-in's ground truth) to the first frame notice at
//   "Str" with the window's motion bit (target: p99 under 150 ms).
// Compressor runs in an IPC namespace of its own (unshare -i; the status
// block has a fixed key) in a temporary camera root made from the simulated
// camera's schema and defaults. Build without sanitizers for real figures.
//
// Usage: compressor_bench [-n changes] [-i idle seconds] [-f forced I-frames] [-m crossings]
//        (default -n 10 -i 10 -f 30 -m 10)

#include "AnalyticsCore.h"
#include "Messages.h"
#include "ChildSignal.h"
#include "QuendaShared.h"
#include "TestPicture.h"
#include "VCAThr.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sqlite3.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Bind(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
    unlink(path);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0) return -1;
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

int Sql(const std::string& db, const std::string& sql)
{
    sqlite3* h = nullptr;
    int rc = sqlite3_open(db.c_str(), &h) == SQLITE_OK ? sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) : -1;
    sqlite3_close(h);
    return rc == SQLITE_OK ? 0 : -1;
}

std::string FileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU ticks of each of the process's threads whose names do not begin with
// "ne3", by name and thread id.
std::map<std::string, long long> OwnTicks(pid_t pid)
{
    std::map<std::string, long long> ticks;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return ticks;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = FileText(dir + "/" + e->d_name + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.compare(open + 1, 3, "ne3") == 0) continue;
        std::vector<std::string> f;
        size_t at = close + 2;
        while (at < stat.size()) {
            size_t sp = stat.find(' ', at);
            f.push_back(stat.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            if (sp == std::string::npos) break;
            at = sp + 1;
        }
        // Fields 14 and 15 (utime, stime) are 11 and 12 after the name.
        if (f.size() > 12)
            ticks[stat.substr(open + 1, close - open - 1) + " (" + e->d_name + ")"] =
                atoll(f[11].c_str()) + atoll(f[12].c_str());
    }
    closedir(d);
    return ticks;
}

long RssKb(pid_t pid)
{
    std::string status = FileText("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Waits for a key frame of profile 0 at the size; its arrival time, or -1.
// With flushAt, the arrival of a 3002 meanwhile is noted there.
int64_t AwaitKeyFrame(int str, uint32_t size, int64_t deadlineNs, int64_t* flushAt = nullptr)
{
    unsigned char buf[256];
    while (NowNs() < deadlineNs) {
        timeval tv = {0, 100000};
        setsockopt(str, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ssize_t n = recv(str, buf, sizeof(buf), 0);
        if (n < (ssize_t)sizeof(MsgInt)) continue;
        MsgQuendaBuf m;
        memset(&m, 0, sizeof(m));
        memcpy(&m, buf, (size_t)n < sizeof(m) ? (size_t)n : sizeof(m));
        if (flushAt && m.hdr.id == MSG_FlushStreams) *flushAt = NowNs();
        if (m.hdr.id == MSG_QuendaFrame && m.type == 0 && m.profile == 0 && m.u.video.keyFrame &&
            m.u.video.picSize == size)
            return NowNs();
    }
    return -1;
}

// The first millisecond of the box's four-second crossing at which it
// overlaps the default motion window (motiondetect row 0: 120, 40, 110, 80
// of 352x240) in the analytics stand-in's engine frame.
int WindowEntryMs()
{
    StApex corners[2] = {{120, 40}, {230, 120}};
    tagNE3_VAL_OD_POINT win[2];
    const StMapRefInfo map = {0, 0, 0, 0, 0, 352, 240, CAnalyticsCore::FRAME_WIDTH - 1,
                              CAnalyticsCore::FRAME_HEIGHT - 1, 0};
    CVCAThr::TransformCoordinate(win, corners, 2, &map);
    for (int ms = 0; ms < 4000; ++ms) {
        const timeval t = {ms / 1000, (ms % 1000) * 1000};
        int x, y, side;
        CTestPicture::BoxAt(CAnalyticsCore::FRAME_WIDTH, CAnalyticsCore::FRAME_HEIGHT, t, &x, &y, &side);
        if (x < win[1].x && win[0].x < x + side - 1) return ms;
    }
    return -1;
}

// Milliseconds from each entry of the box into the window to the first
// notice with the motion bit of window 0, for the given number of crossings.
std::vector<double> MotionLatencies(int str, int crossings)
{
    const int entryMs = WindowEntryMs();
    std::vector<double> ms;
    bool motion = true;   // the first entry counts only after a notice without motion
    unsigned char buf[256];
    int64_t deadline = NowNs() + (int64_t)(crossings + 5) * 4 * 1000000000LL;
    while ((int)ms.size() < crossings && entryMs >= 0 && NowNs() < deadline) {
        timeval tv = {0, 100000};
        setsockopt(str, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ssize_t n = recv(str, buf, sizeof(buf), 0);
        if (n < (ssize_t)QUENDABUF_VIDEO_SIZE) continue;
        timeval now;
        gettimeofday(&now, nullptr);
        MsgQuendaBuf m;
        memset(&m, 0, sizeof(m));
        memcpy(&m, buf, (size_t)n < sizeof(m) ? (size_t)n : sizeof(m));
        if (m.hdr.id != MSG_QuendaFrame || m.type != 0) continue;
        const bool inWindow = (m.u.video.motion & 0x02) != 0;
        if (inWindow && !motion) {
            const long long wallMs = (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
            const long long entry = (wallMs - entryMs) / 4000 * 4000 + entryMs;
            ms.push_back((double)(wallMs - entry));
        }
        motion = inWindow;
    }
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    int changes = 10, idleSeconds = 10, forced = 30, crossings = 10, opt;
    while ((opt = getopt(argc, argv, "n:i:f:m:")) != -1) {
        if (opt == 'n') changes = atoi(optarg);
        if (opt == 'i') idleSeconds = atoi(optarg);
        if (opt == 'f') forced = atoi(optarg);
        if (opt == 'm') crossings = atoi(optarg);
    }
    char tmpl[] = "/tmp/compressor_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl, work = root + "/usr/local/orvix";
    if (system(("mkdir -p '" + work + "/conf' '" + root + "/tmp' '" + root + "/root' '" + root +
                "/mnt/ubifs_fw/vanafw' && cp " + ORVIX_SIM_DIR + "/vanafw/* '" + root + "/mnt/ubifs_fw/vanafw/'")
                   .c_str()) != 0)
        return 1;
    std::string db = work + "/vuzedi.db";
    std::string schema = FileText(std::string(ORVIX_SIM_DIR) + "/schema.sql");
    std::string defaults = FileText(std::string(ORVIX_SIM_DIR) + "/defaults.sql");
    for (const std::string& d : {db, work + "/conf/default.db"})
        if (Sql(d, schema) != 0 || Sql(d, defaults) != 0) return 1;
    if (chdir(work.c_str()) != 0) return 1;
    int str = Bind(EP_STREAMER);
    std::vector<int> others;
    for (const char* id : {EP_LOG, EP_MAIN, EP_WEB, EP_ANALYTICS, EP_PTZ}) others.push_back(Bind(id));

    setenv("ORVIX_ROOT", root.c_str(), 1);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        execlp("unshare", "unshare", "-i", COMPRESSOR_PATH, (char*)nullptr);
        _exit(127);
    }
    if (AwaitKeyFrame(str, 1280u << 16 | 720, NowNs() + 60000000000LL) < 0) {
        fprintf(stderr, "Compressor sent no key frame of encoder 0 within 60 s\n");
        CChildSignal::Child(pid, SIGKILL);
        return 1;
    }

    // Idle: nothing changes for the given time.
    long hz = sysconf(_SC_CLK_TCK);
    std::map<std::string, long long> t0 = OwnTicks(pid);
    int64_t w0 = NowNs();
    sleep(idleSeconds);
    std::map<std::string, long long> t1 = OwnTicks(pid);
    const double seconds = (NowNs() - w0) / 1e9;
    long long total = 0;
    std::string threads;
    for (const auto& t : t1) {
        long long spent = t.second - (t0.count(t.first) ? t0[t.first] : 0);
        total += spent;
        char part[96];
        snprintf(part, sizeof(part), "%s%s %.2f%%", threads.empty() ? "" : ", ", t.first.c_str(),
                 (double)spent / hz / seconds * 100.0);
        threads += part;
    }
    printf("idle: Compressor's own threads %.2f%% of a core (target < 1%%), RSS %ld kB\n",
           (double)total / hz / seconds * 100.0, RssKb(pid));
    printf("idle, per thread: %s\n", threads.c_str());

    // Resolution changes of encoder 0, alternately 1920x1080 and 1280x720.
    int cnv = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to;
    memset(&to, 0, sizeof(to));
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, EP_CAMVIDEO, sizeof(to.sun_path) - 1);
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
        bool big = i % 2 == 0;
        Sql(db, std::string("update VideoEncoder set Resolution=") + (big ? "5" : "4") + " where VideoEncoderID=0");
        MsgInt m;
        memset(&m, 0, sizeof(m));
        memcpy(m.hdr.sender, EP_WEB, 4);
        m.hdr.id = MSG_ConfigUpdate;
        m.hdr.flag = CFG_VideoEncoder;
        int64_t start = NowNs();
        sendto(cnv, &m, sizeof(m), 0, (sockaddr*)&to, sizeof(to));
        int64_t got = AwaitKeyFrame(str, big ? (1920u << 16 | 1080) : (1280u << 16 | 720), start + 30000000000LL);
        if (got < 0) {
            fprintf(stderr, "change %d: no key frame of the new size within 30 s\n", i);
            continue;
        }
        ms.push_back((got - start) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
        printf("message 1 to first key frame of the new size: p50 %.0f ms, p90 %.0f ms, max %.0f ms over %zu "
               "changes (target p50 < 1000 ms)\n",
               ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());

    // Forced I-frames of encoder 0 (H.264, 30 frames per second, groups of
    // 30), at uneven moments within its groups.
    uint32_t size = changes % 2 ? (1920u << 16 | 1080) : (1280u << 16 | 720);
    std::vector<double> fromRequest, fromFlush;
    for (int i = 0; i < forced; ++i) {
        usleep(300000 + (i * 137) % 400 * 1000);
        MsgInt m;
        memset(&m, 0, sizeof(m));
        memcpy(m.hdr.sender, EP_WEB, 4);
        m.hdr.id = MSG_ForceIFrame;
        int64_t flushAt = -1;
        int64_t start = NowNs();
        sendto(cnv, &m, sizeof(m), 0, (sockaddr*)&to, sizeof(to));
        int64_t got = -1;
        // Key frames that left before the request was handled do not count.
        while (got < 0 || flushAt < 0) {
            got = AwaitKeyFrame(str, size, start + 10000000000LL, &flushAt);
            if (got < 0) break;
            if (flushAt < 0) got = -1;
        }
        if (got < 0) {
            fprintf(stderr, "forced I-frame %d: no key frame after the 3002 within 10 s\n", i);
            continue;
        }
        fromRequest.push_back((got - start) / 1e6);
        fromFlush.push_back((got - flushAt) / 1e6);
    }
    for (auto* v : {&fromRequest, &fromFlush}) std::sort(v->begin(), v->end());
    if (!fromFlush.empty()) {
        size_t p99 = fromFlush.size() * 99 / 100;
        printf("forced I-frame, 2013 sent to key frame notice: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
               fromRequest[fromRequest.size() / 2], fromRequest[p99], fromRequest.back());
        printf("forced I-frame, 3002 received to key frame notice: p50 %.1f ms, p99 %.1f ms, max %.1f ms over %zu "
               "(target p99 < 43.3 ms: one frame interval plus 10 ms)\n",
               fromFlush[fromFlush.size() / 2], fromFlush[p99], fromFlush.back(), fromFlush.size());
    }

    std::vector<double> motion = MotionLatencies(str, crossings);
    std::sort(motion.begin(), motion.end());
    if (!motion.empty())
        printf("box entering the motion window to the first notice with its motion bit: p50 %.0f ms, p99 %.0f ms, "
               "max %.0f ms over %zu crossings (target p99 < 150 ms)\n",
               motion[motion.size() / 2], motion[std::min(motion.size() - 1, motion.size() * 99 / 100)],
               motion.back(), motion.size());
    else
        fprintf(stderr, "no notice with the motion bit of window 0\n");

    CChildSignal::Child(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(cnv);
    close(str);
    for (int fd : others) close(fd);
    if (chdir("/") == 0 && system(("rm -rf '" + root + "'").c_str()) != 0) return 1;
    return 0;
}
