#include "AVIFileWriter2.h"

#include "MonoClock.h"
#include "TimeZone.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Silence for audio that comes late.
const uint8_t g_abtSilence[AVI_SILENCE_BYTES] = {};

const char kStampText[12] = "ZQ Security";

const int64_t kSecNs = 1000000000LL;

// a / b rounded to the nearest, for b > 0 and a of either sign.
int64_t RoundDiv(int64_t a, int64_t b)
{
    return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

} // namespace

CAVIFileWriter2::CAVIFileWriter2(int frameRate)
    : m_uScale(1), m_uRate(30), m_nWestOffset(0), m_fAnchored(false), m_nAnchorCaptureNs(0), m_nAnchorFileNs(0),
      m_fAudioPlaced(false), m_uStamp(0), m_abtStamp(), m_abtAudio()
{
    uint32_t us;
    RateOf(frameRate > 0 ? (uint32_t)frameRate : 0, &m_uScale, &m_uRate, &us);
    std::lock_guard<std::mutex> lock(CTimeZone::Lock());
    tzset();
    m_nWestOffset = timezone;
}

CAVIFileWriter2::~CAVIFileWriter2()
{
    Finish();
}

int CAVIFileWriter2::Finish()
{
    if (IsOpen() && m_stSide.audio && m_stSide.videoChunks > 0) {
        const int64_t video = VideoEndNs(), audio = AudioEndNs();
        if (audio > video) WriteEmptyVideo(RoundDiv((audio - video) * m_uRate, (int64_t)m_uScale * kSecNs));
        else WriteSilence(RoundDiv((video - audio) * AVI_PCM_RATE, kSecNs));
    }
    return CAVIFileWriter::Finish();
}

void CAVIFileWriter2::ResetSync()
{
    m_fAnchored = false;
}

int64_t CAVIFileWriter2::VideoEndNs() const
{
    return (int64_t)m_stSide.videoChunks * m_uScale * kSecNs / m_uRate;
}

int64_t CAVIFileWriter2::AudioEndNs() const
{
    return (int64_t)(m_uPcmBytes / 2) * kSecNs / AVI_PCM_RATE;
}

int64_t CAVIFileWriter2::FileNs(const struct timespec& capture)
{
    const int64_t c = CMonoClock::ToNs(capture);
    if (!m_fAnchored) {
        // Both streams go on from where the longer one ends.
        m_nAnchorFileNs = std::max(VideoEndNs(), AudioEndNs());
        m_nAnchorCaptureNs = c;
        m_fAnchored = true;
        m_fAudioPlaced = false;
    }
    // Long before the anchor is as good as a gap before it: the frame's
    // audio is dropped, its video goes on at the end.
    return m_nAnchorFileNs + std::max(c - m_nAnchorCaptureNs, -(int64_t)AVI_MAX_GAP_SEC * kSecNs);
}

void CAVIFileWriter2::ShortenGap(int64_t gapNs)
{
    const int64_t longest = AVI_MAX_GAP_SEC * kSecNs;
    if (gapNs > longest) m_nAnchorCaptureNs += gapNs - longest;
}

int CAVIFileWriter2::MakeStamp(int codec, uint32_t value, uint8_t* out)
{
    // The comment / SEI payload: the text with its NUL, FF FF, 04 00, the value.
    uint8_t payload[20];
    memcpy(payload, kStampText, 12);
    payload[12] = 0xFF;
    payload[13] = 0xFF;
    payload[14] = 0x04;
    payload[15] = 0x00;
    for (int i = 0; i < 4; ++i) payload[16 + i] = (uint8_t)(value >> (8 * i));
    if (codec == 0) {
        static const uint8_t head[6] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x16};
        memcpy(out, head, 6);
        memcpy(out + 6, payload, 20);
        return AVI_STAMP_SIZE;
    }
    static const uint8_t head[6] = {0x00, 0x00, 0x01, 0x06, 0x05, 0x14};
    memcpy(out, head, 6);
    // Two zeros and a byte up to 3 would read as a start code: an
    // emulation-prevention byte goes between, as in any NAL unit.
    int n = 6, zeros = 0;
    for (int i = 0; i < 20; ++i) {
        if (zeros >= 2 && payload[i] <= 3) {
            out[n++] = 0x03;
            zeros = 0;
        }
        out[n++] = payload[i];
        zeros = payload[i] == 0 ? zeros + 1 : 0;
    }
    // The RBSP stop bit: without it a decoder reads the message as truncated.
    out[n++] = 0x80;
    return n;
}

