// The GB/T 28181 device's cost per MANSCDP query answered: parse (SIP and
// XML), admission, the 200 and the answer MESSAGE written and sent, in this
// process; and the peak memory over 100,000 queries, each with a Call-ID of
// its own as platforms send them. Target: under 50 µs a query in a release
// build, and a peak that does not grow after the session table has filled.

#include "GBTManager.h"
#include "SIPDevice.h"
#include "SIPDispatch.h"
#include "SIPVeltranoInterace.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {

const char kDeviceID[] = "34020000001320000001";

std::string Query(const std::string& cmdType, const std::string& callID, int sn, const std::string& more = "")
{
    const std::string root = more.empty() ? "Query" : "Control";
    const std::string body = "<?xml version=\"1.0\"?>\r\n<" + root + ">\r\n<CmdType>" + cmdType + "</CmdType>\r\n<SN>" +
                             std::to_string(sn) + "</SN>\r\n<DeviceID>" + kDeviceID + "</DeviceID>\r\n" + more +
                             "</" + root + ">\r\n";
    return std::string("MESSAGE sip:") + kDeviceID + "@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK-g\r\n"
           "From: <sip:34020000002000000001@3402000000>;tag=77\r\nTo: <sip:" + kDeviceID + "@3402000000>\r\n"
           "Call-ID: " + callID + "\r\nCSeq: 20 MESSAGE\r\nMax-Forwards: 70\r\n"
           "Content-Type: Application/MANSCDP+xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long PeakRssKb()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class CTakingService : public CSIPVeltranoInterace {
    int ForwardPTZCmd(const char*) override { return 0; }
    int UpdateAlarmStatus() override { return 0; }
};

// The device in GB/T 28181 mode on a loop of its own, its platform the peer
// socket that takes the answers.
struct CBench : CSIPBenchDevice {
    CTakingService service;

    CBench()
    {
        if (Prepare("gbt_bench", 1) != 0) return;
        CGBTManager* manager = CGBTManager::GetInstance();
        snprintf(manager->m_szDeviceID, sizeof(manager->m_szDeviceID), "%s", kDeviceID);
        manager->m_status.alarmInputs = 1;
        snprintf(manager->m_status.input[0].deviceID, sizeof(manager->m_status.input[0].deviceID),
                 "34020000001340000001");
        manager->m_pInterface = &service;
        device = CSIPDevice::CreateNew(*env, NetPort(0), NetPort(0), nullptr, 65);
        if (!device) return;
        device->SetCredentials(kDeviceID, "secret");
        device->Register("127.0.0.1", 5060, 3600);
    }
};

CBench& Bench()
{
    static CBench* bench = new CBench;
    return *bench;
}

void Run(benchmark::State& state, const std::string& text)
{
    RunSIPText(state, Bench(), text, 32, "no GB/T 28181 device");
}

void BM_CatalogQuery(benchmark::State& state)
{
    Run(state, Query("Catalog", "catalog-bench", 1));
}

void BM_DeviceStatusQuery(benchmark::State& state)
{
    Run(state, Query("DeviceStatus", "status-bench", 2));
}

void BM_DeviceInfoQuery(benchmark::State& state)
{
    Run(state, Query("DeviceInfo", "info-bench", 3));
}

void BM_PTZControl(benchmark::State& state)
{
    Run(state, Query("DeviceControl", "ptz-bench", 4, "<PTZCmd>A50F00011F0000D4</PTZCmd>\r\n"));
}

// 100,000 queries, each a conversation of its own: the peak after the
// first 10,000 (the session table full) and after all of them.
void BM_PeakRssOver100000Queries(benchmark::State& state)
{
    CBench& b = Bench();
    if (!b.device) {
        state.SkipWithError("no GB/T 28181 device");
        return;
    }
    long settled = 0, final = 0;
    for (auto _ : state) {
        for (int i = 1; i <= 100000; ++i) {
            b.Handle(Query(i % 2 ? "DeviceInfo" : "Catalog", "q-" + std::to_string(i), i));
            if (i % 32 == 0) b.Drain();
            if (i == 10000) settled = PeakRssKb();
        }
        final = PeakRssKb();
    }
    b.Drain();
    state.counters["peak_rss_kb_at_10000"] = (double)settled;
    state.counters["peak_rss_kb_at_100000"] = (double)final;
    state.counters["sessions"] = (double)b.device->SessionCount();
}

} // namespace

BENCHMARK(BM_CatalogQuery);
BENCHMARK(BM_DeviceStatusQuery);
BENCHMARK(BM_DeviceInfoQuery);
BENCHMARK(BM_PTZControl);
BENCHMARK(BM_PeakRssOver100000Queries)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
