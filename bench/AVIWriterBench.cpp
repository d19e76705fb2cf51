// The AVI writer and the repair on a folder of the machine (ORVIX_BENCH_DIR,
// else the current one): the write rate of recorded frames with µ-law audio
// beside dd writing as many bytes with the same final sync, CPU seconds per
// recorded Mbit with the audio decoding, and the time and peak memory of
// repairing a 1 GiB file.
#include "AVIFileWriter2.h"
#include "AVIHeaderRecover.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

std::string Dir()
{
    const char* d = getenv("ORVIX_BENCH_DIR");
    return d ? d : ".";
}

double CpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Writes bytes of 2 Mbit/s-sized frames at 30 fps with 140 ms of µ-law
// audio every 4 frames, the capture times on the grid.
uint64_t WriteRecording(const std::string& path, uint64_t bytes)
{
    std::vector<uint8_t> frame(8333, 0x55), audio(1120, 0xFF);
    memcpy(frame.data(), "\0\0\0\1", 4);
    CAVIFileWriter2 w(30);
    if (w.Create(path.c_str(), 1, 1920, 1080, 30, 1) != 0) return 0;
    RecFrameEntry v, a;
    memset(&v, 0, sizeof(v));
    memset(&a, 0, sizeof(a));
    v.type = REC_TYPE_VIDEO;
    v.codec = 1;
    v.data = frame.data();
    v.length = (int)frame.size();
    a.type = REC_TYPE_AUDIO;
    a.partCount = 1;
    a.partData[0] = audio.data();
    a.partLength[0] = (uint32_t)audio.size();
    int64_t ns = 1000000001;
    for (int i = 0; w.FileLength() < bytes; ++i, ns += 33333333) {
        v.keyFrame = i % 30 == 0;
        v.capture = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
        w.WriteFrame(v);
        a.capture = v.capture;
        if (i % 4 == 0) w.WriteFrame(a);
    }
    uint64_t length = w.FileLength();
    w.Finish();
    return length;
}

void BM_RecordVersusDd(benchmark::State& state)
{
    const uint64_t bytes = (uint64_t)state.range(0) << 20;
    const std::string avi = Dir() + "/bench.AVI", dd = Dir() + "/bench.dd";
    double ratio = 0, cpuPerMbit = 0;
    for (auto _ : state) {
        struct timespec t0, t1, t2;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        double cpu0 = CpuSeconds();
        uint64_t written = WriteRecording(avi, bytes);
        double cpu = CpuSeconds() - cpu0;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        std::string cmd = "dd if=/dev/zero of='" + dd + "' bs=1M count=" + std::to_string(written >> 20) +
                          " conv=fdatasync status=none";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
        clock_gettime(CLOCK_MONOTONIC, &t2);
        double ours = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
        double theirs = (t2.tv_sec - t1.tv_sec) + (t2.tv_nsec - t1.tv_nsec) / 1e9;
        ratio = theirs / ours;
        cpuPerMbit = cpu / (written * 8 / 1e6);
        unlink(avi.c_str());
        unlink(dd.c_str());
    }
    state.counters["rate_vs_dd"] = ratio;   // goal 0.9
    state.counters["cpu_s_per_Mbit"] = cpuPerMbit;
}
BENCHMARK(BM_RecordVersusDd)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RepairOneGiB(benchmark::State& state)
{
    const std::string avi = Dir() + "/repair.AVI";
    for (auto _ : state) {
        state.PauseTiming();
        {
            // An unfinished file: its bytes and side file copied before the end.
            CAVIFileWriter2 w(30);
            std::vector<uint8_t> frame(65536, 0x55);
            memcpy(frame.data(), "\0\0\0\1", 4);
            w.Create(avi.c_str(), 1, 1920, 1080, 30, 1);
            while (w.FileLength() < (1ull << 30)) w.WriteChunk(frame.data(), (int)frame.size(), 0, 0);
            std::string copy = "cp '" + avi + "' '" + avi + ".cut' && cp '" + avi + ".header' '" + avi + ".cut.header'";
            if (std::system(copy.c_str()) != 0) state.SkipWithError("copy failed");
            w.CloseAndRemove();
        }
        struct rusage before;
        getrusage(RUSAGE_SELF, &before);
        state.ResumeTiming();
        CAVIHeaderRecover r;
        if (r.Recover((avi + ".cut").c_str()) != 0) state.SkipWithError("repair failed");
        state.PauseTiming();
        struct rusage after;
        getrusage(RUSAGE_SELF, &after);
        state.counters["peak_rss_MiB"] = after.ru_maxrss / 1024.0;
        unlink((avi + ".cut").c_str());
        unlink((avi + ".cut.header").c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RepairOneGiB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
