#ifndef ENGINE_BASICUDPSINK_H
#define ENGINE_BASICUDPSINK_H

#include "Groupsock.h"
#include "MediaSink.h"

#include <sys/time.h>

// Raw UDP transport: each frame goes out as one datagram to every
// destination of the groupsock, the frames paced by their durations.
class BasicUDPSink : public MediaSink {
public:
    static BasicUDPSink* createNew(UsageEnvironment& env, Groupsock* gs, unsigned maxPayloadSize = 1450);

protected:
    BasicUDPSink(UsageEnvironment& env, Groupsock* gs, unsigned maxPayloadSize);
    ~BasicUDPSink() override;

    bool PullNextFrame() override;

private:
    void ReadNextFrame();
    static void ReadNextFrameS(void* sink);
    static void AfterGettingFrameS(void* sink, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    void AfterGettingFrame(unsigned frameSize, unsigned numTruncatedBytes, unsigned durationInMicroseconds);

    Groupsock* m_pGS;   // not owned
    unsigned m_uMaxPayloadSize;
    unsigned char* m_pOutputBuffer;
    struct timeval m_tvNextSendTime;   // wall clock
};

#endif
