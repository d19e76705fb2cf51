/*
 * Turns named commands into frame bytes for the camera module and reads back its version, feature
 * and warm-up data. The command table gives a name its leading bytes and, where needed, an
 * encoder. InitFrame opens a frame with those bytes and the encoder then appends the argument
 * through AddByte and AddWord, so the frame must be begun first. Option texts become codes through
 * tables, while moves, lens commands and line settings compute theirs. Query takes another path:
 * it writes its own frame and waits for the answer, whereas the stored MCUVERSION sequence goes
 * through the base class.
 */
#include "QDx4300RProtocol.h"
#include "ReplyFrame.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

struct CommandRow {
    const char* name;
    unsigned char bytes[4];
    int count;
    CmdEncoder encoder;
};

const CmdEncoder OPTION = &CProtocolMgr::EncodeOption;
const CmdEncoder NUMBER = &CProtocolMgr::EncodeNumber;

bool StartsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

const char* const LEVELS4[] = {"OFF", "LOW", "MIDDLE", "HIGH"};
const int VALUES4[] = {0, 1, 2, 3};
const char* const ONOFF[] = {"OFF", "ON"};
const char* const FOCUSMODES[] = {"MANUAL", "ZOOMTRIG"};
const char* const DAYNIGHTS[] = {"AUTO", "DAY", "NIGHT"};
// LOW has code 0 here but 1 in LEVELS4, which begins with OFF, so the two tables cannot stand in
// for each other.
const char* const DNLEVELS[] = {"LOW", "MIDDLE", "HIGH", "USER"};
// The registered code is the position, not the number: "15" has code 2.
const char* const DWELLTIMES[] = {"5", "10", "15", "30", "60"};
const char* const SMARTIRS[] = {"OFF", "MANUAL", "AUTO"};
const char* const SHUTTERS[] = {"2", "1.5", "1", "2/3", "1/2", "1/4", "1/8", "1/15", "1/20", "1/25",
                                "1/30", "1/50", "1/60", "1/100", "1/120", "1/150", "1/180", "1/240",
                                "1/250", "1/300", "1/360", "1/400", "1/480", "1/500", "1/700", "1/1000",
                                "1/1500", "1/2500", "1/5000", "1/10000"};
const char* const FLICKERS[] = {"OFF", "60Hz", "50Hz"};
// Paired by index with PRODUCT_CODES: "QDV4300R_LQ" at index 6 has code 8. A new model must go to
// the same place in both arrays, since the assertion below compares only their lengths.
const char* const PRODUCTS[] = {
    "QDV4300R", "QDD4300R", "QDU4300R", "QDV4300", "QDD4300", "QDB4300", "QDV4300R_LQ", "QDD4300R_LQ",
    "QDU4300R_LQ", "QDV4300_LQ", "QDD4300_LQ", "QDB4300_LQ", "QDV2100R", "QDD2100R", "QDU2100R", "QDV2100",
    "QDD2100", "QDB2100", "QDV2600R", "QDD2600R", "QDU2600R", "QDV2600", "QDD2600", "QDB2600",
    "QDV2300R", "QDD2300R", "QDU2300R", "QDV2300", "QDD2300", "QDB2300", "QFU3276WY", "QFK6276WY",
    "ZOKNEST", "QDV4300RH", "QDU4300RH"};
const int PRODUCT_CODES[] = {0, 1, 2, 16, 17, 18, 8, 9, 10, 24, 25, 26, 48, 49, 50, 64, 65, 66,
                             80, 81, 82, 96, 97, 98, 112, 113, 114, 128, 129, 130, 144, 145, 146, 3, 4};
static_assert(sizeof(PRODUCTS) / sizeof(PRODUCTS[0]) == sizeof(PRODUCT_CODES) / sizeof(PRODUCT_CODES[0]),
              "one code per model");

