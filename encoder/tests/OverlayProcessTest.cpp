// The on-screen text end to end: the real Compressor (hosting the codec
// stand-in) and Broadcaster in a camera root of the test's own, ffmpeg
// pulling each stream over RTSP, the pictures compared with the planes the
// stand-in laid over them, tesseract reading the title, the clock running,
// a new title sent as the web front end sends it, and the full-screen
// message of the camera module's warm-up and its end. Runs in network and
// IPC namespaces of its own (the RTSP port and the fixed shared-memory keys).
#include "ChildSignal.h"
#include "CodecTestSupport.h"
#include "DatagramPeer.h"
#include "MonoClock.h"
#include "RtspProbe.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// What the stand-in shows of one plane (see COsdPlanes).
struct ShownPlane {
    int x = 0, y = 0, width = 0, height = 0, stride = 0;
    uint8_t colour[8] = {};
    std::string bits;
    int Pixel(int px, int py) const { return ((uint8_t)bits[py * stride + px / 4] >> ((px & 3) * 2)) & 3; }
};

bool ReadShown(const CTestRoot& root, const std::string& name, ShownPlane* p)
{
    std::string data = root.ReadFile("/tmp/" + name);
    if (data.size() < 24 || data.compare(0, 4, "OSD1") != 0) return false;
    uint16_t dims[4];
    uint32_t stride;
    memcpy(dims, data.data() + 4, sizeof(dims));
    memcpy(&stride, data.data() + 12, 4);
    memcpy(p->colour, data.data() + 16, 8);
    p->x = dims[0];
    p->y = dims[1];
    p->width = dims[2];
    p->height = dims[3];
    p->stride = (int)stride;
    p->bits = data.substr(24);
    return p->stride > 0 && p->bits.size() == (size_t)p->stride * p->height;
}

// The shown-plane files of one plane number, one per encoder instance.
std::vector<std::string> ShownFiles(const CTestRoot& root, int plane)
{
    std::vector<std::string> names;
    DIR* d = opendir(root.RootPath("/tmp").c_str());
    if (!d) return names;
    const std::string suffix = "-" + std::to_string(plane);
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, 13, "ne3codec-osd-") == 0 && n.size() > suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> luma;
    int At(int x, int y) const { return luma[(size_t)y * width + x]; }
};

// How well the picture's luma follows the plane's text pixels over the
// plane's text box: the correlation of luma with "is a glyph pixel".
double Correlation(const Picture& pic, const ShownPlane& p)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int py = 0; py < p.height && p.y + py < pic.height; ++py)
        for (int px = 0; px < p.width && px < p.stride * 4 && p.x + px < pic.width; ++px) {
            const int v = p.Pixel(px, py);
            if (v != 1 && v != 2) continue;
            const double a = v == 1 ? 1 : 0, b = pic.At(p.x + px, p.y + py);
            n += 1;
            sx += a;
            sy += b;
            sxx += a * a;
            syy += b * b;
            sxy += a * b;
        }
    if (n < 2) return 0;
    const double cov = sxy / n - sx / n * sy / n, vx = sxx / n - sx / n * sx / n, vy = syy / n - sy / n * sy / n;
    return vx > 0 && vy > 0 ? cov / std::sqrt(vx * vy) : 0;
}

// Luma of a region, inverted (dark text on light, as tesseract reads best)
// and doubled in size, as a PGM file.
void WriteRegion(const Picture& pic, const ShownPlane& p, const std::string& path)
{
    const int w = std::min(p.width, pic.width - p.x), h = std::min(p.height, pic.height - p.y);
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << 2 * w + 40 << " " << 2 * h + 40 << "\n255\n";
    for (int y = -20; y < 2 * h + 20; ++y)
        for (int x = -20; x < 2 * w + 20; ++x) {
            const bool inside = x >= 0 && y >= 0 && x < 2 * w && y < 2 * h;
            out.put((char)(inside ? 255 - pic.At(p.x + x / 2, p.y + y / 2) : 255));
        }
}

