/*
 * Serves the DLL's class objects and writes or removes its registration. DllGetClassObject looks
 * up the requested class identifier in g_Templates and wraps the match in a CClassFactory, whose
 * CreateInstance calls the template's create function. AMovieDllRegisterServer2 walks the same
 * table for the registry keys and the filter mapper. The DLL reports that it can unload when both
 * the count of live objects and g_locks are zero. DllMain has to store g_hInst before registration
 * reads the module's path.
 */
#include "ComBase.h"

#include <new>
#include <string>

#include <olectl.h>
#include <uuids.h>

HINSTANCE g_hInst = nullptr;

namespace {

// Counts LockServer calls alone; a live factory is already counted among CUnknown's objects.
volatile LONG g_locks = 0;

// Makes the objects of one template; made with the caller's reference; any thread.
class CClassFactory : public CUnknown, public IClassFactory {
public:
    explicit CClassFactory(const CFactoryTemplate* t) : CUnknown(nullptr), m_template(t) { NonDelegatingAddRef(); }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv && riid == IID_IClassFactory)
            return GetInterface(static_cast<IClassFactory*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // An aggregating outer object may only ask for the inner IUnknown.
        if (outer && riid != IID_IUnknown)
            return E_NOINTERFACE;
        HRESULT hr = S_OK;
        // The create function can report failure in hr and still return an object, so both results
        // are examined.
        CUnknown* object = m_template->m_create(outer, &hr);
        if (!object)
            return E_OUTOFMEMORY;
        if (FAILED(hr)) {
            // CreateInstance has taken no reference yet, so the object is deleted directly.
            delete object;
            return hr;
        }
        // A new object's count is zero. This reference makes it 1; a successful query makes it 2
        // and the release leaves the caller's 1. After a failed query the release goes from 1 to 0
        // and deletes the object.
        object->NonDelegatingAddRef();
        hr = object->NonDelegatingQueryInterface(riid, ppv);
        object->NonDelegatingRelease();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (lock)
            InterlockedIncrement(&g_locks);
        else
            InterlockedDecrement(&g_locks);
        return S_OK;
    }

private:
    const CFactoryTemplate* m_template;
};

std::wstring ClsidKey(const CLSID& clsid)
{
    // A GUID in braces takes 38 characters and the terminator, 39 in all.
    WCHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return std::wstring(L"CLSID\\") + text;
}

LONG SetValue(HKEY key, const WCHAR* name, const std::wstring& value)
{
    // The registry wants the size in bytes with the terminator: L"Both" gives (4 + 1) * 2 = 10.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

HRESULT RegisterClassKey(const CFactoryTemplate& t)
{
    WCHAR path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(g_hInst, path, MAX_PATH);
    // A path that does not fit is cut and the buffer size returned, so n == MAX_PATH is a failure
    // too.
    if (n == 0 || n >= MAX_PATH)
        return E_FAIL;
    HKEY classKey;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, ClsidKey(*t.m_clsid).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &classKey, nullptr) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    HKEY serverKey;
    LONG rc = SetValue(classKey, nullptr, t.m_name);
    if (rc == ERROR_SUCCESS)
        rc = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &serverKey, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = SetValue(serverKey, nullptr, path);
        if (rc == ERROR_SUCCESS)
            rc = SetValue(serverKey, L"ThreadingModel", L"Both");
        RegCloseKey(serverKey);
    }
    RegCloseKey(classKey);
    return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

} // namespace

HRESULT AMovieDllRegisterServer2(BOOL registering)
{
    HRESULT hr = S_OK;
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i)
        if (registering)
            hr = RegisterClassKey(g_Templates[i]);

    // Fails when the thread already has another apartment model, but COM is usable then. The
    // result therefore decides just whether CoUninitialize has to balance it.
    const HRESULT init = CoInitialize(nullptr);
    IFilterMapper2* mapper = nullptr;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                              reinterpret_cast<void**>(&mapper));
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
        const CFactoryTemplate& t = g_Templates[i];
        if (!t.m_filter)
            continue;
        if (registering) {
            hr = mapper->RegisterFilter(*t.m_clsid, t.m_name, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                        t.m_filter);
        } else {
            const HRESULT removed = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *t.m_clsid);
            // A filter that was never registered is no reason to stop.
            if (FAILED(removed) && removed != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
                hr = removed;
        }
    }
    if (mapper)
        mapper->Release();
    if (SUCCEEDED(init))
        CoUninitialize();

    // Runs whatever hr holds, so a failure in the mapper does not leave the class keys behind.
    if (!registering)
        for (int i = 0; i < g_cTemplates; ++i)
            RegDeleteTreeW(HKEY_CLASSES_ROOT, ClsidKey(*g_Templates[i].m_clsid).c_str());
    return hr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_hInst = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (*g_Templates[i].m_clsid == clsid) {
            CClassFactory* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
            if (!factory)
                return E_OUTOFMEMORY;
            *ppv = static_cast<IClassFactory*>(factory);
            return S_OK;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow()
{
    return CUnknown::ObjectCount() == 0 && g_locks == 0 ? S_OK : S_FALSE;
}
