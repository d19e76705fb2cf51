#ifndef RECFRAMEENTRY_H
#define RECFRAMEENTRY_H

// The recording service's record of one frame, built by the record buffer
// thread from a frame notice and copied by value through the pre-event ring
// and the record queues to the writer threads. Frame data stay in the codec
// window; the record carries pointers into it.

#include "QuendaShared.h"

#include <cstdint>
#include <ctime>
#include <sys/time.h>

enum { REC_PROFILES = 4, REC_AUDIO_PARTS = QUENDA_AUDIO_PARTS };

// Why a frame is recorded: the record-reasons byte.
enum ERecordReason {
    REC_CONTINUOUS = 0x01,   // RecordingType 1
    REC_EVENT_KIND2 = 0x02,  // event window, request kind 2
    REC_EVENT_KIND4 = 0x04,  // event window, request kind 4 or 8
    REC_EVENT_KIND1 = 0x08,  // event window, request kind 1
    REC_MANUAL = 0x10,       // manual recording, request kind 64
    REC_TIMETABLE = 0x20,    // RecordingType 2 in a marked half hour
};

enum { REC_TYPE_VIDEO = 0, REC_TYPE_AUDIO = 1 };
enum { REC_CODEC_MJPEG = 0, REC_CODEC_H264 = 1 };

struct RecFrameEntry {
    uint32_t offset;             // window offset of the frame
    const uint8_t* data;         // video: the frame in the window; audio: null
    int32_t length;              // video: frame bytes; audio: sum of the part lengths
    int32_t passThrough;         // notice +28
    uint8_t motion;
    uint8_t sensor;
    uint8_t reasons;             // ERecordReason bits at arrival (card group)
    uint8_t feature;
    uint8_t pivot;
    uint32_t vcaStatus;
    int32_t sequence;
    // From here on the fields describe the frame to the file writers.
    int32_t type;                // REC_TYPE_VIDEO or REC_TYPE_AUDIO
    int32_t profile;
    int32_t generation;
    struct timeval arrival;      // wall clock when the notice was handled
    struct timespec capture;     // monotonic capture time
    int32_t codec;               // video: 0 JPEG, 1 H.264; audio: 0..3
    int32_t highProfile;
    int32_t interval;            // frame interval, microseconds
    int32_t frameRate;           // video: frame rate; audio: part count
    uint32_t picSize;            // video: width << 16 | height; audio: first part offset
    uint8_t keyFrame;
    uint8_t jpegWidth;           // width / 8
    uint8_t jpegHeight;          // height / 8
    uint8_t jpegQ;
    uint32_t jpegHeaderLen;      // bytes of the encoder's JPEG header before the scan data
    int32_t partCount;           // audio: parts mapped, at most REC_AUDIO_PARTS
    uint32_t partOffset[REC_AUDIO_PARTS];
    uint32_t partLength[REC_AUDIO_PARTS];
    const uint8_t* partData[REC_AUDIO_PARTS];   // null for a part outside the window
    int32_t hasAnalytics;        // analytics holds the status block's result
    QUENDA_SVAResult analytics;

    bool IsVideo() const { return type == REC_TYPE_VIDEO; }
    bool IsKeyVideo() const { return type == REC_TYPE_VIDEO && keyFrame == 1; }
    int Width() const { return (int)(picSize >> 16); }
    int Height() const { return (int)(picSize & 0xFFFF); }
};

#endif
