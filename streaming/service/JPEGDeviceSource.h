#ifndef JPEGDEVICESOURCE_H
#define JPEGDEVICESOURCE_H

// The Motion JPEG source of an encoder: each frame goes out without its
// JPEG header (RTP/JPEG carries the scan data and rebuilds the header from
// type, Q and size), and the values of the header the sink asks for come
// from the frame's descriptor. A frame whose header is longer than the
// frame, or whose size RTP/JPEG cannot express (0, or above 2040 pixels in
// either direction), is not sent.
//
// Event-loop thread (see CFrameSpacer for the sub-stream).

#include "FrameSpacer.h"
#include "engine/JPEGVideoSource.h"

class JPEGDeviceSource : public CSpacedSource<JPEGVideoSource> {
public:
    enum { MAX_RTP_JPEG_SIDE = 2040, RENUMBER_BACKLOG_US = 500000 };

    static JPEGDeviceSource* createNew(UsageEnvironment& env, CSubStream* subStream);

    uint8_t JpegType() override { return 0; }
    uint8_t QualityFactor() override { return m_uQ; }
    uint8_t PictureWidth() override { return m_uWidth8; }
    uint8_t PictureHeight() override { return m_uHeight8; }
    const uint8_t* QuantTables(uint8_t& precision, uint16_t& length) override;

    // Whether RTP/JPEG can carry a frame of that description.
    static bool CanCarry(const FrameDescriptor& desc);

protected:
    JPEGDeviceSource(UsageEnvironment& env, CSubStream* subStream);

    void doGetNextFrame() override;

private:
    enum { FIRST_RETRY_OFFSET_US = -3000, MAX_DROPS_PER_READ = 64 };

    uint8_t m_uQ;
    uint8_t m_uWidth8;
    uint8_t m_uHeight8;
};

#endif
