// The Turret program against the camera module on a pseudo-terminal, with
// stand-ins for the web front end, the supervisor, the log, the event
// service and the camera/video thread.
#include "ConsoleText.h"
#include "ChildSignal.h"
#include "TestDatabase.h"
#include "Turret.h"
#include "TurretBench.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

const Bytes ACK = {0xE5, 0x01, 0x00, 0x80, 0x66};

// Sends each command list from the web front end and compares the frames
// that reach the module with the expected ones.
void ExpectFrames(CTurretBench& bench, int id, int flag, const std::string& text, const std::vector<Bytes>& cmds)
{
    SCOPED_TRACE(text);
    std::vector<std::string> want;
    for (const Bytes& c : cmds) want.push_back(Hex(ModuleFrame(c)));
    EXPECT_EQ(bench.Exchange(*bench.web, TextMsg("Web", id, flag, text), cmds.size()), want);
}

TEST(TurretProgramTest, WarmsUpWithTheNoticeAndConfiguresTheModel)
{
    CTurretBench bench;
    bench.module.With([](CCameraModule& m) {
        m.m_nWarmUpPolls = 2;
        return 0;
    });
    ASSERT_EQ(bench.StartTurret(), 0);
    ASSERT_TRUE(bench.WaitStarted());

    for (int len : {10, 10, 0}) {
        Bytes osd = bench.ReceiveId(*bench.cnv, 2019);
        ASSERT_EQ(osd.size(), 1440u);
        EXPECT_EQ(std::string((const char*)osd.data(), 3), "PTZ");
        EXPECT_EQ(osd[8], len);
        EXPECT_EQ(MsgTextOf(osd), "WARMING UP");
    }
    EXPECT_TRUE(bench.WaitLog("WarmUp status is complete!!"));

    std::vector<std::string> frames;
    for (const Bytes& f : bench.module.Frames()) frames.push_back(Hex(f));
    auto seen = [&frames](const Bytes& cmd) {
        return std::find(frames.begin(), frames.end(), Hex(ModuleFrame(cmd))) != frames.end();
    };
    EXPECT_TRUE(seen({0xC5, 0x05, 0x02, 0x00}));   // PRODUCT_SEL:QDV4300R
    EXPECT_TRUE(seen({0xC5, 0x02, 0x00, 0x00}));   // DAYNIGHT:AUTO
    EXPECT_TRUE(seen({0xC5, 0x00, 0x03, 0x0A}));   // MAXSHUTTER:1/30
    EXPECT_TRUE(seen({0xC5, 0x01, 0x02, 0x01}));   // DNABFMODE:ON for the stored LOW
    EXPECT_TRUE(seen({0xC5, 0x07, 0x00, 0x28}));   // DNSTEPAF:LOW, 40
    EXPECT_TRUE(seen({0xC5, 0x05, 0x01, 0x00}));   // ALGO_HOLD:OFF

    EXPECT_EQ(bench.DbValue("select Value from SpecialFeature where Key = 'WebOSDFeature'"), "16");
    // The version as the stored sequence reads it: two digits per byte.
    EXPECT_EQ(bench.DbValue("select Value from SimpleConfig where Key = 'MCUVersion'"), "14061001");
    EXPECT_EQ(bench.StopTurret(), 0);
}

