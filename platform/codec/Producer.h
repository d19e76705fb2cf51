#ifndef PRODUCER_H
#define PRODUCER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CCodecCore;

// What the video and audio producers of the codec core share: a thread that
// works through capture times one interval apart, each a little before it
// comes, and skips the ones it is already too late for, as a camera drops
// frames. Each capture time's frame is produced by the derived class, which
// posts its notice to the pacer for that time; stopping drops the notices
// of capture times still to come.
// Thread: the codec core's API calls start and stop it; Produce and the
// hooks run in the producer thread.
class CProducer {
public:
    int Start();
    void Stop();

protected:
    CProducer(CCodecCore& core, uint32_t handle);
    // Derived destructors call Stop first: the thread calls their members.
    virtual ~CProducer();

    // Called by Start with m_mutex held, before the thread runs.
    virtual void Starting() = 0;
    virtual int64_t IntervalNs() const = 0;
    // Called before each frame with m_mutex held (it may be released
    // inside); true when the interval changed and counting starts anew.
    virtual bool BeforeFrame(std::unique_lock<std::mutex>& lock) = 0;
    // This many capture times were skipped.
    virtual void Skipped(int64_t count) = 0;
    virtual void Produce(int64_t captureNs) = 0;

    // What found no place in the window (a frame of bytes, dropped) or did
    // (placed): drops are counted and told in the log, the first at once,
    // later ones at most every DROP_LOG_NS with their count since.
    // Producer thread.
    void CountPlace(bool placed, int region, uint32_t bytes);

    // With m_mutex held: the notices made ahead that have not left are
    // dropped at once and their capture times made again from the next
    // pass on (which also drops a notice posted meanwhile).
    void RemakeAhead();

    // With m_mutex held: false once Stop has been asked.
    bool Running() const { return m_fRunning; }

    CCodecCore& m_core;
    const uint32_t m_uHandle;
    std::mutex m_mutex;                 // guards what the API calls hand to the thread
    std::condition_variable m_cv;
    int m_nGeneration;                  // of the stream format being produced

private:
    void Run();

    static const int64_t DROP_LOG_NS = 10000000000LL;
    int64_t m_nDropToldNs;              // when drops were last told, 0 never
    int64_t m_nDropsUntold;
    int64_t m_nDropsAll;
    uint32_t m_uLargestUntold;

    bool m_fRunning;
    bool m_fRemake;                     // set by RemakeAhead, under m_mutex
    int64_t m_nRemakeFrom;              // earliest capture time it dropped, -1 none
    std::thread m_thread;
};

#endif
