#ifndef G711DECODE_H
#define G711DECODE_H

#include "AudDecode.h"

// The codec core's G.711 decoder of the audio output.
// Thread: as CAudDecode.
class CG711Decode : public CAudDecode {
public:
    int CreateCodec() override;
};

#endif
