/* The Windows half of the Wine builtin "ffh264.dll". */
#include "UnixCall.h"
#include "ffh264.h"

/* NULL when no Unix half was found, as the handle field then keeps its initial zero. */
__declspec(dllexport) void* FFDEC_CALL ffh264_create_decoder(void)
{
    return CreateDecoder();
}

__declspec(dllexport) int FFDEC_CALL ffh264_decode_frame(void* handle, PictureDesc* pic, const uint8_t* data,
                                                         int length)
{
    return DecodeFrame(handle, pic, data, length);
}

__declspec(dllexport) void FFDEC_CALL ffh264_delete_decoder(void* handle)
{
    DeleteDecoder(handle);
}

__declspec(dllexport) unsigned FFDEC_CALL ffh264_mm_support(void)
{
    /* The zeroed block makes the answer 0, no features, when there is no Unix half to fill it in. */
    FfCallParams p = {0};
    CallUnix(eFfMmSupport, &p);
    return (unsigned)p.value;
}