// Codes for the tables in which a text's code is its position. It must be at least as long as the
// longest of them, the 30 shutter times.
const int SEQUENCE[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                        15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

// The numeric value of the last character of a text, 0 when it is no digit.
unsigned short LastDigit(const char* text)
{
    size_t n = strlen(text);
    // An empty text has no last character to index. The unsigned type keeps isdigit defined for
    // bytes above 127. Only one digit counts: "TELE12" gives 2.
    unsigned char c = n ? (unsigned char)text[n - 1] : 0;
    return isdigit(c) ? (unsigned short)(c - '0') : 0;
}

} // namespace

CQDx4300RProtocol::CQDx4300RProtocol(const char* model)
{
    // Must come before the copy below, because it clears m_szModel. Longer model names are cut to
    // 127 characters.
    InitDefaults();
    if (model) snprintf(m_szModel, sizeof(m_szModel), "%s", model);
}

CQDx4300RProtocol::~CQDx4300RProtocol()
{
}

void CQDx4300RProtocol::InitDefaults()
{
    m_bStart = FRAME_START;
    m_fRelayAck = 0;
    memset(m_szModel, 0, sizeof(m_szModel));
    m_nFeatureWord = 0;
    // Step values that DNSTEPAF sends until SetDNStepAFLevels replaces them.
    m_anStepAF[LEVEL_LOW] = 40;
    m_anStepAF[LEVEL_MIDDLE] = 160;
    m_anStepAF[LEVEL_HIGH] = 300;
}

int CQDx4300RProtocol::BuildCommandTable()
{
    const CmdEncoder MOVE = &CProtocolMgr::EncodeMove;
    const CmdEncoder ZOOM = &CProtocolMgr::EncodeZoom;
    const CmdEncoder FOCUS = &CProtocolMgr::EncodeFocus;
    // The encoder is declared only in this class, so its pointer needs the cast to the base type
    // and may be called only on an object of this class. The pointers to virtual members above
    // need no cast and still reach the overrides here.
    const CmdEncoder STEPAF = static_cast<CmdEncoder>(&CQDx4300RProtocol::EncodeStepAFLevel);
    // A row without an encoder holds its whole command, closing 0x00 included. Names matter beyond
    // lookup: the move and lens encoders search them for '_' to choose between a speed and a fixed
    // code, so renaming a row can change the bytes sent.
    const CommandRow rows[] = {
        {"MOVE", {0x00}, 1, MOVE},
        {"PAN", {0x00}, 1, MOVE},
        {"TILT", {0x00}, 1, MOVE},
        {"STOP", {0x00}, 1, &CProtocolMgr::EncodeStop},
        {"ZOOM", {0x25}, 1, ZOOM},
        {"FOCUS", {0x25}, 1, FOCUS},
        {"MOVE_STEP", {0xF4}, 1, MOVE},
        {"ZOOM_STEP", {0xF4}, 1, ZOOM},
        {"FOCUS_STEP", {0xF4}, 1, FOCUS},
        {"DEFOG", {0xC5, 0x00, 0x00}, 3, OPTION},
        {"FOCUSMODE", {0xC5, 0x01, 0x00}, 3, OPTION},
        {"ONEPUSHAF", {0xC5, 0x01, 0x01, 0x00}, 4, nullptr},
        {"DNABFMODE", {0xC5, 0x01, 0x02}, 3, OPTION},
        {"DAYNIGHT", {0xC5, 0x02, 0x00}, 3, OPTION},
        {"DNLEVEL", {0xC5, 0x02, 0x01}, 3, OPTION},
        {"DNUSERLEVEL_DN", {0xC5, 0x02, 0x02}, 3, NUMBER},
        {"DNUSERLEVEL_ND", {0xC5, 0x02, 0x03}, 3, NUMBER},
        {"DWELLTIME", {0xC5, 0x02, 0x04}, 3, OPTION},
        {"SMARTIR", {0xC5, 0x03, 0x00}, 3, OPTION},
        {"SMARTIRMANUAL_LEVEL", {0xC5, 0x03, 0x01}, 3, NUMBER},
        {"SMARTIRAUTO_MAXLEVEL", {0xC5, 0x03, 0x02}, 3, NUMBER},
        {"SMARTIRAUTO_AGCLIMIT", {0xC5, 0x03, 0x03}, 3, NUMBER},
        {"AGC", {0xC5, 0x00, 0x01}, 3, OPTION},
        {"EXPOSURECONTROL", {0xC5, 0x00, 0x02}, 3, NUMBER},
        {"MAXSHUTTER", {0xC5, 0x00, 0x03}, 3, OPTION},
        {"MINSHUTTER", {0xC5, 0x00, 0x04}, 3, OPTION},
        {"FLICKERLESS", {0xC5, 0x00, 0x05}, 3, OPTION},
        {"THREEDDNR", {0xC5, 0x04, 0x00}, 3, OPTION},
        {"FOCUSRESET", {0xC5, 0x01, 0x03, 0x00}, 4, nullptr},
        {"FOCUSSAVE", {0xC5, 0x01, 0x04, 0x00}, 4, nullptr},
        {"ALGO_INIT", {0xC5, 0x05, 0x00, 0x00}, 4, nullptr},
        {"ALGO_HOLD", {0xC5, 0x05, 0x01}, 3, OPTION},
        {"PRODUCT_SEL", {0xC5, 0x05, 0x02}, 3, OPTION},
        {"SET_PROTOCOL", {0xC7, 0x00}, 2, &CProtocolMgr::EncodeSetProtocol},
        {"DNSTEPAF", {0xC5, 0x07}, 2, STEPAF},
        {"DNOFFSET", {0xC5, 0x08}, 2, NUMBER},
    };
    for (const CommandRow& r : rows) RegisterCommand(r.name, r.bytes, r.count, r.encoder);
    return 0;
}

