#ifndef ENGINE_JPEGVIDEOSOURCE_H
#define ENGINE_JPEGVIDEOSOURCE_H

#include "FramedSource.h"

#include <cstdint>

// A source of JPEG frames that can describe the current frame for the JPEG
// RTP payload header (RFC 2435).
class JPEGVideoSource : public FramedSource {
public:
    bool IsJPEGVideoSource() const override { return true; }

    virtual uint8_t JpegType() = 0;
    virtual uint8_t QualityFactor() = 0;
    // In units of 8 pixels.
    virtual uint8_t PictureWidth() = 0;
    virtual uint8_t PictureHeight() = 0;
    // The quantisation tables of the current frame; none by default.
    virtual const uint8_t* QuantTables(uint8_t& precision, uint16_t& length)
    {
        precision = 0;
        length = 0;
        return nullptr;
    }

protected:
    explicit JPEGVideoSource(UsageEnvironment& env) : FramedSource(env) {}
};

#endif
