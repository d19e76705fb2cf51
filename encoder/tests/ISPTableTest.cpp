// The image-setting table: its line parser on the table's cases and on
// malformed lines, the ISP command manager's records, ranges and
// calibration lists, over table files in a camera root of the test's own.
#include "CameraFixture.h"
#include "ISPCVSParser.h"
#include "Ne3Codec.h"
#include "QuendaISPCtrl.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// InitInstance takes no path, so the manager tests hold only while this is the file it opens.
// CTestRoot places it under its own root.
const char kTable[] = "/usr/local/orvix/ImageSetting_CIS.csv";

// A file that can't be opened gives an empty string, which shows up only later as a wrong register
// count.
std::string SimTable()
{
    std::ifstream in(std::string(ORVIX_SIM_DIR) + "/ImageSetting_CIS.csv");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A parser with its group table, fed one line at a time.
struct Parser {
    // Both tables last as long as the Parser, so later lines build on earlier ones. The parser
    // keeps the address of groups, so a copied Parser would still fill the original's groups.
    ISPCmdTable cmds;
    ISPGroupTable groups;
    CISPCVSParser parser;
    Parser() { parser.SetGroupTable(&groups); }
    // ParseLine takes a mutable, NUL-terminated char pointer, so each call gets its own buffer. An
    // empty text becomes a lone NUL.
    int Line(const std::string& text)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        return parser.ParseLine(buf.data(), cmds);
    }
    // Returns the label's position, -1 for an unknown label and -2 for an unknown group. It looks
    // up with find because operator[] would add the missing group and spoil the tests for an empty
    // map.
    int Label(const char* group, const char* label)
    {
        auto g = groups.m_map.find(group);
        if (g == groups.m_map.end()) return -2;
        auto l = g->second.m_map.find(label);
        return l == g->second.m_map.end() ? -1 : l->second;
    }
};

// The packet of a record (bytes 4 to L + 3).
std::vector<uint8_t> Packet(const QuendaISPCtrl& c)
{
    // The count in byte[4] includes itself: a 9 there means bytes 4 to 12.
    return std::vector<uint8_t>(c.byte + 4, c.byte + 4 + c.byte[4]);
}

// A manager over the given table text (none: no table file).
struct Manager {
    CTestRoot root;
    CQuendaISPCtrlCmdMgr* mgr;
    // The order matters: the file is written and any instance left by an earlier test dropped
    // before InitInstance, so that the new instance reads this table and not an old one.
    explicit Manager(const std::string* table)
    {
        root.MakeDirs("/usr/local/orvix");
        if (table) root.WriteFile(kTable, *table);
        CQuendaISPCtrlCmdMgr::DestoryInstance();
        mgr = CQuendaISPCtrlCmdMgr::InitInstance();
    }
    // Runs before the root member is destroyed, so the instance goes while its directory still
    // exists.
    ~Manager() { CQuendaISPCtrlCmdMgr::DestoryInstance(); }
};

// Builds one D line. The values text starts with its own count, as in "2,5,9" for the two values 5
// and 9. The id column does not choose the record: the register name does, so EVREF_0 lands in
// record 65 even with id 2.
std::string Reg(int id, const char* name, int bank, const char* addr, int msb, int lsb, const std::string& values)
{
    std::ostringstream s;
    s << "D," << id << ",set,reg," << name << "," << bank << "," << addr << "," << msb << "," << lsb << "," << values
      << "\r\n";
    return s.str();
}

} // namespace

