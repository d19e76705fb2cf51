#ifndef AVIRECORDS_H
#define AVIRECORDS_H

// The records of a recording's AVI file and of its 72-byte side file, shared
// by the writer and the repair. Every multi-byte field is little-endian.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct AVISideInfo {
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    uint32_t audio;          // non-zero: the file has the audio stream
    uint32_t moviOffset;     // file offset of the "movi" fourcc
    char fourcc[4];          // "H264" or "MJPG"
    uint32_t codec;          // 1 H.264, 0 Motion JPEG
    uint32_t constant8;      // 8
    uint16_t constant1;      // 1
    uint16_t codec2;         // the codec again
    uint32_t videoChunks;
    uint32_t audioChunks;
    uint32_t moviBytes;      // after the "movi" fourcc, pads and chunk headers included
    uint32_t largestChunk;   // most bytes one chunk write put out
    uint32_t idx1Bytes;      // with its 8-byte header
    uint32_t startSec, startNsec;   // monotonic clock at creation
    uint32_t endSec, endNsec;       // monotonic clock when the index was written
};
struct AVIIndexEntry {
    char fourcc[4];
    uint32_t flags;          // AVI_KEY for key video and for audio chunks
    uint32_t offset;         // of the chunk, from the "movi" fourcc
    uint32_t size;           // the chunk's size field
};
struct AVIChunkHeader {
    char fourcc[4];
    uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(AVISideInfo) == 72, "the side record is 72 bytes");
static_assert(offsetof(AVISideInfo, moviOffset) == 16 && offsetof(AVISideInfo, fourcc) == 20 &&
                  offsetof(AVISideInfo, constant1) == 32 && offsetof(AVISideInfo, codec2) == 34 &&
                  offsetof(AVISideInfo, videoChunks) == 36 && offsetof(AVISideInfo, idx1Bytes) == 52 &&
                  offsetof(AVISideInfo, startSec) == 56 && offsetof(AVISideInfo, endSec) == 64,
              "side record layout");
static_assert(sizeof(AVIIndexEntry) == 16 && offsetof(AVIIndexEntry, offset) == 8, "idx1 entry layout");
static_assert(sizeof(AVIChunkHeader) == 8, "chunk header layout");

enum {
    AVI_HEADER_AUDIO = 2048,     // header area with the audio stream
    AVI_HEADER_VIDEO = 1946,     // header area without it
    AVI_KEY = 0x10,
    AVI_PCM_RATE = 8000,
};

#endif
