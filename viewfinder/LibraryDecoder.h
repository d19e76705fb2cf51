#ifndef LIBRARYDECODER_H
#define LIBRARYDECODER_H

#include "Portable.h"

// What both decoder wrappers share: the decoder library's handle, made and
// deleted under the wrapper's lock, whose set-up error makes Create fail.
// Derived classes call Delete in their destructors.
class CLibraryDecoder {
public:
    typedef void* (*CreateFunction)();
    typedef void (*DeleteFunction)(void*);

    CLibraryDecoder(const CLibraryDecoder&) = delete;
    CLibraryDecoder& operator=(const CLibraryDecoder&) = delete;

    // 1, or 0 with the thread error set to the lock's set-up code or to
    // "not enough memory".
    int Create();
    void Delete();

protected:
    CLibraryDecoder(CreateFunction create, DeleteFunction destroy);
    virtual ~CLibraryDecoder() = default;

    // Called under the lock right after the library made a decoder.
    virtual void Created() {}
    // Back to the state of construction (no handle).
    virtual void Reset() = 0;

    int m_lockError;
    CCritSec m_lock;
    void* m_handle;

private:
    CreateFunction m_create;
    DeleteFunction m_delete;
};

#endif
