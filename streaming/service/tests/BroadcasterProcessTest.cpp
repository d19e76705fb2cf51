// The Broadcaster program as the camera runs it: its own working directory
// and root, a database from the simulated camera's settings, a file-backed
// codec window, and sockets standing for "Log", "Mai" and "Evt". Tests that
// open the RTSP port run in a network namespace of their own.

#include "NoticeTestUtil.h"
#include "ChildSignal.h"
#include "ProcessTestUtil.h"

#include "ConsoleText.h"
#include "DatagramPeer.h"
#include "Messages.h"
#include "QuendaPhyMemMgmt.h"
#include "RtspProbe.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool AnswersOptions(int port, int waitMs)
{
    for (int waited = 0; waited <= waitMs; waited += 100) {
        std::string r = RtspOptions(port);
        if (r.rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void SendInt(CDatagramPeer& from, int id, int flag, int value)
{
    MsgInt m;
    memset(&m, 0, sizeof(m));
    memcpy(m.hdr.sender, "Web", 3);
    m.hdr.id = (uint16_t)id;
    m.hdr.flag = (uint16_t)flag;
    m.value = value;
    from.SendTo("Str", &m, sizeof(m));
}

// A listener that keeps the port busy, as another program would.
int OccupyPort(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(s, (sockaddr*)&a, sizeof(a)) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The simulated camera around one Broadcaster.
struct Camera {
    explicit Camera(bool defaults = true)
    {
        EXPECT_EQ(MakeTestDatabase("vuzedi.db", defaults), 0);
        EXPECT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
    }
    ~Camera() { CQuendaPhyMemMgmt::ReleaseInstance(); }

    CTestRoot root;
    CDatagramPeer log{"Log"};
    CDatagramPeer mai{"Mai"};
    CDatagramPeer evt{"Evt"};
    CDatagramPeer web{"Web"};
};

// The soft and hard open-file limits of a process, from /proc; -1 unread.
std::pair<long long, long long> OpenFileLimits(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line)) {
        long long soft = -1, hard = -1;
        if (sscanf(line.c_str(), "Max open files %lld %lld", &soft, &hard) == 2) return {soft, hard};
    }
    return {-1, -1};
}

} // namespace

TEST(Broadcaster, StartsServesRebuildsOnANewPortAndStops)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    Camera cam;
    cam.root.MakeDirs("/tmp");
    CBroadcasterProcess bc;
    ASSERT_TRUE(bc.Start());

    EXPECT_TRUE(WaitLog(cam.log, 1, "Init Completed", kProgramWaitMs));
    EXPECT_EQ(cam.root.ReadFile("/tmp/Broadcaster.pid"), std::to_string(bc.Pid()));
    std::vector<unsigned char> live = cam.mai.Receive(kProgramWaitMs);
    ASSERT_EQ(live.size(), sizeof(MsgInt));
    EXPECT_EQ(reinterpret_cast<const MsgInt*>(live.data())->hdr.id, MSG_Liveness);
    EXPECT_EQ(reinterpret_cast<const MsgInt*>(live.data())->value, 60000);
    ASSERT_TRUE(AnswersOptions(8554, kProgramWaitMs));

    // Frames, good and hostile, go to the queues; the service goes on.
    uint8_t* window = (uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase();
    ASSERT_NE(window, nullptr);
    std::vector<uint8_t> key = KeyFrame(5000);
    memcpy(window + 4096, key.data(), key.size());
    for (int i = 0; i < 30; ++i) {
        MsgQuendaBuf n = VideoNotice(0, 1, i, 4096, key.size(), i % 10 == 0);
        cam.web.SendTo("Str", &n, QUENDABUF_VIDEO_SIZE);
    }
    MsgQuendaBuf hostile = VideoNotice(0, 1, 99, CQuendaPhyMemMgmt::WINDOW_SIZE - 10, 1000, true);
    cam.web.SendTo("Str", &hostile, QUENDABUF_VIDEO_SIZE);
    cam.web.SendTo("Str", &hostile, 30);
    MsgQuendaBuf audio = AudioNotice(0, 1, 12, 0xFFFFFF00u);
    cam.web.SendTo("Str", &audio, QUENDABUF_AUDIO_SIZE);
    EXPECT_TRUE(WaitLog(cam.log, 2, "Frame notice refused or cut", kProgramWaitMs));
    EXPECT_EQ(bc.WaitExit(0), -1);
    EXPECT_TRUE(AnswersOptions(8554, kProgramWaitMs));

    // A new port: the server is rebuilt there, the old one closes.
    ASSERT_EQ(RunSql("vuzedi.db", "update Network set RTSPPort=8555;"), 0);
    SendInt(cam.web, MSG_ConfigUpdate, CFG_Streamer, 0);
    EXPECT_TRUE(AnswersOptions(8555, kProgramWaitMs));
    EXPECT_EQ(RtspOptions(8554), "");

    // Command 3002 of message 2 ends the process.
    SendInt(cam.web, MSG_Command, CMD_StopService, 0);
    EXPECT_EQ(bc.WaitExit(kProgramWaitMs), 0);
}

// Command 3002 of message 2, SIGTERM, SIGINT and message 7 all end the
// process the same way: the server closed, both threads joined, status 0.
TEST(Broadcaster, EveryStopEndsTheProcessInOrder)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    const struct {
        const char* name;
        int signal;   // sent to the process, or 0 for the message
        int id, flag;
        const char* line;
    } cases[] = {
        {"SIGTERM", SIGTERM, 0, 0, "Broadcaster: stopped on SIGTERM, exit status 0"},
        {"SIGINT", SIGINT, 0, 0, "Broadcaster: stopped on SIGINT, exit status 0"},
        {"command 3002", 0, MSG_Command, CMD_StopService, "Broadcaster: stopped, exit status 0"},
        {"message 7", 0, MSG_ExitLoop, 0, "Broadcaster: stopped, exit status 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Camera cam;
        CBroadcasterProcess bc;
        ASSERT_TRUE(bc.Start());
        ASSERT_TRUE(WaitLog(cam.log, 1, "Init Completed", kProgramWaitMs));
        ASSERT_TRUE(AnswersOptions(8554, kProgramWaitMs));
        if (c.signal)
            CChildSignal::Child(bc.Pid(), c.signal);
        else
            SendInt(cam.web, c.id, c.flag, 0);
        EXPECT_EQ(bc.WaitExit(kProgramWaitMs), 0);
        EXPECT_EQ(RtspOptions(8554), "");
        const std::string console = CBroadcasterProcess::Console();
        EXPECT_EQ(LastLine(console), c.line) << console;
    }
}

// While the port is busy the server build is retried; a new port setting
// is served, and a stop ends the process at once with status 0.
// What the program says about a viewer that reads none of its answers is
// one whole line naming the viewer, and a stop loses none of it.
TEST(Broadcaster, ItsOutputNamesTheViewerAndAStopLosesNoLine)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    Camera cam;
    cam.root.MakeDirs("/tmp");
    CBroadcasterProcess bc;
    ASSERT_TRUE(bc.Start("Broadcaster.out"));
    ASSERT_TRUE(WaitLog(cam.log, 1, "Init Completed", kProgramWaitMs));
    ASSERT_TRUE(AnswersOptions(8554, kProgramWaitMs));

    int hog = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8554);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(hog, (sockaddr*)&a, sizeof(a)), 0);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ASSERT_EQ(getsockname(hog, (sockaddr*)&local, &length), 0);
    std::string block;
    for (int i = 0; i < 100; ++i) block += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    // Requests, never cut, until the service lets the viewer go (a send then fails).
    bool letGo = false;
    size_t at = 0;
    for (int waited = 0; waited < 60000 && !letGo; waited += 1) {
        const ssize_t n = send(hog, block.data() + at, block.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        letGo = n < 0 && errno != EAGAIN;
        if (n > 0) at = (at + (size_t)n) % block.size();
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(hog);
    ASSERT_TRUE(letGo);

    CChildSignal::Child(bc.Pid(), SIGTERM);
    EXPECT_GE(bc.WaitExit(kProgramWaitMs), 0);
    std::stringstream read;
    read << std::ifstream("Broadcaster.out").rdbuf();
    const std::string out = read.str();
    const std::string line = "127.0.0.1 port " + std::to_string(ntohs(local.sin_port)) +
                             " (session 2) not sent: the viewer reads none of its answers\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_TRUE(!out.empty() && out.back() == '\n') << out;
}

TEST(Broadcaster, BusyPortIsRetriedUntilTheSettingChangesOrAStop)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    for (bool changePort : {true, false}) {
        SCOPED_TRACE(changePort ? "port changed" : "stopped");
        Camera cam;
        int busy = OccupyPort(8554);
        ASSERT_GE(busy, 0);
        CBroadcasterProcess bc;
        ASSERT_TRUE(bc.Start());
        EXPECT_TRUE(WaitLog(cam.log, 3, "Fail to start RTSP server on port 8554", kProgramWaitMs));
        if (changePort) {
            EXPECT_EQ(bc.WaitExit(3500), -1);   // still there after a retry
            ASSERT_EQ(RunSql("vuzedi.db", "update Network set RTSPPort=8556;"), 0);
            SendInt(cam.web, MSG_ConfigUpdate, CFG_Streamer, 0);
            EXPECT_TRUE(AnswersOptions(8556, kProgramWaitMs));
        }
        SendInt(cam.web, MSG_Command, CMD_StopService, 0);
        EXPECT_EQ(bc.WaitExit(changePort ? kProgramWaitMs : 2000), 0);
        close(busy);
    }
}

