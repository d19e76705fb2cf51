// The on-screen text's cost: the once-a-second clock of four 1080p streams
// for ten simulated minutes (CPU per redraw, FreeType glyph loads after the
// first second, heap growth), and the codec stand-in's compositing of the
// planes over one 1080p picture. Target: under 1 ms of CPU a second for the
// four clocks, no glyph load after the first second, no heap growth.
// Runs in a camera root of its own under an IPC namespace (unshare -i) when
// one can be made: the codec stand-in attaches the status block's fixed key.
#include "Font.h"
#include "OsdPlanes.h"
#include "QuendaOSD.h"
#include "QuendaPhyMemMgmt.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const unsigned int k1080p = 1920u << 16 | 1080;
const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The overlay of one stream over a codec stand-in instance.
class CBenchOSD : public CQuendaOSD {
public:
    explicit CBenchOSD(NE3_CL_HANDLE h) : m_hHandle(h) {}
    unsigned int GetVidStdRes() override { return k1080p; }
    NE3_CL_HANDLE GetResID() override { return m_hHandle; }

private:
    NE3_CL_HANDLE m_hHandle;
};

NE3_CL_HANDLE OpenStream(uint32_t thread)
{
    tagNE3_CL_VENC_INI_JPEG ini;
    memset(&ini, 0, sizeof(ini));
    ini.threadId = thread;
    ini.width = 1920;
    ini.height = 1080;
    ini.frameRateCode = NE3_CL_FRAMERATE_1;
    ini.quantiser = 50;
    tagNE3_CL_VENC_INI_JPEG_INFO info;
    NE3_CL_HANDLE h = 0;
    return ne3_cl_venc_open_jpeg(&ini, &h, &info) == 0 ? h : 0;
}

double CpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Ten simulated minutes of the clock on four streams, each iteration.
void BM_FourClocksTenMinutes(benchmark::State& state)
{
    std::vector<std::unique_ptr<CBenchOSD>> streams;
    for (uint32_t t = 1; t <= 4; ++t) {
        NE3_CL_HANDLE h = OpenStream(t == 4 ? 0 : t);
        if (!h) {
            state.SkipWithError("the codec stand-in opened no stream");
            return;
        }
        streams.emplace_back(new CBenchOSD(h));
        streams.back()->SetTextFontSize(3);
        streams.back()->SetTextFontColor(0x01FFFFFF);
    }
    time_t start = 1709280550;
    double cpu = 0;
    unsigned long loadsAfterFirst = 0;
    long heapGrowth = 0;
    for (auto _ : state) {
        const unsigned long loads = CQuendaOSD::sm_nGlyphLoads;
        for (auto& s : streams) {
            time_t t = start;
            s->SetDateTime(&t, 1);
        }
        const unsigned long firstLoads = CQuendaOSD::sm_nGlyphLoads;
        const size_t heap = mallinfo2().uordblks;
        const double c0 = CpuSeconds();
        for (int second = 1; second < 600; ++second) {
            time_t t = start + second;
            for (auto& s : streams) s->SetDateTime(&t, 1);
        }
        cpu += CpuSeconds() - c0;
        loadsAfterFirst += CQuendaOSD::sm_nGlyphLoads - firstLoads;
        heapGrowth += (long)mallinfo2().uordblks - (long)heap;
        benchmark::DoNotOptimize(loads);
        start += 600;
    }
    const double redraws = (double)state.iterations() * 599 * 4;
    state.counters["cpu_us_per_redraw"] = cpu / redraws * 1e6;
    state.counters["cpu_ms_per_second_4_clocks"] = cpu / ((double)state.iterations() * 599) * 1e3;
    state.counters["glyph_loads_after_first_s"] = (double)loadsAfterFirst;
    state.counters["heap_growth_bytes"] = (double)heapGrowth;
}
BENCHMARK(BM_FourClocksTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The stand-in laying a clock and a title over one 1080p 4:2:0 picture.
void BM_Composite1080p(benchmark::State& state)
{
    COsdPlanes planes;
    const struct {
        uint32_t plane;
        uint16_t w, h, x, y;
    } shown[] = {{0, 760, 60, 5, 5}, {1, 600, 60, 1300, 1010}};
    for (const auto& s : shown) {
        tagNE3_CL_POST_OSD_OPEN open = {s.plane, s.w, s.h, 0};
        uint32_t bytes = 0, stride = 0, ref = 0;
        tagNE3_CL_POST_OSD_MEM mem;
        if (planes.Open(open, &bytes, &stride) != 0 || planes.GetMem(s.plane, &ref, &mem) != 0) {
            state.SkipWithError("no plane");
            return;
        }
        uint8_t* p = reinterpret_cast<uint8_t*>((uintptr_t)mem.address);
        for (uint32_t i = 0; i < bytes; ++i) p[i] = (uint8_t)(i % 7 == 0 ? 0x55 : 0xAA);
        planes.Set(ref, (uint32_t)s.y << 16 | s.x);
    }
    tagNE3_CL_POST_OSD_MEM colour;
    planes.GetColorMem(&colour);
    CQuendaOSD::ColourRecordS(255, 255, 255, 1, reinterpret_cast<uint8_t*>((uintptr_t)colour.address));
    planes.SetColor(colour.address);
    std::vector<uint8_t> y(1920 * 1080, 100), u(960 * 540, 128), v(960 * 540, 128);
    uint8_t* const data[3] = {y.data(), u.data(), v.data()};
    const int linesize[3] = {1920, 960, 960};
    for (auto _ : state) {
        planes.Composite(data, linesize, 1920, 1080, 1, 1, false);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Composite1080p)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (!getenv("ORVIX_OVERLAY_BENCH_NS")) {
        setenv("ORVIX_OVERLAY_BENCH_NS", "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-i")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        fprintf(stderr, "no IPC namespace of its own: the status block's key is shared\n");
    }
    char tmpl[] = "/tmp/overlay-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    setenv("ORVIX_ROOT", root.c_str(), 1);
    if (chdir(root.c_str()) != 0) return 1;
    for (const char* d : {"/dev", "/tmp", "/data", "/data/AddOns", "/data/AddOns/1"})
        mkdir((root + d).c_str(), 0755);
    std::ifstream in(kFont, std::ios::binary);
    std::ofstream(root + "/data/AddOns/1/ZQDisplay.ttf", std::ios::binary)
        << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CFont::SetFontS("/data/AddOns/1/ZQDisplay.ttf");
    CQuendaOSD::SetQuendaOSDAreaS(1, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
