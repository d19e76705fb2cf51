// The table-driven RS-485 protocols: checksum expressions, protocol files
// (also hostile ones), loading with the stored presets, and the bytes built
// for each request.
#include "PTZProtocol.h"
#include "TestDatabase.h"
#include "TestRoot.h"
#include "TurretTestUtil.h"

#include <gtest/gtest.h>

namespace {

// The last given byte is the place the checksum is written to; whether its old value counts
// depends on the expression.
PTZCommandRecord Record(const Bytes& bytes)
{
    PTZCommandRecord rec = {};
    rec.len = (int)bytes.size();
    memcpy(rec.bytes, bytes.data(), bytes.size());
    return rec;
}

// B counts bytes from 1, # is the last byte and numbers are hexadecimal. So [B2+#-1]%100 leaves
// out the first and last bytes: 0x90 + 0x80 + 0x04 + 0x20 = 0x134, and the remainder by 0x100 is
// 0x34.
TEST(PTZChecksumTest, ExpressionsOverTheCommandBytes)
{
    std::string many;
    // 200 pairs make 400 tokens; the limit of 128 keeps 64 pairs, hence the expected 64.
    for (int i = 0; i < 200; ++i) many += "+1";
    // [B2^#] takes in the old last byte: 0x0F ^ 0xF0 ^ 0x33 = 0xCC. A zero divisor leaves the left
    // value as it was, and a position outside the command adds nothing.
    const struct {
        const char* expr;
        Bytes bytes;
        uint8_t last;
    } cases[] = {
        {"[B2+#-1]%100", {0xFF, 0x01, 0x00, 0x04, 0x20, 0x00, 0x77}, 0x25},
        {"[B2+#-1]%100", {0xFF, 0x90, 0x80, 0x04, 0x20, 0x00, 0x77}, 0x34},
        {"[B2^#]", {0xA0, 0x0F, 0xF0, 0x33}, 0xCC},
        {"[B1]+0 5", {0x10, 0x00}, 0x15},
        {"", {0x10, 0x20, 0x30}, 0x00},
        // A byte that reads like an operator character is still a value.
        {"[B1+#-1]", {0x2B, 0x01, 0x00}, 0x2C},
        {"[B1+#-1]", {0x25, 0x5E, 0x00}, 0x83},
        {"[B1-#-1]", {0x10, 0x01, 0x02, 0x00}, 0x0D},
        {"[B1&#-1]", {0xF3, 0x3F, 0x00}, 0x33},
        {"0x100-[B1]", {0x01, 0x00}, 0xFF},
        // Hostile expressions: no remainder by zero, no byte outside the
        // command, no endless scan, no more than 128 tokens.
        {"[B1]%[B2]", {0x47, 0x00, 0x00}, 0x47},
        {"%0", {0x47, 0x00}, 0x00},
        {"[B200+#]", {0x47, 0x00}, 0x00},
        {"[B1+#-250]", {0x47, 0x05, 0x00}, 0x47},
        {"ZZ[B1]Z!", {0x47, 0x00}, 0x47},
        {"[B1#]]]][[[", {0x47, 0x00}, 0x47},
        {many.c_str(), {0x00, 0x00}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        PTZCommandRecord rec = Record(c.bytes);
        ASSERT_EQ(CPTZProtocol::EvalChecksum(c.expr, &rec), 0);
        EXPECT_EQ(rec.bytes[rec.len - 1], c.last);
    }
}

// A command count or record size out of range refuses the whole file, while damage inside an
// accepted file is confined to the entry it hits.
TEST(PTZProtocolFileTest, RecordsAndNamesAreBoundedByTheFormat)
{
    std::vector<PTZCommandName> names;
    std::vector<PTZCommandRecord> records;
    Bytes file = ProtocolFile(16, {{"PAN_LEFT", {0xFF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}, {2, 0, 5, 0, 0}}});
    for (int bad : {0, 111, -1}) EXPECT_EQ(CPTZProtocol::ParseProtocolFile(file.data(), file.size(), bad, 16, &names, &records), -1);
    for (int bad : {6, 129, 0}) EXPECT_EQ(CPTZProtocol::ParseProtocolFile(file.data(), file.size(), 1, bad, &names, &records), -1);

    ASSERT_EQ(CPTZProtocol::ParseProtocolFile(file.data(), file.size(), 1, 16, &names, &records), 0);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_STREQ(names[0].name, "PAN_LEFT");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].len, 7);
    EXPECT_EQ(records[0].pos[2], 5);

