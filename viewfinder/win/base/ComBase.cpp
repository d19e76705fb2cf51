/*
 * Counts references and answers identity queries for CUnknown, the base of the server's objects.
 * Without an outer object the owner is the object's own non-delegating part seen as an IUnknown,
 * which works because the two have the same method layout. The count starts at zero, so a creator
 * must add the first reference.
 */
#include "ComBase.h"

volatile LONG CUnknown::sm_objects = 0;

CUnknown::CUnknown(LPUNKNOWN outer) : m_refs(0)
{
    m_owner = outer ? outer : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this));
    InterlockedIncrement(&sm_objects);
}

CUnknown::~CUnknown()
{
    InterlockedDecrement(&sm_objects);
}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown)
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    return InterlockedIncrement(&m_refs);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) {
        // Guards against a release from the destructor's own calls.
        m_refs = 1;
        delete this;
        return 0;
    }
    return refs;
}

HRESULT GetInterface(LPUNKNOWN unknown, void** ppv)
{
    *ppv = unknown;
    unknown->AddRef();
    return S_OK;
}
