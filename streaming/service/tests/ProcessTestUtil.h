#ifndef PROCESSTESTUTIL_H
#define PROCESSTESTUTIL_H

// The real Broadcaster program run by a test, and what it says to "Log".

#include "DatagramPeer.h"
#include "ChildSignal.h"
#include "Messages.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// How long a test waits for what the running program must do (its start,
// a log line, a port answering): under sanitizers on a machine with every
// core busy a start takes seconds; what never comes still fails.
const int kProgramWaitMs = 60000;

class CBroadcasterProcess {
public:
    ~CBroadcasterProcess()
    {
        if (m_pid > 0) {
            CChildSignal::Child(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    // With a path, the program's output goes to that file.
    bool Start(const char* outputPath = nullptr)
    {
        m_pid = fork();
        if (m_pid == 0) {
            // Its console goes to a file of the working directory, as the launcher keeps it.
            int out = open(outputPath ? outputPath : "Broadcaster.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(126);
            execl(BROADCASTER_PATH, "Broadcaster", (char*)nullptr);
            _exit(127);
        }
        return m_pid > 0;
    }
    // What the program wrote to its console.
    static std::string Console()
    {
        std::ifstream f("Broadcaster.out");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The exit status, or -1 while it still runs after waitMs.
    int WaitExit(int waitMs)
    {
        for (int waited = 0; m_pid > 0; waited += 20) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (waited >= waitMs) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
};

// Waits for a log line of the level that begins with the text.
// The web front end's configuration message 1 for the section, sent from
// the peer to Broadcaster's message thread.
inline void SendConfigUpdate(CDatagramPeer& from, int section)
{
    MsgInt m;
    memset(&m, 0, sizeof(m));
    memcpy(m.hdr.sender, "Web", 3);
    m.hdr.id = MSG_ConfigUpdate;
    m.hdr.flag = (uint16_t)section;
    from.SendTo("Str", &m, sizeof(m));
}

inline bool WaitLog(CDatagramPeer& log, int level, const std::string& text, int waitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<unsigned char> m = log.Receive(100);
        if (m.size() != sizeof(MsgStr)) continue;
        const MsgStr* s = reinterpret_cast<const MsgStr*>(m.data());
        if (s->hdr.id == MSG_Log && s->hdr.flag == level && std::string(s->text).rfind(text, 0) == 0) return true;
    }
    return false;
}

#endif
