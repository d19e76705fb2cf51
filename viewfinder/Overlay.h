#ifndef OVERLAY_H
#define OVERLAY_H

#include <cstddef>
#include <cstdint>

#include "PictureDesc.h"

// The caption and time overlay: two text lines drawn into a black band,
// converted to YUV and keyed into a copy of the picture, black (luma 16)
// being transparent. Drawing the text is the platform's (CBandPainter);
// layout, read-back formats, conversion and keying are here.

struct BandRect {
    int left, top, right, bottom;
};

struct OverlayLayout {
    int lineHeight; // h
    int width;      // of band and picture
    int height;     // of the picture
    int bandHeight; // 2h + 6
    BandRect caption;
    BandRect dateTime;
};

OverlayLayout LayOutOverlay(int width, int height);

// The band as the painter read it back: bottom-up rows of width pixels,
// bitCount 8, 16 (5-6-5), 24 or 32, each row padded to whole 32-bit words;
// for 8 bits a table of 256 entries B, G, R, 0.
struct BandBits {
    int bitCount;
    const uint8_t* colourTable;
};

// Draws the band of one frame; owned by the filter's streaming thread.
class CBandPainter {
public:
    virtual ~CBandPainter() = default;
    // Paints and reads back the band into bits (capacity bytes). 1 or 0.
    virtual int PaintBand(const OverlayLayout& layout, const char* dateTime, const uint16_t* caption, uint8_t* bits,
                          size_t capacity, BandBits* out) = 0;
};

// Bits per pixel of a read-back bitmap: up to 8 -> 8, to 16 -> 16, to 24 -> 24,
// above -> 32.
int RoundBitCount(int bitCount);

// Rows of a bitmap made packed B, G, R in place, at the stride of a 24-bit
// bitmap. 0, or -1 for a bit count it cannot read.
int PackBandRows(uint8_t* bits, int width, int rows, const BandBits& format);

// "%04u.%02u.%02u %02u:%02u:%02u" of the local time; 0 or -1.
int FormatFrameTime(uint32_t time, char* out, size_t size);

// Where the band's bits go in the overlay work buffer; the picture copy
// follows at kOverlayCopyOffset.
const size_t kOverlayCopyOffset = 0x10C000;

// Composes caption and time into a copy of the picture (width x height, the
// input size) in work, and points pic at it. 1 when composed, 0 when the
// band could not be drawn or does not fit (pic is then left as it was).
int ComposeOverlay(PictureDesc* pic, uint8_t* work, size_t workSize, int width, int height, CBandPainter* painter,
                   uint32_t time, const uint16_t* caption);

#endif
