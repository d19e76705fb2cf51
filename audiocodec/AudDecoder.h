#ifndef AUDDECODER_H
#define AUDDECODER_H

#include "g726.h"

#include <cstdint>

// Software decoder of the camera's audio codings into 16-bit PCM: codec
// numbers 0 = G.711 µ-law, 1 = G.711 A-law, 2 = G.726 24 kbit/s, 3 = G.726
// 32 kbit/s. Thread: owned by the thread of the object it is a base of.
class CAudDecoder {
public:
    enum { PCM_SAMPLES = 2048 };

    CAudDecoder();
    virtual ~CAudDecoder() = default;

    int G711Decode(const uint8_t* data, int length);
    int G726Decode(const uint8_t* data, int length);

    // Selects the decoding of a codec number when it differs from the
    // current one (a G.726 decoder restarts); -1 for an unknown number.
    int SelectCodec(int codec);

    // Decodes a whole part with the selected decoding, in pieces whose PCM
    // fits the buffer, handing each piece's samples to onPcm (const int16_t*,
    // int count). Returns the PCM bytes of all pieces, or -1 when a piece
    // fails (the pieces before it were handed over).
    template <class F> int DecodeAll(const uint8_t* data, int length, F&& onPcm);

protected:
    typedef int (CAudDecoder::*DecodeOp)(const uint8_t*, int);

    int PieceBytes() const;

    _tagG726Context m_g726;
    int m_nCodec;
    int m_nULaw;
    int16_t m_ashPcm[PCM_SAMPLES];
    DecodeOp m_pfnDecode;
};

template <class F> int CAudDecoder::DecodeAll(const uint8_t* data, int length, F&& onPcm)
{
    const int piece = PieceBytes();
    int total = 0;
    for (int done = 0; done < length;) {
        int n = length - done < piece ? length - done : piece;
        int pcm = (this->*m_pfnDecode)(data + done, n);
        if (pcm < 0) return -1;
        onPcm((const int16_t*)m_ashPcm, pcm / 2);
        total += pcm;
        done += n;
    }
    return total;
}

#endif