const uint8_t* CAVIFileWriter2::GetChunkPrefix(int* length, int* skip, const char* fourcc)
{
    (void)fourcc;
    if (m_uStamp == 0) {
        *length = *skip = 0;
        return nullptr;
    }
    *length = MakeStamp(m_nVideoCodec, m_uStamp, m_abtStamp);
    *skip = m_nVideoCodec == 0 ? 2 : 0;
    m_uStamp = 0;
    return m_abtStamp;
}

int CAVIFileWriter2::WriteEmptyVideo(int64_t count)
{
    int rc = 1;
    for (int64_t i = 0; i < count && rc > 0; ++i) rc = WriteChunk(nullptr, 0, 0, 0);
    return rc;
}

int CAVIFileWriter2::WriteSilence(int64_t samples)
{
    int rc = 1;
    while (samples > 0 && rc > 0) {
        const int64_t bytes = std::min<int64_t>(samples * 2, AVI_SILENCE_BYTES);
        rc = WriteChunk(g_abtSilence, (int)bytes, 1, 0, 1);
        samples -= bytes / 2;
    }
    return rc;
}

int CAVIFileWriter2::WriteVideo(const RecFrameEntry& e)
{
    // The frames missed before this one become empty chunks in front of it.
    int64_t at = FileNs(e.capture);
    ShortenGap(at - VideoEndNs());
    at = FileNs(e.capture);
    const int64_t place = RoundDiv(at * m_uRate, (int64_t)m_uScale * kSecNs);
    int rc = 1;
    if (place > (int64_t)m_stSide.videoChunks) rc = WriteEmptyVideo(place - m_stSide.videoChunks);
    if (rc <= 0) return rc;
    m_uStamp = (uint32_t)((int64_t)e.arrival.tv_sec - m_nWestOffset);
    rc = WriteChunk(e.data, e.length, 0, e.keyFrame == 1);
    m_uStamp = 0;
    return rc;
}

int CAVIFileWriter2::WriteFrame(const RecFrameEntry& e)
{
    if (e.type == REC_TYPE_VIDEO) return WriteVideo(e);
    if (e.type != REC_TYPE_AUDIO) return -1;
    int total = 0;
    for (int i = 0; i < e.partCount && i < REC_AUDIO_PARTS; ++i) {
        // A part outside the window is left out.
        if (!e.partData[i] || e.partLength[i] == 0) continue;
        if (total + (int)e.partLength[i] > AVI_AUDIO_FRAME_MAX) break;
        memcpy(m_abtAudio + total, e.partData[i], e.partLength[i]);
        total += (int)e.partLength[i];
    }
    return WriteAudioFrame(m_abtAudio, total, e);
}

int CAVIFileWriter2::WriteAudioFrame(const uint8_t* data, int length, const RecFrameEntry& info)
{
    if (SelectCodec(info.codec) != 0) return -1;
    if (length <= 0) return -1;
    int64_t at = FileNs(info.capture);
    ShortenGap(at - AudioEndNs());
    at = FileNs(info.capture);
    // The sample the frame's first sample belongs at, against where the
    // stream ends: the first audio on a timeline goes exactly there, later
    // audio only when it is off by more than capture times jitter.
    const int64_t off = RoundDiv(at * AVI_PCM_RATE, kSecNs) - (int64_t)(m_uPcmBytes / 2);
    const int64_t slack = AVI_PCM_RATE * AVI_AUDIO_SLACK_MS / 1000;
    int64_t drop = 0;
    int rc = 1;
    if (!m_fAudioPlaced || off > slack || off < -slack) {
        if (off > 0) rc = WriteSilence(off);
        else drop = -off;
    }
    m_fAudioPlaced = true;
    if (rc <= 0) return 0;
    // Pieces whose PCM fits the decoder's buffer, one chunk each.
    int pcm = DecodeAll(data, length, [&](const int16_t* samples, int count) {
        const int64_t skip = std::min<int64_t>(drop, count);
        drop -= skip;
        if (count - skip <= 0 || rc <= 0) return;
        const int w = WriteChunk((const uint8_t*)(samples + skip), (int)(count - skip) * 2, 1, 0);
        rc = w > 0 ? w : 0;
    });
    if (pcm < 0) return -1;
    return rc;
}
