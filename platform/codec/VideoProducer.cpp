/*
 * Draws, encodes and announces the frames of one video encoder. Start must follow a successful
 * Open, which makes the encoder and picture that Produce uses. For each frame the producer thread
 * first runs BeforeFrame, which takes over settings and key frame requests left under m_mutex,
 * then Produce without that lock: draw, post-process, overlay, encode. Announce places the result
 * in the window and posts its notice, and a frame without a place makes H.264 wait for a key
 * frame. Snapshot goes its own way, with a separate encoder and picture.
 */
#include "VideoProducer.h"
#include "CodecCore.h"
#include "FrameFormat.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

std::string Caption(const VideoSettings& s)
{
    // Keeps to characters the test picture's font has; the space has no glyph and comes out as a
    // gap.
    return std::to_string(s.enc.width) + "X" + std::to_string(s.enc.height) + " " + std::to_string(s.enc.fps) + "FPS";
}

CTestPicture* MakePicture(const VideoSettings& s)
{
    // H.264 is 4:2:0 in the video range; Motion JPEG 4:2:2, the RTP/JPEG type
    // the stream service sends, in the full range of JPEG.
    const bool h264 = s.codec == CVideoProducer::CODEC_H264;
    return new CTestPicture(s.enc.width, s.enc.height, 1, h264 ? 1 : 0, !h264, Caption(s));
}

} // namespace

CVideoProducer::CVideoProducer(CCodecCore& core, uint32_t handle, const VideoSettings& settings)
    : CProducer(core, handle), m_fForceKey(false), m_fPending(false), m_settings(settings), m_pending(settings),
      m_active(settings), m_fKeyNow(false), m_nSequence(0), m_nRank(0), m_fNeedKey(false), m_nLevelCode(0),
      m_nProfileCode(0), m_fBehindLogged(false)
{
    m_osd.SetInstance(handle);
}

CVideoProducer::~CVideoProducer()
{
    Stop();
}

std::unique_ptr<CAvEncoder> CVideoProducer::MakeEncoder(const VideoSettings& s)
{
    std::unique_ptr<CAvEncoder> enc(new CAvEncoder());
    int rc = s.codec == CODEC_H264 ? enc->OpenH264(s.enc) : enc->OpenJpeg(s.enc.width, s.enc.height, true, s.jpegQ);
    // A failed open destroys the encoder here, so callers need only test for null.
    return rc == 0 ? std::move(enc) : nullptr;
}

int CVideoProducer::Open()
{
    m_pEncoder = MakeEncoder(m_settings);
    if (!m_pEncoder) return -1;
    m_pPicture.reset(MakePicture(m_settings));
    m_active = m_settings;
    return 0;
}

void CVideoProducer::Change(const VideoSettings& settings)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
    m_pending = settings;
    // Only the latest change counts: a second one before the thread looks replaces the first. The
    // encoder itself is swapped in BeforeFrame, never under Produce's feet.
    m_fPending = true;
    m_cv.notify_all();
}

void CVideoProducer::InsertIFrame()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fForceKey = true;
    // Frames are made up to 200 ms ahead; dropping those not yet announced lets the key frame take
    // the earliest capture time still open.
    RemakeAhead();
}

void CVideoProducer::Starting()
{
    m_fForceKey = true;
}

int64_t CVideoProducer::IntervalNs() const
{
    // Reads m_active, so the interval changes only once BeforeFrame has taken over the settings:
    // 30 fps gives 33333333 ns. The frame rate must not be 0.
    return 1000000000LL / m_active.enc.fps;
}

bool CVideoProducer::BeforeFrame(std::unique_lock<std::mutex>& lock)
{
    bool newTiming = false;
    if (m_fPending) {
        // Cleared before the lock is let go, so that a change arriving while the encoder opens
        // sets it again and is taken up on the next pass.
        m_fPending = false;
        VideoSettings next = m_pending;
        // Opening an encoder may take a while; API calls that need the lock are not held up by it.
        lock.unlock();
        std::unique_ptr<CAvEncoder> enc = MakeEncoder(next);
        lock.lock();
        if (enc) {
            // A new frame interval makes a new stream format; a GOP, rate or
            // quality change goes on in the running one, as the readers keep
            // their streams through it.
            newTiming = next.enc.fps != m_active.enc.fps;
            if (newTiming) m_nGeneration = m_core.NextGeneration();
            m_pEncoder = std::move(enc);
            m_active = next;
            if (newTiming) {
                // The caption shows the frame rate, so the picture is made anew. It keeps the
                // detail SteerJpegRate had reached, or the picture sizes would have to settle
                // again.
                const double detail = m_pPicture->Detail();
                m_pPicture.reset(MakePicture(m_active));
                m_pPicture->SetDetail(detail);
            }
            // The new encoder knows none of the earlier pictures, so its first frame must stand
            // alone.
            m_fForceKey = true;
        } else {
            m_core.Pacer().Log(2, "Video encoder %u refused the new settings; it keeps the old ones", m_uHandle);
        }
    }
    // A request holds until a frame is made: the producer may pass here and
    // wait again before it makes the next one.
    m_fKeyNow = m_fKeyNow || m_fForceKey;
    m_fForceKey = false;
    return newTiming;
}