TEST(Broadcaster, FailedInitializationEndsWithAnError)
{
    Camera cam(false);   // the tables exist, the settings do not
    CBroadcasterProcess bc;
    ASSERT_TRUE(bc.Start());
    EXPECT_TRUE(WaitLog(cam.log, 3, "Fail to get streamer config", 5000));
    EXPECT_EQ(bc.WaitExit(5000), 1);
}

// Waits until Broadcaster's console holds the text; a minute at most, for a
// busy machine.
bool ConsoleSays(const std::string& text)
{
    for (int waited = 0; waited < 60000; waited += 50) {
        if (CBroadcasterProcess::Console().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Started while another process holds the database for long, Broadcaster
// waits for it instead of ending, and says so once; a stop meanwhile (a
// signal, message 7 or command 3002 to "Str") ends it while the lock still
// holds; once the lock ends it reads its settings and serves.
TEST(Broadcaster, WaitsAtStartForADatabaseAnotherProcessHolds)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    const std::string waiting =
        "Broadcaster: waiting for the database vuzedi.db, which another process holds, to read its settings\n";
    const struct {
        const char* name;
        int signal;   // 0: the message below, or none
        int id;       // 0: served once the lock ends
        int flag;
    } cases[] = {
        {"SIGTERM", SIGTERM, 0, 0},
        {"message 7", 0, MSG_ExitLoop, 0},
        {"command 3002", 0, MSG_Command, CMD_StopService},
        {"served once the lock ends", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Camera cam;
        cam.root.MakeDirs("/tmp");
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        ASSERT_TRUE(lock.Held());
        CBroadcasterProcess bc;
        ASSERT_TRUE(bc.Start());
        ASSERT_TRUE(ConsoleSays(waiting)) << CBroadcasterProcess::Console();
        if (c.signal || c.id) {
            int status = -1;
            if (c.signal) {
                ASSERT_EQ(CChildSignal::Child(bc.Pid(), c.signal), 0);
            } else {
                // Sent again until it ends: "Str" is bound just after the line.
                for (int i = 0; i < 600 && (status = bc.WaitExit(0)) == -1; ++i) {
                    SendInt(cam.web, c.id, c.flag, 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            if (status == -1) status = bc.WaitExit(60000);
            EXPECT_EQ(status, 0) << CBroadcasterProcess::Console();
            EXPECT_TRUE(lock.Held());
            continue;
        }
        lock.Release();
        EXPECT_TRUE(WaitLog(cam.log, 1, "Init Completed", 60000));
        EXPECT_TRUE(AnswersOptions(8554, 60000));
        const std::string console = CBroadcasterProcess::Console();
        EXPECT_EQ(console.find(waiting), console.rfind(waiting)) << console;
        EXPECT_NE(console.find("Broadcaster: the database vuzedi.db can be read: started\n"), std::string::npos)
            << console;
        SendInt(cam.web, MSG_Command, CMD_StopService, 0);
        EXPECT_EQ(bc.WaitExit(60000), 0);
    }
}

// Near a thousand viewers a system's default of 1024 descriptors would refuse
// connections long before MaxViewer does: Broadcaster raises its soft limit
// to what MaxViewer needs at start and when MaxViewer changes, as far as the
// hard limit allows, and says so when that is not far enough.
TEST(Broadcaster, RaisesItsOpenFileLimitToWhatMaxViewerNeeds)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(CTestNamespace::AddEth0(), 0);
    Camera cam;
    cam.root.MakeDirs("/tmp");
    ASSERT_EQ(RunSql("vuzedi.db", "update Network set MaxViewer=1000;"), 0);
    // This process runs the test alone, inside its namespace: Broadcaster inherits its limits.
    struct rlimit low = {300, 4000};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        CBroadcasterProcess bc;
        ASSERT_TRUE(bc.Start());
        ASSERT_TRUE(WaitLog(cam.log, 1, "Init Completed", kProgramWaitMs));
        EXPECT_EQ(OpenFileLimits(bc.Pid()), std::make_pair(1000LL + 64 + 256, 4000LL));
        ASSERT_EQ(RunSql("vuzedi.db", "update Network set MaxViewer=2000;"), 0);
        SendInt(cam.web, MSG_ConfigUpdate, CFG_Streamer, 0);
        EXPECT_TRUE(WaitLog(cam.log, 1, "Configuration updated (Streaming)", kProgramWaitMs));
        EXPECT_EQ(OpenFileLimits(bc.Pid()), std::make_pair(2000LL + 64 + 256, 4000LL));
        SendInt(cam.web, MSG_Command, CMD_StopService, 0);
        EXPECT_EQ(bc.WaitExit(kProgramWaitMs), 0);
    }

    struct rlimit tight = {300, 600};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    CBroadcasterProcess bc;
    ASSERT_TRUE(bc.Start());
    EXPECT_TRUE(WaitLog(cam.log, 2,
                        "Open-file limit 600 (hard limit 600) is below the 2320 descriptors MaxViewer 2000 needs: "
                        "connections past it are refused",
                        kProgramWaitMs));
    EXPECT_EQ(OpenFileLimits(bc.Pid()), std::make_pair(600LL, 600LL));
    SendInt(cam.web, MSG_Command, CMD_StopService, 0);
    EXPECT_EQ(bc.WaitExit(kProgramWaitMs), 0);
}
