#ifndef DATAFILETESTUTIL_H
#define DATAFILETESTUTIL_H

// Data files (".DAT") made byte by byte for the tests of their repair.

#include <cstdint>
#include <cstring>
#include <vector>

// A data file's records as the writer lays them out.
inline void PutRecord(std::vector<uint8_t>* b, bool video, uint64_t wallMs, uint32_t sequence, bool key,
                      uint32_t length)
{
    const size_t at = b->size(), header = video ? 36 : 28;
    b->resize(at + header + length, 0);
    uint8_t* r = b->data() + at;
    const uint32_t magic = 0xF0D0C0B0u, seconds = (uint32_t)(wallMs / 1000);
    const uint16_t ms = (uint16_t)(wallMs % 1000);
    memcpy(r, &magic, 4);
    r[4] = 0x6A;
    r[5] = video ? 1 : 2;
    r[6] = (uint8_t)header;
    if (video) {
        r[10] = 1;
        r[11] = key ? 0 : 1;
        r[23] = 1;
        memcpy(r + 16, &seconds, 4);
        memcpy(r + 20, &ms, 2);
        memcpy(r + 24, &sequence, 4);
        memcpy(r + 28, &length, 4);
        if (length >= 5) r[36 + 3] = 1, r[36 + 4] = 0x65;
    } else {
        memcpy(r + 10, &ms, 2);
        memcpy(r + 12, &seconds, 4);
        memcpy(r + 16, &sequence, 4);
    }
}

// The head of a data file as a killed recorder leaves it: its counts zero.
inline std::vector<uint8_t> DataFileHead()
{
    std::vector<uint8_t> h(56, 0);
    const uint32_t magic = 144;
    const uint16_t first = 56;
    memcpy(&h[0], &magic, 4);
    memcpy(&h[4], "ZQEDB", 6);
    memcpy(&h[10], &first, 2);
    return h;
}

#endif
