#ifndef DATAFILERECORDS_H
#define DATAFILERECORDS_H

// The records of a data file (".DAT") and of its index (".INFO"), shared by
// the writer and the repair. Every multi-byte field is little-endian.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct DataFileHeader {
    uint32_t magic;          // 144
    char signature[6];       // "ZQEDB" and a NUL
    uint16_t firstFrame;     // 56: the first frame follows DataFileInfo
    uint16_t profile;
    uint8_t reserved[2];
};
struct DataFileInfo {
    char name[32];
    uint32_t frameCount;     // video frames
    uint32_t duration;       // monotonic seconds from the first key frame to the last frame
};
struct InfoFileHeader {
    uint8_t reserved[24];
};
struct InfoFileEntry {
    uint32_t seconds;        // arrival, wall clock
    uint32_t reasons;
    uint32_t offset;         // of the key frame's VAdataHeader in the data file
};
struct DataAudioHeader {
    uint32_t magic;          // VADATA_MAGIC
    uint8_t kind;            // VADATA_KIND_FILE
    uint8_t version;         // 2
    uint16_t headerLength;   // 28
    uint8_t reserved;
    uint8_t codec;           // 0 G.711 mu-law, 1 A-law, 2 G.726-24, 3 G.726-32
    uint16_t milliseconds;
    uint32_t seconds;
    uint32_t sequence;
    uint32_t length;         // sum of the parts
    uint8_t zero[4];
};
struct JPEGFrameHeader {
    uint16_t length;         // 8
    uint8_t zero[2];
    uint8_t width;           // width / 8
    uint8_t height;          // height / 8
    uint8_t quality;
    uint8_t zero2;
};
#pragma pack(pop)
static_assert(sizeof(DataFileHeader) == 16 && offsetof(DataFileHeader, signature) == 4 &&
                  offsetof(DataFileHeader, firstFrame) == 10 && offsetof(DataFileHeader, profile) == 12,
              "DataFileHeader layout");
static_assert(sizeof(DataFileInfo) == 40 && offsetof(DataFileInfo, frameCount) == 32 &&
                  offsetof(DataFileInfo, duration) == 36,
              "DataFileInfo layout");
static_assert(sizeof(InfoFileHeader) == 24, "InfoFileHeader is 24 bytes");
static_assert(sizeof(InfoFileEntry) == 12 && offsetof(InfoFileEntry, reasons) == 4 &&
                  offsetof(InfoFileEntry, offset) == 8,
              "InfoFileEntry layout");
static_assert(sizeof(DataAudioHeader) == 28 && offsetof(DataAudioHeader, codec) == 9 &&
                  offsetof(DataAudioHeader, milliseconds) == 10 && offsetof(DataAudioHeader, seconds) == 12 &&
                  offsetof(DataAudioHeader, sequence) == 16 && offsetof(DataAudioHeader, length) == 20,
              "DataAudioHeader layout");
static_assert(sizeof(JPEGFrameHeader) == 8 && offsetof(JPEGFrameHeader, width) == 4, "JPEGFrameHeader layout");

#endif
