#ifndef ENGINETESTUTIL_H
#define ENGINETESTUTIL_H

// Shared pieces of the engine tests: a clock the test moves by hand, a
// scheduler whose select() never waits, and a scheduler/environment pair.

#include "engine/BasicTaskScheduler.h"
#include "engine/BasicUsageEnvironment.h"
#include "engine/DelayQueue.h"
#include "engine/FramedSource.h"
#include "engine/NetAddress.h"
#include "engine/SocketHelpers.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <initializer_list>
#include <vector>

// The engine's clocks (monotonic and wall), frozen until the test moves them.
class CManualClock {
public:
    CManualClock()
    {
        sm_now = TimeValue(1000, 0);
        g_pfnMonotonicClock = NowS;
        g_pfnWallClock = WallS;
    }
    ~CManualClock()
    {
        g_pfnMonotonicClock = nullptr;
        g_pfnWallClock = nullptr;
    }
    void Advance(int32_t seconds, int32_t useconds) { sm_now += TimeValue(seconds, useconds); }
    void SetBack(int32_t seconds) { sm_now -= TimeValue(seconds, 0); }
    static TimeValue NowS() { return sm_now; }
    static void WallS(struct timeval* now)
    {
        now->tv_sec = 1700000000 + sm_now.Seconds();
        now->tv_usec = sm_now.USeconds();
    }

private:
    static TimeValue sm_now;
};

// A framed source of numbered frames ("frame1", "frame2", ...; padded with
// '.' to m_uFrameBytes when set), each delivered from a zero-delay task and
// given the next duration of the list; the read after the last one reports
// the end of the source.
class CListSource : public FramedSource {
public:
    static CListSource* createNew(UsageEnvironment& env, std::vector<unsigned> durations)
    {
        return new CListSource(env, std::move(durations));
    }

    int m_nReads = 0;
    int m_nStops = 0;
    unsigned m_uFrameBytes = 0;

protected:
    CListSource(UsageEnvironment& env, std::vector<unsigned> durations)
        : FramedSource(env), m_vDurations(std::move(durations))
    {
    }

    void doGetNextFrame() override
    {
        ++m_nReads;
        if ((size_t)m_nReads > m_vDurations.size()) {
            SignalClosure(this);
            return;
        }
        std::string frame = "frame" + std::to_string(m_nReads);
        if (frame.size() < m_uFrameBytes) frame.resize(m_uFrameBytes, '.');
        m_uFrameSize = frame.size() > m_uMaxSize ? m_uMaxSize : (unsigned)frame.size();
        m_uNumTruncatedBytes = (unsigned)frame.size() - m_uFrameSize;
        memcpy(m_pTo, frame.data(), m_uFrameSize);
        m_uDurationInMicroseconds = m_vDurations[m_nReads - 1];
        m_nPendingTask = Env().Scheduler().AddDelayedTask(0, DeliverFrame, this);
    }

    void StopDelivery() override
    {
        ++m_nStops;
        Env().Scheduler().RemoveDelayedTask(m_nPendingTask);
    }

private:
    std::vector<unsigned> m_vDurations;
};

// A scheduler whose wait returns at once, noting the time-out it was given:
// no socket is ready, and the wait may fail on demand.
class CInstantScheduler : public BasicTaskScheduler {
public:
    static CInstantScheduler* createNew() { return new CInstantScheduler; }

    std::vector<struct timeval> m_vTimeouts;
    int m_nFailErrno = 0;   // non-zero: the wait fails with this errno

protected:
    int Wait(struct epoll_event*, int, const struct timespec* timeout) override
    {
        m_vTimeouts.push_back({timeout->tv_sec, timeout->tv_nsec / 1000});
        if (m_nFailErrno != 0) {
            errno = m_nFailErrno;
            return -1;
        }
        return 0;
    }
};

// A plain UDP socket standing for a client: bound to a loopback address on
// a port the system picks (or a given one), it receives with a time-out.
class CUdpReceiver {
public:
    explicit CUdpReceiver(int family = AF_INET, uint16_t port = 0, const char* address = nullptr);
    ~CUdpReceiver();

    int Fd() const { return m_nFd; }
    uint16_t Port() const { return m_uPort; }   // host order
    // The next datagram, or "" after timeoutMs (0: only what is there now).
    std::string Receive(int timeoutMs = 2000);
    // Joins an IPv4 group on any interface; 0 or -1.
    int JoinGroup(const char* group);

private:
    int m_nFd;
    uint16_t m_uPort;
};

// An address record from its text and a host-order port.
SocketAddress TestAddr(const char* text, uint16_t port = 0);

// Sets the engine's address-family switch for one test, IPv4 again after.
struct CFamilySwitch {
    explicit CFamilySwitch(int v4only) { IPv4Only = v4only; }
    ~CFamilySwitch() { IPv4Only = 1; }
};

// A delayed task that appends its name to a log.
struct CTaskLog {
    std::string* log;
    char name;
    static void RunS(void* data)
    {
        auto* self = static_cast<CTaskLog*>(data);
        *self->log += self->name;
    }
};

// A socket a service makes never reaches a program it starts.
bool IsCloseOnExec(int fd);
// Small segments leave at once (no waiting for the peer's acknowledgement).
bool HasNoDelay(int fd);

// A UDP port that was free a moment ago (host order).
uint16_t FreeUdpPort(int family = AF_INET);
// Runs "ip" with the arguments (inside a test's own network namespace).
int RunIp(std::initializer_list<const char*> args);
// Inside a test's own network namespace: "eth0" up with 192.0.2.1/24 and
// 2001:db8::1/64, multicast routed through it. 0, or -1.
int LayOutEth0(bool withAddresses = true);

// A scheduler and an environment on it, released in order.
template <class TScheduler = BasicTaskScheduler>
class CEngine {
public:
    CEngine() : m_pScheduler(TScheduler::createNew()), m_pEnv(BasicUsageEnvironment::createNew(*m_pScheduler)) {}
    ~CEngine()
    {
        m_pEnv->Dispose();
        delete m_pScheduler;
    }
    TScheduler& Scheduler() { return *m_pScheduler; }
    UsageEnvironment& Env() { return *m_pEnv; }

private:
    TScheduler* m_pScheduler;
    UsageEnvironment* m_pEnv;
};

// Two tasks, a and b, and a scheduler on a clock the test moves; Step runs
// one scheduler step and tells what has run so far.
class TimedTasks : public testing::Test {
protected:
    CManualClock clock;
    CEngine<CInstantScheduler> e;
    std::string log;
    CTaskLog a{&log, 'a'}, b{&log, 'b'};

    void Queue(int64_t usA, int64_t usB)
    {
        e.Scheduler().AddDelayedTask(usA, CTaskLog::RunS, &a);
        e.Scheduler().AddDelayedTask(usB, CTaskLog::RunS, &b);
    }
    std::string Step()
    {
        e.Scheduler().SingleStep();
        return log;
    }
};

#endif
