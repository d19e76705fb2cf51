// The recording service's write path: the real Archiver in a root of its own
// with the card stand-ins, recording AVI files (the default settings), fed
// ffmpeg-made H.264 frames cycled through the codec window with capture
// times on the frame grid, and 140 ms of G.711 µ-law audio in 7 parts beside
// every 140 ms of video, which Archiver decodes to PCM.
//
//  1. Sustained rate: frames as fast as Archiver takes them (at most a few
//     frames ahead of what reached the card); the bytes it wrote per second,
//     until they are synced to the card, beside dd writing as many bytes to
//     the same folder, synced once at the end (conv=fdatasync): both counted
//     up to the card (goal: 90 % of dd).
//  2. The default profile (1280x720, 30 frames a second, 2 Mbit/s) in real
//     time: Archiver's CPU seconds per recorded Mbit, audio decoding
//     included, beside the floor (the same frames, one write each from this
//     process).
//  3. Archiver's peak resident memory.
//  4. The repair at the next start of a 1 GiB recording cut off by a kill:
//     the time until the work folder is empty, and the peak resident memory
//     of the Archiver that repaired it. The file is made in the work folder
//     and deleted at the end.
//
// Runs in an IPC namespace of its own (unshare -i) for the fixed segment keys.
//   archiver_bench [-s seconds per phase]        (default 10)
//   ARCHIVER_BENCH_KEEP=1 keeps the work folder.
// The card is waited for a bounded time: when Archiver has not mounted it,
// or records nothing on it, for two minutes, the bench stops with an error
// and keeps its work folder (Archiver's output is in archiver.out there).

#include "NoticeTestUtil.h"
#include "ChildSignal.h"
#include "QuendaPhyMemMgmt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char kInsideVar[] = "ARCHIVER_BENCH_INSIDE";
// How long the bench waits for the card to be mounted or to grow.
const int kCardWaitSeconds = 120;

int64_t MonoNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int RunWait(const std::vector<std::string>& args, const std::string& out = "/dev/null")
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Frame {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// Access units of an ffmpeg-made H.264 stream with access-unit delimiters.
std::vector<Frame> MakeFrames(const std::string& dir, int w, int h, int fps, int kbps, int seconds)
{
    std::string path = dir + "/frames.h264";
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    if (RunWait({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=" + size + ":rate=" + std::to_string(fps), "-t", std::to_string(seconds), "-c:v",
                 "libx264", "-preset", "veryfast", "-b:v", std::to_string(kbps) + "k", "-minrate",
                 std::to_string(kbps) + "k", "-maxrate", std::to_string(kbps) + "k", "-bufsize",
                 std::to_string(kbps / 2) + "k", "-g", std::to_string(fps), "-bf", "0", "-x264-params",
                 "aud=1:nal-hrd=cbr", "-f", "h264", path}) != 0)
        return {};
    std::vector<uint8_t> s = ReadAll(path);
    std::vector<Frame> frames;
    size_t start = std::string::npos;
    auto isAud = [&](size_t i) { return i + 5 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9; };
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || isAud(i)) {
            if (start != std::string::npos) {
                Frame f;
                f.bytes.assign(s.begin() + start, s.begin() + i);
                for (size_t j = 0; j + 4 < f.bytes.size(); ++j)
                    if (f.bytes[j] == 0 && f.bytes[j + 1] == 0 && f.bytes[j + 2] == 1 && (f.bytes[j + 3] & 0x1F) == 5) f.key = true;
                frames.push_back(f);
            }
            start = i;
        }
    }
    return frames;
}

// Calls fn with the path and status of each AVI and data file of the
// recordings folder (day folders and work folders).
void ForEachRecording(const std::string& dir, const std::function<void(const std::string&, const struct stat&)>& fn)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) ForEachRecording(path, fn);
        else if (name.size() > 4 && (name.compare(name.size() - 4, 4, ".DAT") == 0 ||
                                     name.compare(name.size() - 4, 4, ".AVI") == 0))
            fn(path, st);
    }
    closedir(d);
}

uint64_t RecordedBytes(const std::string& dir)
{
    uint64_t total = 0;
    ForEachRecording(dir, [&](const std::string&, const struct stat& st) { total += (uint64_t)st.st_size; });
    return total;
}

// Each recording's data synced to the card, as dd's conv=fdatasync does its copy's.
void SyncRecordings(const std::string& dir)
{
    ForEachRecording(dir, [](const std::string& path, const struct stat&) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        fdatasync(fd);
        close(fd);
    });
}

