#ifndef QUENDAOSD_H
#define QUENDAOSD_H

#include "Font.h"
#include "Ne3Codec.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

// One glyph: its 1-bit bitmap (most significant bit leftmost, at most 1024
// bytes; rows are cut so that rows x pitch never exceed it) and its place.
struct FTCharPixelInfo {
    enum { BITMAP_SIZE = 1024 };
    uint16_t width;        // bitmap width; for blank, tab and return the layout width
    uint16_t rows;
    uint16_t pitch;        // bytes per bitmap row
    int vclass;            // 0 top, 1 centred, 2 bottom
    uint16_t x;
    uint16_t y;
    struct timespec lastUse;   // CMonoClock
    uint8_t bitmap[BITMAP_SIZE];
};

// One of the post-processor's overlay planes as this object opened it.
struct OSDPlaneState {
    uint16_t width;
    uint16_t height;
    uint32_t byteSize;
    uint32_t stride;
    uint32_t ref;          // non-zero while open
    uint32_t memAddr;
    uint32_t memSize;
    uint16_t x;
    uint16_t y;
    uint8_t* shadow;       // the larger of byteSize and memSize
    uint32_t shadowSize;
};

// The on-screen text of one encoder: title, user strings, free text and the
// clock, laid out with FreeType into the codec core's four 2-bit overlay
// planes (0 clock, 1 title, 2 and 3 the user strings or the free text).
// Every codec object is one; the audio codecs use nothing of it.
// Thread: the camera/video thread, or any thread holding its overlay mutex.
class CQuendaOSD : public CFont {
public:
    enum { REPLACEMENT_CODE = 0xFFFD };
    enum { PLANES = 4, FONT_SIZES = 6, MAX_LINES = 100, MAX_LINE_GLYPHS = 400, GLYPH_CACHE_KEEP = 255,
           GLYPH_CACHE_AGE_S = 9 };

    CQuendaOSD();
    ~CQuendaOSD() override;

    virtual unsigned int GetVidStdRes() { return 0; }
    virtual NE3_CL_HANDLE GetResID() { return 0; }

    // Font size index 0..5 (-1 and unchanged otherwise); empties both caches.
    int SetTextFontSize(int size);
    int GetTextFontSize() const { return m_nFontSize; }
    int SetTextFontColor(int colour);
    int SetTextFontColor(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
    int SetUserTitle(const char* title);
    int SetString(int plane, int column, int row, const char* text, int mode);
    int SetText(int plane, int column, int row, const char* text, int mode);
    int SetText(const char* text);
    int SetDateTime(time_t* seconds, int mode);
    int ClearOSD(int plane);
    int ClearText();
    int CloseOSD(int plane);

    // Layout.
    int GetFontCellSize();
    static int GetASCIIFontSize(int character, int size);
    void RemapOSDOffset(int column, int row, int* x, int* y);
    int GetBitmapInfo(int plane, const char* text, uint16_t* width, uint16_t* height, int multiLine, int startColumn);
    void SetLineTextPixels(int plane, std::vector<FTCharPixelInfo>& line, uint16_t* y, uint16_t lineHeight,
                           uint16_t* width);
    int GetCharBitmap(int size, int code, FTCharPixelInfo* info);
    int GetCharBitmapDB(int size, int code, FTCharPixelInfo* info);
    int GetDateTimeCharBitmapDB(int size, int code, FTCharPixelInfo* info);

    // Selects the column and row limits and the default font size.
    // Model class 0 has a 1280-wide sensor (16:9 in capture mode 2), the
    // others a 1080-line one.
    static void SetQuendaOSDAreaS(int modelClass, int captureMode);
    static int sm_nMaxCols[FONT_SIZES];
    static int sm_nMaxRows[FONT_SIZES];

    // Pure helpers, for the layout and the tables.
    // The character codes of a UTF-8 text: each sequence converted alone
    // (UTF-16LE as a little-endian word, or its own bytes when a character
    // beyond the basic plane does not convert); what is no valid UTF-8 gives
    // REPLACEMENT_CODE and the text goes on.
    static void TextToCodesS(const char* text, std::vector<uint32_t>& codes);
    static int CellSizeS(unsigned int resWord, int fontSize);
    static int GapS(int cell) { return (cell + 5) / 10 > 2 ? (cell + 5) / 10 : 2; }
    // The 8-byte colour record of a packed colour 0xAARRGGBB.
    static void ColourRecordS(unsigned char r, unsigned char g, unsigned char b, unsigned char a, uint8_t out[8]);
    // The clock's text for a mode, full width above 8; its length.
    static int DateTimeTextS(time_t seconds, int mode, char* out, size_t size);
    // Two bits per pixel, leftmost in the lowest bits: pixel x of a line.
    static int PixelS(const uint8_t* line, int x) { return (line[x >> 2] >> ((x & 3) * 2)) & 3; }

    // What the tests and the benchmark look at.
    const OSDPlaneState& Plane(int p) const { return m_aPlanes[p]; }
    const std::vector<FTCharPixelInfo>& Glyphs(int p) const { return m_aGlyphs[p]; }
    size_t GlyphCacheSize() const { return m_mGlyphCache.size(); }
    size_t DigitCacheSize() const { return m_mDigitCache.size(); }
    // FreeType glyph loads so far, in every object.
    static unsigned long sm_nGlyphLoads;

protected:
    void FillBitmap(int plane);
    void ReleasePlane(int plane);

    int m_nFontSize;
    time_t m_tLastSecond;
    int m_nDateTimeMode;
    OSDPlaneState m_aPlanes[PLANES];
    std::vector<FTCharPixelInfo> m_aGlyphs[PLANES];
    std::map<uint32_t, FTCharPixelInfo> m_mDigitCache;
    std::map<uint32_t, FTCharPixelInfo> m_mGlyphCache;
};

#endif
