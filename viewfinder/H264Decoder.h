#ifndef H264DECODER_H
#define H264DECODER_H

#include <cstddef>
#include <cstdint>

#include "LibraryDecoder.h"
#include "PictureDesc.h"

// The H.264 decoder library behind the filter. Finds where a sample's
// decoding starts, keeps log2_max_frame_num from the parameter sets and
// follows frame_num in decoding order as the standard does: a picture takes
// the frame_num of the previous reference picture or the next one (a
// non-reference picture does not advance it), anything else is a lost
// picture, and after one nothing is decoded until the next IDR picture.
// Called from the upstream streaming thread and from filter teardown; every
// operation holds the object's lock.
class CH264Decoder : public CLibraryDecoder {
public:
    CH264Decoder();
    ~CH264Decoder();
    // 1 when a picture was returned. Thread error 0 (also when the library
    // holds the picture back to reorder), -3 refused before decoding, -1 the
    // library failed on a slice, -2 otherwise.
    int Decode(PictureDesc* pic, const uint8_t* data, size_t length);

private:
    void Created() override;
    void Reset() override;

    // Whether a non-IDR slice's frame_num follows the previous reference picture.
    bool FollowsLastReference(int frameNum) const;

    int m_log2MaxFrameNum; // 0 until a parameter set was read
    bool m_gapsAllowed;    // the parameter set allows gaps in frame_num
    bool m_waitingForIdr;
    int m_prevRefFrameNum; // frame_num of the last reference picture decoded
};

#endif
