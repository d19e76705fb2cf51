/*
 * Turns received RTP JPEG fragments back into a JPEG stream a plain decoder can read.
 * ProcessSpecialHeader parses the payload header of each packet; for a frame's first fragment it
 * takes the quantisation tables from the packet or from MakeDefaultQtables, has MakeJpegHeader
 * build the full header, and puts that in place of the RTP headers. Later fragments only have the
 * size of their header reported. The packet with the marker bit completes the frame and gets an
 * EOI when it lacks one.
 */
#include "JPEGVideoRTPSource.h"

#include <cstring>

namespace {

// RFC 2435 appendix A: the example tables in zigzag order.
const uint8_t kLumaQuantizer[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24, 49,
    35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};
const uint8_t kChromaQuantizer[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// The standard Huffman tables (ITU-T T.81 annex K.3).
const uint8_t kLumDcCodelens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kLumDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Entry i counts the codes that are i + 1 bits long. The counts must add up to the size of the
// symbol table that goes with them, here 162, or a decoder would misread the segment.
const uint8_t kLumAcCodelens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};
const uint8_t kChmDcCodelens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kChmDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kChmAcCodelens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

const unsigned kMainHeaderSize = 8;
const unsigned kRestartHeaderSize = 4;
const unsigned kQuantHeaderSize = 4;
// Table ids run from 0 to 3, as JPEG has four slots for quantisation tables.
const unsigned kMaxTables = 4;

// Appends bytes while they fit; the writer remembers an overflow.
class HeaderWriter {
public:
    // The buffer stays the caller's and must hold maxSize bytes.
    HeaderWriter(uint8_t* out, unsigned maxSize) : m_pOut(out), m_uMax(maxSize), m_uLen(0), m_fOverflow(false) {}
    void Byte(unsigned b)
    {
        // The length never shrinks, so after the first byte that does not fit all later ones are
        // dropped too, and nothing is written past the end.
        if (m_uLen >= m_uMax) {
            m_fOverflow = true;
            return;
        }
        m_pOut[m_uLen++] = (uint8_t)b;
    }
    // JPEG stores its 16-bit fields and markers high byte first.
    void Word(unsigned w)
    {
        Byte(w >> 8);
        Byte(w & 0xFF);
    }
    void Bytes(const uint8_t* data, unsigned size)
    {
        for (unsigned i = 0; i < size; ++i) Byte(data[i]);
    }
    // An overflow turns the whole result into 0, which lets the code that writes segments go
    // without a check after each one.
    unsigned Result() const { return m_fOverflow ? 0 : m_uLen; }

private:
    uint8_t* m_pOut;
    unsigned m_uMax;
    unsigned m_uLen;
    bool m_fOverflow;
};

void WriteHuffmanTable(HeaderWriter& w, const uint8_t* codelens, const uint8_t* symbols, unsigned numSymbols,
                       unsigned tableClassAndId)
{
    w.Word(0xFFC4);
    // The length field counts itself (2), the class and id byte (1), the 16 code counts and the
    // symbols, but not the marker: 31 for a table of 12 symbols, 181 for one of 162.
    w.Word(3 + 16 + numSymbols);
    w.Byte(tableClassAndId);
    w.Bytes(codelens, 16);
    w.Bytes(symbols, numSymbols);
}

} // namespace

JPEGVideoRTPSource* JPEGVideoRTPSource::createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                                  unsigned timestampFrequency, unsigned defaultWidth,
                                                  unsigned defaultHeight)
{
    return new JPEGVideoRTPSource(env, rtpGS, payloadFormat, timestampFrequency, defaultWidth, defaultHeight);
}

JPEGVideoRTPSource::JPEGVideoRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                                       unsigned timestampFrequency, unsigned defaultWidth, unsigned defaultHeight)
    : MultiFramedRTPSource(env, rtpGS, payloadFormat, timestampFrequency), m_uDefaultWidth(defaultWidth),
      m_uDefaultHeight(defaultHeight)
{
}

JPEGVideoRTPSource::~JPEGVideoRTPSource()
{
}

