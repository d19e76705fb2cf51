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
    : CLibraryDecoder(ffh264_create_decoder, ffh264_delete_decoder), m_log2MaxFrameNum(0), m_waitingForIdr(true),
      m_lastFrameNum(0)
{
}

CH264Decoder::~CH264Decoder()
{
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
        if (ParseSps(&info, data + sps + 4, length - static_cast<size_t>(sps) - 4) >= 0)
            m_log2MaxFrameNum = info.log2MaxFrameNum;
    }
    if ((data[start + 3] & 0x1F) == 1) {
        if (m_waitingForIdr) {
            SetThreadError(kRefused);
            return 0;
        }
        // Without a parameter set read yet the width is unknown: no check.
        if (m_log2MaxFrameNum) {
            const int frameNum = ReadFrameNum(data + start + 4, length - static_cast<size_t>(start) - 4,
                                              m_log2MaxFrameNum);
            const int expected = (m_lastFrameNum + 1) & ((1 << m_log2MaxFrameNum) - 1);
            if (frameNum != expected) {
                m_waitingForIdr = true;
                SetThreadError(kRefused);
                return 0;
            }
        }
    }

    const int result = ffh264_decode_frame(m_handle, pic, data + start, static_cast<int>(length - start));
    if (result > 0) {
        m_lastFrameNum = pic->frameNum;
        m_waitingForIdr = false;
        SetThreadError(0);
        return 1;
    }
    SetThreadError(slice >= 0 && result != 0 ? kSliceFailed : kOtherFailed);
    if (slice >= 0)
        m_waitingForIdr = true;
    return 0;
}
