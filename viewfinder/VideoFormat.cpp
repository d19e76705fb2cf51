/*
 * Reads the bitmap header out of a media type's format block and turns it into an input size or an
 * OutputFormat. CheckInputFormat and SetOutputFormat both go through ReadBitmapHeader, which
 * checks the length before copying, and then apply their own limits to the fields.
 */
#include "VideoFormat.h"

#include <cstring>

namespace {

const int kMaxOutputSide = 8192;

} // namespace

int ReadBitmapHeader(EFormatType type, const uint8_t* block, size_t length, BitmapInfoHeader* header)
{
    size_t offset;
    switch (type) {
    case eFormatVideoInfo:
        offset = 48;
        break;
    case eFormatVideoInfo2:
    case eFormatMpeg2Video:
        offset = 72;
        break;
    default:
        return -1;
    }
    if (!block || length < offset + sizeof(BitmapInfoHeader))
        return -1;
    // Copied instead of cast, since the block need not be aligned for the struct.
    std::memcpy(header, block + offset, sizeof(BitmapInfoHeader));
    return 0;
}

int CheckInputFormat(EFormatType type, const uint8_t* block, size_t length, int* width, int* height)
{
    BitmapInfoHeader header;
    if (ReadBitmapHeader(type, block, length, &header) != 0)
        return -1;
    // Input must have a positive height; only output types may use a negative one for top-down
    // rows.
    if (header.compression != kFourCCZqip || header.height < 0)
        return -1;
    if (header.width <= 0 || header.width > kMaxInputWidth || header.height == 0 ||
        header.height > kMaxInputHeight)
        return -1;
    *width = header.width;
    *height = header.height;
    return 0;
}

int SetOutputFormat(ESubtype subtype, EFormatType type, const uint8_t* block, size_t length, OutputFormat* format,
                    bool keepRowOrder)
{
    if (type != eFormatVideoInfo && type != eFormatVideoInfo2)
        return 1;
    BitmapInfoHeader header;
    if (ReadBitmapHeader(type, block, length, &header) != 0)
        return 1;
    // Widened before negating, because the lowest 32-bit value has no positive counterpart.
    const int64_t rows = header.height < 0 ? -static_cast<int64_t>(header.height) : header.height;
    if (header.width <= 0 || header.width > kMaxOutputSide || rows == 0 || rows > kMaxOutputSide)
        return 1;
    // From here on the format changes even if the subtype is then refused; the earlier returns
    // leave it as it was.
    format->width = header.width;
    format->height = static_cast<int>(rows);
    if (!keepRowOrder)
        format->bottomUp = header.height > 0;
    format->stride = OutputStride(header.width, header.bitCount);
    switch (subtype) {
    case eSubtypeIYUV:
        format->kind = eOutputIYUV;
        // For IYUV the stride describes the 8-bit luma plane, so the header's bit count, which
        // covers chroma too, is not used.
        format->stride = OutputStride(header.width, 8);
        return 0;
    case eSubtypeYUY2:
        format->kind = eOutputYUY2;
        return 0;
    case eSubtypeRGB32:
        format->kind = eOutputRGB32;
        return 0;
    case eSubtypeNull:
        format->kind = eOutputNone;
        return 0;
    default:
        format->kind = eOutputNone;
        return 1;
    }
}
