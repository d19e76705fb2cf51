#ifndef ENGINE_BITCURSOR_H
#define ENGINE_BITCURSOR_H

// Reads and writes bit fields of a byte array, most-significant bit first,
// never past the number of bits it was given: a get beyond the end reads the
// missing bits as 0, a put beyond the end writes only what fits.

#include <cstdint>

class BitCursor {
public:
    BitCursor(unsigned char* baseBytePtr, unsigned baseBitOffset, unsigned totNumBits);

    void PutBits(uint32_t from, unsigned numBits);   // the low numBits of from; at most 32
    void Put1Bit(unsigned bit);
    uint32_t GetBits(unsigned numBits);              // at most 32
    unsigned Get1Bit();
    void SkipBits(unsigned numBits);                 // clipped at the end

    unsigned CurBitIndex() const { return m_uCurBitIndex; }
    unsigned TotNumBits() const { return m_uTotNumBits; }
    unsigned NumBitsRemaining() const { return m_uTotNumBits - m_uCurBitIndex; }

private:
    unsigned char* m_pBaseBytePtr;
    unsigned m_uBaseBitOffset;
    unsigned m_uTotNumBits;
    unsigned m_uCurBitIndex;
};

// Copies numBits bits from one bit position to another; the two ranges must
// not overlap.
void ShiftBits(unsigned char* toBasePtr, unsigned toBitOffset, const unsigned char* fromBasePtr,
               unsigned fromBitOffset, unsigned numBits);

#endif
