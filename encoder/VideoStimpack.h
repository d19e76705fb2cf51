#ifndef VIDEOSTIMPACK_H
#define VIDEOSTIMPACK_H

#include <ctime>

// A temporary boost request of one video encoder (message 2014): recorded
// here, applied by the stream service, to which the camera/video thread
// forwards the message.
// Thread: the camera/video thread.
class CVideoStimpack {
public:
    CVideoStimpack();
    virtual ~CVideoStimpack() {}
    virtual int ApplyDynParams(int, int) { return 0; }

    int BoostVideo(int frameRate, int value2, int value3, int seconds);
    int DeBoostVideo() { return BoostVideo(-1, -1, -1, -1); }

    int GetBoostFrameRate() const { return m_nBoostFrameRate; }
    const struct timespec& GetBoostEnd() const { return m_tsBoostEnd; }

protected:
    int m_nBoostFrameRate;
    int m_nBoostValue2;
    int m_nBoostValue3;
    struct timespec m_tsBoostEnd;   // CLOCK_MONOTONIC; {0, 0} no end time
};

#endif
