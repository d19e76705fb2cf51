#include "QuendaOSD.h"
#include "QuendaTextOverlayConfig.h"

int CQuendaTextOverlayConfig::sm_nDefaultFontSize = 2;

CQuendaTextOverlayConfig::CQuendaTextOverlayConfig()
    : m_nTextMode(0), m_nEnableDateTime(0), m_nEnableUserTitle(0), m_nEnableUserString1(0),
      m_nEnableUserString2(0), m_nUserTextFontColor(DEFAULT_FONT_COLOR), m_nUserTextFontSize(sm_nDefaultFontSize),
      m_aUserStringPos1{0, 0}, m_aUserStringPos2{0, 0}
{
}

int CQuendaOSD::SetTextFontSize(int)
{
    return 0;
}

int CQuendaOSD::SetTextFontColor(int)
{
    return 0;
}

int CQuendaOSD::SetTextFontColor(unsigned char, unsigned char, unsigned char, unsigned char)
{
    return 0;
}

int CQuendaOSD::SetUserTitle(const char*)
{
    return 0;
}

int CQuendaOSD::SetString(int, int, int, const char*, int)
{
    return 0;
}

int CQuendaOSD::SetText(const char*)
{
    return 0;
}

int CQuendaOSD::SetDateTime(time_t*, int)
{
    return 0;
}

void CQuendaOSD::SetQuendaOSDAreaS(int, int captureMode)
{
    // 16:9 captures use the larger default size.
    CQuendaTextOverlayConfig::sm_nDefaultFontSize = captureMode == 2 ? 3 : 2;
}

int CQuendaOSD::AlignedTitleColumnS(int, int, int)
{
    return -1;
}