    // A name without its terminator, a length beyond the record, a file cut short.
    Bytes hostile = ProtocolFile(8, {{std::string(40, 'A'), {1, 2}, {}}, {"LONG", {1, 2, 3}, {}}, {"LOST", {1}, {}}});
    // Records start at offset 4000 and open with their length byte, so with 8-byte records this is
    // the length of record 1.
    hostile[4000 + 8] = 9;              // record 1 claims 9 bytes in 8
    // Two whole records and 3 bytes of the third remain; the partial one must not be returned.
    hostile.resize(4000 + 2 * 8 + 3);   // record 2 is cut short
    ASSERT_EQ(CPTZProtocol::ParseProtocolFile(hostile.data(), hostile.size(), 3, 8, &names, &records), 0);
    EXPECT_EQ(strlen(names[0].name), 31u);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].len, 2);
    // The record with the impossible length keeps its place, marked -1, so the record numbers do
    // not shift.
    EXPECT_EQ(records[1].len, -1);
    // More names than the file holds.
    Bytes tiny(300, 0);
    ASSERT_EQ(CPTZProtocol::ParseProtocolFile(tiny.data(), tiny.size(), 110, 16, &names, &records), 0);
    // 300 bytes end long before offset 4000, so no record can be read, yet the call succeeds with
    // the one name that fits.
    EXPECT_EQ(names.size(), 1u);
    EXPECT_TRUE(records.empty());
}

// Each test starts with a database and a file root in which one protocol, TESTD, is selected at
// address 1. The four configured speeds all differ, so a byte taken from the wrong setting shows
// up in the comparison.
class PTZProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MakeTestDatabase("vuzedi.db", true), 0);
        AddProtocol("TESTD", "testd.ptz", TestProtocol(), 0, 1);
        Sql("update PTZConfig set ProtocolName = 'TESTD', Address = 1, PanSpeed = 32, TiltSpeed = 33, "
            "ZoomSpeed = 4, FocusSpeed = 6");
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void Sql(const std::string& sql) { ASSERT_EQ(RunSql("vuzedi.db", sql), 0) << sql; }
    // Writes the protocol file and its table row together, with the same record size of 16 and the
    // same command count. It does not select the protocol; that takes an update of PTZConfig.
    void AddProtocol(const std::string& name, const std::string& file, const std::vector<ProtocolCommand>& cmds,
                     int addressFrom0, int presetValue2)
    {
        Bytes bytes = ProtocolFile(16, cmds);
        m_root.WriteFile("/usr/local/orvix/ptz/" + file, std::string(bytes.begin(), bytes.end()));
        Sql(ProtocolRowSql(name, "[B2+#-1]%100", addressFrom0, presetValue2, 0, 16, (int)cmds.size(), file));
    }
    // Counts over a connection of its own, so it sees what is stored in the database and not what
    // a protocol object holds in memory.
    int Presets()
    {
        sqlite3* db = nullptr;
        sqlite3_open("vuzedi.db", &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "select count(*) from Preset", -1, &st, nullptr);
        sqlite3_step(st);
        int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
    // The bytes built for a request, or the error code as the only byte value.
    Bytes Build(CPTZProtocol& p, const char* verb, const char* arg, int* rc = nullptr)
    {
        PTZCommandNode req = {};
        snprintf(req.verb, sizeof(req.verb), "%s", verb);
        snprintf(req.arg, sizeof(req.arg), "%s", arg);
        unsigned char out[132];
        int len = 0;
        int r = p.ExecuteCmd(req, out, &len);
        if (rc) *rc = r;
        return r == 0 ? Bytes(out, out + len) : Bytes();
    }

    CTestRoot m_root;
};

