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
#include "RtpTestUtil.h"
#include "RtspTestServer.h"
#include "VAdataHeader.h"
#include "VCAThr.h"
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
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <libxml/xpath.h>
#include <libxml/parser.h>
#include <chrono>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Lays out the camera's database at db (the defaults and sql) under the
// root; its RTSP port, or "" when the database cannot be made.
std::string LayOutCamera(CTestRoot& root, const std::string& db, const std::string& sql)
{
    root.MakeDirs("/usr/local/orvix/conf");
    std::string port;
    if (MakeTestDatabase(db, true, sql) != 0 ||
        RunCommand("sqlite3 '" + db + "' 'select RTSPPort from Network limit 1'", &port) != 0)
        return "";
    return port.substr(0, port.find('\n'));
}

// Starts a script of the checkout with bash, its output in a file; its
// process id, or -1.
pid_t StartScript(const std::string& path, const std::vector<std::string>& args, const std::string& output)
{
    std::string build = std::string("ORVIX_BUILD=") + ORVIX_BUILD_DIR;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(build.c_str()));
    env.push_back(nullptr);
    std::string script = std::string(ORVIX_SOURCE_DIR) + path;
    std::vector<char*> argv = {const_cast<char*>("bash"), const_cast<char*>(script.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Starts the launcher with its output in a file; its process id, or -1.
pid_t StartLauncher(const std::string& output)
{
    return StartScript("/sim/launch.sh", {}, output);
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

// The launcher started with its output in the root's "/launch.out", stopped
// when the test ends early (a test that stops it itself clears pid).
struct CLaunch : LauncherGuard {
    explicit CLaunch(const CTestRoot& r) : LauncherGuard{StartLauncher(r.RootPath("/launch.out"))}, root(r) {}
    std::string Output() const { return root.ReadFile("/launch.out"); }
    // Waits until the launcher prints the text, or gives up and ends; whether it printed it.
    // A sanitizer build of the camera may take minutes to start on a busy machine.
    bool Prints(const std::string& text, int seconds = 200)
    {
        WaitFor([&] { return Output().find(text) != std::string::npos || waitpid(pid, nullptr, WNOHANG) != 0; },
                seconds);
        return Output().find(text) != std::string::npos;
    }
    const CTestRoot& root;
};

std::string Probe(const std::string& url)
{
    std::string out;
    RunCommand("timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries "
               "stream=codec_name,width,height,r_frame_rate,sample_rate -of default=nw=1 '" + url + "'",
               &out);
    return out;
}

// The bit rate (kbit/s) of the stream's video as ffprobe reads it, at its
// frame rate: the mean size of its pictures from one second after the player
// joined to five. Taken per picture, since the stand-in's encoder skips
// pictures it cannot make in time on a busy machine, which no configured
// rate governs.
double VideoKbps(const std::string& url, int fps)
{
    std::string out;
    RunCommand("timeout 40 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries "
               "packet=pts_time,size -of csv=p=0 -read_intervals %+7 '" + url + "'",
               &out);
    double first = -1, bytes = 0;
    int pictures = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        double pts = 0;
        long size = 0;
        if (sscanf(line.c_str(), "%lf,%ld", &pts, &size) != 2) continue;
        if (first < 0) first = pts;
        if (pts >= first + 1 && pts < first + 5) {
            bytes += (double)size;
            ++pictures;
        }
    }
    return pictures ? bytes * 8 * fps / pictures / 1000 : 0;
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

// The RTSP port of the camera's database in its working directory; "" when unreadable.
std::string RtspPortOf(const std::string& work)
{
    std::string port;
    RunCommand("sqlite3 '" + work + "/vuzedi.db' 'select RTSPPort from Network limit 1'", &port);
    return port.substr(0, port.find('\n'));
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
    CLaunch launch(root);
    const pid_t launcher = launch.pid;
    auto output = [&] { return launch.Output(); };
    ASSERT_GT(launcher, 0);
    // Ready when the addresses are printed; a launcher that gave up ends.
    ASSERT_TRUE(launch.Prints(address)) << output();
    // The camera's uploaded font covers the scripts users type, where the
    // machine has such a font.
    const char kZenHei[] = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
    if (access(kZenHei, R_OK) == 0) {
        EXPECT_EQ(RunCommand(std::string("cmp -s ") + kZenHei + " '" + root.RootPath("/data/AddOns/1/ZQDisplay.ttf") + "'",
                             nullptr),
                  0);
    }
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

    // The stream carries audio once the audio encoder's first frame is in;
    // a player that comes before that is served the picture alone.
    std::string probe;
    WaitFor(
        [&] {
            probe = Probe(url);
            return probe.find("codec_name=h264") != std::string::npos &&
                   probe.find("codec_name=pcm_mulaw") != std::string::npos;
        },
        120);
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

    // The Motion JPEG stream, as RTP/JPEG receivers rebuild its pictures,
    // once its audio track is in: a new format ends the viewers of the old.
    WaitFor(
        [&] {
            probe = Probe(mjpegUrl);
            return probe.find("codec_name=mjpeg") != std::string::npos &&
                   probe.find("codec_name=pcm_mulaw") != std::string::npos;
        },
        120);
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
    const double kbps = VideoKbps(url, 10);
    EXPECT_NEAR(kbps, 256, 25.6);
    const double mjpegRate = CVideoProducer::MotionJpegRate(352, 240, 10, 51) / 1000.0;
    EXPECT_NEAR(VideoKbps(mjpegUrl, 10), mjpegRate, mjpegRate / 10);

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
    // The test picture's clock band starts halfway down.
    size_t clockArea = (size_t)(h / 2) * w * 3;
    size_t clockEnd = (size_t)(h * 3 / 4) * w * 3;
    EXPECT_FALSE(std::equal(a.begin() + clockArea, a.begin() + clockEnd, b.begin() + clockArea)) << "the clock did not move";

    // The web front end changes the frame size of encoder 0 and says so.
    ASSERT_EQ(RunSql(db, "update VideoEncoder set Resolution=0 where VideoEncoderID=0"), 0);
    MsgInt update = VideoEncoderUpdate(0);
    CDatagramPeer web;
    ASSERT_GT(web.SendTo(work + "/" + EP_CAMVIDEO, &update, sizeof(update)), 0);
    EXPECT_TRUE(WaitFor([&] { return (probe = Probe(url)).find("width=720\nheight=576") != std::string::npos; }, 30))
        << probe;

    ASSERT_EQ(CChildSignal::Child(launcher, SIGTERM), 0);
    // A second signal while the camera stops (Ctrl-C pressed twice) does
    // not cut the stop short.
    usleep(300000);
    CChildSignal::Child(launcher, SIGTERM);
    launch.pid = -1;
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

// Whether the folder is a mount point in this mount namespace.
bool Mounted(const std::string& point)
{
    std::string out;
    return RunCommand("mountpoint -q '" + point + "'", &out) == 0;
}

namespace {

// A camera under the root whose encoder 0 is small and quick (352x240, 10
// frames per second): 0, or -1.
int LayOutSmallCamera(CTestRoot& root)
{
    root.MakeDirs("/usr/local/orvix/conf");
    return MakeTestDatabase(root.RootPath("/usr/local/orvix/vuzedi.db"), true,
                            "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID=0;");
}

} // namespace

// The default Motion JPEG stream played for a minute: the codec core finds
// a place in the window for every picture, and the player gets every one,
// one interval after the other (unless the machine is too busy for the
// encoder, which then says it skipped some).
TEST(Launcher, SlaveStreamLosesNoPictureInAMinute)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    const std::string db = root.RootPath("/usr/local/orvix/vuzedi.db");
    const std::string port = LayOutCamera(root, db, "");
    ASSERT_FALSE(port.empty());
    const std::string url = "rtsp://" + Credentials(db) + "127.0.0.1:" + port + "/Slave-0";
    CLaunch launch(root);
    ASSERT_GT(launch.pid, 0);
    ASSERT_TRUE(launch.Prints("rtsp://127.0.0.1:" + port + "/Slave-0")) << launch.Output();
    std::string out;
    std::vector<double> pts;
    // A player the camera ends early comes back: in the camera's first
    // seconds the stream's format grows its audio track, which ends the
    // viewers of the stream without it.
    WaitFor(
        [&] {
            const int rc = RunCommand("timeout 150 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
                                      "-show_entries packet=pts_time -of csv=p=0 -read_intervals %+60 '" + url + "'",
                                      &out);
            pts.clear();
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && isdigit((unsigned char)line[0])) pts.push_back(atof(line.c_str()));
            return rc == 0 && pts.size() > 100u;
        },
        60);
    ASSERT_GT(pts.size(), 100u) << out;
    int gaps = 0;
    for (size_t i = 1; i < pts.size(); ++i) gaps += pts[i] - pts[i - 1] > 1.5 / 15;
    const std::string log = root.ReadFile("/var/log/orvix/Compressor.out");
    EXPECT_EQ(log.find("no place"), std::string::npos) << log;
    if (log.find("falls behind its frame rate") == std::string::npos) {
        EXPECT_GE(pts.size(), 899u);
        EXPECT_EQ(gaps, 0);
    }
}

TEST(Launcher, RecordsToTheCardAndSaysWhere)
{
    // A mount namespace of its own: a card image the launcher mounts stays in it.
    ORVIX_RUN_IN_NAMESPACE("-mni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    const std::string work = root.RootPath("/usr/local/orvix"), card = root.RootPath("/mnt/sdcard");
    const std::string image = root.RootPath("/dev/mmcblk0p1");
    root.MakeDirs("/usr/local/orvix/conf");
    ASSERT_EQ(MakeTestDatabase(work + "/vuzedi.db", true,
                               "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID=0;"),
              0);
    CLaunch launch(root);
    const pid_t launcher = launch.pid;
    auto output = [&] { return launch.Output(); };
    ASSERT_GT(launcher, 0);
    const std::string where = "Recordings: " + root.Root() + "/mnt/sdcard/ZQE_IPCAM/<day>/";
    ASSERT_TRUE(launch.Prints(where)) << output();
    // It says what the card is: a FAT image loop-mounted where it may, else a folder.
    const bool fat = output().find("Memory card: a 1024 MiB FAT image, " + image + ", loop-mounted at " + card) !=
                     std::string::npos;
    EXPECT_TRUE(fat || output().find("Memory card: the folder " + card + " (no FAT image: ") != std::string::npos)
        << output();

    // The file being written lies in the day's work folder and grows.
    std::string found;
    auto recording = [&] {
        std::string out;
        RunCommand("find '" + root.RootPath("/mnt/sdcard/ZQE_IPCAM") + "' -path '*/.rec/*.AVI' -size +8k", &out);
        // Only a path found counts, not what find says of a folder not made yet.
        found = out.rfind(root.Root(), 0) == 0 ? out.substr(0, out.find('\n')) : "";
        return !found.empty();
    };
    EXPECT_TRUE(WaitFor(recording, 60)) << output();
    EXPECT_NE(found.find("00O.AVI"), std::string::npos) << found;
    EXPECT_EQ(Mounted(card), fat);

    ASSERT_EQ(CChildSignal::Child(launcher, SIGTERM), 0);
    launch.pid = -1;
    EXPECT_EQ(WaitEnd(launcher, 30), 0);
    // No mount and no loop device outlive the camera.
    EXPECT_FALSE(Mounted(card));
    std::string loops;
    RunCommand("losetup -j '" + image + "'", &loops);
    EXPECT_EQ(loops, "");
    // The image's files are read through a read-only mount of the test's own.
    if (fat) {
        ASSERT_EQ(RunCommand("mount -o loop,ro '" + image + "' '" + card + "'", nullptr), 0);
    }
    // Archiver finished the file on its way out: it moved into the day folder,
    // and a player reads it: H.264 with the tone as 16-bit PCM.
    std::string out, probe;
    RunCommand("find '" + root.RootPath("/mnt/sdcard/ZQE_IPCAM") + "' -name '*00O.AVI' -not -path '*/.rec/*'", &out);
    EXPECT_FALSE(out.empty()) << output();
    if (!out.empty()) {
        RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,codec_tag_string,sample_rate,"
                   "nb_read_frames -of csv=p=0 '" + out.substr(0, out.find('\n')) + "'",
                   &probe);
        int frames = 0;
        EXPECT_EQ(sscanf(probe.c_str(), "h264,H264,%d", &frames), 1) << probe;
        EXPECT_GT(frames, 0) << probe;
        EXPECT_NE(probe.find("\npcm_s16le,[1][0][0][0],8000,"), std::string::npos) << probe;
    }
    if (fat) {
        EXPECT_EQ(RunCommand("umount '" + card + "'", nullptr), 0);
    }
}

// sim/sip/enable.sh turns plain SIP on in the database and says what it
// changed, refuses while the camera runs, and the launcher names the SIP
// port, the server and the registration status.
TEST(Launcher, SaysWhereTheSIPDeviceRegisters)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    ASSERT_EQ(LayOutSmallCamera(root), 0);
    const std::string enable = "bash '" + std::string(ORVIX_SOURCE_DIR) + "/sim/sip/enable.sh' ";
    std::string said;
    ASSERT_EQ(RunCommand(enable + "plain", &said), 0) << said;
    EXPECT_NE(said.find("SpecialFeature SIPGBTSupport: 0 -> 1"), std::string::npos) << said;
    EXPECT_NE(said.find("1, cam, 127.0.0.1, 5070, 5060"), std::string::npos) << said;
    EXPECT_NE(said.find("Network AnonymousEnable: 0 -> 1"), std::string::npos) << said;
    EXPECT_NE(said.find("Broadcaster refuses SIP calls unless AnonymousEnable is 1"), std::string::npos) << said;
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;

    CLaunch launch(root);
    const pid_t launcher = launch.pid;
    auto output = [&] { return launch.Output(); };
    ASSERT_GT(launcher, 0);
    // The SIP lines follow the stream addresses, which wait for Broadcaster;
    // the log service's lines on the same console may come between them.
    ASSERT_TRUE(launch.Prints("SIP: plain, port 5060, server 127.0.0.1:5070\n", 180)) << output();
    ASSERT_TRUE(launch.Prints("\n  registration status (" + root.Root() + "/tmp/SIP_Register_Status): ", 60))
        << output();
    EXPECT_NE(RunCommand(enable + "off", &said), 0);
    EXPECT_NE(said.find("stop it"), std::string::npos) << said;

    ASSERT_EQ(CChildSignal::Child(launcher, SIGTERM), 0);
    launch.pid = -1;
    EXPECT_EQ(WaitEnd(launcher, 30), 0);
    ASSERT_EQ(RunCommand(enable + "off", &said), 0) << said;
    EXPECT_NE(said.find("SpecialFeature SIPGBTSupport: 1 -> 0"), std::string::npos) << said;
    EXPECT_NE(said.find("SIP Enable: 1 -> 0"), std::string::npos) << said;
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
    // Makes the camera's database; false if it cannot.
    bool Prepare()
    {
        root.MakeDirs("/usr/local/orvix/conf");
        return MakeTestDatabase(work + "/vuzedi.db", true,
                                "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID in "
                                "(0, 1); update VideoEncoder set Enable=0 where VideoEncoderID=2;") == 0;
    }
    // Starts the launcher on the prepared camera; false if it does not start.
    bool Launch()
    {
        launcher = guard.pid = StartLauncher(root.RootPath("/launch.out"));
        return launcher > 0;
    }
    // Waits until the launcher says the camera runs; false if it does not.
    // The launcher itself waits up to 80 s for Compressor and Broadcaster,
    // more on a busy machine.
    bool Runs(int seconds = 200)
    {
        return WaitFor([&] { return Output().find("Ctrl-C stops the camera.") != std::string::npos; }, seconds);
    }
    // Starts the launcher and waits until it says it runs; false if it does not.
    bool Start() { return Prepare() && Launch() && Runs(); }
    // What the program wrote to its output file under the launcher.
    std::string ProgramOutput(const std::string& name) const { return root.ReadFile("/var/log/orvix/" + name + ".out"); }
    // Waits until the program's output file holds the text; whether it does.
    bool ProgramSays(const std::string& name, const std::string& text, int seconds = 60) const
    {
        return WaitFor([&] { return ProgramOutput(name).find(text) != std::string::npos; }, seconds);
    }
    // Waits until a player gets the main stream's H.264 (two minutes at most,
    // for a busy machine); what ffprobe last said.
    std::string ServesMainStream() const
    {
        const std::string url = "rtsp://" + Credentials(work + "/vuzedi.db") + "127.0.0.1:" + RtspPortOf(work) +
                                "/Master-0";
        std::string probe;
        WaitFor([&] { return (probe = Probe(url)).find("codec_name=h264") != std::string::npos; }, 120);
        return probe;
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
    // A pause longer than a busy machine can make the test take to claim
    // the number: the camera is stopped in it.
    ASSERT_EQ(setenv("ORVIX_RESTART_PAUSE_MS", "120000", 1), 0);
    ASSERT_EQ(setenv("ORVIX_RESTART_PAUSE_MAX_MS", "120000", 1), 0);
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

namespace {

// The RTSP port of the camera's database under the root; "" when unreadable.
std::string RtspPort(const CTestRoot& root)
{
    return RtspPortOf(root.RootPath("/usr/local/orvix"));
}

// How often the text occurs in out.
int Occurrences(const std::string& out, const std::string& text)
{
    int c = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++c;
    return c;
}

} // namespace

// A program that keeps ending is started again every time, never left
// ended: the pause before each start doubles up to the longest, and each
// end and each start is printed.
TEST(Launcher, StartsAnEndedProgramAgainAfterAGrowingPause)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    // Short pauses for the test, the same doubling as the camera's 2 s to 60 s.
    ASSERT_EQ(setenv("ORVIX_RESTART_PAUSE_MS", "250", 1), 0);
    ASSERT_EQ(setenv("ORVIX_RESTART_PAUSE_MAX_MS", "1000", 1), 0);
    // However slowly the test ends it again, the program never counts as steady.
    ASSERT_EQ(setenv("ORVIX_RESTART_STEADY_MS", "3600000", 1), 0);
    CRunningCamera cam;
    ASSERT_TRUE(cam.Start()) << cam.Output();
    const char* const pauses[] = {"0.25", "0.5", "1", "1", "1"};
    size_t from = 0;
    for (int n = 1; n <= 5; ++n) {
        const pid_t evt = cam.Evt();
        ASSERT_GT(evt, 0) << cam.Output();
        // A stand-in ended from outside, as a crashed service would end.
        ASSERT_EQ(CChildSignal::Descendant(evt, SIGKILL), 0);
        ASSERT_TRUE(WaitFor([&] { return Occurrences(cam.Output(), "\nEvt started again\n") == n; }, 60))
            << cam.Output();
        const std::string out = cam.Output();
        const size_t ended = out.find(std::string("Evt ended (status 137); starting it again in ") + pauses[n - 1] +
                                          " s (its output is in ",
                                      from);
        ASSERT_NE(ended, std::string::npos) << out;
        from = ended + 1;
    }
    EXPECT_EQ(cam.Output().find("not started again"), std::string::npos) << cam.Output();
    EXPECT_GT(cam.Evt(), 0) << cam.Output();
    // The reboot stand-in is in place for the services.
    EXPECT_EQ(access(cam.root.RootPath("/bin/reboot").c_str(), X_OK), 0);
    EXPECT_EQ(cam.Stop(), 0);
}

// Broadcaster ended while another process holds the database for long is
// started again, waits for the database instead of ending again, and
// serves once the lock ends: the camera's streams come back by themselves.
TEST(Launcher, ABroadcasterEndedDuringALongDatabaseLockServesOnceItEnds)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CRunningCamera cam;
    ASSERT_TRUE(cam.Start()) << cam.Output();
    const pid_t broadcaster = atoi(cam.root.ReadFile("/tmp/Broadcaster.pid").c_str());
    ASSERT_GT(broadcaster, 0);
    CLockHolder lock(CLockHolder::UNTIL_RELEASED, cam.work + "/vuzedi.db");
    ASSERT_TRUE(lock.Held());
    ASSERT_EQ(CChildSignal::Descendant(broadcaster, SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return cam.Output().find("\nBroadcaster started again\n") != std::string::npos; }, 60))
        << cam.Output();
    ASSERT_TRUE(cam.ProgramSays("Broadcaster", "Broadcaster: waiting for the database vuzedi.db"))
        << cam.ProgramOutput("Broadcaster");
    lock.Release();
    const std::string probe = cam.ServesMainStream();
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe << cam.Output();
    EXPECT_EQ(cam.Output().find("not started again"), std::string::npos) << cam.Output();
    EXPECT_EQ(cam.Stop(), 0);
}

