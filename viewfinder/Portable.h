#ifndef PORTABLE_H
#define PORTABLE_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

// The few operating-system services the filter's core uses, on Windows and
// on the Linux build that tests the core.

// A lock for one object, taken around each of its operations. Init reports
// the set-up's error code (0 = ready); until it succeeded Lock does nothing.
class CCritSec {
public:
    CCritSec();
    ~CCritSec();
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

    int Init();
    void Lock();
    void Unlock();

private:
    bool m_ready;
#if defined(_WIN32)
    CRITICAL_SECTION m_cs;
#else
    pthread_mutex_t m_mutex;
#endif
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    ~CAutoLock() { m_lock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_lock;
};

// The calling thread's last error (SetLastError on Windows).
void SetThreadError(int code);
int GetThreadError();

// Buffers aligned to 16 bytes; null when there is no memory.
uint8_t* AllocAligned(size_t size);
void FreeAligned(uint8_t* buffer);

// Broken-down local time of seconds since 1970 (UTC); 0 or -1.
struct LocalTime {
    unsigned year, month, day, hour, minute, second;
};
int ToLocalTime(int64_t seconds, LocalTime* out);

#endif
