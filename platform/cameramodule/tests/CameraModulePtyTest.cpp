// The camera module on its pseudo-terminal, written and read through the
// link as the PTZ service does.

#include "CameraModulePty.h"
#include "MonoClock.h"
#include "TestRoot.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Only a module that never answers runs into this bound.
const int kGiveUpMs = 60000;

// A service clock that stands still.
void FrozenClock(struct timespec* now)
{
    now->tv_sec = 1000;
    now->tv_nsec = 0;
}

class CameraModulePtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strLink = m_root.Dir() + "/ttyAMA1";
        ASSERT_EQ(m_module.Start(m_strLink), 0);
        m_nFd = open(m_strLink.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_nFd, 0);
    }
    void TearDown() override
    {
        CMonoClock::SetSource(nullptr);
        if (m_nFd >= 0) close(m_nFd);
        m_module.Stop();
    }

    // Writes the command bytes as a frame with its checksum.
    void SendCommand(std::vector<uint8_t> frame)
    {
        frame.insert(frame.begin(), {0xE5, 0x01, 0x00});
        unsigned int sum = 0;
        for (uint8_t b : frame) sum += b;
        frame.push_back((uint8_t)sum);
        ASSERT_EQ(write(m_nFd, frame.data(), frame.size()), (ssize_t)frame.size());
    }
    // The next n bytes on the line, or fewer when the wait gives up.
    std::vector<uint8_t> Read(size_t n)
    {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p = {m_nFd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buffer[64];
            const ssize_t r = read(m_nFd, buffer, std::min(sizeof(buffer), n - got.size()));
            if (r > 0) got.insert(got.end(), buffer, buffer + r);
        }
        return got;
    }

    CTestRoot m_root;
    CCameraModulePty m_module;
    std::string m_strLink;
    int m_nFd = -1;
};

// A late reply comes after its delay on the real clock, even while a test
// holds the service's clock still.
TEST_F(CameraModulePtyTest, ALateReplyComesWhileTheServicesClockStandsStill)
{
    m_module.With([](CCameraModule& module) { module.AddFault({0xE0, 0x80}, CCameraModule::FAULT_LATE, 1, 20); });
    CMonoClock::SetSource(FrozenClock);
    ASSERT_NO_FATAL_FAILURE(SendCommand({0xE0, 0x80, 0x00, 0x00}));
    // The firmware version: E5 01 00 80, four bytes of data, the checksum.
    const std::vector<uint8_t> reply = Read(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 5),
              std::vector<uint8_t>({0xE5, 0x01, 0x00, 0x80, 0x04}));
}

} // namespace
