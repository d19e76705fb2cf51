#ifndef QUENDASHARED_H
#define QUENDASHARED_H

// Records shared through the codec window and the status segment: the frame
// notice of messages 2022 and 2023 and the status block that Compressor
// publishes in the segment "vuzediIPC". Layouts are those of the 32-bit ARM
// camera, little-endian, with fixed-width fields only.

#include "Messages.h"

#include <cstddef>
#include <cstdint>

// The analytics library's latest result, kept whole in the status block; its
// first word is the object count. Readers copy it under the lock "vuzediIPC".
struct QUENDA_SVAResult {
    uint32_t objectCount;
    uint8_t  data[868];
};
static_assert(sizeof(QUENDA_SVAResult) == 872, "QUENDA_SVAResult is 872 bytes");

// The status block at the start of the 1024-byte segment with key 0x4001.
struct SharedStatusBlock {
    uint8_t          motion;          // motion-window bits from bit 1, bit 6 audio detection
    uint8_t          sensor;          // sensor inputs, bits 0-3
    uint8_t          features;        // feature bits
    uint8_t          pivot;           // 1: picture turned by 90 degrees
    uint32_t         vcaStatus;       // analytics status word
    uint8_t          recProfile[4];   // 1 when profile p is recorded
    int32_t          threadMap[6];    // profile on codec-core thread t, -1 none
    QUENDA_SVAResult svaResult;
    uint8_t          unused[116];
};
static_assert(sizeof(SharedStatusBlock) == 1024, "SharedStatusBlock fills its segment");
static_assert(offsetof(SharedStatusBlock, vcaStatus) == 4 && offsetof(SharedStatusBlock, recProfile) == 8 &&
                  offsetof(SharedStatusBlock, threadMap) == 12 && offsetof(SharedStatusBlock, svaResult) == 36 &&
                  offsetof(SharedStatusBlock, unused) == 908,
              "SharedStatusBlock layout");

enum {
    STATUS_SHM_KEY  = 0x4001,
    STATUS_SHM_SIZE = 1024,
};
#define STATUS_SHM_LOCK_NAME "vuzediIPC"
#define STATUS_SHM_LOCK_FILE "/usr/local/orvix/vuzediIPC"

enum { QUENDA_AUDIO_PARTS = 7 };

// The frame notice. Video and JPEG notices (type 0) travel as their first
// QUENDABUF_VIDEO_SIZE bytes; audio notices (type 1) whole, since their part
// lengths lie at 92..119.
#pragma pack(push, 1)
struct MsgQuendaBuf {
    MsgHeader hdr;          // id 2022 or 2023
    int32_t   region;       // codec-window region 0..7
    uint32_t  offset;       // absolute window offset of the frame (video, JPEG)
    uint32_t  length;       // frame length (video, JPEG)
    uint16_t  profile;      // encoder 0..3; 4 the JPEG snapshot
    uint16_t  type;         // 0 video or JPEG, 1 audio
    int32_t   generation;   // grows when the stream format changes
    int32_t   passThrough;  // copied unchanged into the readers' records
    int32_t   sequence;     // frame sequence number
    int32_t   codec;        // video: 0 JPEG, 1 H.264; audio: 0 µ-law, 1 A-law, 2 G.726-24, 3 G.726-32
    int32_t   interval;     // frame interval, microseconds
    MsgTimeVal wallTime;    // capture time, wall clock
    MsgTimeVal monoTime;    // capture time, CLOCK_MONOTONIC (seconds, nanoseconds)
    int32_t   partCount;    // audio: frames in the group (readers use at most 7)
    union {
        struct {
            uint32_t picSize;       // width << 16 | height
            uint8_t  motion;        // status-block bytes at the frame's time
            uint8_t  sensor;
            uint8_t  features;
            uint8_t  pivot;
            uint32_t vcaStatus;     // non-zero: attach the analytics result
            uint8_t  keyFrame;
            uint8_t  jpegWidth;     // width / 8
            uint8_t  jpegHeight;    // height / 8
            uint8_t  jpegQ;
            uint16_t jpegHeaderLen; // JPEG header bytes before the scan data
            uint8_t  h264Level;     // 1..15 select a level_idc; other values 4.2
            uint8_t  h264Profile;   // 2 High, otherwise Baseline
            uint8_t  gopLength;     // frames per group; 0 no byte budget
            uint8_t  frameRank;     // position in the group, 0 the key frame
            uint8_t  reserved[6];
        } video;
        uint32_t partOffset[QUENDA_AUDIO_PARTS];   // audio: window offsets of the parts
    } u;
    uint32_t  partLength[QUENDA_AUDIO_PARTS];      // audio: lengths of the parts
};
#pragma pack(pop)
enum { QUENDABUF_VIDEO_SIZE = 88, QUENDABUF_AUDIO_SIZE = 120 };
static_assert(sizeof(MsgQuendaBuf) == QUENDABUF_AUDIO_SIZE, "MsgQuendaBuf is 120 bytes");
static_assert(offsetof(MsgQuendaBuf, region) == 8 && offsetof(MsgQuendaBuf, offset) == 12 &&
                  offsetof(MsgQuendaBuf, length) == 16 && offsetof(MsgQuendaBuf, profile) == 20 &&
                  offsetof(MsgQuendaBuf, type) == 22 && offsetof(MsgQuendaBuf, generation) == 24 &&
                  offsetof(MsgQuendaBuf, passThrough) == 28 && offsetof(MsgQuendaBuf, sequence) == 32 &&
                  offsetof(MsgQuendaBuf, codec) == 36 && offsetof(MsgQuendaBuf, interval) == 40 &&
                  offsetof(MsgQuendaBuf, wallTime) == 44 && offsetof(MsgQuendaBuf, monoTime) == 52 &&
                  offsetof(MsgQuendaBuf, partCount) == 60 && offsetof(MsgQuendaBuf, u) == 64 &&
                  offsetof(MsgQuendaBuf, partLength) == 92,
              "MsgQuendaBuf layout");
static_assert(offsetof(MsgQuendaBuf, u.video.motion) == 68 && offsetof(MsgQuendaBuf, u.video.vcaStatus) == 72 &&
                  offsetof(MsgQuendaBuf, u.video.keyFrame) == 76 && offsetof(MsgQuendaBuf, u.video.jpegQ) == 79 &&
                  offsetof(MsgQuendaBuf, u.video.jpegHeaderLen) == 80 &&
                  offsetof(MsgQuendaBuf, u.video.h264Level) == 82 &&
                  offsetof(MsgQuendaBuf, u.video.gopLength) == 84 &&
                  offsetof(MsgQuendaBuf, u.video.frameRank) == 85,
              "MsgQuendaBuf video fields");

#endif
