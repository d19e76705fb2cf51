/*
 * Feeds a reader from the queued descriptors of one sub-stream, as single NAL units, program
 * stream pieces or raw audio. One descriptor can span several reads: m_cur, m_fInFrame and the
 * position fields carry it from one doGetNextFrame to the next, and a new descriptor is read only
 * when nothing of the old one is left. The delivering methods all end in Finish, which completes
 * the read and may cost the source its life, so no member may be touched after it. A read that
 * finds nothing to send ends in WaitForFrame.
 */
#include "DeviceSource.h"

#include <cstring>

DeviceSource* DeviceSource::createNew(UsageEnvironment& env, CSubStream* subStream)
{
    return new DeviceSource(env, subStream);
}

DeviceSource::DeviceSource(UsageEnvironment& env, CSubStream* subStream)
    : CSpacedSource<FramedSource>(env, subStream), m_fSplit(0), m_fPS(0), m_nPSAudio(0), m_fSendSPSPPS(0),
      m_nKind(CSubStream::KIND_VIDEO), m_fInFrame(0), m_nCurLeft(0), m_uNextFrom(0), m_fHaveNext(0),
      m_nPart(PART_NONE), m_uPPSStart(0), m_uRestStart(0), m_fLastEndsFrame(true), m_fPackSent(false), m_fAwaitKey(true)
{
    memset(&m_cur, 0, sizeof(m_cur));
    memset(&m_next, 0, sizeof(m_next));
    // If the sub-stream is gone the lambda does not run, and the initial values stand: video, with
    // no parameter sets in-band.
    WithSubStream([this](CSubStream* sub) {
        m_nKind = sub->GetKind();
        m_fSendSPSPPS = sub->IsSendSPSPPS();
    });
}

// Gives up the frame under way: its remaining units or parts are not sent, and the next read takes
// a fresh descriptor. This keeps part positions found under one split setting from being used
// under the other.
void DeviceSource::SetSplit(int value)
{
    m_fSplit = value;
    m_fInFrame = 0;
    m_nPart = PART_NONE;
}

void DeviceSource::doGetNextFrame()
{
    // A frame under way is served from m_cur without touching the queue, so the session has to be
    // checked here as well as in ReadOrClose.
    if (CheckCurrent() != 0) {
        SignalClosure(this);
        return;
    }
    if (m_fInFrame) {
        if (m_fPS) {
            // Left-over bytes go first, because PackVideo clears the packer before it packs the
            // next part.
            if (m_packer.Left() > 0 || PackVideo()) {
                DeliverPacked();
                return;
            }
        } else if (m_fHaveNext) {
            DeliverUnit();
            return;
        }
        // The frame had nothing more to give, so this same read goes on to the next descriptor.
        m_fInFrame = 0;
    }

    // Descriptors that cannot go out are passed over, a bounded number per read.
    for (int passed = 0; passed < MAX_DROPS_PER_READ; ++passed) {
        int left = 0;
        const int rc = ReadOrClose(&m_cur, &left);
        if (rc < 0) return;
        if (rc == 0) break;
        const bool audioDesc = m_cur.data == nullptr;
        if (m_nKind == CSubStream::KIND_AUDIO || audioDesc) {
            // Audio travels in a video queue only to be packed into the program
            // stream, and only once a pack header has begun it.
            if (m_nKind != CSubStream::KIND_AUDIO && !(m_fPS && m_nPSAudio == 1 && m_fPackSent)) continue;
            // Parts with null data are neither counted nor copied.
            uint32_t total = 0;
            for (int i = 0; i < m_cur.partCount && i < FRAME_AUDIO_PARTS; ++i)
                if (m_cur.partData[i]) total += m_cur.partLength[i];
            if (total > MAX_FRAME_BYTES) continue;
            CheckRequestMark();
            if (!TakeBase(m_cur, left)) continue;
            if (m_nKind == CSubStream::KIND_AUDIO) {
                DeliverAudio(m_cur, left);
                return;
            }
            if (!PackAudio(m_cur)) continue;
            m_nCurLeft = left;
            m_fInFrame = 1;
            DeliverPacked();
            return;
        }
        if (m_cur.length > MAX_FRAME_BYTES) continue;
        // A decoder can begin only on a key frame: a new reader waits for one.
        if (m_fAwaitKey && !IsKeyFrame(m_cur)) continue;
        // Must come before TakeBase: a fresh request clears the base, and TakeBase then looks for
        // a live frame to start on.
        CheckRequestMark();
        if (!TakeBase(m_cur, left)) {
            // TakeBase has just flushed the queue, so later frames may refer to dropped ones; only
            // a key frame can follow.
            m_fAwaitKey = true;
            continue;
        }
        m_fAwaitKey = false;

        // Set before delivering, because DeliverUnit and DeliverPacked clear it again when the
        // frame ends with that delivery.
        m_fInFrame = 1;
        m_nCurLeft = left;
        m_uNextFrom = 0;
        m_nPart = PART_NONE;
        if (m_fPS) {
            if (PackVideo()) {
                DeliverPacked();
                return;
            }
        } else if (FindFirstUnit()) {
            DeliverUnit();
            return;
        }
        // Nothing of this frame goes out, for example when it holds only parameter sets that are
        // kept out of band.
        m_fInFrame = 0;
    }
    WaitForFrame(FIRST_RETRY_OFFSET_US);
}