// A camera started while another process holds the database for long waits
// for it, says so, and runs and serves once the lock ends.
TEST(Launcher, ACameraStartedDuringALongDatabaseLockServesOnceItEnds)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CRunningCamera cam;
    ASSERT_TRUE(cam.Prepare());
    CLockHolder lock(CLockHolder::UNTIL_RELEASED, cam.work + "/vuzedi.db");
    ASSERT_TRUE(lock.Held());
    ASSERT_TRUE(cam.Launch());
    ASSERT_TRUE(WaitFor(
        [&] {
            return cam.Output().find("launch: Compressor waits for the database, which another process holds: the "
                                     "camera starts once it can be read\n") != std::string::npos;
        },
        120))
        << cam.Output();
    EXPECT_TRUE(cam.ProgramSays("Compressor", "Compressor: waiting for the database vuzedi.db"));
    lock.Release();
    ASSERT_TRUE(cam.Runs(180)) << cam.Output();
    const std::string probe = cam.ServesMainStream();
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe << cam.Output();
    EXPECT_EQ(cam.Output().find(" ended ("), std::string::npos) << cam.Output();
    EXPECT_EQ(cam.Stop(), 0);
}

// A second camera where one runs (another checkout, or the same one again)
// would share its port, its shared memory and its codec window: the
// launcher refuses before it lays anything out and names the camera that
// runs, which goes on serving; once that one stopped, the other starts.
TEST(Launcher, RefusesASecondCameraAndSaysWhichRuns)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CRunningCamera first;
    ASSERT_TRUE(first.Start()) << first.Output();
    const int port = atoi(RtspPort(first.root).c_str());
    const std::string which = "launch: another camera runs on this machine, under " + first.root.Root() +
                              " (launcher pid " + std::to_string(first.launcher) + ")";
    CTestRoot other;
    for (const std::string& root : {other.Root(), first.root.Root()}) {
        SCOPED_TRACE(root);
        setenv("ORVIX_ROOT", root.c_str(), 1);
        const pid_t second = StartLauncher(other.RootPath("/second.out"));
        ASSERT_GT(second, 0);
        EXPECT_EQ(WaitEnd(second, 60), 1);
        const std::string said = other.ReadFile("/second.out");
        EXPECT_NE(said.find(which), std::string::npos) << said;
        EXPECT_EQ(said.find("rtsp://"), std::string::npos) << said;
    }
    setenv("ORVIX_ROOT", other.Root().c_str(), 1);
    EXPECT_NE(access(other.RootPath("/usr/local/orvix/vuzedi.db").c_str(), F_OK), 0);
    EXPECT_EQ(RtspOptions(port).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(first.Stop(), 0);

    ASSERT_EQ(LayOutSmallCamera(other), 0);
    CLaunch launch(other);
    ASSERT_GT(launch.pid, 0);
    EXPECT_TRUE(launch.Prints("rtsp://127.0.0.1:" + RtspPort(other) + "/Master-0")) << launch.Output();
    ASSERT_EQ(CChildSignal::Child(launch.pid, SIGTERM), 0);
    EXPECT_EQ(WaitEnd(launch.pid, 60), 0);
    launch.pid = -1;
}

