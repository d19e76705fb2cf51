/*
 * Decides for each pushed descriptor whether it is queued, refused or replaces what is waiting.
 * Push runs its checks in a fixed order: skip flag, reader activity, byte budget, then the lag
 * between the oldest queued frame and the new one. Read feeds back into this by stamping
 * m_nLastReadNs, without which Push holds a single frame. A blown budget, or a trim that cuts into
 * the newest group, sets m_fSkip, which refuses frames until a key frame. PushTimed shares the
 * queue but applies none of these checks.
 */
#include "StreamBuffer.h"
#include "MonoClock.h"

namespace {

const int64_t NS_PER_SEC = 1000000000LL;
const int64_t NS_PER_MS = 1000000LL;

int64_t CaptureNs(const FrameDescriptor& d)
{
    return CMonoClock::ToNs(d.mono.sec, d.mono.nsec);
}

} // namespace

CStreamBuffer::CStreamBuffer()
    : m_nGroupLength(0), m_nInterval(1000000), m_fSkip(0), m_fRenumber(0), m_uBudgetSum(0), m_uBudget(0),
      m_nLastReadNs(0), m_nLastMotion(-1)
{
}

CStreamBuffer::~CStreamBuffer()
{
}

void CStreamBuffer::Reset(int groupLength, int interval)
{
    m_fSkip = 0;
    m_uBudgetSum = 0;
    m_nLastReadNs = 0;
    // Must precede SetGroupLength, which computes the budget from m_nInterval.
    m_nInterval = interval;
    SetGroupLength(groupLength);
}

// Example: 30 frames of 33333 microseconds give 30 * 1280000 * 0.033333, about 1.28 million bytes.
// A zero or negative length or interval gives 0, which turns the budget check off.
void CStreamBuffer::SetGroupLength(int groupLength)
{
    m_nGroupLength = groupLength;
    // About 10 Mbit/s over one group of pictures.
    m_uBudget = groupLength > 0 && m_nInterval > 0 ? (uint32_t)(groupLength * 1280000.0 * m_nInterval / 1000000.0) : 0;
}

bool CStreamBuffer::ReadLately(int64_t nowNs) const
{
    return m_nLastReadNs != 0 && nowNs - m_nLastReadNs <= READER_IDLE_NS_SEC * NS_PER_SEC;
}

void CStreamBuffer::Append(const FrameDescriptor& desc, int marked)
{
    m_queue.push_back(Entry{desc, marked});
}

int CStreamBuffer::Push(const FrameDescriptor& desc)
{
    const bool key = desc.keyFrame != 0;
    if (m_fSkip) {
        if (!key) return -1;
        m_fSkip = 0;
    }

    // Nobody reads: keep only the newest frame.
    if (!ReadLately(CMonoClock::NowNs())) {
        m_uBudgetSum = 0;
        // Stays 0 until Read delivers a frame, so later pushes keep landing here.
        m_nLastReadNs = 0;
        m_queue.clear();
        Append(desc);
        return 0;
    }

    if (m_nGroupLength > 0 && m_uBudget > 0) {
        // A key frame restarts the sum with its own length.
        m_uBudgetSum = key ? desc.length : m_uBudgetSum + desc.length;
        if (m_uBudgetSum > m_uBudget) {
            // The frame that broke the budget is the only one left queued; the rest of its group
            // is refused.
            m_fSkip = 1;
            m_queue.clear();
            Append(desc);
            return 0;
        }
    }

    if (m_queue.empty()) {
        Append(desc);
        return 0;
    }

    int lag = LagSeconds(desc);
    if (lag == 0) {
        if (m_fRenumber) {
            Renumber(desc.sequence);
            m_fRenumber = 0;
        }
    } else if (lag >= 1 && lag <= 3) {
        static const int kKeepPercent[4] = {0, 75, 50, 25};
        int rc = LagTrim(kKeepPercent[lag], desc);
        if (rc != 0) return rc;
    } else {
        // A negative lag, a new frame captured a second or more before the oldest, also ends here.
        DropToKeyFrame();
        Renumber(desc.sequence);
    }
    Append(desc);
    return 0;
}

int CStreamBuffer::LagSeconds(const FrameDescriptor& desc) const
{
    const FrameDescriptor& oldest = m_queue.front().desc;
    int64_t sec = (int64_t)desc.mono.sec - oldest.mono.sec;
    // Clamped so that the milliseconds fit the int result: 2147482 * 1000 plus 999 is still below
    // 2147483647.
    if (sec > 2147482) sec = 2147482;
    if (sec < -2147482) sec = -2147482;
    int64_t ms = sec * 1000 + ((int64_t)desc.mono.nsec - oldest.mono.nsec) / NS_PER_MS;
    return (int)(ms / 1000);
}

