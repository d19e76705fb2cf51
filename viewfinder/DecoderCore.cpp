/*
 * Turns one input sample into one output picture: the header selects a decoder, the decoded planes
 * are scaled, composed with the overlay if asked for, and written to the output buffer. The stages
 * hand on a PictureDesc and repoint it at their own buffer, so pixels stay in decoder memory,
 * m_scaleBuffer or m_overlayBuffer until WritePicture. m_shown keeps the picture from before the
 * overlay, which lets a repeat frame run through the same stages without decoding. Create has to
 * succeed before Process is called.
 */
#include "DecoderCore.h"

#include <cstring>

#include "FrameHeader.h"
#include "PictureScaler.h"

CDecoderCore::CDecoderCore()
    : m_firstFrame(true), m_scaleBuffer(nullptr), m_overlayBuffer(nullptr), m_inputWidth(0), m_inputHeight(0),
      m_output(), m_time(0), m_caption(), m_shown()
{
}

CDecoderCore::~CDecoderCore()
{
    FreeAligned(m_scaleBuffer);
    FreeAligned(m_overlayBuffer);
}

int CDecoderCore::Create()
{
    if (!m_h264.Create() || !m_mjpeg.Create())
        return -1;
    m_scaleBuffer = AllocAligned(kScaleBufferSize);
    m_overlayBuffer = AllocAligned(kOverlayBufferSize);
    return m_scaleBuffer && m_overlayBuffer ? 0 : -1;
}

void CDecoderCore::SetInputSize(int width, int height)
{
    m_inputWidth = width;
    m_inputHeight = height;
}

bool CDecoderCore::TakeFirstFrame()
{
    const bool first = m_firstFrame;
    m_firstFrame = false;
    return first;
}

CDecoderCore::EResult CDecoderCore::Process(const uint8_t* sample, size_t length, bool preroll, uint8_t* out,
                                            size_t outSize, CBandPainter* painter, bool* syncPoint)
{
    *syncPoint = false;
    // Until the first frame is taken, a return that writes no picture still leaves black in the
    // output buffer.
    if (m_firstFrame)
        FillBlack(out, outSize, m_output);

    FrameHeader header;
    const uint8_t* payload;
    size_t payloadLength;
    if (ReadFrameHeader(sample, length, &header, &payload, &payloadLength) != 0)
        return eDrop;

    PictureDesc pic = {};
    // Only H.264 is decoded here, because its later pictures refer to earlier ones; JPEG images
    // stand alone.
    if (preroll) {
        if (header.kind == eFrameH264) {
            if (!m_h264.Decode(&pic, payload, payloadLength))
                return eDrop;
            // The decoder may now reuse the planes of the picture shown last.
            m_shown = PictureDesc();
        }
        *syncPoint = TakeFirstFrame();
        return eDrop;
    }

    int decoded;
    switch (header.kind) {
    case eFrameRepeat:
        // Nothing to repeat yet: the output buffer goes downstream as it is.
        if (!m_shown.y)
            return eDeliver;
        pic = m_shown;
        break;
    case eFrameMjpegRtp:
    case eFrameH264:
    case eFrameJpeg:
        if (header.kind == eFrameH264)
            decoded = m_h264.Decode(&pic, payload, payloadLength);
        else if (header.kind == eFrameJpeg)
            decoded = m_mjpeg.Decode(&pic, payload, payloadLength);
        else
            decoded = m_mjpeg.DecodeRtp(&pic, payload, payloadLength);
        if (!decoded)
            return eDrop;
        // Whatever happens to this picture, the one shown before may be gone.
        m_shown = PictureDesc();
        // Time and caption are kept for repeat frames, which take only the flags from their own
        // header.
        m_time = header.time;
        std::memcpy(m_caption, header.caption, sizeof(header.caption));
        m_caption[32] = 0;
        break;
    default:
        return eDeliver;
    }

    // A repeated picture passes here again: 352x240 became 704x480 the first time, an accepted
    // size that ScalePicture leaves alone.
    if (!header.noScaling) {
        if (!IsAcceptedSize(pic.width, pic.height))
            return eDrop;
        ScalePicture(&pic, m_scaleBuffer, kScaleBufferSize, m_inputWidth, m_inputHeight);
    }
    // Saved before the overlay, so that a repeat draws its text on a picture without any.
    m_shown = pic;
    if (header.flags & kFrameOverlay)
        ComposeOverlay(&pic, m_overlayBuffer, kOverlayBufferSize, m_inputWidth, m_inputHeight, painter, m_time,
                       m_caption);
    WritePicture(out, outSize, m_output, pic);
    *syncPoint = TakeFirstFrame();
    return eDeliver;
}
