/*
 * Finds NAL units in an H.264 byte stream by their start codes and reads the sequence parameter
 * set and the frame number of a slice. The Find functions return the offset of a start code, or
 * -1. ParseSps and ReadFrameNum expect the payload that follows the one-byte NAL header and read
 * it through CNalBitReader, which drops emulation prevention bytes. Reading past the end yields
 * zero bits and sets a flag that stays set, so the parsers test it once after their last read. The
 * log2MaxFrameNum from ParseSps is what ReadFrameNum needs to know the width of its field.
 */
#include "H264Syntax.h"

#include <cstdint>
#include <cstring>

namespace {

// At a 01 after two or more zero bytes, the NAL header must have its top bit
// clear and a type the caller accepts.
template <typename Accept>
long FindNalOfType(const uint8_t* data, size_t length, Accept accept)
{
    if (!data || length < 5)
        return -1;
    // Length of the run of zero bytes that ends just before position i.
    int zeros = 0;
    // The bound leaves room for the header at i + 1, so data[i + 1] stays inside the buffer.
    for (size_t i = 0; i + 2 < length; ++i) {
        if (data[i] == 0) {
            ++zeros;
            continue;
        }
        if (data[i] == 1 && zeros >= 2) {
            const uint8_t header = data[i + 1];
            // The low five bits are the type: header 0x67 has a clear top bit and type 7.
            if (!(header & 0x80) && accept(header & 0x1F))
                return static_cast<long>(i) - 2;
        }
        // Any non-zero byte ends the run, including a 01 whose header was turned down.
        zeros = 0;
    }
    return -1;
}

// Default scaling lists of the standard, in zig-zag order.
const uint8_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
const uint8_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
const uint8_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const uint8_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// An se(v) value that the standard bounds to lo..hi; false outside.
bool ReadSeIn(CNalBitReader& bits, int64_t lo, int64_t hi, int* value)
{
    // Unsigned codes map to signed values in turn: 1, 2, 3, 4 become 1, -1, 2, -2. When the value
    // is out of bounds, *value is left as it was.
    const uint32_t k = bits.ReadUe();
    const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
    const int64_t v = (k & 1) ? magnitude : -magnitude;
    if (v < lo || v > hi)
        return false;
    *value = static_cast<int>(v);
    return true;
}

enum { kUseDefault = 1, kBadList = -1 };

// scaling_list(): 0, kUseDefault when the list asks for the default one, or
// kBadList for a delta_scale outside -128..127.
int ReadScalingList(CNalBitReader& bits, uint8_t* list, int size)
{
    // The standard starts both values at 8, so the first delta is relative to 8.
    int last = 8;
    int next = 8;
    bool useDefault = false;
    for (int j = 0; j < size; ++j) {
        // Once next has become 0 no further deltas are in the stream, and the rest of the list
        // repeats the last value.
        if (next != 0) {
            int delta = 0;
            if (!ReadSeIn(bits, -128, 127, &delta))
                return kBadList;
            // Adding 256 keeps the sum from going negative before the remainder: 8 - 128 + 256
            // gives 136, and 8 - 8 + 256 gives 0.
            next = (last + delta + 256) % 256;
            // Only a zero at the first entry asks for the default list. The flag then survives the
            // loop because this block is not entered again.
            useDefault = j == 0 && next == 0;
        }
        list[j] = static_cast<uint8_t>(next == 0 ? last : next);
        last = list[j];
    }
    return useDefault ? kUseDefault : 0;
}

// One list: read when present, else the fall-back; false for a bad list.
bool ReadListOrFallback(CNalBitReader& bits, bool present, uint8_t* list, int size, const uint8_t* fallback,
                        const uint8_t* fixed)
{
    const int read = present ? ReadScalingList(bits, list, size) : 0;
    if (read == kBadList)
        return false;
    // An absent list takes the fall-back, which may be an earlier list of this set, while a list
    // that asks for the default takes the standard's table.
    if (!present)
        std::memcpy(list, fallback, size);
    else if (read == kUseDefault)
        std::memcpy(list, fixed, size);
    return true;
}

// The scaling lists with fall-back rule A of the standard; false for a bad list.
bool ReadScalingMatrix(CNalBitReader& bits, SpsInfo* sps)
{
    // Only 4:4:4 carries six 8x8 lists; other formats carry two. The 8x8 lists not read keep the
    // flat 16 set by ParseSps.
    const int count = sps->chromaFormatIdc != 3 ? 8 : 12;
    for (int i = 0; i < count; ++i) {
        const bool present = bits.ReadBits(1) != 0;
        if (i < 6) {
            uint8_t* list = sps->scaling4x4[i];
            const uint8_t* fallback = i == 0 ? kDefault4x4Intra
                                      : i == 3 ? kDefault4x4Inter
                                               : sps->scaling4x4[i - 1];
            // Lists 0 to 2 are intra and 3 to 5 inter. The first of each group falls back to the
            // standard's table, the others to the list before them, so the lists must be filled in
            // order.
            const uint8_t* fixed = i < 3 ? kDefault4x4Intra : kDefault4x4Inter;
            if (!ReadListOrFallback(bits, present, list, 16, fallback, fixed))
                return false;
        } else {
            const int k = i - 6;
            uint8_t* list = sps->scaling8x8[k];
            const uint8_t* fallback = k == 0 ? kDefault8x8Intra
                                      : k == 1 ? kDefault8x8Inter
                                               : sps->scaling8x8[k - 2];
            // Even k is intra and odd k inter, which is why the fall-back for k of 2 or more goes
            // two lists back, to one of the same kind.
            const uint8_t* fixed = k % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter;
            if (!ReadListOrFallback(bits, present, list, 64, fallback, fixed))
                return false;
        }
    }
    return true;
}

// Profiles whose sets carry chroma format, bit depths and scaling matrices.
bool HasChromaInfo(int profileIdc)
{
    // Sets of other profiles lack these fields, and reading them anyway would shift every later
    // field.
    switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

} // namespace

long FindNal(const uint8_t* data, size_t length)
{
    return FindNalOfType(data, length, [](int type) { return type >= 1 && type <= 8; });
}

long FindSliceNal(const uint8_t* data, size_t length)
{
    // Type 1 is a slice of a non-IDR picture and type 5 a slice of an IDR picture.
    return FindNalOfType(data, length, [](int type) { return type == 1 || type == 5; });
}

long FindSpsNal(const uint8_t* data, size_t length)
{
    return FindNalOfType(data, length, [](int type) { return type == 7; });
}

long FindLastSps(const uint8_t* data, size_t length)
{
    long last = -1;
    size_t from = 0;
    while (from < length) {
        const long hit = FindSpsNal(data + from, length - from);
        if (hit < 0)
            break;
        // The hit is relative to the start of this search, so from is added to get an offset into
        // data.
        last = static_cast<long>(from) + hit;
        // Steps over the three start code bytes and the header, so the same set is not found
        // again.
        from = static_cast<size_t>(last) + 4;
    }
    return last;
}

// Null data is given length 0, so the first read reports an overrun instead of following the
// pointer. The reader keeps the pointer without copying the bytes.
CNalBitReader::CNalBitReader(const uint8_t* data, size_t length)
    : m_data(data), m_length(data ? length : 0), m_pos(0), m_zeros(0), m_byte(0), m_bitsLeft(0),
      m_overrun(false)
{
}

int CNalBitReader::ReadBit()
{
    if (m_bitsLeft == 0) {
        // After two zero bytes a 3 is only an escape and is skipped: 00 00 03 01 is read as 00 00
        // 01. The zero count restarts, since the escape breaks the run.
        if (m_pos < m_length && m_zeros >= 2 && m_data[m_pos] == 3) {
            ++m_pos;
            m_zeros = 0;
        }
        if (m_pos >= m_length) {
            m_overrun = true;
            return 0;
        }
        m_byte = m_data[m_pos++];
        m_zeros = m_byte == 0 ? m_zeros + 1 : 0;
        m_bitsLeft = 8;
    }
    --m_bitsLeft;
    // Bits come out from the highest to the lowest of each byte.
    return (m_byte >> m_bitsLeft) & 1;
}

uint32_t CNalBitReader::ReadBits(int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 1) | static_cast<uint32_t>(ReadBit());
    return value;
}

