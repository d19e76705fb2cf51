/*
 * Maps the front of an AVI file byte for byte, so that a header can be handled as whole
 * structures. A file without audio has AVIVideoHead and later AVIMoviHead; with audio,
 * AVIAudioList comes straight after the video head, at offset 212. Packing rules out padding, and
 * the static_asserts stop the build when a changed field shifts one of the offsets they name.
 */
#ifndef AVIHEADERS_H
#define AVIHEADERS_H

// The header records at the front of an AVI file, as the writer lays them
// out: the RIFF and hdrl lists, the main header, the video stream list and,
// with audio, the audio stream list, followed by a JUNK chunk up to the movi
// list. Every field is little-endian.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Serves the video and the audio stream alike. Rate divided by scale is the number of samples a
// second, so 25 over 1 means 25 video frames.
struct AVIStreamHeader {
    char type[4];
    uint32_t handler;
    uint32_t flags;
    uint16_t priority, language;
    uint32_t initialFrames;
    uint32_t scale, rate;
    uint32_t start;
    uint32_t length;
    uint32_t bufferSize;
    uint32_t quality;
    uint32_t sampleSize;
    int16_t frame[4];
};
struct AVIStreamListHead {
    char list[4];
    uint32_t listSize;
    char strl[4];
    char strh[4];
    uint32_t strhSize;
};
struct AVIVideoHead {
    char riff[4];
    uint32_t riffSize;
    char form[4];
    char list[4];
    uint32_t hdrlSize;
    char hdrl[4];
    char avih[4];
    uint32_t avihSize;
    uint32_t usPerFrame;
    uint32_t maxBytesPerSec;
    uint32_t padding;
    uint32_t flags;
    uint32_t totalFrames;
    uint32_t initialFrames;
    uint32_t streams;
    uint32_t bufferSize;
    uint32_t width, height;
    uint32_t reserved[4];
    AVIStreamListHead strl;
    AVIStreamHeader stream;
    char strf[4];
    uint32_t strfSize;
    uint32_t biSize;
    int32_t biWidth, biHeight;
    uint16_t biPlanes, biBitCount;
    char biCompression[4];
    uint32_t biSizeImage;
    uint32_t biRest[4];
};
// Ends on a 16-bit field at byte 102. Without packing its size would be rounded up to 104, and two
// stray bytes would follow the list in the file.
struct AVIAudioList {
    AVIStreamListHead strl;
    AVIStreamHeader stream;
    char strf[4];
    uint32_t strfSize;
    uint16_t formatTag, channels;
    uint32_t samplesPerSec, avgBytesPerSec;
    uint16_t blockAlign, bitsPerSample, extraSize;
};
// Index entries count from the movi fourcc, 8 bytes into this structure, so the first chunk, right
// behind it, has offset 4.
struct AVIMoviHead {
    char list[4];
    uint32_t size;           // movi bytes + 4
    char movi[4];
};
#pragma pack(pop)
static_assert(sizeof(AVIStreamListHead) == 20, "stream list head layout");
static_assert(sizeof(AVIStreamHeader) == 56 && offsetof(AVIStreamHeader, scale) == 20 &&
                  offsetof(AVIStreamHeader, length) == 32 && offsetof(AVIStreamHeader, frame) == 48,
              "stream header layout");
static_assert(sizeof(AVIVideoHead) == 212 && offsetof(AVIVideoHead, usPerFrame) == 32 &&
                  offsetof(AVIVideoHead, streams) == 56 && offsetof(AVIVideoHead, width) == 64 &&
                  offsetof(AVIVideoHead, strl) == 88 && offsetof(AVIVideoHead, stream) == 108 &&
                  offsetof(AVIVideoHead, strf) == 164 && offsetof(AVIVideoHead, biSize) == 172 &&
                  offsetof(AVIVideoHead, biCompression) == 188,
              "video head layout");
static_assert(sizeof(AVIAudioList) == 102 && offsetof(AVIAudioList, stream) == 20 &&
                  offsetof(AVIAudioList, strf) == 76 && offsetof(AVIAudioList, formatTag) == 84,
              "audio list layout");
static_assert(sizeof(AVIMoviHead) == 12, "movi head layout");

#endif
