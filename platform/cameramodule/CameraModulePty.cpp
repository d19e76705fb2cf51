/*
 * Runs the camera module behind a pseudo-terminal with one thread that both reads requests and
 * sends replies. Bytes read from the master go through the module's Feed, and the replies wait in
 * m_vPending with a due time until a later pass of Run writes them. Inject puts unasked bytes in
 * the same queue. The mutex guards the module, the queue, the frame times and the stop flag, while
 * a pipe wakes the thread out of its poll when another thread has changed something.
 */
#include "CameraModulePty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The module's own pace runs on the real monotonic clock, which its poll
// waits on too: a test that gives the service a clock of its own does not
// stop the module's delayed replies.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 5 s and 20999999 ns give 5020.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Carries on after a short or interrupted write. Any other error drops the rest of the bytes, and
// the caller is not told.
void WriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += (size_t)n;
        else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

} // namespace

CCameraModulePty::CCameraModulePty()
    : m_nMaster(-1), m_nSlave(-1), m_anWake{-1, -1}, m_fStop(false), m_fVerbose(false)
{
}

CCameraModulePty::~CCameraModulePty()
{
    Stop();
}

// A failure part way leaves the descriptors opened so far in the members, and Stop or the
// destructor closes them. The link is made only once the line is raw, and the thread starts last,
// when everything Run uses exists.
int CCameraModulePty::Start(const std::string& linkPath)
{
    m_nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_nMaster < 0 || grantpt(m_nMaster) != 0 || unlockpt(m_nMaster) != 0) return -1;
    char name[128];
    if (ptsname_r(m_nMaster, name, sizeof(name)) != 0) return -1;
    m_strSlave = name;
    // The module keeps the slave open itself, so that the line does not
    // hang up while the service has it closed, and sets it raw until the
    // service sets it its own way.
    m_nSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_nSlave < 0) return -1;
    struct termios tio;
    tcgetattr(m_nSlave, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(m_nSlave, TCSANOW, &tio);

    // Non-blocking at both ends: Run drains the pipe until a read fails, and Wake must not hang on
    // a full pipe.
    if (pipe2(m_anWake, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // symlink fails on an existing name, so a link left by an earlier run has to go first.
    unlink(linkPath.c_str());
    if (symlink(name, linkPath.c_str()) != 0) return -1;
    // Kept only after symlink succeeded, so Stop removes no link that this object did not make.
    m_strLink = linkPath;
    m_thread = std::thread(&CCameraModulePty::Run, this);
    return 0;
}

// The thread is joined before the descriptors are closed, because Run polls and writes them
// without the lock. A second call finds nothing left to do, so the destructor may follow an
// explicit Stop.
void CCameraModulePty::Stop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fStop = true;
        }
        Wake();
        m_thread.join();
    }
    if (!m_strLink.empty()) unlink(m_strLink.c_str());
    m_strLink.clear();
    for (int* fd : {&m_nMaster, &m_nSlave, &m_anWake[0], &m_anWake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void CCameraModulePty::Wake()
{
    char b = 1;
    ssize_t r = write(m_anWake[1], &b, 1);
    (void)r;
}

// Counts all frames held since the start, so frames that came before the call satisfy it at once.
bool CCameraModulePty::WaitFrames(size_t n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cvFrames.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_module.m_vFrames.size() >= n; });
}

std::vector<std::vector<uint8_t>> CCameraModulePty::Frames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_module.m_vFrames;
}

std::vector<long long> CCameraModulePty::FrameTimesMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vFrameTimesMs;
}

void CCameraModulePty::Inject(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vPending.push_back(Pending{NowMs(), bytes});
    }
    Wake();
}

// Polls without reading, so the bytes stay queued for the service.
bool CCameraModulePty::WaitReadable(int timeoutMs)
{
    struct pollfd p = {m_nSlave, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

void CCameraModulePty::Run()
{
    uint8_t buf[4096];
    for (;;) {
        std::vector<std::vector<uint8_t>> due;
        int timeout = 100;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_fStop) return;
            long long now = NowMs();
            // The stable sort keeps replies with the same due time in the order they were queued.
            std::stable_sort(m_vPending.begin(), m_vPending.end(),
                             [](const Pending& a, const Pending& b) { return a.dueMs < b.dueMs; });
            while (!m_vPending.empty() && m_vPending.front().dueMs <= now) {
                due.push_back(m_vPending.front().bytes);
                m_vPending.erase(m_vPending.begin());
            }
            // What is left is due after now, so the timeout is at least 1 ms: a reply due in 20 ms
            // gives 20, one due in 500 ms gives 100.
            if (!m_vPending.empty()) timeout = (int)std::min<long long>(100, m_vPending.front().dueMs - now);
        }
        // Written outside the lock, so a slow reader of the line does not block With or Inject.
        for (const auto& bytes : due) {
            if (m_fVerbose) printf("module -> %s\n", CCameraModule::Describe(bytes).c_str());
            WriteAll(m_nMaster, bytes);
        }
        if (m_fVerbose) fflush(stdout);

        struct pollfd p[2] = {{m_nMaster, POLLIN, 0}, {m_anWake[0], POLLIN, 0}};
        if (poll(p, 2, timeout) <= 0) continue;
        if (p[1].revents & POLLIN) {
            // Without emptying the pipe, poll would return at once on every later pass.
            while (read(m_anWake[0], buf, sizeof(buf)) > 0) {
            }
        }
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t n = read(m_nMaster, buf, sizeof(buf));
        if (n <= 0) continue;

        std::lock_guard<std::mutex> lock(m_mutex);
        size_t before = m_module.m_vFrames.size();
        std::vector<CCameraModule::Reply> replies;
        m_module.Feed(buf, (size_t)n, replies);
        long long now = NowMs();
        // Adds one time for each new frame, keeping the list parallel to m_vFrames; frames
        // completed by the same read share a time.
        m_vFrameTimesMs.resize(m_module.m_vFrames.size(), now);
        for (auto& r : replies) m_vPending.push_back(Pending{now + r.delayMs, r.bytes});
        if (m_fVerbose)
            for (size_t i = before; i < m_module.m_vFrames.size(); ++i)
                printf("module <- %s\n", CCameraModule::Describe(m_module.m_vFrames[i]).c_str());
        if (m_module.m_vFrames.size() != before) m_cvFrames.notify_all();
    }
}
