// The simulated camera as a person starts it: the launcher in a root of its
// own, real RTSP clients (ffprobe, ffmpeg, GStreamer) against its stream, a
// frame size changed the way the web front end changes it, and nothing left
// behind when it stops. Runs in network and IPC namespaces of its own, so the
// camera's port and shared-memory keys meet nothing else.
#include "CodecTestSupport.h"
#include "ChildSignal.h"
#include "ConsoleText.h"
#include "Messages.h"
#include "RtspProbe.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"
#include "VideoProducer.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Starts the launcher with its output in a file; its process id, or -1.
pid_t StartLauncher(const std::string& output)
{
    std::string build = std::string("ORVIX_BUILD=") + ORVIX_BUILD_DIR;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(build.c_str()));
    env.push_back(nullptr);
    std::string script = std::string(ORVIX_SOURCE_DIR) + "/sim/launch.sh";
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to seconds for the process to end; its exit status, or -1.
int WaitEnd(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(100000);
    }
    CChildSignal::Child(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Stops the launcher when a failed assertion leaves the test early.
struct LauncherGuard {
    pid_t pid;
    ~LauncherGuard()
    {
        if (pid > 0 && CChildSignal::Child(pid, SIGTERM) == 0) WaitEnd(pid, 30);
    }
};

bool WaitFor(const std::function<bool()>& done, int seconds)
{
    for (int i = 0; i < seconds * 2; ++i) {
        if (done()) return true;
        usleep(500000);
    }
    return done();
}

std::string Probe(const std::string& url)
{
    std::string out;
    RunCommand("timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries "
               "stream=codec_name,width,height,r_frame_rate,sample_rate -of default=nw=1 '" + url + "'",
               &out);
    return out;
}

// The bit rate (kbit/s) of the stream's video as ffprobe reads it: its
// packets from one second after the player joined to five.
double VideoKbps(const std::string& url)
{
    std::string out;
    RunCommand("timeout 40 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries "
               "packet=pts_time,size -of csv=p=0 -read_intervals %+7 '" + url + "'",
               &out);
    double first = -1, bytes = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        double pts = 0;
        long size = 0;
        if (sscanf(line.c_str(), "%lf,%ld", &pts, &size) != 2) continue;
        if (first < 0) first = pts;
        if (pts >= first + 1 && pts < first + 5) bytes += (double)size;
    }
    return bytes * 8 / 4 / 1000;
}

// One decoded picture of the stream as RGB bytes, kept in the file name under the root.
std::vector<uint8_t> Grab(const std::string& url, const CTestRoot& root, const std::string& name)
{
    RunCommand("timeout 20 ffmpeg -nostdin -v error -y -rtsp_transport tcp -i '" + url +
                   "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + root.RootPath(name) + "'",
               nullptr);
    std::string bytes = root.ReadFile(name);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Processes whose working directory is dir.
int ProcessesIn(const std::string& dir)
{
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (struct dirent* e = readdir(proc)) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        char cwd[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
        if (n <= 0) continue;
        cwd[n] = '\0';
        if (dir == cwd) ++count;
    }
    closedir(proc);
    return count;
}

std::string PercentEncoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// "user:password@" of a user of the default configuration who may watch the
// streams, for servers that ask for a login; empty without one.
std::string Credentials(const std::string& db)
{
    std::string row;
    if (RunCommand("sqlite3 -separator '|' '" + db + "' 'select UserID, Password from User where Level < 3 limit 1'",
                   &row) != 0)
        return "";
    row = row.substr(0, row.find('\n'));
    size_t bar = row.find('|');
    if (bar == std::string::npos || bar == 0) return "";
    return PercentEncoded(row.substr(0, bar)) + ":" + PercentEncoded(row.substr(bar + 1)) + "@";
}

// Another process writing the database while the camera starts, as the web
// front end does: first a lock held for two seconds, then a hundred short
// commits a second, until stopped.
class CDatabaseWriter {
public:
    explicit CDatabaseWriter(const std::string& db)
    {
        m_pid = fork();
        if (m_pid != 0) return;
        sqlite3* h = nullptr;
        if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) _exit(1);
        sqlite3_busy_timeout(h, 5000);
        sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        usleep(2000000);
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        for (;;) {
            sqlite3_exec(h, "BEGIN IMMEDIATE; INSERT OR REPLACE INTO SpecialFeature VALUES ('Writer', 'x'); COMMIT;",
                         nullptr, nullptr, nullptr);
            usleep(10000);
        }
    }
    ~CDatabaseWriter() { Stop(); }
    void Stop()
    {
        if (m_pid <= 0) return;
        CChildSignal::Child(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

// The process working in dir whose command line holds both words; -1 when
// none runs (other cameras may run beside this one).
pid_t FindProcess(const std::string& dir, const std::string& a, const std::string& b)
{
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (struct dirent* e = readdir(proc)) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), "re");
        if (!f) continue;
        char buf[4096];
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        std::string cmd(buf, n);
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        char cwd[PATH_MAX];
        ssize_t len = readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
        if (len <= 0 || dir != std::string(cwd, len)) continue;
        if (cmd.find(a) != std::string::npos && cmd.find(" " + b) != std::string::npos) found = atoi(e->d_name);
    }
    closedir(proc);
    return found;
}