// Another program holds the camera's RTSP port and answers there as a
// server does: the launcher prints no address of a stream its own
// Broadcaster does not serve, and says why.
TEST(Launcher, PrintsNoAddressesWhileAnotherProgramHoldsThePort)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    ASSERT_EQ(LayOutSmallCamera(root), 0);
    const std::string port = RtspPort(root);
    CTestLoop loop;
    RTSPServer* holder = RTSPServer::createNew(loop.Env(), NetPort((uint16_t)atoi(port.c_str())), nullptr, 45);
    ASSERT_NE(holder, nullptr);
    CLaunch launch(root);
    ASSERT_GT(launch.pid, 0);
    // The holder answers while the launcher starts the camera.
    EXPECT_TRUE(loop.RunUntil(
        [&] {
            return launch.Output().find("Ctrl-C stops the camera.") != std::string::npos ||
                   waitpid(launch.pid, nullptr, WNOHANG) != 0;
        },
        180000))
        << launch.Output();
    const std::string said = launch.Output();
    EXPECT_NE(said.find("launch: port " + port + " is held by another program, not this camera's Broadcaster"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("rtsp://127.0.0.1:" + port + "/"), std::string::npos) << said;
    Medium::CloseMedium(holder);
    ASSERT_EQ(CChildSignal::Child(launch.pid, SIGTERM), 0);
    EXPECT_EQ(WaitEnd(launch.pid, 60), 0);
    launch.pid = -1;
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
    const std::string port = LayOutCamera(root, db,
                                    "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID=0; "
                                    "update VideoEncoder set Enable=0 where VideoEncoderID in (1, 2);");
    ASSERT_FALSE(port.empty());
    const std::string url = "rtsp://" + Credentials(db) + "127.0.0.1:" + port + "/Master-0";
    CLaunch launch(root);
    const pid_t launcher = launch.pid;
    auto output = [&] { return launch.Output(); };
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(launch.Prints("/Master-0")) << output();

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
    launch.pid = -1;
    EXPECT_EQ(WaitEnd(launcher, 30), 0);
    EXPECT_EQ(ProcessesIn(work), 0);
}

