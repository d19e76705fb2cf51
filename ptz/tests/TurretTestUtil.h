#ifndef TURRETTESTUTIL_H
#define TURRETTESTUTIL_H

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// A camera-module request frame: E5 01 00, the command bytes padded with
// zeros to four, and the checksum.
Bytes ModuleFrame(const Bytes& cmd);
// The bytes with their additive checksum appended.
Bytes WithChecksum(Bytes bytes);
std::string Hex(const Bytes& bytes);
std::vector<std::string> Hex(const std::vector<Bytes>& frames);

// A 1440-byte message with a text at byte 12 and its length at byte 8.
Bytes TextMsg(const char* sender, int id, int flag, const std::string& text);
// A 1440-byte message with a 32-bit value at byte 8 and no text.
Bytes ValueMsg(const char* sender, int id, int flag, int32_t value);
// The text at byte 12 of a received message.
std::string MsgTextOf(const Bytes& msg);
int MsgId(const Bytes& msg);
int MsgFlag(const Bytes& msg);

// One command of an RS-485 protocol file: its name, command bytes and the
// positions p1 to p5 (address, preset number, two values, unused).
struct ProtocolCommand {
    std::string name;
    Bytes bytes;
    int pos[5];
};
// A protocol file with records of r bytes: entry i of the names table
// names record i.
Bytes ProtocolFile(int r, const std::vector<ProtocolCommand>& commands);
// The statement that adds a PTZPROTOCOL row.
std::string ProtocolRowSql(const std::string& name, const std::string& checksum, int addressFrom0,
                           int presetValue2, int zoomFixed, int r, int n, const std::string& file);
// The relay frame that carries bytes to the RS-485 bus.
Bytes RelayFrame(const Bytes& bytes);
// A command of the tests' RS-485 protocol: FF, address, two command bytes,
// two data bytes, and the sum of all but the first byte appended.
Bytes HeadCommand(Bytes bytes);
// The tests' RS-485 protocol: records of 16 bytes, checksum "[B2+#-1]%100".
const std::vector<ProtocolCommand>& TestProtocol();

#endif
