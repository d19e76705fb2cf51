// The analytics thread's motion poll with a full result: 72 moving objects
// in the motion window and the intrusion zone hit, from the analytics
// stand-in, in a camera root of its own. Besides the time of one poll it
// gives the share of one core the thread spends at 20 polls a second (goal
// under 1 %).

#include "AnalyticsCore.h"
#include "TestDatabase.h"
#include "TestRoot.h"
#include "VCAThr.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

class CBenchVCAThr : public CVCAThr {
};

double ThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void BM_MotionPoll72Objects(benchmark::State& state)
{
    CTestRoot root;
    root.MakeDirs("/tmp");
    root.MakeDirs("/mnt/ubifs_fw/vanafw");
    for (const char* name : {"vanafw.bin", "vabi_1920x1080.dat"}) {
        std::ifstream in(std::string(VANAFW_DIR "/") + name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        root.WriteFile(std::string("/mnt/ubifs_fw/vanafw/") + name, bytes.str());
    }
    MakeTestDatabase("vuzedi.db", true);
    CAnalyticsCore& core = CAnalyticsCore::Get();
    core.Reset();
    CBenchVCAThr thr;
    if (thr.Initialize(EP_ANALYTICS) != 0 || thr.ApplyMD() != 0) {
        state.SkipWithError("the analytics thread did not start");
        return;
    }
    CAnalyticsCore::Scripted full;
    for (uint32_t i = 0; i < SVA_RESULT_ENTRIES; ++i) {
        tagNE3_VAL_OD_OBJECT o;
        memset(&o, 0, sizeof(o));
        o.kind = 3;
        o.id = i + 1;
        o.x0 = (uint16_t)(300 + i);
        o.y0 = 90;
        o.x1 = (uint16_t)(360 + i);
        o.y1 = 150;
        o.valid = 1;
        full.objects.push_back(o);
    }
    full.hitMask = 1;
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
        core.QueueResult(full);
        benchmark::DoNotOptimize(thr.ReadMD());
        thr.GetDelayQueue().DropAllTasks();
    }
    const double perPoll = (ThreadCpuSeconds() - start) / (double)state.iterations();
    state.counters["core_percent_at_20_polls"] = perPoll * 20 * 100;
}

} // namespace

BENCHMARK(BM_MotionPoll72Objects)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