uint32_t CNalBitReader::ReadUe()
{
    int leadingZeros = 0;
    while (ReadBit() == 0) {
        // At the end of the data ReadBit returns 0 for good, so the overrun test is what ends this
        // loop. More than 31 leading zeros cannot be held in 32 bits and are treated as an overrun
        // too.
        if (m_overrun || ++leadingZeros > 31) {
            m_overrun = true;
            return 0;
        }
    }
    if (leadingZeros == 0)
        return 0;
    // The bits 00101 have two leading zeros and then 01 after the one, giving 3 + 1 = 4.
    return ((1u << leadingZeros) - 1) + ReadBits(leadingZeros);
}

int32_t CNalBitReader::ReadSe()
{
    // Uses the same mapping as ReadSeIn but without bounds. ReadUe yields at most 2^32 - 2, so the
    // result fits in 32 bits.
    const uint32_t k = ReadUe();
    const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
    return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}

int ParseSps(SpsInfo* sps, const uint8_t* payload, size_t length)
{
    // Fields that the stream does not carry stay 0. After a return of -1 the structure may be
    // partly filled.
    std::memset(sps, 0, sizeof(*sps));
    CNalBitReader bits(payload, length);
    sps->profileIdc = static_cast<int>(bits.ReadBits(8));
    bits.ReadBits(8); // constraint flags and reserved bits
    sps->levelIdc = static_cast<int>(bits.ReadBits(8));
    const uint32_t spsId = bits.ReadUe();
    if (spsId > 31)
        return -1;
    sps->spsId = static_cast<int>(spsId);

    // These values hold for profiles that do not send them: 4:2:0, 8 bits per sample and flat
    // scaling lists of 16.
    sps->chromaFormatIdc = 1;
    sps->bitDepthLuma = 8;
    sps->bitDepthChroma = 8;
    std::memset(sps->scaling4x4, 16, sizeof(sps->scaling4x4));
    std::memset(sps->scaling8x8, 16, sizeof(sps->scaling8x8));
    if (HasChromaInfo(sps->profileIdc)) {
        const uint32_t chroma = bits.ReadUe();
        if (chroma > 3)
            return -1;
        sps->chromaFormatIdc = static_cast<int>(chroma);
        if (chroma == 3)
            sps->separateColourPlane = static_cast<int>(bits.ReadBits(1));
        const uint32_t depthLuma = bits.ReadUe();
        const uint32_t depthChroma = bits.ReadUe();
        // The stream codes depth minus 8, so 0..6 stands for 8 to 14 bits.
        if (depthLuma > 6 || depthChroma > 6)
            return -1;
        sps->bitDepthLuma = static_cast<int>(depthLuma) + 8;
        sps->bitDepthChroma = static_cast<int>(depthChroma) + 8;
        sps->transformBypass = static_cast<int>(bits.ReadBits(1));
        sps->scalingMatrixPresent = static_cast<int>(bits.ReadBits(1));
        // ReadScalingMatrix takes its list count from chromaFormatIdc, which therefore has to be
        // set by now.
        if (sps->scalingMatrixPresent && !ReadScalingMatrix(bits, sps))
            return -1;
    }

    const uint32_t log2FrameNum = bits.ReadUe();
    if (log2FrameNum > 12)
        return -1;
    // Gives 4..16, the range that ReadFrameNum accepts.
    sps->log2MaxFrameNum = static_cast<int>(log2FrameNum) + 4;
    const uint32_t pocType = bits.ReadUe();
    if (pocType > 2)
        return -1;
    sps->picOrderCntType = static_cast<int>(pocType);
    // Type 2 has no fields of its own, so neither branch runs for it.
    if (pocType == 0) {
        const uint32_t log2Poc = bits.ReadUe();
        if (log2Poc > 12)
            return -1;
        sps->log2MaxPicOrderCntLsb = static_cast<int>(log2Poc) + 4;
    } else if (pocType == 1) {
        // The offsets lie in -(2^31 - 1)..2^31 - 1; the cycle's are kept in 16 bits.
        const int64_t lo = -INT32_MAX, hi = INT32_MAX;
        sps->deltaPicOrderAlwaysZero = static_cast<int>(bits.ReadBits(1));
        if (!ReadSeIn(bits, lo, hi, &sps->offsetForNonRefPic) ||
            !ReadSeIn(bits, lo, hi, &sps->offsetForTopToBottomField))
            return -1;
        const uint32_t cycle = bits.ReadUe();
        if (cycle > 255)
            return -1;
        sps->numRefFramesInPicOrderCntCycle = static_cast<int>(cycle);
        for (uint32_t i = 0; i < cycle; ++i) {
            int offset = 0;
            if (!ReadSeIn(bits, lo, hi, &offset))
                return -1;
            sps->offsetForRefFrame[i] = static_cast<int16_t>(offset);
        }
    }
    const uint32_t refFrames = bits.ReadUe();
    if (refFrames > 30)
        return -1;
    sps->maxNumRefFrames = static_cast<int>(refFrames);
    sps->gapsInFrameNumAllowed = static_cast<int>(bits.ReadBits(1));
    const uint32_t widthMbs = bits.ReadUe();
    const uint32_t heightMapUnits = bits.ReadUe();
    // Adding 1 cannot wrap, as ReadUe stays below 2^32 - 1, and the bound lets both sizes fit in
    // an int.
    if (widthMbs + 1 >= 0x7FFFFFF || heightMapUnits + 1 >= 0x7FFFFFF)
        return -1;
    sps->picWidthInMbs = static_cast<int>(widthMbs) + 1;
    sps->picHeightInMapUnits = static_cast<int>(heightMapUnits) + 1;
    sps->frameMbsOnly = static_cast<int>(bits.ReadBits(1));
    if (!sps->frameMbsOnly)
        sps->mbAdaptiveFrameField = static_cast<int>(bits.ReadBits(1));
    sps->direct8x8Inference = static_cast<int>(bits.ReadBits(1));
    sps->frameCropping = static_cast<int>(bits.ReadBits(1));
    if (sps->frameCropping) {
        const uint32_t left = bits.ReadUe();
        const uint32_t right = bits.ReadUe();
        const uint32_t top = bits.ReadUe();
        const uint32_t bottom = bits.ReadUe();
        // Limiting each value first keeps the sums left + right and top + bottom far from wrapping
        // in 32 bits.
        if (left > 0xFFFF || right > 0xFFFF || top > 0xFFFF || bottom > 0xFFFF)
            return -1;
        // The cropped picture keeps at least one sample in each direction.
        const bool subsampled = !sps->separateColourPlane && sps->chromaFormatIdc != 0;
        const int64_t unitX = subsampled && sps->chromaFormatIdc != 3 ? 2 : 1;
        // Offsets count in chroma samples, and in pairs of lines when fields are allowed. For
        // 4:2:0 frames with 68 map units the height is 1088; a bottom offset of 4 removes 2 * 4
        // lines and leaves 1080.
        const int64_t unitY = (subsampled && sps->chromaFormatIdc == 1 ? 2 : 1) * (2 - sps->frameMbsOnly);
        const int64_t width = 16 * static_cast<int64_t>(sps->picWidthInMbs);
        const int64_t height = 16 * static_cast<int64_t>(sps->picHeightInMapUnits) * (2 - sps->frameMbsOnly);
        if (unitX * (left + right) >= width || unitY * (top + bottom) >= height)
            return -1;
        sps->cropLeft = static_cast<int>(left);
        sps->cropRight = static_cast<int>(right);
        sps->cropTop = static_cast<int>(top);
        sps->cropBottom = static_cast<int>(bottom);
    }
    sps->vuiParametersPresent = static_cast<int>(bits.ReadBits(1));
    // Zeros read past the end can look like valid fields, so this test is what turns down a
    // truncated set.
    if (bits.Overrun())
        return -1;
    // The count reaches up to the VUI flag; the VUI parameters themselves are not read.
    return static_cast<int>(bits.BytesRead());
}

int ReadFrameNum(const uint8_t* payload, size_t length, int log2MaxFrameNum)
{
    if (log2MaxFrameNum < 4 || log2MaxFrameNum > 16)
        return -1;
    CNalBitReader bits(payload, length);
    // These three values are read only to move on to frame_num, since their coded lengths vary.
    bits.ReadUe(); // first_mb_in_slice
    bits.ReadUe(); // slice_type
    bits.ReadUe(); // pic_parameter_set_id
    const uint32_t frameNum = bits.ReadBits(log2MaxFrameNum);
    return bits.Overrun() ? -1 : static_cast<int>(frameNum);
}
