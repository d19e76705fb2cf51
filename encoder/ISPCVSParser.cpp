/*
 * Turns the lines of the image-setting table into register commands and choice labels. ParseLine
 * hands a line by its first letter to ParseGLine or ParseDLine, which cut it in place with Split
 * and read numbers with Number. A register line becomes a write record with bank, address and
 * length set, plus its choice values; the data bytes stay open until a choice is known.
 * SetGroupTable must come before the first group line, or that line is rejected. Both methods
 * check the layout before they store, so a rejected line leaves only its count behind.
 */
#include "ISPCVSParser.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// The position is the register id: MIRISMODE_AT is 0 and UISATURATION_DAY is 127. Code that
// addresses registers by number relies on this order, so a name inserted in the middle shifts
// every id after it.
const char* const kRegisterNames[CISPCVSParser::REGISTERS] = {
    "MIRISMODE_AT", "BLC_AEWEIGHTMODE", "BLC_HISTWEIGHT0_BLC_HISTWEIGHT1", "BLC_HISTWEIGHT2_BLC_HISTWEIGHT3",
    "BLC_HISTWEIGHT4_BLC_HISTWEIGHT5", "BLC_HISTWEIGHT6_BLC_HISTWEIGHT7", "BLC_HISTWEIGHT8_BLC_HISTWEIGHT9",
    "BLC_HISTWEIGHT10_BLC_HISTWEIGHT11", "BLC_HISTWEIGHT12_BLC_HISTWEIGHT13", "BLC_HISTWEIGHT14_BLC_HISTWEIGHT15",
    "VATR_ON_STRENGTH_SEL", "SLOPE_B_STRENGTH_MID", "SLOPE_D_STRENGTH_MID", "MID_RANGE_RATIO_B_STRENGTH_MID",
    "MID_RANGE_RATIO_D_STRENGTH_MID", "CEH_GAIN_STRENGTH_MID",
    "NR3_FID0_3DBC_MD_YTH1_A", "NR3_FID0_3DBC_MD_YTH1_B", "NR3_FID0_3DBC_MD_YTH1_C1", "NR3_FID0_3DBC_MD_YTH1_C2",
    "NR3_FID0_3DBC_MD_YTH2_A", "NR3_FID0_3DBC_MD_YTH2_B", "NR3_FID0_3DBC_MD_YTH2_C1", "NR3_FID0_3DBC_MD_YTH2_C2",
    "NR3_FID0_3DBC_MD_YTH3_A", "NR3_FID0_3DBC_MD_YTH3_B", "NR3_FID0_3DBC_MD_YTH3_C1", "NR3_FID0_3DBC_MD_YTH3_C2",
    "NR3_FID0_3DBC_MD_YTH4_A", "NR3_FID0_3DBC_MD_YTH4_B", "NR3_FID0_3DBC_MD_YTH4_C1", "NR3_FID0_3DBC_MD_YTH4_C2",
    "NR3_FID0_3DBC_MD_YTH5_A", "NR3_FID0_3DBC_MD_YTH5_B", "NR3_FID0_3DBC_MD_YTH5_C1", "NR3_FID0_3DBC_MD_YTH5_C2",
    "NR3_FID0_3DBC_MD_CTH1_A", "NR3_FID0_3DBC_MD_CTH1_B", "NR3_FID0_3DBC_MD_CTH1_C1", "NR3_FID0_3DBC_MD_CTH1_C2",
    "NR3_FID0_3DBC_MD_CTH2_A", "NR3_FID0_3DBC_MD_CTH2_B", "NR3_FID0_3DBC_MD_CTH2_C1", "NR3_FID0_3DBC_MD_CTH2_C2",
    "NR3_FID0_3DBC_MD_CTH3_A", "NR3_FID0_3DBC_MD_CTH3_B", "NR3_FID0_3DBC_MD_CTH3_C1", "NR3_FID0_3DBC_MD_CTH3_C2",
    "NR3_FID0_3DBC_MD_CTH4_A", "NR3_FID0_3DBC_MD_CTH4_B", "NR3_FID0_3DBC_MD_CTH4_C1", "NR3_FID0_3DBC_MD_CTH4_C2",
    "NR3_FID0_3DBC_MD_CTH5_A", "NR3_FID0_3DBC_MD_CTH5_B", "NR3_FID0_3DBC_MD_CTH5_C1", "NR3_FID0_3DBC_MD_CTH5_C2",
    "HG_CHROMA_G_A", "HG_CHROMA_G_B", "HG_CHROMA_G_C1", "HG_CHROMA_G_C2",
    "AGCGAIN1_COM", "AGCGAIN2_COM", "AGCGAIN3_COM", "AGCGAIN4_COM", "AGCGAIN5_COM",
    "EVREF_0", "EVREF_1", "EVREF_2", "EVREF_3", "SHTMINSCL",
    "SHTCTRLTIM1_COM", "SHTCTRLTIM2_COM", "SHTCTRLTIM3_COM", "SHTCTRLTIM4_COM", "SHTCTRLTIM5_COM", "FLCMODE_COM",
    "FLCMIRIS", "AWBMODE", "INOUT_MODE", "USER_R", "USER_B",
    "NR3_NR3_GAIN", "NR3_NR2_GAIN", "DM_BLT_TH1_LL_A", "DM_BLT_TH1_LL_B", "DM_BLT_TH1_LL_C1", "DM_BLT_TH1_LL_C2",
    "DM_BLT_TH_MIN_LL_A", "DM_BLT_TH_MIN_LL_B", "DM_BLT_TH_MIN_LL_C1", "DM_BLT_TH_MIN_LL_C2", "DM_BLT_TH_MAX_LL_A",
    "DM_BLT_TH_MAX_LL_B", "DM_BLT_TH_MAX_LL_C1", "DM_BLT_TH_MAX_LL_C2", "DM_BLT_TH2_LL_A", "DM_BLT_TH2_LL_B",
    "DM_BLT_TH2_LL_C1", "DM_BLT_TH2_LL_C2",
    "DM_BLT_TH1_A", "DM_BLT_TH1_B", "DM_BLT_TH1_C1", "DM_BLT_TH1_C2", "DM_BLT_TH_MIN_A", "DM_BLT_TH_MIN_B",
    "DM_BLT_TH_MIN_C1", "DM_BLT_TH_MIN_C2", "DM_BLT_TH_MAX_A", "DM_BLT_TH_MAX_B", "DM_BLT_TH_MAX_C1",
    "DM_BLT_TH_MAX_C2", "DM_BLT_TH2_A", "DM_BLT_TH2_B", "DM_BLT_TH2_C1", "DM_BLT_TH2_C2",
    "UISHARPNESS", "CGAM0_OFFSET", "CGAM1_OFFSET", "CGAM2_OFFSET", "CGAM3_OFFSET", "YCO_YGAIN_A", "YCO_YGAIN_B",
    "YCO_YGAIN_C1", "YCO_YGAIN_C2", "YOFFSET_BASE", "UIBRIGHTNESS", "UICONTRAST", "UISATURATION_DAY"};