// The AVI file in a work folder of the recordings folder, or "".
std::string WorkAvi(const std::string& card)
{
    std::string found;
    DIR* d = opendir(card.c_str());
    while (d && found.empty()) {
        struct dirent* e = readdir(d);
        if (!e) break;
        std::string work = card + "/" + e->d_name + "/.rec";
        if (e->d_name[0] == '.') continue;
        if (DIR* w = opendir(work.c_str())) {
            while (struct dirent* f = readdir(w)) {
                std::string name = f->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".AVI") == 0) found = work + "/" + name;
            }
            closedir(w);
        }
    }
    if (d) closedir(d);
    return found;
}

// Appends whole chunks to an unfinished AVI file until it holds size bytes.
int GrowAvi(const std::string& path, const std::vector<Frame>& frames, uint64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    uint64_t at = (uint64_t)st.st_size;
    std::vector<uint8_t> pcm(2240, 0), buf;
    for (size_t i = 0; at < size; ++i) {
        const std::vector<uint8_t>& data = i % 4 == 3 ? pcm : frames[i % frames.size()].bytes;
        buf.assign(at & 1, 0);
        const char* fourcc = i % 4 == 3 ? "01wb" : "00dc";
        buf.insert(buf.end(), fourcc, fourcc + 4);
        for (int b = 0; b < 4; ++b) buf.push_back((uint8_t)(data.size() >> (8 * b)));
        buf.insert(buf.end(), data.begin(), data.end());
        if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
            close(fd);
            return -1;
        }
        at += buf.size();
    }
    close(fd);
    return 0;
}

// utime + stime of a process, seconds; peak RSS in KiB.
double CpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t p = line.rfind(')');
    if (p == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string word;
    for (size_t i = p + 2; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            fields.push_back(word);
            word.clear();
        } else {
            word += line[i];
        }
    }
    if (fields.size() < 13) return 0;
    return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / sysconf(_SC_CLK_TCK);
}

