#ifndef FRAMEFORMAT_H
#define FRAMEFORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

// What the readers of the codec window expect of an encoded frame, and the
// tables that make the encoders' output fit it. Pure functions: bytes in,
// bytes or values out.
class CFrameFormat {
public:
    struct H264Info {
        bool key;            // holds an IDR slice
        int profileIdc;      // from the SPS, 0 without one
        int levelIdc;        // from the SPS, 0 without one
    };

    // An Annex B access unit as the stream service reads it: every NAL unit
    // behind a four-byte start code, only slices and parameter sets (types
    // 1, 5, 7, 8), in their order; so a key frame is SPS, PPS, IDR. Returns
    // the bytes appended to out, or -1 when the input holds no slice.
    static int RewriteH264(const uint8_t* in, size_t len, std::vector<uint8_t>& out, H264Info* info);

    // The notice's level code (1..15) of an H.264 level_idc; 0 for one it
    // has no code for.
    static int LevelCodeOfIdc(int levelIdc);

    // Bytes of a JPEG before its entropy-coded scan data (up to the end of
    // the start-of-scan segment), or -1 without a well-formed one.
    static int JpegHeaderLength(const uint8_t* jpeg, size_t len);
};

#endif
