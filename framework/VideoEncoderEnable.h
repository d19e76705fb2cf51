#ifndef VIDEOENCODERENABLE_H
#define VIDEOENCODERENABLE_H

// VideoEncoder.Enable as every service reads it, so that the encoding and
// the stream service never disagree on whether a stream runs: "0" or "1"
// (NULL as 0); any other value is refused, and the reader keeps the value
// in force.
// Thread: any (no state).
class CVideoEncoderEnable {
public:
    // 0 with *value 0 or 1, or -1 when the cell is refused (*value untouched).
    static int Parse(const char* cell, int* value);
};

#endif
