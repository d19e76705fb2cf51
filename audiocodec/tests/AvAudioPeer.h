#ifndef AVAUDIOPEER_H
#define AVAUDIOPEER_H

#include <cstdint>
#include <vector>

// libavcodec's G.711 and G.726 coders, a peer of the software codec in tests
// and benchmarks. codec: 0 µ-law, 1 A-law, else G.726 at bitsPerSample bits
// (most significant bit first unless littleEndian).
struct AvAudioPeer {
    static int Decode(int codec, int bitsPerSample, bool littleEndian, const std::vector<uint8_t>& in,
                      std::vector<int16_t>& out);
    static int Encode(int codec, int bitsPerSample, const std::vector<int16_t>& in, std::vector<uint8_t>& out);
};

#endif
