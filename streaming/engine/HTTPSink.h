#ifndef ENGINE_HTTPSINK_H
#define ENGINE_HTTPSINK_H

#include "MediaSink.h"
#include "NetAddress.h"

#include <sys/types.h>
#include <vector>

// Serves the frames of its source to one HTTP client as an endless body.
// Frames read while no client is connected are dropped. The client's socket
// never makes the loop wait: a frame the client has no room for is dropped
// whole, and the rest of one it took in part goes out before the next, so the
// body stays intact. A client that cannot be sent to is let go with one line
// naming it and why; one that reads too slowly is named once.
// Thread: the event loop.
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
    // Sends what is pending, then the bytes (kept in part as pending when
    // the socket takes only part). False when the client failed and was let go.
    bool Send(const unsigned char* bytes, unsigned size);
    // As much as the socket takes now: the count, or -1 (errno says why).
    ssize_t Write(const unsigned char* bytes, size_t size);
    bool Failed(int error);

    int m_nListenSock;
    int m_nClientSock;   // -1 until a client is accepted
    SocketAddress m_clientAddress;
    bool m_fSlowNoted;   // the client was named for reading too slowly
    NetPort m_port;
    std::vector<unsigned char> m_pending;   // the unsent rest of the last frame
    unsigned char m_frame[FRAME_BUFFER_SIZE];
};

#endif
