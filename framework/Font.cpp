/*
 * Loads one FreeType face from the process-wide path; a step that fails unwinds through DoneFont,
 * so InitFont can be tried again.
 */
#include "Font.h"
#include "SysPath.h"

const char* const CFont::sm_cpszDefaultFontPath = "Cabin-Bold-TTF.ttf";
const char* CFont::sm_cpszFontPath = CFont::sm_cpszDefaultFontPath;

void CFont::SetFontS(const char* path)
{
    sm_cpszFontPath = path ? path : sm_cpszDefaultFontPath;
}

int CFont::InitFont()
{
    // A path set while a face is loaded takes effect only after DoneFont.
    if (m_face) return 0;
    if (FT_Init_FreeType(&m_library) != 0) {
        m_library = nullptr;
        DoneFont();
        return -1;
    }
    if (FT_New_Face(m_library, CSysPath(sm_cpszFontPath), 0, &m_face) != 0) {
        m_face = nullptr;
        DoneFont();
        return -1;
    }
    if (FT_Select_Charmap(m_face, FT_ENCODING_UNICODE) != 0) {
        DoneFont();
        return -1;
    }
    return 0;
}

void CFont::DoneFont()
{
    // Face first: FT_Done_FreeType also destroys the library's faces.
    if (m_face) FT_Done_Face(m_face);
    m_face = nullptr;
    if (m_library) FT_Done_FreeType(m_library);
    m_library = nullptr;
}
