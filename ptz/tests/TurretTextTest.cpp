// Texts from outside that Turret reads: the focus-step table, GB/T 28181
// PTZ arguments and raw frames in hexadecimal.
#include "HexBytes.h"
#include "TestRoot.h"
#include "Turret.h"

#include <gtest/gtest.h>

namespace {

TEST(TurretTextTest, FocusStepLinesMatchTheWholeModelName)
{
    // The model name must match in full, so QDV4300 and QDV4300R refuse each other's lines. Tab,
    // colon, semicolon and comma all separate, even mixed in one line.
    const struct {
        const char* line;
        const char* model;
        int result;
        int levels[3];
    } cases[] = {
        {"QDV4300R\t50\t170\t310\n", "QDV4300R", 0, {50, 170, 310}},
        {"QDV4300R:50;170,310\r\n", "QDV4300R", 0, {50, 170, 310}},
        {"QDV4300R\t1\t2", "QDV4300R", -1, {}},
        {"QDV4300R\t50\t170\t310\n", "QDV4300", -1, {}},
        {"QDV4300\t50\t170\t310\n", "QDV4300R", -1, {}},
        {"XQDV4300R\t50\t170\t310\n", "QDV4300R", -1, {}},
        {"\t50\t170\t310\n", "", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Starting from -1 shows a level that a successful parse left unwritten.
        int levels[3] = {-1, -1, -1};
        ASSERT_EQ(CTurret::ParseDNAFLine(c.line, c.model, levels), c.result);
        if (c.result != 0) continue;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(levels[i], c.levels[i]);
    }
}

TEST(TurretTextTest, TheFirstLineOfTheModelDecides)
{
    CTestRoot root;
    // QDV4300 has a short line, an indented one and a complete one, in this order. A reader that
    // went on past the short line would return 0 with 7, 8, 9 or 4, 5, 6.
    root.WriteFile("/usr/local/orvix/DNAF.conf", "QDV4300R\t1\t2\t3\nQDV4300\t10\t20\n QDV4300\t7\t8\t9\n"
                                                 "QDV4300\t4\t5\t6\n");
    int levels[3] = {};
    EXPECT_EQ(CTurret::ReadDNAFConf("/usr/local/orvix/DNAF.conf", "QDV4300R", levels), 0);
    EXPECT_EQ(levels[2], 3);
    // The first line of the model has two numbers only.
    EXPECT_EQ(CTurret::ReadDNAFConf("/usr/local/orvix/DNAF.conf", "QDV4300", levels), -1);
    EXPECT_EQ(CTurret::ReadDNAFConf("/usr/local/orvix/DNAF.conf", "QDB4300", levels), -1);
    EXPECT_EQ(CTurret::ReadDNAFConf("/usr/local/orvix/missing.conf", "QDV4300R", levels), -1);
}

TEST(TurretTextTest, GBTArgumentsAreLetterColonNumberPairs)
{
    // Parsing stops at the first malformed pair and keeps the pairs before it: "P:1,T:x,Z:2" gives
    // P alone, and Z is never reached. A repeated letter takes its last value, and upper and lower
    // case are separate keys.
    const struct {
        const char* text;
        std::map<char, int> args;
    } cases[] = {
        {"P:1,T:2,Z:0,p:5,t:5,z:0", {{'P', 1}, {'T', 2}, {'Z', 0}, {'p', 5}, {'t', 5}, {'z', 0}}},
        {"G:3", {{'G', 3}}},
        {"P:1,P:-4", {{'P', -4}}},
        {"P:1,", {{'P', 1}}},
        {"P:1,T:x,Z:2", {{'P', 1}}},
        {"P:1;T:2", {{'P', 1}}},
        {"", {}},
        {"P", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        GBTArgs args;
        CTurret::ParseCmdArgs(c.text, args);
        EXPECT_EQ(args.m_map, c.args);
    }
}

TEST(TurretTextTest, HexTextBecomesBytesWithinTheRecord)
{
    unsigned char out[4];
    EXPECT_EQ(HexToBytes("E50100aB", 8, out, 4), 4);
    EXPECT_EQ(out[0], 0xE5);
    EXPECT_EQ(out[3], 0xAB);
    // The length counts characters, not bytes: 4 of the 6 digits are read and give 2 bytes.
    EXPECT_EQ(HexToBytes("E50100", 4, out, 4), 2);
    // Ten digits need five bytes; a text too long for the record is refused, not cut to fit.
    EXPECT_EQ(HexToBytes("E501000000", 10, out, 4), -1);
    EXPECT_EQ(HexToBytes("E5G1", 4, out, 4), -1);
    EXPECT_EQ(HexToBytes("E50", 3, out, 4), -1);
    EXPECT_EQ(HexToBytes("", 0, out, 4), -1);
}

} // namespace