long PeakRssKiB(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

class CFeeder {
public:
    CFeeder(CQuendaPhyMemMgmt* window, const std::vector<Frame>& frames, int fps)
        : m_pWindow(window), m_frames(frames), m_nFps(fps)
    {
        m_nFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        memset(&m_to, 0, sizeof(m_to));
        m_to.sun_family = AF_UNIX;
        snprintf(m_to.sun_path, sizeof(m_to.sun_path), "Rth");
        m_nGridNs = MonoNs();
        m_nAudioNs = m_nGridNs;
        // 140 ms of a µ-law tone, in 7 parts of 20 ms, at one place past the frames.
        for (int i = 0; i < 1120; ++i) m_abtTone[i] = (uint8_t)(0x80 + (i % 20 < 10 ? 0x20 : -0x20));
        memcpy((uint8_t*)m_pWindow->GetBase() + kBase + kCycle, m_abtTone, sizeof(m_abtTone));
    }
    ~CFeeder() { close(m_nFd); }
    // Places the next frame in the window and sends its notice; its bytes.
    size_t Next()
    {
        const Frame& f = m_frames[m_uNext % m_frames.size()];
        // Cycle through 64 MiB of region 1; a place comes round again long
        // after the frame it held was written.
        if (m_uPlace + f.bytes.size() > kCycle) m_uPlace = 0;
        uint32_t at = kBase + m_uPlace;
        memcpy((uint8_t*)m_pWindow->GetBase() + at, f.bytes.data(), f.bytes.size());
        m_uPlace += (f.bytes.size() + 63) & ~(size_t)63;
        MsgQuendaBuf n = VideoNotice(0, 1, (int)m_uNext, at, (uint32_t)f.bytes.size(), f.key);
        n.interval = 1000000 / m_nFps;
        n.partCount = m_nFps;
        // Capture times on the frame grid, never older than the window keeps.
        if (m_nGridNs < MonoNs() - 2000000000LL) m_nGridNs = MonoNs();
        n.monoTime = {(int32_t)(m_nGridNs / 1000000000LL), (int32_t)(m_nGridNs % 1000000000LL)};
        n.u.video.picSize = 1280u << 16 | 720;
        Send(&n, QUENDABUF_VIDEO_SIZE);
        size_t bytes = f.bytes.size() + 36;
        // The audio of the same capture time, 140 ms at a time.
        if (m_nAudioNs <= m_nGridNs) {
            MsgQuendaBuf a = AudioNotice(0, 1, 7, kBase + kCycle);
            a.region = 1;
            a.sequence = (int32_t)m_uNext;
            a.monoTime = n.monoTime;
            Send(&a, QUENDABUF_AUDIO_SIZE);
            m_nAudioNs += 140000000LL;
            bytes += 2 * sizeof(m_abtTone) + 8;
        }
        m_nGridNs += 1000000000LL / m_nFps;
        ++m_uNext;
        return bytes;
    }

private:
    void Send(const MsgQuendaBuf* n, size_t size)
    {
        while (sendto(m_nFd, n, size, 0, (struct sockaddr*)&m_to, sizeof(m_to)) < 0 && errno == EAGAIN) usleep(100);
    }

    static const uint32_t kBase = 0x1000000;
    static const size_t kCycle = 64u << 20;
    CQuendaPhyMemMgmt* m_pWindow;
    const std::vector<Frame>& m_frames;
    int m_nFps;
    int m_nFd;
    struct sockaddr_un m_to;
    int64_t m_nGridNs;
    int64_t m_nAudioNs;
    uint8_t m_abtTone[1120];
    size_t m_uNext = 0;
    size_t m_uPlace = 0;
};

int RunInNamespace(char** argv)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    std::vector<std::string> args = {"unshare"};
    if (geteuid() != 0) args.push_back("-r");
    args.push_back("-i");
    args.push_back(self);
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    setenv(kInsideVar, "1", 1);
    int status = RunWait(args, "/dev/stdout");
    if (status != 0) fprintf(stderr, "archiver_bench: the run in an IPC namespace failed (%d)\n", status);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const char* inside = getenv(kInsideVar);
    if (!inside || strcmp(inside, "1") != 0) return RunInNamespace(argv);
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "-s") == 0) seconds = std::max(2, atoi(argv[++i]));

    char dirTemplate[] = "/tmp/archiver-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate, root = dir + "/root";
    setenv("ORVIX_ROOT", root.c_str(), 1);
    if (chdir(dir.c_str()) != 0) return 1;
    mkdir(root.c_str(), 0755);
    RunWait({std::string(ORVIX_SOURCE_DIR) + "/platform/card/install-card-standins.sh", root});
    RunWait({"mkdir", "-p", root + "/usr/local/orvix"});
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/vuzedi.db").c_str(), &db);
    for (const char* f : {"/schema.sql", "/defaults.sql"}) {
        std::vector<uint8_t> sql = ReadAll(std::string(ORVIX_SIM_DIR) + f);
        sql.push_back(0);
        sqlite3_exec(db, (const char*)sql.data(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    if (symlink((dir + "/vuzedi.db").c_str(), (root + "/usr/local/orvix/vuzedi.db").c_str()) != 0) return 1;
    CQuendaPhyMemMgmt::CreateStandInWindow();
    CQuendaPhyMemMgmt* window = CQuendaPhyMemMgmt::InitInstance();
    if (!window->GetBase()) return 1;

    std::vector<Frame> frames = MakeFrames(dir, 1280, 720, 30, 2048, 10);
    if (frames.empty()) {
        fprintf(stderr, "archiver_bench: ffmpeg made no frames\n");
        return 1;
    }
    // Sibling peers are not needed: sends to missing endpoints fail at once.
    auto startArchiver = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open((dir + "/archiver.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execl(ARCHIVER_PATH, "Archiver", (char*)nullptr);
            _exit(127);
        }
        return pid;
    };
    pid_t archiver = startArchiver();
    // Stops the run: Archiver ended, the work folder kept for its output.
    auto fail = [&](const char* what) {
        fprintf(stderr, "archiver_bench: %s within %d s; Archiver's output is in %s/archiver.out\n", what,
                kCardWaitSeconds, dir.c_str());
        CChildSignal::Child(archiver, SIGKILL);
        waitpid(archiver, nullptr, 0);
        CQuendaPhyMemMgmt::ReleaseInstance();
        return 1;
    };
    const int64_t kCardWaitNs = (int64_t)kCardWaitSeconds * 1000000000LL;
    const std::string card = root + "/mnt/sdcard/ZQE_IPCAM";
    const int64_t mountStart = MonoNs();
    while (access((root + "/var/card/mounted").c_str(), F_OK) != 0) {
        if (MonoNs() - mountStart > kCardWaitNs) return fail("Archiver did not mount the card");
        usleep(50000);
    }

    // 1. As fast as it takes frames.
    {
        CFeeder feeder(window, frames, 30);
        uint64_t sent = 0, base = RecordedBytes(card);
        const int64_t start = MonoNs();
        // At most 4 MB ahead of the card; looked at every 16 frames. A card
        // that does not grow for the card wait ends the run.
        uint64_t seen = base;
        int64_t grew = start;
        for (int i = 0; MonoNs() - start < (int64_t)seconds * 1000000000LL; ++i) {
            while (i % 16 == 0) {
                const uint64_t now = RecordedBytes(card);
                if (now != seen) seen = now, grew = MonoNs();
                if (sent <= now - base + (4u << 20)) break;
                if (MonoNs() - grew > kCardWaitNs) return fail("Archiver recorded nothing on the card");
                usleep(500);
            }
            sent += feeder.Next();
        }
        // Until what was sent is in the files, then synced to the card as dd's
        // copy is: both rates count the bytes on the card.
        for (int i = 0; i < 200 && RecordedBytes(card) - base + 65536 < sent; ++i) usleep(10000);
        SyncRecordings(card);
        double elapsed = (MonoNs() - start) / 1e9;
        uint64_t bytes = RecordedBytes(card) - base;
        double rate = bytes / elapsed;

        // dd: as many bytes to the same folder, synced once at the end
        // (conv=fdatasync); its input is on the disk first, so that dd's sync
        // carries its own bytes only.
        std::vector<uint8_t> src;
        for (size_t i = 0; src.size() < bytes; ++i) {
            const Frame& f = frames[i % frames.size()];
            src.insert(src.end(), f.bytes.begin(), f.bytes.end());
        }
        src.resize(bytes);
        {
            std::ofstream o(dir + "/dd.in", std::ios::binary);
            o.write((const char*)src.data(), (std::streamsize)src.size());
        }
        int inFd = open((dir + "/dd.in").c_str(), O_RDONLY | O_CLOEXEC);
        if (inFd >= 0) {
            fdatasync(inFd);
            close(inFd);
        }
        int64_t ddStart = MonoNs();
        RunWait({"dd", "if=" + dir + "/dd.in", "of=" + root + "/mnt/sdcard/dd.out", "bs=1M", "conv=fdatasync"});
        double ddRate = bytes / ((MonoNs() - ddStart) / 1e9);
        unlink((root + "/mnt/sdcard/dd.out").c_str());
        printf("sustained write: Archiver %.1f MB/s, dd %.1f MB/s, ratio %.0f %% (goal 90 %%)\n", rate / 1e6,
               ddRate / 1e6, 100.0 * rate / ddRate);
    }

    // 2. The default profile in real time.
    {
        CFeeder feeder(window, frames, 30);
        uint64_t base = RecordedBytes(card);
        double cpu0 = CpuSeconds(archiver);
        const int64_t start = MonoNs();
        for (int i = 0; i < seconds * 30; ++i) {
            feeder.Next();
            int64_t due = start + (int64_t)(i + 1) * 1000000000LL / 30;
            int64_t wait = due - MonoNs();
            if (wait > 0) usleep((useconds_t)(wait / 1000));
        }
        usleep(300000);
        double cpu = CpuSeconds(archiver) - cpu0;
        uint64_t recorded = RecordedBytes(card);
        double mbit = recorded > base ? (recorded - base) * 8 / 1e6 : 0;

        // The floor: the same frames, one write each, in this process.
        struct rusage r0, r1;
        getrusage(RUSAGE_SELF, &r0);
        int fd = open((root + "/mnt/sdcard/floor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        uint64_t written = 0;
        for (int i = 0; i < seconds * 30; ++i) {
            const Frame& f = frames[i % frames.size()];
            written += (uint64_t)std::max<ssize_t>(0, write(fd, f.bytes.data(), f.bytes.size()));
        }
        fdatasync(fd);
        close(fd);
        getrusage(RUSAGE_SELF, &r1);
        double floorCpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                          ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
        printf("default profile (1280x720, 30 fps, 2 Mbit/s): Archiver %.4f CPU s per recorded Mbit (%.1f Mbit), floor %.4f\n",
               mbit > 0 ? cpu / mbit : 0.0, mbit, written ? floorCpu / (written * 8 / 1e6) : 0.0);
    }
    printf("Archiver peak RSS: %ld KiB\n", PeakRssKiB(archiver));

    // 4. Killed while recording; its file grown to 1 GiB of whole chunks
    // (frames, and PCM every fourth), then repaired by the next start.
    CChildSignal::Child(archiver, SIGKILL);
    waitpid(archiver, nullptr, 0);
    const std::string avi = WorkAvi(card);
    int status = 0;
    if (avi.empty() || GrowAvi(avi, frames, 1ull << 30) != 0) {
        fprintf(stderr, "archiver_bench: no recording in a work folder to grow\n");
        status = 1;
    } else {
        const int64_t start = MonoNs();
        archiver = startArchiver();
        bool done = false;
        while (!(done = access(avi.c_str(), F_OK) != 0) && MonoNs() - start < 600 * 1000000000LL) usleep(10000);
        double seconds = (MonoNs() - start) / 1e9;
        if (done) {
            printf("repair of a 1 GiB recording at the next start: %.2f s (start-up included), Archiver peak RSS %ld KiB\n",
                   seconds, PeakRssKiB(archiver));
        } else {
            fprintf(stderr, "archiver_bench: the 1 GiB recording was not repaired within 600 s\n");
            status = 1;
        }
        RunWait({"find", card, "-size", "+512M", "-name", "*.AVI", "-delete"});
    }

    CChildSignal::Child(archiver, SIGTERM);
    waitpid(archiver, nullptr, 0);
    CQuendaPhyMemMgmt::ReleaseInstance();
    if (!getenv("ARCHIVER_BENCH_KEEP")) RunWait({"rm", "-rf", dir});
    else printf("work folder kept: %s\n", dir.c_str());
    return status;
}
