#ifndef VIDEOFORMAT_H
#define VIDEOFORMAT_H

#include <cstddef>
#include <cstdint>

#include "PixelConvert.h"

// What the filter reads of the media types it is offered: the bitmap header
// inside the format block, checked against the block's length.

struct BitmapInfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40, "BitmapInfoHeader layout");

enum EFormatType {
    eFormatOther,
    eFormatVideoInfo,  // bitmap header at byte 48
    eFormatVideoInfo2, // at byte 72
    eFormatMpeg2Video  // at byte 72
};

enum ESubtype {
    eSubtypeOther,
    eSubtypeNull,
    eSubtypeIYUV,
    eSubtypeYUY2,
    eSubtypeRGB32
};

// "ZQIP" as a FourCC.
const uint32_t kFourCCZqip = 0x5049515A;

// The largest input picture the filter's work buffers hold.
const int kMaxInputWidth = 1920;
const int kMaxInputHeight = 1088;

// 0, or -1 for a format without a bitmap header or a block too short for it.
int ReadBitmapHeader(EFormatType type, const uint8_t* block, size_t length, BitmapInfoHeader* header);

// 0 when the input format is the camera's framed video of a size the filter
// can hold, with its width and height; -1 otherwise.
int CheckInputFormat(EFormatType type, const uint8_t* block, size_t length, int* width, int* height);

// Applies an output media type. 0, or 1 when the type is not usable: a
// format other than VideoInfo or VideoInfo2, an unreadable or outsized
// bitmap header, or a subtype the filter cannot write (which leaves the
// format writing nothing). A type that arrives with a sample keeps the
// row order in force (keepRowOrder).
int SetOutputFormat(ESubtype subtype, EFormatType type, const uint8_t* block, size_t length, OutputFormat* format,
                    bool keepRowOrder = false);

#endif
