/*
 * Enlarges an I420 picture in integer arithmetic by one of three methods, chosen from the decoded
 * size: doubling in both directions, doubling the lines only, or 2 to 3 in both directions.
 * ScalePicture first plans the three planes as Plane entries within one buffer, checks that they
 * fit, and only then runs the method and points pic at the result. A picture that needs no scaling
 * or does not fit keeps its source planes. The source must not lie in the output buffer, because
 * rows are written while later ones are still to be read.
 */
#include "PictureScaler.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Sets the size of the row buffers that Scale1280To1920 keeps on the stack; it writes nothing for
// a wider source.
const int kMaxScaledSourceWidth = 1280;

inline uint8_t Average(int a, int b)
{
    // The + 1 rounds halves up: 10 and 11 give 11.
    return static_cast<uint8_t>((a + b + 1) >> 1);
}

void AverageRows(const uint8_t* a, const uint8_t* b, uint8_t* out, int width)
{
    for (int x = 0; x < width; ++x)
        out[x] = Average(a[x], b[x]);
}

// Horizontal 2 -> 3 of one row, each output the sum of six weighted samples.
void WidenRow(const uint8_t* src, int width, uint16_t* out)
{
    // The results stay at six times the sample value, to be divided once in CombineRows: 10 and 40
    // followed by 70 give 90, 210 and 330, which stand for 15, 35 and 55.
    for (int i = 0; 2 * i + 1 < width; ++i) {
        const int a = src[2 * i];
        const int b = src[2 * i + 1];
        // At the right edge b stands in for the missing neighbour. With an odd width the last
        // sample serves only as c.
        const int c = 2 * i + 2 < width ? src[2 * i + 2] : b;
        out[3 * i] = static_cast<uint16_t>(5 * a + b);
        out[3 * i + 1] = static_cast<uint16_t>(a + 5 * b);
        out[3 * i + 2] = static_cast<uint16_t>(3 * b + 3 * c);
    }
}

void CombineRows(const uint16_t* first, int firstWeight, const uint16_t* second, int secondWeight, uint8_t* out,
                 int width)
{
    // The row weights add up to 6 too, so the sum is 36 times the sample, and 455 / 16384 is just
    // under 1/36. The largest sum, 36 * 255 = 9180, gives 254, so the result fits a byte.
    for (int x = 0; x < width; ++x)
        out[x] = static_cast<uint8_t>(((first[x] * firstWeight + second[x] * secondWeight) * 455) >> 14);
}

// The work for one plane: width and rows describe the source, dstStride and outRows the result.
struct Plane {
    const uint8_t* src;
    int srcStride;
    int width;
    int rows;
    // Y, U and V lie one after the other in the output buffer.
    size_t offset;
    // Equal to the scaled width of the plane; output rows have no padding.
    int dstStride;
    // Used for the size check, and as the row limit of the 2 to 3 method.
    int outRows;
};

bool FitsBuffer(const Plane& plane, size_t bufferSize)
{
    return plane.offset + static_cast<size_t>(plane.dstStride) * static_cast<size_t>(plane.outRows) <= bufferSize;
}

} // namespace

bool IsAcceptedSize(int width, int height)
{
    // The lists are checked independently: a listed width is accepted with any listed height.
    static const int kWidths[] = {352, 360, 704, 720, 1280, 1920};
    static const int kHeights[] = {240, 288, 480, 576, 720, 1072, 1080};
    return std::find(std::begin(kWidths), std::end(kWidths), width) != std::end(kWidths) &&
           std::find(std::begin(kHeights), std::end(kHeights), height) != std::end(kHeights);
}

void DoubleLines(const uint8_t* src, int srcStride, int width, int rows, uint8_t* dst, int dstStride)
{
    for (int r = 0; r < rows; ++r) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(r) * srcStride;
        uint8_t* out = dst + static_cast<ptrdiff_t>(2 * r) * dstStride;
        std::memcpy(out, row, width);
        // The line in between is the average of its two neighbours. The last row has no successor
        // and is repeated, which makes exactly 2 * rows lines.
        if (r + 1 < rows)
            AverageRows(row, row + srcStride, out + dstStride, width);
        else
            std::memcpy(out + dstStride, row, width);
    }
}

void Upsample2x(const uint8_t* src, int srcStride, int width, int rows, uint8_t* dst, int dstStride)
{
    for (int r = 0; r < rows; ++r) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(r) * srcStride;
        uint8_t* out = dst + static_cast<ptrdiff_t>(2 * r) * dstStride;
        for (int x = 0; x < width; ++x) {
            out[2 * x] = row[x];
            // The last sample of a row has no right neighbour and is repeated.
            out[2 * x + 1] = Average(row[x], x + 1 < width ? row[x + 1] : row[x]);
        }
        if (r > 0)
            AverageRows(out - 2 * dstStride, out, out - dstStride, 2 * width);
    }
    if (rows > 0) {
        uint8_t* last = dst + static_cast<ptrdiff_t>(2 * rows - 2) * dstStride;
        std::memcpy(last + dstStride, last, 2 * static_cast<size_t>(width));
    }
}