int SocketsIn(const std::string& dir)
{
    std::string out;
    RunCommand("find '" + dir + "' -maxdepth 1 -type s | wc -l", &out);
    return atoi(out.c_str());
}

} // namespace

TEST(Launcher, StreamsTheTestPictureAndFollowsAChangedFrameSize)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    // The camera's own interface with an address of its own; clients come over loopback.
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    ASSERT_EQ(RunCommand("ip addr add 192.0.2.10/24 dev eth0", nullptr), 0);
    CTestRoot root;
    const std::string work = root.RootPath("/usr/local/orvix");
    const std::string db = work + "/vuzedi.db";
    root.MakeDirs("/usr/local/orvix/conf");
    // Small pictures keep the test quick: encoder 0 (H.264 at a constant
    // 256 kbit/s) and encoder 1 (Motion JPEG) at 352x240, 10 frames per
    // second; encoder 2 off.
    ASSERT_EQ(MakeTestDatabase(db, true,
                               "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID in "
                               "(0, 1); update VideoEncoder set QualityType=0, BitRate=256 where VideoEncoderID=0; "
                               "update VideoEncoder set Enable=0 where VideoEncoderID=2;"),
              0);
    // A factory copy kept from an older version lacks tables of this one: it
    // is set aside and made again, while the current database stays as it is.
    const std::string factory = work + "/conf/default.db";
    ASSERT_EQ(RunSql(factory, "create table Spec (Sensor INTEGER);"), 0);
    std::string port;
    ASSERT_EQ(RunCommand("sqlite3 '" + db + "' 'select RTSPPort from Network limit 1'", &port), 0);
    port = port.substr(0, port.find('\n'));
    ASSERT_FALSE(port.empty());
    const std::string address = "rtsp://127.0.0.1:" + port + "/Master-0";
    const std::string url = "rtsp://" + Credentials(db) + "127.0.0.1:" + port + "/Master-0";
    const std::string mjpegUrl = "rtsp://" + Credentials(db) + "127.0.0.1:" + port + "/Slave-0";

    CDatabaseWriter writer(db);
    pid_t launcher = StartLauncher(root.RootPath("/launch.out"));
    auto output = [&] { return root.ReadFile("/launch.out"); };
    ASSERT_GT(launcher, 0);
    LauncherGuard guard{launcher};
    // Ready when the addresses are printed; a launcher that gave up ends.
    WaitFor([&] { return output().find(address) != std::string::npos || waitpid(launcher, nullptr, WNOHANG) != 0; },
            60);
    ASSERT_NE(output().find(address), std::string::npos) << output();
    // A player started as soon as the address shows is served.
    EXPECT_EQ(RtspOptions(atoi(port.c_str())).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    writer.Stop();
    EXPECT_EQ(output().find("cannot read"), std::string::npos) << output();
    // SIP is off in the default database, and the launcher says so.
    const std::string sipOff = "SIP: off (SpecialFeature SIPGBTSupport 0)";
    WaitFor([&] { return output().find(sipOff) != std::string::npos; }, 10);
    EXPECT_NE(output().find(sipOff), std::string::npos) << output();
    std::string tables;
    EXPECT_EQ(RunCommand("sqlite3 '" + factory + "' .tables", &tables), 0);
    EXPECT_NE(tables.find("IPFiltering"), std::string::npos) << tables;
    EXPECT_EQ(RunCommand("sqlite3 '" + factory + ".old' .tables", &tables), 0);
    EXPECT_EQ(tables, "Spec\n");

    std::string probe;
    WaitFor([&] { return (probe = Probe(url)).find("codec_name=h264") != std::string::npos; }, 30);
    EXPECT_NE(probe.find("codec_name=h264\nwidth=352\nheight=240\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=10/1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=pcm_mulaw\nsample_rate=8000"), std::string::npos) << probe;

    std::string errors;
    EXPECT_EQ(RunCommand("timeout 30 ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + url + "' -t 5 -f null -",
                         &errors),
              0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(RunCommand("timeout 30 gst-launch-1.0 -q rtspsrc location='" + url + "'" +
                             " protocols=tcp ! rtph264depay ! avdec_h264 ! fakesink num-buffers=20",
                         &errors),
              0)
        << errors;

    // The Motion JPEG stream, as RTP/JPEG receivers rebuild its pictures.
    probe = Probe(mjpegUrl);
    EXPECT_NE(probe.find("codec_name=mjpeg\nwidth=352\nheight=240\nr_frame_rate=10/1"), std::string::npos) << probe;
    EXPECT_EQ(RunCommand("timeout 30 ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + mjpegUrl +
                             "' -t 3 -f null -",
                         &errors),
              0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(RunCommand("timeout 30 gst-launch-1.0 -q rtspsrc location='" + mjpegUrl + "'" +
                             " protocols=tcp ! rtpjpegdepay ! jpegdec ! fakesink num-buffers=10",
                         &errors),
              0)
        << errors;

    // The H.264 stream carries the bit rate it is configured with, and the
    // Motion JPEG stream the rate of its quality (level 2: quantiser 51).
    const double kbps = VideoKbps(url);
    EXPECT_NEAR(kbps, 256, 25.6);
    const double mjpegRate = CVideoProducer::MotionJpegRate(352, 240, 10, 51) / 1000.0;
    EXPECT_NEAR(VideoKbps(mjpegUrl), mjpegRate, mjpegRate / 10);

    // The test picture: white and yellow bars at the top, a clock that moves on.
    std::vector<uint8_t> a = Grab(url, root, "/a.rgb");
    sleep(2);
    std::vector<uint8_t> b = Grab(url, root, "/b.rgb");
    const int w = 352, h = 240;
    ASSERT_EQ(a.size(), (size_t)w * h * 3);
    ASSERT_EQ(b.size(), a.size());
    auto pixel = [&](int x, int y) { return &a[((size_t)y * w + x) * 3]; };
    const uint8_t* white = pixel(w / 14, h / 8);
    const uint8_t* yellow = pixel(3 * w / 14, h / 8);
    EXPECT_GT(white[0], 200);
    EXPECT_GT(white[2], 200);
    EXPECT_GT(yellow[0], 180);
    EXPECT_GT(yellow[1], 180);
    EXPECT_LT(yellow[2], 80);
    size_t clockArea = (size_t)(h * 3 / 4) * w * 3;
    EXPECT_FALSE(std::equal(a.begin() + clockArea, a.end(), b.begin() + clockArea)) << "the clock did not move";

    // The web front end changes the frame size of encoder 0 and says so.
    ASSERT_EQ(RunSql(db, "update VideoEncoder set Resolution=0 where VideoEncoderID=0"), 0);
    MsgInt update = VideoEncoderUpdate(0);
    CDatagramPeer web;
    ASSERT_GT(web.SendTo(work + "/" + EP_CAMVIDEO, &update, sizeof(update)), 0);
    EXPECT_TRUE(WaitFor([&] { return (probe = Probe(url)).find("width=720\nheight=576") != std::string::npos; }, 30))
        << probe;

    ASSERT_EQ(CChildSignal::Child(launcher, SIGTERM), 0);
    guard.pid = -1;
    EXPECT_EQ(WaitEnd(launcher, 30), 0);
    EXPECT_NE(output().find("The simulated camera has stopped."), std::string::npos) << output();
    // Each service and stand-in said how it ended, as its last line.
    for (const char* program : {"Broadcaster", "Log", "Mai", "Evt", "Web", "Arp"}) {
        const std::string console = root.ReadFile(std::string("/var/log/orvix/") + program + ".out");
        EXPECT_NE(LastLine(console).find("stopped on SIGTERM, exit status 0"), std::string::npos)
            << program << ":\n" << console;
    }
    for (const char* program : {"Turret", "Switchboard"}) {
        const std::string console = root.ReadFile(std::string("/var/log/orvix/") + program + ".out");
        EXPECT_NE(console.find(std::string(program) + ": stopped on SIGTERM, exit status 0\n"), std::string::npos)
            << program << ":\n" << console;
    }
    EXPECT_EQ(ProcessesIn(work), 0);
    EXPECT_EQ(SocketsIn(work), 0);
}

TEST(Launcher, RecordsToTheCardAndSaysWhere)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    const std::string work = root.RootPath("/usr/local/orvix");
    root.MakeDirs("/usr/local/orvix/conf");
    ASSERT_EQ(MakeTestDatabase(work + "/vuzedi.db", true,
                               "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID=0;"),
              0);
    pid_t launcher = StartLauncher(root.RootPath("/launch.out"));
    auto output = [&] { return root.ReadFile("/launch.out"); };
    ASSERT_GT(launcher, 0);
    LauncherGuard guard{launcher};
    const std::string where = "Recordings: " + root.Root() + "/mnt/sdcard/ZQE_IPCAM/<day>/";
    WaitFor([&] { return output().find(where) != std::string::npos || waitpid(launcher, nullptr, WNOHANG) != 0; }, 60);
    ASSERT_NE(output().find(where), std::string::npos) << output();

    // The file being written lies in the day's work folder and grows.
    std::string found;
    auto recording = [&] {
        std::string out;
        RunCommand("find '" + root.RootPath("/mnt/sdcard/ZQE_IPCAM") + "' -path '*/.rec/*.DAT' -size +8k", &out);
        // Only a path found counts, not what find says of a folder not made yet.
        found = out.rfind(root.Root(), 0) == 0 ? out.substr(0, out.find('\n')) : "";
        return !found.empty();
    };
    EXPECT_TRUE(WaitFor(recording, 60)) << output();
    EXPECT_NE(found.find("00O.DAT"), std::string::npos) << found;

    ASSERT_EQ(CChildSignal::Child(launcher, SIGTERM), 0);
    guard.pid = -1;
    EXPECT_EQ(WaitEnd(launcher, 30), 0);
    // Archiver finished the file on its way out: it moved into the day folder.
    std::string out;
    RunCommand("find '" + root.RootPath("/mnt/sdcard/ZQE_IPCAM") + "' -name '*00O.DAT' -not -path '*/.rec/*'", &out);
    EXPECT_FALSE(out.empty()) << output();
}

namespace {

// Inside a process namespace of the test's own: a process in a session of
// its own that takes the number pid (free again), as any program on the
// machine may once the number's first holder has ended; -1 when it cannot.
pid_t TakeNumber(pid_t pid)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!last) return -1;
        fprintf(last, "%d", (int)pid - 1);
        fclose(last);
        pid_t child = fork();
        if (child == 0) {
            setsid();
            for (;;) pause();
        }
        if (child == pid || child < 0) return child;
        // The launcher started a process first: try again.
        CChildSignal::Child(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return -1;
}

// The camera of the restart tests, running under the launcher: encoders 0
// and 1 at 352x240 and 10 frames a second, encoder 2 off.
struct CRunningCamera {
    CTestRoot root;
    std::string work = root.RootPath("/usr/local/orvix");
    pid_t launcher = -1;
    LauncherGuard guard{-1};

    std::string Output() const { return root.ReadFile("/launch.out"); }
    // Starts the launcher and waits until it says it runs; false if it does not.
    bool Start()
    {
        root.MakeDirs("/usr/local/orvix/conf");
        if (MakeTestDatabase(work + "/vuzedi.db", true,
                             "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID in "
                             "(0, 1); update VideoEncoder set Enable=0 where VideoEncoderID=2;") != 0)
            return false;
        launcher = guard.pid = StartLauncher(root.RootPath("/launch.out"));
        return launcher > 0 &&
               WaitFor([&] { return Output().find("Ctrl-C stops the camera.") != std::string::npos; }, 60);
    }
    // The event service's stand-in, once it runs; -1.
    pid_t Evt()
    {
        pid_t evt = -1;
        WaitFor([&] { return (evt = FindProcess(work, "sibling-standin", "Evt")) > 0; }, 30);
        return evt;
    }
    // Stops the launcher with SIGTERM; its exit status.
    int Stop()
    {
        guard.pid = -1;
        if (CChildSignal::Child(launcher, SIGTERM) != 0) return -1;
        return WaitEnd(launcher, 60);
    }
};

} // namespace

