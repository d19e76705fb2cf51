#ifndef RECMESSAGES_H
#define RECMESSAGES_H

// Records of the recording service's messages, little-endian as on the camera.

#include "Messages.h"

#include <cstddef>
#include <cstdint>

// Request of 6005 (event recording), 2006 (event clip) and 10001 (still).
struct MsgRecordRequest {
    MsgHeader hdr;
    int32_t profile;
    int32_t eventTime;    // wall-clock seconds
    int32_t echo;         // returned in the reply
    uint16_t kind;
    uint16_t reserved;
    int32_t preSeconds;
    int32_t postSeconds;
};
static_assert(sizeof(MsgRecordRequest) == 32, "MsgRecordRequest is 32 bytes");
static_assert(offsetof(MsgRecordRequest, profile) == 8 && offsetof(MsgRecordRequest, eventTime) == 12 &&
                  offsetof(MsgRecordRequest, echo) == 16 && offsetof(MsgRecordRequest, kind) == 20 &&
                  offsetof(MsgRecordRequest, preSeconds) == 24 && offsetof(MsgRecordRequest, postSeconds) == 28,
              "MsgRecordRequest layout");

#endif
