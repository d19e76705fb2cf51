/* The Windows half of the Wine builtin "ffmjpeg.dll". */
#include "UnixCall.h"
#include "ffmjpeg.h"

__declspec(dllexport) void* FFDEC_CALL ffmjpeg_create_decoder(void)
{
    return CreateDecoder();
}

__declspec(dllexport) void FFDEC_CALL ffmjpeg_delete_decoder(void* handle)
{
    DeleteDecoder(handle);
}

__declspec(dllexport) int FFDEC_CALL ffmjpeg_decode_frame(void* handle, PictureDesc* pic, const uint8_t* data,
                                                          int length)
{
    return DecodeFrame(handle, pic, data, length);
}

__declspec(dllexport) int FFDEC_CALL ffmjpeg_decode_rtp_frame1(void* handle, PictureDesc* pic, int type,
                                                               int quality, int width, int height,
                                                               const uint8_t* scan, int length)
{
    /* Size and quality travel along because an RFC 2435 scan has no JPEG headers of its own. */
    FfCallParams p = {0};
    p.handle = handle;
    p.pic = pic;
    p.type = type;
    p.quality = quality;
    p.width = width;
    p.height = height;
    p.data = scan;
    p.length = length;
    /* Preset to the error result: if no Unix half answers, the caller reads -1 instead of 0, which
       would mean that no picture came out yet. */
    p.value = -1;
    CallUnix(eFfDecodeRtp, &p);
    return p.value;
}

__declspec(dllexport) void FFDEC_CALL ffmjpeg_set_restart_interval(void* handle, int interval)
{
    /* Here value carries the interval in. Nothing comes back, so the caller cannot tell whether a
       Unix half received it. */
    FfCallParams p = {0};
    p.handle = handle;
    p.value = interval;
    CallUnix(eFfRestartInterval, &p);
}
