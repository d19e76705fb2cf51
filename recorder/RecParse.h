#ifndef RECPARSE_H
#define RECPARSE_H

// The recording service's checks of outside input: frame notices, record
// requests, the time-zone text and the names that become paths. No I/O and
// no state: bytes in, a result out, so tables and the fuzzer drive them.
// Any thread may call them.

#include "QuendaNotice.h"
#include "RecFrameEntry.h"
#include "RecMessages.h"

#include <cstddef>
#include <sys/time.h>

class CQuendaPhyMemMgmt;

// A notice fault of the recorder's own, after the framework's checks.
enum { RECNOTICE_BAD_PROFILE = NOTICE_CHECK_FAULTS };

enum {
    REC_MAX_EVENT_SECONDS = 86400,   // bound of pre- and post-event seconds
    REC_ZONE_NAME_MAX = 19,          // characters of a zone name taken from 1/4000
    REC_PATH_SIZE = 256,
};

class CRecParse {
public:
    // A frame notice (2022) into an entry, after the framework's checks:
    // video data or audio parts mapped through the window (at most 7 parts;
    // a part outside the window is left out with length 0), a profile 0..3.
    // Reasons, arrival and analytics are the caller's. 0, or -1 with *fault
    // (ENoticeFault or RECNOTICE_BAD_PROFILE).
    static int ParseNotice(const void* bytes, int len, const CQuendaPhyMemMgmt* window, RecFrameEntry* entry,
                           int* fault);

    // A 32-byte record request with pre- and post-event seconds bounded to
    // 0..REC_MAX_EVENT_SECONDS. 0, or -1 when too short.
    static int ParseRecordRequest(const void* bytes, int len, MsgRecordRequest* req);

    // The zone name of a 1/4000 text "TMZ<name>": the length field at +8 less
    // 3, at most REC_ZONE_NAME_MAX characters and what arrived; 0 with the
    // name in out (REC_ZONE_NAME_MAX + 1 bytes), -1 when the text is not a
    // zone text, -2 when the name is no zone name.
    static int ParseZoneText(const void* bytes, int len, char* out);

    // A name that may stand as one path component: not empty, no '/', not
    // "." or "..", no control characters, at most maxLen characters.
    static bool IsPlainName(const char* name, size_t maxLen);

    // A 7001 name "YYYYMMDD/<recording>" inside the recordings folder: an
    // 8-digit day folder and a plain recording name that does not begin with
    // a dot. 0 with "/mnt/sdcard/ZQE_IPCAM/<name>" in path, else -1.
    static int MakeDeletePath(const char* name, char* path, size_t size);

    // The window time of an event: monotonic now less the age of the event
    // by the wall clock (none for an event in the future).
    static int64_t EventMonoSecond(int64_t monoNow, int64_t wallNow, int64_t eventTime);
};

#endif
