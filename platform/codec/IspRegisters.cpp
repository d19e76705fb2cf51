#include "IspRegisters.h"

#include <cstring>

int CIspRegisters::Execute(const uint8_t* command, uint8_t* result)
{
    if (!command || !result) return -1;
    uint32_t len = command[0] | command[1] << 8 | command[2] << 16 | (uint32_t)command[3] << 24;
    if (len < 7 || len > 124 || command[4] != len) return -1;
    uint8_t sum = 0;
    for (uint32_t i = 4; i <= len + 2; ++i) sum = (uint8_t)(sum + command[i]);
    if (sum != command[len + 3]) return -1;

    uint8_t op = command[7];
    uint32_t reg = (uint32_t)command[8] << 16 | command[9] << 8 | command[10];
    if (op == OP_WRITE) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < len - 8 && i < 4; ++i) value |= (uint32_t)command[11 + i] << (8 * i);
        m_mRegisters[reg] = value;
    } else if (op == OP_READ) {
        uint8_t count = len >= 9 ? command[11] : 0;
        if (count > 4) count = 4;
        auto it = m_mRegisters.find(reg);
        uint32_t value = it == m_mRegisters.end() ? 0 : it->second;
        result[6] = (uint8_t)(count + 2);
        for (uint8_t i = 0; i < count; ++i) result[8 + i] = (uint8_t)(value >> (8 * i));
    }
    return 0;
}
