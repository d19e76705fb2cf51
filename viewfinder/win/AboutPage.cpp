/*
 * Builds the About property page from its dialog and title resources, reporting failed allocation
 * through the result code.
 */
#include "AboutPage.h"

#include <new>

#include "resource.h"

CUnknown* WINAPI CAboutPage::CreateInstance(LPUNKNOWN outer, HRESULT* result)
{
    CAboutPage* page = new (std::nothrow) CAboutPage(outer);
    *result = page ? S_OK : E_OUTOFMEMORY;
    return page;
}

CAboutPage::CAboutPage(LPUNKNOWN outer) : CBasePropertyPage(L"About", outer, IDD_ABOUT, IDS_ABOUT_TITLE)
{
}
