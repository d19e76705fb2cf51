#include "AVIFileWriter2.h"

#include "TimeZone.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// 140 ms of silence for an audio stream behind its video.
const uint8_t g_abtFill[AVI_FILL_BYTES] = {};

const char kStampText[12] = "ZQ Security";

} // namespace

CAVIFileWriter2::CAVIFileWriter2(int frameRate)
    : m_nInterval(frameRate > 1 && frameRate <= 1000 ? 1000000 / frameRate : 33333), m_nWestOffset(0), m_nHeldSec(0), m_nHeldNsec(0),
      m_uVideoBase(0), m_uSyncPcm(0), m_uStamp(0), m_abtStamp(), m_abtAudio()
{
    std::lock_guard<std::mutex> lock(CTimeZone::Lock());
    tzset();
    m_nWestOffset = timezone;
}

CAVIFileWriter2::~CAVIFileWriter2() = default;

void CAVIFileWriter2::ResetSync()
{
    m_uVideoBase = m_stSide.videoChunks;
    m_nHeldSec = m_nHeldNsec = 0;
    m_uSyncPcm = 0;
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

int CAVIFileWriter2::WriteEmptyVideo(int count)
{
    int rc = 1;
    for (int i = 0; i < count && rc > 0; ++i) rc = WriteChunk(nullptr, 0, 0, 0);
    return rc;
}

int CAVIFileWriter2::WriteVideo(const RecFrameEntry& e)
{
    int64_t n = 0;
    if (m_nHeldSec != 0 && m_nHeldNsec != 0) {
        int64_t ds = (int64_t)e.capture.tv_sec - m_nHeldSec;
        if (ds > 2146) ds = 2146;
        int64_t dus = ((int64_t)e.capture.tv_nsec - m_nHeldNsec) / 1000;
        n = (ds * 1000000 + dus + m_nInterval / 2) / m_nInterval;
    }
    m_nHeldSec = e.capture.tv_sec;
    m_nHeldNsec = e.capture.tv_nsec;
    m_uStamp = (uint32_t)((int64_t)e.arrival.tv_sec - m_nWestOffset);
    int rc = WriteChunk(e.data, e.length, 0, e.keyFrame == 1);
    m_uStamp = 0;
    if (rc > 0 && n > 1) rc = WriteEmptyVideo((int)(n - 1));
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
    // Pieces whose PCM fits the decoder's buffer, one chunk each.
    int rc = 0;
    int pcm = DecodeAll(data, length, [&](const int16_t* samples, int count) {
        if (count <= 0) return;
        int w = WriteChunk((const uint8_t*)samples, count * 2, 1, 0);
        if (rc >= 0) rc = w;
        if (w <= 0) rc = -2;
    });
    if (pcm < 0) return -1;
    if (rc <= 0) return rc == -2 ? 0 : -1;
    m_uSyncPcm += (uint64_t)pcm;

    const int64_t v = (int64_t)m_nInterval * (m_stSide.videoChunks - m_uVideoBase) / 1000;
    const int64_t a = (int64_t)(m_uSyncPcm / 16);
    if (v > a && v - a >= AVI_SYNC_MS) {
        int64_t k = (v - a) / AVI_SYNC_MS;
        if (k > AVI_MAX_AUDIO_FILL) k = AVI_MAX_AUDIO_FILL;
        for (int64_t i = 0; i < k && rc > 0; ++i) {
            rc = WriteChunk(g_abtFill, AVI_FILL_BYTES, 1, 0, 1);
            if (rc > 0) m_uSyncPcm += AVI_FILL_BYTES;
        }
        return rc;
    }
    if (a > v && a - v >= AVI_SYNC_MS) {
        int64_t k = (a - v) / (m_nInterval / 1000);
        if (k > AVI_MAX_VIDEO_FILL) k = AVI_MAX_VIDEO_FILL;
        if (k == 0) return rc;
        rc = WriteEmptyVideo((int)k);
        int64_t ns = m_nHeldNsec + k * m_nInterval * 1000LL;
        m_nHeldSec += ns / 1000000000LL;
        m_nHeldNsec = ns % 1000000000LL;
        return rc;
    }
    return rc;
}
