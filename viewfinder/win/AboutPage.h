#ifndef ABOUTPAGE_H
#define ABOUTPAGE_H

#include "base/BasePropertyPage.h"

// The filter's only property page: its name.
class CAboutPage : public CBasePropertyPage {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* result);

private:
    explicit CAboutPage(LPUNKNOWN outer);
};

#endif
