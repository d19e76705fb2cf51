// The SIP device's cost per message: parse, dispatch and answer, in this
// process, for a 401 to REGISTER, an INVITE with a GB/T 28181 offer and an
// OPTIONS from the device's server; a stranger's OPTIONS through the whole
// receive path (its datagram read off the socket and refused 403, batches
// of 16 as a flood brings them); and the memory of a full session table.
// Target: under 20 µs a message in a release build, a stranger's well
// under that.

#include "SIPDevice.h"
#include "SIPDispatch.h"
#include "SIPSession.h"

#include "NetUtils.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const char kRegister401[] =
    "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK1\r\n"
    "From: <sip:34020000001320000001@127.0.0.1>;tag=9\r\nTo: <sip:34020000001320000001@127.0.0.1>;tag=8\r\n"
    "Call-ID: reg-bench\r\nCSeq: 1 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"9bd055\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n";

const char kOffer[] = "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=video 6000 RTP/AVP 96 98 97\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
                      "a=rtpmap:98 H264/90000\r\na=rtpmap:97 MPEG4/90000\r\ny=0100000001\r\n";

std::string Request(const char* method, const char* callID, const std::string& body = "")
{
    return std::string(method) + " sip:34020000001320000001@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;rport;branch=z9hG4bK-b\r\n"
           "From: <sip:34020000002000000001@3402000000>;tag=77\r\nTo: <sip:34020000001320000001@3402000000>\r\n"
           "Call-ID: " + callID + "\r\nCSeq: 20 " + method + "\r\nMax-Forwards: 70\r\n" +
           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long RssKb()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The device on a loop of its own, its server the peer socket that takes the
// answers.
struct CBench : CSIPBenchDevice {
    CBench()
    {
        if (Prepare("sip_bench", 0) != 0) return;
        device = CSIPDevice::CreateNew(*env, NetPort(0), NetPort(0), nullptr, 65);
        if (device) device->Register("127.0.0.1", 5070, 3600);
    }
};

CBench& Bench()
{
    static CBench* bench = new CBench;
    return *bench;
}

void Run(benchmark::State& state, const std::string& text)
{
    RunSIPText(state, Bench(), text, 64, "no SIP device");
}

void BM_Register401(benchmark::State& state)
{
    CBench& b = Bench();
    if (b.device) b.device->FindOrCreateSession(*b.env, "reg-bench", -1, -1, &b.from);
    Run(state, kRegister401);
}

void BM_InviteWithGBTOffer(benchmark::State& state)
{
    Run(state, Request("INVITE", "invite-bench@127.0.0.1", kOffer));
}

void BM_Options(benchmark::State& state)
{
    Run(state, Request("OPTIONS", "options-bench@127.0.0.1"));
}

void BM_StrangerOptions(benchmark::State& state)
{
    CBench& b = Bench();
    const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons((uint16_t)CSIPDevice::GetLocalPort(false));
    if (!b.device || bind(stranger, (sockaddr*)&local, sizeof(local)) != 0) {
        state.SkipWithError("no SIP device or no stranger's address");
        close(stranger);
        return;
    }
    const std::string text = Request("OPTIONS", "stranger-bench@127.0.0.2");
    const int batch = 16;
    // Only the device's side is timed: the loop's turn that reads the batch.
    for (auto _ : state) {
        state.PauseTiming();
        DrainSocket(stranger);
        for (int i = 0; i < batch; ++i)
            sendto(stranger, text.data(), text.size(), 0, (const sockaddr*)&to, sizeof(to));
        state.ResumeTiming();
        b.scheduler->SingleStep();
    }
    DrainSocket(stranger);
    state.SetItemsProcessed(state.iterations() * batch);
    close(stranger);
}

// What a table full of sessions from the server costs in memory.
void BM_FullSessionTable(benchmark::State& state)
{
    CBench& b = Bench();
    if (!b.device) {
        state.SkipWithError("no SIP device");
        return;
    }
    long added = 0;
    for (auto _ : state) {
        const long before = RssKb();
        for (int i = 0; i < CSIPSessionMgr::MAX_SESSIONS; ++i) {
            b.Handle(Request("OPTIONS", ("fill-" + std::to_string(i) + "@127.0.0.1").c_str()));
            if (i % 64 == 0) b.Drain();
        }
        added = RssKb() - before;
    }
    b.Drain();
    state.counters["sessions"] = (double)b.device->SessionCount();
    state.counters["added_rss_kb"] = (double)added;
}

} // namespace

BENCHMARK(BM_Register401);
BENCHMARK(BM_InviteWithGBTOffer);
BENCHMARK(BM_Options);
BENCHMARK(BM_StrangerOptions);
BENCHMARK(BM_FullSessionTable)->Iterations(1);
BENCHMARK_MAIN();
