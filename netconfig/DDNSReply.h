#ifndef DDNSREPLY_H
#define DDNSREPLY_H

#include "BlowfishCipher.h"

#include <cstddef>
#include <cstdint>

// Messages of the dynamic-DNS protocol (TCP, little-endian). Every message
// begins with this header; an enciphered one is the header unchanged and the
// Blowfish-CBC ciphertext (PKCS padding) of the plain bytes from 8 on.
struct DDNSHeader {
    uint8_t length[4];      // u32: size of the plain message minus 4
    char command[3];        // three ASCII digits
    uint8_t flag;           // 1: the bytes from 8 on are enciphered
};
static_assert(sizeof(DDNSHeader) == 8, "dynamic-DNS header");
static_assert(offsetof(DDNSHeader, command) == 4 && offsetof(DDNSHeader, flag) == 7, "dynamic-DNS header layout");

// The answer to a hello: the token that the next request carries.
struct DDNSHelloReply {
    DDNSHeader header;
    char token[16];
};
static_assert(sizeof(DDNSHelloReply) == 24, "hello reply");
static_assert(offsetof(DDNSHelloReply, token) == 8, "hello reply layout");

// The answer "002" to every other request, as the client keeps it: the
// status and the service's text (the next follow-up request carries it).
struct DDNSStatusReply {
    DDNSHeader header;
    uint8_t status[4];      // i32
    char text[120];
};
static_assert(sizeof(DDNSStatusReply) == 132, "status reply as kept");
static_assert(offsetof(DDNSStatusReply, status) == 8 && offsetof(DDNSStatusReply, text) == 12,
              "status reply layout");

// Reading of the service's replies from the bytes received: the framing and
// the plain records. No I/O; the caller's thread owns the cipher it passes.
class CDDNSReply {
public:
    enum {
        HEADER = sizeof(DDNSHeader),
        WIRE_MAX = 256,     // the longest reply taken
    };

    // The bytes the whole message takes on the wire, from its header: the
    // plain size, or the header and the padded ciphertext of the body. -1
    // for a length field that no message can have or beyond WIRE_MAX.
    static int WireSize(const unsigned char* header);
    // Deciphers the body of a whole message in place (buffer of at least
    // len + 1 bytes) when it is flagged. The plain length, or -1.
    static int Plain(CBlowfishCipher& cipher, unsigned char* msg, int len);
    // A hello reply: its first 24 plain bytes (the command is not looked at).
    // 0, or -1 when shorter.
    static int ParseHello(CBlowfishCipher& cipher, unsigned char* msg, int len, DDNSHelloReply* out);
    // A status reply "002": the first min(length + 4, 132) plain bytes,
    // zero-filled beyond them, and its status. 0, or -1 for another command
    // or a broken reply (*out then untouched).
    static int ParseStatus(CBlowfishCipher& cipher, unsigned char* msg, int len, DDNSStatusReply* out,
                           int32_t* status);

    static uint32_t GetU32(const uint8_t* p);
    static void PutU32(uint8_t* p, uint32_t v);
};

#endif
