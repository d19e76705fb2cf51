/*
 * Moves bit fields between integers and a byte array at any bit offset. PutBits and GetBits pass
 * the value through a left-aligned four-byte buffer and let ShiftBits copy it, while the one-bit
 * calls touch the array directly. All of them advance one shared index, clipped so that it never
 * exceeds the total.
 */
#include "BitCursor.h"

namespace {

const unsigned char s_aSingleBitMask[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

}  // namespace

// Copies bit by bit, setting or clearing each target bit, so the other bits of a partly covered
// byte keep their values.
void ShiftBits(unsigned char* toBasePtr, unsigned toBitOffset, const unsigned char* fromBasePtr,
               unsigned fromBitOffset, unsigned numBits)
{
    const unsigned char* fromBytePtr = fromBasePtr + fromBitOffset / 8;
    unsigned fromBitRem = fromBitOffset % 8;
    unsigned char* toBytePtr = toBasePtr + toBitOffset / 8;
    unsigned toBitRem = toBitOffset % 8;
    while (numBits-- > 0) {
        if (*fromBytePtr & s_aSingleBitMask[fromBitRem])
            *toBytePtr |= s_aSingleBitMask[toBitRem];
        else
            *toBytePtr &= (unsigned char)~s_aSingleBitMask[toBitRem];
        if (++fromBitRem == 8) {
            ++fromBytePtr;
            fromBitRem = 0;
        }
        if (++toBitRem == 8) {
            ++toBytePtr;
            toBitRem = 0;
        }
    }
}

BitCursor::BitCursor(unsigned char* baseBytePtr, unsigned baseBitOffset, unsigned totNumBits)
    : m_pBaseBytePtr(baseBytePtr), m_uBaseBitOffset(baseBitOffset), m_uTotNumBits(totNumBits), m_uCurBitIndex(0)
{
}

void BitCursor::PutBits(uint32_t from, unsigned numBits)
{
    // Needed before the shift below, since shifting a 32-bit value by 32 is undefined.
    if (numBits == 0) return;
    if (numBits > 32) numBits = 32;
    // Puts the field's first bit at the top of bytes[0]: the value 5 in 3 bits becomes 0xA0000000,
    // so bytes[0] is 0xA0.
    uint32_t aligned = from << (32 - numBits);
    unsigned char bytes[4] = {(unsigned char)(aligned >> 24), (unsigned char)(aligned >> 16),
                              (unsigned char)(aligned >> 8), (unsigned char)aligned};
    // Clipped after the alignment, so the high bits survive: with 2 bits left, 101 is written as
    // 10.
    if (numBits > NumBitsRemaining()) numBits = NumBitsRemaining();
    ShiftBits(m_pBaseBytePtr, m_uBaseBitOffset + m_uCurBitIndex, bytes, 0, numBits);
    m_uCurBitIndex += numBits;
}

void BitCursor::Put1Bit(unsigned bit)
{
    if (m_uCurBitIndex >= m_uTotNumBits) return;
    unsigned totBitOffset = m_uBaseBitOffset + m_uCurBitIndex++;
    unsigned char mask = s_aSingleBitMask[totBitOffset % 8];
    if (bit)
        m_pBaseBytePtr[totBitOffset / 8] |= mask;
    else
        m_pBaseBytePtr[totBitOffset / 8] &= (unsigned char)~mask;
}

uint32_t BitCursor::GetBits(unsigned numBits)
{
    if (numBits == 0) return 0;
    if (numBits > 32) numBits = 32;
    unsigned char bytes[4] = {0, 0, 0, 0};
    unsigned available = numBits < NumBitsRemaining() ? numBits : NumBitsRemaining();
    ShiftBits(bytes, 0, m_pBaseBytePtr, m_uBaseBitOffset + m_uCurBitIndex, available);
    m_uCurBitIndex += available;
    uint32_t result = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    // Missing bits end up as low zeros: asking for 8 bits with only 101 left gives 0xA0, not 5.
    return result >> (32 - numBits);
}

unsigned BitCursor::Get1Bit()
{
    // At the end this looks like a 0 bit; NumBitsRemaining tells them apart.
    if (m_uCurBitIndex >= m_uTotNumBits) return 0;
    unsigned totBitOffset = m_uBaseBitOffset + m_uCurBitIndex++;
    return (m_pBaseBytePtr[totBitOffset / 8] & s_aSingleBitMask[totBitOffset % 8]) != 0;
}

void BitCursor::SkipBits(unsigned numBits)
{
    // Clipping keeps the unsigned subtraction in NumBitsRemaining from wrapping.
    m_uCurBitIndex += numBits < NumBitsRemaining() ? numBits : NumBitsRemaining();
}
