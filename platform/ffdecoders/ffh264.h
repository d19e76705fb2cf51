#ifndef FFH264_H
#define FFH264_H

#include "PictureDesc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The H.264 decoder library: one decoder per handle, fed one access unit
 * (starting at a start code) per call. */
void* FFDEC_CALL ffh264_create_decoder(void);
/* Above 0 when a picture was returned in *pic, 0 or below otherwise. */
int FFDEC_CALL ffh264_decode_frame(void* handle, PictureDesc* pic, const uint8_t* data, int length);
void FFDEC_CALL ffh264_delete_decoder(void* handle);
/* Processor feature bits; 0x10: the 16-pixel colour converter may be used. */
unsigned FFDEC_CALL ffh264_mm_support(void);

#ifdef __cplusplus
}
#endif

#endif