TEST(ISPTable, GroupLines)
{
    Parser p;
    EXPECT_EQ(p.Line("G,Use IRIS,a,b,2,0:OFF,1:ON\r\n"), 0);
    // The stored number is the label's position in the line, counted from 0, not the digit written
    // before the colon. The "2 (AUTO)" below shows it, being stored as 0.
    EXPECT_EQ(p.Label("IRIS", "OFF"), 0);
    EXPECT_EQ(p.Label("IRIS", "ON"), 1);
    // The same title again adds its labels; a repeated label takes its new place.
    EXPECT_EQ(p.Line("G,Use IRIS,a,b,2,0:AUTO,1:OFF\n"), 0);
    EXPECT_EQ(p.Label("IRIS", "AUTO"), 0);
    EXPECT_EQ(p.Label("IRIS", "OFF"), 1);
    // ON is not in the second line, so it keeps 1 and now shares it with OFF.
    EXPECT_EQ(p.Label("IRIS", "ON"), 1);
    // "BRIGHTNESS" holds the exposure level's choices; words: second, else only.
    EXPECT_EQ(p.Line("G,BRIGHTNESS,a,b,3,2 (AUTO),ON,x:y:z"), 0);
    EXPECT_EQ(p.Label("EXPOSURECONTROL", "AUTO"), 0);
    EXPECT_EQ(p.Label("EXPOSURECONTROL", "ON"), 1);
    EXPECT_EQ(p.Label("EXPOSURECONTROL", "y"), 2);
    EXPECT_EQ(p.Label("BRIGHTNESS", "AUTO"), -2);
    // A label of separators only stores nothing but keeps its position.
    EXPECT_EQ(p.Line("G,AGC,a,b,3,0:LOW, ,2:HIGH"), 0);
    EXPECT_EQ(p.Label("AGC", "LOW"), 0);
    EXPECT_EQ(p.Label("AGC", "HIGH"), 2);
    EXPECT_EQ(p.groups.m_map["AGC"].m_map.size(), 2u);
    EXPECT_EQ(p.parser.GetRejectedLines(), 0);
}

