// The GB/T 28181 message model: the MANSCDP parser over outside bodies, the
// PTZ frame decoder, the body writers (checked by xmllint) and the device
// time.

#include "GBTParser.h"
#include "GBTSession.h"
#include "GBTWriter.h"
#include "RtspTestServer.h"
#include "TestRoot.h"
#include "TimeZone.h"
#include "RtpTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iconv.h>
#include <map>
#include <string>

namespace {

// Fixture for the tests that parse or write bodies and set command kinds. The PTZ and time suites
// use plain TEST, so their functions are called without this setup.
class GBTTables : public testing::Test {
protected:
    // GoogleTest runs this once, before the first test of the suite and not per test, so the tests
    // share whatever InitGBTElements sets up and must not depend on a fresh copy of it.
    static void SetUpTestSuite() { InitGBTElements(); }
};

// What one parse leaves behind, held by value so it outlives the parser. The result starts at -1
// and the kind at 0, the same values a refused body is expected to give.
struct CParsed {
    int result = -1;
    int kind = 0;
    std::map<std::string, std::string> fields;
};

// Parses with a new parser for each body, so no case can see fields of an earlier one. Reuse of
// one parser is tested separately in ASecondParseForgetsTheFirst.
CParsed Parse(const std::string& body)
{
    CGBTParser parser;
    CParsed parsed;
    parsed.result = parser.ParseManscdpXml(body.c_str(), (int)body.size());
    parsed.kind = parser.GBTHeader().m_nCmdType;
    // Copying into an ordered map lets a case compare the whole set at once: an unexpected extra
    // field fails the test just as a missing one does.
    for (const auto& f : parser.GBTHeader().m_mFields.m_map) parsed.fields[f.first] = f.second;
    return parsed;
}

// Converts UTF-8 test text to the bytes a GB2312 sender would put in a body. Both failure paths,
// an unsupported conversion and an unconvertible character, return an empty string.
std::string ToGB2312(const std::string& utf8)
{
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == (iconv_t)-1) return "";
    // iconv takes a pointer to non-const input, hence the copy. The output is sized generously up
    // front because the call is made once and has no loop to grow the buffer: 6 input bytes get 28
    // bytes of room.
    std::string in = utf8, out(utf8.size() * 2 + 16, '\0');
    char* src = &in[0];
    char* dst = &out[0];
    size_t left = in.size(), room = out.size();
    // iconv moves both pointers and lowers both counts as it goes. The result is kept in a
    // variable so that the descriptor is closed before either return.
    const size_t rc = iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    if (rc == (size_t)-1) return "";
    // Room now holds the unused tail. For two Chinese characters, 6 UTF-8 bytes become 4, so 28 -
    // 24 leaves a string of 4.
    out.resize(out.size() - room);
    return out;
}

} // namespace

