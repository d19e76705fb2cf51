// The server's classes and exports: the decoder filter, its about page,
// registration and the configuration sheet.
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>

#include "AboutPage.h"
#include "VideoDecoderFilter.h"
#include "resource.h"

// Each row gives a name, a class ID, the function that makes the object and, for a filter, its
// registration data. The about page is not a filter, so its last field is null.
const CFactoryTemplate g_Templates[] = {
    {L"ZQ IP Camera Video Decoder", &MEDIASUBTYPE_ZQIP, CVideoDecoderFilter::CreateInstance, &g_filterSetup},
    {L"ZQ IP Camera Video DecoderAbout", &CLSID_ViewfinderAbout, CAboutPage::CreateInstance, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

// FALSE leaves each message to the dialog manager's default handling.
INT_PTR CALLBACK NoDialogProc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

} // namespace

STDAPI DllRegisterServer()
{
    return AMovieDllRegisterServer2(TRUE);
}

STDAPI DllUnregisterServer()
{
    return AMovieDllRegisterServer2(FALSE);
}

// Shows the about dialog as a one-page sheet and returns when the user closes it.
extern "C" INT_PTR WINAPI Configure()
{
    InitCommonControls();
    PROPSHEETPAGEW page = {};
    page.dwSize = sizeof(page);
    page.dwFlags = PSP_USETITLE;
    page.hInstance = g_hInst;
    page.pszTemplate = MAKEINTRESOURCEW(IDD_ABOUT);
    page.pfnDlgProc = NoDialogProc;
    page.pszTitle = L"About";
    PROPSHEETHEADERW sheet = {};
    sheet.dwSize = sizeof(sheet);
    // PSH_PROPSHEETPAGE makes the sheet read ppsp as an array of page structures, not as page
    // handles.
    sheet.dwFlags = PSH_PROPSHEETPAGE;
    sheet.hwndParent = GetDesktopWindow();
    sheet.hInstance = g_hInst;
    sheet.pszCaption = L"Video Decoder Configuration";
    sheet.nPages = 1;
    sheet.ppsp = &page;
    return PropertySheetW(&sheet);
}