// ---- H.264 units ----

bool DeviceSource::IsKeyFrame(const FrameDescriptor& desc)
{
    if (desc.keyFrame) return true;
    NalUnit first;
    if (CNalUnits::Next(desc.data, desc.length, 0, &first) != 0) return false;
    const uint8_t type = first.Type(desc.data);
    return type == CNalUnits::NAL_SPS || type == CNalUnits::NAL_IDR;
}

// Moves m_uNextFrom past every unit it looks at, sent or skipped, so repeated calls walk the frame
// once. With both switches 0, a frame of SPS, PPS and IDR yields just the IDR.
bool DeviceSource::FindUnit(NalUnit* nal)
{
    const bool inBand = m_fSplit != 0 || m_fSendSPSPPS != 0;
    while (CNalUnits::Next(m_cur.data, m_cur.length, m_uNextFrom, nal) == 0) {
        m_uNextFrom = nal->End();
        if (nal->length == 0) continue;
        const uint8_t type = nal->Type(m_cur.data);
        if (!inBand && (type == CNalUnits::NAL_SPS || type == CNalUnits::NAL_PPS)) continue;
        return true;
    }
    m_uNextFrom = m_cur.length;
    return false;
}

bool DeviceSource::FindFirstUnit()
{
    m_fHaveNext = FindUnit(&m_next) ? 1 : 0;
    // The second search, from offset 0, tells a frame without start codes from one whose units
    // were all skipped. Only the former is sent whole.
    if (!m_fHaveNext && m_cur.length > 0 && CNalUnits::Next(m_cur.data, m_cur.length, 0, &m_next) != 0) {
        // No start code at all: the frame is taken as one unit.
        m_next = NalUnit{0, 0, m_cur.length, false};
        m_fHaveNext = 1;
    }
    return m_fHaveNext != 0;
}

void DeviceSource::DeliverUnit()
{
    // Copied first because the search ahead overwrites m_next. Looking one unit ahead is how the
    // frame's last unit is recognised before it is delivered.
    const NalUnit unit = m_next;
    m_fHaveNext = FindUnit(&m_next) ? 1 : 0;
    const bool last = !m_fHaveNext;
    // What does not fit is lost, not sent later: a unit of 5000 bytes in a buffer of 4000 delivers
    // 4000 and reports 1000 truncated.
    const uint32_t n = unit.length < m_uMaxSize ? unit.length : m_uMaxSize;
    memcpy(m_pTo, m_cur.data + unit.start, n);
    m_uFrameSize = n;
    m_uNumTruncatedBytes = unit.length - n;
    m_fLastEndsFrame = last;
    if (last) m_fInFrame = 0;
    Finish(m_cur, last, m_nCurLeft);
}

// ---- audio ----

void DeviceSource::DeliverAudio(const FrameDescriptor& desc, int left)
{
    uint32_t size = 0, truncated = 0;
    for (int i = 0; i < desc.partCount && i < FRAME_AUDIO_PARTS; ++i) {
        if (!desc.partData[i]) continue;
        const uint32_t length = desc.partLength[i];
        // size never exceeds m_uMaxSize, so the subtraction cannot wrap. With parts of 320 and 320
        // bytes and room for 500, the copies are 320 and 180, and 140 count as truncated.
        const uint32_t n = length < m_uMaxSize - size ? length : m_uMaxSize - size;
        memcpy(m_pTo + size, desc.partData[i], n);
        size += n;
        truncated += length - n;
    }
    m_uFrameSize = size;
    m_uNumTruncatedBytes = truncated;
    m_fLastEndsFrame = true;
    Finish(desc, true, left);
}

// ---- program stream ----

