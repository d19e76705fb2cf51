#ifndef MJPEGDECODER_H
#define MJPEGDECODER_H

#include <cstddef>
#include <cstdint>

#include "LibraryDecoder.h"
#include "PictureDesc.h"

// The JPEG decoder library behind the filter: plain JPEG images, and scans
// behind the 8-byte frame header of the camera's recordings. That header
// always says type 0, so the first such frame settles whether the stream is
// really RFC 2435 type 0 (4:2:2) or type 1 (4:2:0), for the whole stream.
// Called from the upstream streaming thread and from filter teardown; every
// operation holds the object's lock.
class CMJPEGDecoder : public CLibraryDecoder {
public:
    CMJPEGDecoder();
    ~CMJPEGDecoder();
    // 1 with a picture, 0 (thread error -1) without.
    int Decode(PictureDesc* pic, const uint8_t* data, size_t length);
    int DecodeRtp(PictureDesc* pic, const uint8_t* data, size_t length);

    int StreamType() const { return m_type; }

private:
    void Reset() override;
    int SettleType(PictureDesc* pic, int quality, int width, int height, const uint8_t* scan, int length);

    bool m_firstFrameCheck;
    int m_type;
};

#endif
