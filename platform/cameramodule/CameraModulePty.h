#ifndef CAMERAMODULEPTY_H
#define CAMERAMODULEPTY_H

#include "CameraModule.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The camera module on a pseudo-terminal: the slave side stands for the
// module's serial line (a symbolic link such as <root>/dev/ttyAMA1 names
// it), the master side is read and answered by a thread of this object.
// Replies may be delayed; bytes may be sent unasked. Other threads reach
// the module only through With() under the object's lock.
class CCameraModulePty {
public:
    CCameraModulePty();
    ~CCameraModulePty();

    // Opens the pseudo-terminal, links linkPath to its slave and starts
    // answering. 0, or -1.
    int Start(const std::string& linkPath);
    void Stop();

    // Runs f(module) under the lock.
    template <class F>
    auto With(F f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_module);
    }
    // Waits until the module has seen at least n sound frames; false after timeoutMs.
    bool WaitFrames(size_t n, int timeoutMs);
    std::vector<std::vector<uint8_t>> Frames();
    // When each frame of Frames() was read, on the monotonic clock in ms.
    std::vector<long long> FrameTimesMs();
    // Bytes the module sends without being asked.
    void Inject(const std::vector<uint8_t>& bytes);
    // Waits until the line holds bytes for its reader (the module keeps the
    // slave open, so it sees the reader's queue); false after timeoutMs.
    bool WaitReadable(int timeoutMs);
    // Prints each frame received and each reply on standard output.
    void SetVerbose(bool on) { m_fVerbose = on; }
    const std::string& SlaveName() const { return m_strSlave; }

private:
    struct Pending {
        long long dueMs;
        std::vector<uint8_t> bytes;
    };

    void Run();
    void Wake();

    CCameraModule m_module;
    std::mutex m_mutex;
    std::condition_variable m_cvFrames;
    std::vector<Pending> m_vPending;
    std::vector<long long> m_vFrameTimesMs;
    std::thread m_thread;
    int m_nMaster;
    int m_nSlave;
    int m_anWake[2];
    bool m_fStop;
    bool m_fVerbose;
    std::string m_strSlave;
    std::string m_strLink;
};

#endif
