/*
 * Collects bits, most significant first, and wraps them as one NAL unit.
 */
#ifndef BITWRITER_H
#define BITWRITER_H

#include <cstdint>
#include <vector>

// Writes H.264 syntax for hand-made NAL units, with emulation prevention.
class CBitWriter {
public:
    void Bits(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            Bit((value >> i) & 1);
    }
    void Ue(uint32_t value)
    {
        // Exp-Golomb: as many zeros as there are bits after the leading one of value + 1, then
        // value + 1 itself. For 3 that is 00 100. 64 bits keep the largest value from wrapping.
        const uint64_t v = static_cast<uint64_t>(value) + 1;
        int bits = 0;
        while ((v >> bits) > 1)
            ++bits;
        Bits(0, bits);
        for (int i = bits; i >= 0; --i)
            Bit(static_cast<int>((v >> i) & 1));
    }
    // Signed values alternate: 1, -1, 2 become 1, 2, 3.
    void Se(int32_t value) { Ue(value > 0 ? 2u * value - 1 : static_cast<uint32_t>(-2 * value)); }
    // rbsp trailing bits, then the NAL unit with start code and header.
    std::vector<uint8_t> Nal(uint8_t header)
    {
        // This alters the stored bits, so a writer serves one NAL unit.
        Bit(1);
        while (m_count % 8)
            Bit(0);
        std::vector<uint8_t> out = {0, 0, 0, 1, header};
        int zeros = 0;
        for (uint8_t b : m_bytes) {
            // 00 00 01 in the payload becomes 00 00 03 01, which cannot pass for a start code.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void Bit(int bit)
    {
        if (m_count % 8 == 0)
            m_bytes.push_back(0);
        if (bit)
            m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_count % 8));
        ++m_count;
    }

    std::vector<uint8_t> m_bytes;
    int m_count = 0;
};

#endif
