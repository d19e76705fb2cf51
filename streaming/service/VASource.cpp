#include "VASource.h"

#include "engine/RTPSink.h"

#include <cstring>
#include <ctime>

VASource* VASource::createNew(UsageEnvironment& env, CSubStream* subStream)
{
    return new VASource(env, subStream);
}

VASource::VASource(UsageEnvironment& env, CSubStream* subStream)
    : CSpacedSource<FramedSource>(env, subStream), m_nStartUs(0)
{
}

unsigned VASource::BuildRecord(const FrameDescriptor& desc, uint8_t* record)
{
    VAdataHeader h;
    memset(&h, 0, sizeof(h));
    const bool analytics = desc.vcaStatus != 0;
    const bool jpeg = desc.codec == 0;
    uint16_t width = (uint16_t)(desc.picSize >> 16), height = (uint16_t)desc.picSize;
    if (desc.pivot && !jpeg) {
        const uint16_t turned = width;
        width = height;
        height = turned;
    }
    h.magic = VADATA_MAGIC;
    h.version = 1;
    h.headerLength = analytics ? VADATA_FULL_LENGTH : VADATA_HEADER_LENGTH;
    h.profile = (uint8_t)desc.encoder;
    h.motion = desc.motion;
    h.codec = (uint8_t)desc.codec;
    h.notKeyFrame = desc.codec == 1 && !desc.keyFrame ? 1 : 0;
    h.width = width;
    h.height = height;
    h.seconds = (uint32_t)desc.wall.tv_sec;
    h.milliseconds = (uint16_t)(desc.wall.tv_usec / 1000);
    const time_t seconds = desc.wall.tv_sec;
    struct tm local;
    h.daylightSaving = localtime_r(&seconds, &local) && local.tm_isdst > 0 ? 1 : 0;
    h.passThrough = (uint32_t)desc.passThrough;
    h.frameLength = desc.length;
    h.sensor = desc.sensor;
    h.features = desc.features;
    h.analytics = analytics ? 3 : 0;
    h.kind = VADATA_KIND_RTP;
    memcpy(record, &h, sizeof(h));
    if (!analytics) return VADATA_HEADER_LENGTH;

    VAdataAnalytics a;
    VAdataFillAnalytics(desc.vcaStatus, desc.analytics, &a);
    memcpy(record + sizeof(h), &a, sizeof(a));
    return VADATA_FULL_LENGTH;
}

void VASource::doGetNextFrame()
{
    // The sink's timestamps and the capture times are on the wall clock.
    auto us = [](int64_t sec, int64_t usec) { return sec * 1000000 + usec; };
    if (m_nStartUs == 0) {
        const struct timeval now = RTPSink::RtpClockNow();
        m_nStartUs = us(now.tv_sec, now.tv_usec);
    }
    FrameDescriptor desc;
    int left = 0;
    int rc;
    // Older records are passed over; the queue holds a short window only.
    do {
        rc = ReadOrClose(&desc, &left);
    } while (rc > 0 && us(desc.wall.tv_sec, desc.wall.tv_usec) < m_nStartUs);
    if (rc < 0) return;
    if (rc == 0) {
        WaitForFrame(FIRST_RETRY_OFFSET_US);
        return;
    }
    uint8_t record[VADATA_FULL_LENGTH];
    const unsigned length = BuildRecord(desc, record);
    const unsigned n = length < m_uMaxSize ? length : m_uMaxSize;
    memcpy(m_pTo, record, n);
    m_uFrameSize = n;
    m_uNumTruncatedBytes = length - n;

    int interval = 0;
    WithSubStream([&](CSubStream* sub) { interval = sub->GetFrameInterval(); });
    m_uDurationInMicroseconds = (unsigned)(left > 0 ? interval / 8 : interval * 3 / 4);
    DeliverCaptured(desc.wall, true);
}

// ---- the track ----

VAServerMediaSubsession* VAServerMediaSubsession::createNew(UsageEnvironment& env, CSubStream* dataSubStream,
                                                            int reuseFirstSource)
{
    return new VAServerMediaSubsession(env, dataSubStream, reuseFirstSource);
}

VAServerMediaSubsession::VAServerMediaSubsession(UsageEnvironment& env, CSubStream* dataSubStream,
                                                 int reuseFirstSource)
    : DeviceServerMediaSubsession(env, dataSubStream, reuseFirstSource)
{
}

FramedSource* VAServerMediaSubsession::MakeSource(unsigned, unsigned& estimatedKbps)
{
    estimatedKbps = KBPS_SMALL;
    VASource* source = VASource::createNew(Env(), m_pSubStream);
    source->SetSessionNumber(CurrentSessionNumber());
    return source;
}

RTPSink* VAServerMediaSubsession::MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource*)
{
    NoteRtpSocket(rtpGroupsock);
    return NewApplicationSink(Env(), rtpGroupsock, rtpPayloadType, "VAdata");
}
