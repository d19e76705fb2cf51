/*
 * Puts two lines of text over a picture without writing to the picture's own planes.
 * ComposeOverlay lays out a band, has the painter fill it, packs it to 24 bits in place, copies
 * the picture, converts the two parts of the band over the top and bottom of that copy, and brings
 * the picture back wherever the band is black. The work buffer is split at kOverlayCopyOffset,
 * with the band's bits below and the I420 copy above. Keying still reads the source picture, so
 * pic is pointed at the copy only as the last step.
 */
#include "Overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "PixelConvert.h"
#include "Portable.h"

namespace {

int RowBytes(int width, int bitCount)
{
    return OutputStride(width, bitCount);
}

// Keys one strip of the composed copy: luma 16 shows the picture, and a
// 2x2 block that shows the picture in all four samples takes its chroma too.
void KeyStrip(const PictureDesc& pic, const PictureDesc& copy, int firstRow, int rows)
{
    // Steps by whole 2x2 blocks: firstRow has to be even for row / 2 to address the chroma row
    // that belongs to the block.
    for (int row = firstRow; row + 1 < firstRow + rows; row += 2) {
        for (int x = 0; x + 1 < copy.width; x += 2) {
            int replaced = 0;
            for (int k = 0; k < 2; ++k) {
                for (int j = 0; j < 2; ++j) {
                    uint8_t& sample = copy.y[static_cast<ptrdiff_t>(row + k) * copy.yStride + x + j];
                    if (sample != 16)
                        continue;
                    const bool inside = x + j < pic.width && row + k < pic.height;
                    sample = inside ? pic.y[static_cast<ptrdiff_t>(row + k) * pic.yStride + x + j] : 16;
                    ++replaced;
                }
            }
            // Four samples share one chroma pair. As soon as one of them carries text the block
            // keeps the text's chroma, since the picture's would tint the letters.
            if (replaced < 4)
                continue;
            // Testing the bottom right sample covers the whole block.
            const bool inside = x + 1 < pic.width && row + 1 < pic.height;
            const ptrdiff_t at = static_cast<ptrdiff_t>(row / 2) * copy.uStride + x / 2;
            copy.u[at] = inside ? pic.u[static_cast<ptrdiff_t>(row / 2) * pic.uStride + x / 2] : 128;
            copy.v[at] = inside ? pic.v[static_cast<ptrdiff_t>(row / 2) * pic.vStride + x / 2] : 128;
        }
    }
}

// The picture into the copy; what the picture does not cover is black.
void CopyPicture(const PictureDesc& pic, const PictureDesc& copy)
{
    const int width = std::min(pic.width, copy.width);
    const int rows = std::min(pic.height, copy.height);
    for (int r = 0; r < copy.height; ++r) {
        uint8_t* dst = copy.y + static_cast<ptrdiff_t>(r) * copy.yStride;
        // Rows below the picture get n = 0 and are filled entirely; the fill values 16 for luma
        // and 128 for chroma are video-range black.
        const int n = r < rows ? width : 0;
        if (n > 0)
            std::memcpy(dst, pic.y + static_cast<ptrdiff_t>(r) * pic.yStride, n);
        std::memset(dst + n, 16, copy.width - n);
    }
    for (int r = 0; r < copy.height / 2; ++r) {
        const int n = r < rows / 2 ? width / 2 : 0;
        uint8_t* u = copy.u + static_cast<ptrdiff_t>(r) * copy.uStride;
        uint8_t* v = copy.v + static_cast<ptrdiff_t>(r) * copy.vStride;
        if (n > 0) {
            std::memcpy(u, pic.u + static_cast<ptrdiff_t>(r) * pic.uStride, n);
            std::memcpy(v, pic.v + static_cast<ptrdiff_t>(r) * pic.vStride, n);
        }
        std::memset(u + n, 128, copy.width / 2 - n);
        std::memset(v + n, 128, copy.width / 2 - n);
    }
}

} // namespace

OverlayLayout LayOutOverlay(int width, int height)
{
    OverlayLayout layout;
    int h = height / 22;
    // Held between 16 and 64 and made even, so that both strips cover whole chroma rows: a height
    // of 480 gives 21, then 20; 1080 gives 49, then 48; 240 gives 10, raised to 16.
    h = std::max(16, std::min(64, h)) & ~1;
    layout.lineHeight = h;
    layout.width = width;
    layout.height = height;
    // The caption strip takes h + 4 rows and the date strip h + 2. With h = 20 the band has 46
    // rows, the caption's rectangle runs from 2 to 22 and the date's from 24 to 44.
    layout.bandHeight = 2 * h + 6;
    layout.caption = {3, 2, width - 3, h + 2};
    layout.dateTime = {3, h + 4, width - 3, 2 * h + 4};
    return layout;
}

int RoundBitCount(int bitCount)
{
    if (bitCount <= 8)
        return 8;
    if (bitCount <= 16)
        return 16;
    if (bitCount <= 24)
        return 24;
    return 32;
}

