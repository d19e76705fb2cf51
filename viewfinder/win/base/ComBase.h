#ifndef COMBASE_H
#define COMBASE_H

#include <windows.h>
#include <strmif.h>

// The COM plumbing of an in-process server: objects whose identity may be
// aggregated (CUnknown), the class factory templates the server exports,
// and the registration of its classes and filters.

// The object's own IUnknown, apart from the one it may share with an
// outer object. Same layout as IUnknown.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Reference-counted object of the server; any thread.
class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(LPUNKNOWN outer);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    LPUNKNOWN GetOwner() const { return m_owner; }
    // Objects alive in the server, for DllCanUnloadNow.
    static LONG ObjectCount() { return sm_objects; }

private:
    LPUNKNOWN m_owner;
    volatile LONG m_refs;
    static volatile LONG sm_objects;
};

// Hands out an interface pointer with a reference.
HRESULT GetInterface(LPUNKNOWN unknown, void** ppv);

// The IUnknown methods of a class derived from CUnknown and from COM
// interfaces: all go to the owner.
#define DECLARE_IUNKNOWN                                                                        \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override                               \
    {                                                                                           \
        return GetOwner()->QueryInterface(riid, ppv);                                           \
    }                                                                                           \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                     \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

typedef CUnknown* (WINAPI* CreateInstanceFunction)(LPUNKNOWN outer, HRESULT* result);

// One class the server makes, with its filter set-up data when it is a filter.
struct CFactoryTemplate {
    const WCHAR* m_name;
    const CLSID* m_clsid;
    CreateInstanceFunction m_create;
    const REGFILTER2* m_filter; // null: not a filter
};

// Provided by the server: its templates.
extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;
extern HINSTANCE g_hInst;

// Registers (TRUE) or removes (FALSE) every class of the server: the class
// keys with the server's path and threading model "Both", and the filters
// with the filter mapper.
HRESULT AMovieDllRegisterServer2(BOOL registering);

#endif