// A program that ended leaves its number free while the launcher pauses
// before starting it again; stopping the camera then signals only what the
// launcher started, never another program's session that took the number.
TEST(Launcher, SignalsOnlyWhatItStarted)
{
    ORVIX_RUN_IN_NAMESPACE("-nimpf");
    // Process numbers of this namespace, in a /proc that shows them.
    ASSERT_EQ(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CRunningCamera cam;
    ASSERT_TRUE(cam.Start()) << cam.Output();
    const pid_t evt = cam.Evt();
    ASSERT_GT(evt, 0) << cam.Output();
    ASSERT_EQ(CChildSignal::Descendant(evt, SIGKILL), 0);
    ASSERT_TRUE(WaitFor(
        [&] { return cam.Output().find("Evt ended (status 137); starting it again") != std::string::npos; }, 30))
        << cam.Output();
    // In the pause before the restart.
    const pid_t other = TakeNumber(evt);
    ASSERT_EQ(other, evt);
    EXPECT_EQ(cam.Stop(), 0);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the launcher signalled a session it did not start";
    CChildSignal::Child(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(Launcher, StartsAnEndedServiceAgainAFewTimesAMinute)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CRunningCamera cam;
    ASSERT_TRUE(cam.Start()) << cam.Output();
    for (int n = 1; n <= 3; ++n) {
        const pid_t evt = cam.Evt();
        ASSERT_GT(evt, 0) << cam.Output();
        // A stand-in ended from outside, as a crashed service would end.
        ASSERT_EQ(CChildSignal::Descendant(evt, SIGKILL), 0);
        auto count = [&] {
            std::string out = cam.Output();
            int c = 0;
            for (size_t at = out.find("Evt ended"); at != std::string::npos; at = out.find("Evt ended", at + 1)) ++c;
            return c;
        };
        ASSERT_TRUE(WaitFor([&] { return count() == n; }, 30)) << cam.Output();
    }
    std::string out = cam.Output();
    EXPECT_NE(out.find("Evt ended (status 137); starting it again"), std::string::npos) << out;
    const pid_t evt = cam.Evt();
    ASSERT_GT(evt, 0) << cam.Output();
    ASSERT_EQ(CChildSignal::Descendant(evt, SIGKILL), 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            return cam.Output().find("Evt ended (status 137) 4 times within a minute: not started again") !=
                   std::string::npos;
        },
        30))
        << cam.Output();
    sleep(3);
    EXPECT_EQ(FindProcess(cam.work, "sibling-standin", "Evt"), -1);
    // The reboot stand-in is in place for the services.
    EXPECT_EQ(access(cam.root.RootPath("/bin/reboot").c_str(), X_OK), 0);
    EXPECT_EQ(cam.Stop(), 0);
}