int CQDx4300RProtocol::BuildOptionTables()
{
    for (const char* name : {"DEFOG", "AGC", "THREEDDNR"}) RegisterOptionTable(name, LEVELS4, VALUES4, 4);
    RegisterOptionTable("FOCUSMODE", FOCUSMODES, SEQUENCE, 2);
    RegisterOptionTable("DNABFMODE", ONOFF, SEQUENCE, 2);
    RegisterOptionTable("ALGO_HOLD", ONOFF, SEQUENCE, 2);
    RegisterOptionTable("DAYNIGHT", DAYNIGHTS, SEQUENCE, 3);
    RegisterOptionTable("DNLEVEL", DNLEVELS, SEQUENCE, 4);
    RegisterOptionTable("DWELLTIME", DWELLTIMES, SEQUENCE, 5);
    RegisterOptionTable("SMARTIR", SMARTIRS, SEQUENCE, 3);
    // "1/25" has code 9 in this table but 0 in the MINSHUTTER table, where counting starts again
    // from that entry.
    RegisterOptionTable("MAXSHUTTER", SHUTTERS, SEQUENCE, 30);
    // The minimum shutter starts at 1/25.
    RegisterOptionTable("MINSHUTTER", SHUTTERS + 9, SEQUENCE, 21);
    RegisterOptionTable("FLICKERLESS", FLICKERS, SEQUENCE, 3);
    RegisterOptionTable("PRODUCT_SEL", PRODUCTS, PRODUCT_CODES, sizeof(PRODUCT_CODES) / sizeof(PRODUCT_CODES[0]));
    return 0;
}

// Stores the same E0 80 request that QueryMCUVersion sends directly; here ParseMCUVersion reads
// the reply.
int CQDx4300RProtocol::RegisterSequences()
{
    CmdStep version;
    memset(&version, 0, sizeof(version));
    version.totalLen = FRAME_HEADER + 4 + 1;
    version.cmdBytes = 2;
    version.bytes[0] = 0xE0;
    version.bytes[1] = 0x80;
    return RegisterSequence("MCUVERSION", &version, 1, &CProtocolMgr::ParseMCUVersion);
}

