#include "TurretTestUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

Bytes WithChecksum(Bytes bytes)
{
    unsigned int sum = 0;
    for (uint8_t b : bytes) sum += b;
    bytes.push_back((uint8_t)sum);
    return bytes;
}

Bytes ModuleFrame(const Bytes& cmd)
{
    Bytes frame = {0xE5, 0x01, 0x00};
    frame.insert(frame.end(), cmd.begin(), cmd.end());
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
    memcpy(msg.data() + 12, text.data(), std::min<size_t>(text.size(), 1427));
    return msg;
}

std::string MsgTextOf(const Bytes& msg)
{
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

