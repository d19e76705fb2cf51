#ifndef QUENDATEXTOVERLAYCONFIG_H
#define QUENDATEXTOVERLAYCONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>

// The fixed heads of the overlay requests at +8 of message 1 (sections
// 5005, 5006, 5007), as the web front end sends them; texts follow the head.
struct OSDStringHead {
    int32_t item;        // 1 date/time, 2 user string, 3 title
    int32_t value;
    int32_t number;      // user string 1 or 2
    int32_t position;    // column << 8 | row
};
static_assert(sizeof(OSDStringHead) == 16, "OSDString head");
struct OSDTextConfig {
    uint32_t mask;       // bit 0 colour, bit 1 font size, bit 2 text mode
    int32_t colour;
    int32_t size;
    int32_t mode;
};
static_assert(sizeof(OSDTextConfig) == 16 && offsetof(OSDTextConfig, mode) == 12, "OSDTextConfig layout");

// A request checked against the datagram that carried it: its text points
// into the datagram and ends there with a NUL.
struct OSDString {
    OSDStringHead head;
    const char* text;
};
struct OSDText {
    int32_t action;      // 0 show the text, else leave text mode
    const char* text;
};

// The text-overlay settings: what the camera/video thread wants drawn, and
// (in the codec manager) what was last applied to the encoders.
// Thread: guarded by the camera/video thread's overlay mutex.
class CQuendaTextOverlayConfig {
public:
    enum { DEFAULT_FONT_COLOR = 0xB9B9B9, FONT_SIZES = 6 };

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
    std::string m_strUserTitle;           // without the blank that form 5 draws after it
    std::string m_strUserString1;
    std::string m_strUserString2;
    std::string m_strUserText;

    // The service's default overlay font size index (2 or 3).
    static int sm_nDefaultFontSize;

    static bool ValidFontSize(int size) { return size >= 0 && size < FONT_SIZES; }
    // Parsers of the request records (bytes in, record out): 0, or -1 when
    // the payload is too short or its text has no NUL within it.
    static int ParseOSDString(const uint8_t* payload, size_t len, OSDString* out);
    static int ParseOSDText(const uint8_t* payload, size_t len, OSDText* out);
    static int ParseOSDTextConfig(const uint8_t* payload, size_t len, OSDTextConfig* out);
};

#endif
