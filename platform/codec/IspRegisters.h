#ifndef ISPREGISTERS_H
#define ISPREGISTERS_H

#include <cstdint>
#include <map>

// The image signal processor as its commands see it: a store of registers
// by bank and address. A write command stores its data bytes, a read
// command answers the bytes stored (zeros for a register never written).
// Command: bytes 0-3 the packet length L, the packet from byte 4 (L, 0x01,
// L - 3, operation, bank, address high, address low, data or read count)
// and a checksum at byte L + 3, the sum of bytes 4 to L + 2. A reply is
// framed alike: L = count + 5 at bytes 0-3 and 4, count + 2 at byte 6, the
// data from byte 8 least significant byte first, as writes carry it.
// Calibration: a read of the sub-mode register (bank 8, 0x0001) answers
// the sub-mode written plus 1 once ADJUST_DELAY_NS have passed since the
// write (the step done), the written value before; the result registers
// answer the values of a calibrated sensor. The operations 0x00 and 0x06
// of the calibration's fixed records are taken and change nothing.
// Thread: the codec core's API lock.
class CIspRegisters {
public:
    enum { OP_CONTROL = 0x00, OP_READ = 0x01, OP_WRITE = 0x02, OP_FLAG = 0x06 };
    enum { ADJUST_BANK = 0x08, ADJUST_SUBMODE = 0x0001 };
    // How the calibration handshake answers: done after the delay, 255
    // (failed), or never (the step stalls).
    enum EAdjust { ADJUST_NORMAL, ADJUST_FAIL, ADJUST_STALL };
    static const int64_t ADJUST_DELAY_NS = 200000000;
    // The registers of the project's table that shape the test picture:
    // the exposure level (EVREF_0) and the colour saturation, each 0..255
    // with 128 neutral.
    static const uint32_t EXPOSURE_REGISTER = 0x020060;
    static const uint32_t SATURATION_REGISTER = 0x02007F;

    CIspRegisters();
    // 0, or -1 for a command that is not well-formed. Parses the command and
    // fills the result; nowNs is the monotonic time of the call. No I/O.
    int Execute(const uint8_t* command, uint8_t* result, int64_t nowNs = 0);
    void SetAdjustMode(EAdjust mode) { m_eAdjust = mode; }
    // A register's value (bank << 16 | address), or fallback when unwritten.
    uint32_t Value(uint32_t reg, uint32_t fallback) const;

private:
    std::map<uint32_t, uint32_t> m_mRegisters;   // bank << 16 | address
    EAdjust m_eAdjust;
    int64_t m_nSubModeWrittenNs;
};

#endif
