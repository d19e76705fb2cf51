#ifndef QUENDANOTICE_H
#define QUENDANOTICE_H

// The checks every reader of a frame notice (messages 2022 and 2023) makes
// before it trusts one: the notice is outside input naming a place in the
// codec window that the reader will copy from. Each count, offset, length,
// interval and time is checked against the record and the window. No I/O and
// no state, so any thread may call it and a table test or fuzzer can drive it.

#include "QuendaShared.h"

#include <cstdint>

class CQuendaPhyMemMgmt;

// Why a notice was dropped (up to NOTICE_OUT_OF_RANGE) or cut down (the rest).
// Readers number their own faults from NOTICE_CHECK_FAULTS on.
enum ENoticeFault {
    NOTICE_SHORT = 0,          // shorter than the record of its type
    NOTICE_NO_WINDOW,          // the codec window is not mapped
    NOTICE_OUTSIDE_WINDOW,     // the video frame does not lie inside the window
    NOTICE_BAD_TYPE,           // neither video nor audio
    NOTICE_OUT_OF_RANGE,       // interval or capture time outside the record's range
    NOTICE_AUDIO_PARTS,        // part count outside 0..7, bounded
    NOTICE_AUDIO_PART_OUTSIDE, // an audio part outside the window, left out
    NOTICE_CHECK_FAULTS
};

// A notice that passed the checks.
struct QuendaNoticeView {
    MsgQuendaBuf notice;                          // as received, zero beyond what arrived
    const uint8_t* frame;                         // video: the frame in the window
    int partCount;                                // audio: parts to read, 0..QUENDA_AUDIO_PARTS
    const uint8_t* partData[QUENDA_AUDIO_PARTS];  // audio: null for a part outside the window
    unsigned cutMask;                             // bit (1 << fault) for each field bounded
};

class CQuendaNotice {
public:
    enum { TYPE_VIDEO = 0, TYPE_AUDIO = 1 };
    // The slowest frame rate the encoders run is one a second (the snapshot
    // notice carries exactly that); with it a group's byte budget
    // (length <= 255 frames x 1.28 MB/s x interval) stays inside 32 bits.
    enum : int32_t { MAX_INTERVAL_US = 1000000 };

    // Checks a received notice of len bytes. 0 with *view filled, or -1 with
    // *fault set (view->notice still holds what arrived).
    static int Check(const void* bytes, int len, const CQuendaPhyMemMgmt* window, QuendaNoticeView* view,
                     int* fault);

    // A short text for a fault of this check, for the readers' logs.
    static const char* FaultText(int fault);
};

#endif
