/*
 * Copies, frees and owns AM_MEDIA_TYPE structures whose format block lives in COM task memory.
 * CopyMediaType and FreeMediaType do the work both for the free functions and for CMediaType,
 * which frees its contents on destruction. CopyMediaType overwrites its target without freeing it,
 * so old contents have to be freed first.
 */
#include "MediaType.h"

#include <cstring>

HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source)
{
    *target = *source;
    // A size without a pointer, or a pointer without a size, is copied as no format block.
    if (source->cbFormat && source->pbFormat) {
        target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (!target->pbFormat) {
            target->cbFormat = 0;
            return E_OUTOFMEMORY;
        }
        std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
    } else {
        target->pbFormat = nullptr;
        target->cbFormat = 0;
    }
    if (target->pUnk)
        target->pUnk->AddRef();
    return S_OK;
}

void FreeMediaType(AM_MEDIA_TYPE* type)
{
    CoTaskMemFree(type->pbFormat);
    type->pbFormat = nullptr;
    type->cbFormat = 0;
    if (type->pUnk) {
        type->pUnk->Release();
        type->pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* type)
{
    if (type) {
        FreeMediaType(type);
        CoTaskMemFree(type);
    }
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source)
{
    AM_MEDIA_TYPE* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type && FAILED(CopyMediaType(type, source))) {
        CoTaskMemFree(type);
        type = nullptr;
    }
    return type;
}

CMediaType::CMediaType()
{
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
}

// Zeroes the structure first, because the assignment frees the old contents.
CMediaType::CMediaType(const CMediaType& other) : CMediaType()
{
    *this = other;
}

CMediaType::~CMediaType()
{
    FreeMediaType(this);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& other)
{
    // Self-assignment would free the block about to be copied.
    if (&other != this) {
        FreeMediaType(this);
        if (FAILED(CopyMediaType(this, &other)))
            Clear();
    }
    return *this;
}

BYTE* CMediaType::AllocFormat(ULONG size)
{
    // Pointers from an earlier call are dead after this.
    CoTaskMemFree(pbFormat);
    pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(size));
    cbFormat = pbFormat ? size : 0;
    if (pbFormat)
        std::memset(pbFormat, 0, size);
    return pbFormat;
}

void CMediaType::Clear()
{
    FreeMediaType(this);
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
}
