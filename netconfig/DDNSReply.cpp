/*
 * Turns the bytes received from the dynamic-DNS service into plain records. WireSize tells from
 * the header how many bytes to collect; the whole message then goes to ParseHello or ParseStatus,
 * which decipher it in place through Plain.
 */
#include "DDNSReply.h"

#include <cstring>

uint32_t CDDNSReply::GetU32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void CDDNSReply::PutU32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

int CDDNSReply::WireSize(const unsigned char* header)
{
    const DDNSHeader* h = (const DDNSHeader*)header;
    uint32_t length = GetU32(h->length);
    if (length < HEADER - 4 || length > WIRE_MAX) return -1;
    int plain = (int)length + 4;
    // Padding adds 1 to 8 bytes, so a body that already fills its blocks grows by one more: length
    // 20 means 24 plain bytes, a body of 16, and 8 + 24 = 32 bytes on the wire.
    int size = h->flag == 0 ? plain : HEADER + ((plain - HEADER) / CBlowfishCipher::BLOCK + 1) * CBlowfishCipher::BLOCK;
    return size > WIRE_MAX ? -1 : size;
}

int CDDNSReply::Plain(CBlowfishCipher& cipher, unsigned char* msg, int len)
{
    if (len < HEADER) return -1;
    if (((const DDNSHeader*)msg)->flag == 0) return len;
    int cipherLen = len - HEADER;
    if (cipherLen <= 0 || cipherLen % CBlowfishCipher::BLOCK != 0) return -1;
    int plain = cipher.Decrypt(msg + HEADER, cipherLen, nullptr);
    return plain < 0 ? -1 : HEADER + plain;
}

int CDDNSReply::ParseHello(CBlowfishCipher& cipher, unsigned char* msg, int len, DDNSHelloReply* out)
{
    if (Plain(cipher, msg, len) < (int)sizeof(DDNSHelloReply)) return -1;
    memcpy(out, msg, sizeof(*out));
    return 0;
}

int CDDNSReply::ParseStatus(CBlowfishCipher& cipher, unsigned char* msg, int len, DDNSStatusReply* out,
                            int32_t* status)
{
    if (len < HEADER || memcmp(((const DDNSHeader*)msg)->command, "002", 3) != 0) return -1;
    int plain = Plain(cipher, msg, len);
    if (plain < (int)offsetof(DDNSStatusReply, text)) return -1;
    // Widened to 64 bits before the 4 is added, so that a length of 0xFFFFFFFF cannot wrap round
    // to 3.
    uint64_t keep = (uint64_t)GetU32(msg) + 4;
    if (keep > (uint64_t)plain) keep = (uint64_t)plain;
    if (keep > sizeof(*out)) keep = sizeof(*out);
    memset(out, 0, sizeof(*out));
    memcpy(out, msg, (size_t)keep);
    *status = (int32_t)GetU32(msg + offsetof(DDNSStatusReply, status));
    return 0;
}
