#include "FrameRing.h"

CFrameRing::CFrameRing(uint32_t base, uint32_t size, int64_t retentionNs)
    : m_uBase(base), m_uSize(size), m_nRetentionNs(retentionNs), m_uWrite(0)
{
}

int64_t CFrameRing::Reserve(uint32_t len, int64_t captureNs, int64_t nowNs)
{
    if (len == 0 || len > m_uSize) return -1;
    uint32_t pos = m_uWrite;
    if ((uint64_t)pos + len > m_uSize) pos = 0;
    const uint64_t end = (uint64_t)pos + len;

    const int64_t youngest = nowNs - m_nRetentionNs;
    for (const Entry& e : m_dLive) {
        bool overlaps = e.offset < end && (uint64_t)e.offset + e.length > pos;
        if (overlaps && e.capture > youngest) return -1;
    }
    for (auto it = m_dLive.begin(); it != m_dLive.end();) {
        bool overlaps = it->offset < end && (uint64_t)it->offset + it->length > pos;
        it = overlaps ? m_dLive.erase(it) : it + 1;
    }
    m_dLive.push_back(Entry{pos, len, captureNs});
    m_uWrite = (uint32_t)end;
    return (int64_t)m_uBase + pos;
}