// Drops queued non-key frames by rank: with a group of 30 and 50 percent, ranks 15 and up go.
// Returns -1 when desc must not be queued either.
int CStreamBuffer::LagTrim(int keepPercent, const FrameDescriptor& desc)
{
    if (m_nGroupLength > 0) {
        const int threshold = keepPercent * m_nGroupLength / 100;
        bool dropped = false;
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            const FrameDescriptor& d = it->desc;
            if (d.keyFrame) {
                // Only losses after the last queued key frame matter to the frame being pushed.
                dropped = false;
                ++it;
            } else if (d.frameRank >= threshold) {
                dropped = true;
                it = m_queue.erase(it);
            } else {
                ++it;
            }
        }
        // A key frame being pushed starts a new group: nothing behind it is missing.
        if (dropped && !desc.keyFrame) m_fSkip = 1;
    } else if (m_nInterval > 0) {
        ThinByTime(keepPercent);
    }
    Renumber(desc.sequence);
    return m_fSkip ? -1 : 0;
}

// Keeps at most keepPercent of the frame rate: a frame less than
// (100 / keepPercent - 1/4) frame intervals after the last kept one goes. The
// quarter interval absorbs jitter; applied again it removes nothing more.
void CStreamBuffer::ThinByTime(int keepPercent)
{
    // At 40000 microseconds and 50 percent: 80 ms - 10 ms = 70 ms. The queue must not be empty
    // here.
    const int64_t spanNs = (int64_t)m_nInterval * 1000 * 100 / keepPercent - (int64_t)m_nInterval * 1000 / 4;
    auto it = m_queue.begin();
    int64_t reference = CaptureNs(it->desc);
    for (++it; it != m_queue.end();) {
        int64_t t = CaptureNs(it->desc);
        if (t < reference + spanNs) {
            it = m_queue.erase(it);
        } else {
            reference = t;
            ++it;
        }
    }
}

void CStreamBuffer::DropToKeyFrame()
{
    if (m_nGroupLength > 0) {
        // The front goes even if it is a key frame, so the queue always advances; without a later
        // key frame it ends empty.
        m_queue.pop_front();
        while (!m_queue.empty() && !m_queue.front().desc.keyFrame) m_queue.pop_front();
        return;
    }
    const int64_t limit = CaptureNs(m_queue.front().desc) + NS_PER_SEC / 2;
    while (!m_queue.empty() && CaptureNs(m_queue.front().desc) <= limit) m_queue.pop_front();
}

void CStreamBuffer::Renumber(int32_t sequence)
{
    if (m_queue.empty()) return;
    const uint32_t n = (uint32_t)sequence;
    const uint32_t oldest = (uint32_t)m_queue.front().desc.sequence;
    // Sequences compare as unsigned. A small forward gap is left alone.
    if (oldest >= n) {
        for (Entry& e : m_queue) e.desc.sequence = sequence;
    } else if (n > oldest + (uint32_t)RENUMBER_SPAN) {
        // Three frames before 100000 get step 10000 and become, newest first, 90000, 80000 and
        // 70000.
        const uint32_t step = (uint32_t)RENUMBER_SPAN / (uint32_t)m_queue.size();
        uint32_t k = 1;
        for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it, ++k) {
            uint32_t v = n - k * step;
            if (v < n) it->desc.sequence = (int32_t)v;
        }
    }
}

int CStreamBuffer::PushTimed(const FrameDescriptor& desc, int windowMs, int marking)
{
    const int64_t now = CMonoClock::NowNs();
    const int64_t window = (int64_t)windowMs * NS_PER_MS;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        int64_t t = CaptureNs(it->desc);
        // The queue is in capture order, so the first frame inside the window ends the scan.
        if (t + window >= now) break;
        if (marking && it->marked && t + MARK_KEEP_MS * NS_PER_MS >= now) {
            ++it;
            continue;
        }
        it = m_queue.erase(it);
    }
    int marked = 0;
    if (marking) {
        // The first marking push has no earlier motion value to differ from.
        marked = desc.vcaStatus != 0 || (m_nLastMotion >= 0 && desc.motion != m_nLastMotion);
        m_nLastMotion = desc.motion;
    }
    Append(desc, marked);
    return 0;
}

int CStreamBuffer::Read(FrameDescriptor* out, int* left, int keepKey)
{
    // Polling an empty queue does not count as reader activity.
    if (m_queue.empty()) return -1;
    m_nLastReadNs = CMonoClock::NowNs();
    const Entry& front = m_queue.front();
    if (out) *out = front.desc;
    const bool keep = keepKey && front.desc.keyFrame;
    if (!keep) m_queue.pop_front();
    // A kept key frame is not counted as behind itself: of three queued frames, left is 2 whether
    // the first was kept or removed.
    if (left) *left = (int)m_queue.size() - (keep ? 1 : 0);
    return 0;
}

void CStreamBuffer::DropFirst()
{
    // Removes whatever is at the front now, so no push may come between it and the Read it
    // completes.
    if (!m_queue.empty()) m_queue.pop_front();
}

void CStreamBuffer::Flush()
{
    m_queue.clear();
}
