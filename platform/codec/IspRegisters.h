#ifndef ISPREGISTERS_H
#define ISPREGISTERS_H

#include <cstdint>
#include <map>

// The image signal processor as its commands see it: a store of registers
// by bank and address. A write command stores its data bytes, a read
// command answers the bytes stored (zeros for a register never written).
// Command: bytes 0-3 the packet length L, the packet from byte 4 (L, 0x01,
// L - 3, operation, bank, address high, address low, data or read count)
// and a checksum at byte L + 3, the sum of bytes 4 to L + 2.
// Thread: the codec core's API lock.
class CIspRegisters {
public:
    enum { OP_READ = 0x01, OP_WRITE = 0x02 };

    // 0, or -1 for a command that is not well-formed. Parses the command and
    // fills the result; no I/O.
    int Execute(const uint8_t* command, uint8_t* result);

private:
    std::map<uint32_t, uint32_t> m_mRegisters;   // bank << 16 | address
};

#endif
