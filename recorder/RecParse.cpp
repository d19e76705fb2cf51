/*
 * Turns raw message bytes and names into checked values for the recording service. Each function
 * works only on its arguments, and tells failure by its return value. Numbers that are merely out
 * of range are mostly clamped, while malformed messages and names are refused.
 */
#include "RecParse.h"

#include "QuendaNotice.h"
#include "QuendaPhyMemMgmt.h"
#include "TimeZone.h"

#include <cstdio>
#include <cstring>

int CRecParse::ParseNotice(const void* bytes, int len, const CQuendaPhyMemMgmt* window, RecFrameEntry* e, int* fault)
{
    // Cleared first so that what is not set below reads as zero or null, such as data for audio
    // and the unused parts.
    memset(e, 0, sizeof(*e));
    QuendaNoticeView view;
    if (CQuendaNotice::Check(bytes, len, window, &view, fault) != 0) return -1;
    const MsgQuendaBuf& n = view.notice;
    e->offset = n.offset;
    e->passThrough = n.passThrough;
    e->motion = n.u.video.motion;
    e->sensor = n.u.video.sensor;
    e->feature = n.u.video.features;
    e->pivot = n.u.video.pivot;
    e->vcaStatus = n.u.video.vcaStatus;
    e->sequence = n.sequence;
    e->type = n.type;
    e->profile = n.profile;
    e->generation = n.generation;
    e->capture.tv_sec = n.monoTime.tv_sec;
    e->capture.tv_nsec = n.monoTime.tv_usec;
    e->codec = n.codec;
    e->highProfile = n.u.video.h264Profile == 2 ? 1 : 0;
    // Microseconds. The video rate below is rounded to the nearest whole number: 66667 gives
    // (1000000 + 33333) / 66667 = 15, where plain division would give 14.
    e->interval = n.interval;
    // A video notice gives its rate by its interval (checked above); the
    // part count is audio's, 0 in video notices, which would have every
    // recording declared and filled as 30 frames a second.
    e->frameRate = n.type == REC_TYPE_VIDEO ? (1000000 + n.interval / 2) / n.interval : n.partCount;
    e->picSize = n.u.video.picSize;
    e->keyFrame = n.u.video.keyFrame;
    e->jpegWidth = n.u.video.jpegWidth;
    e->jpegHeight = n.u.video.jpegHeight;
    e->jpegQ = n.u.video.jpegQ;
    e->jpegHeaderLen = n.u.video.jpegHeaderLen;

    if (n.type == REC_TYPE_VIDEO) {
        if (n.length == 0 || n.length > 0x7FFFFFFF) {
            *fault = NOTICE_OUTSIDE_WINDOW;
            return -1;
        }
        e->data = view.frame;
        e->length = (int32_t)n.length;
    } else {
        // A part outside the window is left out: no data, no length.
        e->partCount = view.partCount;
        // Summed in 64 bits, since several 32-bit part lengths together can pass what the entry's
        // length field holds; the sum is then capped.
        int64_t total = 0;
        for (int i = 0; i < view.partCount; ++i) {
            e->partOffset[i] = n.u.partOffset[i];
            e->partData[i] = view.partData[i];
            e->partLength[i] = view.partData[i] ? n.partLength[i] : 0;
            total += e->partLength[i];
        }
        e->length = total > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)total;
    }
    // Tested after the entry is filled, so after -1 the entry may look complete and must not be
    // used.
    if (n.profile >= REC_PROFILES) {
        *fault = RECNOTICE_BAD_PROFILE;
        return -1;
    }
    return 0;
}

int CRecParse::ParseRecordRequest(const void* bytes, int len, MsgRecordRequest* req)
{
    // A longer message is accepted and its extra bytes ignored. The copy also spares bytes from
    // having to be aligned.
    if (!bytes || len < (int)sizeof(MsgRecordRequest)) return -1;
    memcpy(req, bytes, sizeof(*req));
    // Clamped rather than refused: -5 becomes 0 and 90000 becomes 86400.
    for (int32_t* s : {&req->preSeconds, &req->postSeconds}) {
        if (*s < 0) *s = 0;
        if (*s > REC_MAX_EVENT_SECONDS) *s = REC_MAX_EVENT_SECONDS;
    }
    return 0;
}

int CRecParse::ParseZoneText(const void* bytes, int len, char* out)
{
    out[0] = '\0';
    if (!bytes || len < 12 + 3) return -1;
    const char* text = (const char*)bytes + 12;
    if (memcmp(text, "TMZ", 3) != 0) return -1;
    int32_t field;
    memcpy(&field, (const char*)bytes + 8, sizeof(field));
    // The field counts the "TMZ" prefix too: 13 for "TMZAsia/Tokyo" leaves 10 characters. In 64
    // bits the subtraction cannot overflow for a very negative field.
    int64_t n = (int64_t)field - 3;
    if (n < 0) n = 0;
    if (n > REC_ZONE_NAME_MAX) n = REC_ZONE_NAME_MAX;
    // 15 is the 12 bytes before the text plus the prefix, so the copy stays within what arrived
    // even when the field claims more.
    if (n > len - 15) n = len - 15;
    int i = 0;
    for (; i < n && text[3 + i]; ++i) out[i] = text[3 + i];
    out[i] = '\0';
    // On -2 the refused name is still in out.
    return CTimeZone::IsZoneName(out) ? 0 : -2;
}

bool CRecParse::IsPlainName(const char* name, size_t maxLen)
{
    if (!name || !*name) return false;
    // Looks at one character past the limit at most, enough to tell a name that is too long.
    size_t n = strnlen(name, maxLen + 1);
    if (n > maxLen) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for control
        // characters.
        unsigned char c = (unsigned char)name[i];
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

int CRecParse::MakeDeletePath(const char* name, char* path, size_t size)
{
    if (!name || strnlen(name, REC_PATH_SIZE) >= REC_PATH_SIZE) return -1;
    // A shorter name fails at its terminator, which is no digit, so name[8] and the file part are
    // read only when they exist.
    for (int i = 0; i < 8; ++i)
        if (name[i] < '0' || name[i] > '9') return -1;
    if (name[8] != '/') return -1;
    const char* file = name + 9;
    // Refusing another '/' here keeps the path exactly one folder deep.
    if (file[0] == '.' || !IsPlainName(file, REC_PATH_SIZE)) return -1;
    int n = snprintf(path, size, "%s/%s", "/mnt/sdcard/ZQE_IPCAM", name);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

int64_t CRecParse::EventMonoSecond(int64_t monoNow, int64_t wallNow, int64_t eventTime)
{
    // With monoNow 500 and wallNow 1000, an event at 990 gives 490; one at 1005 gives 500.
    return monoNow - (wallNow > eventTime ? wallNow - eventTime : 0);
}
