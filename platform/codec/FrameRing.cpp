#include "FrameRing.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>

namespace {

// Frames of abandoned places are forgotten once this many are kept.
const size_t kForgetAbove = 8192;

} // namespace

CFrameRing::CFrameRing(int64_t retentionNs) : m_nRetentionNs(retentionNs)
{
}

void CFrameRing::Lay(int region, uint32_t base, uint32_t size, bool thin)
{
    Region& r = m_mRegions[region];
    // A region that stays where it was goes on from where it was.
    if (r.base != base) r.write = 0;
    if (thin && (!r.thin || r.size != size)) {
        r.budget = size / 32;
        r.budgetAt = INT64_MIN;
    }
    r.base = base;
    r.size = size;
    r.thin = thin;
}

bool CFrameRing::InBudget(Region& r, uint32_t len, int64_t captureNs)
{
    // Bytes come at 15/16 of the region per retention time, and at most a
    // 32nd of it (or one frame) is saved up: what any retention time takes
    // leaves room for a frame lost at the wrap, so the next place is an old
    // frame's.
    const int64_t cap = std::max<int64_t>(r.size / 32, len);
    if (r.budgetAt == INT64_MIN) {
        r.budgetAt = captureNs;
    } else if (captureNs > r.budgetAt) {
        const int64_t span = std::min(captureNs - r.budgetAt, m_nRetentionNs);
        const int64_t earned = (int64_t)((double)span * ((double)r.size * 15 / 16) / (double)m_nRetentionNs);
        r.budget = std::min(cap, r.budget + earned);
        r.budgetAt = captureNs;
    }
    return r.budget >= (int64_t)len;
}

uint32_t CFrameRing::Base(int region) const
{
    auto it = m_mRegions.find(region);
    return it == m_mRegions.end() ? 0 : it->second.base;
}

uint32_t CFrameRing::Size(int region) const
{
    auto it = m_mRegions.find(region);
    return it == m_mRegions.end() ? 0 : it->second.size;
}

std::map<uint32_t, CFrameRing::Frame>::iterator CFrameRing::FirstYoung(uint64_t from, uint64_t to, int64_t youngest)
{
    auto it = m_mFrames.upper_bound((uint32_t)from);
    if (it != m_mFrames.begin()) {
        auto before = std::prev(it);
        if ((uint64_t)before->first + before->second.length > from) it = before;
    }
    for (; it != m_mFrames.end() && it->first < to; ++it)
        if (it->second.capture > youngest) return it;
    return m_mFrames.end();
}

void CFrameRing::Forget(int64_t youngest)
{
    for (auto it = m_mFrames.begin(); it != m_mFrames.end();)
        it = it->second.capture <= youngest ? m_mFrames.erase(it) : std::next(it);
}

int64_t CFrameRing::Reserve(int region, uint32_t len, int64_t captureNs, int64_t nowNs)
{
    auto found = m_mRegions.find(region);
    if (found == m_mRegions.end()) return -1;
    Region& r = found->second;
    if (len == 0 || len > r.size) return -1;
    if (r.thin && !InBudget(r, len, captureNs)) return -1;
    const int64_t youngest = nowNs - m_nRetentionNs;
    const uint64_t start = r.write < r.size ? r.write : 0;
    uint64_t pos = start;
    bool wrapped = false;
    for (;;) {
        if (pos + len > r.size) {
            if (wrapped) return -1;
            pos = 0;
            wrapped = true;
        }
        if (wrapped && pos >= start && start > 0) return -1;
        const uint64_t from = (uint64_t)r.base + pos;
        auto young = FirstYoung(from, from + len, youngest);
        if (young == m_mFrames.end()) break;
        // Past the young frame, and round once at most.
        const uint64_t past = (uint64_t)young->first + young->second.length - r.base;
        if (wrapped && past >= start) return -1;
        if (!wrapped && start == 0 && past + len > r.size) return -1;
        pos = past;
    }
    const uint32_t at = (uint32_t)(r.base + pos);
    auto it = m_mFrames.lower_bound(at);
    if (it != m_mFrames.begin() && (uint64_t)std::prev(it)->first + std::prev(it)->second.length > at) --it;
    while (it != m_mFrames.end() && it->first < (uint64_t)at + len) it = m_mFrames.erase(it);
    m_mFrames.emplace(at, Frame{len, captureNs});
    if (m_mFrames.size() > kForgetAbove) Forget(youngest);
    r.write = (uint32_t)(pos + len);
    if (r.thin) r.budget -= len;
    return at;
}
