#ifndef BASE64_H
#define BASE64_H

// Base64 texts of the streaming library (RFC 4648, standard alphabet), as the
// SDP "sprop-parameter-sets" and similar attributes carry them. Results are
// new[] arrays that the caller releases with delete[].

// A NUL-terminated text with "=" padding; null for null data.
char* Base64EncodeBytes(const unsigned char* data, unsigned length);

// Decodes whole groups of four characters (a shorter last group is ignored);
// padding ends a group's data as RFC 4648 says. With trimTrailingZeros the
// zero bytes at the end of the result are dropped. size receives the number
// of bytes; the result always has room for at least one byte.
unsigned char* Base64DecodeText(const char* text, unsigned& size, bool trimTrailingZeros = true);

#endif
