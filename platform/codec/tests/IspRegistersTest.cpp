#include "IspRegisters.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A command record: length word, packet, checksum.
std::vector<uint8_t> Command(uint8_t op, uint8_t bank, uint16_t reg, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> cmd(128, 0);
    uint8_t len = (uint8_t)(8 + data.size());
    cmd[0] = len;
    cmd[4] = len;
    cmd[5] = 0x01;
    cmd[6] = (uint8_t)(len - 3);
    cmd[7] = op;
    cmd[8] = bank;
    cmd[9] = (uint8_t)(reg >> 8);
    cmd[10] = (uint8_t)reg;
    for (size_t i = 0; i < data.size(); ++i) cmd[11 + i] = data[i];
    uint8_t sum = 0;
    for (int i = 4; i <= len + 2; ++i) sum = (uint8_t)(sum + cmd[i]);
    cmd[len + 3] = sum;
    return cmd;
}

} // namespace

TEST(IspRegisters, ReadAnswersWhatWasWritten)
{
    CIspRegisters isp;
    std::vector<uint8_t> result(1024, 0);
    ASSERT_EQ(isp.Execute(Command(CIspRegisters::OP_WRITE, 3, 0x1234, {0x78, 0x56}).data(), result.data()), 0);

    std::vector<uint8_t> reply(1024, 0);
    ASSERT_EQ(isp.Execute(Command(CIspRegisters::OP_READ, 3, 0x1234, {2}).data(), reply.data()), 0);
    EXPECT_EQ(reply[6] - 2, 2);
    EXPECT_EQ(reply[8], 0x78);
    EXPECT_EQ(reply[9], 0x56);

    // Another bank is another register.
    std::vector<uint8_t> other(1024, 0);
    ASSERT_EQ(isp.Execute(Command(CIspRegisters::OP_READ, 4, 0x1234, {1}).data(), other.data()), 0);
    EXPECT_EQ(other[6], 3);
    EXPECT_EQ(other[8], 0);
}

TEST(IspRegisters, RefusesMalformedCommands)
{
    CIspRegisters isp;
    std::vector<uint8_t> result(1024, 0);
    std::vector<uint8_t> bad = Command(CIspRegisters::OP_WRITE, 0, 1, {1});
    bad[12] ^= 0xFF;   // checksum
    EXPECT_EQ(isp.Execute(bad.data(), result.data()), -1);
    std::vector<uint8_t> shortLen = Command(CIspRegisters::OP_WRITE, 0, 1, {1});
    shortLen[0] = 200;
    EXPECT_EQ(isp.Execute(shortLen.data(), result.data()), -1);
    EXPECT_EQ(isp.Execute(nullptr, result.data()), -1);
}
