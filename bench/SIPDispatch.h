#ifndef SIPDISPATCH_H
#define SIPDISPATCH_H

// What the SIP device benchmarks share: the device on a loop of its own with
// a loopback socket for its peer, one message through the device's parser,
// its routing and its answer, and dropping the answers that wait at the
// peer's socket.

#include "SIPDevice.h"
#include "SIPParser.h"
#include "engine/BasicTaskScheduler.h"
#include "engine/BasicUsageEnvironment.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline void DispatchSIPText(CSIPDevice* device, const std::string& text, const SocketAddress& from)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    CSIPParser* parser = g_pfnCreateParser();
    const int result = parser->Parse(buffer.data());
    device->Dispatch(parser, result, from, nullptr);
    delete parser;
}

inline void DrainSocket(int fd)
{
    char buffer[4096];
    while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

// The device's loop and its peer (server or platform), a loopback socket
// that takes the answers; messages are dispatched as coming from it. The
// benchmark thread owns it.
struct CSIPBenchDevice {
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    CSIPDevice* device = nullptr;
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SocketAddress from{};

    // Binds the peer and readies the SIP module in the mode (0 plain, 1 GB/T
    // 28181) with its status file under a temporary root named after the
    // benchmark. Nothing more is written there, so the root is removed again:
    // the run leaves nothing behind. 0, or negative when no root could be
    // made or the module failed.
    int Prepare(const char* name, int mode)
    {
        std::string root = std::string("/tmp/") + name + ".XXXXXX";
        if (!mkdtemp(&root[0])) return -1;
        setenv("ORVIX_ROOT", root.c_str(), 1);
        mkdir((root + "/tmp").c_str(), 0755);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(peer, (sockaddr*)&local, sizeof(local));
        socklen_t length = sizeof(from);
        getsockname(peer, &from.sa, &length);
        const int result = SIPModuleInit(mode);
        unlink((root + "/tmp/SIP_Register_Status").c_str());
        rmdir((root + "/tmp").c_str());
        rmdir(root.c_str());
        return result;
    }
    void Drain() { DrainSocket(peer); }
    void Handle(const std::string& text) { DispatchSIPText(device, text, from); }
};

// Runs the benchmark's loop over one message, draining every `every` messages.
template <class Bench>
void RunSIPText(benchmark::State& state, Bench& b, const std::string& text, int every, const char* missing)
{
    if (!b.device) {
        state.SkipWithError(missing);
        return;
    }
    int n = 0;
    for (auto _ : state) {
        b.Handle(text);
        if (++n % every == 0) b.Drain();
    }
    b.Drain();
}

#endif