TEST(TurretProgramTest, CommandsFromTheWebFrontEndProduceTheExactFrames)
{
    CTurretBench bench;
    ASSERT_EQ(bench.StartTurret(), 0);
    ASSERT_TRUE(bench.WaitStarted());

    // Speeds of the default configuration: pan 5, tilt 5, zoom 3, focus 3.
    ExpectFrames(bench, MSG_Command, CMD_PTZCommands, "ZOOM:TELE;STOP:ZOOM;", {{0xF4, 0x08, 0x00, 0x03}});
    ExpectFrames(bench, MSG_Command, CMD_PTZCommands, "FOCUS:FAR;FOCUS:FAR;STOP:FOCUS;",
                 {{0xF4, 0x01, 0x00, 0x03}, {0x25, 0x01, 0x80, 0x80}, {0x00, 0x00, 0x00, 0x00}});
    ExpectFrames(bench, MSG_Command, CMD_PTZCommands2, "MOVE:UP;MOVE:UP;MOVE:UP;STOP:MOVE;",
                 {{0xF4, 0x20, 0x00, 0x05}, {0x00, 0x20, 0x7F, 0x7F}, {0x00, 0x20, 0x7F, 0x7F}, {0x00}});
    ExpectFrames(bench, MSG_Command, CMD_PTZCommands, "STOP:MOVE;", {{0x00}});
    ExpectFrames(bench, MSG_Command, CMD_PTZCommands, "MOVE:SIDEWAYS;", {});
    EXPECT_TRUE(bench.WaitLog("unknown argument: MOVE_STEP:SIDEWAYS"));

    ExpectFrames(bench, MSG_SetConf, 0, "DAYNIGHT:NIGHT", {{0xC5, 0x02, 0x00, 0x02}});
    EXPECT_EQ(MsgFlag(bench.ReceiveId(*bench.evt, MSG_ConfigUpdate)), CFG_Capture);
    ExpectFrames(bench, MSG_SetConf, 0, "DAYNIGHT:night", {});
    EXPECT_TRUE(bench.WaitLog("unknown argument: DAYNIGHT:night"));
    ExpectFrames(bench, MSG_SetConf, 0, "DAYNIGHT:EXT", {});
    EXPECT_EQ(MsgFlag(bench.ReceiveId(*bench.evt, MSG_ConfigUpdate)), CFG_Capture);
    EXPECT_EQ(MsgFlag(bench.ReceiveId(*bench.evt, MSG_ConfigUpdate)), CFG_Capture);
    ExpectFrames(bench, MSG_SetConf, 0, "DNSCHEDULE:1", {});
    EXPECT_EQ(MsgFlag(bench.ReceiveId(*bench.evt, MSG_ConfigUpdate)), CFG_DayNightSchedule);

    // From the event service the mode goes to the module only.
    size_t before = bench.module.Frames().size();
    bench.Send(*bench.evt, TextMsg("Evt", MSG_SetConf, 0, "DAYNIGHT:DAY"));
    ASSERT_EQ(bench.FramesAfter(before, 1).size(), 1u);
    EXPECT_TRUE(bench.ReceiveId(*bench.evt, MSG_ConfigUpdate, 300).empty());
    EXPECT_EQ(bench.StopTurret(), 0);
}

TEST(TurretProgramTest, RepliesAndReportsReachTheWebFrontEnd)
{
    CTurretBench bench;
    ASSERT_EQ(bench.StartTurret(), 0);
    ASSERT_TRUE(bench.WaitStarted());

    // A raw frame goes to the line at once; the module's answer comes back
    // as text and the completion as 8003.
    Bytes raw = ModuleFrame({0xC5, 0x02, 0x00, 0x01});
    ExpectFrames(bench, MSG_Command, CMD_PTZRaw, Hex(raw), {{0xC5, 0x02, 0x00, 0x01}});
    Bytes reply = bench.ReceiveId(*bench.web, MSG_CameraModule);
    EXPECT_EQ(MsgTextOf(reply), "E501008066");
    EXPECT_EQ(MsgTextOf(bench.ReceiveId(*bench.web, MSG_PTZCmdDone)), "E501008066");
    ExpectFrames(bench, MSG_Command, CMD_PTZRaw, Hex(raw) + "0", {});
    EXPECT_TRUE(bench.WaitLog("Raw camera module frame refused"));

    // The module's aging report.
    Bytes aging = WithChecksum({0xE5, 0x01, 0x00, 0xFB, 0x02, 0x01, 0x02});
    bench.module.Inject(aging);
    Bytes done = bench.ReceiveId(*bench.web, MSG_PTZCmdDone);
    EXPECT_EQ(MsgTextOf(done), Hex(aging));
    EXPECT_EQ(bench.DbValue("select Value from SimpleConfig where Key = 'AgingPTZCount'"), "258");

    // A stored sequence: the version goes to the database, not to the web.
    bench.module.With([](CCameraModule& m) {
        m.m_abVersion[1] = 7;
        return 0;
    });
    ExpectFrames(bench, MSG_CameraModule, 0, "MCUVERSION", {{0xE0, 0x80}});
    EXPECT_EQ(bench.DbValue("select Value from SimpleConfig where Key = 'MCUVersion'"), "14071001");
    EXPECT_TRUE(bench.ReceiveId(*bench.web, MSG_CameraModule, 300).empty());
    EXPECT_EQ(bench.StopTurret(), 0);
}

