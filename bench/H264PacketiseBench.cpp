// H.264 packetisation of a 4 Mbit/s, 25 frames/s stream: one IDR picture and
// 24 P pictures a second, each NAL unit put into single NAL unit or FU-A
// packets by the RTP sink. The packets go nowhere (a groupsock without
// destinations), so what is measured is the packetiser and the event loop.

#include "engine/BasicTaskScheduler.h"
#include "engine/BasicUsageEnvironment.h"
#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSink.h"
#include "engine/H264VideoStreamFramer.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

const int FPS = 25;
const unsigned BITRATE = 4000000;

// One second of NAL units: an IDR slice of 8 times a P slice's size, SPS and
// PPS in front of it; every read is answered at once.
class CSecondOfVideo : public H264VideoStreamFramer {
public:
    explicit CSecondOfVideo(UsageEnvironment& env) : H264VideoStreamFramer(env, nullptr)
    {
        unsigned bytesPerSecond = BITRATE / 8;
        unsigned pSize = bytesPerSecond / (FPS - 1 + 8);
        m_vNals.push_back(Nal(0x67, 20));
        m_vNals.push_back(Nal(0x68, 4));
        m_vNals.push_back(Nal(0x65, 8 * pSize));
        for (int i = 1; i < FPS; ++i) m_vNals.push_back(Nal(0x41, pSize));
        for (auto& n : m_vNals) m_uBytes += n.size();
    }
    void Rewind() { m_uNext = 0; }
    bool NalUnitEndsFrame() override { return m_uNext > 2; }
    size_t Bytes() const { return m_uBytes; }

protected:
    void doGetNextFrame() override
    {
        if (m_uNext >= m_vNals.size()) {
            SignalClosure(this);
            return;
        }
        const std::vector<uint8_t>& nal = m_vNals[m_uNext++];
        unsigned n = nal.size() < m_uMaxSize ? (unsigned)nal.size() : m_uMaxSize;
        memcpy(m_pTo, nal.data(), n);
        m_uFrameSize = n;
        m_uNumTruncatedBytes = (unsigned)nal.size() - n;
        gettimeofday(&m_tvPresentationTime, nullptr);
        DeliverFrame(this);
    }

private:
    static std::vector<uint8_t> Nal(uint8_t header, unsigned size)
    {
        std::vector<uint8_t> nal(size);
        for (unsigned i = 0; i < size; ++i) nal[i] = (uint8_t)(i * 31 + 7);
        nal[0] = header;
        return nal;
    }

    std::vector<std::vector<uint8_t>> m_vNals;
    size_t m_uNext = 0;
    size_t m_uBytes = 0;
};

void PlayedS(void* done)
{
    *static_cast<std::atomic<char>*>(done) = 1;
}

void BM_H264Packetise(benchmark::State& state)
{
    MultiFramedRTPSink::sm_nLargePackets = (int)state.range(0);
    BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    {
        SocketAddress any{};
        any.sa.sa_family = AF_INET;
        Groupsock gs(*env, any, NetPort(0), 255);
        gs.ClearDests();
        auto* video = new CSecondOfVideo(*env);
        auto* sink = H264VideoRTPSink::createNew(*env, &gs, 96, 0x428032, "Z0KAMtoB4AiXlQ==,aM48gA==");
        uint64_t bytes = 0;
        for (auto _ : state) {
            video->Rewind();
            std::atomic<char> done(0);
            sink->startPlaying(*video, PlayedS, &done);
            scheduler->RunEventLoop(&done);
            sink->StopPlaying();
            bytes += video->Bytes();
        }
        state.counters["packets_per_second"] = benchmark::Counter((double)sink->PacketCount(), benchmark::Counter::kIsRate);
        state.counters["video_seconds_per_second"] =
            benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
        state.SetBytesProcessed((int64_t)bytes);
        Medium::CloseMedium(sink);
        Medium::CloseMedium(video);
    }
    env->Dispose();
    delete scheduler;
    MultiFramedRTPSink::sm_nLargePackets = 1;
}

}  // namespace

// Argument: the large-packet switch (8180-byte packets when 1, 1448 when 0).
BENCHMARK(BM_H264Packetise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
