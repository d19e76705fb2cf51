// The camera-module firmware update at start: the update file in the upload
// folder, the module's boot loader on the pseudo-terminal, the result to
// the web front end and the reboot request.
#include "Turret.h"
#include "TurretBench.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char UPDATE_DIR[] = "/data/AddOns/9/";

// A firmware image of 64 KB and a little more, every byte telling its place.
Bytes Image()
{
    Bytes image(65536 + 100);
    // A fixed seed gives the same bytes at each call, so a test can compare the flash with its own
    // copy. Bits 16 to 23 are taken because the low bits of such a generator repeat after short
    // periods.
    uint32_t x = 12345;
    for (uint8_t& b : image) {
        x = x * 1103515245 + 12345;
        b = (uint8_t)(x >> 16);
    }
    return image;
}

class TurretUpdateTest : public ::testing::Test {
protected:
    void Put(const std::string& name, const Bytes& content)
    {
        m_bench.root.WriteFile(UPDATE_DIR + name, std::string(content.begin(), content.end()));
    }
    bool Exists(const std::string& name)
    {
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link counts as present whatever it points
        // to.
        return lstat(m_bench.root.RootPath(UPDATE_DIR + name).c_str(), &st) == 0;
    }
    bool ModuleSawBootFrame()
    {
        // The last byte is the low byte of the sum of the others: E5 + 01 + D9 = 1BF, hence BF.
        const Bytes boot = {0xE5, 0x01, 0x00, 0xD9, 0x00, 0x00, 0x00, 0xBF};
        for (const Bytes& f : m_bench.module.Frames())
            if (f == boot) return true;
        return false;
    }
    void SetVersion(std::vector<uint8_t> v)
    {
        m_bench.module.With([&v](CCameraModule& m) {
            // The length comes from v alone, so v must not be longer than m_abVersion.
            std::copy(v.begin(), v.end(), m.m_abVersion);
            return 0;
        });
    }

    CTurretBench m_bench;
};

TEST_F(TurretUpdateTest, ANewerFirmwareIsFlashedReportedAndTheCameraRebooted)
{
    Bytes image = Image();
    Put("QDV4300R_140701.bin", image);
    Put("notes.txt", {'x'});
    m_bench.module.With([](CCameraModule& m) {
        m.FailBootBlock(3, 0x01);
        return 0;
    });
    // The argument is accepted in either case: lower here, upper in the tests below.
    ASSERT_EQ(m_bench.StartTurret({"fw_update"}), 0);

    Bytes result = m_bench.ReceiveId(*m_bench.web, MSG_MCUUpdateResult, 30000);
    ASSERT_EQ(result.size(), 8u);
    EXPECT_EQ(std::string((const char*)result.data(), 3), "Mai");
    EXPECT_EQ(MsgFlag(result), 0);
    EXPECT_EQ(MsgFlag(m_bench.ReceiveId(*m_bench.mai, MSG_Command)), CMD_Reboot);
    // After a successful update Turret ends by itself, so there is no StopTurret here.
    EXPECT_EQ(m_bench.WaitExit(10000), 0);

    m_bench.module.With([&image](CCameraModule& m) {
        EXPECT_TRUE(m.m_fUpdated);
        std::vector<int> pages;
        // A page is 1 KB: page 4 starts at 4096 and page 63 ends at 65536, so the last 100 bytes
        // of the image have no page. Each page must be listed once and in order, although page 4
        // is selected twice.
        for (int p = 4; p < 64; ++p) pages.push_back(p);
        EXPECT_EQ(m.m_vPagesWritten, pages);
        // Pages 4 to 7 hold the file's first 4 KB, later pages the bytes of
        // their own address; the boot loader's first 4 KB stay.
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 4096, m.m_vFlash.begin() + 4096));
        // Bytes 4096 to 8191 of the file are not expected in the flash, as the file's first 4 KB
        // take their addresses.
        EXPECT_TRUE(std::equal(image.begin() + 8192, image.begin() + 65536, m.m_vFlash.begin() + 8192));
        EXPECT_TRUE(std::all_of(m.m_vFlash.begin(), m.m_vFlash.begin() + 4096, [](uint8_t b) { return b == 0xFF; }));
        return 0;
    });
    // The third block failed: page 4 was selected again.
    const Bytes select4 = WithChecksum({0x01, 0x00, 0x08, 0x05, 4, 0x00, 16, 0x00, 0x04, 0x00});
    std::vector<Bytes> frames = m_bench.module.Frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), select4), 2);
    EXPECT_FALSE(Exists("QDV4300R_140701.bin"));
    EXPECT_TRUE(Exists("notes.txt"));
    EXPECT_NE(m_bench.Output().find(" / Updating (100%)"), std::string::npos);
}

TEST_F(TurretUpdateTest, WithoutTheSupervisorTheRebootStandInRuns)
{
    Put("QDV4300R_140701.bin", Image());
    // The supervisor's end has to be gone before Turret starts, so that the reboot request finds
    // no receiver.
    m_bench.mai.reset();
    m_bench.root.AddStandIn("reboot");
    ASSERT_EQ(m_bench.StartTurret(), 0);
    EXPECT_EQ(m_bench.WaitExit(30000), 0);
    EXPECT_FALSE(m_bench.StandInLogEmpty("reboot"));
    // Started without arguments, Turret does not report to the web front end.
    EXPECT_TRUE(m_bench.ReceiveId(*m_bench.web, MSG_MCUUpdateResult, 200).empty());
}

