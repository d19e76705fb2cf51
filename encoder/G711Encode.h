#ifndef G711ENCODE_H
#define G711ENCODE_H

#include "AudEncode.h"

// The codec core's G.711 encoder, A-law for codec 1, µ-law otherwise.
// Thread: the audio input thread.
class CG711Encode : public CAudEncode {
public:
    int CreateCodec() override;
    int GetBitType() const;
};

#endif
