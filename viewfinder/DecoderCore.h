#ifndef DECODERCORE_H
#define DECODERCORE_H

#include <cstddef>
#include <cstdint>

#include "H264Decoder.h"
#include "MJPEGDecoder.h"
#include "Overlay.h"
#include "PictureDesc.h"
#include "PixelConvert.h"

// What the decoder filter does with each sample, apart from the media
// types and samples of DirectShow: decode, bring to the display size, draw
// the overlay and write the output picture. Owned by the filter; Process
// runs on the upstream streaming thread.
class CDecoderCore {
public:
    // Work buffer for scaled pictures, and for the overlay band and the
    // picture copy it is keyed into.
    static const size_t kScaleBufferSize = 0x480000;
    static const size_t kOverlayBufferSize = 0x58C000;

    enum EResult {
        eDeliver, // S_OK: the output sample goes downstream
        eDrop     // S_FALSE
    };

    CDecoderCore();
    ~CDecoderCore();
    CDecoderCore(const CDecoderCore&) = delete;
    CDecoderCore& operator=(const CDecoderCore&) = delete;

    // Creates the decoders and allocates the work buffers; 0 or -1.
    int Create();

    void SetInputSize(int width, int height);
    int InputWidth() const { return m_inputWidth; }
    int InputHeight() const { return m_inputHeight; }
    OutputFormat& Output() { return m_output; }

    // One input sample into the output buffer. syncPoint is set when the
    // output sample is to be marked as one. preroll: decoded for the
    // decoder's references only, never delivered.
    EResult Process(const uint8_t* sample, size_t length, bool preroll, uint8_t* out, size_t outSize,
                    CBandPainter* painter, bool* syncPoint);

private:
    // Clears the first-frame flag and says whether it was set.
    bool TakeFirstFrame();

    bool m_firstFrame;
    CH264Decoder m_h264;
    CMJPEGDecoder m_mjpeg;
    uint8_t* m_scaleBuffer;
    uint8_t* m_overlayBuffer;
    int m_inputWidth;
    int m_inputHeight;
    OutputFormat m_output;
    uint32_t m_time;
    uint16_t m_caption[33]; // 32 characters and a terminating zero
    PictureDesc m_shown;    // the last picture shown, after scaling; zero before
};

#endif
