#ifndef AUDIOSIGNALS_H
#define AUDIOSIGNALS_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

// Deterministic test signals at 8000 samples a second.
namespace AudioSignals {

// Voiced sound with a wandering pitch, formant-like harmonics, syllable
// envelopes, pauses and a little noise.
inline std::vector<int16_t> Speech(int samples, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 60.0);
    std::vector<int16_t> out((size_t)samples);
    double phase = 0.0;
    for (int i = 0; i < samples; ++i) {
        double t = i / 8000.0;
        double pitch = 120.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t) + 15.0 * std::sin(2 * M_PI * 3.1 * t);
        phase += 2 * M_PI * pitch / 8000.0;
        double v = 0;
        for (int h = 1; h <= 12; ++h) {
            double f = pitch * h;
            double gain = std::exp(-std::pow((f - 700.0) / 400.0, 2)) + 0.6 * std::exp(-std::pow((f - 1800.0) / 500.0, 2));
            v += gain * std::sin(h * phase) / h;
        }
        double syll = std::sin(M_PI * std::fmod(t * 4.0, 1.0));
        double env = std::fmod(t, 2.0) > 1.6 ? 0.02 : syll * syll;
        double s = 14000.0 * env * v + noise(rng);
        out[(size_t)i] = (int16_t)std::max(-32768.0, std::min(32767.0, s));
    }
    return out;
}

inline std::vector<uint8_t> RandomBytes(int bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> out((size_t)bytes);
    for (uint8_t& b : out) b = (uint8_t)rng();
    return out;
}

// The same samples with the two low bits cleared (G.726's 14-bit input).
inline std::vector<int16_t> Fourteen(std::vector<int16_t> v)
{
    for (int16_t& s : v) s = (int16_t)(s & ~3);
    return v;
}

} // namespace AudioSignals

#endif