// Title of a group line, and the setting it holds the choices of.
const char* const kTitles[][2] = {
    {"Use IRIS", "IRIS"},           {"BLC Setting", "BLC"},          {"DRE", "DYNAMICRANGE"},
    {"AGC", "AGC"},                 {"BRIGHTNESS", "EXPOSURECONTROL"}, {"MIN SHUTTER", "MINSHUTTER"},
    {"MAX SHUTTER", "MAXSHUTTER"},  {"FlickerLess", "FLICKERLESS"},  {"WB Mode Setting", "WHITEBALANCE"},
    {"ATW INOUT SET", "ATWINOUTSET"}, {"MWB R", "WBMANUAL_RED"},      {"MWB B", "WBMANUAL_BLUE"},
    {"NR-3D", "THREEDDNR"},         {"Sharpness", "SHARPNESS"},      {"Color Saturation", "COLORSATURATION"}};

// A run counts as one separator, so an empty column vanishes and later fields move up: "a,,b"
// gives two fields, not three.
const char kFieldSeparators[] = "`,\r\n";
const char kWordSeparators[] = ": ()\r";

// Cuts text in place at every run of separators; the non-empty pieces.
void Split(char* text, const char* separators, std::vector<char*>& out)
{
    out.clear();
    // Each call has its own save pointer, so a field can be split again into words. The pieces
    // point into text and live only as long as the line buffer.
    char* save = nullptr;
    for (char* t = strtok_r(text, separators, &save); t; t = strtok_r(nullptr, separators, &save)) out.push_back(t);
}

