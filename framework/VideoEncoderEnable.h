#ifndef VIDEOENCODERENABLE_H
#define VIDEOENCODERENABLE_H

#include <cstddef>

// VideoEncoder.Enable as every service reads it, so that the encoding and
// the stream service never disagree on whether a stream runs: "0" or "1";
// any other value, NULL included, is refused, and the reader keeps the
// value in force and says so in the same words.
// Thread: any (no state).
class CVideoEncoderEnable {
public:
    // 0 with *value 0 or 1, or -1 when the cell is refused (*value untouched).
    static int Parse(const char* cell, int* value);
    // The line that says an encoder's cell was refused, quoting the stored
    // text (NULL unquoted), with the value kept.
    static void Refusal(const char* cell, int encoder, int kept, char* text, size_t size);
};

#endif
