#ifndef VADATAHEADER_H
#define VADATAHEADER_H

// The record in front of every analytics data frame: one per video frame
// in the stream service's "VAdata" RTP track (kind 0x67) and in the
// recording service's data files (kind 0x6A). 36 bytes, little-endian as on
// the camera, optionally followed by the analytics part.

#include "QuendaShared.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct VAdataHeader {
    uint32_t magic;           // VADATA_MAGIC
    uint8_t  kind;            // VADATA_KIND_RTP or VADATA_KIND_FILE
    uint8_t  version;
    uint16_t headerLength;    // VADATA_HEADER_LENGTH, or VADATA_FULL_LENGTH with the analytics part
    uint8_t  profile;
    uint8_t  motion;
    uint8_t  codec;           // 0 JPEG, 1 H.264
    uint8_t  notKeyFrame;     // 1: H.264 and not a key frame
    uint16_t width;           // turned when the picture is pivoted (not for JPEG)
    uint16_t height;
    uint32_t seconds;         // capture time, wall clock
    uint16_t milliseconds;
    uint8_t  daylightSaving;  // 1 when in force at the capture time (local time)
    uint8_t  entryByte;       // 0 in the RTP track; the record reasons in data files
    uint32_t passThrough;     // the frame notice's word at +28; the sequence number in data files
    uint32_t frameLength;
    uint8_t  reserved;
    uint8_t  sensor;
    uint8_t  features;
    uint8_t  analytics;       // 3 with an analytics part, else 0
};
static_assert(sizeof(VAdataHeader) == 36, "VAdataHeader is 36 bytes");
static_assert(offsetof(VAdataHeader, headerLength) == 6 && offsetof(VAdataHeader, width) == 12 &&
                  offsetof(VAdataHeader, seconds) == 16 && offsetof(VAdataHeader, milliseconds) == 20 &&
                  offsetof(VAdataHeader, passThrough) == 24 && offsetof(VAdataHeader, frameLength) == 28 &&
                  offsetof(VAdataHeader, analytics) == 35,
              "VAdataHeader layout");

// The analytics part's sub-header, followed by the analytics block.
#pragma pack(push, 1)
struct VAdataAnalytics {
    uint16_t length;          // VADATA_ANALYTICS_LENGTH
    uint8_t  sceneChange;     // status bit 0
    uint8_t  zero1;
    uint8_t  zero2;
    uint8_t  bit6;            // status bit 6
    uint8_t  two;             // 2
    uint8_t  zero3;
    uint8_t  faceDetected;    // status bit 7
    uint8_t  statusHigh;      // status bits 8-15
    QUENDA_SVAResult result;
};
#pragma pack(pop)
static_assert(sizeof(VAdataAnalytics) == 882, "the analytics part is 10 + 872 bytes");

const uint32_t VADATA_MAGIC = 0xF0D0C0B0u;
enum {
    VADATA_KIND_RTP = 0x67,
    VADATA_KIND_FILE = 0x6A,
    VADATA_HEADER_LENGTH = 36,
    VADATA_ANALYTICS_LENGTH = 880,
    VADATA_FULL_LENGTH = 36 + 882,
};

// The analytics part of an analytics status word and its result.
inline void VAdataFillAnalytics(uint32_t vcaStatus, const QUENDA_SVAResult& result, VAdataAnalytics* a)
{
    memset(a, 0, sizeof(*a));
    a->length = VADATA_ANALYTICS_LENGTH;
    a->sceneChange = vcaStatus & 1;
    a->bit6 = (vcaStatus >> 6) & 1;
    a->two = 2;
    a->faceDetected = (vcaStatus >> 7) & 1;
    a->statusHigh = (uint8_t)(vcaStatus >> 8);
    a->result = result;
}

#endif
