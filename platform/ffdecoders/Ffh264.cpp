// The H.264 decoder library, on libavcodec.
#include "ffh264.h"

#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "AvDecoder.h"
#include "H264Syntax.h"

namespace {

// One decoder. frame_num is not among what libavcodec reports, so the
// library reads it from the slices it is given.
struct H264Handle {
    CAvDecoder decoder;
    int log2MaxFrameNum = 0;
};

// frame_num of the first slice of an access unit; -1 when it has none.
int SliceFrameNum(H264Handle* h, const uint8_t* data, size_t length)
{
    const long sps = FindLastSps(data, length);
    if (sps >= 0) {
        SpsInfo info;
        if (ParseSps(&info, data + sps + 4, length - static_cast<size_t>(sps) - 4) >= 0)
            h->log2MaxFrameNum = info.log2MaxFrameNum;
    }
    const long slice = FindSliceNal(data, length);
    if (slice < 0 || h->log2MaxFrameNum == 0)
        return -1;
    return ReadFrameNum(data + slice + 4, length - static_cast<size_t>(slice) - 4, h->log2MaxFrameNum);
}

} // namespace

extern "C" void* FFDEC_CALL ffh264_create_decoder(void)
{
    H264Handle* h = new (std::nothrow) H264Handle;
    if (h && h->decoder.Open(AV_CODEC_ID_H264, CAvDecoder::eCodecBuffers) != 0) {
        delete h;
        h = nullptr;
    }
    return h;
}

extern "C" int FFDEC_CALL ffh264_decode_frame(void* handle, PictureDesc* pic, const uint8_t* data, int length)
{
    H264Handle* h = static_cast<H264Handle*>(handle);
    if (!h || !pic || !data || length <= 0)
        return -1;
    // A stream with B pictures comes out in another order than it goes in:
    // each picture's frame_num travels with it through the codec.
    const int frameNum = SliceFrameNum(h, data, static_cast<size_t>(length));
    const int got = h->decoder.Decode(data, static_cast<size_t>(length), pic, frameNum);
    if (got > 0)
        pic->frameNum = static_cast<int32_t>(h->decoder.ShownTag());
    return got;
}

extern "C" void FFDEC_CALL ffh264_delete_decoder(void* handle)
{
    delete static_cast<H264Handle*>(handle);
}

extern "C" unsigned FFDEC_CALL ffh264_mm_support(void)
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("sse2") ? 0x10u : 0u;
#else
    return 0;
#endif
}
