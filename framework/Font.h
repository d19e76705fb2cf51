#ifndef FONT_H
#define FONT_H

#include <ft2build.h>
#include FT_FREETYPE_H

// One FreeType library instance and one face of the process-wide font file.
// The overlay renderer derives from it. Each object is used by one thread
// at a time; SetFontS and InitFont take no lock.
class CFont {
public:
    CFont() : m_library(nullptr), m_face(nullptr) {}
    virtual ~CFont() { DoneFont(); }

    // Sets the font file for later loads; null restores the default. The
    // text is not copied: pass a string that lives while it is in use.
    static void SetFontS(const char* path);
    static const char* GetFontPathS() { return sm_cpszFontPath; }

    // Loads the face (index 0, Unicode character map) unless one is loaded:
    // 0, or -1 with nothing kept.
    int InitFont();
    // Releases face and library; harmless when nothing is loaded.
    void DoneFont();

    FT_Library GetLibrary() const { return m_library; }
    FT_Face GetFace() const { return m_face; }

    static const char* const sm_cpszDefaultFontPath;

protected:
    FT_Library m_library;
    FT_Face m_face;

    static const char* sm_cpszFontPath;

private:
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;
};

#endif
