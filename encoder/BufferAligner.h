#ifndef BUFFERALIGNER_H
#define BUFFERALIGNER_H

#include <cstdint>

// Re-cuts a stream of coded audio into whole blocks of 160 bytes: each call
// returns the blocks completed so far and carries the rest (fewer than 160
// bytes) to the next call. Two halves alternate, so the carried bytes stay
// in place while the next input is assembled.
// Thread: the playback thread.
class CBufferAligner {
public:
    enum { HALF_SIZE = 4096, BLOCK_BYTES = 160, LARGEST_INPUT = HALF_SIZE - BLOCK_BYTES + 1 };

    CBufferAligner();
    virtual ~CBufferAligner() {}

    // The aligned blocks and their length; null when length is negative or
    // above LARGEST_INPUT.
    uint8_t* GetAlignBuffer(const uint8_t* data, int length, int* alignedLength);

private:
    struct Half {
        uint8_t buffer[HALF_SIZE];
        uint8_t* remainder;
        int remainderLength;
    };
    Half m_aHalf[2];
    int m_nCurrent;
    int m_nAlignment;
};

#endif
