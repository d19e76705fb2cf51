#ifndef SIPDISPATCH_H
#define SIPDISPATCH_H

// What the SIP device benchmarks share: one message through the device's
// parser, its routing and its answer, and dropping the answers that wait at
// the peer's socket.

#include "SIPDevice.h"
#include "SIPParser.h"

#include <benchmark/benchmark.h>
#include <string>
#include <sys/socket.h>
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
