/*
 * Draws a synthetic camera picture into caller-owned planar YUV buffers. The constructor renders
 * bars, ramp and texture once into m_background; Draw copies that, adds the box and the noise,
 * then lays the clock and caption on top and mirrors the finished picture last, text included.
 * What changes from one picture to the next follows from the wall-clock time, the detail and the
 * invert bits passed or set. SetDetail rewrites the noise table that Draw reads and nothing here
 * locks, so the two must not run at once on one object.
 */
#include "TestPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A 5x7 font for the clock and the caption: each row's five bits, left first.
struct Glyph {
    char c;
    uint8_t rows[7];
};
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
};
// Five columns and a blank one between characters.
const int kGlyphAdvance = 6;

const uint8_t* GlyphRows(char c)
{
    for (const Glyph& g : kFont)
        if (g.c == c) return g.rows;
    // Text draws nothing for such a character but still moves on by its width, which is how spaces
    // come out.
    return nullptr;
}

// Full-intensity bars: white, yellow, cyan, green, magenta, red, blue (BT.601).
const uint8_t kBars[7][3] = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
    {106, 202, 222}, {81, 90, 240},  {41, 240, 110},
};
const uint8_t kWhite[3] = {235, 128, 128};
const uint8_t kBlack[3] = {16, 128, 128};

// Only its length counts: 23 characters, from which the clock's scale, width and buffer are worked
// out.
const char kClockSample[] = "0000-00-00 00:00:00.000";

// Standard deviation of the sensor noise (luma, chroma) and the texture's
// amplitude, in samples of the video range.
const double kNoiseSigma[2] = {5.0, 2.0};
const int kTextureAmplitude = 6;

// A fast generator of the noise's random bytes (xorshift64*).
class CNoiseBits {
public:
    // The set low bit keeps the state from being zero, from which the shifts and XORs would never
    // get away.
    explicit CNoiseBits(uint64_t seed) : m_uState(seed * 0x9E3779B97F4A7C15ULL | 1) {}
    uint64_t Next()
    {
        m_uState ^= m_uState >> 12;
        m_uState ^= m_uState << 25;
        m_uState ^= m_uState >> 27;
        return m_uState * 0x2545F4914F6CDD1DULL;
    }

private:
    uint64_t m_uState;
};

// A video-range sample of plane p in the full range.
uint8_t FullRange(int p, uint8_t v)
{
    // The added 109 and 112 are half the divisors, signed like the value because integer division
    // cuts towards zero, so the result is rounded to the nearest. Luma 16 gives 0 and 235 gives
    // 255; chroma 240 gives 256, which the clamp below brings to 255.
    const int full = p == 0 ? ((v - 16) * 255 + 109) / 219 : 128 + ((v - 128) * 255 + (v < 128 ? -112 : 112)) / 224;
    return (uint8_t)std::min(255, std::max(0, full));
}

} // namespace

uint8_t CTestPicture::FullRangeS(int p, uint8_t v)
{
    return FullRange(p, v);
}

CTestPicture::CTestPicture(int width, int height, int chromaShiftX, int chromaShiftY, bool fullRange,
                           const std::string& caption)
    : m_nWidth(width), m_nHeight(height), m_nShiftX(chromaShiftX), m_nShiftY(chromaShiftY), m_strCaption(caption),
      m_fFullRange(fullRange), m_dDetail(-1)
{
    for (int p = 0; p < 3; ++p) {
        m_aWhite[p] = fullRange ? FullRange(p, kWhite[p]) : kWhite[p];
        m_aBlack[p] = fullRange ? FullRange(p, kBlack[p]) : kBlack[p];
        m_aMax[p] = fullRange ? 255 : p == 0 ? 235 : 240;
        m_uMin = fullRange ? 0 : 16;
    }
    // m_dDetail starts at -1, which no clamped detail equals, so this call always builds the noise
    // table.
    SetDetail(1);
    // The texture is the same in every picture of this size.
    CNoiseBits texture((uint64_t)width << 16 | (uint64_t)height);
    for (int p = 0; p < 3; ++p) {
        Plane& plane = m_background[p];
        // Chroma sizes round up, so an odd last column or row still has its sample: 641 wide with
        // a shift of 1 gives 321.
        plane.width = p == 0 ? width : (width + (1 << chromaShiftX) - 1) >> chromaShiftX;
        plane.height = p == 0 ? height : (height + (1 << chromaShiftY) - 1) >> chromaShiftY;
        plane.bytes.resize((size_t)plane.width * plane.height);
        for (int y = 0; y < plane.height; ++y) {
            // A chroma sample takes the colour of the first full-size pixel it covers, which keeps
            // the bars' edges together in all planes.
            int fullY = p == 0 ? y : y << chromaShiftY;
            for (int x = 0; x < plane.width; ++x) {
                int fullX = p == 0 ? x : x << chromaShiftX;
                uint8_t v;
                if (fullY < height * 2 / 3) {
                    v = kBars[std::min(6, fullX * 7 / width)][p];
                } else {
                    // A grey ramp under the bars.
                    v = p == 0 ? (uint8_t)(16 + fullX * 219 / std::max(1, width - 1)) : 128;
                }
                if (p == 0) {
                    // The remainder by 13 less 6 gives -6 to 6. One value is drawn for each luma
                    // sample in row order, so the same size gives the same texture.
                    const int grain = (int)(texture.Next() % (2 * kTextureAmplitude + 1)) - kTextureAmplitude;
                    v = (uint8_t)std::min(235, std::max(16, v + grain));
                }
                plane.bytes[(size_t)y * plane.width + x] = fullRange ? FullRange(p, v) : v;
            }
        }
    }
}

