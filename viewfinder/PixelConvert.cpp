/*
 * Turns decoded 4:2:0 pictures into the bytes of the output format, and packed B, G, R rows into
 * 4:2:0 planes. WritePicture checks the buffer against OutputPictureSize, clips to the smaller of
 * picture and format, then copies the planes itself or hands the clipped size to I420ToYUY2 or to
 * the writer held in g_rgb32Writer. That pointer is the only state kept between calls; it is
 * shared by all callers and set by SelectRGB32Converter. Output outside a smaller picture stays
 * untouched, so a caller that wants it black runs FillBlack first.
 */
#include "PixelConvert.h"

#include <algorithm>
#include <cstring>

namespace {

// Needed because valid bytes can leave the range: y = 255 with neutral chroma gives 74 * 239 >> 6
// = 276, which a plain cast would wrap to 20.
inline uint8_t Clamp255(int value)
{
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// 74, 102, 25, 52 and 129 are the BT.601 limited-range factors times 64.
inline void YuvToBgr0(int y, int u, int v, uint8_t* out)
{
    // Limited range puts black at 16 and neutral chroma at 128. With u = v = 128, y = 16 gives 0
    // and y = 235 gives 74 * 219 >> 6 = 253 in all three colours.
    const int c = 74 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    out[0] = Clamp255((c + 129 * d) >> 6);
    out[1] = Clamp255((c - 25 * d - 52 * e) >> 6);
    out[2] = Clamp255((c + 102 * e) >> 6);
    out[3] = 0;
}

// Group only sets how many pixels the inner loop takes at a time; the tail loop does the remaining
// width % Group pixels with the same arithmetic, so the bytes do not depend on it.
template <int Group>
void ConvertRGB32(uint8_t* out, int outStride, const PictureDesc& pic, int width, int height, bool bottomUp)
{
    for (int row = 0; row < height; ++row) {
        const uint8_t* y = pic.y + static_cast<ptrdiff_t>(row) * pic.yStride;
        // Two rows and two columns share one chroma sample, hence row / 2 here and x / 2 below. An
        // odd last row or column still reads a chroma sample of its own.
        const uint8_t* u = pic.u + static_cast<ptrdiff_t>(row / 2) * pic.uStride;
        const uint8_t* v = pic.v + static_cast<ptrdiff_t>(row / 2) * pic.vStride;
        // Counts from the height passed in, not from the buffer's, so a caller with a clipped
        // picture must move out to the right starting row.
        uint8_t* dst = out + static_cast<ptrdiff_t>(bottomUp ? height - 1 - row : row) * outStride;
        int x = 0;
        for (; x + Group <= width; x += Group)
            for (int k = 0; k < Group; ++k)
                YuvToBgr0(y[x + k], u[(x + k) / 2], v[(x + k) / 2], dst + 4 * (x + k));
        for (; x < width; ++x)
            YuvToBgr0(y[x], u[x / 2], v[x / 2], dst + 4 * x);
    }
}

typedef void (*RGB32Writer)(uint8_t*, int, const PictureDesc&, int, int, bool);
RGB32Writer g_rgb32Writer = I420ToRGB32;

} // namespace

int OutputStride(int width, int bitCount)
{
    // Adding 31 bits before dividing makes the mask round up to a multiple of four: 5 pixels of 24
    // bits give 151 / 8 = 18, masked to 16 bytes for 15 bytes of pixels. The 64-bit product keeps
    // wide rows from overflowing.
    return static_cast<int>(((static_cast<int64_t>(width) * bitCount + 31) / 8) & ~3);
}

size_t OutputPictureSize(const OutputFormat& format)
{
    // Stride and height must not be negative, as the casts would wrap. IYUV of 704x480 at stride
    // 704 has a plane of 337920 bytes and 506880 in total.
    const size_t plane = static_cast<size_t>(format.stride) * static_cast<size_t>(format.height);
    switch (format.kind) {
    case eOutputIYUV:
        return plane + plane / 2;
    case eOutputYUY2:
    case eOutputRGB32:
        return plane;
    default:
        return 0;
    }
}

void FillBlack(uint8_t* buffer, size_t bufferSize, const OutputFormat& format)
{
    const size_t size = std::min(OutputPictureSize(format), bufferSize);
    const size_t plane = static_cast<size_t>(format.stride) * static_cast<size_t>(format.height);
    switch (format.kind) {
    case eOutputIYUV:
        // A buffer shorter than the luma plane gets luma only; chroma is filled just as far as
        // size reaches past the plane.
        std::memset(buffer, 16, std::min(plane, size));
        if (size > plane)
            std::memset(buffer + plane, 127, size - plane);
        break;
    case eOutputYUY2: {
        static const uint8_t kBlack[4] = {0x10, 0x7F, 0x10, 0x7F};
        // Filled by position modulo 4, so a size that ends inside a four-byte group still gets
        // correct leading bytes.
        for (size_t i = 0; i < size; ++i)
            buffer[i] = kBlack[i % 4];
        break;
    }
    case eOutputRGB32:
        std::memset(buffer, 16, size);
        break;
    default:
        break;
    }
}

void WritePicture(uint8_t* buffer, size_t bufferSize, const OutputFormat& format, const PictureDesc& pic)
{
    // The offsets below are computed in size_t, where a negative stride would wrap.
    if (format.kind == eOutputNone || format.stride <= 0 || !pic.y || !pic.u || !pic.v)
        return;
    // A buffer smaller than its format says gets nothing.
    if (bufferSize < OutputPictureSize(format))
        return;
    const int rows = std::min(pic.height, format.height);
    int width = std::min(pic.width, format.width);
    if (width <= 0 || rows <= 0)
        return;
    switch (format.kind) {
    case eOutputIYUV: {
        const size_t plane = static_cast<size_t>(format.stride) * static_cast<size_t>(format.height);
        const int chromaStride = format.stride / 2;
        // The format's width and stride are separate fields, so each case also clips the width to
        // what one row of the stride can hold.
        width = std::min(width, format.stride);
        for (int r = 0; r < rows; ++r)
            std::memcpy(buffer + static_cast<size_t>(r) * format.stride,
                        pic.y + static_cast<ptrdiff_t>(r) * pic.yStride, width);
        uint8_t* u = buffer + plane;
        // U follows luma directly and V follows U, each a quarter of the luma plane: half the
        // stride by half the rows.
        uint8_t* v = u + plane / 4;
        for (int r = 0; r < rows / 2; ++r) {
            std::memcpy(u + static_cast<size_t>(r) * chromaStride, pic.u + static_cast<ptrdiff_t>(r) * pic.uStride,
                        width / 2);
            std::memcpy(v + static_cast<size_t>(r) * chromaStride, pic.v + static_cast<ptrdiff_t>(r) * pic.vStride,
                        width / 2);
        }
        break;
    }
    case eOutputYUY2:
        I420ToYUY2(buffer, format.stride, pic, std::min(width, format.stride / 2), rows);
        break;
    case eOutputRGB32:
        // Bottom-up rows count from the last row of the buffer's picture.
        width = std::min(width, format.stride / 4);
        // A shorter picture must end at the buffer's last row, which is the top of a bottom-up
        // image. With 240 rows in a 480-row format the base is row 240, and picture row 0 lands on
        // 240 + 239 = 479.
        if (format.bottomUp)
            g_rgb32Writer(buffer + static_cast<size_t>(format.height - rows) * format.stride, format.stride, pic,
                          width, rows, true);
        else
            g_rgb32Writer(buffer, format.stride, pic, width, rows, false);
        break;
    default:
        break;
    }
}

void I420ToYUY2(uint8_t* out, int outStride, const PictureDesc& pic, int width, int height)
{
    // Rows go in pairs that share chroma, and pixels in pairs below; an odd last row or column is
    // not written.
    for (int row = 0; row < height - height % 2; ++row) {
        const uint8_t* y = pic.y + static_cast<ptrdiff_t>(row) * pic.yStride;
        const uint8_t* u = pic.u + static_cast<ptrdiff_t>(row / 2) * pic.uStride;
        const uint8_t* v = pic.v + static_cast<ptrdiff_t>(row / 2) * pic.vStride;
        uint8_t* dst = out + static_cast<ptrdiff_t>(row) * outStride;
        for (int pair = 0; pair < width / 2; ++pair) {
            dst[4 * pair] = y[2 * pair];
            dst[4 * pair + 1] = u[pair];
            dst[4 * pair + 2] = y[2 * pair + 1];
            dst[4 * pair + 3] = v[pair];
        }
    }
}

void I420ToRGB32(uint8_t* out, int outStride, const PictureDesc& pic, int width, int height, bool bottomUp)
{
    ConvertRGB32<8>(out, outStride, pic, width, height, bottomUp);
}

void I420ToRGB32Wide(uint8_t* out, int outStride, const PictureDesc& pic, int width, int height, bool bottomUp)
{
    ConvertRGB32<16>(out, outStride, pic, width, height, bottomUp);
}

void SelectRGB32Converter(bool wide)
{
    g_rgb32Writer = wide ? I420ToRGB32Wide : I420ToRGB32;
}

// 25, 129, 66 / 112, -74, -38 / -18, -94, 112: BT.601 times 256, in B, G, R order.
void RGB24ToI420(const uint8_t* src, int srcStride, uint8_t* y, uint8_t* u, uint8_t* v, int yStride,
                 int chromaStride, int width, int rows, bool bottomUp)
{
    // Only whole 2x2 blocks are converted, so an odd last row or column would leave its output
    // samples unset.
    for (int row = 0; row + 1 < rows; row += 2) {
        const uint8_t* s[2];
        for (int k = 0; k < 2; ++k)
            s[k] = src + static_cast<ptrdiff_t>(bottomUp ? rows - 1 - row - k : row + k) * srcStride;
        uint8_t* dy[2] = {y + static_cast<ptrdiff_t>(row) * yStride, y + static_cast<ptrdiff_t>(row + 1) * yStride};
        uint8_t* du = u + static_cast<ptrdiff_t>(row / 2) * chromaStride;
        uint8_t* dv = v + static_cast<ptrdiff_t>(row / 2) * chromaStride;
        for (int x = 0; x + 1 < width; x += 2) {
            int sumU = 0;
            int sumV = 0;
            for (int k = 0; k < 2; ++k) {
                for (int j = 0; j < 2; ++j) {
                    const uint8_t* p = s[k] + 3 * (x + j);
                    const int b = p[0], g = p[1], r = p[2];
                    // The weights add up to 220, so white gives (220 * 255 >> 8) + 16 = 235 and
                    // black gives 16; no clamp is needed.
                    dy[k][x + j] = static_cast<uint8_t>(((25 * b + 129 * g + 66 * r) >> 8) + 16);
                    sumU += 112 * b - 74 * g - 38 * r;
                    sumV += 112 * r - 94 * g - 18 * b;
                }
            }
            // The sums hold four pixels at 256 times scale, so shifting by 10 averages and
            // rescales at once. Pure blue gives 112 * 255 * 4 = 114240, shifted to 111, and so U =
            // 239.
            du[x / 2] = static_cast<uint8_t>((sumU >> 10) + 128);
            dv[x / 2] = static_cast<uint8_t>((sumV >> 10) + 128);
        }
    }
}