// Fills 128 bytes: the luminance table first, then the chrominance table. A q outside 1 to 99 is
// moved to the nearer end, which also keeps the division below from dividing by 0.
void JPEGVideoRTPSource::MakeDefaultQtables(uint8_t* resultTables, unsigned q)
{
    int factor = (int)q;
    if (factor < 1) factor = 1;
    if (factor > 99) factor = 99;
    // The scale is a percentage of the example tables. Q 25 gives 200, so a luminance entry of 16
    // becomes 32; Q 50 gives 100 and leaves the tables as they are; Q 75 gives 50, and 11 becomes
    // (550 + 50) / 100 = 6.
    int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
    for (int i = 0; i < 64; ++i) {
        int lq = (kLumaQuantizer[i] * scale + 50) / 100;
        int cq = (kChromaQuantizer[i] * scale + 50) / 100;
        // Both limits are reached: at Q 99 the scale is 2 and 16 comes out as 0, which is no valid
        // divisor and is raised to 1; at Q 1 the scale is 5000 and 16 comes out as 800, cut to 255
        // to fit a byte.
        resultTables[i] = (uint8_t)(lq < 1 ? 1 : lq > 255 ? 255 : lq);
        resultTables[64 + i] = (uint8_t)(cq < 1 ? 1 : cq > 255 ? 255 : cq);
    }
}

// Writes the segments in the order SOI, DQT, optional DRI, SOF0, DHT and SOS, so that the
// entropy-coded data can follow directly. Two 8-bit tables without a restart interval make 605
// bytes; a restart interval adds 6.
unsigned JPEGVideoRTPSource::MakeJpegHeader(uint8_t* out, unsigned maxSize, unsigned type, unsigned width,
                                            unsigned height, const uint8_t* qtables, unsigned qtablesLength,
                                            uint8_t precision, uint16_t restartInterval)
{
    HeaderWriter w(out, maxSize);
    w.Word(0xFFD8);   // SOI

    unsigned numTables = 0;
    unsigned offset = 0;
    while (numTables < kMaxTables && offset < qtablesLength) {
        // Bit n of precision belongs to table n: set, the table has 128 bytes of 16-bit entries,
        // otherwise 64 bytes. With precision 1 and 192 bytes, table 0 takes 128 and table 1 the
        // remaining 64.
        unsigned is16Bit = (precision >> numTables) & 1;
        unsigned tableSize = 64u << is16Bit;
        // A table cut short by the given length is left out rather than read past its end.
        if (offset + tableSize > qtablesLength) break;
        w.Word(0xFFDB);
        w.Word(2 + 1 + tableSize);
        w.Byte(is16Bit << 4 | numTables);
        w.Bytes(qtables + offset, tableSize);
        offset += tableSize;
        ++numTables;
    }
    // Without a single whole table no usable header can be made, so this fails just like an
    // overflow.
    if (numTables == 0) return 0;

    // An interval of 0 means the scan has no restart markers, and the segment is omitted.
    if (restartInterval != 0) {
        w.Word(0xFFDD);
        w.Word(4);
        w.Word(restartInterval);
    }

    // Baseline frame: Y sampled 2x1 (type 0) or 2x2 (type 1), Cb and Cr 1x1.
    unsigned chromaTable = numTables > 1 ? 1 : 0;
    w.Word(0xFFC0);
    // 2 for the length, 1 for the sample precision, 2 each for height and width, 1 for the
    // component count and 3 for each of three components.
    w.Word(17);
    w.Byte(8);
    // Height comes before width in this segment, the reverse of the parameter order.
    w.Word(height);
    w.Word(width);
    w.Byte(3);
    w.Byte(0);
    // The high half is the horizontal factor, the low half the vertical one. The mask drops the
    // restart bit, so type 65 is sampled like type 1.
    w.Byte((type & 0x3F) == 0 ? 0x21 : 0x22);
    w.Byte(0);
    w.Byte(1);
    w.Byte(0x11);
    // With only one table, the chrominance components share table 0 with luminance instead of
    // naming a table that was not written.
    w.Byte(chromaTable);
    w.Byte(2);
    w.Byte(0x11);
    w.Byte(chromaTable);

    // The last argument holds the class (0 DC, 1 AC) in its high half and the table id in its low
    // half. The scan header below refers to these ids: 0x00 for Y, 0x11 for Cb and Cr.
    WriteHuffmanTable(w, kLumDcCodelens, kLumDcSymbols, sizeof(kLumDcSymbols), 0x00);
    WriteHuffmanTable(w, kLumAcCodelens, kLumAcSymbols, sizeof(kLumAcSymbols), 0x10);
    WriteHuffmanTable(w, kChmDcCodelens, kChmDcSymbols, sizeof(kChmDcSymbols), 0x01);
    WriteHuffmanTable(w, kChmAcCodelens, kChmAcSymbols, sizeof(kChmAcSymbols), 0x11);

    // Start of scan: three components, full spectral range.
    w.Word(0xFFDA);
    // 2 for the length, 1 for the component count, 2 for each of three components and 3 for the
    // spectral and approximation bytes.
    w.Word(12);
    w.Byte(3);
    w.Byte(0);
    w.Byte(0x00);
    w.Byte(1);
    w.Byte(0x11);
    w.Byte(2);
    w.Byte(0x11);
    w.Byte(0);
    w.Byte(63);
    w.Byte(0);
    return w.Result();
}

