/*
 * Feeds samples to the H.264 library and holds back those that would be decoded against a missing
 * reference. Decode locates the slice and the parameter sets, checks a non-IDR slice's frame_num
 * against the last reference picture, calls the library and only then updates its tracking state.
 * m_waitingForIdr ties the steps together: it starts set, a slice the library takes clears it, and
 * a gap or a failed slice sets it again.
 */
#include "H264Decoder.h"

#include "H264Syntax.h"
#include "PixelConvert.h"
#include "ffh264.h"

namespace {

const int kRefused = -3;
const int kSliceFailed = -1;
const int kOtherFailed = -2;

} // namespace

CH264Decoder::CH264Decoder()
    : CLibraryDecoder(ffh264_create_decoder, ffh264_delete_decoder), m_log2MaxFrameNum(0), m_gapsAllowed(false),
      m_waitingForIdr(true), m_prevRefFrameNum(0)
{
}

CH264Decoder::~CH264Decoder()
{
    // Has to run here and not in the base destructor, because it calls Reset, which is pure
    // virtual there.
    Delete();
}

void CH264Decoder::Reset()
{
    m_handle = nullptr;
    m_waitingForIdr = true;
}

// The library knows whether the processor suits the wide RGB32 writer.
void CH264Decoder::Created()
{
    SelectRGB32Converter((ffh264_mm_support() & 0x10) != 0);
}

int CH264Decoder::Decode(PictureDesc* pic, const uint8_t* data, size_t length)
{
    CAutoLock lock(&m_lock);
    if (!m_handle || !data || length > INT32_MAX) {
        SetThreadError(kOtherFailed);
        return 0;
    }
    const long slice = FindSliceNal(data, length);
    // Offsets point at a three-byte start code, so +3 is the NAL header, whose low five bits are
    // the type (5 an IDR slice, 1 a non-IDR slice), and +4 is what follows it.
    long start = slice;
    if (slice < 0 || (data[slice + 3] & 0x1F) == 5)
        start = FindNal(data, length);
    if (start < 0) {
        SetThreadError(kRefused);
        return 0;
    }

    // A sample that carries parameter sets brings the frame_num width.
    const long sps = FindLastSps(data, length);
    if (sps >= 0) {
        SpsInfo info;
        if (ParseSps(&info, data + sps + 4, length - static_cast<size_t>(sps) - 4) >= 0) {
            m_log2MaxFrameNum = info.log2MaxFrameNum;
            m_gapsAllowed = info.gapsInFrameNumAllowed != 0;
        }
    }
    // frame_num of the picture's slice in decoding order; an IDR picture has 0.
    int frameNum = 0;
    const uint8_t header = data[start + 3];
    if ((header & 0x1F) == 1) {
        if (m_waitingForIdr) {
            SetThreadError(kRefused);
            return 0;
        }
        // Without a parameter set read yet the width is unknown: no check.
        if (m_log2MaxFrameNum) {
            frameNum = ReadFrameNum(data + start + 4, length - static_cast<size_t>(start) - 4, m_log2MaxFrameNum);
            if (!FollowsLastReference(frameNum)) {
                m_waitingForIdr = true;
                SetThreadError(kRefused);
                return 0;
            }
        }
    }
    const bool slicePresent = slice >= 0;
    // These two bits are nal_ref_idc; zero marks a picture that no other refers to.
    const bool reference = slicePresent && (data[slice + 3] & 0x60) != 0;

    const int result = ffh264_decode_frame(m_handle, pic, data + start, static_cast<int>(length - start));
    if (result >= 0 && slicePresent) {
        // Taken by the library, shown now or once the pictures are reordered.
        if ((data[slice + 3] & 0x1F) == 5)
            m_prevRefFrameNum = 0;
        else if (reference && m_log2MaxFrameNum)
            m_prevRefFrameNum = frameNum;
        m_waitingForIdr = false;
    }
    if (result > 0) {
        SetThreadError(0);
        return 1;
    }
    if (result == 0 && slicePresent) {
        SetThreadError(0);
        return 0;
    }
    // Reached with a negative result, or with 0 for a sample without a slice; the latter does not
    // start a wait for an IDR picture.
    SetThreadError(slicePresent && result != 0 ? kSliceFailed : kOtherFailed);
    if (slicePresent)
        m_waitingForIdr = true;
    return 0;
}

bool CH264Decoder::FollowsLastReference(int frameNum) const
{
    // A negative number is refused even where gaps are allowed.
    if (frameNum < 0)
        return false;
    if (m_gapsAllowed)
        return true;
    // frame_num wraps at its width: with 4 bits, 15 is followed by (15 + 1) & 15 = 0.
    const int next = (m_prevRefFrameNum + 1) & ((1 << m_log2MaxFrameNum) - 1);
    return frameNum == m_prevRefFrameNum || frameNum == next;
}
