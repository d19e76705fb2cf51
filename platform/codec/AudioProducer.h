#ifndef AUDIOPRODUCER_H
#define AUDIOPRODUCER_H

#include "AvEncoder.h"
#include "Producer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

// The audio encoder instance of the simulated codec core: the audio input
// encoded as G.711 or G.726 (code words most significant bit first) and
// announced in groups of seven 20-ms parts. The codec chip's input
// selection picks the signal: the microphone hears a test tone (a quiet
// 440 Hz with a 1 kHz beep at the start of every wall-clock second), the
// line input a steady 660 Hz; the mixer's input volume scales either. The
// seconds are those of the wall times the core stamps, as the pictures'
// clocks show them, also after the time is set.
// Thread: the codec core's API calls create, start and end it; the encoder
// belongs to the producer thread while it runs.
class CAudioProducer : public CProducer {
public:
    enum { SAMPLE_RATE = 8000, PART_SAMPLES = 160, PARTS = 7 };
    // The codec chip's input selection register: 0xC0 microphone, 0 line.
    enum { INPUT_SELECT_REGISTER = 25, INPUT_MIC = 0xC0 };

    // The chip's input selection and the mixer's input volume (0..100),
    // process-wide as the hardware is; any thread.
    static void SetInputSelect(int value) { sm_nInputSelect = value; }
    static int InputSelect() { return sm_nInputSelect; }
    static void SetInputVolume(int percent) { sm_nInputVolume = percent; }
    static int InputVolume() { return sm_nInputVolume; }
    // Sample s of the input signal, s / SAMPLE_RATE seconds after wall-clock
    // time startWallUs.
    static int16_t InputSample(int64_t s, int64_t startWallUs);

    CAudioProducer(CCodecCore& core, uint32_t handle, int codecNumber);
    ~CAudioProducer() override;

    int Open();

protected:
    void Starting() override;
    int64_t IntervalNs() const override;
    bool BeforeFrame(std::unique_lock<std::mutex>& lock) override;
    void Skipped(int64_t count) override;
    void Produce(int64_t captureNs) override;

private:
    // Encodes input until bytes are ready, sample 0 of the input taken at
    // wall-clock time startWallUs.
    int FillEncoded(size_t bytes, int64_t startWallUs);

    const int m_nCodec;
    const int m_nPartBytes;

    // Producer thread's own state.
    std::unique_ptr<CAvEncoder> m_pEncoder;
    std::deque<uint8_t> m_dEncoded;     // encoded samples from m_nFront on
    int64_t m_nFront;                   // sample number of the first byte of m_dEncoded
    int64_t m_nSamples;                 // samples encoded since the start
    int32_t m_nSequence;

    static std::atomic<int> sm_nInputSelect;
    static std::atomic<int> sm_nInputVolume;
};

#endif
