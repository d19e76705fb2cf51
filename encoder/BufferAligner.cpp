/*
 * Assembles coded audio into whole blocks by alternating two buffers, each call putting the other
 * half's leftover bytes in front of its input.
 */
#include "BufferAligner.h"

#include <cstring>

CBufferAligner::CBufferAligner() : m_nCurrent(0), m_nAlignment(BLOCK_BYTES)
{
    for (Half& h : m_aHalf) {
        h.remainder = nullptr;
        h.remainderLength = 0;
    }
}

uint8_t* CBufferAligner::GetAlignBuffer(const uint8_t* data, int length, int* alignedLength)
{
    // At most 159 carried bytes plus 3937 new ones fill the 4096-byte half exactly.
    if (length < 0 || length > LARGEST_INPUT) return nullptr;
    Half& cur = m_aHalf[m_nCurrent];
    Half& other = m_aHalf[1 - m_nCurrent];
    int carried = 0;
    if (other.remainder && other.remainderLength) {
        carried = other.remainderLength;
        memcpy(cur.buffer, other.remainder, (size_t)carried);
    }
    if (length) memcpy(cur.buffer + carried, data, (size_t)length);
    other.remainder = nullptr;
    other.remainderLength = 0;
    // With 40 bytes carried, 200 new ones make 240: 160 are returned and 80 wait for the next
    // call.
    int total = carried + length;
    *alignedLength = total - total % m_nAlignment;
    cur.remainder = cur.buffer + *alignedLength;
    cur.remainderLength = total % m_nAlignment;
    m_nCurrent = 1 - m_nCurrent;
    return cur.buffer;
}
