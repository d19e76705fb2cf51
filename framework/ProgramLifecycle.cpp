/*
 * Brings a program to an orderly end, whether by SIGTERM, SIGINT or a request from its own code. A
 * stop sets a flag, clears the running flags of the registered message loops and writes a byte to
 * a pipe that wakes the waiting thread. This state is static because a signal handler has no
 * object, so one lifecycle object may exist at a time. StartWithDatabase uses the same wait to
 * retry a start while another process holds the database.
 */
#include "ProgramLifecycle.h"
#include "BasicMsgSvr.h"
#include "Sqlite3Wrap.h"
#include "TKXLibrary.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>
#include <vector>

// The signal handler stores into these; only lock-free atomics are safe there.
static_assert(std::atomic<int>::is_always_lock_free, "signal handler needs lock-free int");
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free, "signal handler needs lock-free pointers");

std::atomic<int> CProgramLifecycle::sm_nSignal(0);
std::atomic<int> CProgramLifecycle::sm_fStopRequested(0);
std::atomic<int> CProgramLifecycle::sm_nWakeFd(-1);
std::atomic<std::atomic<int>*> CProgramLifecycle::sm_apEndFlags[MAX_LOOPS];

// The stop state is cleared and the pipe opened before the handlers are installed, so an early
// signal is neither wiped out nor left without a pipe. Both pipe ends are non-blocking: the
// handler must not hang on a full pipe, and draining must end on an empty one.
CProgramLifecycle::CProgramLifecycle(const char* program, bool writePidFile) : m_pszProgram(program), m_anWake{-1, -1}, m_apWatched{}
{
    sm_nSignal.store(0);
    sm_fStopRequested.store(0);
    for (auto& p : sm_apEndFlags) p.store(nullptr);
    if (pipe2(m_anWake, O_CLOEXEC | O_NONBLOCK) == 0) sm_nWakeFd.store(m_anWake[1]);

    if (writePidFile) CTKXSystem::WritePIDFile(program);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = RecordSignalS;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Handlers go back to default before the pipe closes; otherwise a late signal could write to a
// descriptor that is closed or reused.
CProgramLifecycle::~CProgramLifecycle()
{
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    for (auto& p : sm_apEndFlags) p.store(nullptr);
    sm_nWakeFd.store(-1);
    for (int fd : m_anWake)
        if (fd >= 0) close(fd);
}

void CProgramLifecycle::EndOnStop(CBasicMsgSvr* loop)
{
    Watch(loop);
    for (auto& p : sm_apEndFlags) {
        // A failed exchange writes the slot's content into none, so it has to be null again for
        // each slot.
        std::atomic<int>* none = nullptr;
        if (p.compare_exchange_strong(none, &loop->m_fRunning)) break;
    }
    // A stop recorded before the loop was handed over still ends it.
    if (IsStopRequested()) EndLoops();
}

// Call this before the loop is destroyed, because a stop stores through the slot's pointer into
// the loop's own member.
void CProgramLifecycle::Forget(CBasicMsgSvr* loop)
{
    for (auto& p : sm_apEndFlags) {
        std::atomic<int>* flag = &loop->m_fRunning;
        p.compare_exchange_strong(flag, nullptr);
    }
}

void CProgramLifecycle::Watch(CBasicMsgSvr* loop)
{
    for (auto& w : m_apWatched) {
        if (w == loop) return;
        if (!w) {
            w = loop;
            return;
        }
    }
}

// A watched loop that is no longer running counts as the end of the whole program, even without a
// stop request.
bool CProgramLifecycle::IsEnding() const
{
    if (IsStopRequested()) return true;
    for (const CBasicMsgSvr* w : m_apWatched)
        if (w && !w->IsRunning()) return true;
    return false;
}

void CProgramLifecycle::WaitForStop(const std::function<bool()>& done)
{
    while (!IsEnding() && !(done && done())) PauseForStop(WAKE_CHECK_MS);
}

// Returns whether a stop is requested, after at most about ms milliseconds if no message needs
// handling. A stop between the first check and poll is not lost: its byte is in the pipe and poll
// returns at once.
bool CProgramLifecycle::PauseForStop(int ms, CBasicMsgSvr* endpoint)
{
    if (IsStopRequested()) return true;
    // poll ignores negative descriptors, so a missing endpoint or pipe needs no case of its own,
    // and endpoint is not null where its events are handled.
    struct pollfd p[2] = {{m_anWake[0], POLLIN, 0}, {endpoint ? endpoint->GetSocket() : -1, POLLIN, 0}};
    if (poll(p, 2, ms) > 0) {
        if (p[0].revents) {
            char drain[16];
            // Bytes left in the pipe would make the next poll return immediately.
            while (read(m_anWake[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (p[1].revents) {
            // Every datagram that came; a stop message ends the endpoint's loop.
            do {
                endpoint->ProcessMsg();
            } while (!endpoint->IsNothingReceived() && endpoint->IsRunning());
            if (!endpoint->IsRunning()) RequestStop();
        }
    }
    return IsStopRequested();
}

namespace {

// The program's endpoint while its start waits for the database: it hears
// the program's stop messages (message 7 ends its loop as any endpoint's),
// and no other datagram does anything.
// Thread: the main thread, which waits on it.
class CStartWaitEndpoint : public CBasicMsgSvr {
public:
    explicit CStartWaitEndpoint(std::initializer_list<CProgramLifecycle::StopMessage> stops) : m_vStops(stops)
    {
        for (const auto& s : m_vStops) RegMsgHandler(s.id, StopS);
    }

private:
    static int StopS(void* obj, MsgHeader* msg)
    {
        CStartWaitEndpoint* self = static_cast<CStartWaitEndpoint*>(obj);
        // A negative flag in the list accepts the message with whatever flag it carries.
        for (const auto& s : self->m_vStops)
            if (s.id == msg->id && (s.flag < 0 || s.flag == msg->flag)) self->ExitLoop();
        return 0;
    }

    std::vector<CProgramLifecycle::StopMessage> m_vStops;
};

} // namespace

int CProgramLifecycle::StartWithDatabase(const char* file, const std::function<int()>& start,
                                         const std::function<void()>& undo, const char* endpoint,
                                         std::initializer_list<StopMessage> stops)
{
    bool told = false;
    auto tell = [&] {
        if (told) return;
        fprintf(stderr, "%s: waiting for the database %s, which another process holds, to read its settings\n",
                m_pszProgram, file);
        told = true;
    };
    for (;;) {
        {
            // If the endpoint cannot be set up, it is dropped and tried again on the next round;
            // the wait goes on without it.
            std::unique_ptr<CStartWaitEndpoint> heard;
            while (CSqlite3::Readable(file) == CSqlite3::HELD) {
                tell();
                if (endpoint && !heard) {
                    heard.reset(new CStartWaitEndpoint(stops));
                    if (heard->InitMsgSvr(endpoint, 0) != 0) heard.reset();
                }
                if (PauseForStop(DB_RETRY_MS, heard.get())) return START_STOPPED;
            }
        }   // the endpoint is start's again
        if (IsStopRequested()) return START_STOPPED;
        const unsigned giveUps = CSqlite3::BusyGiveUps();
        CSqlite3::SetGiveUpEarly(StopRequestedS);
        const int rc = start();
        CSqlite3::SetGiveUpEarly(nullptr);
        // The counter shows whether start met a held database. Then even a result of 0 is not
        // accepted, and start is undone and repeated.
        const bool held = CSqlite3::BusyGiveUps() != giveUps;
        if (!held && rc == 0) {
            if (told) fprintf(stderr, "%s: the database %s can be read: started\n", m_pszProgram, file);
            return STARTED;
        }
        // A failure of start itself is returned without undo and as a negative number, so a
        // positive result becomes -1.
        if (!held && !IsStopRequested()) return rc < 0 ? rc : -1;
        undo();
        if (IsStopRequested()) return START_STOPPED;
        tell();
    }
}

// The flag is set before the wake, so the woken thread finds it. This runs inside the signal
// handler too, so it must keep to lock-free stores and write.
void CProgramLifecycle::RequestStop()
{
    sm_fStopRequested.store(1);
    EndLoops();
    Wake();
}

bool CProgramLifecycle::IsStopRequested()
{
    return sm_fStopRequested.load() != 0;
}

int CProgramLifecycle::Signal()
{
    return sm_nSignal.load();
}

// Reports the end and hands the status back; the caller does the actual return or exit.
int CProgramLifecycle::Exit(int status)
{
    // What the program printed comes first, also where both streams share a file.
    fflush(stdout);
    const int sig = Signal();
    if (sig)
        fprintf(stderr, "%s: stopped on %s, exit status %d\n", m_pszProgram, sig == SIGTERM ? "SIGTERM" : "SIGINT",
                status);
    else
        fprintf(stderr, "%s: stopped, exit status %d\n", m_pszProgram, status);
    fflush(stderr);
    return status;
}

void CProgramLifecycle::RecordSignalS(int sig)
{
    // The interrupted code may be about to read errno, which the write in Wake can change.
    const int savedErrno = errno;
    // Stored before the stop flag, so whoever sees a stop caused by a signal can also read which
    // one.
    sm_nSignal.store(sig);
    RequestStop();
    errno = savedErrno;
}

void CProgramLifecycle::Wake()
{
    const int fd = sm_nWakeFd.load();
    if (fd < 0) return;
    const char one = 1;
    ssize_t r = write(fd, &one, 1);   // a full pipe already wakes the waiter
    (void)r;
}

void CProgramLifecycle::EndLoops()
{
    for (auto& p : sm_apEndFlags) {
        std::atomic<int>* flag = p.load();
        if (flag) flag->store(0);
    }
}
