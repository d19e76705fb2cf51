// The JPEG decoder library, on libavcodec. RFC 2435 scans get their JPEG
// headers rebuilt as that RFC describes.
#include "ffmjpeg.h"

#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "AvDecoder.h"

namespace {

// State behind one handle. The rebuilt image is kept here so that its storage is reused from scan
// to scan; restartInterval holds until it is set again.
struct MjpegHandle {
    CAvDecoder decoder;
    int restartInterval = 0;
    std::vector<uint8_t> image;
};

// ITU-T T.81 Annex K tables: quantisation in natural order, Huffman tables as
// code counts per length and values.
const uint8_t kLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry i is the natural-order position of the i-th coefficient written: entry 2 is 8, the start
// of the second row, so the third value taken from kLumaQuant is 12.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Entry i counts the codes of i + 1 bits, so the entries must add up to the number of values that
// go with them: here 1 + 5 + 6 * 1 = 12, the size of kDcValues.
const uint8_t kLumaDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kChromaDcBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kLumaAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kLumaAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
const uint8_t kChromaAcBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kChromaAcValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

// JPEG stores 16-bit fields with the high byte first: 640 is written as 0x02 0x80. Higher bits are
// dropped, so the value has to be bounded beforehand.
void Put16(std::vector<uint8_t>& out, int value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// A quantisation table scaled by the quality factor, written in zig-zag order.
void PutQuantTable(std::vector<uint8_t>& out, const uint8_t* table, int id, int quality)
{
    // The clamp keeps quality 0 from dividing by zero and treats 100 to 127 as 99. Quality 25
    // gives a scale of 200, which doubles the table; 50 gives 100, which leaves it unchanged.
    const int factor = quality < 1 ? 1 : quality > 99 ? 99 : quality;
    const int scale = quality < 50 ? 5000 / factor : 200 - factor * 2;
    out.push_back(0xFF);
    out.push_back(0xDB);
    Put16(out, 67);
    out.push_back(static_cast<uint8_t>(id));
    for (int i = 0; i < 64; ++i) {
        int q = (table[kZigzag[i]] * scale + 50) / 100;
        // An entry must be 1 to 255 to fit a one-byte table. At quality 99 the entry 16 becomes
        // (16 * 2 + 50) / 100 = 0 and is raised to 1.
        q = q < 1 ? 1 : q > 255 ? 255 : q;
        out.push_back(static_cast<uint8_t>(q));
    }
}

// N comes from the array itself, so the segment length and the bytes written agree. bits must
// point to 16 counts that add up to N.
template <size_t N>
void PutHuffmanTable(std::vector<uint8_t>& out, const uint8_t* bits, const uint8_t (&values)[N], int tableClass,
                     int id)
{
    out.push_back(0xFF);
    out.push_back(0xC4);
    // 2 length bytes, 1 class and id byte, 16 counts, then the values: 31 for a DC table, 181 for
    // an AC table.
    Put16(out, static_cast<int>(3 + 16 + N));
    out.push_back(static_cast<uint8_t>(tableClass << 4 | id));
    out.insert(out.end(), bits, bits + 16);
    out.insert(out.end(), values, values + N);
}

// A JPEG image of an RFC 2435 scan of type 0 (4:2:2) or 1 (4:2:0); type bit
// 0x40 says the scan carries restart markers every restartInterval MCUs.
bool BuildImage(std::vector<uint8_t>& out, int type, int quality, int width, int height, int restartInterval,
                const uint8_t* scan, size_t length)
{
    // Bit 0x40 is masked off before the type is compared, so 0, 1, 0x40 and 0x41 pass. Width and
    // height must fit the 16-bit fields of the frame header. A refusal leaves out as it was.
    if (type < 0 || (type & 0x3F) > 1 || type > 0x7F || quality < 0 || quality > 127 || width <= 0 ||
        width > 0xFFFF || height <= 0 || height > 0xFFFF)
        return false;
    // The tables and the frame header have to come before the scan that uses them, so the order of
    // the steps below matters.
    out.clear();
    out.push_back(0xFF);
    out.push_back(0xD8);
    PutQuantTable(out, kLumaQuant, 0, quality);
    PutQuantTable(out, kChromaQuant, 1, quality);
    if ((type & 0x40) && restartInterval > 0) {
        out.push_back(0xFF);
        out.push_back(0xDD);
        Put16(out, 4);
        Put16(out, restartInterval);
    }
    // Length 17 is 8 fixed bytes and 3 for each of three components, with height before width.
    // Sampling 0x22 makes luma two blocks wide and two high per MCU (4:2:0), 0x21 two wide and one
    // high (4:2:2). The last byte of a component picks its quantisation table.
    const uint8_t frame[] = {0xFF, 0xC0, 0, 17, 8,
                             static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                             static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3,
                             0, static_cast<uint8_t>((type & 1) ? 0x22 : 0x21), 0,
                             1, 0x11, 1,
                             2, 0x11, 1};
    out.insert(out.end(), frame, frame + sizeof(frame));
    PutHuffmanTable(out, kLumaDcBits, kDcValues, 0, 0);
    PutHuffmanTable(out, kLumaAcBits, kLumaAcValues, 1, 0);
    PutHuffmanTable(out, kChromaDcBits, kDcValues, 0, 1);
    PutHuffmanTable(out, kChromaAcBits, kChromaAcValues, 1, 1);
    // Component ids 0, 1 and 2 must repeat those of the frame header. 0x00 and 0x11 choose the
    // Huffman tables by id, DC in the upper half and AC in the lower.
    const uint8_t scanHeader[] = {0xFF, 0xDA, 0, 12, 3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0};
    out.insert(out.end(), scanHeader, scanHeader + sizeof(scanHeader));
    out.insert(out.end(), scan, scan + length);
    // An end marker is added just when the scan does not bring its own. The length test comes
    // first, as a one-byte scan has no second-last byte to look at.
    if (length < 2 || scan[length - 2] != 0xFF || scan[length - 1] != 0xD9) {
        out.push_back(0xFF);
        out.push_back(0xD9);
    }
    return true;
}

} // namespace

extern "C" void* FFDEC_CALL ffmjpeg_create_decoder(void)
{
    MjpegHandle* h = new (std::nothrow) MjpegHandle;
    if (h && h->decoder.Open(AV_CODEC_ID_MJPEG, CAvDecoder::eAlternating) != 0) {
        delete h;
        h = nullptr;
    }
    return h;
}

extern "C" void FFDEC_CALL ffmjpeg_delete_decoder(void* handle)
{
    delete static_cast<MjpegHandle*>(handle);
}

extern "C" int FFDEC_CALL ffmjpeg_decode_frame(void* handle, PictureDesc* pic, const uint8_t* data, int length)
{
    MjpegHandle* h = static_cast<MjpegHandle*>(handle);
    if (!h || !pic || !data || length <= 0)
        return -1;
    return h->decoder.Decode(data, static_cast<size_t>(length), pic);
}

extern "C" int FFDEC_CALL ffmjpeg_decode_rtp_frame1(void* handle, PictureDesc* pic, int type, int quality, int width,
                                                    int height, const uint8_t* scan, int length)
{
    MjpegHandle* h = static_cast<MjpegHandle*>(handle);
    if (!h || !pic || !scan || length <= 0)
        return -1;
    // The interval must have been set before this call if the scan has restart markers. Refused
    // header values and decoder errors both come back as -1.
    if (!BuildImage(h->image, type, quality, width, height, h->restartInterval, scan, static_cast<size_t>(length)))
        return -1;
    return h->decoder.Decode(h->image.data(), h->image.size(), pic);
}

extern "C" void FFDEC_CALL ffmjpeg_set_restart_interval(void* handle, int interval)
{
    MjpegHandle* h = static_cast<MjpegHandle*>(handle);
    // The interval is written as a 16-bit field, so 70000 becomes 65535; a negative one becomes 0,
    // which leaves the segment out.
    if (h)
        h->restartInterval = interval < 0 ? 0 : interval > 0xFFFF ? 0xFFFF : interval;
}
