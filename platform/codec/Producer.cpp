#include "Producer.h"
#include "CodecCore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <pthread.h>

namespace {

// How far ahead of a capture time its frame is made.
const int64_t kRunAheadNs = 200000000LL;

} // namespace

CProducer::CProducer(CCodecCore& core, uint32_t handle)
    : m_core(core), m_uHandle(handle), m_nGeneration(0), m_nDropToldNs(0), m_nDropsUntold(0), m_nDropsAll(0),
      m_uLargestUntold(0), m_fRunning(false), m_fRemake(false), m_nRemakeFrom(-1)
{
}

CProducer::~CProducer()
{
}

int CProducer::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fRunning) return 0;
    m_nGeneration = m_core.NextGeneration();
    Starting();
    m_fRunning = true;
    m_thread = std::thread(&CProducer::Run, this);
    return 0;
}

void CProducer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_fRunning) return;
        m_fRunning = false;
    }
    m_cv.notify_all();
    m_thread.join();
    // Frames not yet captured are never announced.
    m_core.Pacer().Cancel(m_uHandle);
}

void CProducer::RemakeAhead()
{
    m_fRemake = true;
    int64_t earliest = m_core.Pacer().Cancel(m_uHandle);
    if (earliest >= 0 && (m_nRemakeFrom < 0 || earliest < m_nRemakeFrom)) m_nRemakeFrom = earliest;
    m_cv.notify_all();
}

void CProducer::CountPlace(bool placed, int region, uint32_t bytes)
{
    if (!placed) {
        ++m_nDropsUntold;
        ++m_nDropsAll;
        if (bytes > m_uLargestUntold) m_uLargestUntold = bytes;
    }
    const int64_t now = CCodecCore::NowNs();
    if (!m_nDropsUntold || (m_nDropToldNs && now - m_nDropToldNs < DROP_LOG_NS)) return;
    m_core.Pacer().Log(2, "Codec window region %d held no place for %lld frames of encoder %x (largest %u bytes), %lld "
                          "since it started",
                       region, (long long)m_nDropsUntold, m_uHandle, m_uLargestUntold, (long long)m_nDropsAll);
    m_nDropToldNs = now;
    m_nDropsUntold = 0;
    m_uLargestUntold = 0;
}

void CProducer::Run()
{
    // Named, so that a profile tells the codec core's CPU from the service's.
    char name[16];
    snprintf(name, sizeof(name), "ne3enc%x", m_uHandle);
    pthread_setname_np(pthread_self(), name);
    std::unique_lock<std::mutex> lock(m_mutex);
    int64_t interval = IntervalNs();
    // The first frame gets the same head start as every later one.
    int64_t first = CCodecCore::NowNs() + kRunAheadNs;
    int64_t n = 0;
    while (m_fRunning) {
        const bool newTiming = BeforeFrame(lock);
        // BeforeFrame may have let go of the lock: a stop may have come.
        if (!m_fRunning) break;
        if (newTiming) {
            first += n * interval;
            interval = IntervalNs();
            n = 0;
        } else if (m_fRemake) {
            // Back to the first capture time whose notice has not left. A
            // late frame's notice may have left since RemakeAhead dropped
            // the ones before it: never a capture time at or before it again.
            int64_t left = -1;
            int64_t earliest = m_core.Pacer().Cancel(m_uHandle, &left);
            if (m_nRemakeFrom >= 0 && (earliest < 0 || m_nRemakeFrom < earliest)) earliest = m_nRemakeFrom;
            if (earliest >= 0 && earliest <= left) earliest = left + 1;
            if (earliest >= first && earliest < first + n * interval) n = (earliest - first + interval - 1) / interval;
        }
        m_fRemake = false;
        m_nRemakeFrom = -1;
        int64_t due = first + n * interval;
        int64_t now = CCodecCore::NowNs();
        if (due - now > kRunAheadNs) {
            // Never longer than a frame interval, whatever the capture times say.
            m_cv.wait_for(lock, std::chrono::nanoseconds(std::min(due - kRunAheadNs - now, interval)));
            continue;
        }
        if (now - due > interval) {
            int64_t next = (now - first) / interval + 1;
            Skipped(next - n);
            n = next;
            continue;
        }
        lock.unlock();
        Produce(due);
        lock.lock();
        ++n;
    }
}