// Positions in a command count from 1. The address goes to byte 2, the pan speed to byte 5 and the
// tilt speed to byte 6, so UPLEFT carries 32 and 33, with 0x0C = 0x08 | 0x04 as its direction.
TEST_F(PTZProtocolTest, RequestsBecomeTheHeadsBytes)
{
    CPTZProtocol p;
    ASSERT_EQ(p.LoadProtocolFile(), 0);
    // Inserted after the load, so GOTOPRESET has to find rows that were added later; 17 and 34
    // become bytes 5 and 6.
    Sql("insert into Preset values (7, 'door', 0, 0, 0, 17, 34)");
    // The error codes tell the stages apart: MOVE DOWN is mapped but this protocol has no such
    // command, IRIS has no mapping, and preset 9 has no row.
    const struct {
        const char* verb;
        const char* arg;
        int rc;
        Bytes bytes;
    } cases[] = {
        {"MOVE", "LEFT", 0, HeadCommand({0xFF, 1, 0, 0x04, 32, 0})},
        {"pan", "right", 0, HeadCommand({0xFF, 1, 0, 0x02, 0, 0})},      // p3 = 0: no speed byte
        {"MOVE", "UP", 0, HeadCommand({0xFF, 1, 0, 0x08, 0, 33})},
        {"MOVE", "UPLEFT", 0, HeadCommand({0xFF, 1, 0, 0x0C, 32, 33})},
        {"MOVE", "SIDEWAYS", CPTZProtocol::ERR_NO_NAME, {}},
        {"MOVE", "DOWN", CPTZProtocol::ERR_NO_NAME, {}},     // not in this protocol
        {"STOP", "MOVE", 0, HeadCommand({0xFF, 1, 0, 0, 0, 0})},
        {"STOP", "SIDEWAYS", CPTZProtocol::ERR_NO_MAPPING, {}},
        {"ZOOM", "-3", 0, HeadCommand({0xFF, 1, 0, 0x40, 0x80, 0})},    // zoom speed 4: even
        {"ZOOM", "TELE", 0, HeadCommand({0xFF, 1, 0, 0x20, 0x80, 0})},
        {"ZOOM", "FAST", 0, HeadCommand({0xFF, 1, 0, 0, 0, 0})},
        {"ADDPRESET", "7", 0, HeadCommand({0xFF, 1, 0, 0x03, 0, 7})},
        {"REMOVEPRESET", "7", 0, HeadCommand({0xFF, 1, 0, 0x05, 0, 7})},
        {"GOTOPRESET", "7", 0, HeadCommand({0xFF, 1, 0x07, 7, 17, 34, 0})},
        {"GOTOPRESET", "9", CPTZProtocol::ERR_NO_PRESET, {}},
        {"PATTERN", "SETSTART,2", 0, HeadCommand({0xFF, 1, 0, 0x1F, 0, 0})},
        {"PATTERN", "SETSTOP,2", 0, HeadCommand({0xFF, 1, 0, 0x21, 0, 0})},
        {"PATTERN", "RUN,2", CPTZProtocol::ERR_NO_NAME, {}},
        {"FOCUS", "SET_SPEED", 0, HeadCommand({0xFF, 1, 0, 0x27, 0, 6})},
        {"ABFFOCUS", "NEAR", CPTZProtocol::ERR_NO_MAPPING, {}},
        {"IRIS", "", CPTZProtocol::ERR_NO_MAPPING, {}},
        {"", "UP", CPTZProtocol::ERR_NO_MAPPING, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + ":" + c.arg);
        int rc = 1;
        Bytes got = Build(p, c.verb, c.arg, &rc);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(Hex(got), Hex(c.bytes));
    }
}

TEST_F(PTZProtocolTest, ThePauseAfterACommandFollowsTheConfiguredBaudRate)
{
    // Rates are matched one by one, not by threshold: 14400 lies between 9600 and 19200 yet gets
    // the 60 ms of an unknown rate.
    const struct {
        int baud;
        int ms;
    } cases[] = {
        {9600, 20}, {19200, 20}, {38400, 20}, {57600, 20}, {115200, 20},
        {2400, 30}, {4800, 30},
        {1200, 60}, {0, 60}, {-1, 60}, {14400, 60},
    };
    for (const auto& c : cases) {
        Sql("update PTZConfig set BaudRate = " + std::to_string(c.baud));
        CPTZProtocol p;
        // The object is new in each round, because loading the same name again in one object loads
        // nothing and could keep the earlier rate.
        ASSERT_EQ(p.LoadProtocolFile(), 0);
        EXPECT_EQ(p.CommandPauseMs(), c.ms) << c.baud;
        EXPECT_EQ(CPTZProtocol::PauseMs(c.baud), c.ms) << c.baud;
    }
}

