#ifndef AUDIOPRODUCER_H
#define AUDIOPRODUCER_H

#include "AvEncoder.h"
#include "Producer.h"

#include <cstdint>
#include <deque>
#include <memory>

// The audio encoder instance of the simulated codec core: a test tone (a
// quiet 440 Hz with a 1 kHz beep at the start of every wall-clock second)
// encoded as G.711 or G.726 and announced in groups of seven 20-ms parts.
// Thread: the codec core's API calls create, start and end it; the encoder
// belongs to the producer thread while it runs.
class CAudioProducer : public CProducer {
public:
    enum { SAMPLE_RATE = 8000, PART_SAMPLES = 160, PARTS = 7 };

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
    int FillEncoded(size_t bytes);

    const int m_nCodec;
    const int m_nPartBytes;

    // Producer thread's own state.
    std::unique_ptr<CAvEncoder> m_pEncoder;
    std::deque<uint8_t> m_dEncoded;     // encoded samples from m_nFront on
    int64_t m_nFront;                   // sample number of the first byte of m_dEncoded
    int64_t m_nSamples;                 // samples encoded since the start
    int64_t m_nStartWallUs;             // wall-clock time of sample 0, 0 before the first group
    int32_t m_nSequence;
    bool m_fFullLogged;
};

#endif
