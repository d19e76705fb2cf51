// The stand-in programs of the simulated camera's outside peers stop as the
// camera's programs do: SIGTERM or SIGINT ends them in order, with status 0
// and a last line that says so.
#include "ChildSignal.h"
#include "ConsoleText.h"
#include "DatagramPeer.h"
#include "Messages.h"
#include "TestRoot.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts the program with its standard output and error in the file; its
// process id, or -1.
pid_t Start(const std::vector<std::string>& args, const std::string& output)
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct StandIn {
    const char* name;
    // Starts it in the root; its process id.
    std::function<pid_t(CTestRoot&)> start;
    // Waits until it runs (with a generous bound); whether it does.
    std::function<bool(CTestRoot&)> running;
    // What it leaves behind once stopped: nothing of it, or false.
    std::function<bool(CTestRoot&)> gone;
};

std::string ReadText(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

bool Eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 1500 && !done(); ++i) usleep(20000);
    return done();
}

} // namespace

TEST(StandInPrograms, SignalsEndThemInOrder)
{
    // Two-way audio's program plays its file in a loop to "EAO"; it runs once
    // its first record arrives.
    std::unique_ptr<CDatagramPeer> eao;
    const StandIn standIns[] = {
        {"audio.cgi",
         [&](CTestRoot& root) {
             root.WriteFile("/tune.al", std::string(4000, '\xd5'));
             eao.reset(new CDatagramPeer(EP_AUDIOOUT));
             return Start({AUDIO_CGI_BIN, root.RootPath("/tune.al"), "loop"}, "standin.out");
         },
         [&](CTestRoot&) {
             std::vector<unsigned char> msg = eao->Receive(30000);
             MsgHeader hdr;
             if (msg.size() < sizeof(hdr)) return false;
             memcpy(&hdr, msg.data(), sizeof(hdr));
             return hdr.id == MSG_ConnectAudioOut;
         },
         [&](CTestRoot&) { return true; }},
        {"cameramodule-sim",
         [&](CTestRoot& root) {
             root.MakeDirs("/dev");
             return Start({CAMERAMODULE_SIM_BIN, "--link", root.RootPath("/dev/ttyAMA1")}, "standin.out");
         },
         [&](CTestRoot& root) {
             return Eventually([&] { return access(root.RootPath("/dev/ttyAMA1").c_str(), F_OK) == 0; });
         },
         [&](CTestRoot& root) {
             struct stat st;
             return lstat(root.RootPath("/dev/ttyAMA1").c_str(), &st) != 0;
         }},
    };
    for (const StandIn& s : standIns) {
        for (int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(s.name) + (sig == SIGTERM ? " SIGTERM" : " SIGINT"));
            CTestRoot root;
            const pid_t pid = s.start(root);
            ASSERT_GT(pid, 0);
            const bool running = s.running(root);
            CChildSignal::Child(pid, sig);
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(running);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_TRUE(s.gone(root));
            EXPECT_EQ(LastLine(ReadText("standin.out")),
                      std::string(s.name) + ": stopped on " + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                          ", exit status 0");
            eao.reset();
        }
    }
}
