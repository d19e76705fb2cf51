#ifndef PICTURESCALER_H
#define PICTURESCALER_H

#include <cstddef>
#include <cstdint>

#include "PictureDesc.h"

// Bringing decoded pictures to the display size: line doubling for
// field-sized pictures, 2x up-sampling for CIF-sized ones and 1.5x scaling
// of 1280-wide ones to 1920. Averages round up at .5.

// The picture sizes the filter scales (any width with any height).
bool IsAcceptedSize(int width, int height);

// Rewrites pic to the scaled planes in buffer, or leaves it as it is.
// inputWidth and inputHeight are the size the input media type declares.
void ScalePicture(PictureDesc* pic, uint8_t* buffer, size_t bufferSize, int inputWidth, int inputHeight);

// One plane each. DoubleLines: every row followed by its average with the
// next (the last row twice); rows -> 2 x rows.
void DoubleLines(const uint8_t* src, int srcStride, int width, int rows, uint8_t* dst, int dstStride);
// Upsample2x: every sample followed by its average with its right
// neighbour, every row followed by its average with the next;
// width x rows -> 2 width x 2 rows.
void Upsample2x(const uint8_t* src, int srcStride, int width, int rows, uint8_t* dst, int dstStride);
// Scale1280To1920: 2 samples -> 3 and 2 rows -> 3, weights (5,1), (1,5),
// (3,3) over six in each direction, the 36ths taken as x 455 / 16384.
// width at most 1280; writes outRows rows of 3/2 width.
void Scale1280To1920(const uint8_t* src, int srcStride, int width, int rows, uint8_t* dst, int dstStride,
                     int outRows);

#endif
