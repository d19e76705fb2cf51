#ifndef PICTUREDESC_H
#define PICTUREDESC_H

#include <stddef.h>
#include <stdint.h>

/* One decoded picture as the decoder libraries hand it out: three 8-bit
 * planes read as 4:2:0. The planes belong to the library and stay valid
 * until it returns its next picture. */
typedef struct PictureDesc {
    int32_t width;
    int32_t height;
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    uintptr_t reserved;
    int32_t yStride;
    int32_t uStride;
    int32_t vStride;
    int32_t frameNum; /* frame_num of the picture's slices (H.264 only) */
} PictureDesc;

#ifdef __cplusplus
static_assert(offsetof(PictureDesc, y) == 8, "PictureDesc layout");
static_assert(offsetof(PictureDesc, yStride) == 8 + 4 * sizeof(void*), "PictureDesc layout");
static_assert(sizeof(PictureDesc) == 8 + 4 * sizeof(void*) + 16, "PictureDesc layout");
#endif

#if defined(_WIN32)
#define FFDEC_CALL __cdecl
#else
#define FFDEC_CALL
#endif

#endif
