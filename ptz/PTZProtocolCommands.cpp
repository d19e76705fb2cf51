/*
 * Turns camera control messages into command bytes for a pan/tilt head. HandleCmdMsg queues (verb,
 * argument) requests, while raw hexadecimal text skips the queue and goes to the module's relay
 * through RelayHex. For a request, ExecuteCmd asks MapVerb for the command name and record index,
 * patches address, preset and speed values into the record, adds the checksum and returns the
 * bytes to its caller without sending them. The protocol tables and configuration must be loaded
 * first, as MapVerb finds no index in an empty names table.
 */
#include "BasicMsgSvr.h"
#include "HexBytes.h"
#include "PTZProtocol.h"
#include "ProtocolMgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

struct ArgName {
    const char* arg;
    const char* name;
};

// The command of a (verb, argument) pair by the argument's row; null when
// the argument is in none.
template <size_t N>
const char* Lookup(const ArgName (&rows)[N], const char* arg)
{
    for (const ArgName& row : rows)
        if (strcasecmp(row.arg, arg) == 0) return row.name;
    return nullptr;
}

// ZOOM, FOCUS and IRIS also take a number: its sign picks the direction.
const char* BySign(const char* arg, const char* plus, const char* minus, const char* zero)
{
    // Text without a leading number reads as 0 and gives the zero name: "5" picks plus, "-3" minus
    // and "abc" zero.
    long v = strtol(arg, nullptr, 10);
    return v > 0 ? plus : v < 0 ? minus : zero;
}

// Verbs accepted in a command list. Presets and patterns are absent, so an item such as
// GOTOPRESET:3 is dropped; they come in by their own message numbers.
const char* const LIST_VERBS[] = {"MOVE", "PAN", "TILT", "ZOOM", "FOCUS", "ABFFOCUS", "IRIS", "STOP"};

} // namespace

// The message must really be a MsgStr, because its len field is read as the preset or pattern
// number. The result is 0 even for an unknown number or a refused relay.
int CPTZProtocol::HandleCmdMsg(MsgHeader* msg)
{
    MsgStr* str = reinterpret_cast<MsgStr*>(msg);
    const int sub = msg->flag;
    PTZDebugLog("Got Command message (%d)", sub);
    // The stop is queued ahead of the message's own command, even for a number in this range that
    // the switch has no case for.
    if ((sub >= CMD_AddPreset && sub <= 5011) || sub == 5013) PushCommand("MOVE", "STOP");

    char number[16];
    snprintf(number, sizeof(number), "%d", str->len);
    switch (sub) {
    case CMD_PTZRaw:
        SetupCameraByPass(MsgStrText(str));
        break;
    case CMD_PTZCommands:
    case CMD_PTZCommands2: {
        std::string text(MsgStrText(str));
        // Items VERB:ARGUMENT, each ended by ';'.
        for (size_t start = 0, end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
            std::string item = text.substr(start, end - start);
            // Splits at the first colon and skips an item lacking either side.
            // "PAN:LEFT;ZOOM:;TILT:UP" queues only PAN LEFT, as ZOOM has no argument and TILT
            // lacks its closing ';'.
            size_t colon = item.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) continue;
            std::string verb = item.substr(0, colon), arg = item.substr(colon + 1);
            for (const char* known : LIST_VERBS) {
                if (strcasecmp(verb.c_str(), known) != 0) continue;
                PushCommand(verb.c_str(), arg.c_str());
                break;
            }
        }
        break;
    }
    case CMD_AddPreset:
        PushCommand("ADDPRESET", number);
        break;
    case CMD_GotoPreset:
        PushCommand("GOTOPRESET", number);
        break;
    case CMD_RemovePreset:
        PushCommand("REMOVEPRESET", number);
        break;
    case CMD_PatternStart:
    case CMD_PatternStop: {
        bool start = sub == CMD_PatternStart;
        char arg[32];
        // MapVerb reads only the part before the comma, so "SETSTART,2" gives SET_PATTERN_START.
        snprintf(arg, sizeof(arg), "%s,%d", start ? "SETSTART" : "SETSTOP", str->len);
        PushCommand("PATTERN", arg);
        CSqlite3Wrap q;
        q.SetSQL("update PTZConfig set IsRunningPattern=%d", start ? 4 : -1);
        q.Sqlite3_exec(m_pDB);
        break;
    }
    case CMD_PTZRawHex:
        WriteHex(MsgStrText(str), 1);
        break;
    default:
        break;
    }
    return 0;
}