TEST(TurretProgramTest, MissingRepliesAreResentAndMalformedOnesDropped)
{
    CTurretBench bench;
    ASSERT_EQ(bench.StartTurret(), 0);
    ASSERT_TRUE(bench.WaitStarted());
    bench.module.With([](CCameraModule& m) {
        m.AddFault({0xF4, 0x08}, CCameraModule::FAULT_DROP, 1);
        m.AddFault({0xC5, 0x02, 0x00}, CCameraModule::FAULT_BAD_CHECKSUM, 1);
        m.AddFault({0xC5, 0x00, 0x00}, CCameraModule::FAULT_OVERLONG, 1);
        m.AddFault({0xC5, 0x00, 0x01}, CCameraModule::FAULT_BUSY, 1);
        m.AddFault({0xE0, 0x80}, CCameraModule::FAULT_BAD_CHECKSUM, 1);
        m.m_abVersion[1] = 8;
        return 0;
    });
    const Bytes zoom = {0xF4, 0x08, 0x00, 0x03};
    ExpectFrames(bench, MSG_Command, CMD_PTZCommands, "ZOOM:TELE;STOP:ZOOM;", {zoom, zoom});
    const Bytes day = {0xC5, 0x02, 0x00, 0x01};
    ExpectFrames(bench, MSG_SetConf, 0, "DAYNIGHT:DAY", {day, day});
    const Bytes defog = {0xC5, 0x00, 0x00, 0x01};
    ExpectFrames(bench, MSG_SetConf, 0, "DEFOG:LOW", {defog, defog});
    const Bytes agc = {0xC5, 0x00, 0x01, 0x02};
    ExpectFrames(bench, MSG_SetConf, 0, "AGC:MIDDLE", {agc, agc});
    ExpectFrames(bench, MSG_CameraModule, 0, "MCUVERSION", {{0xE0, 0x80}, {0xE0, 0x80}});
    EXPECT_EQ(bench.DbValue("select Value from SimpleConfig where Key = 'MCUVersion'"), "14081001");

    // Only the busy status reaches the web front end, as a frame of no command.
    EXPECT_EQ(MsgTextOf(bench.ReceiveId(*bench.web, MSG_CameraModule, 300)), "E5010002E8");
    EXPECT_TRUE(bench.ReceiveId(*bench.web, MSG_CameraModule, 300).empty());
    EXPECT_EQ(bench.StopTurret(), 0);
    EXPECT_NE(bench.Output().find("CheckSum Error: "), std::string::npos) << bench.Output();
}

