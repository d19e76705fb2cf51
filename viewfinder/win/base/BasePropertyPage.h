/*
 * Declares a COM object that can be aggregated and implements IPropertyPage over one dialog
 * resource. IUnknown calls made through the interface go to the owner by way of DECLARE_IUNKNOWN,
 * while NonDelegatingQueryInterface answers for the object itself. The dialog and its title are
 * kept as resource numbers, beside the site and the window.
 */
#ifndef BASEPROPERTYPAGE_H
#define BASEPROPERTYPAGE_H

#include <windows.h>
#include <ocidl.h>

#include "ComBase.h"

// A property page built from a dialog resource with a title string; runs
// on the thread of the property frame that shows it.
class CBasePropertyPage : public CUnknown, public IPropertyPage {
public:
    CBasePropertyPage(const WCHAR* name, LPUNKNOWN outer, int dialogId, int titleId);
    ~CBasePropertyPage() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
    STDMETHODIMP Show(UINT command) override;
    STDMETHODIMP Move(LPCRECT rect) override;
    STDMETHODIMP IsPageDirty() override;
    STDMETHODIMP Apply() override;
    STDMETHODIMP Help(LPCOLESTR helpDir) override;
    STDMETHODIMP TranslateAccelerator(MSG* msg) override;

private:
    // Static because Windows calls a dialog procedure without an object pointer.
    static INT_PTR CALLBACK DialogProcS(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    IPropertyPageSite* m_site;
    HWND m_window;
    int m_dialogId;
    int m_titleId;
};

#endif
