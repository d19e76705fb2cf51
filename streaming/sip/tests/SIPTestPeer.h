#ifndef SIPTESTPEER_H
#define SIPTESTPEER_H

// A SIP peer for the device's tests: a UDP or TCP socket on a loopback
// address of its own, read while the test loop runs.

#include "MonoClock.h"
#include "RtspTestServer.h"
#include "SIPDevice.h"
#include "SIPLog.h"
#include "TestRoot.h"
#include "NetUtils.h"

#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

// A peer socket (UDP or TCP) on a loopback address of its own.
class CPeer {
public:
    CPeer(const char* address, int type) : m_nFd(OpenSocket(AF_INET, type))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        bind(m_nFd, (sockaddr*)&local, sizeof(local));
    }
    ~CPeer()
    {
        if (m_nFd >= 0) close(m_nFd);
    }
    bool Connect(int port)
    {
        sockaddr_in to = To(port);
        return connect(m_nFd, (sockaddr*)&to, sizeof(to)) == 0;
    }
    void SendTo(int port, const std::string& text, const char* host = "127.0.0.1")
    {
        sockaddr_in to = To(port, host);
        sendto(m_nFd, text.data(), text.size(), 0, (sockaddr*)&to, sizeof(to));
    }
    void Send(const std::string& text) { send(m_nFd, text.data(), text.size(), MSG_NOSIGNAL); }
    // What arrives while the loop runs up to capMs: one datagram, or the
    // bytes of the stream so far ("" when nothing; "EOF" at the end of a stream).
    std::string Receive(CTestLoop& loop, int capMs = 3000)
    {
        std::string got;
        loop.RunUntil(
            [&] {
                pollfd p = {m_nFd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) return false;
                char buffer[70000];
                const ssize_t n = recv(m_nFd, buffer, sizeof(buffer), MSG_DONTWAIT);
                got = n > 0 ? std::string(buffer, (size_t)n) : n == 0 ? "EOF" : "";
                return !got.empty();
            },
            capMs);
        return got;
    }
    int Fd() const { return m_nFd; }
    int Port() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        getsockname(m_nFd, (sockaddr*)&local, &length);
        return ntohs(local.sin_port);
    }

private:
    static sockaddr_in To(int port, const char* host = "127.0.0.1")
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, host, &to.sin_addr);
        return to;
    }
    int m_nFd;
};

// The value of the header in a message, "" when absent.
inline std::string Header(const std::string& message, const std::string& name)
{
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return message.substr(start, message.find("\r\n", start) - start);
}

// A peer's answer to the request, with the extra header lines.
inline std::string Reply(const std::string& request, const std::string& status, const std::string& extra)
{
    std::string reply = "SIP/2.0 " + status + "\r\n";
    for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
    {
        const bool tag = std::string(name) == "To" && Header(request, name).find(";tag=") == std::string::npos;
        reply += std::string(name) + ": " + Header(request, name) + (tag ? ";tag=reg" : "") + "\r\n";
    }
    return reply + extra + "Content-Length: 0\r\n\r\n";
}

// The monotonic clock of the device's timers, going on as the system's
// does and moved ahead at will: a jump brings the timers due by then.
class CClockAhead {
public:
    CClockAhead()
    {
        Offset() = 0;
        CMonoClock::SetSource(NowS);
    }
    ~CClockAhead() { CMonoClock::SetSource(nullptr); }
    // Moves the clock on, running the loop for what comes due on the way.
    // Steps of half a second: the loop takes a longer jump for a stall, which
    // ages only its first timer.
    void Jump(CTestLoop& loop, int seconds)
    {
        for (int step = 0; step < 2 * seconds; ++step) {
            Offset() += 500000000LL;
            loop.RunFor(1);
        }
        loop.RunFor(50);
    }
    // Moves the clock on in the same steps until the event has come, at
    // most capSeconds: the clock stops where the event showed, so what the
    // test does next comes before any later timer. true when it came.
    bool JumpUntil(CTestLoop& loop, int capSeconds, const std::function<bool()>& done)
    {
        for (int step = 0; step < 2 * capSeconds; ++step) {
            if (done()) return true;
            Offset() += 500000000LL;
            loop.RunFor(1);
        }
        return done();
    }
    // The clock's reading in seconds: spans between events.
    static double Seconds() { return CMonoClock::NowNs() / 1e9; }

private:
    static int64_t& Offset()
    {
        static int64_t offset = 0;
        return offset;
    }
    static void NowS(struct timespec* now)
    {
        clock_gettime(CLOCK_MONOTONIC, now);
        *now = CMonoClock::FromNs(CMonoClock::ToNs(*now) + Offset());
    }
};

// The device's log lines while it lives.
class CSIPLogLines {
public:
    CSIPLogLines()
    {
        Lines().clear();
        Times().clear();
        g_pfnSIPLog = KeepS;
    }
    ~CSIPLogLines() { g_pfnSIPLog = nullptr; }
    // Lines that begin with the text.
    int Count(const std::string& start) const
    {
        int n = 0;
        for (const auto& line : Lines()) n += line.second.rfind(start, 0) == 0;
        return n;
    }
    static std::vector<std::pair<int, std::string>>& Lines()
    {
        static std::vector<std::pair<int, std::string>> lines;
        return lines;
    }
    // When the last line that begins with the text was logged, on the
    // device's clock, in seconds (CClockAhead::Seconds); 0 without one.
    double At(const std::string& start) const
    {
        double at = 0;
        for (size_t i = 0; i < Lines().size(); ++i)
            if (Lines()[i].second.rfind(start, 0) == 0) at = Times()[i];
        return at;
    }

private:
    static std::vector<double>& Times()
    {
        static std::vector<double> times;
        return times;
    }
    static void KeepS(int level, const char* text)
    {
        Lines().emplace_back(level, text);
        Times().resize(Lines().size());
        Times().back() = CMonoClock::NowNs() / 1e9;
    }
};

// A plain SIP device on a test loop, its status file under the test's root.
class CSIPDeviceFixture : public testing::Test {
protected:
    void SetUp() override
    {
        root.MakeDirs("/tmp");
        ASSERT_EQ(SIPModuleInit(0), 0);
        device = CSIPDevice::CreateNew(loop.Env(), NetPort(0), NetPort(0), nullptr, 65);
        ASSERT_NE(device, nullptr);
        device->SetCredentials("cam", "secret");
    }
    void TearDown() override { delete CSIPDevice::Current(); }

    CTestRoot root;
    CTestLoop loop;
    CSIPDevice* device = nullptr;
};

#endif
