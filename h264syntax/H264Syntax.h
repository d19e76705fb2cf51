#ifndef H264SYNTAX_H
#define H264SYNTAX_H

#include <cstddef>
#include <cstdint>

// Reading of H.264 byte streams: start-code search, the sequence parameter
// set and the frame_num of a slice. Bytes in, results out; no I/O.

// Positions are those of a three-byte start code (00 00 01), whose NAL
// header follows 3 bytes later; -1 when none is found.
long FindNal(const uint8_t* data, size_t length);      // nal_unit_type 1..8
long FindSliceNal(const uint8_t* data, size_t length); // 1 or 5
long FindSpsNal(const uint8_t* data, size_t length);   // 7
long FindLastSps(const uint8_t* data, size_t length);

// Reads the bits of a NAL unit payload, leaving out emulation-prevention
// bytes (the 03 of 00 00 03); reading past the end sets the overrun flag and
// yields zeros.
class CNalBitReader {
public:
    CNalBitReader(const uint8_t* data, size_t length);

    uint32_t ReadBits(int count); // count 0..32
    uint32_t ReadUe();
    int32_t ReadSe();
    bool Overrun() const { return m_overrun; }
    // Payload bytes consumed so far, emulation-prevention bytes included.
    size_t BytesRead() const { return m_pos; }

private:
    int ReadBit();

    const uint8_t* m_data;
    size_t m_length;
    size_t m_pos;
    int m_zeros;
    uint8_t m_byte;
    int m_bitsLeft;
    bool m_overrun;
};

struct SpsInfo {
    int profileIdc;
    int levelIdc;
    int spsId;
    int chromaFormatIdc;
    int separateColourPlane;
    int bitDepthLuma;
    int bitDepthChroma;
    int transformBypass;
    int scalingMatrixPresent;
    int log2MaxFrameNum;
    int picOrderCntType;
    int log2MaxPicOrderCntLsb;
    int deltaPicOrderAlwaysZero;
    int offsetForNonRefPic;
    int offsetForTopToBottomField;
    int numRefFramesInPicOrderCntCycle;
    int16_t offsetForRefFrame[255];
    int maxNumRefFrames;
    int gapsInFrameNumAllowed;
    int picWidthInMbs;
    int picHeightInMapUnits;
    int frameMbsOnly;
    int mbAdaptiveFrameField;
    int direct8x8Inference;
    int frameCropping;
    int cropLeft;
    int cropRight;
    int cropTop;
    int cropBottom;
    int vuiParametersPresent;
    uint8_t scaling4x4[6][16];
    uint8_t scaling8x8[6][64];
};

// Reads seq_parameter_set_data up to vui_parameters_present_flag from the
// payload after the NAL header. The payload bytes read, or -1 for a set that
// is cut short or holds values outside the standard's ranges.
int ParseSps(SpsInfo* sps, const uint8_t* payload, size_t length);

// frame_num of a slice header (payload after the NAL header), read with
// log2MaxFrameNum bits; -1 when the header is cut short.
int ReadFrameNum(const uint8_t* payload, size_t length, int log2MaxFrameNum);

#endif
