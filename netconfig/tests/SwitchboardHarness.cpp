/*
 * Drives one Switchboard process for a test and observes it from outside. Prepare fills the
 * private root, Start spawns the program, and WaitExit or Stop reaps it; pid is above 0 only while
 * a child is unreaped. Meanwhile a thread in Drain empties the "Log" and "Mai" peers into m_vLogs,
 * guarded by m_mutex, and an atomic liveness count, which the log queries and Liveness read from
 * the test's thread. The other peers are read on demand through WaitMsg, and requests to the
 * program leave through the sender peer.
 */
#include "SwitchboardHarness.h"
#include "ChildSignal.h"
#include "Messages.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

const char kDatabase[] = "/usr/local/orvix/vuzedi.db";

} // namespace

std::string CommandOutput(const std::string& command)
{
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    char line[256];
    while (f && fgets(line, sizeof(line), f)) out += line;
    if (f) pclose(f);
    return out;
}

// The condition is tested before the clock, so it runs at least once even with a time-out of 0.
bool Eventually(const std::function<bool()>& condition, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

uint16_t MsgId(const std::vector<unsigned char>& msg)
{
    // The id is little-endian at bytes 4 and 5: 0x2C, 0x01 gives 0x012C, or 300. A message shorter
    // than 8 bytes gives 0.
    return msg.size() >= 8 ? (uint16_t)(msg[4] | msg[5] << 8) : 0;
}

uint16_t MsgFlag(const std::vector<unsigned char>& msg)
{
    return msg.size() >= 8 ? (uint16_t)(msg[6] | msg[7] << 8) : 0;
}

CSwitchboardHarness::CSwitchboardHarness()
    : log(EP_LOG), mai(EP_MAIN), evt(EP_EVENT), str(EP_STREAMER), web(EP_WEB), arp(EP_ARP), sender("sender"),
      pid(-1), m_nLiveness(0), m_fStop(false)
{
    // Started in the body, when the peers, mutex and flags that Drain uses are all constructed.
    m_drain = std::thread(&CSwitchboardHarness::Drain, this);
}

CSwitchboardHarness::~CSwitchboardHarness()
{
    // The child is stopped while Drain still empties its queues. The join then has to come before
    // the members are destroyed, since the thread uses them.
    if (pid > 0) Stop(SIGKILL);
    m_fStop = true;
    m_drain.join();
    // A DHCP client left running would keep the test's namespace alive.
    std::string killall = root.RootPath("/bin/killall") + " dhclient";
    if (system(killall.c_str()) != 0) {
    }
}

void CSwitchboardHarness::Prepare(const std::string& extraSql, bool withDatabase)
{
    std::string install = std::string(ORVIX_NETPROGRAMS_DIR) + "/install-standins.sh " + root.Root();
    if (system(install.c_str()) != 0) ADD_FAILURE() << install;
    for (const char* d : {"/etc", "/usr/local/orvix", "/usr/local/etc", "/usr/local/snmp/sbin", "/usr/local/daemon",
                          "/usr/share/zoneinfo/Asia"})
        root.MakeDirs(d);
    root.WriteFile("/usr/share/zoneinfo/UTC", "TZif-stand-in");
    root.WriteFile("/usr/share/zoneinfo/Asia/Seoul", "TZif-stand-in");
    root.WriteFile("/sys/class/net/eth0/operstate", "up\n");
    // The stand-ins act on interfaces and processes in this namespace only.
    char ns[64] = "";
    // readlink adds no terminator, so the length it returns bounds the string; on failure the file
    // holds just a newline.
    ssize_t n = readlink("/proc/self/ns/net", ns, sizeof(ns) - 1);
    root.WriteFile("/run/netns", std::string(ns, n > 0 ? n : 0) + "\n");
    if (withDatabase) {
        // ASSERT_EQ returns from Prepare alone; the calling test goes on.
        ASSERT_EQ(MakeTestDatabase(root.RootPath(kDatabase), true, extraSql), 0);
    }
}

pid_t CSwitchboardHarness::Start()
{
    const char* argv[] = {SWITCHBOARD_BIN, nullptr};
    // Log lines of an earlier run do not count for this one.
    {
        // Drain may be appending at this moment. Clearing before the spawn means no line of the
        // new run is lost; the liveness count is not reset and runs on across starts.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vLogs.clear();
    }
    pid = -1;
    // Its console goes to a file of the working directory, as the launcher keeps it.
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, STDERR_FILENO, "Switchboard.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The content of pid is unspecified after a failed spawn, so it is set back to -1 for the pid
    // checks elsewhere.
    if (posix_spawn(&pid, SWITCHBOARD_BIN, &io, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&io);
    return pid;
}

bool CSwitchboardHarness::Run(const std::string& extraSql)
{
    Prepare(extraSql);
    return Start() > 0 && WaitLog("Network Process Start.");
}

int CSwitchboardHarness::WaitExit(int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (pid > 0) {
        // WNOHANG returns 0 while the child runs, so a time-out of 0 serves as a quick check
        // whether it is still alive.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Once reaped, the number may go to another process; -1 keeps Stop and the destructor
            // from signalling it.
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > end) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
}

std::string CSwitchboardHarness::Console() const
{
    std::string text;
    FILE* f = fopen("Switchboard.err", "r");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

int CSwitchboardHarness::Stop(int sig)
{
    if (pid <= 0) return -2;
    CChildSignal::Child(pid, sig);
    int rc = WaitExit(10000);
    // A child that ignores the signal for 10 seconds is killed, and the result is then normally
    // -1, which a test can tell from an orderly 0.
    if (rc == -2) {
        CChildSignal::Child(pid, SIGKILL);
        rc = WaitExit(5000);
    }
    return rc;
}

void CSwitchboardHarness::Drain()
{
    while (!m_fStop) {
        struct pollfd fds[2] = {{log.Fd(), POLLIN, 0}, {mai.Fd(), POLLIN, 0}};
        // The 50 ms limit lets the loop notice m_fStop when no datagrams arrive.
        if (poll(fds, 2, 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            std::vector<unsigned char> m = log.Receive(0);
            // The text starts at byte 12, so shorter datagrams are dropped; strnlen stops at the
            // datagram's end if no terminator comes first.
            if (m.size() > 12) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vLogs.emplace_back((const char*)m.data() + 12, strnlen((const char*)m.data() + 12, m.size() - 12));
            }
        }
        if (fds[1].revents & POLLIN) {
            std::vector<unsigned char> m = mai.Receive(0);
            int32_t timeout = 0;
            // For any other size the value stays 0 and fails the 60000 comparison, so the message
            // is not counted.
            if (m.size() == sizeof(MsgInt)) memcpy(&timeout, m.data() + 8, sizeof(timeout));
            if (MsgId(m) == MSG_Liveness && memcmp(m.data(), "Net", 4) == 0 && timeout == 60000) ++m_nLiveness;
        }
    }
}

bool CSwitchboardHarness::SawLog(const std::string& words) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_vLogs.begin(), m_vLogs.end(),
                       [&](const std::string& l) { return l.find(words) != std::string::npos; });
}

int CSwitchboardHarness::CountLog(const std::string& words)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return (int)std::count_if(m_vLogs.begin(), m_vLogs.end(),
                              [&](const std::string& l) { return l.find(words) != std::string::npos; });
}