TEST(ISPTable, GroupLinesRejectedOrStoringNothing)
{
    struct Case {
        const char* line;
        int rc;
    } cases[] = {
        {"G,Use IRIS,a,b,3,0:OFF,1:ON", -1},        // count says 3, two labels
        {"G,Use IRIS,a,b", -1},                     // fewer than 5 fields
        {"G,Use IRIS,,,2,0:OFF,1:ON", -1},          // empty cells take no position
        {"G,Use IRIS,a,b,-1", -1},
        {"G,Use IRIS,a,b,0", 0},                    // nothing to store
        {"G, Use IRIS,a,b,1,0:OFF", 0},             // title with a blank: stores nothing
        {"G,Unknown,a,b,1,0:OFF", 0},
        {"g,Use IRIS,a,b,1,0:OFF", -1},             // not a table line
        {" G,Use IRIS,a,b,1,0:OFF", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        // A fresh parser for each case, so an entry left by one line can't hide in the check of
        // the next.
        Parser p;
        EXPECT_EQ(p.Line(c.line), c.rc) << c.line;
        EXPECT_TRUE(p.groups.m_map.empty()) << c.line;
    }
    // Without SetGroupTable there is nowhere to store labels, so even a well-formed G line fails.
    // A null line fails too.
    CISPCVSParser noGroups;
    ISPCmdTable cmds;
    char line[] = "G,Use IRIS,a,b,1,0:OFF";
    EXPECT_EQ(noGroups.ParseLine(line, cmds), -1);
    EXPECT_EQ(noGroups.ParseLine(nullptr, cmds), -1);
}

TEST(ISPTable, RegisterLineTemplates)
{
    struct Case {
        int msb, lsb;
        uint8_t len;
    } cases[] = {{7, 0, 9}, {15, 0, 10}, {23, 16, 9}, {31, 0, 12}, {23, 0, 11}, {0, 3, 8}};
    // The length is 8 plus the whole data bytes of the field: 15 to 0 is 16 bits, two bytes, so
    // 10. Only the width counts, so 23 to 16 gives 9 like 7 to 0. The reversed pair 0 to 3 leaves
    // no data byte and gives 8.
    for (const Case& c : cases) {
        Parser p;
        ASSERT_EQ(p.Line(Reg(0, "MIRISMODE_AT", 2, "0x1234", c.msb, c.lsb, "1,5")), 0) << c.msb << ":" << c.lsb;
        const CQuendaISPCtrlCmd& r = p.cmds.m_map.at(0);
        EXPECT_EQ(r.m_stCmd.Length(), c.len);
        // The third byte is the length less 3. The address goes in high byte first, 0x1234 as
        // 0x12, 0x34, whatever the field's width.
        const uint8_t head[] = {c.len, 0x01, (uint8_t)(c.len - 3), 0x02, 2, 0x12, 0x34};
        EXPECT_EQ(std::vector<uint8_t>(r.m_stCmd.byte + 4, r.m_stCmd.byte + 11), std::vector<uint8_t>(head, head + 7));
        EXPECT_EQ(r.m_nId, 0);
        EXPECT_EQ(r.m_strName, "MIRISMODE_AT");
    }
}

TEST(ISPTable, RegisterLineValuesAndRejections)
{
    Parser p;
    // An empty cell before the name takes no position.
    EXPECT_EQ(p.Line("D,1,,x,set,BLC_AEWEIGHTMODE,2,21,7,4,1,3"), 0);
    // Values are stored already shifted to their field: 3 with lsb 4 becomes 48.
    EXPECT_EQ(p.cmds.m_map.at(1).m_vValues, std::vector<int32_t>{48});
    // The address is read as hex with or without the 0x.
    EXPECT_EQ(p.cmds.m_map.at(1).m_stCmd.byte[10], 0x21);
    // Five values where four are counted: the first four.
    EXPECT_EQ(p.Line(Reg(2, "EVREF_0", 2, "60", 7, 0, "4,1,2,3,4,5")), 0);
    EXPECT_EQ(p.cmds.m_map.at(65).m_vValues, (std::vector<int32_t>{1, 2, 3, 4}));
    // A second line of the same register replaces the first whole.
    EXPECT_EQ(p.Line(Reg(2, "EVREF_0", 3, "61", 15, 8, "1,7")), 0);
    EXPECT_EQ(p.cmds.m_map.at(65).m_vValues, std::vector<int32_t>{7 << 8});
    EXPECT_EQ(p.cmds.m_map.at(65).m_stCmd.byte[8], 3);
    // lsb 31 with msb 31, and an lsb of 32 and more, shift into nothing.
    EXPECT_EQ(p.Line(Reg(3, "EVREF_1", 2, "62", 31, 31, "1,1")), 0);
    // 1 shifted by 31 sets the sign bit of the 32-bit value.
    EXPECT_EQ(p.cmds.m_map.at(66).m_vValues, std::vector<int32_t>{INT32_MIN});
    EXPECT_EQ(p.Line(Reg(4, "EVREF_2", 2, "63", 40, 32, "1,1")), 0);
    EXPECT_EQ(p.cmds.m_map.at(67).m_vValues, std::vector<int32_t>{0});

    // The limit is on the width, not on msb: 40 to 32 above is 9 bits and passes, while 32 to 0 is
    // 33 bits and fails. The pair of extreme ints would wrap to a width of 0 in 32-bit arithmetic
    // and must still be refused.
    const char* rejected[] = {
        "D,1,x,y,EVREF_3,2,60,7,0,4,1,2,3",          // four counted, three present
        "D,1,x,y,EVREF_3,2,60,7,0",                  // fewer than 10 fields
        "D,1,x,y, EVREF_3,2,60,7,0,1,1",             // name with a blank
        "D,1,x,y,NOT_A_REGISTER,2,60,7,0,1,1",
        "D,1,x,y,EVREF_3,2,60,39,0,1,1",             // 40-bit field: past the record
        "D,1,x,y,EVREF_3,2,60,32,0,1,1",
        "D,1,x,y,EVREF_3,2,60,2147483647,-2147483648,1,1",
        "D,1,x,y,EVREF_3,2,60,7,0,99999999999,1",
        "d,1,x,y,EVREF_3,2,60,7,0,1,1",
    };
    for (const char* line : rejected) EXPECT_NE(p.Line(line), 0) << line;
    EXPECT_EQ(p.cmds.m_map.count(68), 0u);
    // Nine lines fail but only eight are counted, so a nonzero result and a counted rejection are
    // not the same thing.
    EXPECT_EQ(p.parser.GetRejectedLines(), 8);
}

TEST(ISPTable, FileInPiecesAndMissingFile)
{
    CTestRoot root;
    root.MakeDirs("/usr/local/orvix");
    // A 5000-character line: its second piece begins with D and is a line
    // of its own.
    std::string longLine = "x" + std::string(4093, ',') + "D,1,x,y,USER_R,2,79,7,0,3,0,128,255\n";
    root.WriteFile(kTable, "G,MWB R,a,b,1,0:LOW\r\n" + longLine);
    Parser p;
    // The first piece is no table line, yet the file as a whole still succeeds.
    EXPECT_EQ(p.parser.ParseFile(kTable, p.cmds), 0);
    EXPECT_EQ(p.Label("WBMANUAL_RED", "LOW"), 0);
    ASSERT_EQ(p.cmds.m_map.count(79), 1u);
    EXPECT_EQ(p.cmds.m_map.at(79).m_vValues, (std::vector<int32_t>{0, 128, 255}));
    EXPECT_EQ(p.parser.ParseFile("/usr/local/orvix/none.csv", p.cmds), -1);
}

TEST(ISPTable, SimTableLoadsWholeAndEverySettingBuilds)
{
    std::string table = SimTable();
    Manager m(&table);
    EXPECT_EQ(m.mgr->GetRejectedLines(), 0);
    EXPECT_EQ(m.mgr->GetCmdTable().m_map.size(), 117u);
    int index = -1;
    EXPECT_EQ(m.mgr->GetVal("AGC", "MIDDLE", &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(m.mgr->GetVal("MINSHUTTER", "1/10000", &index), 0);
    EXPECT_EQ(index, 8);
    for (const char* key : {"IRIS", "BLC", "DRE", "AGC", "EXPOSURECONTROL", "MINSHUTTER", "MAXSHUTTER", "FLICKERLESS",
                            "WHITEBALANCE", "ATWINOUTSET", "WBMANUAL_RED", "WBMANUAL_BLUE", "THREEDDNR", "SHARPNESS",
                            "COLORSATURATION"}) {
        std::vector<QuendaISPCtrl> list;
        EXPECT_EQ(m.mgr->ChangeISP(key, 1, list), 0) << key;
        EXPECT_FALSE(list.empty()) << key;
        for (const QuendaISPCtrl& c : list) {
            // Sealing a copy again must change nothing, which proves that ChangeISP hands out
            // records already sealed.
            QuendaISPCtrl sealed = c;
            sealed.Seal();
            EXPECT_EQ(Packet(sealed), Packet(c)) << key;
        }
    }
}

TEST(ISPManager, ChangeIrisPacket)
{
    std::string table = "G,Use IRIS,a,b,2,0:OFF,1:ON\n" + Reg(0, "MIRISMODE_AT", 2, "0x21", 7, 0, "2,5,9");
    Manager m(&table);
    int index = -1;
    EXPECT_EQ(m.mgr->GetVal("IRIS", "ON", &index), 0);
    EXPECT_EQ(index, 1);
    // A marker value: a failed lookup must leave the caller's index as it was.
    index = 7;
    EXPECT_EQ(m.mgr->GetVal("IRIS", "MIDDLE", &index), -1);
    EXPECT_EQ(m.mgr->GetVal("BLC", "ON", &index), -1);
    EXPECT_EQ(index, 7);

    std::vector<QuendaISPCtrl> list;
    ASSERT_EQ(m.mgr->ChangeIris(1, list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Length(), 9u);
    // Choice 1 picks the second value, 9. The last byte is the sum of those before it:
    // 0x09+0x01+0x06+0x02+0x02+0x00+0x21+0x09 = 0x3E.
    EXPECT_EQ(Packet(list[0]), (std::vector<uint8_t>{0x09, 0x01, 0x06, 0x02, 0x02, 0x00, 0x21, 0x09, 0x3E}));
    for (int i = 13; i < 128; ++i) EXPECT_EQ(list[0].byte[i], 0) << i;
}

TEST(ISPManager, DataBytesRangesAndHandlersWithoutRegisters)
{
    std::string table = Reg(115, "UISHARPNESS", 2, "7B", 15, 0, "3,10,20,40") + Reg(65, "EVREF_0", 2, "60", 7, 0, "3,0,128,255") +
                        Reg(67, "EVREF_2", 2, "62", 7, 0, "2,1,2") + Reg(79, "USER_R", 2, "79", 7, 0, "1,5");
    Manager m(&table);
    std::vector<QuendaISPCtrl> list;
    const int id = 115;
    // 258 is 0x0102. Data goes low byte first, unlike the address, so 0x02 comes before 0x01.
    ASSERT_EQ(m.mgr->GetCmdList(&id, 1, 258, list, 1), 0);
    EXPECT_EQ(list.back().byte[11], 0x02);
    EXPECT_EQ(list.back().byte[12], 0x01);
    // Zero ids is a success that adds nothing.
    EXPECT_EQ(m.mgr->GetCmdList(&id, 0, 1, list, 1), 0);
    EXPECT_EQ(list.size(), 1u);

    RangeVal r{10, 20, 40};
    const int cases[][2] = {{0, 10}, {25, 15}, {50, 20}, {75, 30}, {100, 40}, {150, 40}, {-5, 10}};
    // Two straight pieces meet at the middle: 25 gives 10 + 10 * 25 / 50 = 15, and 75 gives 20 +
    // 20 * 25 / 50 = 30. Inputs outside 0 to 100 are held at the ends.
    for (const auto& c : cases) EXPECT_EQ(CQuendaISPCtrlCmdMgr::ScaleToRange(r, c[0], 50, 100), c[1]) << c[0];
    RangeVal wide{INT32_MIN, 0, INT32_MAX};
    // INT32_MAX * 25 does not fit in 32 bits, so the scaling needs a wider intermediate.
    EXPECT_EQ(CQuendaISPCtrlCmdMgr::ScaleToRange(wide, 75, 50, 100), INT32_MAX / 2);

    // Sharpness 75 on (10, 20, 40): 30.
    list.clear();
    ASSERT_EQ(m.mgr->ChangeSharpness(75, list), 0);
    EXPECT_EQ(list[0].byte[11], 30);
    // Exposure: EVREF_0 and EVREF_2 are there; the result is EVREF_3's.
    list.clear();
    EXPECT_EQ(m.mgr->ChangeExpCtrl(25, list), -1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].byte[10], 0x60);
    // 25 on (0, 128, 255) is 128 * 25 / 50 = 64. The records stay in the list although the call
    // returned -1, so a caller can't take -1 to mean an empty list.
    EXPECT_EQ(list[0].byte[11], 64);
    EXPECT_EQ(list[1].byte[10], 0x62);
    // USER_R with one value: middle and top read as -1.
    RangeVal red{};
    EXPECT_EQ(m.mgr->InitRangeVal(79, &red), 0);
    EXPECT_EQ(red.bottom, 5);
    EXPECT_EQ(red.middle, -1);
    EXPECT_EQ(red.top, -1);
    EXPECT_EQ(m.mgr->InitRangeVal(80, &red), -1);

    list.clear();
    // Brightness and contrast succeed without building a record, whereas DRE, which builds from
    // the full table, fails here for want of its registers.
    EXPECT_EQ(m.mgr->ChangeBrightness(50, list), 0);
    EXPECT_EQ(m.mgr->ChangeContrast(50, list), 0);
    EXPECT_EQ(m.mgr->ChangeISP("BRIGHTNESS", 50, list), 0);
    EXPECT_EQ(m.mgr->ChangeISP("DYNAMICRANGE", 1, list), -1);
    EXPECT_EQ(m.mgr->ChangeISP("DRE", 1, list), -1);
    EXPECT_TRUE(list.empty());
}

TEST(ISPManager, RefusesHalfSettingsAndChoicesWithoutValue)
{
    std::string table;
    // RegisterName supplies the name belonging to each id, so the records land at exactly these
    // numbers.
    for (int id = 2; id <= 9; ++id)
        if (id != 5) table += Reg(id, CISPCVSParser::RegisterName(id), 2, "40", 7, 0, "2,1,2");
    table += Reg(77, "AWBMODE", 2, "77", 7, 0, "2,0,1");
    Manager m(&table);
    std::vector<QuendaISPCtrl> list;
    // BLC lacks registers 1 and 5: nothing of it is sent.
    EXPECT_EQ(m.mgr->ChangeBLC(1, list), -1);
    EXPECT_TRUE(list.empty());
    // A choice the register has no value for.
    EXPECT_EQ(m.mgr->ChangeWB(2, list), -1);
    EXPECT_EQ(m.mgr->ChangeWB(-1, list), -1);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(m.mgr->ChangeWB(1, list), 0);
    EXPECT_EQ(list.size(), 1u);
}

TEST(ISPManager, MissingTableBuildsNothing)
{
    // The instance is created even without a table; its calls then fail one by one.
    Manager m(nullptr);
    std::vector<QuendaISPCtrl> list;
    for (const char* key : {"IRIS", "BLC", "DRE", "EXPOSURECONTROL", "SHARPNESS", "COLORSATURATION"})
        EXPECT_EQ(m.mgr->ChangeISP(key, 0, list), -1) << key;
    EXPECT_TRUE(list.empty());
    int index = 3;
    EXPECT_EQ(m.mgr->GetVal("AGC", "MIDDLE", &index), -1);
    EXPECT_EQ(index, 3);
}

TEST(ISPManager, CalibrationLists)
{
    // The calibration lists don't come from the table, so they build with no file present.
    Manager m(nullptr);
    std::vector<QuendaISPCtrl> list;
    EXPECT_EQ(m.mgr->AdjustISP(5, list), -1);
    EXPECT_EQ(m.mgr->AdjustISP(-1, list), -1);
    EXPECT_TRUE(list.empty());

    // Indexed by step, 0 to 4.
    const size_t sizes[] = {12, 9, 5, 6, 13};
    for (int step = 0; step <= 4; ++step) {
        list.clear();
        EXPECT_EQ(m.mgr->AdjustISP(step, list), 0);
        EXPECT_EQ(list.size(), sizes[step]) << step;
    }
    list.clear();
    m.mgr->AdjustISP(1, list);
    EXPECT_EQ(Packet(list[0]), (std::vector<uint8_t>{0x09, 0x01, 0x06, 0x02, 0x08, 0x00, 0x00, 0x00, 0x1A}));
    list.clear();
    m.mgr->AdjustISP(2, list);
    EXPECT_EQ(Packet(list[4]), (std::vector<uint8_t>{0x09, 0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0x01, 0x1B}));
    list.clear();
    m.mgr->AdjustISP(0, list);
    EXPECT_EQ(Packet(list[0]), (std::vector<uint8_t>{0x09, 0x01, 0x06, 0x01, 0x08, 0x00, 0x3F, 0x01, 0x59}));
    const uint16_t regs[] = {0x3F, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(list[i].byte[10], regs[i]);
        // The fixed bytes 9+1+6+1+8+0 and the data byte 1 add up to 26, so only the address
        // changes the sum.
        EXPECT_EQ(list[i].byte[12], (uint8_t)(26 + regs[i]));
    }
    // The sum is 0x135 and only its low byte, 0x35, is kept.
    EXPECT_EQ(Packet(list[9]), (std::vector<uint8_t>{0x09, 0x01, 0x06, 0x00, 0x46, 0x4C, 0x45, 0x4E, 0x35}));
    EXPECT_EQ(list[10].Length(), 6u);
    EXPECT_EQ(Packet(list[10]), (std::vector<uint8_t>{0x06, 0x01, 0x03, 0x06, 0x01, 0x11}));
    EXPECT_EQ(Packet(list[11]), (std::vector<uint8_t>{0x09, 0x01, 0x06, 0x00, 0x46, 0x4C, 0x44, 0x53, 0x39}));
}

// Read-modify-write against the ISP stand-in, through the camera/video
// thread object (IPC namespace: the status block has a fixed key).
TEST(ISPManager, ReadModifyWriteBuildsOnTheRegisterAndOnEarlierFields)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    CameraFixture cam;
    // The first two registers are separate fields of the same address 0x75, bit 0 and bits 4 to 5,
    // so writing one must preserve the other.
    cam.root.WriteFile(kTable, Reg(75, "FLCMODE_COM", 2, "75", 0, 0, "2,0,1") + Reg(76, "FLCMIRIS", 2, "75", 5, 4, "2,0,1") +
                                   Reg(0, "MIRISMODE_AT", 2, "21", 5, 4, "1,1"));
    // The instance is renewed only after the table is written, since it must load this one.
    CQuendaISPCtrlCmdMgr::DestoryInstance();
    CQuendaISPCtrlCmdMgr* mgr = CQuendaISPCtrlCmdMgr::InitInstance();
    // Both registers read 0xFF before the lists are built.
    for (uint8_t addr : {0x75, 0x21}) {
        QuendaISPCtrl w;
        memset(&w, 0, sizeof(w));
        // Eight bytes for a length of 9: Seal supplies the last, the checksum.
        const uint8_t packet[] = {9, 1, 6, 2, 2, 0, addr, 0xFF};
        w.SetLength(9);
        memcpy(w.byte + 4, packet, sizeof(packet));
        w.Seal();
        uint8_t result[1024] = {};
        ASSERT_EQ(ne3_cl_cam_ctrl(&w, result), 0);
    }
    std::vector<QuendaISPCtrl> list;
    ASSERT_EQ(mgr->ChangeIris(0, list), 0);
    // 0xFF with bits 4 and 5 cleared is 0xCF, and the value 1 shifted to bit 4 makes it 0xDF.
    EXPECT_EQ(list[0].byte[11], 0xDF);
    // Flickerless off: bit 0 cleared, then bits 4-5 cleared on top of that.
    list.clear();
    ASSERT_EQ(mgr->ChangeFlickerless(0, list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].byte[11], 0xFE);
    // The first record has not been sent, so the register still reads 0xFF. Building on that would
    // give 0xCF and switch bit 0 back on; 0xCE shows that the second record starts from the first.
    EXPECT_EQ(list[1].byte[11], 0xCE);
    CQuendaISPCtrlCmdMgr::DestoryInstance();
}
