#ifndef ENGINE_JPEGVIDEORTPSINK_H
#define ENGINE_JPEGVIDEORTPSINK_H

#include "VideoRTPSink.h"

// Motion JPEG over RTP (RFC 2435), payload type 26: the 8-byte main header
// in every packet, and in the first packet of a frame whose Q is 128 or more
// a quantisation-table header with the fixed 64-byte table the encoder uses,
// once for luminance and once for chrominance: types 0 and 1 carry two
// tables, and receivers refuse a header with one. Reads only from a
// JPEGVideoSource.
class JPEGVideoRTPSink : public VideoRTPSink {
public:
    enum { QUANT_TABLE_SIZE = 64, NUM_QUANT_TABLES = 2 };
    // The table carried in-band, in transmission order.
    static const uint8_t sm_aQuantTable[QUANT_TABLE_SIZE];

    static JPEGVideoRTPSink* createNew(UsageEnvironment& env, Groupsock* rtpGS);

protected:
    JPEGVideoRTPSink(UsageEnvironment& env, Groupsock* rtpGS);
    ~JPEGVideoRTPSink() override;

    bool AcceptsSource(MediaSource& source) override;
    void FinishFrameInPacket(unsigned fragmentationOffset, unsigned char* frameStart, unsigned numBytesInFrame,
                             struct timeval framePresentationTime, unsigned numRemainingBytes) override;
    bool FrameMayFollowOthers(unsigned char*, unsigned) const override { return false; }
    unsigned PayloadHeaderSize() const override;
};

#endif
