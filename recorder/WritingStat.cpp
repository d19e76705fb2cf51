#include "WritingStat.h"

#include "MonoClock.h"

void CWritingStat::Clear()
{
    m_tsStart.tv_sec = 0;
    m_tsStart.tv_nsec = 0;
    m_uBytes = 0;
    m_nMediaTime = 0;
    m_nBudget = 0;
}

void CWritingStat::Reset()
{
    CMonoClock::Now(&m_tsStart);
    m_uBytes = 0;
    m_nMediaTime = 0;
}

void CWritingStat::Add(const RecFrameEntry& e)
{
    if (e.type != REC_TYPE_VIDEO || e.codec == REC_CODEC_MJPEG) return;
    m_nMediaTime += e.interval;
    m_uBytes += (uint32_t)e.length;
}

void CWritingStat::ComputeBudget()
{
    m_nBudget = 0;
    if (m_tsStart.tv_sec == 0 && m_tsStart.tv_nsec == 0) return;
    struct timespec now;
    CMonoClock::Now(&now);
    int64_t elapsed = (CMonoClock::ToNs(now) - CMonoClock::ToNs(m_tsStart)) / 1000;
    if (elapsed > 0 && elapsed >= m_nMediaTime * 11 / 10)
        m_nBudget = (int64_t)((double)m_uBytes * (double)m_nMediaTime / (double)elapsed);
}

int CWritingStat::ShouldDrop(const RecFrameEntry& e)
{
    if (e.type != REC_TYPE_VIDEO || e.codec == REC_CODEC_MJPEG) return 0;
    if (e.keyFrame == 1) {
        ComputeBudget();
        Reset();
        return 0;
    }
    if (m_nBudget == 0) return 0;
    if ((int64_t)m_uBytes + e.length > m_nBudget) {
        m_nMediaTime += e.interval;
        return -1;
    }
    return 0;
}
