/*
 * Runs libavcodec's G.711 and G.726 coders over whole vectors, as a reference for the tests. Both
 * directions open a mono 8000 Hz context, feed it in chunks, collect output after each chunk and
 * append it to out, which is not cleared first. They return -1 when the coder cannot be opened or
 * a send fails.
 */
#include "AvAudioPeer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

namespace {

AVCodecID IdOf(int codec, bool littleEndian)
{
    if (codec == 0) return AV_CODEC_ID_PCM_MULAW;
    if (codec == 1) return AV_CODEC_ID_PCM_ALAW;
    return littleEndian ? AV_CODEC_ID_ADPCM_G726LE : AV_CODEC_ID_ADPCM_G726;
}

AVCodecContext* Open(const AVCodec* c, int bitsPerSample)
{
    if (!c) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->sample_rate = 8000;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    av_channel_layout_copy(&ctx->ch_layout, &mono);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->bits_per_coded_sample = bitsPerSample;
    // At 4 bits this is 32000 bit/s.
    ctx->bit_rate = 8000 * bitsPerSample;
    ctx->time_base = AVRational{1, 8000};
    // avcodec_free_context also nulls ctx, so a failed open returns null, like a missing codec.
    if (avcodec_open2(ctx, c, nullptr) < 0) avcodec_free_context(&ctx);
    return ctx;
}

} // namespace

int AvAudioPeer::Decode(int codec, int bitsPerSample, bool littleEndian, const std::vector<uint8_t>& in,
                        std::vector<int16_t>& out)
{
    AVCodecContext* ctx = Open(avcodec_find_decoder(IdOf(codec, littleEndian)), codec < 2 ? 8 : bitsPerSample);
    if (!ctx) return -1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int rc = 0;
    // Packets of whole code words: libavcodec does not carry bits between them.
    const size_t chunk = (size_t)(codec < 2 ? 8 : bitsPerSample) * 128;
    for (size_t at = 0; at <= in.size() && rc == 0; at += chunk) {
        if (at < in.size()) {
            size_t n = std::min(chunk, in.size() - at);
            av_new_packet(pkt, (int)n);
            memcpy(pkt->data, in.data() + at, n);
            rc = avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
        } else {
            rc = avcodec_send_packet(ctx, nullptr);
        }
        // Output is drained before the next send, since libavcodec may refuse new input while
        // frames wait.
        while (rc == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            const int16_t* s = (const int16_t*)frame->data[0];
            out.insert(out.end(), s, s + frame->nb_samples);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return rc < 0 ? -1 : 0;
}

int AvAudioPeer::Encode(int codec, int bitsPerSample, const std::vector<int16_t>& in, std::vector<uint8_t>& out)
{
    AVCodecContext* ctx = Open(avcodec_find_encoder(IdOf(codec, false)), codec < 2 ? 8 : bitsPerSample);
    if (!ctx) return -1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // PCM encoders report a frame_size of 0, meaning any length will do, so 1024 is used.
    const int frameSize = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    int rc = 0;
    for (size_t at = 0; at <= in.size() && rc >= 0; at += frameSize) {
        if (at < in.size()) {
            int n = (int)std::min((size_t)frameSize, in.size() - at);
            // The sample count, format and layout must be set before av_frame_get_buffer, which
            // sizes the buffer from them. av_frame_unref resets them, so each round sets them
            // again.
            frame->nb_samples = n;
            frame->format = AV_SAMPLE_FMT_S16;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            frame->sample_rate = 8000;
            av_frame_get_buffer(frame, 0);
            memcpy(frame->data[0], in.data() + at, (size_t)n * 2);
            rc = avcodec_send_frame(ctx, frame);
            av_frame_unref(frame);
        } else {
            rc = avcodec_send_frame(ctx, nullptr);
        }
        while (rc >= 0 && avcodec_receive_packet(ctx, pkt) == 0) {
            out.insert(out.end(), pkt->data, pkt->data + pkt->size);
            // The packet is reused, so its data is released once copied.
            av_packet_unref(pkt);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return rc < 0 ? -1 : 0;
}