// The row counts addresses from zero, so address 1 is sent as 0. For PAN_LEFT it replaces the
// leading 0xFF, as its position was moved to 1, and speed position 9 is past the 7 bytes, so byte
// 5 keeps its 0.
TEST_F(PTZProtocolTest, AddressesFromZeroAndPositionsBeyondTheCommand)
{
    std::vector<ProtocolCommand> cmds = TestProtocol();
    cmds[0].pos[0] = 1;     // PAN_LEFT: the address in byte 1,
    cmds[0].pos[2] = 9;     // the speed beyond its 7 bytes
    AddProtocol("ZERO", "zero.ptz", cmds, 1, 0);
    Sql("update PTZConfig set ProtocolName = 'ZERO'");
    CPTZProtocol p;
    ASSERT_EQ(p.LoadProtocolFile(), 0);
    Sql("insert into Preset values (3, '', 0, 0, 0, 17, 34)");
    EXPECT_EQ(Hex(Build(p, "MOVE", "LEFT")), Hex(HeadCommand({0x00, 0, 0, 0x04, 0, 0})));
    // Without the second preset value only p3 is patched.
    EXPECT_EQ(Hex(Build(p, "GOTOPRESET", "3")), Hex(HeadCommand({0xFF, 0, 0x07, 3, 17, 0, 0})));
}

// Presets may be dropped only when the protocol really changes. The inner scope destroys the first
// object, so the second can recognise TESTD only from what was stored outside it.
TEST_F(PTZProtocolTest, PresetsStayWhileTheProtocolStaysAcrossRestarts)
{
    {
        CPTZProtocol p;
        ASSERT_EQ(p.LoadProtocolFile(), 0);
        EXPECT_STREQ(p.LoadedName(), "TESTD");
    }
    Sql("insert into Preset values (1, 'gate', 0, 0, 0, 1, 2)");
    {
        // A restart of Turret loads the same protocol: not a change.
        CPTZProtocol p;
        ASSERT_EQ(p.LoadProtocolFile(), 0);
        EXPECT_EQ(Presets(), 1);
        // The same name in other letters loads nothing again.
        Sql("update PTZConfig set ProtocolName = 'testd'");
        ASSERT_EQ(p.LoadProtocolFile(), 0);
        EXPECT_STREQ(p.LoadedName(), "TESTD");
        EXPECT_EQ(Presets(), 1);

        // Another head: its presets are not the old head's.
        AddProtocol("OTHER", "other.ptz", TestProtocol(), 0, 0);
        Sql("update PTZConfig set ProtocolName = 'OTHER'");
        ASSERT_EQ(p.LoadProtocolFile(), 0);
        EXPECT_EQ(Presets(), 0);
    }
}

// An empty name is a valid setting and returns 0, while a refused row, a missing file or a missing
// configuration row returns -1. A failed load leaves no loaded name behind, so the next call tries
// again.
TEST_F(PTZProtocolTest, BadRowsAndFilesLoadNothingAndAreRetried)
{
    CPTZProtocol p;
    // An empty name: no RS-485 head.
    Sql("update PTZConfig set ProtocolName = ''");
    EXPECT_EQ(p.LoadProtocolFile(), 0);
    EXPECT_STREQ(p.LoadedName(), "");
    int rc = 0;
    Build(p, "MOVE", "LEFT", &rc);
    EXPECT_EQ(rc, CPTZProtocol::ERR_NO_NAME);

    // A file name that leaves the protocol folder, and rows beyond the format.
    m_root.WriteFile("/usr/local/orvix/escape.ptz", "");
    // The target file exists, so the refusal comes from its path and not from a missing file.
    Sql(ProtocolRowSql("ESCAPE", "", 0, 0, 0, 16, 1, "../escape.ptz"));
    // 200 commands exceed the limit of 110, and the 200-byte records of the next row exceed 128.
    // Both name an existing file, so only the row can be the cause.
    Sql(ProtocolRowSql("MANY", "", 0, 0, 0, 16, 200, "testd.ptz"));
    Sql(ProtocolRowSql("WIDE", "", 0, 0, 0, 200, 1, "testd.ptz"));
    Sql(ProtocolRowSql("NOROW", "", 0, 0, 0, 16, 1, "testd.ptz"));
    Sql("delete from PTZPROTOCOL where ProtocolName = 'NOROW'");
    for (const char* name : {"ESCAPE", "MANY", "WIDE", "NOROW"}) {
        SCOPED_TRACE(name);
        Sql(std::string("update PTZConfig set ProtocolName = '") + name + "'");
        EXPECT_EQ(p.LoadProtocolFile(), -1);
        EXPECT_STREQ(p.LoadedName(), "");
    }

    // A file that is missing now is read once it is there.
    AddProtocol("LATE", "late.ptz", TestProtocol(), 0, 0);
    m_root.WriteFile("/usr/local/orvix/ptz/late.ptz", "");
    unlink(m_root.RootPath("/usr/local/orvix/ptz/late.ptz").c_str());
    Sql("update PTZConfig set ProtocolName = 'LATE'");
    EXPECT_EQ(p.LoadProtocolFile(), -1);
    Bytes bytes = ProtocolFile(16, TestProtocol());
    m_root.WriteFile("/usr/local/orvix/ptz/late.ptz", std::string(bytes.begin(), bytes.end()));
    // Same object and same name as the failed call: this works only if the failure was not
    // remembered as a load.
    EXPECT_EQ(p.LoadProtocolFile(), 0);
    EXPECT_EQ(Hex(Build(p, "MOVE", "LEFT")), Hex(HeadCommand({0xFF, 1, 0, 0x04, 32, 0})));

    // No configuration row at all.
    Sql("delete from PTZConfig");
    EXPECT_EQ(p.LoadProtocolFile(), -1);
}