// Negative results mean an empty or unknown verb, a missing argument or an unknown STOP argument.
// A result of 0 does not prove that a command was found: an unknown MOVE argument, or a name the
// protocol file lacks, leaves index at -1, which ExecuteCmd tests separately.
int CPTZProtocol::MapVerb(const PTZCommandNode& req, PTZVerbMapping* out)
{
    static const ArgName MOVE[] = {{"LEFT", "PAN_LEFT"},       {"RIGHT", "PAN_RIGHT"},      {"UP", "TILT_UP"},
                                   {"DOWN", "TILT_DOWN"},      {"LEFTUP", "LEFT_UP"},       {"UPLEFT", "LEFT_UP"},
                                   {"RIGHTUP", "RIGHT_UP"},    {"UPRIGHT", "RIGHT_UP"},     {"LEFTDOWN", "LEFT_DOWN"},
                                   {"DOWNLEFT", "LEFT_DOWN"},  {"RIGHTDOWN", "RIGHT_DOWN"}, {"DOWNRIGHT", "RIGHT_DOWN"},
                                   {"STOP", "PAN_STOP"}};
    static const ArgName PAN[] = {{"LEFT", "PAN_LEFT"}, {"RIGHT", "PAN_RIGHT"}, {"STOP", "PAN_STOP"}};
    static const ArgName TILT[] = {{"UP", "TILT_UP"}, {"DOWN", "TILT_DOWN"}, {"STOP", "TILT_STOP"}};
    static const ArgName ZOOM[] = {{"IN", "ZOOM_IN"}, {"TELE", "ZOOM_IN"}, {"OUT", "ZOOM_OUT"},
                                   {"WIDE", "ZOOM_OUT"}, {"STOP", "ZOOM_STOP"}, {"SET_SPEED", "SET_ZOOM_SPEED"}};
    static const ArgName FOCUS[] = {{"FAR", "FOCUS_FAR"}, {"NEAR", "FOCUS_NEAR"}, {"STOP", "FOCUS_STOP"},
                                    {"SET_SPEED", "SET_FOCUS_SPEED"}};
    static const ArgName IRIS[] = {{"OPEN", "IRIS_OPEN"}, {"CLOSE", "IRIS_CLOSE"}, {"STOP", "IRIS_STOP"}};
    static const ArgName STOP[] = {{"PAN", "PAN_STOP"},   {"MOVE", "PAN_STOP"},     {"TILT", "TILT_STOP"},
                                   {"ZOOM", "ZOOM_STOP"}, {"FOCUS", "FOCUS_STOP"}, {"IRIS", "IRIS_STOP"}};
    static const ArgName PATTERN[] = {{"SETSTART", "SET_PATTERN_START"}, {"SETSTOP", "SET_PATTERN_STOP"}};
    memset(out, 0, sizeof(*out));
    out->index = -1;
    const char* verb = req.verb;
    const char* arg = req.arg;
    const char* name = nullptr;
    if (!verb[0]) return -1;
    if (!strcasecmp(verb, "MOVE")) {
        if (!arg[0]) return -2;
        name = Lookup(MOVE, arg);
    } else if (!strcasecmp(verb, "PAN")) {
        if (!arg[0]) return -3;
        name = Lookup(PAN, arg);
    } else if (!strcasecmp(verb, "TILT")) {
        if (!arg[0]) return -4;
        name = Lookup(TILT, arg);
    } else if (!strcasecmp(verb, "ZOOM")) {
        if (!arg[0]) return -5;
        name = Lookup(ZOOM, arg);
        // The words are tried first, because BySign would read "IN" as 0 and stop the zoom.
        if (!name) name = BySign(arg, "ZOOM_IN", "ZOOM_OUT", "ZOOM_STOP");
    } else if (!strcasecmp(verb, "FOCUS")) {
        if (!arg[0]) return -6;
        name = Lookup(FOCUS, arg);
        if (!name) name = BySign(arg, "FOCUS_FAR", "FOCUS_NEAR", "FOCUS_STOP");
    } else if (!strcasecmp(verb, "IRIS")) {
        if (!arg[0]) return -7;
        name = Lookup(IRIS, arg);
        if (!name) name = BySign(arg, "IRIS_OPEN", "IRIS_CLOSE", "IRIS_STOP");
    } else if (!strcasecmp(verb, "STOP")) {
        if (!arg[0]) return -8;
        name = Lookup(STOP, arg);
        if (!name) return -1;
    } else if (!strcasecmp(verb, "ADDPRESET")) {
        name = "SET_PRESET";
    } else if (!strcasecmp(verb, "GOTOPRESET")) {
        name = "GOTO_PRESET";
    } else if (!strcasecmp(verb, "REMOVEPRESET")) {
        name = "CLEAR_PRESET";
    } else if (!strcasecmp(verb, "PATTERN")) {
        if (!arg[0]) return -10;
        std::string first(arg, strcspn(arg, ","));
        name = Lookup(PATTERN, first.c_str());
    } else {
        return -1;
    }
    if (!name) return 0;
    snprintf(out->name, sizeof(out->name), "%s", name);
    for (const PTZCommandName& entry : m_vNames) {
        if (strcasecmp(entry.name, name) != 0) continue;
        out->index = entry.index;
        break;
    }
    return 0;
}