// Runs a table of bodies through Parse and compares result, kind and the full field map. Accepted
// bodies show which elements count as fields; refused ones must leave no trace, even when valid
// fields came before the error, as in the malformed case where CmdType is complete before the bad
// closing tag.
TEST_F(GBTTables, TheParserTakesFieldsFromTheRootAndInfoOnly)
{
    typedef std::map<std::string, std::string> F;
    struct Case {
        const char* name;
        std::string body;
        // The two are independent. Result 0 with kind 0 means the body was read but root and
        // CmdType name no known command, as for a Keepalive under Response. The kind depends on
        // both: Catalog is 2001 under Query and 4002 under Response.
        int result, kind;
        // The complete expected set, not a selection. An element that is present but empty must
        // appear with an empty value, which differs from being absent.
        F fields;
    } cases[] = {
        {"catalog query",
         "<?xml version=\"1.0\"?>\r\n<Query>\r\n<CmdType>Catalog</CmdType>\r\n<SN>17</SN>\r\n<DeviceID>x</DeviceID>\r\n"
         "</Query>\r\n",
         0, 2001, F{{"CmdType", "Catalog"}, {"SN", "17"}, {"DeviceID", "x"}}},
        {"blanks around CmdType", "<Control><CmdType> \tDeviceControl  </CmdType></Control>", 0, 1000,
         F{{"CmdType", "DeviceControl"}}},
        {"Keepalive is a Notify kind only", "<Response><CmdType>Keepalive</CmdType></Response>", 0, 0,
         F{{"CmdType", "Keepalive"}}},
        {"Info's children", "<Control><CmdType>DeviceControl</CmdType><Info><ControlPriority>5</ControlPriority></Info>"
                            "</Control>",
         0, 1000, F{{"CmdType", "DeviceControl"}, {"ControlPriority", "5"}}},
        {"a DeviceID inside Item stays there",
         "<Response><CmdType>Catalog</CmdType><DeviceID>own</DeviceID><DeviceList><Item><DeviceID>other</DeviceID>"
         "</Item></DeviceList></Response>",
         0, 4002, F{{"CmdType", "Catalog"}, {"DeviceID", "own"}}},
        {"a field seen twice keeps the later", "<Query><SN>1</SN><SN>2</SN></Query>", 0, 0, F{{"SN", "2"}}},
        {"empty field", "<Query><DeviceID></DeviceID><SN/></Query>", 0, 0, F{{"DeviceID", ""}, {"SN", ""}}},
        {"predefined references and CDATA", "<Query><DeviceID>a&amp;b<![CDATA[<c>]]></DeviceID></Query>", 0, 0,
         F{{"DeviceID", "a&b<c>"}}},
        {"unknown root", "<Order><CmdType>Catalog</CmdType><SN>1</SN></Order>", -1, 0, F{}},
        {"malformed", "<Query><CmdType>Catalog</CmdType><SN>1</Query>", -1, 0, F{}},
        {"not XML", "hello", -1, 0, F{}},
        {"DOCTYPE", "<?xml version=\"1.0\"?><!DOCTYPE Query [<!ENTITY e \"x\">]><Query><SN>&e;</SN></Query>", -1, 0,
         F{}},
        {"external DOCTYPE", "<!DOCTYPE Query SYSTEM \"http://192.0.2.1/q.dtd\"><Query><SN>1</SN></Query>", -1, 0, F{}},
        {"undeclared entity", "<Query><SN>&e;</SN></Query>", -1, 0, F{}},
        {"entity expansion bomb",
         "<!DOCTYPE Query [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><Query><SN>&c;</SN></Query>",
         -1, 0, F{}},
        {"undeclared non-UTF-8", "<Query><DeviceID>\xb2\xe2\xca\xd4</DeviceID></Query>", -1, 0, F{}},
        {"declared GB2312",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?><Query><DeviceID>" + ToGB2312("测试") + "</DeviceID></Query>", 0, 0,
         F{{"DeviceID", "测试"}}},
        {"declared GBK",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><Notify><CmdType>Alarm</CmdType><AlarmMethod>" + ToGB2312("报警") +
             "</AlarmMethod></Notify>",
         0, 3001, F{{"CmdType", "Alarm"}, {"AlarmMethod", "报警"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CParsed parsed = Parse(c.body);
        EXPECT_EQ(parsed.result, c.result);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.fields, c.fields);
    }
}

// One parser object is used for several bodies, so each call has to clear the header first. The
// second body has no SN, and the 3 from the first must not show through.
TEST_F(GBTTables, ASecondParseForgetsTheFirst)
{
    CGBTParser parser;
    const std::string first = "<Query><CmdType>Catalog</CmdType><SN>3</SN></Query>";
    const std::string second = "<Notify><CmdType>KeepAlive</CmdType></Notify>";
    ASSERT_EQ(parser.ParseManscdpXml(first.c_str(), (int)first.size()), 0);
    ASSERT_EQ(parser.ParseManscdpXml(second.c_str(), (int)second.size()), 0);
    EXPECT_EQ(parser.GBTHeader().m_nCmdType, 3000);
    EXPECT_EQ(parser.GBTHeader().GetField("SN"), nullptr);
    EXPECT_STREQ(parser.RootName(), "Notify");
    // A null pointer is refused even with a positive length, and so is an empty body. The failed
    // calls also clear the kind: it was 3000 after the Notify and must read 0 below.
    EXPECT_EQ(parser.ParseManscdpXml(nullptr, 4), -1);
    EXPECT_EQ(parser.ParseManscdpXml("", 0), -1);
    EXPECT_EQ(parser.GBTHeader().m_nCmdType, 0);
}

// Only the body's bytes are read: what follows them is not the document's.
TEST_F(GBTTables, TheParserReadsExactlyTheBody)
{
    const std::string text = "<Query><SN>5</SN></Query><Query><SN>6</SN></Query>";
    CGBTParser parser;
    // 25 is exactly the length of the first Query: 7 for the opening tag, 10 for the SN element, 8
    // for the closing tag. Reading on would meet a second root element, which is not well-formed
    // XML.
    EXPECT_EQ(parser.ParseManscdpXml(text.c_str(), 25), 0);
    EXPECT_STREQ(parser.GBTHeader().GetField("SN"), "5");
}

// Covers the header without a parser: looking up the kind from root and command, missing fields,
// and CopyHeader, which derives an answer's kind from the request's command and a new root.
TEST_F(GBTTables, TheHeaderCopiesAndNumbers)
{
    CGBTHeader query, answer;
    EXPECT_EQ(query.SetCmdType("Query", "DeviceInfo"), 0);
    EXPECT_EQ(query.SetCmdType("Query", "Nothing"), -1);
    EXPECT_EQ(query.SetCmdType("", "DeviceInfo"), -1);
    // The two refused calls above leave the earlier kind in place.
    EXPECT_EQ(query.m_nCmdType, 2002);
    query.SetField("CmdType", " DeviceInfo ");
    query.SetField("DeviceID", "34020000001320000001");
    // A missing number reads as -1. The copy below then carries an SN with the text "-1", although
    // the query never had one.
    EXPECT_EQ(query.GetIntField("SN"), -1);
    // The same command under another root gets another kind: DeviceInfo is 2002 as a Query and
    // 4003 as a Response. The blanks set around the command are gone in the copy.
    CGBTHeader::CopyHeader(&answer, &query, "Response");
    EXPECT_EQ(answer.m_nCmdType, 4003);
    EXPECT_STREQ(answer.GetField("SN"), "-1");
    EXPECT_STREQ(answer.GetField("CmdType"), "DeviceInfo");
    EXPECT_STREQ(answer.GetField("DeviceID"), "34020000001320000001");
    // With a null root the copy keeps the source's kind, so the answer goes from 4003 back to
    // 2002.
    CGBTHeader::CopyHeader(&answer, &query, nullptr);
    EXPECT_EQ(answer.m_nCmdType, 2002);
    // A null value is stored as an empty field, so it is found afterwards, whereas looking up an
    // empty name finds nothing.
    answer.SetField("Status", nullptr);
    EXPECT_STREQ(answer.GetField("Status"), "");
    EXPECT_EQ(answer.GetField(""), nullptr);
}

// Checks the text form of single frames, each 8 bytes written as 16 hex digits in either case. The
// last byte is the sum of the first seven, modulo 256: A5 + 0F + 00 + 01 + 1F + 00 + 00 = D4 for
// the first frame.
TEST(GBTPTZCmd, FramesDecodeToTheirCommands)
{
    struct Case {
        // The fourth byte selects the command. Up to 3F it holds three two-bit fields, P lowest,
        // then T, then Z: 29 is binary 10 10 01, giving P 1, T 2, Z 2. In 40 to 4F the low pair is
        // F and the next is I. The value 3 in a pair is refused.
        const char* text;
        // Some values span two bytes, with the high nibble of the seventh byte on top: E8 and 30
        // give 232 + 3 * 256 = 1000 for the dwell, 64 and 10 give 356 for the scan speed. For a
        // zoom the same nibble is the speed alone, so 30 gives z 3.
        const char* command;   // null: refused
    } cases[] = {
        {"A50F00011F0000D4", "PTZ_P:1,T:0,Z:0,p:31,t:0,z:0"},
        {"a50f00011f0000D4", "PTZ_P:1,T:0,Z:0,p:31,t:0,z:0"},
        {"A50F00011F0000D5", nullptr},                     // checksum
        {"A50F00031F0000D6", nullptr},                     // left and right together
        {"A50F00860210105C", "CRUISESPD_G:2,S:272"},
        {"A50F0000000000B4", "PTZ_P:0,T:0,Z:0,p:0,t:0,z:0"},
        {"A50F00291020303D", "PTZ_P:1,T:2,Z:2,p:16,t:32,z:3"},
        {"A50F000C000000C0", nullptr},                     // T 3
        {"A50F0030000000E4", nullptr},                     // Z 3
        {"A50F004A1020002E", "FI_I:2,F:2,i:16,f:32"},
        {"A50F0043000000F7", nullptr},                     // F 3
        {"A50F004C00000000", nullptr},                     // I 3
        {"A50F00810005003A", "PRESETADD_P:5"},
        {"A50F00820005003B", "PRESETTRN_P:5"},
        {"A50F00830005003C", "PRESETDEL_P:5"},
        {"A50F00840102003B", "CRUISEADD_G:1,P:2"},
        {"A50F00850102003C", "CRUISEDEL_G:1,P:2"},
        {"A50F00850100003A", "CRUISEDELALL_G:1"},
        {"A50F008701E83054", "CRUISEDWELL_G:1,D:1000"},
        {"A50F00880300003F", "CRUISESTART_G:3"},
        {"A50F00890100003E", "SCANSTART_G:1"},
        {"A50F00890101003F", "SCANLEFT_G:1"},
        {"A50F008901020040", "SCANRIGHT_G:1"},
        {"A50F008901030041", nullptr},
        {"A50F008A026410B4", "SCANSPD_G:2,S:356"},
        {"A50F005000000004", nullptr},                  // between the ranges
        {"A50F008000000034", nullptr},
        {"A50F008B0000003F", nullptr},
        {"A50F00FF000000B3", nullptr},
        {"B50F00011F0000E4", nullptr},                     // first byte
        {"A51F00011F0000E4", nullptr},                     // version byte
        {"", nullptr},
        {"A50F00011F0000D", nullptr},                      // odd
        {"A50F00011F0000D400", nullptr},                   // too long
        {"A50F00011F00 0D4", nullptr},                     // blank
        {"A50F00011F00+0D4", nullptr},                     // sign
        {"A50F0x011F0000D4", nullptr},                     // prefix
        {"A50F00011F0000G4", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string command;
        // A refusal is checked by its return value alone; the text is compared only for frames
        // that decode.
        EXPECT_EQ(DecodePTZCmd(c.text, &command), c.command ? 0 : -1);
        if (c.command) {
            EXPECT_EQ(command, c.command);
        }
    }
    std::string command;
    EXPECT_EQ(DecodePTZCmd(nullptr, &command), -1);
}

// Every command byte: the ranges and codes that mean something decode, the
// rest are refused, whatever the data bytes.
TEST(GBTPTZCmd, EveryCommandByteIsDecodedOrRefused)
{
    for (int cmd = 0; cmd < 256; ++cmd) {
        // The data bytes are fixed at 01, 00, 00. They matter for command 89, whose sixth byte
        // chooses start, left or right and is refused at 03; with 00 it decodes as a start.
        unsigned char frame[8] = {0xA5, 0x0F, 0x00, (unsigned char)cmd, 0x01, 0x00, 0x00, 0};
        unsigned sum = 0;
        for (int i = 0; i < 7; ++i) sum += frame[i];
        // The cast keeps the low 8 bits of the sum. A correct checksum in each frame means a
        // refusal can only come from the command byte.
        frame[7] = (unsigned char)sum;
        char text[17];
        // Each call writes two digits and a terminator, which the next call overwrites. The last
        // one starts at offset 14 and ends at 16, which is why the buffer has 17 bytes.
        for (int i = 0; i < 8; ++i) snprintf(text + 2 * i, 3, "%02X", frame[i]);
        std::string command;
        const int result = DecodePTZCmd(text, &command);
        bool expected;
        // The expected verdict is worked out from the bits here, independently of the decoder.
        // Above 4F only 81 to 8A are accepted, so 50 to 80 and everything from 8B up must be
        // refused.
        if (cmd <= 0x3F)
            expected = (cmd & 3) != 3 && ((cmd >> 2) & 3) != 3 && ((cmd >> 4) & 3) != 3;
        else if (cmd <= 0x4F)
            expected = (cmd & 3) != 3 && ((cmd >> 2) & 3) != 3;
        else
            expected = cmd >= 0x81 && cmd <= 0x8A;
        SCOPED_TRACE(text);
        EXPECT_EQ(result, expected ? 0 : -1);
        if (expected && cmd <= 0x3F) {
            EXPECT_EQ(command.rfind("PTZ_P:", 0), 0u);
        }
        if (expected && cmd >= 0x40 && cmd <= 0x4F) {
            EXPECT_EQ(command.rfind("FI_I:", 0), 0u);
        }
    }
}

namespace {

// xmllint's verdict on a body, and what it reads back of one element.
struct CXmllint {
    CTestRoot root;
    // Numbers the files, so each check in one test gets its own body and output file instead of
    // overwriting the previous pair.
    int n = 0;
    // Returns xmllint's exit status, 0 for a well-formed body. With an empty xpath only that is
    // tested; otherwise the expression's text is stored in value, which may be null if the caller
    // doesn't want it.
    int Check(const std::string& body, const std::string& xpath, std::string* value)
    {
        const std::string path = root.Dir() + "/body" + std::to_string(++n) + ".xml";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before xmllint opens it.
        std::ofstream(path) << body;
        std::vector<std::string> args = {"xmllint", "--noout", "--nonet", path};
        // The string() wrapper turns any result into plain text, so element content, an attribute
        // and a count can all be compared as strings.
        if (!xpath.empty()) args = {"xmllint", "--nonet", "--xpath", "string(" + xpath + ")", path};
        CPeerProcess lint(args, path + ".out");
        const int status = lint.Wait();
        if (value) {
            *value = lint.Output();
            // Removes a single trailing newline from the printed result, so values can be compared
            // exactly.
            if (!value->empty() && value->back() == '\n') value->pop_back();
        }
        return status;
    }
};

} // namespace

// Puts texts that could break or extend the markup into fields and struct members, then lets an
// independent parser judge the bodies. Counting the root's children catches a text that smuggled
// in an element of its own, which would still be well-formed.
TEST_F(GBTTables, BodiesWithHostileTextsStayWellFormed)
{
    if (!HaveProgram("xmllint")) GTEST_SKIP() << "xmllint is needed (./test.sh installs libxml2-utils)";
    CXmllint lint;
    const std::string hostile[] = {
        "</DeviceID><Result>OK</Result><DeviceID>",
        "a & b < c > d \" e ' f",
        "]]><!-- x -->",
        std::string("bell\x07 nul-free \x1b[31m"),
        "\xff\xfe not UTF-8 \xc3",
        "测试",
    };
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        CGBTHeader header;
        header.SetCmdType("Response", "DeviceControl");
        header.SetIntField("SN", 9);
        header.SetField("DeviceID", text.c_str());
        header.SetField("Result", text.c_str());
        CGBTWriter writer;
        ASSERT_EQ(writer.BuildBody(&header), 0);
        std::string value;
        EXPECT_EQ(lint.Check(writer.Body(), "count(/Response/*)", &value), 0) << writer.Body();
        // CmdType, SN, DeviceID and Result. The first hostile text would add a further Result if
        // its tags were written unescaped.
        EXPECT_EQ(value, "4");
        EXPECT_EQ(lint.Check(writer.Body(), "/Response/SN", &value), 0);
        EXPECT_EQ(value, "9");
        EXPECT_EQ(lint.Check(writer.Body(), "/Response/Result", &value), 0);
        // Control characters such as 07 and bytes that are not UTF-8 cannot appear in an XML 1.0
        // document, so those texts cannot come back unchanged; for them only the structure is
        // checked. The others must survive the round trip exactly.
        if (text.find('\xff') == std::string::npos && text.find('\x07') == std::string::npos) {
            EXPECT_EQ(value, text);
        }

        GBTDeviceInfo info{};
        snprintf(info.manufacturer, sizeof(info.manufacturer), "%s", text.c_str());
        // Filling the whole array forces the writer to stop at the member's size rather than look
        // for a terminator. The value read back must be exactly 64 characters long.
        memset(info.model, '<', sizeof(info.model));   // no terminator
        CGBTWriter infoWriter;
        ASSERT_EQ(infoWriter.WriteDeviceInfo(&header, info), 0);
        EXPECT_EQ(lint.Check(infoWriter.Body(), "count(/Response/*)", &value), 0) << infoWriter.Body();
        EXPECT_EQ(value, "10");
        EXPECT_EQ(lint.Check(infoWriter.Body(), "/Response/Model", &value), 0);
        EXPECT_EQ(value, std::string(64, '<'));

        GBTDeviceStatus status{};
        // The count exceeds what the body may list, so the Num attribute must show the capped 4
        // rather than the 9 given here.
        status.alarmInputs = 9;   // at most four are listed
        snprintf(status.input[1].deviceID, sizeof(status.input[1].deviceID), "%s", text.c_str());
        CGBTWriter statusWriter;
        ASSERT_EQ(statusWriter.WriteDeviceStatus(&header, status), 0);
        EXPECT_EQ(lint.Check(statusWriter.Body(), "/Response/Alarmstatus/@Num", &value), 0) << statusWriter.Body();
        EXPECT_EQ(value, "4");
    }
}

// Compares bodies byte for byte, including the CRLF line ends and the element order, which the
// xmllint checks above do not cover.
TEST_F(GBTTables, BodiesHaveTheirLinesInOrder)
{
    CGBTHeader keepalive;
    // The command is given as KeepAlive but written as Keepalive, so the body's spelling does not
    // simply echo the caller's.
    keepalive.SetCmdType("Notify", "KeepAlive");
    keepalive.SetIntField("SN", 3);
    keepalive.SetField("DeviceID", "34020000001320000001");
    keepalive.SetField("Status", "OK");
    CGBTWriter writer;
    ASSERT_EQ(writer.BuildBody(&keepalive), 0);
    EXPECT_EQ(writer.Body(), "<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>3</SN>\r\n"
                             "<DeviceID>34020000001320000001</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n");

    CGBTHeader catalog;
    catalog.SetCmdType("Response", "Catalog");
    catalog.SetIntField("SN", 4);
    // SumNum comes from the header, while the list's Num is the number of items handed to the
    // writer. Here they differ on purpose: 3 in total, 1 in this body.
    catalog.SetIntField("SumNum", 3);
    GBTCatalogItem item = {"34020000001310000002", "Camera 2", "ZQE", "M&1", "340200", "34020000001320000001"};
    CGBTWriter catalogWriter;
    // The header has no DeviceID, yet the element is still written, empty. The item's model M&1
    // comes out as M&amp;1.
    ASSERT_EQ(catalogWriter.WriteCatalog(&catalog, {CGBTWriter::CatalogItem(item)}), 0);
    EXPECT_EQ(catalogWriter.Body(), "<?xml version=\"1.0\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n"
                                    "<SN>4</SN>\r\n<DeviceID></DeviceID>\r\n<SumNum>3</SumNum>\r\n"
                                    "<DeviceList Num=\"1\">\r\n<Item>\r\n<DeviceID>34020000001310000002</DeviceID>\r\n"
                                    "<Name>Camera 2</Name>\r\n<Manufacturer>ZQE</Manufacturer>\r\n<Model>M&amp;1</Model>\r\n"
                                    "<Owner></Owner>\r\n<CivilCode>340200</CivilCode>\r\n<Address></Address>\r\n"
                                    "<Parental>0</Parental>\r\n<ParentID>34020000001320000001</ParentID>\r\n"
                                    "<SafetyWay>0</SafetyWay>\r\n<RegisterWay>1</RegisterWay>\r\n<Secrecy>0</Secrecy>\r\n"
                                    "<Status>ON</Status>\r\n</Item>\r\n</DeviceList>\r\n</Response>\r\n");

    GBTDeviceConfig config = {1, 1, 90000, 0, 6600};
    CGBTWriter configWriter;
    // The catalog header is reused with one more field, so only the end of the body is searched
    // for: Result first, then the five config values in the order of the initialiser.
    catalog.SetField("Result", "OK");
    ASSERT_EQ(configWriter.WriteDeviceConfig(&catalog, config), 0);
    EXPECT_NE(configWriter.Body().find("<Result>OK</Result>\r\n<Enable>1</Enable>\r\n<Codec>1</Codec>\r\n"
                                       "<ClockRate>90000</ClockRate>\r\n<BufAge>0</BufAge>\r\n<Port>6600</Port>\r\n"
                                       "</Response>\r\n"),
              std::string::npos)
        << configWriter.Body();

    // The parentheses value-initialise the object, and the body expected below shows it as holding
    // no records: the list element is still written, with Num 0 and nothing inside.
    GBTRecordInfo* records = new GBTRecordInfo();
    CGBTWriter recordWriter;
    catalog.SetIntField("SumNum", 0);
    ASSERT_EQ(recordWriter.WriteRecordInfo(&catalog, *records), 0);
    EXPECT_NE(recordWriter.Body().find("<Name></Name>\r\n<SumNum>0</SumNum>\r\n<RecordList Num=\"0\">\r\n</RecordList>"),
              std::string::npos);
    delete records;

    CGBTHeader other;
    other.SetCmdType("Query", "Catalog");
    CGBTWriter otherWriter;
    // BuildBody refuses this Query header, and the writer must then hold an empty body rather than
    // a half-written one.
    EXPECT_EQ(otherWriter.BuildBody(&other), -1);
    EXPECT_EQ(otherWriter.Body(), "");
}

// The device's time is the local time of the camera's zone, daylight saving
// included.
TEST(GBTTime, TheDeviceTimeIsLocalInTheCamerasZone)
{
    const char* saved = getenv("TZ");
    // Copied because the string getenv returns may change once the environment is modified.
    // Afterwards the pointer itself serves only to tell an unset TZ from an empty one.
    const std::string before = saved ? saved : "";
    ASSERT_EQ(CTimeZone::SetZone("Europe/Berlin"), 0);
    char text[32];
    // Berlin is two hours ahead of UTC in summer and one in winter, so 12:00 UTC becomes 14:00
    // here and 13:00 below. New York in July is four hours behind, giving 08:00.
    FormatGBTTimeAt(1719835200, text, sizeof(text));   // 2024-07-01 12:00:00 UTC, summer
    EXPECT_STREQ(text, "2024-07-01T14:00:00");
    FormatGBTTimeAt(1704110400, text, sizeof(text));   // 2024-01-01 12:00:00 UTC, winter
    EXPECT_STREQ(text, "2024-01-01T13:00:00");
    ASSERT_EQ(CTimeZone::SetZone("America/New_York"), 0);
    FormatGBTTimeAt(1719835200, text, sizeof(text));
    EXPECT_STREQ(text, "2024-07-01T08:00:00");
    FormatGBTTime(text, sizeof(text));
    // The current time can't be predicted, so only its length is checked: 10 for the date, 1 for
    // the T, 8 for the time.
    EXPECT_EQ(strlen(text), 19u);
    // The result needs 20 bytes with its terminator. A buffer too small for it must end up as an
    // empty string, neither the old contents nor a cut-off time.
    char tiny[4] = "xyz";
    FormatGBTTimeAt(1719835200, tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "");
    // The zone is process-wide state, so it is put back for later tests; an unset TZ is removed
    // again rather than set to an empty value.
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library read the restored TZ, since changing the variable alone need not update
    // the zone data it already holds.
    tzset();
}
