/*
 * Implements the lock, the thread's error code, aligned buffers and local time once for Windows
 * and once for POSIX threads. A CCritSec must have passed Init before it excludes anyone: Lock,
 * Unlock and the destructor all test m_ready, so an object whose set-up failed can still be used
 * and destroyed, but without locking.
 */
#include "Portable.h"

#include <cstdlib>
#include <ctime>

CCritSec::CCritSec() : m_ready(false)
{
}

#if defined(_WIN32)

int CCritSec::Init()
{
    // A second call must not initialise a lock that may already be held.
    if (m_ready)
        return 0;
    if (!InitializeCriticalSectionAndSpinCount(&m_cs, 0))
        return static_cast<int>(GetLastError());
    m_ready = true;
    return 0;
}

CCritSec::~CCritSec()
{
    if (m_ready)
        DeleteCriticalSection(&m_cs);
}

void CCritSec::Lock()
{
    if (m_ready)
        EnterCriticalSection(&m_cs);
}

void CCritSec::Unlock()
{
    if (m_ready)
        LeaveCriticalSection(&m_cs);
}

void SetThreadError(int code)
{
    SetLastError(static_cast<DWORD>(code));
}

int GetThreadError()
{
    return static_cast<int>(GetLastError());
}

uint8_t* AllocAligned(size_t size)
{
    return static_cast<uint8_t*>(_aligned_malloc(size, 16));
}

void FreeAligned(uint8_t* buffer)
{
    _aligned_free(buffer);
}

int ToLocalTime(int64_t seconds, LocalTime* out)
{
    const __time64_t t = seconds;
    struct tm tm;
    if (_localtime64_s(&tm, &t) != 0)
        return -1;
    *out = {static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
            static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
            static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)};
    return 0;
}

#else

namespace {
// One value per thread, matching the way SetLastError behaves on Windows.
thread_local int t_lastError = 0;
}

int CCritSec::Init()
{
    if (m_ready)
        return 0;
    // Default attributes: a thread must not lock this mutex again while holding it, although a
    // Windows critical section would allow that.
    const int rc = pthread_mutex_init(&m_mutex, nullptr);
    m_ready = rc == 0;
    return rc;
}

CCritSec::~CCritSec()
{
    if (m_ready)
        pthread_mutex_destroy(&m_mutex);
}

void CCritSec::Lock()
{
    if (m_ready)
        pthread_mutex_lock(&m_mutex);
}

void CCritSec::Unlock()
{
    if (m_ready)
        pthread_mutex_unlock(&m_mutex);
}

void SetThreadError(int code)
{
    t_lastError = code;
}

int GetThreadError()
{
    return t_lastError;
}

uint8_t* AllocAligned(size_t size)
{
    // aligned_alloc wants a size that is a multiple of the alignment, so 20 becomes 32.
    return static_cast<uint8_t*>(std::aligned_alloc(16, (size + 15) & ~static_cast<size_t>(15)));
}

void FreeAligned(uint8_t* buffer)
{
    // Each FreeAligned matches only its own platform's AllocAligned; _aligned_malloc memory cannot
    // go to free.
    std::free(buffer);
}

int ToLocalTime(int64_t seconds, LocalTime* out)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return -1;
    *out = {static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
            static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
            static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)};
    return 0;
}

#endif
