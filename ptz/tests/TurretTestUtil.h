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

// A 1440-byte message with a text at byte 12 and its length at byte 8.
Bytes TextMsg(const char* sender, int id, int flag, const std::string& text);
// The text at byte 12 of a received message.
std::string MsgTextOf(const Bytes& msg);
int MsgId(const Bytes& msg);
int MsgFlag(const Bytes& msg);

#endif
