/*
 * Decodes one compressed picture per call with libavcodec and describes the result as plane
 * pointers and strides. Open must succeed before Decode. Decode receives into m_decoded and moves
 * an accepted picture to m_shown, which keeps the planes handed out alive until the next one is
 * accepted. With eAlternating, libavcodec asks GetBuffer for memory, and pictures take turns in
 * two slots owned by the decoder.
 */
#include "AvDecoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace {

// Frames of the alternating slots are owned by the slots, not by the buffer.
void NoFree(void*, uint8_t*)
{
}

} // namespace

CAvDecoder::CAvDecoder()
    : m_ctx(nullptr), m_packet(nullptr), m_shown(nullptr), m_decoded(nullptr), m_nextSlot(0)
{
}

CAvDecoder::~CAvDecoder()
{
    // The context and the frames go before the slots, because their buffers may point into slot
    // memory that NoFree leaves alone.
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_shown);
    av_frame_free(&m_decoded);
    av_packet_free(&m_packet);
    for (Slot& s : m_slots)
        av_free(s.mem);
}

int CAvDecoder::Open(int codecId, EBuffers buffers)
{
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (!codec)
        return -1;
    m_ctx = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    m_shown = av_frame_alloc();
    m_decoded = av_frame_alloc();
    if (!m_ctx || !m_packet || !m_shown || !m_decoded)
        return -1;
    // One thread: pictures come back in the call that brought their data.
    m_ctx->thread_count = 1;
    m_ctx->thread_type = 0;
    if (buffers == eAlternating) {
        m_ctx->opaque = this;
        m_ctx->get_buffer2 = GetBufferS;
    }
    return avcodec_open2(m_ctx, codec, nullptr) == 0 ? 0 : -1;
}

int CAvDecoder::GetBufferS(AVCodecContext* ctx, AVFrame* frame, int)
{
    return static_cast<CAvDecoder*>(ctx->opaque)->GetBuffer(ctx, frame);
}

// Lays all planes of a picture into the current slot. With two slots a third picture overwrites
// the first, so this suits only streams that need no picture older than the last.
int CAvDecoder::GetBuffer(AVCodecContext* ctx, AVFrame* frame)
{
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    int w = frame->width;
    int h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &w, &h, align);
    int linesize[4];
    if (av_image_fill_linesizes(linesize, format, FFALIGN(w, 64)) < 0)
        return AVERROR(EINVAL);
    // Halved chroma lines can lose the alignment: a padded width of 704 gives 352, raised here to
    // 384.
    for (int& l : linesize)
        l = FFALIGN(l, 64);
    ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    size_t sizes[4];
    if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0)
        return AVERROR(EINVAL);
    size_t total = 64;
    for (size_t s : sizes)
        total += FFALIGN(s, 64);

    Slot& slot = m_slots[m_nextSlot];
    // A slot only grows; a smaller picture reuses the memory it has.
    if (slot.size < total) {
        av_free(slot.mem);
        slot.mem = static_cast<uint8_t*>(av_malloc(total));
        slot.size = slot.mem ? total : 0;
        if (!slot.mem)
            return AVERROR(ENOMEM);
    }
    frame->buf[0] = av_buffer_create(slot.mem, slot.size, NoFree, nullptr, 0);
    if (!frame->buf[0])
        return AVERROR(ENOMEM);
    size_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = sizes[i] ? slot.mem + offset : nullptr;
        frame->linesize[i] = sizes[i] ? linesize[i] : 0;
        offset += FFALIGN(sizes[i], 64);
    }
    frame->extended_data = frame->data;
    return 0;
}

int64_t CAvDecoder::ShownTag() const
{
    // The tag belongs to the picture in m_shown, not to the latest Decode call, which may have
    // brought none.
    return m_shown->pts;
}

int CAvDecoder::Decode(const uint8_t* data, size_t length, PictureDesc* pic, int64_t tag)
{
    // The limit keeps length plus padding within an int.
    if (!m_ctx || !data || length == 0 || length > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return -1;
    // libavcodec may read past the end of the data, so it gets a copy followed by zeroed padding;
    // the packet size leaves the padding out.
    m_padded.assign(data, data + length);
    m_padded.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    m_packet->data = m_padded.data();
    m_packet->size = static_cast<int>(length);
    m_packet->pts = tag;
    const int sent = avcodec_send_packet(m_ctx, m_packet);
    av_packet_unref(m_packet);
    // AVERROR(EAGAIN) means a decoded picture must be taken first, so the call goes on to receive
    // it.
    if (sent < 0 && sent != AVERROR(EAGAIN))
        return -1;
    const int received = avcodec_receive_frame(m_ctx, m_decoded);
    if (received == AVERROR(EAGAIN))
        return 0;
    if (received < 0)
        return -1;

    int chromaRows = 1;
    switch (m_decoded->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        // Doubling the chroma strides skips every second chroma row, so a 4:2:2 picture reads as
        // 4:2:0: the caller's row 5 is row 10 in memory.
        chromaRows = 2;
        break;
    default:
        av_frame_unref(m_decoded);
        return -1;
    }
    av_frame_unref(m_shown);
    av_frame_move_ref(m_shown, m_decoded);
    // Switched only after a picture was accepted, so after a refused one the next decode reuses
    // that slot and leaves the shown picture intact.
    m_nextSlot ^= 1;

    std::memset(pic, 0, sizeof(*pic));
    pic->width = m_shown->width;
    pic->height = m_shown->height;
    pic->y = m_shown->data[0];
    pic->u = m_shown->data[1];
    pic->v = m_shown->data[2];
    pic->yStride = m_shown->linesize[0];
    pic->uStride = m_shown->linesize[1] * chromaRows;
    pic->vStride = m_shown->linesize[2] * chromaRows;
    return 1;
}