std::string Upper(std::string s)
{
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

bool WaitFor(const std::function<bool()>& done, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        usleep(100000);
    }
    return done();
}

pid_t Spawn(const char* path, const char* name, const std::string& output)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execl(path, name, (char*)nullptr);
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    if (pid <= 0) return;
    CChildSignal::Child(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(100000);
    }
    CChildSignal::Child(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The camera: its root, database, font, sibling peers and both services.
struct OverlayCamera {
    CTestRoot root;
    std::unique_ptr<CDatagramPeer> log, mai, web, evt, ptz, eva;
    pid_t compressor = -1, broadcaster = -1;

    explicit OverlayCamera(const std::string& sql)
    {
        for (const char* d : {"/usr/local/orvix/conf", "/root", "/tmp", "/data/AddOns/1"}) root.MakeDirs(d);
        MakeTestDatabase("vuzedi.db", true, sql);
        MakeTestDatabase(root.RootPath("/usr/local/orvix/conf/default.db"), true);
        std::ifstream in(kDejaVu, std::ios::binary);
        root.WriteFile("/data/AddOns/1/ZQDisplay.ttf",
                       std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        log.reset(new CDatagramPeer(EP_LOG));
        mai.reset(new CDatagramPeer(EP_MAIN));
        web.reset(new CDatagramPeer(EP_WEB));
        evt.reset(new CDatagramPeer(EP_EVENT));
        ptz.reset(new CDatagramPeer(EP_PTZ));
        eva.reset(new CDatagramPeer(EP_ANALYTICS));
    }
    ~OverlayCamera()
    {
        Stop(broadcaster);
        Stop(compressor);
    }
    bool Start()
    {
        compressor = Spawn(COMPRESSOR_PATH, "Compressor", root.Dir() + "/compressor.out");
        if (!WaitFor([&] { return access((root.Dir() + "/CNV").c_str(), F_OK) == 0; }, 60)) return false;
        broadcaster = Spawn(BROADCASTER_PATH, "Broadcaster", root.Dir() + "/broadcaster.out");
        return WaitFor([] { return !RtspOptions(8554).empty(); }, 60);
    }
    // One decoded picture of a stream of the default settings.
    Picture Grab(const std::string& stream)
    {
        static const std::map<std::string, std::pair<int, int>> kSizes = {
            {"Master-0", {1280, 720}}, {"Slave-0", {720, 576}}, {"Third-0", {352, 240}}};
        Picture pic;
        pic.width = kSizes.at(stream).first;
        pic.height = kSizes.at(stream).second;
        const std::string file = root.Dir() + "/" + stream + ".gray";
        // A stream the service has not described yet is refused: try again
        // until it is, which on a busy machine can take minutes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (std::chrono::steady_clock::now() < deadline) {
            unlink(file.c_str());
            RunCommand("timeout 30 ffmpeg -nostdin -v error -y -rtsp_transport tcp -i rtsp://admin:admin@127.0.0.1:8554/" +
                           stream + " -frames:v 1 -f rawvideo -pix_fmt gray '" + file + "'",
                       nullptr);
            std::ifstream in(file, std::ios::binary);
            pic.luma.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (pic.luma.size() == (size_t)pic.width * pic.height) return pic;
            sleep(1);
        }
        pic.width = pic.height = 0;
        return pic;
    }
    // A picture of a stream and its title plane; false without either.
    bool GrabWithTitle(const std::string& stream, Picture* pic, ShownPlane* title, double* score)
    {
        *pic = Grab(stream);
        return pic->width > 0 && Match(*pic, 1, title, score);
    }
    // The plane file of a stream's encoder: the one its picture follows best.
    bool Match(const Picture& pic, int plane, ShownPlane* best, double* score)
    {
        *score = -1;
        for (const std::string& name : ShownFiles(root, plane)) {
            ShownPlane p;
            if (!ReadShown(root, name, &p) || p.x >= pic.width || p.y >= pic.height) continue;
            double c = Correlation(pic, p);
            if (c > *score) {
                *score = c;
                *best = p;
            }
        }
        return *score > -1;
    }
    std::string Read(const Picture& pic, const ShownPlane& p, const std::string& name)
    {
        const std::string path = root.Dir() + "/" + name + ".pgm";
        WriteRegion(pic, p, path);
        std::string text;
        // One thread: the services keep the other cores busy.
        RunCommand("OMP_THREAD_LIMIT=1 tesseract '" + path + "' stdout --psm 7 2>/dev/null", &text);
        return Upper(text);
    }
    // Reads a stream's title until it says what is expected (a new viewer
    // may first get a picture from before the change); what it read last.
    std::string ReadTitle(const std::string& stream, const std::string& expected, const std::string& name)
    {
        std::string text;
        for (int attempt = 0; attempt < 4; ++attempt) {
            Picture pic = Grab(stream);
            ShownPlane title;
            double score;
            if (pic.width && Match(pic, 1, &title, &score)) {
                text = Read(pic, title, name);
                if (text.find(expected) != std::string::npos) break;
            }
            sleep(1);
        }
        return text;
    }
    int Send(const std::string& args)
    {
        return RunCommand("cd '" + root.Dir() + "' && " + MESSAGE_SENDER_PATH + " " + args, nullptr);
    }
    std::string Query(const std::string& sql)
    {
        std::string out;
        RunCommand("sqlite3 '" + root.Dir() + "/vuzedi.db' \"" + sql + "\"", &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
};

bool Tools(std::string* missing)
{
    for (const char* t : {"ffmpeg", "ffprobe", "tesseract", "sqlite3"})
        if (RunCommand(std::string("command -v ") + t, nullptr) != 0) {
            *missing = std::string(t) + " is needed (./test.sh installs it)";
            return false;
        }
    return true;
}

TEST(OverlayProcess, EveryStreamCarriesTheTitleAndClockAndFollowsRequests)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    std::string missing;
    if (!Tools(&missing)) GTEST_SKIP() << missing;
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    OverlayCamera cam("update VQIOverlay set UserTitle='CAMERA 42', EnableUserTitle=1, EnableDateTime=1, "
                      "UserTextFontColor=33554431, UserTextFontSize=3, TextMode=0");
    if (!cam.Start()) {
        std::ifstream out(cam.root.Dir() + "/compressor.out");
        FAIL() << "the services did not come up:\n" << std::string(std::istreambuf_iterator<char>(out), {});
    }
    ASSERT_TRUE(WaitFor([&] { return ShownFiles(cam.root, 1).size() == 3 && ShownFiles(cam.root, 0).size() == 3; },
                        60));

    // Each stream shows the title where the planes place it.
    for (const char* stream : {"Master-0", "Slave-0", "Third-0"}) {
        SCOPED_TRACE(stream);
        Picture pic;
        ShownPlane title;
        double score;
        ASSERT_TRUE(cam.GrabWithTitle(stream, &pic, &title, &score));
        EXPECT_GT(score, 0.5);
        EXPECT_GT(title.x, pic.width / 3);    // bottom right
        EXPECT_GT(title.y, pic.height / 2);
    }

    // At size 5, white on a solid box, tesseract reads it.
    ASSERT_EQ(cam.Send("Enc 1 5007 3 50331647 5 0"), 0);   // colour 0x02FFFFFF and size 5
    ASSERT_TRUE(WaitFor([&] { return cam.Query("select UserTextFontSize from VQIOverlay") == "5"; }, 10));
    usleep(1500000);
    Picture big = cam.Grab("Master-0");
    ShownPlane title;
    double score;
    ASSERT_TRUE(cam.Match(big, 1, &title, &score));
    EXPECT_GT(score, 0.7);
    std::string read = cam.ReadTitle("Master-0", "CAMERA 42", "title");
    EXPECT_NE(read.find("CAMERA 42"), std::string::npos) << read;

    // The clock: two pictures a second apart differ in its plane.
    ShownPlane clock;
    ASSERT_TRUE(cam.Match(big, 0, &clock, &score));
    usleep(1200000);
    Picture later = cam.Grab("Master-0");
    ASSERT_EQ(later.width, big.width);
    int changed = 0;
    for (int y = clock.y; y < std::min(clock.y + clock.height, big.height); ++y)
        for (int x = clock.x; x < std::min(clock.x + clock.width, big.width); ++x)
            if (std::abs(later.At(x, y) - big.At(x, y)) > 60) ++changed;
    EXPECT_GT(changed, 30);

    // A new title as the web front end sends it: shown, and stored.
    ASSERT_EQ(cam.Send("Enc 1 5005 3 1 0 0 -t 'NORTH GATE'"), 0);
    EXPECT_TRUE(WaitFor([&] { return cam.Query("select UserTitle from VQIOverlay") == "NORTH GATE"; }, 10));
    read = cam.ReadTitle("Master-0", "NORTH GATE", "renamed");
    EXPECT_NE(read.find("NORTH GATE"), std::string::npos) << read;

    // The camera module's warm-up notice, then its end.
    MsgStr m;
    memset(&m, 0, sizeof(m));
    memcpy(m.hdr.sender, EP_PTZ, 4);
    m.hdr.id = MSG_ShowOSD;
    m.len = 10;
    strcpy(m.text, "WARMING UP");
    ASSERT_GT(cam.ptz->SendTo(EP_CAMVIDEO, &m, 12 + 11), 0);
    read = cam.ReadTitle("Master-0", "WARMING UP", "warming");
    EXPECT_NE(read.find("WARMING UP"), std::string::npos) << read;
    m.len = 0;
    m.text[0] = '\0';
    ASSERT_GT(cam.ptz->SendTo(EP_CAMVIDEO, &m, 12), 0);
    read = cam.ReadTitle("Master-0", "NORTH GATE", "restored");
    EXPECT_NE(read.find("NORTH GATE"), std::string::npos) << read;
    usleep(3500000);   // past any deferred write
    EXPECT_EQ(cam.Query("select TextMode, UserTitle from VQIOverlay"), "0|NORTH GATE");
}

// Stabilisation switched on recreates the encoders: the new ones carry the
// title again, on every stream.
TEST(OverlayProcess, EncodersRecreatedForStabilisationCarryTheTitle)
{
    ORVIX_RUN_IN_NAMESPACE("-ni");
    std::string missing;
    if (!Tools(&missing)) GTEST_SKIP() << missing;
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    OverlayCamera cam("update VQIOverlay set UserTitle='CAMERA 42', EnableUserTitle=1, EnableDateTime=1, "
                      "UserTextFontSize=3, TextMode=0");
    ASSERT_TRUE(cam.Start());
    ASSERT_TRUE(WaitFor([&] { return ShownFiles(cam.root, 1).size() == 3; }, 60));
    const std::vector<std::string> before = ShownFiles(cam.root, 1);

    ASSERT_EQ(RunSql("vuzedi.db", "update QuendaWebOSD set value='ON' where key='EIS'"), 0);
    ASSERT_EQ(cam.Send("CNV 1 2006 0"), 0);
    // New encoder instances show their title planes under handles of their own.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<std::string> now = ShownFiles(cam.root, 1), both;
            std::set_intersection(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(both));
            return now.size() == 3 && both.empty();
        },
        60));
    // A new viewer may first get a picture from before the change.
    for (const char* stream : {"Master-0", "Slave-0", "Third-0"}) {
        Picture pic;
        ShownPlane title;
        double score = -1;
        for (int attempt = 0; attempt < 5 && !(cam.GrabWithTitle(stream, &pic, &title, &score) && score > 0.5);
             ++attempt)
            sleep(1);
        EXPECT_GT(score, 0.5) << stream;
    }
}

} // namespace
