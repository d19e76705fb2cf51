#include "SourceTestUtil.h"

#include "MonoClock.h"
#include "QuendaPhyMemMgmt.h"

#include <cstring>

CSourceReader::CSourceReader(CTestLoop& loop, FramedSource* source, unsigned maxSize)
    : m_loop(loop), m_pSource(source), m_vBuffer(maxSize)
{
}

bool CSourceReader::Read(CDelivery* out, int capMs)
{
    if (m_fClosed) return false;
    m_fGot = false;
    if (!m_fPending) {
        m_fPending = true;
        m_pSource->getNextFrame(m_vBuffer.data(), (unsigned)m_vBuffer.size(), AfterS, this, ClosedS, this);
    }
    m_loop.RunUntil([this] { return m_fGot || m_fClosed; }, capMs);
    if (!m_fGot) return false;
    if (out) *out = m_last;
    return true;
}

void CSourceReader::AfterS(void* self, unsigned frameSize, unsigned truncated, struct timeval pts, unsigned duration)
{
    CSourceReader* r = static_cast<CSourceReader*>(self);
    r->m_fPending = false;
    r->m_fGot = true;
    r->m_last.bytes.assign(r->m_vBuffer.begin(), r->m_vBuffer.begin() + frameSize);
    r->m_last.truncated = truncated;
    r->m_last.pts = pts;
    r->m_last.duration = duration;
}

void CSourceReader::ClosedS(void* self)
{
    CSourceReader* r = static_cast<CSourceReader*>(self);
    r->m_fPending = false;
    r->m_fClosed = true;
}

CFrameFeeder::CFrameFeeder()
    : m_pWindow((uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase())
{
}

uint32_t CFrameFeeder::Place(const uint8_t* data, uint32_t length)
{
    // Slots of 2 MiB from 4 MiB on, reused after 32 frames.
    const uint32_t offset = 0x400000u + (m_uSlot++ % 32) * 0x200000u;
    if (length > 0 && length <= 0x200000u) memcpy(m_pWindow + offset, data, length);
    return offset;
}

FrameDescriptor CFrameFeeder::Video(const CFrameBytes& frame, bool key, int codec)
{
    FrameDescriptor d;
    memset(&d, 0, sizeof(d));
    d.offset = Place(frame.data(), (uint32_t)frame.size());
    d.data = m_pWindow + d.offset;
    d.length = (uint32_t)frame.size();
    d.keyFrame = key ? 1 : 0;
    d.codec = codec;
    d.sequence = ++m_nSequence;
    struct timespec mono;
    CMonoClock::Now(&mono);
    d.mono.sec = (int32_t)mono.tv_sec;
    d.mono.nsec = (int32_t)mono.tv_nsec;
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    d.wall.tv_sec = (int32_t)wall.tv_sec;
    d.wall.tv_usec = (int32_t)wall.tv_usec;
    return d;
}

FrameDescriptor CFrameFeeder::Audio(int parts, uint32_t partBytes)
{
    CFrameBytes none;
    FrameDescriptor d = Video(none, false, 0);
    d.data = nullptr;
    d.length = 0;
    d.partCount = parts;
    for (int i = 0; i < parts && i < FRAME_AUDIO_PARTS; ++i) {
        CFrameBytes part(partBytes, (uint8_t)(0x10 + i));
        d.partOffset[i] = Place(part.data(), partBytes);
        d.partLength[i] = partBytes;
        d.partData[i] = m_pWindow + d.partOffset[i];
    }
    return d;
}
