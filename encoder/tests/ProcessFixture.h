#ifndef PROCESSFIXTURE_H
#define PROCESSFIXTURE_H

// The real Compressor program in a camera root of the test's own, with the
// test's sockets at the sibling endpoints. Tests using it run in an IPC
// namespace (fixed keys).
#include "ChildSignal.h"
#include "DatagramPeer.h"
#include "MonoClock.h"
#include "QuendaShared.h"
#include "RtspProbe.h"
#include "TestDatabase.h"
#include "TestRoot.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The camera's root with the database, its factory copy, the sibling peers
// and the program, started on demand.
struct ProcessFixture {
    CTestRoot root;
    std::unique_ptr<CDatagramPeer> log, mai, str, web, ptz, eva, evt;
    pid_t pid;

    explicit ProcessFixture(const std::string& sql = "") : pid(-1)
    {
        root.MakeDirs("/usr/local/orvix/conf");
        root.MakeDirs("/root");
        MakeTestDatabase("vuzedi.db", true, sql);
        MakeTestDatabase(root.RootPath("/usr/local/orvix/conf/default.db"), true);
        log.reset(new CDatagramPeer(EP_LOG));
        mai.reset(new CDatagramPeer(EP_MAIN));
        str.reset(new CDatagramPeer(EP_STREAMER));
        web.reset(new CDatagramPeer(EP_WEB));
        ptz.reset(new CDatagramPeer(EP_PTZ));
        eva.reset(new CDatagramPeer(EP_ANALYTICS));
        evt.reset(new CDatagramPeer(EP_EVENT));
    }
    ~ProcessFixture()
    {
        if (pid > 0) {
            CChildSignal::Child(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // The analytics core's firmware and model images of the simulated camera.
    void InstallAnalyticsFirmware() const
    {
        root.MakeDirs("/mnt/ubifs_fw/vanafw");
        for (const char* name : {"vanafw.bin", "vabi_1920x1080.dat", "vabi_1280x1024.dat"}) {
            std::ifstream in(std::string(VANAFW_DIR "/") + name, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            root.WriteFile(std::string("/mnt/ubifs_fw/vanafw/") + name, bytes.str());
        }
    }

    // Broadcaster in place of the test's "Str" peer, where a player looks;
    // it is started and its pid returned once it answers on port 8554 (or
    // after 30 s). The caller ends it.
    pid_t StartBroadcaster()
    {
        str.reset();
        pid_t bc = fork();
        if (bc == 0) {
            int fd = open("broadcaster.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, STDERR_FILENO);
            execl(BROADCASTER_PATH, "Broadcaster", (char*)nullptr);
            _exit(127);
        }
        int64_t end = CMonoClock::NowNs() + 30000000000LL;
        while (bc > 0 && RtspOptions(8554).empty() && CMonoClock::NowNs() < end) usleep(200000);
        return bc;
    }

    void Start()
    {
        pid = fork();
        if (pid == 0) {
            int fd = open("compressor.err", O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, STDERR_FILENO);
            execl(COMPRESSOR_PATH, "Compressor", (char*)nullptr);
            _exit(127);
        }
    }
    // The exit status, or -1 when it runs on after seconds (or ended on a signal).
    int Wait(int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50000);
        }
        return -1;
    }
    // Waits until a datagram at peer satisfies match; false after seconds.
    bool Await(CDatagramPeer& peer, int seconds, const std::function<bool(const std::vector<unsigned char>&)>& match)
    {
        int64_t end = CMonoClock::NowNs() + (int64_t)seconds * 1000000000LL;
        while (CMonoClock::NowNs() < end) {
            std::vector<unsigned char> d = peer.Receive(200);
            if (d.size() >= sizeof(MsgHeader) && match(d)) return true;
        }
        return false;
    }
    // Waits until the endpoint is bound: each thread binds its own as it
    // starts, after the first thread has said "Init Completed".
    static bool AwaitBound(const char* endpoint, int seconds = 60)
    {
        int64_t end = CMonoClock::NowNs() + (int64_t)seconds * 1000000000LL;
        while (!Exists(endpoint) && CMonoClock::NowNs() < end) usleep(20000);
        return Exists(endpoint);
    }
    // Waits until the threads of each endpoint have said "Init Completed":
    // each has read its settings and bound its endpoint, in place of the
    // fixture's peer of that name where there is one (a message sent to the
    // name before then reaches the peer, not the thread).
    bool AwaitStarted(const std::vector<std::string>& endpoints, int seconds = 60)
    {
        std::vector<std::string> waiting = endpoints;
        return Await(*log, seconds, [&](const std::vector<unsigned char>& d) {
            const MsgHeader h = Header(d);
            if (h.id == MSG_Log && std::string((const char*)d.data() + 12).find("Init Completed") != std::string::npos)
                waiting.erase(std::remove(waiting.begin(), waiting.end(), std::string(h.sender, strnlen(h.sender, 4))),
                              waiting.end());
            return waiting.empty();
        });
    }
    bool AwaitLog(const std::string& text, int seconds = 60)
    {
        return Await(*log, seconds, [&](const std::vector<unsigned char>& d) {
            return Header(d).id == MSG_Log && std::string((const char*)d.data() + 12).find(text) != std::string::npos;
        });
    }
    // Whether d is a video frame notice of a profile whose picture size is
    // size (0: any).
    static bool IsVideoNotice(const std::vector<unsigned char>& d, int profile, uint32_t size = 0)
    {
        if (d.size() < QUENDABUF_VIDEO_SIZE || Header(d).id != MSG_QuendaFrame) return false;
        MsgQuendaBuf n;
        memset(&n, 0, sizeof(n));
        memcpy(&n, d.data(), d.size() < sizeof(n) ? d.size() : sizeof(n));
        return n.type == 0 && n.profile == profile && (size == 0 || n.u.video.picSize == size);
    }
    // Such a notice at "Str", or at another peer.
    bool AwaitFrame(int profile, uint32_t size = 0, int seconds = 60, CDatagramPeer* at = nullptr)
    {
        return Await(at ? *at : *str, seconds,
                     [&](const std::vector<unsigned char>& d) { return IsVideoNotice(d, profile, size); });
    }
    // What "Str" receives within ms: the last video notice of each profile
    // and the stop requests.
    struct Seen {
        std::map<int, MsgQuendaBuf> lastVideo;
        std::vector<int> stops;
    };
    Seen Collect(int ms)
    {
        return CollectUntil([](const Seen&) { return false; }, ms);
    }
    // The same, until done(seen) holds after a datagram; at most ms.
    Seen CollectUntil(const std::function<bool(const Seen&)>& done, int ms = 60000)
    {
        Seen seen;
        int64_t end = CMonoClock::NowNs() + (int64_t)ms * 1000000;
        while (CMonoClock::NowNs() < end) {
            std::vector<unsigned char> d = str->Receive(100);
            if (d.size() < sizeof(MsgHeader)) continue;
            MsgQuendaBuf n;
            memset(&n, 0, sizeof(n));
            memcpy(&n, d.data(), d.size() < sizeof(n) ? d.size() : sizeof(n));
            if (n.hdr.id == MSG_StopStreamer) seen.stops.push_back(n.region);
            if (n.hdr.id == MSG_QuendaFrame && n.type == 0) seen.lastVideo[n.profile] = n;
            if (done(seen)) break;
        }
        return seen;
    }
    static MsgHeader Header(const std::vector<unsigned char>& d)
    {
        MsgHeader h;
        memcpy(&h, d.data(), sizeof(h));
        return h;
    }
    void Send(const char* dest, uint16_t id, uint16_t flag, int32_t value)
    {
        MsgInt m;
        memset(&m, 0, sizeof(m));
        memcpy(m.hdr.sender, EP_WEB, 4);
        m.hdr.id = id;
        m.hdr.flag = flag;
        m.value = value;
        web->SendTo(dest, &m, sizeof(m));
    }
    // The simulated camera's message sender, as a person uses it; its status.
    static int SendWithSender(const std::string& args)
    {
        return system((std::string(MESSAGE_SENDER_PATH) + " " + args).c_str());
    }
    void Sql(const std::string& sql) { RunSql("vuzedi.db", sql); }
    static std::string Query(const std::string& sql) { return QuerySql("vuzedi.db", sql); }
    static bool Exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

#endif