namespace {

// The mean of the R, G and B bytes of a rectangle of an RGB picture of the
// given width; -1 when the picture is smaller.
double Mean(const std::vector<uint8_t>& rgb, int width, int x0, int y0, int x1, int y1)
{
    double sum = 0;
    long n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = ((size_t)y * width + x) * 3 + c;
                if (i >= rgb.size()) return -1;
                sum += rgb[i];
                ++n;
            }
    return n ? sum / n : -1;
}

} // namespace

// What a viewer sees of the image settings: a privacy zone stored as
// "PMZone" and applied with message 5001 blacks out its rectangle in the
// H.264 and the Motion JPEG stream, "0" clears it, the exposure level
// brightens the picture, and MIRROR with message 1/2006 mirrors it.
TEST(Launcher, PrivacyZoneExposureAndMirrorShowInTheStreams)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    const std::string work = root.RootPath("/usr/local/orvix");
    const std::string db = work + "/vuzedi.db";
    const std::string port = LayOutCamera(root, db,
                                    "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID in "
                                    "(0, 1); update VideoEncoder set Enable=0 where VideoEncoderID=2;");
    ASSERT_FALSE(port.empty());
    const std::string address = "rtsp://127.0.0.1:" + port + "/Master-0";
    const std::string h264 = "rtsp://" + Credentials(db) + "127.0.0.1:" + port + "/Master-0";
    const std::string mjpeg = "rtsp://" + Credentials(db) + "127.0.0.1:" + port + "/Slave-0";
    auto sql = [&](const std::string& s) { return RunSql(db, s); };
    auto send = [&](const std::string& args) {
        return RunCommand("cd '" + work + "' && " + ORVIX_BUILD_DIR + "/sim/message-sender " + args, nullptr);
    };

    CLaunch launch(root);
    const pid_t launcher = launch.pid;
    auto output = [&] { return launch.Output(); };
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(launch.Prints(address)) << output();
    const int w = 352, h = 240;
    std::vector<uint8_t> before;
    WaitFor([&] { return (before = Grab(h264, root, "/before.rgb")).size() == (size_t)w * h * 3; }, 30);
    ASSERT_EQ(before.size(), (size_t)w * h * 3);

    // The right half of the upper picture (the clock band stays out).
    ASSERT_EQ(sql("update QuendaWebOSD set value='1&4&176&0&176&120&352&120&352&0' where key='PMZone'"), 0);
    ASSERT_EQ(send("CNV 5001 PMZone"), 0);
    for (const std::string& url : {h264, mjpeg}) {
        std::vector<uint8_t> masked;
        WaitFor([&] { return Mean(masked = Grab(url, root, "/masked.rgb"), w, 190, 10, 340, 110) < 30; }, 20);
        EXPECT_LT(Mean(masked, w, 190, 10, 340, 110), 30) << url;
        EXPECT_GT(Mean(masked, w, 10, 10, 160, 50), 60) << url;
    }
    ASSERT_EQ(sql("update QuendaWebOSD set value='0' where key='PMZone'"), 0);
    ASSERT_EQ(send("CNV 5001 PMZone"), 0);
    std::vector<uint8_t> cleared;
    WaitFor([&] { return Mean(cleared = Grab(h264, root, "/cleared.rgb"), w, 190, 10, 340, 50) > 60; }, 20);
    EXPECT_GT(Mean(cleared, w, 190, 10, 340, 50), 60);

    // Exposure level 100 of 100: brighter everywhere.
    const double plain = Mean(before, w, 0, 0, w, h / 3);
    ASSERT_EQ(sql("update QuendaWebOSD set value='100' where key='EXPOSURECONTROL'"), 0);
    ASSERT_EQ(send("CNV 5001 EXPOSURECONTROL:100"), 0);
    std::vector<uint8_t> bright;
    WaitFor([&] { return Mean(bright = Grab(h264, root, "/bright.rgb"), w, 0, 0, w, h / 3) > plain + 20; }, 20);
    EXPECT_GT(Mean(bright, w, 0, 0, w, h / 3), plain + 20);
    ASSERT_EQ(sql("update QuendaWebOSD set value='50' where key='EXPOSURECONTROL'"), 0);
    ASSERT_EQ(send("CNV 5001 EXPOSURECONTROL:50"), 0);

    // Mirrored: the bars change sides.
    ASSERT_EQ(sql("update QuendaWebOSD set value='ON' where key='MIRROR'"), 0);
    ASSERT_EQ(send("CNV 1 2006"), 0);
    auto mirrored = [&](const std::vector<uint8_t>& p) {
        for (int x : {8, 60, 120}) {
            if (std::fabs(Mean(p, w, w - 1 - x - 4, 20, w - 1 - x + 4, 40) - Mean(before, w, x - 4, 20, x + 4, 40)) > 25)
                return false;
        }
        return true;
    };
    std::vector<uint8_t> flipped;
    WaitFor([&] { return mirrored(flipped = Grab(h264, root, "/mirror.rgb")); }, 20);
    EXPECT_TRUE(mirrored(flipped));
    EXPECT_FALSE(mirrored(before));
}

