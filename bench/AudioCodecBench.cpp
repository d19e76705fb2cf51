// Encodes and decodes the same ten minutes of speech-like audio with the
// software codec, libspandsp and libavcodec, for each of the camera's audio
// codings, and prints samples per second and the library's speed as a ratio
// to each peer. The target is a ratio of at least 1 against libavcodec in
// both directions.

#include "AudioSignals.h"
#include "AvAudioPeer.h"
#include "g711.h"
#include "g726.h"

extern "C" {
#include <spandsp.h>
}

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Times each coding first as encoding and then as decoding, with the three implementations run one
// after another over the same PCM buffer. Rate turns a callable into a speed, main supplies one
// callable per implementation, and Report prints the three speeds with their ratios. The callables
// share the buffers coded and out and the count codedBytes by reference, so the order in which
// they run decides what those hold. Every callable has to work through all kSamples samples,
// because Rate divides that constant by the elapsed time.
const int kSamples = 8000 * 600;

// Best of three runs, in samples per second.
double Rate(const std::function<void()>& run)
{
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A run of 0.02 s gives 4,800,000 / 0.02 = 240 million samples per second. A run too short
        // for the clock to measure is skipped rather than divided by zero.
        if (s > 0 && kSamples / s > best) best = kSamples / s;
    }
    return best;
}

struct Coding {
    const char* name;
    int codec;      // 0 µ-law, 1 A-law, 2 G.726
    int bits;
};

void Report(const char* name, const char* dir, double lib, double spandsp, double av)
{
    printf("%-12s %-6s  library %8.1f Msamples/s  libspandsp %8.1f  libavcodec %8.1f  ratio %5.2f / %5.2f\n", name, dir,
           lib / 1e6, spandsp / 1e6, av / 1e6, lib / spandsp, lib / av);
}

} // namespace

int main()
{
    // Runs before the first G711 call and outside the timed runs.
    G711_Init();
    const std::vector<int16_t> pcm = AudioSignals::Speech(kSamples);
    const Coding codings[] = {{"G.711 A-law", 1, 8}, {"G.711 mu-law", 0, 8}, {"G.726-24", 2, 3}, {"G.726-32", 2, 4}};
    printf("%d samples (ten minutes at 8 kHz); ratio = library / libspandsp, library / libavcodec\n", kSamples);
    for (const Coding& c : codings) {
        // One byte per sample is the largest case (G.711); at 4 bits G.726 needs half of that.
        std::vector<uint8_t> coded(pcm.size() + 8);
        std::vector<int16_t> out(pcm.size() + 8);
        // The library numbers the laws the other way round from Coding::codec: 0 is A-law here and
        // 1 is µ-law.
        int law = c.codec == 1 ? 0 : 1;
        // 3 bits at 8000 samples per second make 24000 bit/s, 4 bits make 32000. Only the G.726
        // branches use it.
        int rate = c.bits * 8000;
        int codedBytes = 0;

        double libEnc = Rate([&] {
            if (c.codec < 2) {
                // The library takes its input length in bytes, hence the doubling; libspandsp
                // below takes samples.
                codedBytes = G711_Encode(law, coded.data(), pcm.data(), (int)pcm.size() * 2);
            } else {
                // G.726 adapts to the signal, so a fresh context makes each of the three runs do
                // identical work.
                _tagG726Context ctx;
                G726_Init(&ctx, rate);
                codedBytes = G726_Encode(&ctx, coded.data(), (int)coded.size(), pcm.data(), (int)pcm.size() * 2);
            }
        });
        double spEnc = Rate([&] {
            if (c.codec < 2) {
                // A null state makes libspandsp allocate one, so allocating and freeing it is part
                // of the measured time.
                g711_state_t* s = g711_init(nullptr, c.codec == 1 ? G711_ALAW : G711_ULAW);
                g711_encode(s, coded.data(), pcm.data(), (int)pcm.size());
                g711_free(s);
            } else {
                g726_state_t* s = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
                g726_encode(s, coded.data(), pcm.data(), (int)pcm.size());
                g726_free(s);
            }
        });
        double avEnc = Rate([&] {
            std::vector<uint8_t> av;
            AvAudioPeer::Encode(c.codec, c.bits, pcm, av);
        });
        Report(c.name, "encode", libEnc, spEnc, avEnc);

        // Every decoder reads what the library encoded.
        if (c.codec < 2) codedBytes = G711_Encode(law, coded.data(), pcm.data(), (int)pcm.size() * 2);
        // Cut to the coded length, so that the spare bytes at the end of the buffer are not
        // decoded.
        std::vector<uint8_t> stream(coded.begin(), coded.begin() + codedBytes);
        double libDec = Rate([&] {
            if (c.codec < 2) {
                G711_Decode(law, out.data(), stream.data(), (int)stream.size());
            } else {
                _tagG726Context ctx;
                G726_Init(&ctx, rate);
                G726_Decode(&ctx, out.data(), stream.data(), (int)stream.size());
            }
        });
        double spDec = Rate([&] {
            if (c.codec < 2) {
                g711_state_t* s = g711_init(nullptr, c.codec == 1 ? G711_ALAW : G711_ULAW);
                g711_decode(s, out.data(), stream.data(), (int)stream.size());
                g711_free(s);
            } else {
                g726_state_t* s = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
                g726_decode(s, out.data(), stream.data(), (int)stream.size());
                g726_free(s);
            }
        });
        double avDec = Rate([&] {
            std::vector<int16_t> av;
            // Room for all samples is reserved up front, so growth up to that size needs no
            // reallocation during the run.
            av.reserve(pcm.size());
            AvAudioPeer::Decode(c.codec, c.bits, false, stream, av);
        });
        Report(c.name, "decode", libDec, spDec, avDec);
    }
    return 0;
}
