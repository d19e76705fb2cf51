// Compressor's image-setting table: reading the installed table, reading a
// hostile 4 MB one (its peak memory stays bounded by the line buffer and
// the tables kept), and building the full image-settings list and sending
// it through the ISP stand-in, as a start-up does (target: under 5 ms).
#include "ISPCVSParser.h"
#include "IspRegisters.h"
#include "QuendaISPCtrl.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const std::string kSimTable = std::string(ORVIX_SIM_DIR) + "/ImageSetting_CIS.csv";

long PeakKiB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// 4 MB of lines a broken or hostile table could hold: long runs of
// separators, counts far beyond the values, wide fields, repeated groups.
std::string HostileTable()
{
    char name[] = "/tmp/isp-hostile-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "";
    close(fd);
    std::string path = name;
    std::ofstream out(path, std::ios::binary);
    std::string separators(5000, ',');
    size_t written = 0;
    for (int i = 0; written < 4u << 20; ++i) {
        std::ostringstream l;
        switch (i % 5) {
        case 0: l << "D" << separators << "\n"; break;
        case 1: l << "D,1,x,y,EVREF_0,2,60,7,0,2147483647,1,2,3\n"; break;
        case 2: l << "D,1,x,y,USER_R,2,79,63,0,1,5\n"; break;
        case 3: {
            l << "G,AGC,a,b,400";
            for (int k = 0; k < 400; ++k) l << "," << k << ":L" << (i + k) % 64;
            l << "\n";
            break;
        }
        default: l << "D,1,x,y,SHTMINSCL,2,68,7,0,300"; for (int k = 0; k < 300; ++k) l << "," << k; l << "\n";
        }
        out << l.str();
        written += l.str().size();
    }
    return path;
}

void BM_ParseInstalledTable(benchmark::State& state)
{
    for (auto _ : state) {
        ISPCmdTable cmds;
        ISPGroupTable groups;
        CISPCVSParser parser;
        parser.SetGroupTable(&groups);
        parser.ParseFile(kSimTable.c_str(), cmds);
        benchmark::DoNotOptimize(cmds.m_map.size());
    }
    state.counters["peak_KiB"] = (double)PeakKiB();
}
BENCHMARK(BM_ParseInstalledTable)->Unit(benchmark::kMillisecond);

void BM_ParseHostileTable(benchmark::State& state)
{
    const std::string path = HostileTable();
    size_t kept = 0;
    for (auto _ : state) {
        ISPCmdTable cmds;
        ISPGroupTable groups;
        CISPCVSParser parser;
        parser.SetGroupTable(&groups);
        parser.ParseFile(path.c_str(), cmds);
        kept = cmds.m_map.size();
        state.counters["rejected"] = parser.GetRejectedLines();
    }
    unlink(path.c_str());
    state.counters["registers"] = (double)kept;
    state.counters["peak_KiB"] = (double)PeakKiB();
    state.SetBytesProcessed((int64_t)state.iterations() * (4 << 20));
}
BENCHMARK(BM_ParseHostileTable)->Unit(benchmark::kMillisecond);

// The manager reads its table under ORVIX_ROOT; the list goes to the ISP
// stand-in command by command.
void BM_BuildAndSendImageSettings(benchmark::State& state)
{
    char root[] = "/tmp/isp-bench-XXXXXX";
    if (!mkdtemp(root)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    setenv("ORVIX_ROOT", root, 1);
    std::string dir = std::string(root) + "/usr/local/orvix";
    std::string mk = "mkdir -p '" + dir + "' && cp '" + kSimTable + "' '" + dir + "/ImageSetting_CIS.csv'";
    if (system(mk.c_str()) != 0) {
        state.SkipWithError("cannot install the table");
        return;
    }
    CQuendaISPCtrlCmdMgr* mgr = CQuendaISPCtrlCmdMgr::InitInstance();
    // The settings in the order a start-up applies them, with their values.
    static const struct {
        const char* key;
        int value;
    } kSettings[] = {{"IRIS", 1},        {"BLC", 1},           {"DRE", 2},           {"AGC", 1},
                     {"EXPOSURECONTROL", 60}, {"MINSHUTTER", 3}, {"MAXSHUTTER", 1},  {"FLICKERLESS", 1},
                     {"WHITEBALANCE", 0}, {"ATWINOUTSET", 2},  {"WBMANUAL_RED", 120}, {"WBMANUAL_BLUE", 80},
                     {"THREEDDNR", 2},   {"SHARPNESS", 70},   {"COLORSATURATION", 40}};
    CIspRegisters isp;
    std::vector<uint8_t> result(1024);
    size_t sent = 0;
    for (auto _ : state) {
        std::vector<QuendaISPCtrl> list;
        for (const auto& setting : kSettings) mgr->ChangeISP(setting.key, setting.value, list);
        for (const QuendaISPCtrl& c : list) isp.Execute(c.byte, result.data());
        sent = list.size();
    }
    state.counters["commands"] = (double)sent;
    CQuendaISPCtrlCmdMgr::DestoryInstance();
    std::string rm = std::string("rm -rf '") + root + "'";
    if (system(rm.c_str()) != 0) state.SkipWithError("cannot remove the temporary folder");
    unsetenv("ORVIX_ROOT");
}
BENCHMARK(BM_BuildAndSendImageSettings)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
