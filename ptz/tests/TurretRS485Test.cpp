// Turret with an RS-485 head: the requests of the web front end become the
// head's bytes, relayed by the camera module on its pseudo-terminal.
#include "TestDatabase.h"
#include "Turret.h"
#include "TurretBench.h"

#include <gtest/gtest.h>

namespace {

// The bench with the tests' protocol configured for an RS-485 head at
// address 1, pan speed 32, tilt speed 33, zoom 4, focus 6, 9600 8N1.
class TurretRS485Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        AddProtocol("TESTD", "testd.ptz", TestProtocol());
        Sql("insert into SpecialFeature values ('RS485Support', '1')");
        Sql("update PTZConfig set ProtocolName = 'TESTD', Enable = 1, Address = 1, PanSpeed = 32, "
            "TiltSpeed = 33, ZoomSpeed = 4, FocusSpeed = 6, BaudRate = 9600, DataBits = 8, Parity = 0, StopBits = 1");
    }
    void Sql(const std::string& sql) { ASSERT_EQ(RunSql("vuzedi.db", sql), 0) << sql; }
    void AddProtocol(const std::string& name, const std::string& file, const std::vector<ProtocolCommand>& cmds)
    {
        Bytes bytes = ProtocolFile(16, cmds);
        m_bench.root.WriteFile("/usr/local/orvix/ptz/" + file, std::string(bytes.begin(), bytes.end()));
        Sql(ProtocolRowSql(name, "[B2+#-1]%100", 0, 1, 0, 16, (int)cmds.size(), file));
    }
    std::vector<std::string> Send(int flag, int value, const std::string& text, size_t expected)
    {
        Bytes msg = text.empty() ? ValueMsg("Web", MSG_Command, flag, value) : TextMsg("Web", MSG_Command, flag, text);
        return m_bench.Exchange(*m_bench.web, msg, expected);
    }
    static std::vector<std::string> Relayed(const std::vector<Bytes>& commands)
    {
        std::vector<std::string> out;
        for (const Bytes& c : commands) out.push_back(Hex(RelayFrame(c)));
        return out;
    }

    CTurretBench m_bench;
};

const Bytes PAN_STOP = HeadCommand({0xFF, 1, 0, 0, 0, 0});

