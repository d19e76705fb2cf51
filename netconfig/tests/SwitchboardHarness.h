#ifndef SWITCHBOARDHARNESS_H
#define SWITCHBOARDHARNESS_H

#include "DatagramPeer.h"
#include "TestRoot.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <string>
#include <sys/types.h>
#include <vector>

// Runs the Switchboard program under a private root and working directory,
// inside the test's network namespace, with the stand-ins of its network
// programs and peers standing for "Log", "Mai", "Evt", "Str", "Web" and "Arp".
// "Log" and "Mai" are read all the time, as their services would: a sibling
// whose queue fills up would hold up the sender.
class CSwitchboardHarness {
public:
    CSwitchboardHarness();
    ~CSwitchboardHarness();

    // Folders, stand-ins (acting in this namespace), link state "up", two zone files and, unless
    // withDatabase is false, the database from the simulated camera's schema
    // and defaults with the extra SQL.
    void Prepare(const std::string& extraSql, bool withDatabase = true);
    pid_t Start();
    // Prepare, Start and wait for the start's log line; false when it did not come.
    bool Run(const std::string& extraSql);
    // Sends the signal and waits: the exit status, -1 when ended by a signal.
    int Stop(int sig = SIGTERM);
    // Waits for the process to end by itself; its status, or -2 after timeoutMs.
    int WaitExit(int timeoutMs);
    // What the last run wrote to standard error.
    std::string Console() const;

    // Liveness messages from "Net" with the 60000-ms time-out received so far.
    int Liveness() const { return m_nLiveness; }
    // Waits for a log text containing the words (also among those seen).
    bool WaitLog(const std::string& words, int timeoutMs = 15000);
    bool SawLog(const std::string& words) const;
    // How many log texts seen so far contain the words.
    int CountLog(const std::string& words);
    // The next datagram on the peer with the message id, empty after timeoutMs.
    std::vector<unsigned char> WaitMsg(CDatagramPeer& peer, int id, int timeoutMs = 10000);

    int SendConfig(int section, const std::string& text);
    int SendInt(int id, int flag, int value);
    int Sql(const std::string& sql);
    std::string DbValue(const std::string& sql);
    // The stand-in's calls, one line each, arguments separated by blanks.
    std::string Calls(const std::string& program) const;

    CTestRoot root;
    CDatagramPeer log, mai, evt, str, web, arp, sender;
    pid_t pid;

private:
    void Drain();

    std::vector<std::string> m_vLogs;
    mutable std::mutex m_mutex;
    std::atomic<int> m_nLiveness;
    std::atomic<bool> m_fStop;
    std::thread m_drain;
};

// What the shell command prints.
std::string CommandOutput(const std::string& command);

// Polls the condition every 50 ms until it holds or timeoutMs have passed.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 8000);

uint16_t MsgId(const std::vector<unsigned char>& msg);
uint16_t MsgFlag(const std::vector<unsigned char>& msg);

#endif