// Returns false for a packet that is too short for its headers or cannot be given a JPEG header.
// Each size is checked before the bytes it covers are read, and headerSize grows with each header
// passed.
bool JPEGVideoRTPSource::ProcessSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize)
{
    const uint8_t* data = packet->Data();
    unsigned packetSize = packet->DataSize();
    if (packetSize < kMainHeaderSize) return false;

    unsigned fragmentOffset = (unsigned)data[1] << 16 | (unsigned)data[2] << 8 | data[3];
    unsigned type = data[4];
    unsigned q = data[5];
    // The header gives the size in units of 8 pixels: 80 means 640, and 255 gives the largest
    // size, 2040. A 0 selects the default passed at creation.
    unsigned width = data[6] * 8u;
    unsigned height = data[7] * 8u;
    if (width == 0) width = m_uDefaultWidth;
    if (height == 0) height = m_uDefaultHeight;
    unsigned headerSize = kMainHeaderSize;

    // Only the baseline types of RFC 2435 (0 and 1, with restart markers 64
    // and 65) can be given a header.
    if ((type & 0x3F) > 1 || type > 127) return false;
    uint16_t restartInterval = 0;
    if (type >= 64) {
        if (packetSize < headerSize + kRestartHeaderSize) return false;
        // The interval is the first half of the 4-byte restart header; the other two bytes are
        // skipped.
        restartInterval = (uint16_t)(data[headerSize] << 8 | data[headerSize + 1]);
        headerSize += kRestartHeaderSize;
    }

    if (fragmentOffset == 0) {
        uint8_t defaultTables[128];
        const uint8_t* qtables = defaultTables;
        unsigned qtablesLength = sizeof(defaultTables);
        uint8_t precision = 0;
        if (q >= 128) {
            // Tables in the packet.
            if (packetSize < headerSize + kQuantHeaderSize) return false;
            precision = data[headerSize + 1];
            qtablesLength = (unsigned)data[headerSize + 2] << 8 | data[headerSize + 3];
            headerSize += kQuantHeaderSize;
            // Tables are needed to build the header, so a first fragment that announces a length
            // of 0 is refused.
            if (qtablesLength == 0 || packetSize < headerSize + qtablesLength) return false;
            qtables = data + headerSize;
            headerSize += qtablesLength;
        } else {
            MakeDefaultQtables(defaultTables, q);
        }
        // Built in a separate buffer because qtables may point into the packet itself, whose front
        // is replaced only after the tables have been copied. The buffer is as large as the
        // packet's headroom, so a longer header already fails in MakeJpegHeader.
        uint8_t jfif[BufferedPacket::HEADROOM];
        unsigned jfifSize = MakeJpegHeader(jfif, sizeof(jfif), type, width, height, qtables, qtablesLength,
                                           precision, restartInterval);
        if (jfifSize == 0) return false;
        // The RTP headers give way to the JFIF header in front of the data.
        packet->Skip(headerSize);
        if (!packet->Prepend(jfif, jfifSize)) return false;
        // The payload headers are already gone from the packet, and a size above 0 would cut into
        // the new JPEG header.
        headerSize = 0;
    }

    m_fCurrentPacketBeginsFrame = fragmentOffset == 0;
    m_fCurrentPacketCompletesFrame = packet->RTPMarkerBit();
    if (m_fCurrentPacketCompletesFrame) {
        // The frame must end with EOI for a decoder; senders leave it out.
        const uint8_t* end = packet->Data() + packet->DataSize();
        // A later fragment still has its payload header in front, so that is subtracted; otherwise
        // header bytes could be mistaken for the end marker when little or no data follows.
        unsigned size = packet->DataSize() - headerSize;
        if (size < 2 || end[-2] != 0xFF || end[-1] != 0xD9) {
            static const uint8_t kEOI[2] = {0xFF, 0xD9};
            if (!packet->Append(kEOI, sizeof(kEOI))) return false;
        }
    }
    resultSpecialHeaderSize = headerSize;
    return true;
}
