/*
 * Decides frame by frame whether a recording may write, carrying measurements from one group of
 * pictures to the next. The writer asks ShouldDrop first and reports written frames through Add;
 * audio and Motion JPEG are neither counted nor dropped.
 */
#include "WritingStat.h"

#include "MonoClock.h"

namespace {

bool IsLimited(const RecFrameEntry& e)
{
    return e.type == REC_TYPE_VIDEO && e.codec != REC_CODEC_MJPEG;
}

} // namespace

void CWritingStat::Clear()
{
    m_tsStart.tv_sec = 0;
    m_tsStart.tv_nsec = 0;
    m_nKeyCaptureNs = 0;
    m_uBytes = 0;
    m_nBudget = 0;
    m_fDropping = false;
}

void CWritingStat::Reset(const RecFrameEntry& e)
{
    CMonoClock::Now(&m_tsStart);
    m_nKeyCaptureNs = CMonoClock::ToNs(e.capture);
    m_uBytes = 0;
    m_fDropping = false;
}

void CWritingStat::Add(const RecFrameEntry& e)
{
    if (IsLimited(e)) m_uBytes += (uint32_t)e.length;
}

void CWritingStat::ComputeBudget(const RecFrameEntry& e)
{
    m_nBudget = 0;
    if (m_tsStart.tv_sec == 0 && m_tsStart.tv_nsec == 0) return;
    struct timespec now;
    CMonoClock::Now(&now);
    const int64_t elapsed = (CMonoClock::ToNs(now) - CMonoClock::ToNs(m_tsStart)) / 1000;
    // What the group lasted: from its key frame to this one, skipped frames included.
    const int64_t media = (CMonoClock::ToNs(e.capture) - m_nKeyCaptureNs) / 1000;
    // Lateness under 10 percent is tolerated. If 500000 bytes covering 1 s took 2 s to write, the
    // next group may have 250000.
    if (media > 0 && elapsed > 0 && elapsed >= media * 11 / 10)
        m_nBudget = (int64_t)((double)m_uBytes * (double)media / (double)elapsed);
}

int CWritingStat::ShouldDrop(const RecFrameEntry& e)
{
    if (!IsLimited(e)) return 0;
    if (e.keyFrame == 1) {
        // Must precede Reset, which overwrites the start, capture time and byte count it reads.
        ComputeBudget(e);
        Reset(e);
        return 0;
    }
    if (m_fDropping) return -1;
    if (m_nBudget == 0) return 0;
    if ((int64_t)m_uBytes + e.length > m_nBudget) {
        m_fDropping = true;
        return -1;
    }
    return 0;
}