void CVideoProducer::Skipped(int64_t)
{
    // Told once, however often it happens, so that a slow machine does not fill the log.
    if (!m_fBehindLogged)
        m_core.Pacer().Log(2, "Video encoder %u falls behind its frame rate; frames are skipped", m_uHandle);
    m_fBehindLogged = true;
}

void CVideoProducer::Produce(int64_t captureNs)
{
    AVFrame* frame = m_pEncoder->Frame();
    if (!frame) return;
    struct timeval wall = CCodecCore::WallOf(captureNs);
    m_pPicture->Draw(frame->data, frame->linesize, wall, m_core.InvertMode());
    const bool h264 = m_active.codec == CODEC_H264;
    // Tuning and mask come before the overlay, so its text keeps its colours and lies over masked
    // areas. Shifts and range must match those MakePicture chose for the codec.
    m_core.Post().Apply(frame->data, frame->linesize, m_active.enc.width, m_active.enc.height, 1, h264 ? 1 : 0, !h264);
    m_osd.Composite(frame->data, frame->linesize, m_active.enc.width, m_active.enc.height, 1, h264 ? 1 : 0, !h264);
    std::vector<CAvEncoder::Packet> packets;
    // A failure leaves before m_fKeyNow is cleared, so the request passes on to the next frame.
    if (m_pEncoder->Encode(m_fKeyNow || m_fNeedKey, packets) != 0) return;
    m_fKeyNow = false;

    for (const CAvEncoder::Packet& p : packets) {
        if (m_active.codec == CODEC_JPEG) {
            SteerJpegRate(p.data.size());
            int header = CFrameFormat::JpegHeaderLength(p.data.data(), p.data.size());
            // Every JPEG picture stands alone and counts as a key frame; one whose header length
            // is not positive is left out.
            if (header > 0) Announce(p.data.data(), (uint32_t)p.data.size(), captureNs, wall, true, header);
            continue;
        }
        CFrameFormat::H264Info info;
        m_vFrame.clear();
        if (CFrameFormat::RewriteH264(p.data.data(), p.data.size(), m_vFrame, &info) < 0) continue;
        // Packets without a level keep the codes of the last one that had it, so every notice can
        // carry them.
        if (info.levelIdc) {
            m_nLevelCode = CFrameFormat::LevelCodeOfIdc(info.levelIdc);
            m_nProfileCode = info.profileIdc == 100 ? 2 : 0;
        }
        // After a dropped frame the ones up to the next key frame could not be decoded, so they
        // are not announced. Produce asks the encoder for a key frame as long as this holds.
        if (m_fNeedKey && !info.key) continue;
        Announce(m_vFrame.data(), (uint32_t)m_vFrame.size(), captureNs, wall, info.key, 0);
    }
}

void CVideoProducer::Announce(const uint8_t* frame, uint32_t len, int64_t captureNs, const struct timeval& wall,
                              bool key, int jpegHeaderLen)
{
    int64_t offset = m_core.PlaceFrame(m_active.threadId, frame, len, captureNs);
    CountPlace(offset >= 0, m_active.threadId, len);
    if (offset < 0) {
        // Later H.264 frames would refer to the dropped one.
        if (m_active.codec == CODEC_H264) m_fNeedKey = true;
        return;
    }
    if (key) m_fNeedKey = false;
    // Counts the frames announced since the key frame, which has rank 0. Dropped frames returned
    // above, so they use up neither a rank nor a sequence number.
    m_nRank = key ? 0 : m_nRank + 1;

    MsgQuendaBuf n = CCodecCore::NoticeOf(captureNs, wall, m_nGeneration, m_nSequence++);
    n.region = m_active.threadId;
    n.offset = (uint32_t)offset;
    n.length = len;
    n.type = 0;
    n.codec = m_active.codec;
    n.interval = 1000000 / m_active.enc.fps;
    // Width in the upper half, height in the lower: 1920x1080 gives 0x07800438.
    n.u.video.picSize = (uint32_t)m_active.enc.width << 16 | (uint32_t)m_active.enc.height;
    n.u.video.keyFrame = key ? 1 : 0;
    if (m_active.codec == CODEC_JPEG) {
        n.u.video.jpegWidth = JpegSizeByte((uint32_t)m_active.enc.width);
        n.u.video.jpegHeight = JpegSizeByte((uint32_t)m_active.enc.height);
        n.u.video.jpegQ = (uint8_t)m_active.jpegQ;
        n.u.video.jpegHeaderLen = (uint16_t)jpegHeaderLen;
    } else {
        n.u.video.h264Level = (uint8_t)m_nLevelCode;
        n.u.video.h264Profile = (uint8_t)m_nProfileCode;
        // The field takes one byte, so longer groups are held at 255; 300 would otherwise wrap to
        // 44.
        n.u.video.gopLength = (uint8_t)(m_active.enc.gop > 255 ? 255 : m_active.enc.gop);
        n.u.video.frameRank = (uint8_t)(m_nRank > 255 ? 255 : m_nRank);
    }
    m_core.Pacer().Post(m_uHandle, captureNs, m_active.threadId, n);
}

