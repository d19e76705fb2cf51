/*
 * Tests CFont, which loads a FreeType face from a font path that is static and so shared by its
 * objects. A test sets the path with SetFontS, loads with InitFont, and uses GetFace and
 * GetLibrary until DoneFont. The fixture reads a real font once per test and the tests write it
 * into the test root under the name they need. TearDown restores the default path, so that no test
 * inherits the path of another.
 */
#include "Font.h"
#include "TestRoot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// A real TrueType font from the Debian package fonts-dejavu-core.
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Reads in binary so that no byte is changed. A missing file gives an empty string, which SetUp
// turns into a clear failure.
std::string ReadAll(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class FontHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_font = ReadAll(kDejaVu);
        ASSERT_FALSE(m_font.empty()) << kDejaVu << " is missing (fonts-dejavu-core)";
    }
    void TearDown() override { CFont::SetFontS(nullptr); }

    CTestRoot m_root;
    std::string m_font;
};

} // namespace

TEST_F(FontHolder, RendersAGlyphFromTheUploadedFont)
{
    m_root.WriteFile("/data/AddOns/1/ZQDisplay.ttf", m_font);
    CFont::SetFontS("/data/AddOns/1/ZQDisplay.ttf");
    CFont font;
    EXPECT_EQ(font.GetFace(), nullptr);
    ASSERT_EQ(font.InitFont(), 0);
    FT_Face face = font.GetFace();
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->charmap->encoding, FT_ENCODING_UNICODE);
    EXPECT_STREQ(face->family_name, "DejaVu Sans");

    // FreeType takes sizes in 1/64 point, and at 72 dpi a point is a pixel, so this asks for 32
    // pixels. The width of 0 means the same as the height.
    ASSERT_EQ(FT_Set_Char_Size(face, 0, 32 * 64, 72, 72), 0);
    ASSERT_EQ(FT_Load_Char(face, 0x00C5, FT_LOAD_RENDER), 0);   // Å, beyond ASCII
    const FT_Bitmap& bm = face->glyph->bitmap;
    EXPECT_GT(bm.width, 10u);
    EXPECT_GT(bm.rows, 20u);
    int inked = 0, full = 0;
    for (unsigned r = 0; r < bm.rows; ++r) {
        for (unsigned c = 0; c < bm.width; ++c) {
            // Rows lie pitch bytes apart, which can be more than the width. Each byte is a
            // coverage from 0 to 255, so soft edges count as inked but not as full.
            unsigned char v = bm.buffer[r * bm.pitch + c];
            inked += v > 0;
            full += v == 255;
        }
    }
    EXPECT_GT(inked, 50);
    EXPECT_GT(full, 10);
    // Some pixels must stay empty; otherwise a solid block would pass as a glyph.
    EXPECT_LT(inked, (int)(bm.width * bm.rows));
}

TEST_F(FontHolder, LoadsOnceUntilDone)
{
    m_root.WriteFile("/fonts/a.ttf", m_font);
    CFont::SetFontS("/fonts/a.ttf");
    CFont font;
    ASSERT_EQ(font.InitFont(), 0);
    FT_Face first = font.GetFace();
    FT_Library lib = font.GetLibrary();
    // A later path change does not reload a loaded face.
    CFont::SetFontS("/fonts/missing.ttf");
    // Returns 0 without looking at the new path, because a face is already loaded.
    EXPECT_EQ(font.InitFont(), 0);
    EXPECT_EQ(font.GetFace(), first);
    EXPECT_EQ(font.GetLibrary(), lib);
    font.DoneFont();
    EXPECT_EQ(font.GetFace(), nullptr);
    EXPECT_EQ(font.GetLibrary(), nullptr);
    // A second DoneFont must do no harm when nothing is loaded.
    font.DoneFont();
    EXPECT_EQ(font.InitFont(), -1);   // now the missing path counts
    EXPECT_EQ(font.GetFace(), nullptr);
    EXPECT_EQ(font.GetLibrary(), nullptr);
}

TEST_F(FontHolder, NullRestoresTheDefaultFontInTheWorkingDirectory)
{
    CFont::SetFontS("/fonts/other.ttf");
    CFont::SetFontS(nullptr);
    EXPECT_STREQ(CFont::GetFontPathS(), "Cabin-Bold-TTF.ttf");
    CFont font;
    EXPECT_EQ(font.InitFont(), -1);   // not in the working directory yet
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // InitFont opens it.
    std::ofstream(m_root.Dir() + "/Cabin-Bold-TTF.ttf", std::ios::binary) << m_font;
    EXPECT_EQ(font.InitFont(), 0);
}

TEST_F(FontHolder, AFileThatIsNoFontLoadsNothing)
{
    m_root.WriteFile("/fonts/bad.ttf", "this is not a font file at all");
    CFont::SetFontS("/fonts/bad.ttf");
    CFont font;
    EXPECT_EQ(font.InitFont(), -1);
    EXPECT_EQ(font.GetFace(), nullptr);
    // The library has to be let go as well when the face cannot be loaded, and a failed InitFont
    // leaves both pointers null.
    EXPECT_EQ(font.GetLibrary(), nullptr);
}
