#ifndef TESTPICTURE_H
#define TESTPICTURE_H

#include <cstdint>
#include <string>
#include <sys/time.h>
#include <vector>

// The picture the simulated codec core encodes: colour bars, a box that
// crosses the picture every four seconds, the picture's size and frame rate,
// and the time of day to the millisecond, in planar YUV with the chroma
// planes subsampled by the given shifts (1, 1 for 4:2:0; 1, 0 for 4:2:2),
// in the video range of H.264 (luma 16..235) or the full range of JPEG.
// The scene has what a sensor gives an encoder to spend its bits on: a fine
// texture, and noise that differs in every picture; the clock and caption
// are drawn over it clean, as an on-screen display is.
// Thread: the producer thread that owns it.
class CTestPicture {
public:
    CTestPicture(int width, int height, int chromaShiftX, int chromaShiftY, bool fullRange,
                 const std::string& caption);

    // Draws the picture of wall-clock time wall into the three planes;
    // invert bit 0 mirrors it, bit 1 turns it upside down.
    void Draw(uint8_t* const planes[3], const int linesize[3], const struct timeval& wall, int invert) const;
    // A video-range sample of plane p (0 luma) in JPEG's full range.
    static uint8_t FullRangeS(int p, uint8_t v);

    // How busy the scene is: the sensor noise's strength against the usual
    // (1), from 0 (none) to MAX_DETAIL, as lighting and scene change it on a
    // camera. An encoder that works at a fixed quality spends its bits by it.
    enum { MAX_DETAIL = 16 };
    void SetDetail(double detail);
    double Detail() const { return m_dDetail; }

    // Where the box stands at wall in a picture of that size, before any
    // mirror or flip: its top-left corner and its side.
    static void BoxAt(int width, int height, const struct timeval& wall, int* x, int* y, int* side);

private:
    struct Plane {
        int width;
        int height;
        std::vector<uint8_t> bytes;
    };

    void Fill(uint8_t* const planes[3], const int linesize[3], int x, int y, int w, int h, const uint8_t yuv[3]) const;
    void Text(uint8_t* const planes[3], const int linesize[3], int x, int y, int scale, const char* text,
              const uint8_t yuv[3]) const;
    void Invert(uint8_t* const planes[3], const int linesize[3], int invert) const;
    // Sensor noise of the picture taken at wall: the same time gives the same noise.
    void AddNoise(uint8_t* const planes[3], const int linesize[3], const struct timeval& wall) const;

    int m_nWidth;
    int m_nHeight;
    int m_nShiftX;
    int m_nShiftY;
    std::string m_strCaption;
    uint8_t m_aWhite[3];
    uint8_t m_aBlack[3];
    uint8_t m_aMax[3];                  // the range's top sample of each plane
    uint8_t m_uMin;                     // and its bottom one
    Plane m_background[3];
    bool m_fFullRange;
    double m_dDetail;
    int8_t m_anNoise[3][256];           // a noise sample by random byte, per plane
};

#endif
