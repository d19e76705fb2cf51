#ifndef COMMONAPI_H
#define COMMONAPI_H

/*
 * The platform's API for the video channel, its analogue video output and
 * the audio mixer, as the encoding service calls it. Results are 0 for
 * success and negative for failure; instances are named by handles, 0 never
 * being one. Creating the video channel brings the codec core up: its
 * memory window exists and is mapped from then on.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t VCHAN_HANDLE;
typedef uint32_t VOUT_HANDLE;
typedef uint32_t AMIXER_HANDLE;

/* Settings of the analogue video output: word 1 selects the standard. */
typedef struct tagVOUT_SETTINGS {
    uint32_t words[8];
} tagVOUT_SETTINGS;

int VChan_CreateInstance(int channel, VCHAN_HANDLE* handle);
int VChan_ReleaseInstance(VCHAN_HANDLE handle);
int VChan_CreateVideoOutInstance(VCHAN_HANDLE channel, VOUT_HANDLE* output);

int VOut_Open(VOUT_HANDLE output, const tagVOUT_SETTINGS* settings);
int VOut_Close(VOUT_HANDLE output);
int VOut_ReleaseInstance(VOUT_HANDLE output);

int AMixer_CreateInstance(int mixer, AMIXER_HANDLE* handle);
int AMixer_ReleaseInstance(AMIXER_HANDLE handle);
int AMixer_ResetCodec(AMIXER_HANDLE handle);
int AMixer_SetAudioInVolume(AMIXER_HANDLE handle, int left, int right);
int AMixer_SetAudioOutVolume(AMIXER_HANDLE handle, int left, int right);

#ifdef __cplusplus
}

static_assert(sizeof(tagVOUT_SETTINGS) == 32, "video output settings");
#endif

#endif
