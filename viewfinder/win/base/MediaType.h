#ifndef MEDIATYPE_H
#define MEDIATYPE_H

#include <windows.h>
#include <strmif.h>

// Copies and frees media types and their format blocks (task memory).
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
void FreeMediaType(AM_MEDIA_TYPE* type);
void DeleteMediaType(AM_MEDIA_TYPE* type);
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);

// A media type that owns its format block.
class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    CMediaType(const CMediaType& other);
    ~CMediaType();
    CMediaType& operator=(const AM_MEDIA_TYPE& other);
    CMediaType& operator=(const CMediaType& other) { return *this = static_cast<const AM_MEDIA_TYPE&>(other); }

    // A zeroed format block of the size; null when there is no memory.
    BYTE* AllocFormat(ULONG size);
    void Clear();
};

#endif
