/*
 * Turns a received frame notice into a frame descriptor and derives the H.264 parameters that
 * describe a stream. Parse leaves validation to CQuendaNotice::Check and takes the data pointers
 * from the view it fills, then copies the fields that belong to the notice's type. The remaining
 * functions do not depend on Parse and work from their arguments alone.
 */
#include "FrameNotice.h"

#include "NalUnits.h"

#include "NetUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Indexed by the fault minus NOTICE_CHECK_FAULTS, so the order must follow EFrameNoticeFault; a
// new fault needs its text at the same position.
const char* const kOwnFaultText[NOTICE_FAULTS - NOTICE_CHECK_FAULTS] = {
    "no stream for the encoder", "H.264 key frame without a start code", "parameter sets too long",
};

void FillVideo(const MsgQuendaBuf& n, FrameDescriptor* d)
{
    d->jpegWidth = n.u.video.jpegWidth;
    d->jpegHeight = n.u.video.jpegHeight;
    d->jpegQ = n.u.video.jpegQ;
    d->keyFrame = n.u.video.keyFrame;
    d->groupLength = n.u.video.gopLength;
    d->frameRank = n.u.video.frameRank;
    d->picSize = n.u.video.picSize;
    d->encoder = n.profile;
    d->codec = n.codec;
    d->passThrough = n.passThrough;
    d->motion = n.u.video.motion;
    d->sensor = n.u.video.sensor;
    d->features = n.u.video.features;
    d->pivot = n.u.video.pivot;
    d->vcaStatus = n.u.video.vcaStatus;
}

} // namespace

int CFrameNotice::Parse(const void* bytes, int len, const CQuendaPhyMemMgmt* window, MsgQuendaBuf* notice,
                        FrameDescriptor* desc, int* fault, unsigned* cutMask)
{
    QuendaNoticeView view;
    // Cleared first, so a refused notice leaves an empty descriptor and fields foreign to the type
    // read as zero. DeviceSource relies on this: null data is how it knows an audio descriptor.
    memset(desc, 0, sizeof(*desc));
    int rc = CQuendaNotice::Check(bytes, len, window, &view, fault);
    *notice = view.notice;
    *cutMask = view.cutMask;
    // The notice and cut mask are handed out before this return, so the caller has them for a
    // refused notice too.
    if (rc != 0) return -1;
    const MsgQuendaBuf& n = view.notice;

    if (n.type == TYPE_VIDEO) {
        desc->data = view.frame;
        FillVideo(n, desc);
    } else {
        desc->partCount = view.partCount;
        for (int i = 0; i < FRAME_AUDIO_PARTS; ++i) {
            desc->partOffset[i] = n.u.partOffset[i];
            desc->partLength[i] = n.partLength[i];
            desc->partData[i] = view.partData[i];
        }
        desc->encoder = n.profile;
        desc->codec = n.codec;
        desc->passThrough = n.passThrough;
    }
    desc->length = n.length;
    desc->offset = n.offset;
    desc->generation = n.generation;
    desc->sequence = n.sequence;
    desc->mono.sec = n.monoTime.tv_sec;
    desc->mono.nsec = n.monoTime.tv_usec;
    desc->wall = n.wallTime;
    return 0;
}

int CFrameNotice::LevelIdc(int levelCode)
{
    // Entry 0 is not reached, as the range check answers 42 for it. Code 9 gives 30, which is
    // level 3.0.
    static const int kLevels[16] = {42, 10, 11, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50};
    return levelCode >= 1 && levelCode <= 15 ? kLevels[levelCode] : 42;
}

uint32_t CFrameNotice::ProfileLevelId(int levelCode, int profileCode)
{
    // The level is at most 50 and so stays within the low byte: profile code 2 with level code 10
    // gives 0x648000 | 31 = 0x64801F.
    return (profileCode == 2 ? 0x648000u : 0x428000u) | (uint32_t)LevelIdc(levelCode);
}

const char* CFrameNotice::FaultText(int fault)
{
    if (fault < 0 || fault >= NOTICE_FAULTS) return "";
    return fault < NOTICE_CHECK_FAULTS ? CQuendaNotice::FaultText(fault) : kOwnFaultText[fault - NOTICE_CHECK_FAULTS];
}

bool CFrameNotice::HasStartCode(const uint8_t* frame, uint32_t length)
{
    // The length is tested before the compare, so a shorter buffer is not read past its end. A
    // three-byte start code does not count.
    return frame && length >= 4 && memcmp(frame, kStartCode, 4) == 0;
}

int CFrameNotice::ExtractSprop(const uint8_t* frame, uint32_t length, char* text, int size)
{
    if (!frame || !text || size <= 0) return -1;
    // Each set must be followed by another unit: a frame cut inside one holds none.
    NalUnit sps, pps;
    if (CNalUnits::Next(frame, length, 0, &sps) != 0 || !sps.endsAtCode || sps.Type(frame) != CNalUnits::NAL_SPS)
        return -1;
    // The search resumes at the end of the SPS, so the PPS must be the very next unit.
    if (CNalUnits::Next(frame, length, sps.End(), &pps) != 0 || !pps.endsAtCode ||
        pps.Type(frame) != CNalUnits::NAL_PPS)
        return -1;

    // Null from the start, so both can be freed even if the second encoding never ran.
    char* spsText = nullptr;
    char* ppsText = nullptr;
    int rc = -1;
    if (Base64Encode(frame + sps.start, (int)sps.length, &spsText) == 0 &&
        Base64Encode(frame + pps.start, (int)pps.length, &ppsText) == 0) {
        // A text that would be cut is no parameter set at all: leave none.
        rc = snprintf(text, size, "%s,%s", spsText, ppsText) < size ? 0 : -2;
        // snprintf returns the full length without the terminator: with size 1024, a text of 1023
        // characters fits and one of 1024 gives -2.
        if (rc != 0) text[0] = '\0';
    }
    free(spsText);
    free(ppsText);
    return rc;
}