TEST(TurretProgramTest, ACommandQueuedBehindAnUnansweredOneIsSentAndTheDropLogged)
{
    CTurretBench bench;
    ASSERT_EQ(bench.StartTurret(), 0);
    ASSERT_TRUE(bench.WaitStarted());
    bench.WaitQuiet();
    bench.module.With([](CCameraModule& m) {
        m.AddFault({0xF4, 0x08}, CCameraModule::FAULT_DROP, 100);
        return 0;
    });
    size_t before = bench.module.Frames().size();
    bench.Send(*bench.web, TextMsg("Web", MSG_Command, CMD_PTZCommands, "ZOOM:TELE;"));
    // The night-mode change arrives while the zoom step is being resent.
    ASSERT_TRUE(bench.module.WaitFrames(before + 2, 5000));
    bench.Send(*bench.web, TextMsg("Web", MSG_SetConf, 0, "DAYNIGHT:NIGHT"));

    std::vector<Bytes> frames = bench.FramesAfter(before, 13, 30000);
    ASSERT_EQ(frames.size(), 13u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(Hex(frames[i]), Hex(ModuleFrame({0xF4, 0x08, 0x00, 0x03}))) << i;
    EXPECT_EQ(Hex(frames[12]), Hex(ModuleFrame({0xC5, 0x02, 0x00, 0x02})));
    EXPECT_TRUE(bench.WaitLog("Camera module command ZOOM_STEP dropped: no reply to 12 sends"));
    EXPECT_EQ(bench.StopTurret(), 0);
}

TEST(TurretProgramTest, GBTPTZTextsReachTheModule)
{
    CTurretBench bench;
    ASSERT_EQ(RunSql("vuzedi.db", "update Spec set PTZSupport = 1"), 0);
    ASSERT_EQ(bench.StartTurret(), 0);
    ASSERT_TRUE(bench.WaitStarted());

    ExpectFrames(bench, MSG_GBTCommand, GBT_PTZCmd, "PTZ_P:1,T:2,Z:0,p:5,t:5,z:0", {{0xF4, 0x20, 0x00, 0x05}});
    ExpectFrames(bench, MSG_GBTCommand, GBT_PTZCmd, "PTZ_P:0,T:0,Z:0,p:0,t:0,z:0", {{0x00}});
    ExpectFrames(bench, MSG_GBTCommand, GBT_PTZCmd, "PTZ_P:0,T:0,Z:1,p:0,t:0,z:0", {{0xF4, 0x08, 0x00, 0x02}});
    ExpectFrames(bench, MSG_GBTCommand, GBT_PTZCmd, "PTZ_P:0,T:0,Z:0,p:0,t:0,z:0", {{0x00}});
    ExpectFrames(bench, MSG_GBTCommand, GBT_PTZCmd, "PTZ_P:1,T:0,Z:0", {});
    ExpectFrames(bench, MSG_GBTCommand, 1, "PTZ_P:1,T:2,Z:0,p:5,t:5,z:0", {});
    ExpectFrames(bench, MSG_GBTCommand, GBT_PTZCmd, "FI_F:2,I:0,f:1,i:1", {{0xF4, 0x01, 0x00, 0x03}});
    ExpectFrames(bench, MSG_GBTCommand, GBT_PTZCmd, "CRUISEDELALL_G:3", {});
    EXPECT_TRUE(bench.WaitLog("Unknown camera module command: PRESETGROUP:CLEAR,3"));
    EXPECT_EQ(bench.StopTurret(), 0);
}

TEST(TurretProgramTest, WithoutItsSerialPortTurretEndsWithAFailure)
{
    CTurretBench bench(false);
    ASSERT_EQ(bench.StartTurret(), 0);
    EXPECT_EQ(bench.WaitExit(10000), 1);
    EXPECT_TRUE(bench.WaitLog("Cannot open the camera module's serial port"));
}

// The warm-up handshake in the process, with the limit of the test.
TEST(TurretProgramTest, AModuleThatStaysWarmIsGivenUpAndAnErrorAsksForAReboot)
{
    {
        CTurretBench bench;
        bench.module.With([](CCameraModule& m) {
            m.m_nWarmUpPolls = -1;
            return 0;
        });
        CTurret turret;
        turret.SetWarmUpLimit(1500);
        ASSERT_EQ(turret.InitPTZ(), 0);
        EXPECT_TRUE(bench.WaitLog("Time out for checking status of warming up"));
        int lengths = 0;
        for (Bytes osd; !(osd = bench.ReceiveId(*bench.cnv, 2019, 200)).empty();) lengths = osd[8];
        EXPECT_EQ(lengths, 0);
    }
    {
        CTurretBench bench;
        bench.module.With([](CCameraModule& m) {
            m.m_nWarmUpEnd = 2;
            return 0;
        });
        CTurret turret;
        ASSERT_EQ(turret.InitPTZ(), 0);
        Bytes reboot = bench.ReceiveId(*bench.mai, MSG_Command);
        EXPECT_EQ(MsgFlag(reboot), CMD_Reboot);
        EXPECT_TRUE(bench.WaitLog("Reboot!! WarmUp Error"));
    }
}

} // namespace