namespace {

// The value of the State item of the document's motion alarm: "true",
// "false", or "" when the document is not well-formed or has none.
std::string MotionState(const std::string& document)
{
    xmlDocPtr xml = xmlReadMemory(document.data(), (int)document.size(), "meta.xml", nullptr, XML_PARSE_NONET);
    if (!xml) return "";
    std::string state;
    xmlXPathContextPtr ctx = xmlXPathNewContext(xml);
    xmlXPathObjectPtr found = ctx ? xmlXPathEvalExpression(
                                        BAD_CAST "//*[local-name()='NotificationMessage'][*[local-name()='Topic']="
                                                 "'tns1:VideoSource/MotionAlarm']//*[local-name()='SimpleItem']"
                                                 "[@Name='State']/@Value",
                                        ctx)
                                  : nullptr;
    if (found && found->nodesetval && found->nodesetval->nodeNr == 1) {
        xmlChar* value = xmlNodeGetContent(found->nodesetval->nodeTab[0]);
        state = value ? (const char*)value : "";
        xmlFree(value);
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(xml);
    return state;
}

} // namespace

// The default analytics settings: the metadata track of the main stream
// reports motion while the test picture's box crosses the motion window and
// none while it is elsewhere; the analytics data track carries the box at its
// height in the 320x192 result space while it is in the intrusion zone.
TEST(Launcher, MetadataReportsMotionWhileTheBoxCrossesTheWindow)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    ASSERT_EQ(RunCommand("ip addr add 192.0.2.10/24 dev eth0", nullptr), 0);
    CTestRoot root;
    const std::string work = root.RootPath("/usr/local/orvix");
    const std::string db = work + "/vuzedi.db";
    const std::string port = LayOutCamera(root, db,
                                    "update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID in "
                                    "(0, 1); update VideoEncoder set Enable=0 where VideoEncoderID=2; "
                                    "update Network set ONVIFMetadataStreaming=1, AnonymousEnable=1;");
    ASSERT_FALSE(port.empty());
    const std::string address = "rtsp://127.0.0.1:" + port + "/Master-0";
    CLaunch launch(root);
    const pid_t launcher = launch.pid;
    auto output = [&] { return launch.Output(); };
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(launch.Prints(address)) << output();

