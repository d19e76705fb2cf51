/*
 * Answers framed commands from a map of registers kept in memory. A command must pass its length
 * and checksum tests before its operation is looked at; a write then replaces one register, and a
 * read builds a checksummed reply. Writing the sub-mode register also notes the time, which later
 * reads compare with their own nowNs to answer for the calibration step.
 */
#include "IspRegisters.h"

#include <cstring>

CIspRegisters::CIspRegisters() : m_eAdjust(ADJUST_NORMAL), m_nSubModeWrittenNs(0)
{
    // What the calibration leaves in the result registers.
    m_mRegisters[ADJUST_BANK << 16 | 0x003F] = 0x41;
    for (uint32_t r = 0x0002; r <= 0x0009; ++r) m_mRegisters[ADJUST_BANK << 16 | r] = 0x10 + r;
}

uint32_t CIspRegisters::Value(uint32_t reg, uint32_t fallback) const
{
    auto it = m_mRegisters.find(reg);
    return it == m_mRegisters.end() ? fallback : it->second;
}

int CIspRegisters::Execute(const uint8_t* command, uint8_t* result, int64_t nowNs)
{
    if (!command || !result) return -1;
    uint32_t len = command[0] | command[1] << 8 | command[2] << 16 | (uint32_t)command[3] << 24;
    // The limit keeps the checksum at byte 127 or below.
    if (len < 6 || len > 124 || command[4] != len) return -1;
    uint8_t sum = 0;
    for (uint32_t i = 4; i <= len + 2; ++i) sum = (uint8_t)(sum + command[i]);
    if (sum != command[len + 3]) return -1;

    uint8_t op = command[7];
    // Taken before the address is parsed, so a length of 6 is enough.
    if (op == OP_CONTROL || op == OP_FLAG) return 0;
    if (len < 8) return -1;
    uint32_t reg = (uint32_t)command[8] << 16 | command[9] << 8 | command[10];
    const bool subMode = reg == (ADJUST_BANK << 16 | ADJUST_SUBMODE);
    if (op == OP_WRITE) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < len - 8 && i < 4; ++i) value |= (uint32_t)command[11 + i] << (8 * i);
        m_mRegisters[reg] = value;
        if (subMode) m_nSubModeWrittenNs = nowNs;
    } else if (op == OP_READ) {
        uint8_t count = len >= 9 ? command[11] : 0;
        if (count > 4) count = 4;
        uint32_t value = Value(reg, 0);
        // The stored value stays as written; a stalled step matches neither case and reads back
        // unchanged.
        if (subMode) {
            if (m_eAdjust == ADJUST_FAIL) value = 255;
            else if (m_eAdjust == ADJUST_NORMAL && nowNs - m_nSubModeWrittenNs >= ADJUST_DELAY_NS) value += 1;
        }
        // One byte of 0x41 gives length 6, bytes 4 to 8 as 06 01 03 01 41 and their sum 4C at byte
        // 9. Four data bytes put the sum at byte 12, so the result needs room for 13.
        uint8_t replyLen = (uint8_t)(count + 5);
        memset(result, 0, 12);
        result[0] = replyLen;
        result[4] = replyLen;
        result[5] = 0x01;
        result[6] = (uint8_t)(count + 2);
        result[7] = OP_READ;
        for (uint8_t i = 0; i < count; ++i) result[8 + i] = (uint8_t)(value >> (8 * i));
        uint8_t check = 0;
        for (uint32_t i = 4; i < 8u + count; ++i) check = (uint8_t)(check + result[i]);
        result[8 + count] = check;
    } else {
        return -1;
    }
    return 0;
}