void Scale1280To1920(const uint8_t* src, int srcStride, int width, int rows, uint8_t* dst, int dstStride,
                     int outRows)
{
    if (width > kMaxScaledSourceWidth)
        return;
    const int outWidth = width / 2 * 3;
    uint16_t a[kMaxScaledSourceWidth / 2 * 3];
    uint16_t b[kMaxScaledSourceWidth / 2 * 3];
    uint16_t c[kMaxScaledSourceWidth / 2 * 3];
    int out = 0;
    // Each pair of rows gives three lines, unless outRows ends it early: 720 rows make 1080 lines,
    // and a limit of 1072 stops in pair 357 after its first line.
    for (int pair = 0; 2 * pair + 1 < rows && out < outRows; ++pair) {
        const uint8_t* rowA = src + static_cast<ptrdiff_t>(2 * pair) * srcStride;
        WidenRow(rowA, width, a);
        WidenRow(rowA + srcStride, width, b);
        // The last pair is followed by a copy of its second row.
        if (2 * pair + 2 < rows)
            WidenRow(rowA + 2 * static_cast<ptrdiff_t>(srcStride), width, c);
        else
            std::memcpy(c, b, sizeof(uint16_t) * outWidth);
        // The weights of WidenRow again, now between rows: 5a + b, a + 5b and 3b + 3c.
        const uint16_t* first[3] = {a, a, b};
        const int firstWeight[3] = {5, 1, 3};
        const uint16_t* second[3] = {b, b, c};
        const int secondWeight[3] = {1, 5, 3};
        for (int k = 0; k < 3 && out < outRows; ++k, ++out)
            CombineRows(first[k], firstWeight[k], second[k], secondWeight[k],
                        dst + static_cast<ptrdiff_t>(out) * dstStride, outWidth);
    }
}

void ScalePicture(PictureDesc* pic, uint8_t* buffer, size_t bufferSize, int inputWidth, int inputHeight)
{
    const int w = pic->width;
    const int h = pic->height;
    // An odd last column or row is left out when doubling, since the chroma planes cover pairs.
    const int evenW = w & ~1;
    const int evenH = h & ~1;
    Plane planes[3];
    const uint8_t* const src[3] = {pic->y, pic->u, pic->v};
    const int srcStride[3] = {pic->yStride, pic->uStride, pic->vStride};
    int outWidth;
    int outHeight;
    enum { eDouble, eUpsample, eWiden } action;

    // Above 360x288 in both directions only a 1280 wide picture is scaled, and only when the input
    // size has another width.
    if (w > 360 && h > 288) {
        if (w != 1280 || inputWidth == 1280)
            return;
        action = eWiden;
        outWidth = 1920;
        // 720 rows would give 1080, but an input height of 1072 limits them to 1072; the result is
        // made even for the chroma planes.
        outHeight = std::min(inputHeight, evenH / 2 * 3) & ~1;
        const size_t lumaSize = static_cast<size_t>(outWidth) * outHeight;
        planes[0] = {src[0], srcStride[0], w, evenH, 0, outWidth, outHeight};
        planes[1] = {src[1], srcStride[1], w / 2, evenH / 2, lumaSize, outWidth / 2, outHeight / 2};
        planes[2] = {src[2], srcStride[2], w / 2, evenH / 2, lumaSize + lumaSize / 4, outWidth / 2, outHeight / 2};
    } else if (w > 360) {
        // Wide but at most 288 rows high: 704x240 becomes 704x480.
        action = eDouble;
        outWidth = evenW;
        outHeight = 2 * evenH;
        const size_t lumaSize = static_cast<size_t>(outWidth) * outHeight;
        planes[0] = {src[0], srcStride[0], evenW, evenH, 0, evenW, outHeight};
        planes[1] = {src[1], srcStride[1], evenW / 2, evenH / 2, lumaSize, evenW / 2, outHeight / 2};
        planes[2] = {src[2], srcStride[2], evenW / 2, evenH / 2, lumaSize + lumaSize / 4, evenW / 2, outHeight / 2};
    } else {
        // At most 360 wide, whatever the height: 352x288 becomes 704x576.
        action = eUpsample;
        outWidth = 2 * evenW;
        outHeight = 2 * evenH;
        const size_t lumaSize = static_cast<size_t>(outWidth) * outHeight;
        planes[0] = {src[0], srcStride[0], evenW, evenH, 0, outWidth, outHeight};
        planes[1] = {src[1], srcStride[1], evenW / 2, evenH / 2, lumaSize, evenW, outHeight / 2};
        planes[2] = {src[2], srcStride[2], evenW / 2, evenH / 2, lumaSize + lumaSize / 4, evenW, outHeight / 2};
    }
    // An input height of 0 or less ends here, before the offsets derived from it are used.
    if (outWidth <= 0 || outHeight <= 0)
        return;
    // The planes are checked together before the first is written, so a picture is never left half
    // scaled. 1920x1080 needs 3110400 bytes, which kScaleBufferSize covers.
    for (const Plane& p : planes)
        if (!p.src || !FitsBuffer(p, bufferSize))
            return;
    for (const Plane& p : planes) {
        uint8_t* dst = buffer + p.offset;
        switch (action) {
        case eDouble:
            DoubleLines(p.src, p.srcStride, p.width, p.rows, dst, p.dstStride);
            break;
        case eUpsample:
            Upsample2x(p.src, p.srcStride, p.width, p.rows, dst, p.dstStride);
            break;
        case eWiden:
            Scale1280To1920(p.src, p.srcStride, p.width, p.rows, dst, p.dstStride, p.outRows);
            break;
        }
    }
    pic->width = outWidth;
    pic->height = outHeight;
    pic->y = buffer + planes[0].offset;
    pic->u = buffer + planes[1].offset;
    pic->v = buffer + planes[2].offset;
    pic->yStride = planes[0].dstStride;
    pic->uStride = planes[1].dstStride;
    pic->vStride = planes[2].dstStride;
}
