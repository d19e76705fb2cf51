/*
 * Shifts luma, scales chroma and paints filled quadrilaterals on planar YUV pictures, in place.
 * The setters decode or clamp their input and store it under one lock; Apply copies it under that
 * lock and draws from the copy, so a setter waits for a copy at most and a change shows from the
 * next Apply on. The quadrilaterals are filled last, so the tuning does not alter their colours.
 */
#include "PostProcessor.h"

#include <algorithm>

namespace {

uint32_t Get32(const uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

void CPostProcessor::SetMask(const uint8_t* buffer)
{
    // Parsed into a local list first, so Apply sees the old mask or the whole new one. The buffer
    // must hold all 20 slots: 32 + 20 * 32 = 672 bytes.
    std::vector<Quad> quads;
    for (int s = 0; s < MASK_SLOTS; ++s) {
        const uint8_t* slot = buffer + MASK_HEADER + MASK_SLOT * s;
        if (Get32(slot) == 0) continue;
        Quad q;
        for (int i = 0; i < 4; ++i) {
            q.x[i] = slot[4 + 4 * i] | slot[5 + 4 * i] << 8;
            q.y[i] = slot[6 + 4 * i] | slot[7 + 4 * i] << 8;
        }
        std::copy(slot + 24, slot + 27, q.yuv);
        quads.push_back(q);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vQuads.swap(quads);
}

void CPostProcessor::ClearMask()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vQuads.clear();
}

void CPostProcessor::SetTuning(uint32_t exposure, uint32_t saturation)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nExposure = (int)std::min<uint32_t>(exposure, 255);
    m_nSaturation = (int)std::min<uint32_t>(saturation, 255);
}

void CPostProcessor::Fill(const Quad& q, uint8_t* const planes[3], const int linesize[3], int width, int height,
                          int shiftX, int shiftY)
{
    double px[4], py[4];
    for (int i = 0; i < 4; ++i) {
        // A corner at x 960 lands on 320 in a picture 640 wide.
        px[i] = (double)q.x[i] * width / CAPTURE_WIDTH;
        py[i] = (double)q.y[i] * height / CAPTURE_HEIGHT;
    }
    int top = std::max(0, (int)*std::min_element(py, py + 4));
    int bottom = std::min(height, (int)*std::max_element(py, py + 4) + 1);
    for (int y = top; y < bottom; ++y) {
        // The row's crossings of the outline, filled pairwise.
        double yc = y + 0.5, xs[4];
        int n = 0;
        // The half-open test counts a corner shared by two edges once and leaves out level edges,
        // so the division cannot be by zero and the crossings come in pairs.
        for (int i = 0; i < 4; ++i) {
            int j = (i + 1) % 4;
            if ((py[i] <= yc && yc < py[j]) || (py[j] <= yc && yc < py[i]))
                xs[n++] = px[i] + (yc - py[i]) * (px[j] - px[i]) / (py[j] - py[i]);
        }
        std::sort(xs, xs + n);
        for (int k = 0; k + 1 < n; k += 2) {
            int x0 = std::max(0, (int)(xs[k] + 0.5)), x1 = std::min(width, (int)(xs[k + 1] + 0.5));
            if (x0 >= x1) continue;
            std::fill(planes[0] + (size_t)y * linesize[0] + x0, planes[0] + (size_t)y * linesize[0] + x1, q.yuv[0]);
            size_t crow = (size_t)(y >> shiftY);
            // Takes in each chroma sample the span touches: luma 3 to 5 with a shift of 1 fills
            // chroma 1 and 2.
            int c0 = x0 >> shiftX, c1 = ((x1 - 1) >> shiftX) + 1;
            for (int p = 1; p < 3; ++p)
                std::fill(planes[p] + crow * linesize[p] + c0, planes[p] + crow * linesize[p] + c1, q.yuv[p]);
        }
    }
}

void CPostProcessor::Apply(uint8_t* const planes[3], const int linesize[3], int width, int height, int shiftX,
                           int shiftY, bool fullRange) const
{
    std::vector<Quad> quads;
    int exposure, saturation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        quads = m_vQuads;
        exposure = m_nExposure;
        saturation = m_nSaturation;
    }
    const int lo = fullRange ? 0 : 16, hiY = fullRange ? 255 : 235, hiC = fullRange ? 255 : 240;
    if (exposure != NEUTRAL) {
        // Half the distance from neutral, so 0 gives -64 and 255 gives +63.
        const int offset = (exposure - NEUTRAL) / 2;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = planes[0] + (size_t)y * linesize[0];
            for (int x = 0; x < width; ++x) row[x] = (uint8_t)std::min(hiY, std::max(lo, row[x] + offset));
        }
    }
    if (saturation != NEUTRAL) {
        const int cw = (width + (1 << shiftX) - 1) >> shiftX, ch = (height + (1 << shiftY) - 1) >> shiftY;
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < ch; ++y) {
                uint8_t* row = planes[p] + (size_t)y * linesize[p];
                // Scales the distance from grey: 0 makes every sample 128, and at 255 a sample of
                // 160 becomes 191.
                for (int x = 0; x < cw; ++x)
                    row[x] = (uint8_t)std::min(hiC, std::max(lo, 128 + (row[x] - 128) * saturation / NEUTRAL));
            }
    }
    for (const Quad& q : quads) Fill(q, planes, linesize, width, height, shiftX, shiftY);
}