    // The viewer plays the metadata track (and the data track when the SDP
    // has one). A stream whose format changes while it plays (its audio
    // comes after the picture on a slow machine) ends its viewers, and the
    // viewer comes back as a player does, a few times at most.
    CTestLoop loop;
    std::unique_ptr<CRawRtspClient> c;
    bool data = false;
    auto play = [&] {
        c.reset(new CRawRtspClient("127.0.0.1", (uint16_t)atoi(port.c_str())));
        const std::string sdp = c->Request(loop, "DESCRIBE " + address + "?x&om RTSP/1.0\r\nCSeq: 1\r\n\r\n", 20000);
        EXPECT_EQ(sdp.rfind("RTSP/1.0 200", 0), 0u) << "[" << sdp << "]";
        // SETUP of the tracks of a media type, each on its own channel pair; false when the SDP has none.
        std::string session;
        int cseq = 2;
        auto setup = [&](const std::string& type, int channel) {
            const size_t media = sdp.find(type);
            const size_t control = media == std::string::npos ? media : sdp.find("a=control:", media);
            if (control == std::string::npos) return false;
            const std::string track = sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
            std::string answer = c->Request(loop, "SETUP " + address + "/" + track + " RTSP/1.0\r\nCSeq: " +
                                                      std::to_string(cseq++) + "\r\n" +
                                                      (session.empty() ? "" : "Session: " + session + "\r\n") +
                                                      "Transport: RTP/AVP/TCP;unicast;interleaved=" +
                                                      std::to_string(channel) + "-" + std::to_string(channel + 1) +
                                                      "\r\n\r\n");
            EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
            session = HeaderValue(answer, "Session").substr(0, HeaderValue(answer, "Session").find(';'));
            return true;
        };
        if (!setup("vnd.onvif.metadata/90000", 0)) {
            ADD_FAILURE() << sdp;
            return false;
        }
        // The data track comes with the data sub-stream that Compressor describes to the stream service.
        data = setup("VAdata/", 2);
        std::string answer = c->Request(loop, "PLAY " + address + "/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                                                  "\r\nSession: " + session + "\r\n\r\n");
        EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
        return answer.rfind("RTSP/1.0 200", 0) == 0;
    };
    ASSERT_TRUE(play());

    std::string stream, document, states;
    bool moving = false, still = false, boxInZone = false;
    int comebacks = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!(moving && still && (boxInZone || !data)) && std::chrono::steady_clock::now() < deadline) {
        loop.RunFor(50);
        if (!ReceiveAvailable(c->Fd(), stream)) {
            ASSERT_LT(comebacks++, 3) << states;
            stream.clear();
            document.clear();
            ASSERT_TRUE(play());
            continue;
        }
        std::vector<CInterleavedItem> items;
        ASSERT_TRUE(TakeInterleavedItems(stream, items));
        for (const CInterleavedItem& item : items) {
            if (!item.isFrame) continue;
            CRtpPacket p = ParseRtp(CBytes(item.bytes.begin(), item.bytes.end()));
            ASSERT_TRUE(p.valid);
            if (item.channel == 2 && p.payload.size() >= VADATA_FULL_LENGTH) {
                VAdataHeader h;
                memcpy(&h, p.payload.data(), sizeof(h));
                VAdataAnalytics a;
                memcpy(&a, p.payload.data() + sizeof(h), sizeof(a));
                SVAResultRecord r;
                memcpy(&r, &a.result, sizeof(r));
                // The intrusion bit, and the box 90..149 of the 360-line engine frame at y 48.
                if (h.magic == VADATA_MAGIC && h.analytics == 3 && (a.statusHigh & 1) && r.objects == 1)
                    boxInZone = r.entry[0].y == 48 && r.entry[0].height >= 30 && r.entry[0].height <= 33;
            }
            if (item.channel != 0) continue;
            document.append(p.payload.begin(), p.payload.end());
            if (!p.marker) continue;
            const std::string state = MotionState(document);
            ASSERT_FALSE(state.empty()) << document;
            moving = moving || state == "true";
            still = still || (moving && state == "false");
            states += state[0];
            document.clear();
        }
    }
    EXPECT_TRUE(moving) << states;
    EXPECT_TRUE(still) << states;
    EXPECT_TRUE(boxInZone || !data);

