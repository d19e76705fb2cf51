#ifndef HEXBYTES_H
#define HEXBYTES_H

// Raw frames arrive from the web front end as hexadecimal text, two digits
// per byte. Converts len characters into at most size bytes: the number of
// bytes, or -1 for an empty text, an odd number of digits, a character that
// is no hexadecimal digit, or more bytes than fit.
int HexToBytes(const char* text, int len, unsigned char* out, int size);

#endif
