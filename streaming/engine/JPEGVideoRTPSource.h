#ifndef ENGINE_JPEGVIDEORTPSOURCE_H
#define ENGINE_JPEGVIDEORTPSOURCE_H

// JPEG over RTP (RFC 2435) received: the first fragment of each frame gets
// a rebuilt JFIF header (quantisation tables from the packet or from Q,
// restart interval, picture size and sampling by type, the standard
// Huffman tables); the frame ends at the marker bit with an EOI.

#include "MultiFramedRTPSource.h"

#include <cstdint>

class JPEGVideoRTPSource : public MultiFramedRTPSource {
public:
    // defaultWidth/Height in pixels: used when the payload header says 0.
    static JPEGVideoRTPSource* createNew(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat = 26,
                                         unsigned timestampFrequency = 90000, unsigned defaultWidth = 0,
                                         unsigned defaultHeight = 0);

    const char* MimeType() override { return "video/JPEG"; }

    // The JFIF header for a frame: 0 when it does not fit into maxSize.
    // qtables: precision bit per table and the table bytes (64 or 128 each).
    static unsigned MakeJpegHeader(uint8_t* out, unsigned maxSize, unsigned type, unsigned width,
                                   unsigned height, const uint8_t* qtables, unsigned qtablesLength,
                                   uint8_t precision, uint16_t restartInterval);
    // The two 64-byte tables (zigzag order) of quality factor 1..99.
    static void MakeDefaultQtables(uint8_t* resultTables, unsigned q);

protected:
    JPEGVideoRTPSource(UsageEnvironment& env, Groupsock* rtpGS, uint8_t payloadFormat,
                       unsigned timestampFrequency, unsigned defaultWidth, unsigned defaultHeight);
    ~JPEGVideoRTPSource() override;

    bool ProcessSpecialHeader(BufferedPacket* packet, unsigned& resultSpecialHeaderSize) override;

private:
    unsigned m_uDefaultWidth;
    unsigned m_uDefaultHeight;
};

#endif