TEST_F(TurretRS485Test, RequestsPresetsAndPatternsReachTheHead)
{
    ASSERT_EQ(m_bench.StartTurret(), 0);
    ASSERT_TRUE(m_bench.WaitStarted());
    // The module is told the bus settings: 9600 baud, 8 data bits, no parity, 1 stop bit.
    std::vector<std::string> start = Hex(m_bench.module.Frames());
    EXPECT_NE(std::find(start.begin(), start.end(), Hex(ModuleFrame({0xC7, 0x00, 0x04, 0x00}))), start.end());

    EXPECT_EQ(Send(CMD_PTZCommands, 0, "MOVE:UP;MOVE:STOP;", 2),
              Relayed({HeadCommand({0xFF, 1, 0, 0x08, 0, 33}), PAN_STOP}));
    EXPECT_EQ(Send(CMD_PTZCommands2, 0, "ZOOM:IN;", 1), Relayed({HeadCommand({0xFF, 1, 0, 0x20, 0x80, 0})}));

    EXPECT_EQ(Send(CMD_AddPreset, 3, "", 2), Relayed({PAN_STOP, HeadCommand({0xFF, 1, 0, 0x03, 0, 3})}));
    Sql("insert into Preset values (3, 'door', 0, 0, 0, 17, 34)");
    EXPECT_EQ(Send(CMD_GotoPreset, 3, "", 2), Relayed({PAN_STOP, HeadCommand({0xFF, 1, 0x07, 3, 17, 34, 0})}));
    EXPECT_EQ(Send(CMD_GotoPreset, 3, "", 2), Relayed({PAN_STOP, HeadCommand({0xFF, 1, 0x07, 3, 17, 34, 0})}));
    // No stored preset: no bogus target.
    EXPECT_EQ(Send(CMD_GotoPreset, 9, "", 1), Relayed({PAN_STOP}));
    EXPECT_TRUE(m_bench.WaitLog("No stored preset 9"));
    EXPECT_EQ(Send(CMD_RemovePreset, 3, "", 2), Relayed({PAN_STOP, HeadCommand({0xFF, 1, 0, 0x05, 0, 3})}));

    EXPECT_EQ(Send(CMD_PatternStart, 2, "", 2), Relayed({PAN_STOP, HeadCommand({0xFF, 1, 0, 0x1F, 0, 0})}));
    EXPECT_EQ(m_bench.DbValue("select IsRunningPattern from PTZConfig"), "4");
    EXPECT_EQ(Send(CMD_PatternStop, 2, "", 2), Relayed({PAN_STOP, HeadCommand({0xFF, 1, 0, 0x21, 0, 0})}));
    EXPECT_EQ(m_bench.DbValue("select IsRunningPattern from PTZConfig"), "-1");

    // Raw bytes for the head, as text.
    EXPECT_EQ(Send(CMD_PTZRawHex, 0, "FF010000000001", 1), Relayed({{0xFF, 0x01, 0, 0, 0, 0, 0x01}}));
    EXPECT_EQ(Send(CMD_PTZRaw, 0, "FF010000000102", 1), Relayed({{0xFF, 0x01, 0, 0, 0, 1, 0x02}}));
    EXPECT_EQ(Send(CMD_PTZRawHex, 0, "FF01000", 0), std::vector<std::string>{});

    // Lens and orientation messages have no request on this path.
    EXPECT_EQ(Send(CMD_LensHold, 0, "", 0), std::vector<std::string>{});

    // With PTZ off the web front end's command lists and raw bytes do
    // nothing; the other command list still works. The configuration change
    // stops the head with the next message that gets through.
    Sql("update PTZConfig set Enable = 0");
    EXPECT_EQ(m_bench.Exchange(*m_bench.web, ValueMsg("Web", MSG_ConfigUpdate, CFG_PTZProtocol, 0), 0),
              std::vector<std::string>{});
    EXPECT_EQ(Send(CMD_PTZCommands, 0, "MOVE:UP;", 0), std::vector<std::string>{});
    EXPECT_EQ(Send(CMD_PTZRawHex, 0, "FF010000000001", 1), Relayed({PAN_STOP}));
    EXPECT_EQ(Send(CMD_PTZCommands2, 0, "MOVE:LEFT;", 1), Relayed({HeadCommand({0xFF, 1, 0, 0x04, 32, 0})}));
    EXPECT_EQ(m_bench.Exchange(*m_bench.web, ValueMsg("Web", MSG_ConfigUpdate, CFG_PTZSerial, 0), 1),
              std::vector<std::string>{Hex(ModuleFrame({0xC7, 0x00, 0x04, 0x00}))});
    EXPECT_EQ(m_bench.StopTurret(), 0);
}

