// The Unix half of the Wine builtin "ffmjpeg.dll": the calls of its Windows
// half, answered by the Linux library.
#include "FfUnixCalls.h"
#include "ffmjpeg.h"

namespace {

// The functions below return status 0 whatever the decoder says; its results travel back in the
// parameter block.
typedef long NtStatus;

NtStatus Create(void* args)
{
    static_cast<FfCallParams*>(args)->handle = ffmjpeg_create_decoder();
    return 0;
}

NtStatus Delete(void* args)
{
    ffmjpeg_delete_decoder(static_cast<FfCallParams*>(args)->handle);
    return 0;
}

NtStatus Decode(void* args)
{
    FfCallParams* p = static_cast<FfCallParams*>(args);
    p->value = ffmjpeg_decode_frame(p->handle, p->pic, p->data, p->length);
    return 0;
}

NtStatus DecodeRtp(void* args)
{
    FfCallParams* p = static_cast<FfCallParams*>(args);
    p->value = ffmjpeg_decode_rtp_frame1(p->handle, p->pic, p->type, p->quality, p->width, p->height, p->data,
                                         p->length);
    return 0;
}

NtStatus RestartInterval(void* args)
{
    FfCallParams* p = static_cast<FfCallParams*>(args);
    // Here value is an input, unlike in Decode and DecodeRtp, which overwrite it with their
    // result.
    ffmjpeg_set_restart_interval(p->handle, p->value);
    return 0;
}

} // namespace

extern "C" {
typedef NtStatus (*UnixCall)(void*);
extern const UnixCall __wine_unix_call_funcs[];
// The position is the EFfUnixCall number, so the order must follow that enum. The last slot,
// eFfMmSupport, is empty because the JPEG library offers no such function.
const UnixCall __wine_unix_call_funcs[] = {Create, Delete, Decode, DecodeRtp, RestartInterval, nullptr};
}
