#ifndef PRIVACYMASK_H
#define PRIVACYMASK_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A quadrilateral: four corners, each x then y.
struct MaskArea {
    uint16_t point[4][2];
};
static_assert(sizeof(MaskArea) == 16, "MaskArea is 16 bytes");

// The privacy zones of the text stored as "PMZone": the number of zones,
// then per zone the number of points (4) and four x&y pairs, "&"-separated,
// in a 352x240 grid; and their mapping onto the capture frame.
// Thread: the caller's (one application of the mask).
class CPrivacyMaskParser {
public:
    enum { GRID_WIDTH = 352, GRID_HEIGHT = 240, MAX_ZONES = 4 };

    virtual ~CPrivacyMaskParser() {}
    // Fills the areas from text: 0 at its end (an incomplete last area is
    // dropped), -1 for a null or empty text, a negative zone count or a
    // point count other than 4; the areas completed before stay. Every
    // complete area is taken, also beyond MAX_ZONES.
    int ParseConf(const char* text);
    // Rewrites every point from the grid into frame pixels; with pivot the
    // picture is turned by 90 degrees.
    void RemappingArea(int width, int height, int xOffset, int yOffset, int pivot);

    std::vector<MaskArea> m_vAreas;
};

// The 672-byte mask buffer the codec core's post-processor reads: a header
// and twenty area slots, of which the privacy zones use 19 down to 16.
// Thread: the camera/video thread.
class CPrivacyMask {
public:
    enum { SIZE = 672, HEADER = 32, SLOT = 32, SLOTS = 20, FIRST_ZONE_SLOT = 16, LAST_ZONE_SLOT = 19 };

    CPrivacyMask();
    virtual ~CPrivacyMask() {}

    // Puts area into the highest free slot of 19..16 with colour Y, Cb, Cr;
    // -1 when all four are in use.
    int AddArea(const MaskArea* area, uint8_t y, uint8_t cb, uint8_t cr);
    // Frees all twenty slots; the header stays.
    void ClearAreas();
    const uint8_t* Buffer() const { return m_aBuffer; }

private:
    uint8_t m_aBuffer[SIZE];
};

#endif