// Takes the rectangle in luma pixels and clips it to the picture, so callers may pass one that
// sticks out. Chroma edges round outwards: a single pixel at x 5 with a shift of 1 colours chroma
// column 2, which its neighbour at x 4 shares.
void CTestPicture::Fill(uint8_t* const planes[3], const int linesize[3], int x, int y, int w, int h,
                        const uint8_t yuv[3]) const
{
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(m_nWidth, x + w), y1 = std::min(m_nHeight, y + h);
    // An empty rectangle must stop here, as a negative width would reach memset as a huge size.
    if (x0 >= x1 || y0 >= y1) return;
    for (int yy = y0; yy < y1; ++yy) memset(planes[0] + (size_t)yy * linesize[0] + x0, yuv[0], x1 - x0);
    int cx0 = x0 >> m_nShiftX, cx1 = (x1 + (1 << m_nShiftX) - 1) >> m_nShiftX;
    int cy0 = y0 >> m_nShiftY, cy1 = (y1 + (1 << m_nShiftY) - 1) >> m_nShiftY;
    for (int p = 1; p < 3; ++p)
        for (int yy = cy0; yy < cy1; ++yy) memset(planes[p] + (size_t)yy * linesize[p] + cx0, yuv[p], cx1 - cx0);
}

void CTestPicture::Text(uint8_t* const planes[3], const int linesize[3], int x, int y, int scale, const char* text,
                        const uint8_t yuv[3]) const
{
    for (int i = 0; text[i]; ++i) {
        const uint8_t* rows = GlyphRows(text[i]);
        if (!rows) continue;
        int gx = x + i * kGlyphAdvance * scale;
        // Bit 4 of a row is the leftmost column; each set bit becomes a square of scale pixels.
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (rows[r] & (0x10 >> c)) Fill(planes, linesize, gx + c * scale, y + r * scale, scale, scale, yuv);
    }
}

// Turns only each plane's own width, leaving the padding up to linesize alone. Both bits together
// turn the picture by 180 degrees.
void CTestPicture::Invert(uint8_t* const planes[3], const int linesize[3], int invert) const
{
    for (int p = 0; p < 3; ++p) {
        const Plane& plane = m_background[p];
        if (invert & 1) {
            for (int y = 0; y < plane.height; ++y) {
                uint8_t* row = planes[p] + (size_t)y * linesize[p];
                std::reverse(row, row + plane.width);
            }
        }
        if (invert & 2) {
            // Half the rows are swapped with their counterparts; the middle row of an odd height
            // stays where it is.
            for (int y = 0; y < plane.height / 2; ++y)
                std::swap_ranges(planes[p] + (size_t)y * linesize[p], planes[p] + (size_t)y * linesize[p] + plane.width,
                                 planes[p] + (size_t)(plane.height - 1 - y) * linesize[p]);
        }
    }
}

