#ifndef ENGINE_HTTPSINK_H
#define ENGINE_HTTPSINK_H

#include "MediaSink.h"
#include "NetAddress.h"

// Serves the frames of its source to one HTTP client as an endless body.
// Frames read while no client is connected are dropped.
class HTTPSink : public MediaSink {
public:
    enum { FRAME_BUFFER_SIZE = 10000 };

    // Listens on the port (0: one the system picks) and appends " <port>" to
    // the result message; null on failure.
    static HTTPSink* createNew(UsageEnvironment& env, NetPort port);

    NetPort Port() const { return m_port; }

protected:
    HTTPSink(UsageEnvironment& env, int listenSock, NetPort port);
    ~HTTPSink() override;

    // Whether a frame is worth sending; every frame by default.
    virtual bool IsUsableFrame(const unsigned char* frame, unsigned frameSize);
    bool PullNextFrame() override;

private:
    static void AfterGettingFrameS(void* sink, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    static void SourceClosedS(void* sink);
    void CloseClient();

    int m_nListenSock;
    int m_nClientSock;   // -1 until a client is accepted
    NetPort m_port;
    unsigned char m_frame[FRAME_BUFFER_SIZE];
};

#endif