TEST_F(TurretUpdateTest, AFailedUpdateIsReportedAndTurretGoesOn)
{
    Put("QDV4300R_140701.bin", Image());
    m_bench.module.With([](CCameraModule& m) {
        // Three failed blocks: page 4 would need a fourth selection.
        for (int n = 1; n <= 3; ++n) m.FailBootBlock(n, 0x01);
        return 0;
    });
    ASSERT_EQ(m_bench.StartTurret({"FW_UPDATE"}), 0);
    EXPECT_EQ(MsgFlag(m_bench.ReceiveId(*m_bench.web, MSG_MCUUpdateResult, 30000)), CTurret::UPDATE_FAILED);
    // The count includes the selection that is no longer made: three failures, then 4.
    EXPECT_TRUE(m_bench.WaitLog("MCU Update Fail!!..Retry count: 4, (2, 4)"));
    EXPECT_TRUE(m_bench.WaitLog("stays in its boot loader"));
    // The file stays for the next attempt; Turret runs on.
    EXPECT_TRUE(Exists("QDV4300R_140701.bin"));
    // Unlike after a success, Turret is still running and has to be stopped here.
    EXPECT_EQ(m_bench.StopTurret(), 0);
}

TEST_F(TurretUpdateTest, OtherArgumentsSkipTheCheck)
{
    Put("QDV4300R_140701.bin", Image());
    ASSERT_EQ(m_bench.StartTurret({"FW_UPDATE", "now"}), 0);
    // Waiting for the start comes first: before it, a missing boot frame would prove nothing.
    ASSERT_TRUE(m_bench.WaitStarted());
    EXPECT_FALSE(ModuleSawBootFrame());
    EXPECT_TRUE(Exists("QDV4300R_140701.bin"));
    EXPECT_TRUE(m_bench.ReceiveId(*m_bench.web, MSG_MCUUpdateResult, 200).empty());
    EXPECT_EQ(m_bench.StopTurret(), 0);
}

struct BadUpdate {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* what;
    const char* name;
    int size;                       // bytes of the file; -1: a link to a file outside the folder
    std::vector<uint8_t> version;   // of the module
    // The flag of the message to the web front end: 9 when the file cannot be opened or read in
    // full, 5 when its name or a version rules the update out.
    int result;
    // The file is removed once its version has been read and the update ruled out by it or by the
    // module's version; after the other refusals it stays.
    bool stays;
    const char* log;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadUpdate; without it a failing case would be printed as raw bytes.
void PrintTo(const BadUpdate& c, std::ostream* os)
{
    *os << c.what;
}

class TurretBadUpdateTest : public TurretUpdateTest, public ::testing::WithParamInterface<BadUpdate> {
};

TEST_P(TurretBadUpdateTest, IsRefusedWithoutTouchingTheModule)
{
    const BadUpdate& c = GetParam();
    // The version must be in place before Turret starts, as the check runs at start.
    SetVersion(c.version);
    if (c.size >= 0) {
        Bytes image = Image();
        // Cuts the image to size: 65536 drops only the 100 bytes past the last page, while 1000 is
        // too short to be accepted.
        image.resize(c.size);
        Put(c.name, image);
    } else {
        Bytes image = Image();
        m_bench.root.MakeDirs(UPDATE_DIR);
        m_bench.root.WriteFile("/data/outside.bin", std::string(image.begin(), image.end()));
        ASSERT_EQ(symlink("../outside.bin", m_bench.root.RootPath(UPDATE_DIR + std::string(c.name)).c_str()), 0);
    }
    ASSERT_EQ(m_bench.StartTurret({"FW_UPDATE"}), 0);
    EXPECT_EQ(MsgFlag(m_bench.ReceiveId(*m_bench.web, MSG_MCUUpdateResult, 30000)), c.result);
    EXPECT_TRUE(m_bench.WaitLog(c.log));
    EXPECT_EQ(Exists(c.name), c.stays);
    EXPECT_FALSE(ModuleSawBootFrame());
    EXPECT_EQ(m_bench.StopTurret(), 0);
}

// The six digits in the file name are set against the first three version bytes of the module:
// 140610 equals {14, 6, 10} and 140101 is lower, so neither is flashed. For ModuleTooOld the file
// is newer than {13, 1, 1}, and the module's own version decides.
INSTANTIATE_TEST_SUITE_P(
    Files, TurretBadUpdateTest,
    ::testing::Values(
        BadUpdate{"Short", "QDV4300R_140701.bin", 1000, {14, 6, 10, 1}, 9, true, "Fail to read MCU update file"},
        BadUpdate{"Same", "QDV4300R_140610.bin", 65536, {14, 6, 10, 1}, 5, false, "No Need to Upgrade MCU FW"},
        BadUpdate{"Older", "QDV4300R_140101.bin", 65536, {14, 6, 10, 1}, 5, false, "No Need to Upgrade MCU FW"},
        BadUpdate{"NoVersion", "QDV4300R_abcdef.bin", 65536, {14, 6, 10, 1}, 5, true, "Failed to check version"},
        BadUpdate{"OtherProduct", "XY4300_140701.bin", 65536, {14, 6, 10, 1}, 5, true, "Failed to find MCU update"},
        BadUpdate{"ModuleTooOld", "QDV4300R_140701.bin", 65536, {13, 1, 1, 1}, 5, false, "too old to support"},
        BadUpdate{"LinkOutside", "QDV4300R_140701.bin", -1, {14, 6, 10, 1}, 9, true, "Fail to open MCU update file"}),
    [](const ::testing::TestParamInfo<BadUpdate>& info) { return std::string(info.param.what); });

} // namespace
