#ifndef AVDECODER_H
#define AVDECODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PictureDesc.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// One libavcodec decoder behind the decoder libraries. Owned by the thread
// that calls the library; the library guards nothing itself.
// The last returned picture stays valid until the next one is returned.
class CAvDecoder {
public:
    enum EBuffers {
        eCodecBuffers, // pictures in the codec's own buffers (references kept by the codec)
        eAlternating   // pictures in two buffers of our own, used in turn
    };

    CAvDecoder();
    ~CAvDecoder();
    CAvDecoder(const CAvDecoder&) = delete;
    CAvDecoder& operator=(const CAvDecoder&) = delete;

    // codecId is an AVCodecID. 0 or -1.
    int Open(int codecId, EBuffers buffers);
    // 1 with *pic filled, 0 when the codec returned no picture (it may hold
    // the input back to reorder pictures), -1 on an error. Planar 4:2:2
    // pictures come back with doubled chroma strides, so that they read as
    // 4:2:0; other layouts are errors. tag goes with the input's picture and
    // comes back with it (ShownTag), whenever the codec returns it.
    int Decode(const uint8_t* data, size_t length, PictureDesc* pic, int64_t tag = 0);
    // The tag of the picture last returned.
    int64_t ShownTag() const;

private:
    struct Slot {
        uint8_t* mem = nullptr;
        size_t size = 0;
    };

    static int GetBufferS(AVCodecContext* ctx, AVFrame* frame, int flags);
    int GetBuffer(AVCodecContext* ctx, AVFrame* frame);

    AVCodecContext* m_ctx;
    AVPacket* m_packet;
    AVFrame* m_shown;    // the picture last returned
    AVFrame* m_decoded;  // the frame being received
    std::vector<uint8_t> m_padded;
    Slot m_slots[2];
    int m_nextSlot;
};

#endif
