// The serial port on a pseudo-terminal standing for "/dev/ttyAMA1".
#include "TestRoot.h"
#include "Uart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace {

class UartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_nMaster, 0);
        // The other side of a pseudo-terminal can be opened only after grantpt and unlockpt.
        ASSERT_EQ(grantpt(m_nMaster), 0);
        ASSERT_EQ(unlockpt(m_nMaster), 0);
        m_root.MakeDirs("/dev");
        // The link makes port 1 under the test root lead to the pseudo-terminal, so CUart opens it
        // by its usual device name.
        ASSERT_EQ(symlink(ptsname(m_nMaster), m_root.RootPath("/dev/ttyAMA1").c_str()), 0);
    }
    void TearDown() override
    {
        // A test may have closed the master itself and set it to -1.
        if (m_nMaster >= 0) close(m_nMaster);
    }
    struct termios Settings()
    {
        // Terminal settings belong to the device, not to a descriptor, so a second descriptor sees
        // what CUart has set.
        int fd = open(m_root.RootPath("/dev/ttyAMA1").c_str(), O_RDWR | O_NOCTTY);
        struct termios tio = {};
        tcgetattr(fd, &tio);
        close(fd);
        return tio;
    }

    CTestRoot m_root;
    int m_nMaster = -1;
};

TEST_F(UartTest, OpensRaw8N1AtTheRequestedSpeed)
{
    CUart uart;
    ASSERT_EQ(uart.Open(1, 0, 115200, 0, 8, 1), 0);
    struct termios tio = Settings();
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
    // With these off, bytes of a frame that equal control characters pass as data, and nothing
    // received is echoed back.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // With VMIN and VTIME both 0 a read returns at once with whatever is there, so the terminal
    // itself adds no waiting.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// A pseudo-terminal keeps 8 data bits without parity whatever it is told,
// so the settings themselves are checked here.
TEST(UartSettingsTest, TwoStopBitsOddOrEvenParityAndTheDataBits)
{
    struct termios tio;
    // The arguments after the speed are parity, data bits and stop bits. Parity 2 is odd and sets
    // PARODD besides PARENB; parity 1 is even and sets PARENB alone.
    ASSERT_EQ(CUart::MakeSettings(9600, 2, 7, 2, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B9600);
    EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB | PARODD), (tcflag_t)(CSTOPB | PARENB | PARODD));
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS7);
    ASSERT_EQ(CUart::MakeSettings(1200, 1, 5, 1, &tio), 0);
    EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB | PARODD), (tcflag_t)PARENB);
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS5);
    // Speed 0 is refused as well; in termios B0 means hanging up the line.
    EXPECT_EQ(CUart::MakeSettings(0, 0, 8, 1, &tio), -1);
    EXPECT_EQ(CUart::MakeSettings(230400, 0, 8, 1, &tio), -1);
}

TEST_F(UartTest, RefusesASpeedTheLineDoesNotKnowAndAMissingDevice)
{
    CUart uart;
    EXPECT_EQ(uart.Open(1, 0, 12345, 0, 8, 1), -1);
    // A failed Open leaves no descriptor behind.
    EXPECT_EQ(uart.GetFd(), -1);
    EXPECT_EQ(uart.Open(3, 0, 115200, 0, 8, 1), -1);
    EXPECT_EQ(uart.GetFd(), -1);
}

TEST_F(UartTest, CloseRestoresTheSettingsAndIsHarmlessWhenNeverOpened)
{
    CUart never;
    EXPECT_EQ(never.Close(), 0);
    EXPECT_EQ(never.GetFd(), -1);

    struct termios before = Settings();
    // The line must start in canonical mode, or the last check would pass without anything being
    // restored.
    ASSERT_TRUE(before.c_lflag & ICANON);
    CUart uart;
    ASSERT_EQ(uart.Open(1, 0, 115200, 0, 8, 1), 0);
    EXPECT_FALSE(Settings().c_lflag & ICANON);
    EXPECT_EQ(uart.Close(), 0);
    EXPECT_EQ(uart.GetFd(), -1);
    EXPECT_TRUE(Settings().c_lflag & ICANON);
}

TEST_F(UartTest, WritesWholeFramesAndReadsWhatArrives)
{
    CUart uart;
    ASSERT_EQ(uart.Open(1, 0, 115200, 0, 8, 1), 0);
    const unsigned char frame[] = {0xE5, 0x01, 0x00, 0x80, 0x66};
    EXPECT_EQ(uart.Write(frame, sizeof(frame), 10), (int)sizeof(frame));
    unsigned char got[8] = {};
    ASSERT_EQ(read(m_nMaster, got, sizeof(got)), (ssize_t)sizeof(frame));
    EXPECT_EQ(memcmp(got, frame, sizeof(frame)), 0);

    ASSERT_EQ(write(m_nMaster, frame, 3), 3);
    unsigned char in[5] = {};
    EXPECT_EQ(uart.Read(in, 3, 10), 3);
    EXPECT_EQ(memcmp(in, frame, 3), 0);
}

TEST_F(UartTest, TellsATimeOutFromALineThatFailed)
{
    CUart uart;
    ASSERT_EQ(uart.Open(1, 0, 115200, 0, 8, 1), 0);
    unsigned char b;
    EXPECT_EQ(uart.Read(&b, 1, 10), 0);
    // Asking for no bytes gives 0 too, the same as a time-out.
    EXPECT_EQ(uart.Read(&b, 0, 10), 0);

    // Closing the master hangs up the line, which Read and Write must report as -1, not as a
    // time-out.
    close(m_nMaster);
    // Keeps TearDown from closing the same number again.
    m_nMaster = -1;
    EXPECT_EQ(uart.Read(&b, 1, 10), -1);
    const unsigned char frame[] = {0xE5};
    EXPECT_EQ(uart.Write(frame, 1, 2), -1);
}

TEST_F(UartTest, AnAdoptedDescriptorIsGivenBackNotClosed)
{
    CUart owner;
    ASSERT_EQ(owner.Open(1, 0, 115200, 0, 8, 1), 0);
    {
        // The borrower goes out of scope at the end of this block; the owner's Write below works
        // only if that left the descriptor open.
        CUart borrower;
        borrower.Adopt(owner.GetFd());
        const unsigned char b = 0x42;
        EXPECT_EQ(borrower.Write(&b, 1, 1), 1);
    }
    const unsigned char b = 0x43;
    EXPECT_EQ(owner.Write(&b, 1, 1), 1);
}

} // namespace
