#include "AvEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <string>

namespace {

// libjpeg reports a failure by calling error_exit, which must not return.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void JpegFailed(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void JpegQuiet(j_common_ptr)
{
}

// Baseline JPEG of the frame's planes at quality q, as RTP/JPEG receivers
// rebuild its header from the payload header alone (RFC 2435): the tables
// of q, the standard Huffman tables, no restart markers, and Y sampled 2x1
// (4:2:2, type 0) or 2x2 (4:2:0, type 1) against Cb and Cr 1x1. libavcodec's
// encoder samples 4:2:2 as 2x2 against 1x2, which no receiver can tell.
int EncodeJpeg(const AVFrame* f, int q, std::vector<uint8_t>& out)
{
    jpeg_compress_struct cinfo;
    JpegError error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = JpegFailed;
    error.mgr.output_message = JpegQuiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(buffer);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = (JDIMENSION)f->width;
    cinfo.image_height = (JDIMENSION)f->height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, q, TRUE);
    const int chromaShift = f->format == AV_PIX_FMT_YUVJ420P ? 1 : 0;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 1 << chromaShift;
    for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    cinfo.raw_data_in = TRUE;
    jpeg_start_compress(&cinfo, TRUE);

    // One row of blocks at a time; rows past the bottom repeat the last one.
    const int lumaRows = 8 << chromaShift;
    JSAMPROW rows[3][16];
    JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int c = 0; c < 3; ++c) {
            const int shift = c == 0 ? 0 : chromaShift;
            const int planeHeight = (f->height + (1 << shift) - 1) >> shift;
            const int first = (int)cinfo.next_scanline >> shift;
            for (int r = 0; r < (c == 0 ? lumaRows : 8); ++r) {
                const int y = first + r < planeHeight ? first + r : planeHeight - 1;
                rows[c][r] = f->data[c] + (ptrdiff_t)y * f->linesize[c];
            }
        }
        jpeg_write_raw_data(&cinfo, planes, (JDIMENSION)lumaRows);
    }
    jpeg_finish_compress(&cinfo);
    out.assign(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return 0;
}

} // namespace

CAvEncoder::CAvEncoder()
    : m_pCtx(nullptr), m_pFrame(nullptr), m_pPacket(nullptr), m_nPts(0), m_nJpegQ(0), m_nConfiguredRate(0), m_nCbr(0),
      m_dCorrection(1), m_nWindowFrames(0), m_nFramesInWindow(0), m_nWindowBytes(0)
{
}

CAvEncoder::~CAvEncoder()
{
    Close();
}

void CAvEncoder::Close()
{
    avcodec_free_context(&m_pCtx);
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
    m_nPts = 0;
    m_nJpegQ = 0;
    m_nConfiguredRate = 0;
    m_dCorrection = 1;
    m_nFramesInWindow = 0;
    m_nWindowBytes = 0;
}

int CAvEncoder::OpenH264(const VideoParams& s)
{
    Close();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec || !(m_pCtx = avcodec_alloc_context3(codec))) return -1;
    m_pCtx->width = s.width;
    m_pCtx->height = s.height;
    m_pCtx->pix_fmt = AV_PIX_FMT_YUV420P;
    m_pCtx->time_base = AVRational{1, s.fps};
    m_pCtx->framerate = AVRational{s.fps, 1};
    m_pCtx->gop_size = s.gop;
    m_pCtx->keyint_min = s.gop;
    m_pCtx->max_b_frames = 0;
    // One frame in, the same frame out: the producer paces by capture time.
    m_pCtx->thread_count = 1;
    m_pCtx->bit_rate = s.bitRate;
    m_pCtx->rc_max_rate = s.bitRate;
    m_pCtx->rc_buffer_size = s.cbr ? s.bitRate : 2 * s.bitRate;
    m_pCtx->qmin = s.minQp;
    m_pCtx->qmax = s.maxQp;
    m_pCtx->level = s.levelIdc;
    av_opt_set(m_pCtx->priv_data, "preset", s.high ? "veryfast" : "ultrafast", 0);
    av_opt_set(m_pCtx->priv_data, "profile", s.high ? "high" : "baseline", 0);
    av_opt_set(m_pCtx->priv_data, "forced-idr", "1", 0);
    // Each frame out of the call that takes it in: an I-picture asked for
    // is the frame of that capture time, not of the next.
    av_opt_set(m_pCtx->priv_data, "tune", "zerolatency", 0);
    // Regular groups of pictures, one slice per picture, no look-ahead; the
    // rate held close to the target from second to second (a tolerance of
    // 10%, where libx264's default lets a noisy picture overshoot by as much).
    av_opt_set(m_pCtx->priv_data, "x264-params",
               "scenecut=0:rc-lookahead=0:sync-lookahead=0:slices=1:repeat-headers=1:ratetol=0.1", 0);
    m_nConfiguredRate = s.bitRate;
    m_nCbr = s.cbr;
    // Whole groups of pictures of at least a second.
    m_nWindowFrames = s.gop > 0 ? s.gop * ((s.fps + s.gop - 1) / s.gop) : s.fps;
    return Finish(s.width, s.height, AV_PIX_FMT_YUV420P);
}