    // The event service's stand-in recorded motion events of window 0, at
    // most one in each second of their own time.
    std::istringstream events(root.ReadFile("/var/log/orvix/Evt.log"));
    std::set<long> seconds;
    int motionEvents = 0;
    for (std::string line; std::getline(events, line);) {
        const size_t at = line.find(" Enc id=6000 flag=0 len=20 data=");
        if (at == std::string::npos) continue;
        const std::string hex = line.substr(at + 32);
        ASSERT_GE(hex.size(), 20u) << line;
        auto le = [&](size_t from, int bytes) {
            long v = 0;
            for (int b = bytes - 1; b >= 0; --b) v = v << 8 | std::stol(hex.substr(from + 2 * b, 2), nullptr, 16);
            return v;
        };
        const long code = le(16, 2);
        if (code == 0) continue;
        EXPECT_EQ(code, 1) << line;
        ++motionEvents;
        seconds.insert(le(0, 4));
    }
    EXPECT_GE(motionEvents, 1);
    EXPECT_EQ((size_t)motionEvents, seconds.size()) << "one motion event a second at most";

    ASSERT_EQ(CChildSignal::Child(launcher, SIGTERM), 0);
    launch.pid = -1;
    EXPECT_EQ(WaitEnd(launcher, 30), 0);
}

