#ifndef POSTPROCESSOR_H
#define POSTPROCESSOR_H

#include <cstdint>
#include <mutex>
#include <vector>

// What the codec core's post-processor does to every picture after the
// sensor's: the image signal processor's exposure level (brightness) and
// colour saturation (chroma), and the mask's filled quadrilaterals, given
// in pixels of the 1920x1080 capture frame and scaled to each picture.
// Thread: any; one lock guards the settings, pictures are drawn outside it.
class CPostProcessor {
public:
    enum { CAPTURE_WIDTH = 1920, CAPTURE_HEIGHT = 1080, NEUTRAL = 128 };
    enum { MASK_SIZE = 672, MASK_HEADER = 32, MASK_SLOT = 32, MASK_SLOTS = 20 };

    CPostProcessor() : m_nExposure(NEUTRAL), m_nSaturation(NEUTRAL) {}

    // Takes the used slots of a mask buffer; ClearMask removes them.
    void SetMask(const uint8_t* buffer);
    void ClearMask();
    // Register values 0..255, 128 leaving the picture as it is.
    void SetTuning(uint32_t exposure, uint32_t saturation);
    // Applies all of it to a planar YUV picture whose chroma planes are
    // subsampled by the shifts, in the video or the full range.
    void Apply(uint8_t* const planes[3], const int linesize[3], int width, int height, int shiftX, int shiftY,
               bool fullRange) const;

private:
    struct Quad {
        int x[4];
        int y[4];
        uint8_t yuv[3];
    };
    static void Fill(const Quad& q, uint8_t* const planes[3], const int linesize[3], int width, int height,
                     int shiftX, int shiftY);

    mutable std::mutex m_mutex;
    std::vector<Quad> m_vQuads;
    int m_nExposure;
    int m_nSaturation;
};

#endif
