#ifndef H264DECODER_H
#define H264DECODER_H

#include <cstddef>
#include <cstdint>

#include "LibraryDecoder.h"
#include "PictureDesc.h"

// The H.264 decoder library behind the filter. Finds where a sample's
// decoding starts, keeps log2_max_frame_num from the parameter sets and
// refuses P-frames that do not follow the last decoded picture, so that
// after a lost frame nothing is decoded until the next IDR picture.
// Called from the upstream streaming thread and from filter teardown; every
// operation holds the object's lock.
class CH264Decoder : public CLibraryDecoder {
public:
    CH264Decoder();
    ~CH264Decoder();
    // 1 when a picture was returned. Thread error 0, -3 refused before
    // decoding, -1 the library failed on a slice, -2 otherwise.
    int Decode(PictureDesc* pic, const uint8_t* data, size_t length);

private:
    void Created() override;
    void Reset() override;

    int m_log2MaxFrameNum; // 0 until a parameter set was read
    bool m_waitingForIdr;
    int m_lastFrameNum;
};

#endif
