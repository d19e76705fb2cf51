/*
 * Shows a dialog resource as a COM property page with nothing to edit. The frame sets a site, asks
 * for title and size, then calls Activate, which creates the dialog as a child window, places it
 * and shows it. Show and Move work only between Activate and Deactivate, while the window exists.
 */
#include "BasePropertyPage.h"

#include <cstring>

CBasePropertyPage::CBasePropertyPage(const WCHAR*, LPUNKNOWN outer, int dialogId, int titleId)
    : CUnknown(outer), m_site(nullptr), m_window(nullptr), m_dialogId(dialogId), m_titleId(titleId)
{
}

CBasePropertyPage::~CBasePropertyPage()
{
    // Covers a page that is released without Deactivate.
    if (m_window)
        DestroyWindow(m_window);
    if (m_site)
        m_site->Release();
}

STDMETHODIMP CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IPropertyPage)
        return GetInterface(static_cast<IPropertyPage*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// TRUE for WM_INITDIALOG lets the system set the first focus; FALSE for the rest leaves them to
// default handling.
INT_PTR CALLBACK CBasePropertyPage::DialogProcS(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_INITDIALOG;
}

STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite* site)
{
    // Counting the new site first allows the same one to be set again; null detaches the page.
    if (site)
        site->AddRef();
    if (m_site)
        m_site->Release();
    m_site = site;
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND parent, LPCRECT rect, BOOL)
{
    if (!rect)
        return E_POINTER;
    if (m_window)
        return E_UNEXPECTED;
    m_window = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(m_dialogId), parent, DialogProcS, 0);
    if (!m_window)
        return E_OUTOFMEMORY;
    Move(rect);
    return Show(SW_SHOWNORMAL);
}

STDMETHODIMP CBasePropertyPage::Deactivate()
{
    if (!m_window)
        return E_UNEXPECTED;
    DestroyWindow(m_window);
    m_window = nullptr;
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* info)
{
    if (!info)
        return E_POINTER;
    std::memset(info, 0, sizeof(*info));
    info->cb = sizeof(*info);
    WCHAR title[64];
    const int n = LoadStringW(g_hInst, m_titleId, title, 64);
    // The caller frees the title with CoTaskMemFree. LoadStringW returns the length without the
    // terminator, so a title of five characters takes (5 + 1) * 2 = 12 bytes. A missing string
    // gives 0 and so an empty title.
    info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
    if (!info->pszTitle)
        return E_OUTOFMEMORY;
    std::memcpy(info->pszTitle, title, n * sizeof(WCHAR));
    info->pszTitle[n] = 0;
    // The page's size in pixels is that of its dialog made once, unseen.
    HWND probe = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(m_dialogId), GetDesktopWindow(), DialogProcS, 0);
    // If the dialog cannot be made, the size stays zero and the call still succeeds.
    if (probe) {
        RECT r;
        GetWindowRect(probe, &r);
        info->size.cx = r.right - r.left;
        info->size.cy = r.bottom - r.top;
        DestroyWindow(probe);
    }
    return S_OK;
}

// The objects are not kept, as the page reads nothing from them.
STDMETHODIMP CBasePropertyPage::SetObjects(ULONG, IUnknown**)
{
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Show(UINT command)
{
    if (!m_window)
        return E_UNEXPECTED;
    ShowWindow(m_window, command);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT rect)
{
    if (!rect)
        return E_POINTER;
    if (!m_window)
        return E_UNEXPECTED;
    // MoveWindow wants a width and a height, not edges: left 10 and right 210 give 200.
    MoveWindow(m_window, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
}

// S_FALSE means unchanged, so the frame has nothing to apply.
STDMETHODIMP CBasePropertyPage::IsPageDirty()
{
    return S_FALSE;
}

STDMETHODIMP CBasePropertyPage::Apply()
{
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Help(LPCOLESTR)
{
    return E_NOTIMPL;
}

// S_FALSE tells the frame that the page did not use the key.
STDMETHODIMP CBasePropertyPage::TranslateAccelerator(MSG*)
{
    return S_FALSE;
}
