#ifndef FUZZLOOP_H
#define FUZZLOOP_H

// What the fuzz targets of the streaming library share: an event loop whose
// steps never wait, and the cutting of one input into the pieces (writes,
// datagrams) that a target hands over one at a time. Owned by the thread
// that runs the target.

#include "engine/BasicTaskScheduler.h"
#include "engine/BasicUsageEnvironment.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CFuzzLoop {
public:
    CFuzzLoop();
    ~CFuzzLoop();

    UsageEnvironment& Env() { return *m_pEnv; }
    TaskScheduler& Scheduler() { return *m_pScheduler; }
    // Steps that serve what is ready now and run what is due, without
    // waiting for anything.
    void Steps(int count);

private:
    static void NothingS(void*) {}
    BasicTaskScheduler* m_pScheduler;
    UsageEnvironment* m_pEnv;

    CFuzzLoop(const CFuzzLoop&) = delete;
    CFuzzLoop& operator=(const CFuzzLoop&) = delete;
};

// The input cut at every separator byte (the separators dropped).
std::vector<std::string> FuzzPieces(const uint8_t* data, size_t size, uint8_t separator);
// The input as records of binary data: each a big-endian 16-bit length (at
// most maxLength is taken) and that many bytes; the last may be short.
std::vector<std::string> FuzzRecords(const uint8_t* data, size_t size, size_t maxLength);

// A UDP socket on loopback that sends the records of an input to a port.
class CFuzzSender {
public:
    CFuzzSender();
    ~CFuzzSender();
    uint16_t Port() const { return m_uPort; }   // host order
    void SendTo(uint16_t port, const std::string& datagram);

private:
    int m_nFd;
    uint16_t m_uPort;
};

// Reads and drops what the socket holds now.
void FuzzDrain(int sock);

// The port a socket is bound to (host order); 0 when it has none.
uint16_t BoundPort(int sock);

#endif
