/*
 * Turns the raw bytes of a frame notice into a view whose pointers lie inside the mapped codec
 * window. Check copies the message first and tests that copy: length, type, record size, times,
 * then window. A video frame outside the window refuses the notice, while an audio part outside it
 * is only left out and noted in cutMask.
 */
#include "QuendaNotice.h"

#include "QuendaPhyMemMgmt.h"

#include <cstddef>
#include <cstring>

// At the limits this is 255 x 1280000 x 1 second = 326400000, against a maximum of 4294967295.
static_assert(255ull * 1280000ull * CQuendaNotice::MAX_INTERVAL_US / 1000000ull <= UINT32_MAX,
              "a group's byte budget fits 32 bits");

namespace {

bool TimesInRange(const MsgQuendaBuf& n)
{
    // The tv_usec of monoTime holds nanoseconds, hence its limit of 1000000000 against 1000000 for
    // wallTime.
    return n.interval > 0 && n.interval <= CQuendaNotice::MAX_INTERVAL_US && n.wallTime.tv_sec >= 0 &&
           n.wallTime.tv_usec >= 0 && n.wallTime.tv_usec < 1000000 && n.monoTime.tv_sec >= 0 &&
           n.monoTime.tv_usec >= 0 && n.monoTime.tv_usec < 1000000000;
}

} // namespace

int CQuendaNotice::Check(const void* bytes, int len, const CQuendaPhyMemMgmt* window, QuendaNoticeView* view,
                         int* fault)
{
    memset(view, 0, sizeof(*view));
    // The type field ends at byte 24. The int cast keeps the comparison signed, so a negative len
    // fails here too.
    if (!bytes || len < (int)(offsetof(MsgQuendaBuf, type) + sizeof(uint16_t))) {
        *fault = NOTICE_SHORT;
        return -1;
    }
    memcpy(&view->notice, bytes, (size_t)len < sizeof(view->notice) ? (size_t)len : sizeof(view->notice));
    const MsgQuendaBuf& n = view->notice;

    if (n.type != TYPE_VIDEO && n.type != TYPE_AUDIO) {
        *fault = NOTICE_BAD_TYPE;
        return -1;
    }
    if (len < (n.type == TYPE_VIDEO ? QUENDABUF_VIDEO_SIZE : QUENDABUF_AUDIO_SIZE)) {
        *fault = NOTICE_SHORT;
        return -1;
    }
    if (!TimesInRange(n)) {
        *fault = NOTICE_OUT_OF_RANGE;
        return -1;
    }
    if (!window || !window->GetBase()) {
        *fault = NOTICE_NO_WINDOW;
        return -1;
    }

    if (n.type == TYPE_VIDEO) {
        view->frame = (const uint8_t*)window->GetUsrPtr(n.region, n.offset, n.length);
        if (!view->frame) {
            *fault = NOTICE_OUTSIDE_WINDOW;
            return -1;
        }
        return 0;
    }
    // Readers walk at most seven parts; a count they cannot hold is cut.
    int parts = n.partCount;
    if (parts < 0 || parts > QUENDA_AUDIO_PARTS) {
        // A count of 9 sets bit 5 and becomes 7; -1 sets it and becomes 0.
        view->cutMask |= 1u << NOTICE_AUDIO_PARTS;
        parts = parts < 0 ? 0 : QUENDA_AUDIO_PARTS;
    }
    view->partCount = parts;
    for (int i = 0; i < parts; ++i) {
        view->partData[i] = (const uint8_t*)window->GetUsrPtr(n.region, n.u.partOffset[i], n.partLength[i]);
        // The part keeps its index with a null pointer and Check still returns 0, so readers must
        // test each pointer.
        if (!view->partData[i]) view->cutMask |= 1u << NOTICE_AUDIO_PART_OUTSIDE;
    }
    return 0;
}

const char* CQuendaNotice::FaultText(int fault)
{
    // Indexed by ENoticeFault, so the order must match.
    static const char* const kText[NOTICE_CHECK_FAULTS] = {
        "shorter than its record", "no codec window", "frame outside the codec window", "unknown stream type",
        "interval or capture time out of range", "audio part count out of range",
        "audio part outside the codec window",
    };
    return fault >= 0 && fault < NOTICE_CHECK_FAULTS ? kText[fault] : "unknown fault";
}
