#ifndef QUENDATEXTOVERLAYCONFIG_H
#define QUENDATEXTOVERLAYCONFIG_H

#include <string>

// The text-overlay settings: what the camera/video thread wants drawn, and
// (in the codec manager) what was last applied to the encoders.
// Thread: guarded by the camera/video thread's overlay mutex.
class CQuendaTextOverlayConfig {
public:
    enum { DEFAULT_FONT_COLOR = 0xB9B9B9 };

    CQuendaTextOverlayConfig();
    virtual ~CQuendaTextOverlayConfig() {}

    int m_nTextMode;
    int m_nEnableDateTime;
    int m_nEnableUserTitle;
    int m_nEnableUserString1;
    int m_nEnableUserString2;
    int m_nUserTextFontColor;
    int m_nUserTextFontSize;
    unsigned char m_aUserStringPos1[2];   // column, row
    unsigned char m_aUserStringPos2[2];
    std::string m_strUserTitle;
    std::string m_strUserString1;
    std::string m_strUserString2;
    std::string m_strUserText;

    // The service's default overlay font size index (2 or 3).
    static int sm_nDefaultFontSize;
};

#endif