int CVideoProducer::MotionJpegRate(int width, int height, int fps, int quantiser)
{
    // Bits per pixel of a daytime scene by quantiser, between these points.
    static const struct {
        int quantiser;
        double bitsPerPixel;
    } kScene[] = {{1, 0.6}, {31, 1.0}, {51, 1.5}, {75, 2.2}, {99, 4.0}};
    const int q = std::min(99, std::max(1, quantiser));
    // Starts at 1 so that a point always lies below, and stops at the last one. A quantiser of 63
    // falls halfway between 51 and 75, giving 1.85 bits per pixel, or 5683200 bit/s for 640x480 at
    // 10 fps.
    size_t i = 1;
    while (i + 1 < sizeof(kScene) / sizeof(kScene[0]) && kScene[i].quantiser < q) ++i;
    const double share = (double)(q - kScene[i - 1].quantiser) / (kScene[i].quantiser - kScene[i - 1].quantiser);
    const double bpp = kScene[i - 1].bitsPerPixel + share * (kScene[i].bitsPerPixel - kScene[i - 1].bitsPerPixel);
    return (int)std::lround(bpp * width * height * fps);
}

// Estimates the bytes that keepNs of the stream take up. H.264 at 4 Mbit/s kept for 2 s needs
// 500000 * 2 * 1.5 + 500000 = 2000000. JPEG at 8 Mbit/s and 25 fps needs about 2420000, eight mean
// pictures of 40000 included.
uint64_t CVideoProducer::WindowNeed(const VideoSettings& s, int64_t keepNs)
{
    const double bytesPerSecond = (double)std::max(s.enc.bitRate, 1000) / 8;
    const double seconds = (double)keepNs / 1e9;
    const double picture = bytesPerSecond / std::max(s.enc.fps, 1);
    // Motion JPEG is steered to its rate within a few pictures, larger ones
    // first; H.264's rate control lets a group run over and key pictures are
    // many times the mean, so a second more of its rate.
    if (s.codec == CODEC_JPEG) return (uint64_t)(bytesPerSecond * seconds * 1.05 + 8 * picture);
    return (uint64_t)(bytesPerSecond * seconds * 1.5 + bytesPerSecond);
}

// Works through the scene's noise, as the quantiser stays fixed, and takes effect from the next
// picture. At 8 Mbit/s and 25 fps a picture should take 40000 bytes: one of 50000 gives a step of
// 0.8, and one of 100000 no more than that. Without a bit rate the detail stays as it is.
void CVideoProducer::SteerJpegRate(size_t pictureBytes)
{
    if (m_active.enc.bitRate <= 0 || pictureBytes == 0) return;
    const double wanted = (double)m_active.enc.bitRate / 8 / m_active.enc.fps;
    // A picture's size grows more slowly than its detail: the full ratio
    // settles within a few pictures without overshooting, and a bounded step
    // keeps one odd picture from swinging the scene.
    const double step = std::min(1.25, std::max(0.8, wanted / (double)pictureBytes));
    m_pPicture->SetDetail(m_pPicture->Detail() * step);
}

// Makes one JPEG of the present moment without touching the running stream's encoder. Tuning and
// mask are applied, the text overlay is not. On failure it returns -1 and leaves jpeg as it was.
int CVideoProducer::Snapshot(int q, std::vector<uint8_t>& jpeg)
{
    int w = m_settings.enc.width, h = m_settings.enc.height;
    CAvEncoder enc;
    if (enc.OpenJpeg(w, h, false, q) != 0) return -1;
    AVFrame* frame = enc.Frame();
    if (!frame) return -1;
    if (!m_pSnapPicture) m_pSnapPicture.reset(new CTestPicture(w, h, 1, 1, true, Caption(m_settings)));
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    m_pSnapPicture->Draw(frame->data, frame->linesize, wall, m_core.InvertMode());
    m_core.Post().Apply(frame->data, frame->linesize, w, h, 1, 1, true);
    std::vector<CAvEncoder::Packet> packets;
    if (enc.Encode(true, packets) != 0 || packets.empty()) return -1;
    // Hands over the bytes without copying them; what jpeg held before goes away with the packets.
    jpeg.swap(packets.front().data);
    return 0;
}
