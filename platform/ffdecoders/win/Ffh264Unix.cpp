// The Unix half of the Wine builtin "ffh264.dll": the calls of its Windows
// half, answered by the Linux library.
#include "FfUnixCalls.h"
#include "ffh264.h"

namespace {

typedef long NtStatus;

NtStatus Create(void* args)
{
    static_cast<FfCallParams*>(args)->handle = ffh264_create_decoder();
    return 0;
}

NtStatus Delete(void* args)
{
    ffh264_delete_decoder(static_cast<FfCallParams*>(args)->handle);
    return 0;
}

NtStatus Decode(void* args)
{
    FfCallParams* p = static_cast<FfCallParams*>(args);
    p->value = ffh264_decode_frame(p->handle, p->pic, p->data, p->length);
    return 0;
}

NtStatus MmSupport(void* args)
{
    static_cast<FfCallParams*>(args)->value = static_cast<int32_t>(ffh264_mm_support());
    return 0;
}

} // namespace

extern "C" {
typedef NtStatus (*UnixCall)(void*);
extern const UnixCall __wine_unix_call_funcs[];
const UnixCall __wine_unix_call_funcs[] = {Create, Delete, Decode, nullptr, nullptr, MmSupport};
}
