#ifndef SOURCETESTUTIL_H
#define SOURCETESTUTIL_H

// The camera's frame sources under test: a file-backed codec window,
// sub-streams fed with frames placed in it, and a reader that takes one
// delivery at a time from a source on the test's event loop.

#include "FrameDescriptor.h"
#include "RtspTestServer.h"
#include "SubStream.h"

#include <cstdint>
#include <string>
#include <sys/time.h>
#include <vector>

typedef std::vector<uint8_t> CFrameBytes;

struct CDelivery {
    CFrameBytes bytes;
    unsigned truncated = 0;
    struct timeval pts = {0, 0};
    unsigned duration = 0;
};

// Reads from a source one delivery at a time, running the loop meanwhile.
class CSourceReader {
public:
    CSourceReader(CTestLoop& loop, FramedSource* source, unsigned maxSize = 1 << 20);
    // The next delivery; false when none came within capMs or the source closed.
    bool Read(CDelivery* out, int capMs = 2000);
    bool Closed() const { return m_fClosed; }

private:
    static void AfterS(void* self, unsigned frameSize, unsigned truncated, struct timeval pts, unsigned duration);
    static void ClosedS(void* self);

    CTestLoop& m_loop;
    FramedSource* m_pSource;
    std::vector<uint8_t> m_vBuffer;
    bool m_fPending = false;
    bool m_fGot = false;
    bool m_fClosed = false;
    CDelivery m_last;
};

// Places frames in the window (each in a slot of its own) and makes their
// descriptors as the frame notices would.
class CFrameFeeder {
public:
    CFrameFeeder();
    // A video or JPEG frame.
    FrameDescriptor Video(const CFrameBytes& frame, bool key, int codec = 1);
    // An audio group of parts of partBytes each.
    FrameDescriptor Audio(int parts, uint32_t partBytes = 160);
    uint8_t* Window() const { return m_pWindow; }

private:
    uint32_t Place(const uint8_t* data, uint32_t length);
    uint8_t* m_pWindow;
    int m_nSequence = 0;
    uint32_t m_uSlot = 0;
};

// An encoded frame as the encoder hands it over: H.264 access units with
// four-byte start codes, or whole JPEG pictures with their header length.
struct CCameraFrame {
    CFrameBytes bytes;
    bool key = false;
    uint16_t jpegHeaderLength = 0;
    uint8_t q = 0, width8 = 0, height8 = 0;
};
enum { JPEG_FIXTURE_Q = 85 };

// A test pattern as H.264 (Baseline, one key frame a second; ffmpeg) or as
// 4:2:2 Motion JPEG with the standard tables (GStreamer), made in dir;
// empty when the program is missing or fails.
std::vector<CCameraFrame> H264Fixture(const std::string& dir, int width, int height, int fps, int seconds);
std::vector<CCameraFrame> MjpegFixture(const std::string& dir, int width, int height, int fps, int seconds);
// Raw G.711 µ-law of a tone, 8000 samples a second.
CFrameBytes MulawFixture(const std::string& dir, int seconds);

// ffmpeg playing a stream's video over RTSP/TCP, as a viewer does: each
// picture it decodes is a line of its output file.
class CCountingPlayer {
public:
    CCountingPlayer(const std::string& url, const std::string& outputPath);
    // Pictures decoded so far.
    int Frames() const;
    // Waits until it has decoded count pictures in all (true), ended, or capMs passed.
    bool WaitFrames(int count, int capMs);
    // Waits up to capMs for it to end; whether it did.
    bool WaitEnd(int capMs);
    bool Ended() { return m_peer.Ended(); }
    std::string Output() const { return m_peer.Output(); }

private:
    CPeerProcess m_peer;
};

// The stream settings the server and player tests name, over the default
// configuration: encoders 0 and 1 under aliases that differ from their
// fixed names ("stream1", "stream2"), and encoder 0's multicast group and
// ports (239.1.1.1, 5000/5002/5004), multicast still off.
extern const char kTestStreamSql[];

#endif