int CQDx4300RProtocol::InitFrame(const CmdStep& tmpl, TransStep* step)
{
    return BeginFrame(step, tmpl.bytes, tmpl.cmdBytes, tmpl.totalLen);
}

// Appends the count and then the raw bytes after the relay command C6. The frame is six bytes
// longer than the payload, so 4 bytes make a frame of 10. The range is checked first, so a count
// that does not fit begins no frame. A count of 0 is accepted.
int CQDx4300RProtocol::InitBypassFrame(const unsigned char* bytes, TransStep* step, int count)
{
    const unsigned char relay = 0xC6;
    if (count < 0 || count + 6 > FRAME_SIZE || BeginFrame(step, &relay, 1, count + 6) != 0) return -1;
    AddByte((unsigned char)count);
    for (int i = 0; i < count; ++i) AddByte(bytes[i]);
    return 0;
}

// Appends one direction byte and two speed bytes, or returns -1 with nothing appended when the
// argument is no known direction. Without mirror, flip or pivot, "UPLEFT" gives 0x20 | 0x80 =
// 0xA0.
int CQDx4300RProtocol::EncodeMove(const char* name, const char* arg)
{
    int left, right, up, down;
    // Mirror and flip each swap a pair of opposite codes. Pivot exchanges the axes, so left and
    // right use the codes 0x20 and 0x10 and are then swapped by the flip, while the mirror swaps
    // up and down.
    if (!m_fPivot) {
        left = m_fMirror ? 0x40 : 0x80;
        right = m_fMirror ? 0x80 : 0x40;
        up = m_fVFlip ? 0x10 : 0x20;
        down = m_fVFlip ? 0x20 : 0x10;
    } else {
        left = m_fVFlip ? 0x10 : 0x20;
        right = m_fVFlip ? 0x20 : 0x10;
        up = m_fMirror ? 0x80 : 0x40;
        down = m_fMirror ? 0x40 : 0x80;
    }
    // Diagonals carry a single speed, the mean rounded up: pan 10 and tilt 15 give 26 / 2 = 13.
    const int mean = (m_nPanSpeed + m_nTiltSpeed + 1) / 2;
    const struct {
        const char* text;
        int code;
        int speed;
    } directions[] = {
        {"UPRIGHT", up | right, mean},     {"RIGHTUP", up | right, mean},     {"UPLEFT", up | left, mean},
        {"LEFTUP", up | left, mean},       {"DOWNRIGHT", down | right, mean}, {"RIGHTDOWN", down | right, mean},
        {"DOWNLEFT", down | left, mean},   {"LEFTDOWN", down | left, mean},   {"LEFT", left, m_nPanSpeed},
        {"RIGHT", right, m_nPanSpeed},     {"UP", up, m_nTiltSpeed},          {"DOWN", down, m_nTiltSpeed},
        // A stop keeps the up code; its speed of 0 is what stops the head.
        {"STOP", up, 0},
    };
    for (const auto& d : directions) {
        if (strcasecmp(arg, d.text) != 0) continue;
        AddByte((unsigned char)d.code);
        // Tested before the name, so that a stop sends speed 0 for MOVE as well as for MOVE_STEP.
        if (strcasecmp(arg, "STOP") == 0) return AddWord(0);
        if (strchr(name, '_')) return AddWord((unsigned short)d.speed);
        AddByte(0x7F);
        return AddByte(0x7F);
    }
    return -1;
}

// Appends nothing: the template byte of STOP is the whole command.
int CQDx4300RProtocol::EncodeStop(const char*, const char*)
{
    return 0;
}

