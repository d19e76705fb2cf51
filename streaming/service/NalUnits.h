#ifndef NALUNITS_H
#define NALUNITS_H

// The NAL units of an H.264 Annex B frame: each one begins behind a start
// code (two or more zero bytes and 01) and ends where the next start code's
// zeros begin, or at the end of the frame. Frames are outside input: every
// offset returned lies inside the frame. No state and no I/O; any thread.

#include <cstdint>

struct NalUnit {
    uint32_t codeStart;   // first zero byte of the start code in front of the unit
    uint32_t start;       // the NAL header byte
    uint32_t length;      // bytes of the unit, trailing zero bytes left out
    bool     endsAtCode;  // another start code follows (false: the frame ends the unit)

    uint8_t Type(const uint8_t* frame) const { return frame[start] & 0x1F; }
    uint32_t End() const { return start + length; }
};

class CNalUnits {
public:
    enum { NAL_SLICE = 1, NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8 };

    // The first unit whose start code begins at or after from. 0 with the
    // unit, -1 when no complete start code with at least one byte behind it
    // follows.
    static int Next(const uint8_t* frame, uint32_t length, uint32_t from, NalUnit* nal);
};

#endif
