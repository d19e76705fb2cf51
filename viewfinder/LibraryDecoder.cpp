/*
 * Keeps a decoder library's handle behind a pair of create and delete functions, and remembers
 * whether the lock could be set up, so that Create reports the error and Delete stays off the
 * lock.
 */
#include "LibraryDecoder.h"

namespace {

#if defined(_WIN32)
const int kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
#else
const int kNoMemory = 8;
#endif

} // namespace

CLibraryDecoder::CLibraryDecoder(CreateFunction create, DeleteFunction destroy)
    : m_handle(nullptr), m_create(create), m_delete(destroy)
{
    m_lockError = m_lock.Init();
}

int CLibraryDecoder::Create()
{
    if (m_lockError) {
        SetThreadError(m_lockError);
        return 0;
    }
    CAutoLock lock(&m_lock);
    // A second call keeps the existing handle and does not run Created again.
    if (!m_handle) {
        m_handle = m_create();
        if (!m_handle) {
            SetThreadError(kNoMemory);
            return 0;
        }
        Created();
    }
    SetThreadError(0);
    return 1;
}

void CLibraryDecoder::Delete()
{
    if (m_lockError)
        return;
    CAutoLock lock(&m_lock);
    if (m_handle)
        m_delete(m_handle);
    Reset();
}