TEST_F(TurretRS485Test, WhatTheProtocolCannotBuildGoesToTheModuleOnce)
{
    std::vector<ProtocolCommand> few = {TestProtocol()[0], TestProtocol()[4]};     // PAN_LEFT, PAN_STOP
    AddProtocol("FEW", "few.ptz", few);
    Sql("update PTZConfig set ProtocolName = 'FEW'");
    ASSERT_EQ(m_bench.StartTurret(), 0);
    ASSERT_TRUE(m_bench.WaitStarted());

    // Neither MOVE:UP nor FOCUS:FAR can be built: the list goes to the
    // camera module once, as a single step and a continuous focus.
    EXPECT_EQ(Send(CMD_PTZCommands, 0, "MOVE:UP;FOCUS:FAR;", 2),
              (std::vector<std::string>{Hex(ModuleFrame({0xF4, 0x20, 0x00, 0x21})),
                                        Hex(ModuleFrame({0x25, 0x01, 0x80, 0x80}))}));

    // A protocol change stops the head with the next message.
    Sql("update PTZConfig set ProtocolName = 'TESTD'");
    m_bench.Send(*m_bench.web, ValueMsg("Web", MSG_ConfigUpdate, CFG_PTZProtocol, 0));
    EXPECT_EQ(Send(CMD_PTZCommands, 0, "MOVE:LEFT;", 2), Relayed({PAN_STOP, HeadCommand({0xFF, 1, 0, 0x04, 32, 0})}));
    EXPECT_EQ(m_bench.StopTurret(), 0);

    // The stored presets belong to the head and survive a restart.
    Sql("insert into Preset values (5, 'gate', 0, 0, 0, 1, 2)");
    ASSERT_EQ(m_bench.StartTurret(), 0);
    ASSERT_TRUE(m_bench.WaitStarted());
    EXPECT_EQ(m_bench.DbValue("select count(*) from Preset"), "1");
    EXPECT_EQ(m_bench.StopTurret(), 0);
}

// A baud-rate change from the web front end reaches the module and the
// head's pace alike: at 1200 baud the commands on the bus are at least the
// 60 ms apart that a start at 1200 baud gives them.
TEST_F(TurretRS485Test, ABaudRateChangeSetsThePauseBetweenCommands)
{
    ASSERT_EQ(m_bench.StartTurret(), 0);
    ASSERT_TRUE(m_bench.WaitStarted());
    Sql("update PTZConfig set BaudRate = 1200");
    EXPECT_EQ(m_bench.Exchange(*m_bench.web, ValueMsg("Web", MSG_ConfigUpdate, CFG_PTZSerial, 0), 1),
              std::vector<std::string>{Hex(ModuleFrame({0xC7, 0x00, 0x07, 0x00}))});
    EXPECT_TRUE(m_bench.WaitLog("RS-485 bus at 1200 baud: 60 ms between commands"));

    const size_t before = m_bench.module.Frames().size();
    const Bytes left = HeadCommand({0xFF, 1, 0, 0x04, 32, 0}), up = HeadCommand({0xFF, 1, 0, 0x08, 0, 33});
    EXPECT_EQ(Send(CMD_PTZCommands, 0, "MOVE:LEFT;MOVE:STOP;MOVE:UP;MOVE:STOP;MOVE:LEFT;MOVE:STOP;", 6),
              Relayed({left, PAN_STOP, up, PAN_STOP, left, PAN_STOP}));
    // Each command waits its pause after the one before; a late reading of
    // the first one by the module can only shorten the mean by a little.
    const std::vector<long long> at = m_bench.module.FrameTimesMs();
    ASSERT_EQ(at.size(), before + 6);
    EXPECT_GE((double)(at.back() - at[before]) / 5, 50.0);
    EXPECT_EQ(m_bench.StopTurret(), 0);
}

TEST_F(TurretRS485Test, WithoutAConfigurationRowTheModuleTakesTheCommands)
{
    Sql("delete from PTZConfig");
    ASSERT_EQ(m_bench.StartTurret(), 0);
    ASSERT_TRUE(m_bench.WaitStarted());
    EXPECT_TRUE(m_bench.WaitLog("The RS-485 protocol cannot be loaded"));
    // Without the row PTZ counts as off: only the second command list goes through.
    EXPECT_EQ(Send(CMD_PTZCommands, 0, "ZOOM:TELE;STOP:ZOOM;", 0), std::vector<std::string>{});
    EXPECT_EQ(Send(CMD_PTZCommands2, 0, "ZOOM:TELE;STOP:ZOOM;", 1),
              std::vector<std::string>{Hex(ModuleFrame({0xF4, 0x08, 0x00, 0x00}))});
    EXPECT_EQ(m_bench.StopTurret(), 0);
}

} // namespace
