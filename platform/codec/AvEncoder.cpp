#include "AvEncoder.h"
#include "FrameFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <string>

CAvEncoder::CAvEncoder() : m_pCtx(nullptr), m_pFrame(nullptr), m_pPacket(nullptr), m_nPts(0), m_nFrameQuality(0)
{
}

CAvEncoder::~CAvEncoder()
{
    Close();
}

void CAvEncoder::Close()
{
    // libavcodec frees the luma matrix with the context, not the chroma one.
    if (m_pCtx) av_freep(&m_pCtx->chroma_intra_matrix);
    avcodec_free_context(&m_pCtx);
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
    m_nPts = 0;
    m_nFrameQuality = 0;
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
    // Regular groups of pictures, one slice per picture, no look-ahead.
    av_opt_set(m_pCtx->priv_data, "x264-params", "scenecut=0:rc-lookahead=0:sync-lookahead=0:slices=1:repeat-headers=1",
               0);
    return Finish(s.width, s.height, AV_PIX_FMT_YUV420P);
}

int CAvEncoder::OpenJpeg(int width, int height, bool chroma422, int q)
{
    Close();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec || !(m_pCtx = avcodec_alloc_context3(codec))) return -1;
    AVPixelFormat format = chroma422 ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUVJ420P;
    m_pCtx->width = width;
    m_pCtx->height = height;
    m_pCtx->pix_fmt = format;
    m_pCtx->time_base = AVRational{1, 25};
    // The encoder scales its matrices by the quantiser over 8 and keeps the
    // DC step at 8; at quantiser 8 the tables written are the ones given,
    // which at Q 76 are exactly what RTP/JPEG receivers derive (DC 8 too).
    m_pCtx->flags |= AV_CODEC_FLAG_QSCALE;
    m_pCtx->global_quality = 8 * FF_QP2LAMBDA;
    uint16_t luma[64], chroma[64];
    CFrameFormat::RtpJpegTables(q, luma, chroma);
    m_pCtx->intra_matrix = (uint16_t*)av_malloc(sizeof(luma));
    m_pCtx->chroma_intra_matrix = (uint16_t*)av_malloc(sizeof(chroma));
    if (!m_pCtx->intra_matrix || !m_pCtx->chroma_intra_matrix) return -1;
    for (int i = 0; i < 64; ++i) {
        m_pCtx->intra_matrix[i] = luma[i];
        m_pCtx->chroma_intra_matrix[i] = chroma[i];
    }
    // The standard Huffman tables, which RTP/JPEG receivers assume.
    av_opt_set(m_pCtx->priv_data, "huffman", "default", 0);
    av_opt_set_int(m_pCtx->priv_data, "force_duplicated_matrix", 1, 0);
    if (Finish(width, height, format) != 0) return -1;
    m_nFrameQuality = 8 * FF_QP2LAMBDA;
    return 0;
}

int CAvEncoder::OpenAudio(int codecNumber)
{
    Close();
    static const char* const kNames[4] = {"pcm_mulaw", "pcm_alaw", "g726le", "g726le"};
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
    if (!m_pCtx) return -1;
    m_pFrame->pts = m_nPts;
    m_nPts += m_pCtx->codec_type == AVMEDIA_TYPE_AUDIO ? m_pFrame->nb_samples : 1;
    m_pFrame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (m_nFrameQuality) m_pFrame->quality = m_nFrameQuality;
    if (avcodec_send_frame(m_pCtx, m_pFrame) < 0) return -1;
    for (;;) {
        int rc = avcodec_receive_packet(m_pCtx, m_pPacket);
        if (rc == AVERROR(EAGAIN)) return 0;
        if (rc < 0) return -1;
        out.push_back(Packet{std::vector<uint8_t>(m_pPacket->data, m_pPacket->data + m_pPacket->size),
                             (m_pPacket->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(m_pPacket);
    }
}