int CQDx4300RProtocol::EncodeLens(const char* name, const char* arg, const char* const dirA[3], unsigned char codeA,
                                  const char* const dirB[3], unsigned char codeB, int speed)
{
    // The first text of a direction matches as a prefix, which lets a step count follow it; the
    // aliases must match in full, so "1" is never read as a count.
    auto matches = [arg](const char* const dir[3]) {
        return StartsWithNoCase(arg, dir[0]) || (dir[1] && strcasecmp(arg, dir[1]) == 0) ||
               (dir[2] && strcasecmp(arg, dir[2]) == 0);
    };
    const char* const* dir = matches(dirA) ? dirA : matches(dirB) ? dirB : nullptr;
    if (dir) {
        AddByte(dir == dirA ? codeA : codeB);
        // "TELE2", "NEAR5": a number of steps in the last character.
        if (StartsWithNoCase(arg, dir[0]) && strlen(arg) > strlen(dir[0])) return AddWord(LastDigit(arg));
    }
    // Reached when the argument has no step count. ZOOM with "TELE" gives 08 80 80, while
    // ZOOM_STEP with "TELE" gives 08 and the zoom speed. A count takes precedence over both:
    // "TELE2" gives 08 and the word 2 under either name.
    if (!strchr(name, '_')) {
        AddByte(0x80);
        return AddByte(0x80);
    }
    return AddWord((unsigned short)speed);
}

int CQDx4300RProtocol::EncodeZoom(const char* name, const char* arg)
{
    static const char* const tele[3] = {"TELE", "1", "in"};
    static const char* const wide[3] = {"WIDE", "-1", "out"};
    EncodeLens(name, arg, tele, 0x08, wide, 0x04, m_nZoomSpeed);
    return 0;
}

int CQDx4300RProtocol::EncodeFocus(const char* name, const char* arg)
{
    // "1" means FAR here and TELE for zoom. The null entry marks a missing alias, which EncodeLens
    // skips.
    static const char* const nearDir[3] = {"NEAR", "-1", nullptr};
    static const char* const farDir[3] = {"FAR", "1", nullptr};
    EncodeLens(name, arg, nearDir, 0x02, farDir, 0x01, m_nFocusSpeed);
    return 0;
}

// Takes "baud/data bits/parity/stop bits" and packs it into two bytes. "2400/7/2/2" gives 6 + 0x10
// = 0x16 and 0x20 + 2 = 0x22.
int CQDx4300RProtocol::EncodeSetProtocol(const char*, const char* arg)
{
    int fields[4] = {0, 0, 0, 0};
    // strtok_r writes into the text it splits, so it works on a copy. Fields left out at the end
    // stay 0, but an empty field between two slashes is skipped and the later ones move up.
    std::string copy(arg);
    char* save = nullptr;
    char* tok = strtok_r(&copy[0], "/", &save);
    for (int i = 0; i < 4 && tok; ++i, tok = strtok_r(nullptr, "/", &save)) fields[i] = (int)strtol(tok, nullptr, 10);
    const int baud = fields[0], dataBits = fields[1], parity = fields[2], stopBits = fields[3];

    int first;
    switch (baud) {
    case 57600: first = 1; break;
    case 38400: first = 2; break;
    case 19200: first = 3; break;
    case 9600: first = 4; break;
    case 4800: first = 5; break;
    case 2400: first = 6; break;
    case 1200: first = 7; break;
    default: first = 0; break;
    }
    if (dataBits == 7) first += 0x10;
    int second = stopBits == 0 ? 0x10 : stopBits == 2 ? 0x20 : 0x00;
    if (parity == 1) second += 1;
    else if (parity == 2) second += 2;
    AddByte((unsigned char)first);
    return AddByte((unsigned char)second);
}

// Only the beginning of the argument is compared, so text after the level name is ignored.
// "MIDDLE" sends 160 with the default values.
int CQDx4300RProtocol::EncodeStepAFLevel(const char*, const char* arg)
{
    int level;
    if (StartsWithNoCase(arg, "HIGH")) level = LEVEL_HIGH;
    else if (StartsWithNoCase(arg, "MIDDLE")) level = LEVEL_MIDDLE;
    else if (StartsWithNoCase(arg, "LOW")) level = LEVEL_LOW;
    else return -1;
    return AddWord((unsigned short)m_anStepAF[level]);
}

