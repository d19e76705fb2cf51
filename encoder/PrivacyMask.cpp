/*
 * Turns the stored privacy zones into the mask buffer. ParseConf reads corners in grid units,
 * RemappingArea converts them to frame pixels in place, and AddArea writes one area into a free
 * slot. RemappingArea must run once per ParseConf, since a second run would scale pixels as if
 * they were grid units.
 */
#include "PrivacyMask.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Put32(uint8_t* p, uint32_t v)
{
    // Numbers are stored low byte first, whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

int Clamp(long v, int top)
{
    return v < 0 ? 0 : v > top ? top : (int)v;
}

} // namespace

int CPrivacyMaskParser::ParseConf(const char* text)
{
    m_vAreas.clear();
    if (!text || !*text) return -1;
    std::string copy(text);
    enum { COUNT, POINTS, X, Y } state = COUNT;
    MaskArea area;
    memset(&area, 0, sizeof(area));
    int point = 0;
    char* save = nullptr;
    for (char* t = strtok_r(&copy[0], "&", &save); t; t = strtok_r(nullptr, "&", &save)) {
        long v = strtol(t, nullptr, 10);
        switch (state) {
        case COUNT:
            // More zones than the mask has places for are parsed all the
            // same: the caller draws the first ones and tells of the rest.
            if (v < 0) return -1;
            // The count is checked only for its sign; the end of the text ends the loop, not this
            // number.
            state = POINTS;
            break;
        case POINTS:
            if (v != 4) return -1;
            memset(&area, 0, sizeof(area));
            point = 0;
            state = X;
            break;
        case X:
            area.point[point][0] = (uint16_t)Clamp(v, GRID_WIDTH);
            state = Y;
            break;
        case Y:
            area.point[point][1] = (uint16_t)Clamp(v, GRID_HEIGHT);
            if (++point == 4) {
                m_vAreas.push_back(area);
                state = POINTS;
            } else {
                state = X;
            }
            break;
        }
    }
    return 0;
}

void CPrivacyMaskParser::RemappingArea(int width, int height, int xOffset, int yOffset, int pivot)
{
    auto even = [](int v) { return v & ~1; };
    for (MaskArea& a : m_vAreas) {
        for (auto& p : a.point) {
            int x = p[0], y = p[1], nx, ny;
            if (pivot) {
                // At 1280x720 without offsets, grid point (176, 60) maps to (960, 360) when turned
                // and to (640, 180) when not. Rounding to even pixels happens before the offset is
                // added.
                nx = xOffset + even(width - even(y * width / GRID_HEIGHT));
                ny = yOffset + even(x * height / GRID_WIDTH);
            } else {
                nx = xOffset + even(x * width / GRID_WIDTH);
                ny = yOffset + even(y * height / GRID_HEIGHT);
            }
            p[0] = (uint16_t)nx;
            p[1] = (uint16_t)ny;
        }
    }
}

CPrivacyMask::CPrivacyMask()
{
    memset(m_aBuffer, 0, sizeof(m_aBuffer));
    memcpy(m_aBuffer, "MASK", 4);
    Put32(m_aBuffer + 4, SIZE);
    Put32(m_aBuffer + 8, 3);
}

int CPrivacyMask::AddArea(const MaskArea* area, uint8_t y, uint8_t cb, uint8_t cr)
{
    if (!area) return -1;
    for (int s = LAST_ZONE_SLOT; s >= FIRST_ZONE_SLOT; --s) {
        uint8_t* slot = m_aBuffer + HEADER + SLOT * s;
        // A slot is in use when its first 32-bit word is non-zero, which is why that word is set
        // to 1 below.
        if (slot[0] | slot[1] | slot[2] | slot[3]) continue;
        memset(slot, 0, SLOT);
        Put32(slot, 1);
        for (int i = 0; i < 4; ++i) {
            // The corners take bytes 4 to 19, low byte first.
            slot[4 + 4 * i] = (uint8_t)area->point[i][0];
            slot[5 + 4 * i] = (uint8_t)(area->point[i][0] >> 8);
            slot[6 + 4 * i] = (uint8_t)area->point[i][1];
            slot[7 + 4 * i] = (uint8_t)(area->point[i][1] >> 8);
        }
        Put32(slot + 20, 1);
        slot[24] = y;
        slot[25] = cb;
        slot[26] = cr;
        return 0;
    }
    return -1;
}

void CPrivacyMask::ClearAreas()
{
    memset(m_aBuffer + HEADER, 0, SIZE - HEADER);
}
