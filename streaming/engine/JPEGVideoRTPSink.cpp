/*
 * Writes the RTP payload header that goes in front of each JPEG fragment. PayloadHeaderSize says
 * how many header bytes the fragment at the current offset takes, and FinishFrameInPacket fills
 * exactly those bytes. Both decide from the fragment offset and the source's Q value, so a change
 * to either test must be made in both.
 */
#include "JPEGVideoRTPSink.h"

#include "JPEGVideoSource.h"

const uint8_t JPEGVideoRTPSink::sm_aQuantTable[QUANT_TABLE_SIZE] = {
    8,  10, 10, 11, 10, 11, 13, 13, 13, 13, 13, 13, 16, 15, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 18, 18, 18, 21, 21, 21, 18, 18, 18, 16, 16, 18, 18, 20, 20, 21, 21, 23, 23,
    23, 21, 21, 21, 21, 23, 23, 25, 25, 25, 30, 30, 28, 28, 35, 35, 36, 43, 43, 51};

namespace {
const unsigned MAIN_HEADER_SIZE = 8;
const unsigned QUANT_DATA_SIZE = JPEGVideoRTPSink::NUM_QUANT_TABLES * JPEGVideoRTPSink::QUANT_TABLE_SIZE;
// 4 + 2 * 64 = 132 bytes, so the first packet of a frame with Q 128 or more has 8 + 132 = 140
// header bytes.
const unsigned QUANT_HEADER_SIZE = 4 + QUANT_DATA_SIZE;
}

JPEGVideoRTPSink* JPEGVideoRTPSink::createNew(UsageEnvironment& env, Groupsock* rtpGS)
{
    return new JPEGVideoRTPSink(env, rtpGS);
}

JPEGVideoRTPSink::JPEGVideoRTPSink(UsageEnvironment& env, Groupsock* rtpGS)
    : VideoRTPSink(env, rtpGS, 26, 90000, "JPEG")
{
}

JPEGVideoRTPSink::~JPEGVideoRTPSink()
{
}

bool JPEGVideoRTPSink::AcceptsSource(MediaSource& source)
{
    return source.IsJPEGVideoSource();
}

unsigned JPEGVideoRTPSink::PayloadHeaderSize() const
{
    if (m_pSource == nullptr) return 0;
    if (CurFragmentationOffset() != 0) return MAIN_HEADER_SIZE;
    // The downcast holds because AcceptsSource takes only sources that report themselves as JPEG
    // video sources.
    JPEGVideoSource* source = static_cast<JPEGVideoSource*>(m_pSource);
    return source->QualityFactor() >= 128 ? MAIN_HEADER_SIZE + QUANT_HEADER_SIZE : MAIN_HEADER_SIZE;
}

void JPEGVideoRTPSink::FinishFrameInPacket(unsigned fragmentationOffset, unsigned char*, unsigned,
                                           struct timeval framePresentationTime, unsigned numRemainingBytes)
{
    if (m_pSource == nullptr) return;
    JPEGVideoSource* source = static_cast<JPEGVideoSource*>(m_pSource);
    uint8_t q = source->QualityFactor();

    uint8_t header[MAIN_HEADER_SIZE];
    header[0] = 0;   // type-specific
    // The offset goes out as 24 bits, high byte first: 70000 (0x011170) becomes 01 11 70.
    header[1] = (uint8_t)(fragmentationOffset >> 16);
    header[2] = (uint8_t)(fragmentationOffset >> 8);
    header[3] = (uint8_t)fragmentationOffset;
    header[4] = source->JpegType();
    header[5] = q;
    header[6] = source->PictureWidth();
    header[7] = source->PictureHeight();
    SetPayloadHeaderBytes(header, MAIN_HEADER_SIZE, 0);

    if (fragmentationOffset == 0 && q >= 128) {
        // MBZ, precision, 16-bit length; then the luminance and chrominance tables.
        uint8_t quantHeader[4] = {0, 0, (uint8_t)(QUANT_DATA_SIZE >> 8), (uint8_t)QUANT_DATA_SIZE};
        SetPayloadHeaderBytes(quantHeader, sizeof(quantHeader), MAIN_HEADER_SIZE);
        // The same table is written twice, at payload offsets 12 and 76.
        for (unsigned i = 0; i < NUM_QUANT_TABLES; ++i)
            SetPayloadHeaderBytes(sm_aQuantTable, QUANT_TABLE_SIZE,
                                  MAIN_HEADER_SIZE + sizeof(quantHeader) + i * QUANT_TABLE_SIZE);
    }
    // Only the packet holding the frame's last bytes gets the marker; a receiver finds the end of
    // the frame by it.
    if (numRemainingBytes == 0) MarkPacket();
    StampPacket(framePresentationTime);
}
