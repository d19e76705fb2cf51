#ifndef PIXELCONVERT_H
#define PIXELCONVERT_H

#include <cstddef>
#include <cstdint>

#include "PictureDesc.h"

// Output writers for the renderer's formats and the colour conversions of
// the filter. Pictures are 8-bit planes read as 4:2:0 (PictureDesc). Every
// writer stays inside the width and height it is given; callers clip those
// to the picture and to the buffer.

enum EOutputKind {
    eOutputNone = 0,
    eOutputIYUV = 1,
    eOutputYUY2 = 2,
    eOutputRGB32 = 3
};

// What the output media type says about the buffers the filter writes.
struct OutputFormat {
    int kind;      // EOutputKind
    int stride;    // row stride in bytes (IYUV: of the luma plane)
    bool bottomUp; // RGB32 rows from the last row of the buffer upwards
    int width;
    int height;    // rows, whatever the bitmap's row order
};

// Row stride of a bitmap: whole 32-bit words per row.
int OutputStride(int width, int bitCount);

// Bytes of one output picture in the format; 0 for kind none.
size_t OutputPictureSize(const OutputFormat& format);

// Black in the format over the whole picture, at most bufferSize bytes.
void FillBlack(uint8_t* buffer, size_t bufferSize, const OutputFormat& format);

// The picture in the output format, clipped to the format's size and to
// bufferSize.
void WritePicture(uint8_t* buffer, size_t bufferSize, const OutputFormat& format, const PictureDesc& pic);

void I420ToYUY2(uint8_t* out, int outStride, const PictureDesc& pic, int width, int height);
// RGB32 as bytes B, G, R, 0 (BT.601, limited range). The wide form works in
// groups of 16 pixels, the other in groups of 8; both give the same bytes.
void I420ToRGB32(uint8_t* out, int outStride, const PictureDesc& pic, int width, int height, bool bottomUp);
void I420ToRGB32Wide(uint8_t* out, int outStride, const PictureDesc& pic, int width, int height, bool bottomUp);
// Chooses the RGB32 writer used from then on (the decoder library knows
// whether the wide one suits the processor).
void SelectRGB32Converter(bool wide);

// Packed B, G, R rows to I420 (BT.601, limited range), 2x2 blocks sharing
// their chroma. With bottomUp the first output row comes from the last
// source row. width and rows are even.
void RGB24ToI420(const uint8_t* src, int srcStride, uint8_t* y, uint8_t* u, uint8_t* v, int yStride,
                 int chromaStride, int width, int rows, bool bottomUp);

#endif
