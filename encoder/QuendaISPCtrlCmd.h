#ifndef QUENDAISPCTRLCMD_H
#define QUENDAISPCTRLCMD_H

#include <cstdint>
#include <string>
#include <vector>

// One 128-byte command of the image signal processor, as ne3_cl_cam_ctrl
// takes it: bytes 0-3 the packet length L (little-endian), the packet from
// byte 4 (L, 0x01, L - 3, operation, bank, address high, address low, data
// or read count) and its checksum at byte L + 3, the sum of bytes 4 to
// L + 2; the rest zero. Replies of the ISP have the same framing.
struct QuendaISPCtrl {
    enum { SIZE = 128, OP_READ = 0x01, OP_WRITE = 0x02 };
    uint8_t byte[SIZE];

    uint32_t Length() const { return byte[0] | byte[1] << 8 | byte[2] << 16 | (uint32_t)byte[3] << 24; }
    void SetLength(uint32_t len)
    {
        for (int i = 0; i < 4; ++i) byte[i] = (uint8_t)(len >> (8 * i));
    }
    // Writes the checksum of a packet of length L (8 to 124) at byte L + 3.
    void Seal()
    {
        uint32_t len = byte[4];
        uint8_t sum = 0;
        for (uint32_t i = 4; i <= len + 2 && i < SIZE - 1; ++i) sum = (uint8_t)(sum + byte[i]);
        if (len + 3 < SIZE) byte[len + 3] = sum;
    }
};
static_assert(sizeof(QuendaISPCtrl) == 128, "QuendaISPCtrl is 128 bytes");

// One ISP register as the image-setting table describes it: its name and
// id, the bit field msb..lsb, the write-command template and the value of
// every choice of its setting, already shifted into register position.
// Thread: its owner's.
class CQuendaISPCtrlCmd {
public:
    CQuendaISPCtrlCmd() : m_nId(-1), m_nLsb(0), m_nMsb(0), m_stCmd() {}
    virtual ~CQuendaISPCtrlCmd() {}

    std::string m_strName;
    int32_t m_nId;
    int32_t m_nLsb;
    int32_t m_nMsb;
    QuendaISPCtrl m_stCmd;
    std::vector<int32_t> m_vValues;
};

#endif
