#ifndef FRAMEHEADER_H
#define FRAMEHEADER_H

#include <cstddef>
#include <cstdint>

// The header in front of every input sample, little-endian. Its first word
// says where the payload starts; at most sizeof(FrameHeader) bytes of it are
// read, and a shorter header reads as zeros beyond its length.
#pragma pack(push, 1)
struct FrameHeader {
    uint32_t headerLength;
    uint16_t noScaling;     // non-zero: shown at the decoded size
    int16_t kind;           // EFrameKind
    uint8_t flags;          // bit 0: caption and time overlay
    uint8_t unused[3];
    uint32_t time;          // seconds since 1970 (UTC)
    uint16_t caption[32];   // UTF-16LE, NUL-terminated when shorter
};
#pragma pack(pop)

static_assert(sizeof(FrameHeader) == 80, "FrameHeader layout");
static_assert(offsetof(FrameHeader, noScaling) == 4, "FrameHeader layout");
static_assert(offsetof(FrameHeader, kind) == 6, "FrameHeader layout");
static_assert(offsetof(FrameHeader, flags) == 8, "FrameHeader layout");
static_assert(offsetof(FrameHeader, time) == 12, "FrameHeader layout");
static_assert(offsetof(FrameHeader, caption) == 16, "FrameHeader layout");

enum EFrameKind {
    eFrameRepeat = -1, // show the last picture again
    eFrameMjpegRtp = 0, // JPEG scan behind an 8-byte frame header
    eFrameH264 = 1,
    eFrameJpeg = 2
};

const uint8_t kFrameOverlay = 0x01;

// Reads the header of a sample field by field, whatever the host's byte
// order. The payload follows at headerLength; -1 when the header says it
// starts beyond the sample.
int ReadFrameHeader(const uint8_t* sample, size_t length, FrameHeader* header, const uint8_t** payload,
                    size_t* payloadLength);

#endif