// Blanks, a sign, then the digits up to the first other character, in
// base 10 or 16 (with an optional "0x"); no digits give 0. Values beyond
// 32 bits are held at the nearest end.
int32_t Number(const char* s, int base)
{
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    int64_t v = 0;
    for (;; ++s) {
        int d;
        if (*s >= '0' && *s <= '9') d = *s - '0';
        else if (base == 16 && isxdigit((unsigned char)*s)) d = tolower((unsigned char)*s) - 'a' + 10;
        else break;
        // Accumulation stops once v has passed INT32_MAX, so a long run of digits cannot overflow
        // 64 bits, yet it is still consumed. "3000000000" ends as 2147483647.
        if (v <= INT32_MAX) v = v * base + d;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

} // namespace

CISPCVSParser::CISPCVSParser() : m_pGroups(nullptr), m_nRejected(0)
{
    for (int id = 0; id < REGISTERS; ++id) m_mRegisterIds.Update(kRegisterNames[id], id);
}

CISPCVSParser::~CISPCVSParser() {}

const char* CISPCVSParser::RegisterName(int id)
{
    return id >= 0 && id < REGISTERS ? kRegisterNames[id] : nullptr;
}

int CISPCVSParser::ParseLine(char* line, ISPCmdTable& table)
{
    if (!line) return -1;
    int rc;
    if (line[0] == 'G') rc = ParseGLine(line, table);
    else if (line[0] == 'D') rc = ParseDLine(line, table);
    else return -1;
    // Lines of other kinds have returned -1 above without being counted.
    if (rc != 0) ++m_nRejected;
    return rc;
}

int CISPCVSParser::ParseGLine(char* line, ISPCmdTable&)
{
    if (!m_pGroups) return -1;
    std::vector<char*> fields;
    Split(line, kFieldSeparators, fields);
    if (fields.size() < 5) return -1;
    int64_t count = Number(fields[4], 10);
    // The label count must match exactly: three labels need eight fields.
    if (count < 0 || (int64_t)fields.size() != count + 5) return -1;
    if (count == 0) return 0;
    const char* group = nullptr;
    for (const auto& t : kTitles)
        if (strcmp(fields[1], t[0]) == 0) group = t[1];
    // A well-formed group with a title outside kTitles is accepted and ignored, so it does not
    // count as rejected.
    if (!group) return 0;

    ISPChoiceMap& choices = m_pGroups->m_map[group];
    std::vector<char*> words;
    for (int64_t k = 0; k < count; ++k) {
        Split(fields[5 + k], kWordSeparators, words);
        // A label of separators only has no word: its position stays empty.
        if (words.empty()) continue;
        // With two or more words the second is the label, so "1: ON (x)" is stored as ON. The
        // index is the position in the line, not the printed number.
        choices.Update(words.size() >= 2 ? words[1] : words[0], (int)k);
    }
    return 0;
}

int CISPCVSParser::ParseDLine(char* line, ISPCmdTable& table)
{
    std::vector<char*> fields;
    Split(line, kFieldSeparators, fields);
    if (fields.size() < 10) return -1;
    auto id = m_mRegisterIds.m_map.find(fields[4]);
    if (id == m_mRegisterIds.m_map.end()) return -1;

    CQuendaISPCtrlCmd cmd;
    cmd.m_strName = fields[4];
    cmd.m_nId = id->second;
    cmd.m_nMsb = Number(fields[7], 10);
    cmd.m_nLsb = Number(fields[8], 10);
    // A field of 32 bits or more has no data-byte encoding, and its packet
    // would run past the 128-byte record.
    int64_t span = (int64_t)cmd.m_nMsb - cmd.m_nLsb;
    if (span >= MAX_FIELD_BITS) return -1;
    uint8_t* b = cmd.m_stCmd.byte;
    // Byte 6 is five plus the number of data bytes, and the length adds three more. A field 7..0
    // has span 7, which gives 6, length 9 and one data byte; a field 31..0 gives 9, length 12 and
    // four. An msb below the lsb leaves no data byte.
    b[6] = span >= 0 ? (uint8_t)(span / 8 + 6) : 5;
    uint8_t len = (uint8_t)(b[6] + 3);
    cmd.m_stCmd.SetLength(len);
    b[4] = len;
    b[5] = 0x01;
    b[7] = QuendaISPCtrl::OP_WRITE;
    b[8] = (uint8_t)Number(fields[5], 10);
    uint32_t address = (uint32_t)Number(fields[6], 16);
    // The address goes high byte first, unlike the data bytes: 0x1234 becomes 0x12, 0x34.
    b[9] = (uint8_t)(address >> 8);
    b[10] = (uint8_t)address;

    int64_t n = Number(fields[9], 10);
    // Spare fields after the values are tolerated, missing ones are not. A count of zero or less
    // gives a register without values, which GetCmdList then accepts only in raw mode.
    if ((int64_t)fields.size() < n + 10) return -1;
    unsigned shift = (unsigned)cmd.m_nLsb & 0xFF;
    for (int64_t i = 0; i < n; ++i) {
        uint32_t v = (uint32_t)Number(fields[10 + i], 10);
        // Values are stored in register position: 3 with an lsb of 4 becomes 48. A shift of 32 or
        // more would be undefined in C++, so it gives 0.
        cmd.m_vValues.push_back((int32_t)(shift < 32 ? v << shift : 0));
    }
    // A later line for the same register replaces the earlier one.
    table.m_map[cmd.m_nId] = cmd;
    return 0;
}