int PackBandRows(uint8_t* bits, int width, int rows, const BandBits& format)
{
    const int packed = RowBytes(width, 24);
    const int source = RowBytes(width, format.bitCount);
    switch (format.bitCount) {
    case 24:
        return 0;
    case 32:
        // Shrinks: front to back.
        for (int r = 0; r < rows; ++r) {
            // Pixel 1 moves from bytes 4 to 6 to bytes 3 to 5, so source and target overlap and
            // memcpy would not do.
            const uint8_t* src = bits + static_cast<ptrdiff_t>(r) * source;
            uint8_t* dst = bits + static_cast<ptrdiff_t>(r) * packed;
            for (int x = 0; x < width; ++x)
                std::memmove(dst + 3 * x, src + 4 * x, 3);
        }
        return 0;
    case 16:
    case 8:
        // Grows: back to front.
        if (format.bitCount == 8 && !format.colourTable)
            return -1;
        // Going forwards, pixel 0 would fill bytes 0 to 2 and destroy pixel 1 before it is read.
        // Backwards, a target never reaches a pixel still to be read.
        for (int r = rows - 1; r >= 0; --r) {
            const uint8_t* src = bits + static_cast<ptrdiff_t>(r) * source;
            uint8_t* dst = bits + static_cast<ptrdiff_t>(r) * packed;
            for (int x = width - 1; x >= 0; --x) {
                uint8_t bgr[3];
                if (format.bitCount == 16) {
                    const int v = src[2 * x] | src[2 * x + 1] << 8;
                    // The low bits stay zero: 0xFFFF becomes 248, 252, 248, and black stays
                    // exactly 0, which the keying relies on.
                    bgr[0] = static_cast<uint8_t>((v << 3) & 0xFF);
                    bgr[1] = static_cast<uint8_t>((v >> 3) & 0xFC);
                    bgr[2] = static_cast<uint8_t>((v >> 8) & 0xF8);
                } else {
                    std::memcpy(bgr, format.colourTable + 4 * src[x], 3);
                }
                std::memcpy(dst + 3 * x, bgr, 3);
            }
        }
        return 0;
    default:
        return -1;
    }
}

int FormatFrameTime(uint32_t time, char* out, size_t size)
{
    LocalTime t;
    if (ToLocalTime(time, &t) != 0)
        return -1;
    const int n = std::snprintf(out, size, "%04u.%02u.%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
    // snprintf returns the length it needed, so a text that was cut short counts as a failure.
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

int ComposeOverlay(PictureDesc* pic, uint8_t* work, size_t workSize, int width, int height, CBandPainter* painter,
                   uint32_t time, const uint16_t* caption)
{
    const OverlayLayout layout = LayOutOverlay(width, height);
    const int h = layout.lineHeight;
    const size_t lumaSize = static_cast<size_t>(width) * height;
    // The 2x2 chroma blocks need even sizes. The band is measured at 32 bits per pixel, the widest
    // format: 1920x1080 has h = 48 and takes 1920 * 102 * 4 = 783360 of the 1097728 bytes in front
    // of the copy.
    if (width < 2 || height < 2 * h + 6 || width % 2 || height % 2 || !painter ||
        static_cast<size_t>(width) * layout.bandHeight * 4 > kOverlayCopyOffset ||
        workSize < kOverlayCopyOffset || workSize - kOverlayCopyOffset < lumaSize + lumaSize / 2)
        return 0;

    char dateTime[130];
    // A time that cannot be formatted leaves the second line empty; the caption is still drawn.
    if (FormatFrameTime(time, dateTime, sizeof(dateTime)) != 0)
        dateTime[0] = 0;
    BandBits band = {};
    if (!painter->PaintBand(layout, dateTime, caption, work, kOverlayCopyOffset, &band))
        return 0;
    if (PackBandRows(work, width, layout.bandHeight, band) != 0)
        return 0;

    PictureDesc copy = {};
    copy.width = width;
    copy.height = height;
    copy.y = work + kOverlayCopyOffset;
    copy.u = copy.y + lumaSize;
    // V follows U, which is a quarter of the luma size.
    copy.v = copy.y + lumaSize * 5 / 4;
    copy.yStride = width;
    copy.uStride = width / 2;
    copy.vStride = width / 2;
    CopyPicture(*pic, copy);

    // The band is bottom-up: its upper h + 4 rows (the caption) lie behind
    // its lower h + 2 rows (the date and time).
    const int stride = RowBytes(width, 24);
    const int captionRows = h + 4;
    const int timeRows = h + 2;
    // Even, because height and h are, so that half of it is the matching chroma row: 1080 rows
    // with h = 48 give 1030 and chroma row 515.
    const int timeTop = height - timeRows;
    RGB24ToI420(work + static_cast<ptrdiff_t>(timeRows) * stride, stride, copy.y, copy.u, copy.v, copy.yStride,
                copy.uStride, width, captionRows, true);
    RGB24ToI420(work, stride, copy.y + static_cast<ptrdiff_t>(timeTop) * copy.yStride,
                copy.u + static_cast<ptrdiff_t>(timeTop / 2) * copy.uStride,
                copy.v + static_cast<ptrdiff_t>(timeTop / 2) * copy.vStride, copy.yStride, copy.uStride, width,
                timeRows, true);
    // The strips cannot overlap, since the height was checked to be at least their sum, 2h + 6.
    KeyStrip(*pic, copy, 0, captionRows);
    KeyStrip(*pic, copy, timeTop, timeRows);
    *pic = copy;
    return 1;
}