bool DeviceSource::PackVideo()
{
    const uint8_t* data = m_cur.data;
    const uint32_t length = m_cur.length;
    const uint32_t clock = CPSPacker::ClockOf(m_cur.wall.tv_sec, m_cur.wall.tv_usec);
    m_packer.Clear();
    if (m_nPart == PART_NONE) {
        NalUnit sps, pps, rest;
        const bool startsWithSPS = CNalUnits::Next(data, length, 0, &sps) == 0 && sps.Type(data) == CNalUnits::NAL_SPS;
        // Three parts need SPS, PPS and a further unit in that order. The cuts lie at the start
        // codes, so each part keeps its own: with the PPS code at 20 and the next at 28, the parts
        // are 0 to 20, 20 to 28, and 28 to the end.
        if (m_fSplit && startsWithSPS && CNalUnits::Next(data, length, sps.End(), &pps) == 0 &&
            pps.Type(data) == CNalUnits::NAL_PPS && CNalUnits::Next(data, length, pps.End(), &rest) == 0) {
            m_uPPSStart = pps.codeStart;
            m_uRestStart = rest.codeStart;
            m_nPart = PART_SPS;
        } else {
            // One delivery; a key frame of another layout still brings the map.
            const bool key = startsWithSPS || m_cur.keyFrame;
            m_nPart = PART_REST;
            // Marks the frame as wholly packed, so DeliverPacked can tell the end and a further
            // PackVideo returns false.
            m_uRestStart = length;
            if (length == 0) return false;
            m_fPackSent = true;
            return m_packer.AddPackHeader(clock, key) == 0 && m_packer.AddVideo(data, length, true, clock) == 0;
        }
    }
    switch (m_nPart) {
    case PART_SPS:
        m_nPart = PART_PPS;
        m_fPackSent = true;
        return m_packer.AddPackHeader(clock, true) == 0 && m_packer.AddVideo(data, m_uPPSStart, true, clock) == 0;
    case PART_PPS:
        m_nPart = PART_REST;
        return m_packer.AddVideo(data + m_uPPSStart, m_uRestStart - m_uPPSStart, false, clock) == 0;
    case PART_REST:
        if (m_uRestStart >= length) return false;
        m_uNextFrom = length;
        {
            // The start is saved before m_uRestStart moves to the end, which is the sign that no
            // part is left.
            const uint32_t start = m_uRestStart;
            m_uRestStart = length;
            return m_packer.AddVideo(data + start, length - start, false, clock) == 0;
        }
    default:
        return false;
    }
}

bool DeviceSource::PackAudio(const FrameDescriptor& desc)
{
    const uint32_t clock = CPSPacker::ClockOf(desc.wall.tv_sec, desc.wall.tv_usec);
    m_packer.Clear();
    for (int i = 0; i < desc.partCount && i < FRAME_AUDIO_PARTS; ++i)
        if (desc.partData[i] && m_packer.AddAudio(desc.partData[i], desc.partLength[i], clock) != 0) return false;
    // Nothing more of this descriptor after the packed parts.
    m_nPart = PART_REST;
    // Together with PART_REST this lets DeliverPacked end the frame as soon as the packer is
    // empty.
    m_uRestStart = m_cur.length;
    return m_packer.Size() > 0;
}

void DeviceSource::DeliverPacked()
{
    // A packed part larger than the buffer goes out over several reads, so nothing is reported as
    // truncated.
    const uint32_t n = m_uMaxSize > 0 ? m_packer.CopyOut(m_pTo, m_uMaxSize) : 0;
    if (n == 0) m_packer.Clear();   // a reader without room would never take the rest
    m_uFrameSize = n;
    m_uNumTruncatedBytes = 0;
    // An empty packer alone is not the end: after the SPS part has gone out, m_nPart is PART_PPS
    // and the frame goes on.
    const bool last = m_packer.Left() == 0 && (m_nPart == PART_REST && m_uRestStart >= m_cur.length);
    m_fLastEndsFrame = last;
    if (last) m_fInFrame = 0;
    Finish(m_cur, last, m_nCurLeft);
}

void DeviceSource::Finish(const FrameDescriptor& desc, bool endsFrame, int left)
{
    unsigned duration = 0;
    if (endsFrame) {
        int interval = 0;
        WithSubStream([&](CSubStream* sub) { interval = sub->GetFrameInterval(); });
        // With a backlog the reader is told an eighth of the interval, so it can catch up: 40000
        // becomes 5000. Deliveries inside a frame carry 0, since the rest is already at hand.
        duration = (unsigned)(left > 0 ? interval / 8 : interval);
    }
    m_uDurationInMicroseconds = duration;
    DeliverCaptured(desc.wall, endsFrame);
}
