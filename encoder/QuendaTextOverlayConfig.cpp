/*
 * Holds the starting overlay settings and turns raw request payloads into records. The fixed
 * fields are copied out, while a text stays where it is and is only pointed to, so the payload
 * must outlive the record made from it.
 */
#include "QuendaTextOverlayConfig.h"

#include <cstring>

int CQuendaTextOverlayConfig::sm_nDefaultFontSize = 3;

CQuendaTextOverlayConfig::CQuendaTextOverlayConfig()
    : m_nTextMode(0), m_nEnableDateTime(0), m_nEnableUserTitle(0), m_nEnableUserString1(0),
      m_nEnableUserString2(0), m_nUserTextFontColor(DEFAULT_FONT_COLOR), m_nUserTextFontSize(sm_nDefaultFontSize),
      m_aUserStringPos1{0, 0}, m_aUserStringPos2{0, 0}
{
}

namespace {

// The text from offset at to the end of the payload, when a NUL ends it there.
const char* TextAt(const uint8_t* payload, size_t len, size_t at)
{
    // The length test comes first, so that len - at cannot wrap. With the 16-byte head, 16 bytes
    // are refused, and 17 pass only when the last one is NUL, as an empty text.
    if (!payload || len <= at || !memchr(payload + at, '\0', len - at)) return nullptr;
    return reinterpret_cast<const char*>(payload + at);
}

} // namespace

int CQuendaTextOverlayConfig::ParseOSDString(const uint8_t* payload, size_t len, OSDString* out)
{
    const char* text = TextAt(payload, len, sizeof(OSDStringHead));
    if (!text || !out) return -1;
    // Copied, not cast, because the payload need not be aligned for an int32_t.
    memcpy(&out->head, payload, sizeof(out->head));
    out->text = text;
    return 0;
}

int CQuendaTextOverlayConfig::ParseOSDText(const uint8_t* payload, size_t len, OSDText* out)
{
    const char* text = TextAt(payload, len, sizeof(int32_t));
    if (!text || !out) return -1;
    memcpy(&out->action, payload, sizeof(out->action));
    out->text = text;
    return 0;
}

int CQuendaTextOverlayConfig::ParseOSDTextConfig(const uint8_t* payload, size_t len, OSDTextConfig* out)
{
    if (!payload || !out || len < sizeof(*out)) return -1;
    memcpy(out, payload, sizeof(*out));
    return 0;
}
