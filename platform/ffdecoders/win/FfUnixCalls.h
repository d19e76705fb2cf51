#ifndef FFUNIXCALLS_H
#define FFUNIXCALLS_H

/* The calls from the Windows half of a decoder library into its Unix half
 * (Wine's __wine_unix_call): one parameter block per call, shared by both
 * halves, which see the same 64-bit address space. */

#include "PictureDesc.h"

enum EFfUnixCall {
    eFfCreate,
    eFfDelete,
    eFfDecode,
    eFfDecodeRtp,
    eFfRestartInterval,
    eFfMmSupport
};

typedef struct FfCallParams {
    void* handle;
    PictureDesc* pic;
    const uint8_t* data;
    int32_t length;
    int32_t type;
    int32_t quality;
    int32_t width;
    int32_t height;
    int32_t value; /* restart interval in, or the result out */
} FfCallParams;

#endif
