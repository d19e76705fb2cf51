/*
 * Builds the byte sequences that the Turret tests send or expect, and reads received ones back.
 * Camera module and relay frames share one checksum helper, while commands for the RS-485 head
 * carry a sum of their own and are finished before they are wrapped for relaying. Messages have a
 * fixed size with id and flag low byte first, so the readers mirror the writer's offsets. The
 * functions keep no state between calls apart from one constant command table.
 */
#include "TurretTestUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

Bytes WithChecksum(Bytes bytes)
{
    unsigned int sum = 0;
    for (uint8_t b : bytes) sum += b;
    // The cast keeps the low byte of the sum: E5 01 00 80 adds up to 0x166, so 66 is appended.
    bytes.push_back((uint8_t)sum);
    return bytes;
}

Bytes ModuleFrame(const Bytes& cmd)
{
    Bytes frame = {0xE5, 0x01, 0x00};
    frame.insert(frame.end(), cmd.begin(), cmd.end());
    // Seven bytes are three of header and four of command; resize pads a short command but also
    // cuts a longer one.
    frame.resize(7, 0x00);
    return WithChecksum(frame);
}

std::string Hex(const Bytes& bytes)
{
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof(b), "%02X", v);
        s += b;
    }
    return s;
}

std::vector<std::string> Hex(const std::vector<Bytes>& frames)
{
    std::vector<std::string> out;
    for (const Bytes& f : frames) out.push_back(Hex(f));
    return out;
}

Bytes TextMsg(const char* sender, int id, int flag, const std::string& text)
{
    Bytes msg(1440, 0);
    memcpy(msg.data(), sender, 3);
    msg[4] = (uint8_t)id;
    msg[5] = (uint8_t)(id >> 8);
    msg[6] = (uint8_t)flag;
    msg[7] = (uint8_t)(flag >> 8);
    int32_t len = (int32_t)text.size();
    memcpy(msg.data() + 8, &len, 4);
    // 1427 is 1440 less the 12 header bytes and one terminating zero. The length field above still
    // holds the full size of a text that is cut here.
    memcpy(msg.data() + 12, text.data(), std::min<size_t>(text.size(), 1427));
    return msg;
}

Bytes ValueMsg(const char* sender, int id, int flag, int32_t value)
{
    Bytes msg = TextMsg(sender, id, flag, "");
    memcpy(msg.data() + 8, &value, 4);
    return msg;
}

std::string MsgTextOf(const Bytes& msg)
{
    // An empty result of a receive that timed out thus reads as an empty text.
    if (msg.size() <= 12) return std::string();
    const char* text = (const char*)msg.data() + 12;
    return std::string(text, strnlen(text, msg.size() - 12));
}

int MsgId(const Bytes& msg)
{
    return msg.size() >= 8 ? msg[4] | msg[5] << 8 : -1;
}

int MsgFlag(const Bytes& msg)
{
    return msg.size() >= 8 ? msg[6] | msg[7] << 8 : -1;
}


Bytes ProtocolFile(int r, const std::vector<ProtocolCommand>& commands)
{
    Bytes file(4000 + commands.size() * r, 0);
    for (size_t i = 0; i < commands.size(); ++i) {
        const ProtocolCommand& c = commands[i];
        // Name entries of 34 bytes start at 256 and must end before the records at 4000, which
        // leaves room for 110 commands.
        size_t at = 256 + i * 34;
        memcpy(file.data() + at, c.name.data(), std::min<size_t>(c.name.size(), 32));
        file[at + 32] = (uint8_t)i;
        file[at + 33] = (uint8_t)(i >> 8);
        uint8_t* rec = file.data() + 4000 + i * r;
        // A record is the command length, five positions, then the bytes; r must exceed 6, and
        // with r = 16 ten command bytes fit.
        rec[0] = (uint8_t)c.bytes.size();
        for (int p = 0; p < 5; ++p) rec[1 + p] = (uint8_t)c.pos[p];
        memcpy(rec + 6, c.bytes.data(), std::min<size_t>(c.bytes.size(), r - 6));
    }
    return file;
}

std::string ProtocolRowSql(const std::string& name, const std::string& checksum, int addressFrom0,
                           int presetValue2, int zoomFixed, int r, int n, const std::string& file)
{
    std::string sql = "INSERT INTO PTZPROTOCOL VALUES ('" + name + "', '" + checksum + "'";
    for (int c = 2; c <= 24; ++c) {
        int v = c == 18 ? addressFrom0 : c == 20 ? presetValue2 : c == 21 ? zoomFixed : c == 23 ? r : c == 24 ? n : 0;
        sql += ", " + std::to_string(v);
    }
    return sql + ", '" + file + "');";
}

Bytes RelayFrame(const Bytes& bytes)
{
    Bytes frame = {0xE5, 0x01, 0x00, 0xC6, (uint8_t)bytes.size()};
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    return WithChecksum(frame);
}

Bytes HeadCommand(Bytes bytes)
{
    unsigned int sum = 0;
    // Starts at 1 to leave out the leading FF: FF 01 00 08 00 21 gives 2A.
    for (size_t i = 1; i < bytes.size(); ++i) sum += bytes[i];
    bytes.push_back((uint8_t)sum);
    return bytes;
}

const std::vector<ProtocolCommand>& TestProtocol()
{
    // Positions count from 1 and 0 means the field is absent: in PAN_LEFT the address is the
    // second byte and the pan speed the fifth. Tests pick entries by index, so the order matters.
    static const std::vector<ProtocolCommand> commands = {
        {"PAN_LEFT", HeadCommand({0xFF, 0, 0, 0x04, 0, 0}), {2, 0, 5, 0, 0}},
        {"PAN_RIGHT", HeadCommand({0xFF, 0, 0, 0x02, 0, 0}), {2, 0, 0, 0, 0}},
        {"TILT_UP", HeadCommand({0xFF, 0, 0, 0x08, 0, 0}), {2, 0, 0, 6, 0}},
        {"LEFT_UP", HeadCommand({0xFF, 0, 0, 0x0C, 0, 0}), {2, 0, 5, 6, 0}},
        {"PAN_STOP", HeadCommand({0xFF, 0, 0, 0, 0, 0}), {2, 0, 0, 0, 0}},
        {"ZOOM_IN", HeadCommand({0xFF, 0, 0, 0x20, 0, 0}), {2, 0, 5, 6, 0}},
        {"zoom_out", HeadCommand({0xFF, 0, 0, 0x40, 0, 0}), {2, 0, 5, 6, 0}},
        {"ZOOM_STOP", HeadCommand({0xFF, 0, 0, 0, 0, 0}), {2, 0, 0, 0, 0}},
        {"SET_PRESET", HeadCommand({0xFF, 0, 0, 0x03, 0, 0}), {2, 6, 0, 0, 0}},
        {"CLEAR_PRESET", HeadCommand({0xFF, 0, 0, 0x05, 0, 0}), {2, 6, 0, 0, 0}},
        {"GOTO_PRESET", HeadCommand({0xFF, 0, 0x07, 0, 0, 0, 0}), {2, 4, 5, 6, 0}},
        {"SET_PATTERN_START", HeadCommand({0xFF, 0, 0, 0x1F, 0, 0}), {2, 0, 0, 0, 0}},
        {"SET_PATTERN_STOP", HeadCommand({0xFF, 0, 0, 0x21, 0, 0}), {2, 0, 0, 0, 0}},
        {"SET_FOCUS_SPEED", HeadCommand({0xFF, 0, 0, 0x27, 0, 0}), {2, 0, 5, 6, 0}},
    };
    return commands;
}
