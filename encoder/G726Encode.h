#ifndef G726ENCODE_H
#define G726ENCODE_H

#include "AudEncode.h"

// The codec core's G.726 encoder, 24 kbit/s for codec 2, 32 kbit/s otherwise.
// Thread: the audio input thread.
class CG726Encode : public CAudEncode {
public:
    int CreateCodec() override;
    int GetBitrate() const;
};

#endif