namespace {

// Goertzel power of a frequency over the samples of a raw 8-kHz file.
double PowerAt(const std::vector<int16_t>& s, double hz)
{
    double w = 2 * M_PI * hz / 8000, re = 0, im = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        re += s[i] * cos(w * (double)i);
        im += s[i] * sin(w * (double)i);
    }
    return re * re + im * im;
}

} // namespace

// The audio track in each codec of the Audio table: ffprobe names it, ffmpeg
// decodes it to the microphone's tone (440 Hz with the 1-kHz beep), and a
// codec change with message 1 to "EAu" reaches the stream. Two-way audio
// plays the launcher's tune into the loudspeaker's file.
TEST(Launcher, AudioTrackCarriesTheToneInEveryCodec)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    const std::string work = root.RootPath("/usr/local/orvix");
    const std::string db = work + "/vuzedi.db";
    root.MakeDirs("/usr/local/orvix/conf");
    ASSERT_EQ(MakeTestDatabase(db, true,
                               "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID=0; "
                               "update VideoEncoder set Enable=0 where VideoEncoderID in (1, 2);"),
              0);
    std::string port;
    ASSERT_EQ(RunCommand("sqlite3 '" + db + "' 'select RTSPPort from Network limit 1'", &port), 0);
    port = port.substr(0, port.find('\n'));
    const std::string url = "rtsp://" + Credentials(db) + "127.0.0.1:" + port + "/Master-0";
    pid_t launcher = StartLauncher(root.RootPath("/launch.out"));
    ASSERT_GT(launcher, 0);
    LauncherGuard guard{launcher};
    auto output = [&] { return root.ReadFile("/launch.out"); };
    WaitFor([&] { return output().find("/Master-0") != std::string::npos || waitpid(launcher, nullptr, WNOHANG) != 0; },
            60);
    ASSERT_NE(output().find("/Master-0"), std::string::npos) << output();

    const char* const wanted[] = {"codec_name=pcm_mulaw\nsample_rate=8000\nbit_rate=64000",
                                  "codec_name=pcm_alaw\nsample_rate=8000\nbit_rate=64000",
                                  "codec_name=adpcm_g726\nsample_rate=8000\nbit_rate=24000",
                                  "codec_name=adpcm_g726\nsample_rate=8000\nbit_rate=32000"};
    auto probeAudio = [&] {
        std::string out;
        RunCommand("timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams a -show_entries "
                   "stream=codec_name,sample_rate,bit_rate -of default=nw=1 '" + url + "'",
                   &out);
        return out;
    };
    for (int codec = 0; codec < 4; ++codec) {
        SCOPED_TRACE(codec);
        if (codec > 0) {
            ASSERT_EQ(RunSql(db, "update Audio set Codec=" + std::to_string(codec) + " where Type=0"), 0);
            MsgInt update;
            memset(&update, 0, sizeof(update));
            memcpy(update.hdr.sender, EP_WEB, 4);
            update.hdr.id = MSG_ConfigUpdate;
            CDatagramPeer web;
            ASSERT_GT(web.SendTo(work + "/" + EP_AUDIOIN, &update, sizeof(update)), 0);
        }
        std::string probe;
        EXPECT_TRUE(WaitFor([&] { return (probe = probeAudio()).find(wanted[codec]) != std::string::npos; }, 30))
            << probe;
        const std::string raw = root.RootPath("/audio" + std::to_string(codec) + ".raw");
        RunCommand("timeout 30 ffmpeg -nostdin -v error -y -rtsp_transport tcp -i '" + url +
                       "' -map 0:a -t 2 -f s16le -ar 8000 -ac 1 '" + raw + "'",
                   nullptr);
        std::string bytes = root.ReadFile("/audio" + std::to_string(codec) + ".raw");
        std::vector<int16_t> pcm(bytes.size() / 2);
        memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
        ASSERT_GE(pcm.size(), 8000u);
        // The tone's two pitches stand far above others.
        double tone = PowerAt(pcm, 440), beep = PowerAt(pcm, 1000);
        double other = std::max(PowerAt(pcm, 660), PowerAt(pcm, 300));
        EXPECT_GT(tone, 50 * other);
        EXPECT_GT(beep, 50 * other);
    }
    // The two-way audio stand-in's tune has reached the loudspeaker.
    EXPECT_TRUE(WaitFor([&] { return root.ReadFile("/tmp/loudspeaker.wav").size() > 44 + 8000; }, 20));

    ASSERT_EQ(CChildSignal::Child(launcher, SIGTERM), 0);
    guard.pid = -1;
    EXPECT_EQ(WaitEnd(launcher, 30), 0);
    EXPECT_EQ(ProcessesIn(work), 0);
}