// After sim/sip/enable.sh gbt the launcher names the device, its port and
// its platform; sim/sip/peer.sh gbt, started first, registers the camera,
// asks its catalog and calls the channel listed there, and the program
// stream it receives carries the offered SSRC and reads as H.264.
TEST(Launcher, PlaysTheGBTPlatformAfterEnableGbt)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CTestRoot root;
    const std::string work = root.RootPath("/usr/local/orvix");
    root.MakeDirs("/usr/local/orvix/conf");
    ASSERT_EQ(MakeTestDatabase(work + "/vuzedi.db", true, ""), 0);
    std::string out;
    ASSERT_EQ(RunCommand("bash '" ORVIX_SOURCE_DIR "/sim/sip/enable.sh' gbt", &out), 0) << out;
    // The platform first: the camera registers once at start and refreshes late.
    pid_t peer = StartScript("/sim/sip/peer.sh", {"gbt"}, root.RootPath("/peer.out"));
    ASSERT_GT(peer, 0);
    LauncherGuard peerGuard{peer};
    CLaunch launch(root);
    const pid_t launcher = launch.pid;
    auto output = [&] { return launch.Output(); };
    ASSERT_GT(launcher, 0);
    // The log service's lines on the same console may come between the two.
    ASSERT_TRUE(launch.Prints("SIP: GB/T 28181, device 34020000001320000001, port 5060, platform 127.0.0.2:5060\n", 180))
        << output();
    ASSERT_TRUE(launch.Prints("\n  status file " + root.Root() + "/tmp/SIP_Register_Status: ", 60)) << output();

    auto said = [&](const std::string& text) { return root.ReadFile("/peer.out").find(text) != std::string::npos; };
    EXPECT_TRUE(WaitFor([&] { return said("camera 34020000001320000001 registered"); }, 60)) << root.ReadFile("/peer.out");
    // The platform calls the channel the catalog lists, and the call's RTP
    // carries the SSRC of its offer.
    const std::string channel = "34020000001310000001";
    EXPECT_TRUE(WaitFor([&] { return said("platform: the catalog lists channel " + channel + " \"Camera 1\", status ON"); },
                        60))
        << root.ReadFile("/peer.out");
    EXPECT_TRUE(WaitFor([&] { return said("platform: calling " + channel + " "); }, 60)) << root.ReadFile("/peer.out");
    EXPECT_TRUE(WaitFor([&] { return said("a=rtpmap:96 PS/90000"); }, 60)) << root.ReadFile("/peer.out");
    EXPECT_TRUE(WaitFor([&] { return said("platform: the call's RTP carries SSRC 100000001, the offer's (y=0100000001)"); },
                        60))
        << root.ReadFile("/peer.out");
    const std::string ps = root.RootPath("/tmp/gbt_call.ps");
    std::string probe;
    WaitFor([&] {
        RunCommand("ffprobe -v error -f mpeg -show_entries stream=codec_name -of default=nw=1 '" + ps + "'", &probe);
        return probe.find("codec_name=h264") != std::string::npos;
    }, 30);
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_EQ(root.ReadFile("/tmp/SIP_Register_Status"), "OK");
}

namespace {

// A process's state letter from /proc (R, S, Z, ...); 0 once it is gone.
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(") ") == std::string::npos) return 0;
    return line[line.rfind(") ") + 2];
}

// The mode bits of a socket file; -1 when there is none.
int SocketMode(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    return (int)(st.st_mode & 07777);
}

} // namespace

// Every service's endpoints and the shared segments are the camera user's
// alone, and a program that stops by itself removes the sockets it bound
// (the launcher is held meanwhile, so it neither restarts the program nor
// clears the folder).
TEST(Launcher, EndpointsAreTheCamerasAloneAndGoWithTheirProgram)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    CRunningCamera cam;
    ASSERT_TRUE(cam.Start()) << cam.Output();
    struct Program {
        std::string name;
        std::vector<std::string> endpoints;
    };
    const std::vector<Program> programs = {
        {"/Broadcaster", {"Str"}},
        {"/Compressor", {"Enc", "CNV", "EVA", "EAu", "EAO", "EAS"}},
        {"/Archiver", {"Rec", "Rth"}},
        {"/Turret", {"PTZ"}},
    };
    for (const Program& p : programs)
        for (const std::string& ep : p.endpoints)
            EXPECT_TRUE(WaitFor([&] { return SocketMode(cam.work + "/" + ep) == 0600; }, 60))
                << ep << " mode " << std::oct << SocketMode(cam.work + "/" + ep);
    for (int key : {0x4000, 0x4001}) {
        int id = shmget(key, 0, 0);
        struct shmid_ds ds;
        ASSERT_TRUE(id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) << std::hex << key;
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << std::hex << key;
    }

    for (const Program& p : programs) {
        const pid_t pid = FindProcess(cam.work, p.name, "");
        ASSERT_GT(pid, 0) << p.name;
        ASSERT_EQ(CChildSignal::Child(cam.launcher, SIGSTOP), 0);
        ASSERT_EQ(CChildSignal::Descendant(pid, SIGTERM), 0);
        EXPECT_TRUE(WaitFor([&] { char s = ProcessState(pid); return s == 0 || s == 'Z'; }, 60)) << p.name;
        for (const std::string& ep : p.endpoints)
            EXPECT_EQ(SocketMode(cam.work + "/" + ep), -1) << p.name << " left " << ep;
        ASSERT_EQ(CChildSignal::Child(cam.launcher, SIGCONT), 0);
    }
    EXPECT_EQ(cam.Stop(), 0);
}
