#ifndef FRAMENOTICE_H
#define FRAMENOTICE_H

// Broadcaster's reading of frame notices (message 2022): the framework's
// checks, then the frame descriptor and the H.264 parameters of a stream.
// No I/O and no state, so any thread may call them (the message thread does).

#include "FrameDescriptor.h"
#include "QuendaNotice.h"

#include <cstdint>

class CQuendaPhyMemMgmt;

// The stream service's own faults, after those of the notice's checks.
enum EFrameNoticeFault {
    NOTICE_NO_SUBSTREAM = NOTICE_CHECK_FAULTS,  // no stream of that encoder
    NOTICE_NO_START_CODE,      // an H.264 key frame without a leading start code
    NOTICE_SPROP_TOO_LONG,     // parameter sets too long for the sprop text, left out
    NOTICE_FAULTS
};

enum { SPROP_TEXT_SIZE = 1024 };

class CFrameNotice {
public:
    enum { TYPE_VIDEO = CQuendaNotice::TYPE_VIDEO, TYPE_AUDIO = CQuendaNotice::TYPE_AUDIO };

    // Checks a received notice of len bytes and fills the descriptor. notice
    // receives the record, zero beyond what arrived. Returns 0, or -1 with
    // *fault set; *cutMask gets a bit (1 << fault) for each field that was
    // bounded while the notice was kept.
    static int Parse(const void* bytes, int len, const CQuendaPhyMemMgmt* window, MsgQuendaBuf* notice,
                     FrameDescriptor* desc, int* fault, unsigned* cutMask);

    // level_idc of a notice's level code (1..15; anything else 4.2).
    static int LevelIdc(int levelCode);
    // profile-level-id: High (profile code 2) or Baseline with the level.
    static uint32_t ProfileLevelId(int levelCode, int profileCode);

    // The sprop-parameter-sets text ("SPS,PPS" in Base64) of a key frame
    // that starts with SPS and PPS NAL units. 0; -1 when the frame does not
    // hold both; -2 when the text would not fit in size bytes.
    static int ExtractSprop(const uint8_t* frame, uint32_t length, char* text, int size);

    // True when the frame begins with the four-byte start code 00 00 00 01.
    static bool HasStartCode(const uint8_t* frame, uint32_t length);

    // What a fault (EFrameNoticeFault, the checks' included) means, for the log.
    static const char* FaultText(int fault);
};

#endif
