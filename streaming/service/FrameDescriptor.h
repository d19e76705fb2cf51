#ifndef FRAMEDESCRIPTOR_H
#define FRAMEDESCRIPTOR_H

// Broadcaster's record of one encoded frame, made from a frame notice. It
// points into the codec window and never carries the frame's bytes; the
// frame queues copy it by value and the media sources copy the bytes out.

#include "QuendaShared.h"

#include <cstdint>

enum { FRAME_AUDIO_PARTS = QUENDA_AUDIO_PARTS };

struct FrameMonoTime {
    int32_t sec;
    int32_t nsec;
};

struct FrameDescriptor {
    const uint8_t* data;          // video frame in the window; null for audio
    uint32_t length;
    uint32_t offset;              // window offset of the frame
    uint32_t reserved;
    int32_t  generation;          // changes with the stream format
    int32_t  sequence;
    FrameMonoTime mono;           // capture time, CLOCK_MONOTONIC
    MsgTimeVal wall;              // capture time, wall clock
    uint8_t  jpegWidth;           // width / 8
    uint8_t  jpegHeight;          // height / 8
    uint8_t  jpegQ;
    uint8_t  keyFrame;
    uint8_t  groupLength;
    uint8_t  frameRank;           // position in the group, 0 the key frame
    uint8_t  pad[2];
    uint32_t picSize;             // width << 16 | height
    int32_t  encoder;
    int32_t  codec;
    int32_t  passThrough;
    uint8_t  motion;              // status-block bytes at the frame's time
    uint8_t  sensor;
    uint8_t  features;
    uint8_t  pivot;
    uint32_t vcaStatus;           // analytics status
    int32_t  partCount;           // audio: 0..FRAME_AUDIO_PARTS
    uint32_t partOffset[FRAME_AUDIO_PARTS];
    uint32_t partLength[FRAME_AUDIO_PARTS];
    const uint8_t* partData[FRAME_AUDIO_PARTS];   // null for a part outside the window
    QUENDA_SVAResult analytics;   // data sub-stream only, with a non-zero analytics status
};

#endif
