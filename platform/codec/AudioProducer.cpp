/*
 * Generates a test signal, encodes it and announces it to the codec core in groups of fixed
 * length. Produce has FillEncoded top up a queue of encoded bytes, cuts one group off its front,
 * places it in the audio region and posts a notice that describes its parts. m_nFront and
 * m_nSamples number the first queued sample and the next one to encode, and Skipped moves them on
 * when groups are missed. Open has to succeed before Produce can run, since it creates the
 * encoder.
 */
#include "AudioProducer.h"
#include "CodecCore.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>
#include <vector>

namespace {

// 7 * 160 = 1120 samples, which IntervalNs turns into 140 ms.
const int kGroupSamples = CAudioProducer::PARTS * CAudioProducer::PART_SAMPLES;

// Encoded bytes of one 20-ms part: G.711 8 bits, G.726 3 or 4 bits a sample.
int PartBytes(int codec)
{
    // With 160 samples a part this gives 60 bytes for codec 2, 80 for codec 3 and 160 for the
    // others.
    return codec == 2 ? CAudioProducer::PART_SAMPLES * 3 / 8
                      : codec == 3 ? CAudioProducer::PART_SAMPLES / 2 : CAudioProducer::PART_SAMPLES;
}

} // namespace

std::atomic<int> CAudioProducer::sm_nInputSelect(CAudioProducer::INPUT_MIC);
std::atomic<int> CAudioProducer::sm_nInputVolume(100);

int16_t CAudioProducer::InputSample(int64_t s, int64_t startWallUs)
{
    double t = (double)s / SAMPLE_RATE;
    double v;
    if (sm_nInputSelect == INPUT_MIC) {
        int64_t us = startWallUs + s * 1000000 / SAMPLE_RATE;
        // True in the first 200 ms of a wall-clock second: with startWallUs 5000000, sample 800
        // falls at 5.1 s and beeps, sample 1600 at 5.2 s does not.
        bool beep = (us / 1000) % 1000 < 200;
        v = beep ? 8000.0 * std::sin(2.0 * M_PI * 1000.0 * t) : 2000.0 * std::sin(2.0 * M_PI * 440.0 * t);
    } else {
        v = 4000.0 * std::sin(2.0 * M_PI * 660.0 * t);
    }
    return (int16_t)(v * sm_nInputVolume / 100);
}

CAudioProducer::CAudioProducer(CCodecCore& core, uint32_t handle, int codecNumber)
    : CProducer(core, handle), m_nCodec(codecNumber), m_nPartBytes(PartBytes(codecNumber)), m_nFront(0),
      m_nSamples(0), m_nSequence(0)
{
}

CAudioProducer::~CAudioProducer()
{
    // Stopped here and not left to the base class, whose destructor runs when the encoder and
    // these overrides are already gone.
    Stop();
}

int CAudioProducer::Open()
{
    m_pEncoder.reset(new CAvEncoder());
    return m_pEncoder->OpenAudio(m_nCodec);
}

void CAudioProducer::Starting()
{
    // m_nSequence is not reset, so the notices' numbers run on across a restart.
    m_dEncoded.clear();
    m_nFront = 0;
    m_nSamples = 0;
}

int64_t CAudioProducer::IntervalNs() const
{
    return (int64_t)kGroupSamples * 1000000000LL / SAMPLE_RATE;
}

bool CAudioProducer::BeforeFrame(std::unique_lock<std::mutex>&)
{
    return false;
}

void CAudioProducer::Skipped(int64_t count)
{
    // The next group's samples stay in step with the clock.
    int64_t front = m_nFront + count * kGroupSamples;
    // Each skipped group is worth 7 * m_nPartBytes bytes, for example 420 with 60-byte parts.
    int64_t drop = (front - m_nFront) * m_nPartBytes / PART_SAMPLES;
    // The encoder's frames need not end where a group ends, so samples may be queued ahead. If the
    // new front lies beyond them, all are dropped and encoding resumes at the front; otherwise
    // only the skipped ones go.
    if (front >= m_nSamples) {
        m_dEncoded.clear();
        m_nSamples = front;
    } else {
        m_dEncoded.erase(m_dEncoded.begin(), m_dEncoded.begin() + drop);
    }
    m_nFront = front;
}

int CAudioProducer::FillEncoded(size_t bytes, int64_t startWallUs)
{
    // Encodes whole frames, so the queue may end up longer than asked; the surplus serves the next
    // group.
    while (m_dEncoded.size() < bytes) {
        AVFrame* frame = m_pEncoder->Frame();
        if (!frame) return -1;
        int16_t* pcm = (int16_t*)frame->data[0];
        for (int i = 0; i < frame->nb_samples; ++i) pcm[i] = InputSample(m_nSamples + i, startWallUs);
        m_nSamples += frame->nb_samples;
        std::vector<CAvEncoder::Packet> packets;
        if (m_pEncoder->Encode(false, packets) != 0) return -1;
        for (const CAvEncoder::Packet& p : packets) m_dEncoded.insert(m_dEncoded.end(), p.data.begin(), p.data.end());
    }
    return 0;
}

void CAudioProducer::Produce(int64_t captureNs)
{
    struct timeval wall = CCodecCore::WallOf(captureNs);
    // The input heard by the wall time this group's notice carries: a time
    // kept from the start would no longer match the pictures' clocks once
    // the time is set.
    const int64_t startWallUs =
        (int64_t)wall.tv_sec * 1000000 + wall.tv_usec - m_nFront * 1000000 / SAMPLE_RATE;
    const size_t groupBytes = (size_t)PARTS * m_nPartBytes;
    if (FillEncoded(groupBytes, startWallUs) != 0) return;
    std::vector<uint8_t> group(m_dEncoded.begin(), m_dEncoded.begin() + groupBytes);
    m_dEncoded.erase(m_dEncoded.begin(), m_dEncoded.begin() + groupBytes);
    // Advanced before placing, so a group that finds no place is lost without shifting the later
    // ones in time. It uses up no sequence number either.
    m_nFront += kGroupSamples;

    int64_t offset = m_core.PlaceFrame(CCodecCore::AUDIO_REGION, group.data(), (uint32_t)groupBytes, captureNs);
    CountPlace(offset >= 0, CCodecCore::AUDIO_REGION, (uint32_t)groupBytes);
    if (offset < 0) return;

    MsgQuendaBuf n = CCodecCore::NoticeOf(captureNs, wall, m_nGeneration, m_nSequence++);
    n.hdr.flag = 1 << 4;   // media type audio
    n.region = CCodecCore::AUDIO_REGION;
    n.offset = (uint32_t)offset;
    n.length = (uint32_t)groupBytes;
    n.profile = 0;
    n.type = 1;
    n.codec = m_nCodec;
    n.interval = (int32_t)(IntervalNs() / 1000);
    n.partCount = PARTS;
    for (int i = 0; i < PARTS; ++i) {
        // Part offsets count from the start of the region, not of the group: at offset 4096 with
        // 60-byte parts, part 2 is at 4216.
        n.u.partOffset[i] = (uint32_t)offset + (uint32_t)(i * m_nPartBytes);
        n.partLength[i] = (uint32_t)m_nPartBytes;
    }
    m_core.Pacer().Post(m_uHandle, captureNs, -1, n);
}