// Expects three values in the order low, middle, high.
int CQDx4300RProtocol::SetDNStepAFLevels(const int* levels)
{
    if (!levels) return -1;
    for (int i = 0; i < 3; ++i) m_anStepAF[i] = levels[i];
    return 0;
}

// Bytes 1, 2, 3, 4 give "01020304". Two digits are a minimum, so a byte of 100 or more takes
// three.
void CQDx4300RProtocol::FormatMCUVersion(const unsigned char* bytes, char* text, int size)
{
    snprintf(text, size, "%02d%02d%02d%02d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The text area must hold REPLY_TEXT_SIZE characters, as no size is passed in.
int CQDx4300RProtocol::ParseMCUVersion(const unsigned char* data, int len, char* text)
{
    if (len < 4) return -1;
    FormatMCUVersion(data, text, REPLY_TEXT_SIZE);
    return 0;
}

// For other names the text is left untouched and the result is still 0.
int CQDx4300RProtocol::FormatReplyText(const char* name, const char* area, char* text, int size)
{
    if (strcmp(name, "MCUVERSION") == 0) snprintf(text, size, "MCUVersion:%s", area);
    return 0;
}

// Blocks until a reply passes the checks or ten attempts are used up. Every failed step starts a
// new attempt, which sends the request again.
int CQDx4300RProtocol::Query(unsigned char code, MsgFrame* reply)
{
    const unsigned char cmd[] = {0xE0, code};
    TransStep request;
    int built = BeginFrame(&request, cmd, 2, FRAME_HEADER + 4 + 1);
    EndFrame();
    if (built != 0) return -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (WriteFrame(request.frame, 10) != request.frame.len) continue;
        int probe = 0;
        for (int i = 0; i < 10 && probe != 1; ++i) probe = ReadResponse(reply, FRAME_SIZE, 1, READ_PROBE);
        if (probe != 1) continue;
        if (ReadResponse(reply, 132, 10, READ_AFTER_START) < 1) continue;
        // Byte 3 is the reply code and must repeat the requested one, so an answer to something
        // else is dropped. Five-byte status replies fail the length test.
        if (reply->len < 6 || reply->data[3] != code) continue;
        // The warm-up reply must announce exactly one data byte, which makes byte 5 the status.
        if (code == 0xFE && reply->data[4] != 1) continue;
        return 0;
    }
    return -1;
}

int CQDx4300RProtocol::QueryMCUVersion(char* text, int size)
{
    MsgFrame reply;
    // Five bytes before the data, four version bytes and the checksum make 10.
    if (Query(0x80, &reply) != 0 || reply.len < 10) return -1;
    FormatMCUVersion(reply.data + 5, text, size);
    return 0;
}

int CQDx4300RProtocol::QueryFeatures(int* word)
{
    MsgFrame reply;
    if (Query(0xFD, &reply) != 0) return -1;
    CReplyFrame::PrintDump(reply, reply.data[reply.len - 1]);
    unsigned char bits = reply.data[5];
    // Bits 0 and 1 of the reply become bits 4 and 5 of the word, and its other bits are kept: a
    // reply of 0x02 sets 0x20 and clears 0x10.
    m_nFeatureWord = (m_nFeatureWord & ~0x30) | ((bits & 0x01) << 4) | ((bits & 0x02) << 4);
    if (word) *word = m_nFeatureWord;
    return 0;
}

int CQDx4300RProtocol::QueryWarmUpStatus(int* status)
{
    MsgFrame reply;
    if (Query(0xFE, &reply) != 0) return -1;
    CReplyFrame::PrintDump(reply, reply.data[reply.len - 1]);
    int value = reply.data[5];
    // Only 0 to 2 are accepted; for a higher value *status is not written.
    if (value > 2) return -1;
    if (status) *status = value;
    return 0;
}