bool CSwitchboardHarness::WaitLog(const std::string& words, int timeoutMs)
{
    // SawLog locks m_mutex itself, and the mutex is not recursive, so it must not be held here.
    return Eventually([&] { return SawLog(words); }, timeoutMs);
}

std::vector<unsigned char> CSwitchboardHarness::WaitMsg(CDatagramPeer& peer, int id, int timeoutMs)
{
    // One deadline covers the whole wait: if another id arrives after 3000 of 10000 ms, the next
    // Receive gets about 7000. Datagrams with other ids are discarded, so a later call cannot find
    // them.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        std::vector<unsigned char> m = peer.Receive((int)left.count());
        if (m.empty()) return {};
        if (MsgId(m) == id) return m;
    }
}

int CSwitchboardHarness::SendConfig(int section, const std::string& text)
{
    MsgStr msg;
    // Also zeroes the sender's fourth byte, which the three-byte copy leaves alone.
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_WEB, 3);
    msg.hdr.id = MSG_ConfigUpdate;
    msg.hdr.flag = (uint16_t)section;
    snprintf(msg.text, sizeof(msg.text), "%s", text.c_str());
    msg.len = (int32_t)text.size() + 1;
    return sender.SendTo(EP_NETWORK, &msg, sizeof(msg));
}

int CSwitchboardHarness::SendInt(int id, int flag, int value)
{
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, EP_WEB, 3);
    msg.hdr.id = (uint16_t)id;
    msg.hdr.flag = (uint16_t)flag;
    msg.value = value;
    return sender.SendTo(EP_NETWORK, &msg, sizeof(msg));
}

int CSwitchboardHarness::Sql(const std::string& sql)
{
    return RunSql(root.RootPath(kDatabase), sql);
}

std::string CSwitchboardHarness::DbValue(const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string value;
    // Only the first column of the first row is read, as text, so an integer 1 comes back as "1".
    // No row, NULL and an error all give an empty string.
    if (sqlite3_open(root.RootPath(kDatabase).c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            value = (const char*)sqlite3_column_text(st, 0);
        // Must precede the close, which fails while a statement is open; a null statement is
        // accepted.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
}

std::string CSwitchboardHarness::Calls(const std::string& program) const
{
    std::string s = root.StandInLog(program);
    // Byte 037 separates the arguments in the log; as blanks, a test can search for "eth0 add
    // 2001:db8::10/64 ".
    std::replace(s.begin(), s.end(), '\037', ' ');
    return s;
}