void CTestPicture::SetDetail(double detail)
{
    detail = std::min((double)MAX_DETAIL, std::max(0.0, detail));
    // Spares the rebuilding of all 768 table entries when the clamped value is the one in use.
    if (detail == m_dDetail) return;
    m_dDetail = detail;
    for (int p = 0; p < 3; ++p) {
        // Gaussian noise by the inverse of its distribution over 256 equal steps.
        const double sigma = detail * kNoiseSigma[p == 0 ? 0 : 1] * (m_fFullRange ? 255.0 / 219 : 1.0);
        for (int i = 0; i < 256; ++i) {
            // The half step keeps u between 1/512 and 511/512, so the logarithm stays finite. The
            // formula serves one tail and the sign is put back for the lower half. The outermost z
            // is about 2.89, which at detail 1 makes the video range's luma noise reach 14 samples
            // either way.
            const double u = (i + 0.5) / 256, t = std::sqrt(-2 * std::log(u < 0.5 ? u : 1 - u));
            // Abramowitz and Stegun 26.2.23: the standard normal quantile.
            const double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                                     (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
            // The bound keeps strong noise within int8_t: at detail 16 the luma sigma is at least
            // 80, and the tails would go beyond 200.
            m_anNoise[p][i] = (int8_t)std::max(-127L, std::min(127L, std::lround((u < 0.5 ? -z : z) * sigma)));
        }
    }
}

void CTestPicture::AddNoise(uint8_t* const planes[3], const int linesize[3], const struct timeval& wall) const
{
    CNoiseBits bits((uint64_t)wall.tv_sec * 1000000 + (uint64_t)wall.tv_usec);
    for (int p = 0; p < 3; ++p) {
        const Plane& plane = m_background[p];
        const int8_t* noise = m_anNoise[p];
        const int top = m_aMax[p], bottom = m_uMin;
        for (int y = 0; y < plane.height; ++y) {
            uint8_t* row = planes[p] + (size_t)y * linesize[p];
            // One 64-bit number serves eight samples, a byte each as index into the table; the
            // inner test stops at the row's end when the width is no multiple of eight.
            for (int x = 0; x < plane.width; x += 8) {
                uint64_t random = bits.Next();
                for (int i = 0; i < 8 && x + i < plane.width; ++i, random >>= 8) {
                    const int v = row[x + i] + noise[random & 0xFF];
                    row[x + i] = (uint8_t)(v > top ? top : v < bottom ? bottom : v);
                }
            }
        }
    }
}

void CTestPicture::BoxAt(int width, int height, const struct timeval& wall, int* x, int* y, int* side)
{
    // The box crosses the bars once every four seconds of wall-clock time.
    int box = std::max(8, height / 6);
    long long ms = (long long)wall.tv_sec * 1000 + wall.tv_usec / 1000;
    // For 1920x1080 the box is 180 wide and travels 1740 pixels: 1000 ms into a cycle it stands at
    // x 435, y 270. After four seconds it jumps back to the left edge.
    int travel = std::max(1, width - box);
    *x = (int)((ms % 4000) * travel / 4000);
    *y = height / 3 - box / 2;
    *side = box;
}

void CTestPicture::Draw(uint8_t* const planes[3], const int linesize[3], const struct timeval& wall, int invert) const
{
    for (int p = 0; p < 3; ++p) {
        const Plane& plane = m_background[p];
        // Copied row by row, as the target's linesize may be wider than the tightly packed
        // background.
        for (int y = 0; y < plane.height; ++y)
            memcpy(planes[p] + (size_t)y * linesize[p], &plane.bytes[(size_t)y * plane.width], plane.width);
    }

    int bx, by, box;
    BoxAt(m_nWidth, m_nHeight, wall, &bx, &by, &box);
    Fill(planes, linesize, bx, by, box, box, m_aBlack);
    // The inset leaves a black frame round the white, so the box stands out from bright and dark
    // bars alike: a side of 180 gives a frame 22 wide at the top left.
    Fill(planes, linesize, bx + box / 8, by + box / 8, box - box / 4, box - box / 4, m_aWhite);
    AddNoise(planes, linesize, wall);

    // The clock in a black band, the caption above it, below the middle:
    // the on-screen text takes the top and bottom rows.
    int clockLen = (int)sizeof(kClockSample) - 1;
    // The smaller of a height limit and nine tenths of the width: 1920x1080 allows 18 and 1728 /
    // 138 = 12, so 12.
    int scale = std::max(1, std::min(m_nHeight / 60, m_nWidth * 9 / 10 / (clockLen * kGlyphAdvance)));
    // Seven glyph rows with two rows of margin above and below.
    int bandH = 11 * scale;
    int bandY = m_nHeight / 2;
    Fill(planes, linesize, 0, bandY, m_nWidth, bandH, m_aBlack);

    struct tm tmNow;
    time_t secs = wall.tv_sec;
    // Fills the caller's own struct, so producers drawing at the same time do not share
    // localtime's static one.
    localtime_r(&secs, &tmNow);
    char clock[sizeof(kClockSample) + 16];
    snprintf(clock, sizeof(clock), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmNow.tm_year + 1900, tmNow.tm_mon + 1,
             tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec, (int)(wall.tv_usec / 1000));
    int textW = clockLen * kGlyphAdvance * scale;
    Text(planes, linesize, (m_nWidth - textW) / 2, bandY + 2 * scale, scale, clock, m_aWhite);

    int capScale = std::max(1, scale / 2);
    int capW = (int)m_strCaption.size() * kGlyphAdvance * capScale;
    // Leaves one caption unit between the caption's black plate and the clock band: with capScale
    // 6 and the band at 540, the text starts at 486 and the plate covers 480 to 533.
    int capY = bandY - 9 * capScale;
    // No margin is added on the right, as the last character's blank column already makes one.
    Fill(planes, linesize, (m_nWidth - capW) / 2 - capScale, capY - capScale, capW + capScale, 9 * capScale, m_aBlack);
    Text(planes, linesize, (m_nWidth - capW) / 2, capY, capScale, m_strCaption.c_str(), m_aWhite);

    if (invert & 3) Invert(planes, linesize, invert);
}