// SIGTERM, SIGINT and message 7 end both loops: the message thread is joined
// and Turret ends with status 0, also when the stop comes during a warm-up
// that would go on for minutes.
TEST(TurretProgramTest, SignalsAndMessageSevenEndBothLoops)
{
    const struct {
        const char* name;
        int signal;   // 0: message 7
        bool duringWarmUp;
        const char* line;
    } cases[] = {
        {"SIGTERM", SIGTERM, false, "Turret: stopped on SIGTERM, exit status 0"},
        {"SIGINT", SIGINT, false, "Turret: stopped on SIGINT, exit status 0"},
        {"message 7", 0, false, "Turret: stopped, exit status 0"},
        {"SIGTERM during the warm-up", SIGTERM, true, "Turret: stopped on SIGTERM, exit status 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTurretBench bench;
        if (c.duringWarmUp) {
            bench.module.With([](CCameraModule& m) {
                m.m_nWarmUpPolls = -1;
                return 0;
            });
        }
        ASSERT_EQ(bench.StartTurret(), 0);
        if (c.duringWarmUp)
            ASSERT_EQ(bench.ReceiveId(*bench.cnv, MSG_ShowOSD, 10000).size(), 1440u);
        else
            ASSERT_TRUE(bench.WaitStarted());
        if (c.signal) {
            CChildSignal::Child(bench.pid, c.signal);
            EXPECT_EQ(bench.WaitExit(10000), 0);
        } else {
            EXPECT_EQ(bench.StopTurret(), 0);
        }
        std::string out = bench.Output();
        EXPECT_EQ(LastLine(out), c.line) << out;
    }
}

// A settings read that fails (the database held by another process beyond
// the busy policy) changes nothing and is logged: a mirrored picture stays
// mirrored for the pan commands instead of being taken as all off.
TEST(TurretProgramTest, AFailedSettingsReadChangesNothingAndIsLogged)
{
    CTurretBench bench;
    ASSERT_EQ(RunSql("vuzedi.db", "update QuendaWebOSD set Value = 'ON' where Key = 'MIRROR'"), 0);
    ASSERT_EQ(bench.StartTurret(), 0);
    ASSERT_TRUE(bench.WaitStarted());
    const Bytes left = TextMsg("Web", MSG_Command, CMD_PTZCommands, "MOVE:LEFT;");
    const Bytes orientation = TextMsg("Web", MSG_Command, CMD_OrientationChanged, "");
    // The direction byte of the one frame a pan command sends ("40" is right).
    auto direction = [&] {
        std::vector<std::string> frames = bench.Exchange(*bench.web, left, 1);
        return frames.size() == 1 ? frames[0].substr(8, 2) : std::string("none");
    };
    EXPECT_EQ(direction(), "40");
    {
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        bench.Send(*bench.web, orientation);
        EXPECT_TRUE(bench.WaitLog("Cannot read the orientation", 8000));
    }
    EXPECT_EQ(direction(), "40");

    // Read again once the database is free, the new setting applies.
    ASSERT_EQ(RunSql("vuzedi.db", "update QuendaWebOSD set Value = 'OFF' where Key = 'MIRROR'"), 0);
    bench.Send(*bench.web, orientation);
    bench.WaitQuiet();
    EXPECT_EQ(direction(), "80");
    EXPECT_EQ(bench.StopTurret(), 0);
}

// Started while another process holds the database for long, Turret waits
// for it instead of driving the module with guessed settings, and says so
// once; a stop meanwhile (SIGTERM, or message 7 to "PTZ") ends it while the
// lock still holds; once the lock ends it starts the module as always.
TEST(TurretProgramTest, WaitsAtStartForADatabaseAnotherProcessHolds)
{
    const std::string waiting =
        "Turret: waiting for the database vuzedi.db, which another process holds, to read its settings\n";
    for (const HeldStartCase& c : kHeldStartCases) {
        SCOPED_TRACE(c.name);
        CTurretBench bench;
        CLockHolder lock(CLockHolder::UNTIL_RELEASED);
        ASSERT_TRUE(lock.Held());
        ASSERT_EQ(bench.StartTurret(), 0);
        bool waits = false;
        for (int i = 0; i < 1200 && !waits; ++i) {
            waits = bench.Output().find(waiting) != std::string::npos;
            if (!waits) usleep(50000);
        }
        ASSERT_TRUE(waits) << bench.Output();
        EXPECT_TRUE(bench.module.Frames().empty()) << "the module was driven before the settings were read";
        if (c.stop) {
            if (c.signal) {
                CChildSignal::Child(bench.pid, SIGTERM);
                EXPECT_EQ(bench.WaitExit(60000), 0) << bench.Output();
            } else {
                // "PTZ" is bound just after the line.
                for (int i = 0; i < 1200 && access("PTZ", F_OK) != 0; ++i) usleep(50000);
                EXPECT_EQ(bench.StopTurret(60000), 0) << bench.Output();
            }
            EXPECT_TRUE(lock.Held());
            EXPECT_EQ(LastLine(bench.Output()),
                      c.signal ? "Turret: stopped on SIGTERM, exit status 0" : "Turret: stopped, exit status 0");
            continue;
        }
        lock.Release();
        ASSERT_TRUE(bench.WaitStarted(60000)) << bench.Output();
        const std::string out = bench.Output();
        EXPECT_EQ(out.find(waiting), out.rfind(waiting)) << out;
        EXPECT_EQ(bench.StopTurret(60000), 0);
    }
}