int CPTZProtocol::ReadPreset(int number, int* value1, int* value2)
{
    CSqlite3Wrap q;
    q.SetSQL("SELECT * FROM Preset where PresetID=%d", number);
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) return -1;
    // A null cell counts as 0, so a row without stored values is still a usable preset.
    const char* v1 = q.Cell(0, 5);
    const char* v2 = q.Cell(0, 6);
    *value1 = v1 ? (int)strtol(v1, nullptr, 10) : 0;
    *value2 = v2 ? (int)strtol(v2, nullptr, 10) : 0;
    return 0;
}

// Each failing step returns its own code before out and len are touched. The size of out is not
// passed in, so it must have room for the longest record.
int CPTZProtocol::ExecuteCmd(const PTZCommandNode& req, unsigned char* out, int* len)
{
    PTZVerbMapping map;
    if (MapVerb(req, &map) < 0) return ERR_NO_MAPPING;
    if (map.index < 0) return ERR_NO_NAME;
    PTZCommandRecord rec;
    if (GetRecord(map.index, &rec) != 0) return ERR_NO_RECORD;

    // Byte p of the command; positions 0 and beyond the command change nothing.
    auto patch = [&rec](int which, int value) {
        // Positions count from 1, so position 3 writes bytes[2]. Only the low 8 bits of the value
        // are kept: 300 is stored as 44.
        int p = rec.pos[which];
        if (p >= 1 && p <= rec.len) rec.bytes[p - 1] = (unsigned char)value;
    };
    enum { ADDRESS, PRESET, VALUE1, VALUE2 };
    const char* name = map.name;
    const int zoom = m_anConfig[CFG_ZOOM], focus = m_anConfig[CFG_FOCUS];
    if (!strcmp(name, "PAN_LEFT") || !strcmp(name, "PAN_RIGHT")) {
        patch(VALUE1, m_anConfig[CFG_PAN]);
    } else if (!strcmp(name, "TILT_UP") || !strcmp(name, "TILT_DOWN")) {
        patch(VALUE2, m_anConfig[CFG_TILT]);
    } else if (!strcmp(name, "LEFT_UP") || !strcmp(name, "RIGHT_UP") || !strcmp(name, "LEFT_DOWN") ||
               !strcmp(name, "RIGHT_DOWN")) {
        patch(VALUE1, m_anConfig[CFG_PAN]);
        patch(VALUE2, m_anConfig[CFG_TILT]);
    } else if (!strcmp(name, "ZOOM_IN") || !strcmp(name, "ZOOM_OUT")) {
        if (m_anProtocol[PROTO_ZOOM_FIXED] == 0) {
            // The zoom setting is spread over two bytes: 0 gives 00 00, 1 gives 00 80, 2 gives 80
            // 00 and 3 gives 80 80. An odd negative value has remainder -1, which the test for
            // non-zero also catches.
            patch(VALUE1, zoom != -1 && zoom != 0 && zoom != 1 ? 0x80 : 0);
            patch(VALUE2, zoom % 2 != 0 ? 0x80 : 0);
        }
    } else if (!strcmp(name, "SET_PRESET") || !strcmp(name, "CLEAR_PRESET")) {
        patch(PRESET, (int)strtol(req.arg, nullptr, 10));
    } else if (!strcmp(name, "GOTO_PRESET")) {
        int number = (int)strtol(req.arg, nullptr, 10), v1, v2;
        // Without a stored preset there is no target to go to.
        if (ReadPreset(number, &v1, &v2) != 0) return ERR_NO_PRESET;
        patch(PRESET, number);
        patch(VALUE1, v1);
        if (m_anProtocol[PROTO_PRESET_VALUE2] == 1) patch(VALUE2, v2);
    } else if (!strcmp(name, "SET_ZOOM_SPEED")) {
        patch(VALUE2, zoom);
    } else if (!strcmp(name, "SET_FOCUS_SPEED")) {
        patch(strcasecmp(m_szConfigName, "ZQ TANDEX") == 0 ? VALUE1 : VALUE2, focus);
    }
    int address = m_anConfig[CFG_ADDRESS];
    // Protocols that count addresses from 0 get the configured address less one, so address 1 goes
    // out as 0.
    patch(ADDRESS, m_anProtocol[PROTO_ADDRESS_FROM_0] == 1 ? address - 1 : address);
    // Must follow all the patches, since the checksum has to match the bytes as they are sent.
    EvalChecksum(m_szChecksum, &rec);

    std::lock_guard<std::mutex> lock(m_queueMutex);
    memcpy(out, rec.bytes, rec.len);
    *len = rec.len;
    if (g_fDebug) {
        std::string line = std::string("Write : ") + name + ", ";
        char hex[4];
        for (int i = 0; i < rec.len; ++i) {
            snprintf(hex, sizeof(hex), "%02X", rec.bytes[i]);
            line += hex;
        }
        PTZDebugLog("%s", line.c_str());
    }
    return 0;
}

