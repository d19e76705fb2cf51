#include "MJPEGDecoder.h"

#include "ffmjpeg.h"

namespace {

const size_t kFrameHeaderSize = 8;
const size_t kRestartHeaderSize = 4;
const int kRestartMarkers = 0x40;
// The library hands out pictures in a few buffers in turn; this many
// decodes bring any of them back.
const int kMaxBufferTurns = 8;

int Fail()
{
    SetThreadError(-1);
    return 0;
}

} // namespace

CMJPEGDecoder::CMJPEGDecoder()
    : CLibraryDecoder(ffmjpeg_create_decoder, ffmjpeg_delete_decoder), m_firstFrameCheck(true), m_type(0)
{
}

CMJPEGDecoder::~CMJPEGDecoder()
{
    Delete();
}

void CMJPEGDecoder::Reset()
{
    m_handle = nullptr;
    m_firstFrameCheck = true;
    m_type = 0;
}

int CMJPEGDecoder::Decode(PictureDesc* pic, const uint8_t* data, size_t length)
{
    CAutoLock lock(&m_lock);
    if (!m_handle || !data || length == 0 || length > INT32_MAX)
        return Fail();
    if (ffmjpeg_decode_frame(m_handle, pic, data, static_cast<int>(length)) <= 0)
        return Fail();
    SetThreadError(0);
    return 1;
}

int CMJPEGDecoder::DecodeRtp(PictureDesc* pic, const uint8_t* data, size_t length)
{
    CAutoLock lock(&m_lock);
    if (!m_handle || !data || length < kFrameHeaderSize || length > INT32_MAX)
        return Fail();
    const int type = m_firstFrameCheck ? data[3] : m_type;
    const int width = data[4] * 8;
    const int height = data[5] * 8;
    const int quality = data[6];
    size_t offset = static_cast<size_t>(data[0] | data[1] << 8);
    if (offset == 0)
        offset = kFrameHeaderSize;
    if (offset > length)
        return Fail();
    if (type & kRestartMarkers) {
        if (length - offset < kRestartHeaderSize)
            return Fail();
        ffmjpeg_set_restart_interval(m_handle, data[offset] << 8 | data[offset + 1]);
        offset += kRestartHeaderSize;
    }
    const uint8_t* scan = data + offset;
    const int scanLength = static_cast<int>(length - offset);
    if (ffmjpeg_decode_rtp_frame1(m_handle, pic, type, quality, width, height, scan, scanLength) <= 0)
        return Fail();
    if (m_firstFrameCheck) {
        m_type = type != 0 ? type : SettleType(pic, quality, width, height, scan, scanLength);
        m_firstFrameCheck = false;
    }
    SetThreadError(0);
    return 1;
}

// A 4:2:0 scan decoded as type 0 runs out of data before the end of the
// picture: the last luma sample, inverted beforehand, is then left as it
// was. The picture has to come back in the same buffer for that test.
int CMJPEGDecoder::SettleType(PictureDesc* pic, int quality, int width, int height, const uint8_t* scan, int length)
{
    if (pic->width <= 0 || pic->height <= 0 || !pic->y)
        return 0;
    uint8_t* const plane = pic->y;
    uint8_t* const last = plane + static_cast<ptrdiff_t>(pic->height - 1) * pic->yStride + (pic->width - 1);
    const uint8_t inverted = static_cast<uint8_t>(~*last);
    *last = inverted;
    for (int turn = 0; turn < kMaxBufferTurns; ++turn) {
        if (ffmjpeg_decode_rtp_frame1(m_handle, pic, 0, quality, width, height, scan, length) <= 0)
            return 0;
        if (pic->y != plane)
            continue;
        if (*last != inverted)
            return 0;
        // Decode it again as what it is; should that fail, the type-0
        // picture stands and the stream stays type 0.
        PictureDesc typeOne = *pic;
        if (ffmjpeg_decode_rtp_frame1(m_handle, &typeOne, 1, quality, width, height, scan, length) <= 0)
            return 0;
        *pic = typeOne;
        return 1;
    }
    return 0;
}
