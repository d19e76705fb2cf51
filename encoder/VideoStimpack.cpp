/*
 * Stores a boost's values and its monotonic end time before calling the virtual ApplyDynParams, so
 * an override sees them; under one second means no end time.
 */
#include "VideoStimpack.h"
#include "MonoClock.h"

CVideoStimpack::CVideoStimpack() : m_nBoostFrameRate(-1), m_nBoostValue2(-1), m_nBoostValue3(-1), m_tsBoostEnd{0, 0}
{
}

int CVideoStimpack::BoostVideo(int frameRate, int value2, int value3, int seconds)
{
    if (seconds >= 1) {
        CMonoClock::Now(&m_tsBoostEnd);
        m_tsBoostEnd.tv_sec += seconds;
    } else {
        m_tsBoostEnd = {0, 0};
    }
    m_nBoostFrameRate = frameRate;
    m_nBoostValue2 = value2;
    m_nBoostValue3 = value3;
    return ApplyDynParams(0, 0);
}
