/*
 * Runs the real Turret program as a child process between a simulated camera module and datagram
 * peers that play its siblings. Tests start the child, send it messages and judge it by the frames
 * the module recorded, the messages its peers received, its output file and the database. Frames
 * are counted from the bench's beginning, so a caller notes the count before acting and looks at
 * what came after. The pid is shared by start, wait, stop and destructor: above zero it means a
 * child not yet reaped.
 */
#include "TurretBench.h"
#include "ChildSignal.h"
#include "TestDatabase.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// A steady clock, so a change of the system time cannot stretch or cut a timeout.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Directories come before the module that places its line in them, and the peers exist before any
// StartTurret, so the program finds its siblings from its first message on.
CTurretBench::CTurretBench(bool withModule) : pid(-1)
{
    MakeTestDatabase("vuzedi.db", true);
    root.MakeDirs("/dev");
    root.MakeDirs("/usr/local/orvix/ptz");
    if (withModule) module.Start(root.RootPath("/dev/ttyAMA1"));
    web.reset(new CDatagramPeer("Web"));
    mai.reset(new CDatagramPeer("Mai"));
    log.reset(new CDatagramPeer("Log"));
    evt.reset(new CDatagramPeer("Evt"));
    cnv.reset(new CDatagramPeer("CNV"));
}

CTurretBench::~CTurretBench()
{
    if (pid > 0) {
        // SIGKILL cannot be ignored, so the wait after it ends and no zombie is left.
        CChildSignal::Child(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    module.Stop();
}

int CTurretBench::StartTurret(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TURRET_BIN));
    // The pointers borrow the strings in args, which outlive the spawn call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Taken before the spawn, so that no frame of the new program can be counted as an old one.
    m_uFramesAtStart = module.Frames().size();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "turret.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order added: standard output must already be the file when standard error
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid, TURRET_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // After a failed spawn the value of pid is unspecified; -1 keeps the other methods from
    // waiting for or killing a process that is not ours.
    if (rc != 0) pid = -1;
    return rc == 0 ? 0 : -1;
}

bool CTurretBench::WaitStarted(int timeoutMs)
{
    long long end = NowMs() + timeoutMs;
    const Bytes hold = ModuleFrame({0xC5, 0x05, 0x01, 0x00});
    const Bytes version = ModuleFrame({0xE0, 0x80});
    while (NowMs() < end) {
        // The last start-up command asks for the firmware version after
        // the lens algorithm was released; only this start's frames count,
        // a program started again has not sent its own yet.
        bool released = false;
        // Each poll rescans a fresh copy from the start mark, so a version request seen ahead of
        // the release frame does not count.
        const std::vector<Bytes> frames = module.Frames();
        for (size_t i = m_uFramesAtStart; i < frames.size(); ++i) {
            const Bytes& f = frames[i];
            if (f == hold) released = true;
            if (released && f == version) {
                WaitQuiet();
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int CTurretBench::WaitExit(int timeoutMs)
{
    long long end = NowMs() + timeoutMs;
    while (pid > 0) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Cleared once reaped, since the system may give the number to another process that
            // the destructor would then kill.
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (NowMs() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int CTurretBench::StopTurret(int timeoutMs)
{
    CDatagramPeer sender;
    // The sender's name with its closing zero, then the message number 7 in four bytes, lowest
    // first.
    Bytes exitMsg = {'M', 'a', 'i', 0, 7, 0, 0, 0};
    sender.SendTo("PTZ", exitMsg.data(), exitMsg.size());
    int status = WaitExit(timeoutMs);
    // A child that died of a signal also yields -1, but WaitExit has cleared pid by then. The kill
    // is for one still running.
    if (status < 0 && pid > 0) {
        CChildSignal::Child(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return status;
}

void CTurretBench::Send(CDatagramPeer& from, const Bytes& msg)
{
    from.SendTo("PTZ", msg.data(), msg.size());
}

std::vector<Bytes> CTurretBench::FramesAfter(size_t from, size_t count, int timeoutMs)
{
    module.WaitFrames(from + count, timeoutMs);
    std::vector<Bytes> frames = module.Frames();
    // On a timeout there may be no frames past the mark, and begin() + from must not go beyond the
    // end.
    if (frames.size() <= from) return {};
    return std::vector<Bytes>(frames.begin() + from, frames.end());
}

std::vector<std::string> CTurretBench::Exchange(CDatagramPeer& from, const Bytes& msg, size_t expected)
{
    size_t before = module.Frames().size();
    Send(from, msg);
    FramesAfter(before, expected);
    // Waiting for the expected count alone would miss surplus frames; the quiet time lets them
    // arrive and show up in the result.
    WaitQuiet(400);
    std::vector<std::string> frames;
    for (const Bytes& f : FramesAfter(before, 0, 0)) frames.push_back(Hex(f));
    return frames;
}

void CTurretBench::WaitQuiet(int quietMs)
{
    size_t n = module.Frames().size();
    // There is no overall limit: this goes on as long as new frames keep coming within each quiet
    // period.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
        size_t now = module.Frames().size();
        if (now == n) return;
        n = now;
    }
}

Bytes CTurretBench::ReceiveId(CDatagramPeer& peer, int id, int timeoutMs)
{
    long long end = NowMs() + timeoutMs;
    // The timeout covers the whole search, not each message. Messages with other ids are consumed
    // and cannot be received later.
    for (long long left = timeoutMs; left > 0; left = end - NowMs()) {
        Bytes msg = peer.Receive((int)left);
        if (msg.empty()) break;
        if (MsgId(msg) == id) return msg;
    }
    return {};
}

bool CTurretBench::WaitLog(const std::string& text, int timeoutMs)
{
    long long end = NowMs() + timeoutMs;
    for (long long left = timeoutMs; left > 0; left = end - NowMs()) {
        Bytes msg = log->Receive((int)left);
        if (msg.empty()) break;
        if (MsgTextOf(msg).find(text) != std::string::npos) return true;
    }
    return false;
}

std::string CTurretBench::Output() const
{
    std::ifstream f(root.Dir() + "/turret.out");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string CTurretBench::DbValue(const std::string& sql) const
{
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open("vuzedi.db", &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // A failed query, no row and a NULL column all give the empty string.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
            sqlite3_column_text(stmt, 0))
            value = (const char*)sqlite3_column_text(stmt, 0);
        // The column text belongs to the statement, so it has been copied into value before this
        // releases it.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}