// Rates are matched exactly, so one that is not listed, such as 14400, gets the longest pause.
int CPTZProtocol::PauseMs(int baud)
{
    switch (baud) {
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
        return 20;
    case 2400:
    case 4800:
        return 30;
    default:
        return 60;
    }
}

// Returns -1 when the text gives no bytes, no module is set or the module refuses the frame.
// Success means that the bytes are queued in the module, not that they have been sent.
int CPTZProtocol::RelayHex(const char* hex, const char* logPrefix, int pauseMs)
{
    unsigned char bytes[MAX_RECORD];
    int n = HexToBytes(hex, (int)strlen(hex), bytes, sizeof(bytes));
    if (n <= 0 || !m_pModule) return -1;
    if (g_fDebug) {
        std::string line = logPrefix;
        char b[4];
        for (int i = 0; i < n; ++i) {
            snprintf(b, sizeof(b), "%02X ", bytes[i]);
            line += b;
        }
        PTZDebugLog("%s", line.c_str());
    }
    return m_pModule->EnqueueBypass(bytes, n, 1, pauseMs);
}

// With checkEnable at 1 nothing is relayed while the configuration has the head disabled; other
// values skip that test.
int CPTZProtocol::WriteHex(const char* hex, int checkEnable)
{
    if (checkEnable == 1 && m_anConfig[CFG_ENABLE] == 0) return -1;
    PTZDebugLog("STR: %s", hex);
    return RelayHex(hex, "Cmd: ", CommandPauseMs());
}

// Ignores the enable flag, unlike WriteHex, and uses a fixed pause whatever the baud rate. Returns
// -1 for missing text and -2 for a relay failure.
int CPTZProtocol::SetupCameraByPass(const char* hex)
{
    if (!hex || !hex[0]) return -1;
    PTZDebugLog("[Turret] SetupCameraByPass: %s", hex);
    return RelayHex(hex, "SetupCameraByPass: ", BYPASS_PAUSE_MS) == 0 ? 0 : -2;
}
