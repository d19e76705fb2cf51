#ifndef AUDDECODE_H
#define AUDDECODE_H

#include "QuendaEncode.h"

#include <cstdint>

class CTKXValProfiling;

// The codec core's audio decoder, playing coded audio on the audio output
// (loop-back mode 1) or not.
// Thread: used under the playback mutex of the audio output (CAudOutThr).
class CAudDecode : public CQuendaEncode {
public:
    CAudDecode();
    ~CAudDecode() override;

    void DeleteCodec() override;
    int Start();
    int Stop();
    // Reopens the decoder when the mode changes.
    int SetLoopBackMode(int mode);
    int GetLoopBackMode() const { return m_nLoopBackMode; }
    // The mode its creator gives it, before the first open.
    void SetLoopBackModeField(int mode) { m_nLoopBackMode = mode; }
    // Hands one block of coded audio to the decoder, in as many of its input
    // buffers as the block needs. 0, or -1.
    int DecodeFrame(const uint8_t* data, int length);

    // The buffer sizes the decoder grants.
    static CTKXValProfiling sm_frameLen;

protected:
    int m_fStarted;
    int m_nLoopBackMode;
    uint32_t m_uSecondHandle;
};

#endif
