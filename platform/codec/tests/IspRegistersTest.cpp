/*
 * Drives CIspRegisters with hand-built command records and checks its replies byte by byte.
 * Command frames an operation on a bank and register, Execute takes the record and fills a reply
 * buffer, and the tests read the data from byte 8 of that reply. Each test makes its own
 * CIspRegisters, so registers written in one are not seen in another. The calibration test also
 * passes the time to Execute, which lets it step through the seconds without waiting.
 */
#include "IspRegisters.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A command record: length word, packet, checksum.
std::vector<uint8_t> Command(uint8_t op, uint8_t bank, uint16_t reg, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> cmd(128, 0);
    // Counts the packet from byte 4 through the checksum. One data byte gives 9: the data is at
    // byte 11 and the checksum at byte 12. More than 116 data bytes would run past the 128-byte
    // record.
    uint8_t len = (uint8_t)(8 + data.size());
    cmd[0] = len;
    cmd[4] = len;
    cmd[5] = 0x01;
    // Counts from the operation byte through the checksum: 1 + 1 + 2 + data + 1, so 6 for one data
    // byte.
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
    // The reply's count covers the operation byte, the data and the checksum, so the data length
    // is the count less 2.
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
    // Only the length word changes. The packet's own length at byte 4 stays 9, so the two
    // disagree, and 200 also exceeds the record's 128 bytes.
    shortLen[0] = 200;
    EXPECT_EQ(isp.Execute(shortLen.data(), result.data()), -1);
    EXPECT_EQ(isp.Execute(nullptr, result.data()), -1);
}

TEST(IspRegisters, ReplyIsFramedLikeACommand)
{
    CIspRegisters isp;
    std::vector<uint8_t> result(1024, 0);
    ASSERT_EQ(isp.Execute(Command(CIspRegisters::OP_WRITE, 2, 0x0060, {0x04, 0x03, 0x02, 0x01}).data(), result.data()), 0);
    std::vector<uint8_t> reply(1024, 0);
    ASSERT_EQ(isp.Execute(Command(CIspRegisters::OP_READ, 2, 0x0060, {4}).data(), reply.data()), 0);
    // L = 9 for four data bytes, least significant first, then the checksum.
    const uint8_t expected[] = {9, 0, 0, 0, 9, 1, 6, 1, 4, 3, 2, 1, 27};
    // The checksum adds up from byte 4, leaving out the length word: 9 + 1 + 6 + 1 + 4 + 3 + 2 + 1
    // = 27.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 13), std::vector<uint8_t>(expected, expected + 13));
}

TEST(IspRegisters, CalibrationHandshakeAndFixedRecords)
{
    const int64_t s = 1000000000;
    CIspRegisters isp;
    std::vector<uint8_t> r(1024, 0);
    ASSERT_EQ(isp.Execute(Command(CIspRegisters::OP_WRITE, 8, 1, {3}).data(), r.data(), 10 * s), 0);
    auto subMode = [&](int64_t now) {
        std::vector<uint8_t> reply(1024, 0);
        isp.Execute(Command(CIspRegisters::OP_READ, 8, 1, {1}).data(), reply.data(), now);
        return reply[8];
    };
    EXPECT_EQ(subMode(10 * s), 3);
    EXPECT_EQ(subMode(11 * s), 4);
    // The answer follows the mode set last, not what was read before: the same register gives 4,
    // then 255, and under ADJUST_STALL 3 again.
    isp.SetAdjustMode(CIspRegisters::ADJUST_FAIL);
    EXPECT_EQ(subMode(12 * s), 255);
    isp.SetAdjustMode(CIspRegisters::ADJUST_STALL);
    EXPECT_EQ(subMode(13 * s), 3);
    // The calibration results, and the fixed records of operations 0x00 and 0x06.
    std::vector<uint8_t> reply(1024, 0);
    isp.Execute(Command(CIspRegisters::OP_READ, 8, 0x3F, {1}).data(), reply.data());
    EXPECT_EQ(reply[8], 0x41);
    std::vector<uint8_t> flag(128, 0);
    // Written out by hand because Command always adds a bank and a register, which these records
    // lack. The checksum is 6 + 1 + 3 + 6 + 1 = 0x11.
    const uint8_t rec[] = {6, 0, 0, 0, 6, 1, 3, 6, 1, 0x11};
    std::copy(rec, rec + sizeof(rec), flag.begin());
    EXPECT_EQ(isp.Execute(flag.data(), r.data()), 0);
    std::vector<uint8_t> flen(128, 0);
    const uint8_t rec2[] = {9, 0, 0, 0, 9, 1, 6, 0, 0x46, 0x4C, 0x45, 0x4E, 0x35};
    std::copy(rec2, rec2 + sizeof(rec2), flen.begin());
    EXPECT_EQ(isp.Execute(flen.data(), r.data()), 0);
}