// The queue is drained after each message, so every list shows what one message produced. Preset
// and pattern messages put MOVE:STOP in front of their own request; text commands add no such
// stop.
TEST_F(PTZProtocolTest, MessagesBecomeRequestsInOrder)
{
    CPTZProtocol p;
    ASSERT_EQ(p.LoadProtocolFile(), 0);
    auto requests = [&p](int flag, int value, const std::string& text) {
        Bytes msg = TextMsg("Web", 2, flag, text);
        // A message without text carries a 4-byte number at offset 8 instead.
        if (text.empty()) memcpy(msg.data() + 8, &value, 4);
        p.HandleCmdMsg(reinterpret_cast<MsgHeader*>(msg.data()));
        std::vector<std::string> out;
        for (PTZCommandNode n; p.PopCommand(&n) == 0;) out.push_back(std::string(n.verb) + ":" + n.arg);
        return out;
    };
    EXPECT_EQ(requests(CMD_GotoPreset, 7, ""), (std::vector<std::string>{"MOVE:STOP", "GOTOPRESET:7"}));
    EXPECT_EQ(requests(CMD_PatternStart, 2, ""), (std::vector<std::string>{"MOVE:STOP", "PATTERN:SETSTART,2"}));
    std::string running;
    {
        CSqlite3Wrap q;
        q.SetSQL("select IsRunningPattern from PTZConfig");
        ASSERT_EQ(q.GetTable(p.GetDB()), 0);
        running = q.Cell(0, 0);
    }
    // Starting pattern 2 stores 4, not the pattern number itself.
    EXPECT_EQ(running, "4");
    EXPECT_EQ(requests(CMD_PatternStop, 2, ""), (std::vector<std::string>{"MOVE:STOP", "PATTERN:SETSTOP,2"}));
    EXPECT_EQ(requests(5010, 0, ""), (std::vector<std::string>{"MOVE:STOP"}));
    // Dropped are the empty argument, the entry without a colon, the verb LOOK and the last entry,
    // which has no closing semicolon. The letter case of an accepted verb is kept.
    EXPECT_EQ(requests(CMD_PTZCommands, 0, "MOVE:UP;FOCUS:;abffocus:NEAR;noise;LOOK:UP;ZOOM:IN"),
              (std::vector<std::string>{"MOVE:UP", "abffocus:NEAR"}));
    // An overlong verb drops the request, whereas the overlong argument in the next check is cut
    // to 31 characters.
    EXPECT_EQ(requests(CMD_PTZCommands2, 0, std::string(40, 'M') + ":" + std::string(40, 'U') + ";"),
              (std::vector<std::string>{}));
    EXPECT_EQ(requests(CMD_PTZCommands, 0, "MOVE:" + std::string(40, 'U') + ";"),
              (std::vector<std::string>{"MOVE:" + std::string(31, 'U')}));
    EXPECT_TRUE(requests(CMD_LensHold, 0, "").empty());
}

} // namespace