int CAvEncoder::OpenJpeg(int width, int height, bool chroma422, int q)
{
    Close();
    if (width <= 0 || height <= 0 || q < 1 || q > 99) return -1;
    m_pFrame = av_frame_alloc();
    if (!m_pFrame) return -1;
    m_pFrame->format = chroma422 ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUVJ420P;
    m_pFrame->width = width;
    m_pFrame->height = height;
    // Rows padded to whole blocks: libjpeg reads the blocks at the right edge.
    if (av_frame_get_buffer(m_pFrame, 64) < 0) return -1;
    m_nJpegQ = q;
    return 0;
}

int CAvEncoder::OpenAudio(int codecNumber)
{
    Close();
    // G.726 code words most significant bit first, as the camera's codec writes them.
    static const char* const kNames[4] = {"pcm_mulaw", "pcm_alaw", "g726", "g726"};
    if (codecNumber < 0 || codecNumber > 3) return -1;
    const AVCodec* codec = avcodec_find_encoder_by_name(kNames[codecNumber]);
    if (!codec || !(m_pCtx = avcodec_alloc_context3(codec))) return -1;
    m_pCtx->sample_rate = 8000;
    m_pCtx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&m_pCtx->ch_layout, 1);
    m_pCtx->time_base = AVRational{1, 8000};
    if (codecNumber >= 2) m_pCtx->bit_rate = codecNumber == 2 ? 24000 : 32000;
    if (avcodec_open2(m_pCtx, codec, nullptr) < 0) return -1;
    m_pFrame = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (!m_pFrame || !m_pPacket) return -1;
    m_pFrame->format = AV_SAMPLE_FMT_S16;
    m_pFrame->nb_samples = m_pCtx->frame_size > 0 ? m_pCtx->frame_size : 160;
    m_pFrame->sample_rate = 8000;
    if (av_channel_layout_copy(&m_pFrame->ch_layout, &m_pCtx->ch_layout) < 0) return -1;
    return av_frame_get_buffer(m_pFrame, 0) < 0 ? -1 : 0;
}

int CAvEncoder::Finish(int width, int height, int format)
{
    if (avcodec_open2(m_pCtx, m_pCtx->codec, nullptr) < 0) return -1;
    m_pFrame = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (!m_pFrame || !m_pPacket) return -1;
    m_pFrame->format = format;
    m_pFrame->width = width;
    m_pFrame->height = height;
    return av_frame_get_buffer(m_pFrame, 0) < 0 ? -1 : 0;
}

AVFrame* CAvEncoder::Frame()
{
    if (!m_pFrame || av_frame_make_writable(m_pFrame) < 0) return nullptr;
    return m_pFrame;
}

int CAvEncoder::AudioFrameSize() const
{
    return m_pCtx ? m_pCtx->frame_size : 0;
}

int CAvEncoder::Encode(bool forceKey, std::vector<Packet>& out)
{
    if (m_nJpegQ) {
        Packet picture{std::vector<uint8_t>(), true};
        if (EncodeJpeg(m_pFrame, m_nJpegQ, picture.data) != 0) return -1;
        out.push_back(std::move(picture));
        return 0;
    }
    if (!m_pCtx) return -1;
    m_pFrame->pts = m_nPts;
    m_nPts += m_pCtx->codec_type == AVMEDIA_TYPE_AUDIO ? m_pFrame->nb_samples : 1;
    m_pFrame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(m_pCtx, m_pFrame) < 0) return -1;
    for (;;) {
        int rc = avcodec_receive_packet(m_pCtx, m_pPacket);
        if (rc == AVERROR(EAGAIN)) return 0;
        if (rc < 0) return -1;
        if (m_nConfiguredRate > 0) SteerRate((size_t)m_pPacket->size);
        out.push_back(Packet{std::vector<uint8_t>(m_pPacket->data, m_pPacket->data + m_pPacket->size),
                             (m_pPacket->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(m_pPacket);
    }
}

void CAvEncoder::SteerRate(size_t frameBytes)
{
    m_nWindowBytes += (int64_t)frameBytes;
    if (++m_nFramesInWindow < m_nWindowFrames) return;
    const double carried = (double)m_nWindowBytes * 8 * m_pCtx->framerate.num / m_pCtx->framerate.den / m_nFramesInWindow;
    m_nFramesInWindow = 0;
    m_nWindowBytes = 0;
    if (carried <= 0) return;
    // Half the error in each step, so that a window's chance bits do not swing it.
    m_dCorrection *= std::sqrt((double)m_nConfiguredRate / carried);
    m_dCorrection = std::min(2.0, std::max(0.5, m_dCorrection));
    // libx264 takes a changed rate at the next frame.
    const int64_t rate = (int64_t)(m_nConfiguredRate * m_dCorrection);
    m_pCtx->bit_rate = rate;
    m_pCtx->rc_max_rate = rate;
    m_pCtx->rc_buffer_size = (int)(m_nCbr ? rate : 2 * rate);
}
