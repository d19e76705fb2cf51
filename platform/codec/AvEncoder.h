#ifndef AVENCODER_H
#define AVENCODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// One encoder of the simulated codec core with the frame it is fed from:
// H.264 through libavcodec's libx264, Motion JPEG through libjpeg as RTP/JPEG
// receivers rebuild it, and G.711 or G.726 audio through libavcodec.
// Thread: the producer thread that owns it (opened by its creator).
class CAvEncoder {
public:
    // A video stream's parameters; Motion JPEG uses the size and rate only.
    struct VideoParams {
        int width;
        int height;
        int fps;
        int gop;
        int bitRate;    // bit/s
        int minQp;
        int maxQp;
        int cbr;        // 1: constant bit rate
        int levelIdc;
        int high;       // 1: High profile
    };
    struct Packet {
        std::vector<uint8_t> data;
        bool key;
    };

    CAvEncoder();
    ~CAvEncoder();

    // Each returns 0, or -1 when libavcodec does not take the settings.
    int OpenH264(const VideoParams& s);
    // Baseline JPEG at RTP/JPEG quality q (1..99); chroma422 selects 4:2:2
    // (RTP/JPEG type 0), otherwise 4:2:0 (type 1).
    int OpenJpeg(int width, int height, bool chroma422, int q);
    // Audio codec numbers: 0 G.711 mu-law, 1 A-law, 2 G.726 24 kbit/s, 3 32 kbit/s.
    int OpenAudio(int codecNumber);

    // The frame to draw or fill before Encode; null before an Open.
    AVFrame* Frame();
    // Samples per audio frame the encoder takes (0: any number).
    int AudioFrameSize() const;
    // Encodes Frame() (forceKey: as a key frame) and appends what comes out.
    int Encode(bool forceKey, std::vector<Packet>& out);

private:
    CAvEncoder(const CAvEncoder&) = delete;
    CAvEncoder& operator=(const CAvEncoder&) = delete;

    int Finish(int width, int height, int format);
    void Close();
    // After each H.264 frame: steers libx264's target so that the stream
    // carries the configured rate.
    void SteerRate(size_t frameBytes);

    AVCodecContext* m_pCtx;
    AVFrame* m_pFrame;
    AVPacket* m_pPacket;
    int64_t m_nPts;
    int m_nJpegQ;   // JPEG quality; 0 for the libavcodec encoders

    // Rate steering of H.264: libx264's own control misses the target by a
    // tenth and more on a noisy picture (above on large pictures, below on
    // small ones); its target is corrected once per window of whole groups
    // of pictures by what the window carried.
    int64_t m_nConfiguredRate;   // bit/s; 0: not steered
    int m_nCbr;
    double m_dCorrection;
    int m_nWindowFrames;
    int m_nFramesInWindow;
    int64_t m_nWindowBytes;
};

#endif
