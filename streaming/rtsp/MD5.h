#ifndef MD5_H
#define MD5_H

#include <cstdint>

// MD5 message digest (RFC 1321), with helpers that give the digest as 32
// lower-case hexadecimal digits, as digest authentication uses it.
struct MD5Context {
    uint32_t state[4];
    uint64_t bitCount;
    unsigned char buffer[64];
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned length);
void MD5Final(unsigned char digest[16], MD5Context* ctx);
// Finishes and writes 32 hex digits and a NUL into buf (33 bytes), or into a
// new malloc'ed buffer when buf is null (null when that allocation fails).
char* MD5FinalHex(MD5Context* ctx, char* buf);
char* MD5HexOfData(const unsigned char* data, unsigned length, char* buf);
// Hashes a file in 8192-byte blocks; null when it cannot be opened.
char* MD5HexOfFile(const char* path, char* buf);

#endif
