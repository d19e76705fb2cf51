/*
 * Sends each frame of the source as one datagram, then waits until the frame's duration has passed
 * before asking for the next. PullNextFrame starts the cycle: ReadNextFrame asks the source,
 * AfterGettingFrame sends and schedules ReadNextFrameS, which asks again. One output buffer serves
 * every frame, so the next read is requested only after the send call has returned.
 */
#include "BasicUDPSink.h"
#include "DelayQueue.h"

BasicUDPSink* BasicUDPSink::createNew(UsageEnvironment& env, Groupsock* gs, unsigned maxPayloadSize)
{
    return new BasicUDPSink(env, gs, maxPayloadSize);
}

BasicUDPSink::BasicUDPSink(UsageEnvironment& env, Groupsock* gs, unsigned maxPayloadSize)
    : MediaSink(env), m_pGS(gs), m_uMaxPayloadSize(maxPayloadSize),
      m_pOutputBuffer(new unsigned char[maxPayloadSize > 0 ? maxPayloadSize : 1]), m_tvNextSendTime{0, 0}
{
}

BasicUDPSink::~BasicUDPSink()
{
    // Stop first: a read in progress must not deliver into the freed buffer.
    StopPlaying();
    delete[] m_pOutputBuffer;
}

bool BasicUDPSink::PullNextFrame()
{
    // Pacing starts from the present moment; each later send time is derived from this one.
    WallClockNow(&m_tvNextSendTime);
    ReadNextFrame();
    return true;
}

void BasicUDPSink::ReadNextFrame()
{
    if (m_pSource == nullptr) return;
    m_pSource->getNextFrame(m_pOutputBuffer, m_uMaxPayloadSize, AfterGettingFrameS, this, HandleSourceClosure,
                            this);
}

void BasicUDPSink::ReadNextFrameS(void* sink)
{
    BasicUDPSink* self = static_cast<BasicUDPSink*>(sink);
    self->m_nPendingTask = 0;   // this task has run
    self->ReadNextFrame();
}

void BasicUDPSink::AfterGettingFrameS(void* sink, unsigned frameSize, unsigned numTruncatedBytes,
                                      struct timeval, unsigned durationInMicroseconds)
{
    static_cast<BasicUDPSink*>(sink)->AfterGettingFrame(frameSize, numTruncatedBytes, durationInMicroseconds);
}

void BasicUDPSink::AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes,
                                     unsigned durationInMicroseconds)
{
    if (numTruncatedBytes > 0) {
        Env() << "BasicUDPSink::afterGettingFrame1(): The input frame data was too large for our spcified "
                 "maximum payload size ("
              << m_uMaxPayloadSize << ").  " << numTruncatedBytes
              << " bytes of trailing data was dropped!\n";
    }

    if (m_pGS != nullptr) m_pGS->SendToDests(Env(), m_pGS->TTL(), m_pOutputBuffer, frameSize);

    // The duration is added to the planned time, not to the clock, so late timers do not add up.
    // 980000 plus 40000 microseconds carries into one more second and 20000.
    m_tvNextSendTime.tv_usec += durationInMicroseconds;
    m_tvNextSendTime.tv_sec += m_tvNextSendTime.tv_usec / 1000000;
    m_tvNextSendTime.tv_usec %= 1000000;

    struct timeval now;
    WallClockNow(&now);
    int64_t delay = 0;
    // A planned time already past gives a delay of 0. Planned 10.020000 at 9.990000 gives 1000000
    // + (20000 - 990000) = 30000 microseconds.
    if (m_tvNextSendTime.tv_sec >= now.tv_sec) {
        delay = (int64_t)(m_tvNextSendTime.tv_sec - now.tv_sec) * 1000000 +
                (m_tvNextSendTime.tv_usec - now.tv_usec);
        if (delay < 0) delay = 0;
    }
    // Even a delay of 0 goes through the scheduler, so a source that delivers at once cannot nest
    // reads on the stack.
    m_nPendingTask = Env().Scheduler().AddDelayedTask(delay, ReadNextFrameS, this);
}
