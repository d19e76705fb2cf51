#ifndef FFMJPEG_H
#define FFMJPEG_H

#include "PictureDesc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The JPEG decoder library: whole JPEG images, or RFC 2435 scans whose
 * headers it rebuilds from type, quality factor and size. Pictures come back
 * in two alternating buffers. */
void* FFDEC_CALL ffmjpeg_create_decoder(void);
void FFDEC_CALL ffmjpeg_delete_decoder(void* handle);
/* Above 0 when a picture was returned in *pic. */
int FFDEC_CALL ffmjpeg_decode_frame(void* handle, PictureDesc* pic, const uint8_t* data, int length);
int FFDEC_CALL ffmjpeg_decode_rtp_frame1(void* handle, PictureDesc* pic, int type, int quality, int width,
                                         int height, const uint8_t* scan, int length);
/* The restart interval of the following RFC 2435 scans (0: none). */
void FFDEC_CALL ffmjpeg_set_restart_interval(void* handle, int interval);

#ifdef __cplusplus
}
#endif

#endif
