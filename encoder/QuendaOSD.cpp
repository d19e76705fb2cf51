/*
 * Text reaches the video overlay in stages: UTF-8 is decoded to character codes, FreeType turns
 * each code into a 1-bit glyph, the glyphs are laid out in lines, and the result is painted as
 * 2-bit pixels into a post-processor plane. The plane form of SetText drives this: layout fills
 * the plane's glyph list and yields the text size, which decides whether the open plane is reused
 * or a new one opened. A nonzero ref marks a plane as open. The column and row limits are static,
 * so SetQuendaOSDAreaS has to run before the text it should affect.
 */
#include "QuendaOSD.h"
#include "MonoClock.h"
#include "QuendaTextOverlayConfig.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>

namespace {

// Column and row limits by font size, and the default size, per capture geometry.
struct AreaLimits {
    int cols[CQuendaOSD::FONT_SIZES];
    int rows[CQuendaOSD::FONT_SIZES];
    int defaultSize;
};
// Larger font sizes get fewer columns and rows; the six entries are indexed by font size, and the
// last number is the default size.
const AreaLimits kArea720 = {{200, 160, 130, 100, 80, 70}, {40, 30, 20, 20, 15, 10}, 2};
const AreaLimits kArea1024 = {{290, 195, 185, 140, 110, 90}, {70, 51, 40, 35, 30, 20}, 2};
const AreaLimits kArea1080 = {{330, 220, 190, 150, 110, 80}, {51, 40, 30, 25, 16, 12}, 3};

// A resolution word has the width in the high 16 bits and the height in the low 16, the form Width
// and Height take apart.
struct CellRow {
    unsigned int res;
    int cells[CQuendaOSD::FONT_SIZES];
};
const CellRow kCells[] = {
    {352u << 16 | 240, {9, 10, 11, 12, 16, 22}},    {720u << 16 | 576, {10, 14, 18, 22, 30, 40}},
    {1280u << 16 | 1024, {13, 18, 23, 28, 35, 45}}, {1280u << 16 | 720, {18, 25, 32, 39, 49, 62}},
    {1920u << 16 | 1080, {19, 26, 34, 41, 60, 80}},
};
const int kOtherCell = 15;
// Lifts too small table entries: 352x240 at font size 0 lists 9 and is used as 10.
const int kMinCell = 10;

// The post-processor's plane limits.
const int kMaxPlaneWidth = 4032;
const int kMaxPlaneHeight = 4095;
const int kPlaneBudget = 518400;

int Width(unsigned int res)
{
    return (int)(res >> 16);
}

int Height(unsigned int res)
{
    return (int)(res & 0xFFFF);
}

} // namespace

// Shared by all objects; until SetQuendaOSDAreaS runs they hold the same numbers as kArea720.
int CQuendaOSD::sm_nMaxCols[FONT_SIZES] = {200, 160, 130, 100, 80, 70};
int CQuendaOSD::sm_nMaxRows[FONT_SIZES] = {40, 30, 20, 20, 15, 10};
unsigned long CQuendaOSD::sm_nGlyphLoads = 0;

// Zeroed plane states have ref 0, so every plane starts as closed with no shadow to free.
CQuendaOSD::CQuendaOSD() : m_nFontSize(0), m_tLastSecond(0), m_nDateTimeMode(0)
{
    memset(m_aPlanes, 0, sizeof(m_aPlanes));
}

CQuendaOSD::~CQuendaOSD()
{
    // CloseOSD frees the shadow itself when it succeeds. It fails for a plane that is not open,
    // without a handle or when the driver refuses, and then the shadow still has to be freed here.
    for (int p = 0; p < PLANES; ++p)
        if (CloseOSD(p) != 0) ReleasePlane(p);
}

void CQuendaOSD::SetQuendaOSDAreaS(int modelClass, int captureMode)
{
    // A nonzero modelClass decides alone; captureMode counts only for class 0, where 2 picks
    // kArea720 and anything else kArea1024.
    const AreaLimits& a = modelClass != 0 ? kArea1080 : captureMode == 2 ? kArea720 : kArea1024;
    memcpy(sm_nMaxCols, a.cols, sizeof(sm_nMaxCols));
    memcpy(sm_nMaxRows, a.rows, sizeof(sm_nMaxRows));
    CQuendaTextOverlayConfig::sm_nDefaultFontSize = a.defaultSize;
}

// Both caches are keyed by character code without the size, so they must be emptied here or old
// glyphs would appear at the new size. A size out of range changes nothing.
int CQuendaOSD::SetTextFontSize(int size)
{
    if (size < 0 || size >= FONT_SIZES) return -1;
    m_nFontSize = size;
    m_mDigitCache.clear();
    m_mGlyphCache.clear();
    return 0;
}

// Only an exact match of width and height finds a row; any other resolution or a font size out of
// range gives 15.
int CQuendaOSD::CellSizeS(unsigned int resWord, int fontSize)
{
    if (fontSize < 0 || fontSize >= FONT_SIZES) return kOtherCell;
    for (const CellRow& row : kCells)
        if (row.res == resWord) return std::max(kMinCell, row.cells[fontSize]);
    return kOtherCell;
}

int CQuendaOSD::GetFontCellSize()
{
    return CellSizeS(GetVidStdRes(), m_nFontSize);
}

// Scales a character's size by its class, so that tall or deep shapes still fit the cell; a larger
// divisor means a smaller glyph. The result is in FreeType's 26.6 fixed point, rounded down to
// whole points first: size 28 and 'g' give 55 * 28 / 73 = 21, then 21 * 64 = 1344.
int CQuendaOSD::GetASCIIFontSize(int c, int size)
{
    int divisor = 55;
    // This range test must come first: strchr with code 0 would match the string's terminator and
    // pick a wrong class.
    if (c < 33 || c > 125) {
        divisor = 55;
    } else if (c == 'J') {
        divisor = 54;
    } else if (strchr("#%&", c)) {
        divisor = 56;
    } else if (strchr("!?fhk", c)) {
        divisor = 59;
    } else if (strchr("$bdl", c)) {
        divisor = 60;
    } else if (c == '/' || c == '\\') {
        divisor = 62;
    } else if (c == '(' || c == ')') {
        divisor = 69;
    } else if (strchr("[]{}", c)) {
        divisor = 70;
    } else if (strchr("gjpqy", c)) {
        divisor = 73;
    } else if (strchr("\"',.:;^_`|", c)) {
        divisor = 75;
    }
    return (55 * size / divisor) * 64;
}

// Turns a text cell into pixels. -1 in *x or *y is no position but a request: SetText then aligns
// the text to the right or bottom edge, once its size is known. Columns and rows beyond the limits
// are held at the limit.
void CQuendaOSD::RemapOSDOffset(int column, int row, int* x, int* y)
{
    const int c = GetFontCellSize(), g = GapS(c);
    const int margin = Width(GetVidStdRes()) <= 720 ? 2 : 5;
    const int size = m_nFontSize >= 0 && m_nFontSize < FONT_SIZES ? m_nFontSize : 0;
    *x = column >= 0 ? margin + (c + g) * std::min(column, sm_nMaxCols[size]) : -1;
    *y = row >= 0 ? margin + (c + g) * std::min(row, sm_nMaxRows[size]) : -1;
    // A row so low that not even one cell fits under it falls back to bottom alignment.
    if (*y > Height(GetVidStdRes()) - c) *y = -1;
}

namespace {

// Whether a complete UTF-8 sequence of len bytes is a character in its
// shortest form.
bool IsCharacter(const unsigned char* p, int len)
{
    if (len == 1) return true;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t cp = p[0] & (0x7F >> len);
    for (int i = 1; i < len; ++i) cp = cp << 6 | (p[i] & 0x3F);
    // Smallest code point that needs each length. C0 80 decodes to 0, below 0x80, and is refused
    // as too long a form.
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= kLeast[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

} // namespace

// Yields one code per character, converted singly so that one bad character cannot spoil the rest.
// Null text gives an empty list.
void CQuendaOSD::TextToCodesS(const char* text, std::vector<uint32_t>& codes)
{
    codes.clear();
    if (!text) return;
    iconv_t cd = iconv_open("UNICODELITTLE", "UTF-8");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        // 0 stands for a byte that cannot start a sequence, such as a stray continuation byte.
        int len = (*p & 0x80) == 0 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : (*p & 0xF8) == 0xF0 ? 4 : 0;
        // A byte that starts no sequence, a sequence cut short (by the end
        // of the text or a byte that is no continuation) or one that is no
        // character (too long a form, a surrogate, beyond U+10FFFF) shows
        // as the replacement mark, and the text goes on after it; nothing
        // past the text's end is read.
        int have = 1;
        while (have < len && (p[have] & 0xC0) == 0x80) ++have;
        // For E2 82 41 len is 3 but have stops at 2: one replacement mark is stored and decoding
        // resumes at 41, the letter A.
        if (len == 0 || have < len || !IsCharacter(p, len)) {
            codes.push_back(REPLACEMENT_CODE);
            p += have;
            continue;
        }
        uint8_t out[4] = {0, 0, 0, 0};
        bool converted = false;
        if (cd != (iconv_t)-1) {
            char in[4];
            memcpy(in, p, len);
            char* inPtr = in;
            char* outPtr = reinterpret_cast<char*>(out);
            size_t inLeft = len, outLeft = sizeof(out);
            converted = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != (size_t)-1;
            // Returns the converter to its initial state, so a failed character leaves nothing
            // behind for the next.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (!converted) memset(out, 0, sizeof(out));
        }
        // Without a converter, or for a character it refuses, the raw UTF-8 bytes become the code.
        // ASCII comes out the same either way.
        if (!converted) memcpy(out, p, len);
        codes.push_back((uint32_t)out[0] | (uint32_t)out[1] << 8 | (uint32_t)out[2] << 16 | (uint32_t)out[3] << 24);
        p += len;
    }
    if (cd != (iconv_t)-1) iconv_close(cd);
}

// Lays the text out into m_aGlyphs[plane], whose positions are relative to the plane, and reports
// the pixel size in *width and *height. The return value is the number of decoded codes, including
// those the limits drop.
int CQuendaOSD::GetBitmapInfo(int plane, const char* text, uint16_t* width, uint16_t* height, int multiLine,
                              int startColumn)
{
    std::vector<FTCharPixelInfo>& list = m_aGlyphs[plane];
    list.clear();
    *width = *height = 0;
    uint16_t y = 0;
    const int c = GetFontCellSize(), g = GapS(c);
    const int size = m_nFontSize >= 0 && m_nFontSize < FONT_SIZES ? m_nFontSize : 0;
    // Starting further right leaves fewer characters per line; a negative start column means right
    // alignment and allows the full count.
    const int charLimit = std::max(0, startColumn >= 0 ? sm_nMaxCols[size] - startColumn : sm_nMaxCols[size]);
    const int lineLimit = std::min((int)MAX_LINES, sm_nMaxRows[size]);

    std::vector<uint32_t> codes;
    TextToCodesS(text, codes);
    std::vector<FTCharPixelInfo> line;
    uint16_t lineHeight = (uint16_t)c;
    int count = 0, lines = 1;
    bool first = true;
    // Ends a line: the gap goes before every line but the first, so none trails the last one. An
    // empty line still takes up its height.
    auto finish = [&]() {
        if (!first) y = (uint16_t)(y + g);
        first = false;
        SetLineTextPixels(plane, line, &y, lineHeight, width);
        line.clear();
    };
    for (uint32_t code : codes) {
        if (code == 10) {
            // Single-line text ends at its first line feed.
            if (!multiLine) break;
            finish();
            if (++lines > lineLimit) break;
            count = 0;
            lineHeight = (uint16_t)c;
            continue;
        }
        // Characters over the limit are dropped, but the loop goes on because a later line feed
        // may start a new line.
        if (count >= charLimit) continue;
        FTCharPixelInfo glyph;
        // If loading fails, width and rows stay 0: the character draws nothing, yet still counts
        // as a column.
        memset(&glyph, 0, sizeof(glyph));
        if (code == 9) {
            // The layout adds a gap after the tab, so tab and gap together advance exactly four
            // cells.
            glyph.width = (uint16_t)(4 * c - g);
        } else if (code == 13) {
            glyph.width = 0;
        } else if (code == 32) {
            glyph.width = (uint16_t)(c / 2);
        } else if ((code >= '0' && code <= '9') || code == '-' || code == ':') {
            // The clock's characters have a cache of their own that does not age, since they are
            // needed again every second.
            GetDateTimeCharBitmapDB(c, (int)code, &glyph);
        } else {
            GetCharBitmapDB(c, (int)code, &glyph);
        }
        if (glyph.rows > lineHeight) lineHeight = (uint16_t)(glyph.rows + g);
        line.push_back(glyph);
        ++count;
    }
    // Text ending in a line feed has an empty last line here and gets no extra height for it.
    if (!line.empty()) finish();
    *height = y;
    // The glyph list and the caches hold copies of the pixels, so nothing after this point needs
    // the font face.
    DoneFont();
    return (int)codes.size();
}

// Places one line's glyphs from left to right and moves *y below it; *width keeps the widest line
// so far. vclass sets the height within the line: 0 at the top, 1 centred, 2 at the bottom. With a
// line height of 41 and 20 rows, class 1 is moved down (21 + 1) / 2 = 11 pixels and class 2 down
// 20.
void CQuendaOSD::SetLineTextPixels(int plane, std::vector<FTCharPixelInfo>& line, uint16_t* y, uint16_t lineHeight,
                                   uint16_t* width)
{
    const int c = GetFontCellSize(), g = GapS(c);
    const int right = Width(GetVidStdRes()) <= 720 ? 6 : 12;
    int x = g;
    const size_t n = std::min(line.size(), (size_t)MAX_LINE_GLYPHS);
    for (size_t i = 0; i < n; ++i) {
        FTCharPixelInfo& glyph = line[i];
        int offset = 0;
        if (glyph.vclass == 1 && lineHeight > glyph.rows) offset = (lineHeight - glyph.rows + 1) / 2;
        if (glyph.vclass == 2 && lineHeight > glyph.rows) offset = lineHeight - glyph.rows - 1;
        glyph.y = (uint16_t)(*y + offset);
        if (i > 0) x += g;
        glyph.x = (uint16_t)x;
        x += glyph.width;
        m_aGlyphs[plane].push_back(glyph);
    }
    *y = (uint16_t)(*y + lineHeight);
    *width = (uint16_t)std::min(65535, std::max((int)*width, right + x + g));
}

// Renders one character at the given cell size, less 4 pixels of room. info gets its size and
// pixels only on success; before that just vclass is set, so a failure leaves a zeroed glyph
// without extent.
int CQuendaOSD::GetCharBitmap(int size, int code, FTCharPixelInfo* info)
{
    if (InitFont() != 0) return -1;
    info->vclass = 1;
    FT_Int32 flags;
    if (code >= 32 && code <= 126) {
        const FT_F26Dot6 charSize = GetASCIIFontSize(code, size - 4);
        // Printable ASCII is sized in points at 100 dpi through GetASCIIFontSize; other characters
        // are sized directly in pixels.
        if (FT_Set_Char_Size(m_face, charSize, charSize, 100, 100) != 0) return -1;
        flags = FT_LOAD_DEFAULT;
        if (isalpha(code) || code == '_' || code == '.' || code == ',') info->vclass = 2;
        if (code == '`' || code == '^' || code == '\'' || code == '"') info->vclass = 0;
    } else {
        if (FT_Set_Pixel_Sizes(m_face, size - 4, size - 4) != 0) return -1;
        flags = FT_LOAD_TARGET_MONO;
    }
    FT_Matrix identity = {0x10000, 0, 0, 0x10000};
    FT_Vector zero = {0, 0};
    // Clears any transform still set on the face, which would otherwise slant or shift this glyph.
    FT_Set_Transform(m_face, &identity, &zero);
    ++sm_nGlyphLoads;
    if (FT_Load_Glyph(m_face, FT_Get_Char_Index(m_face, (FT_ULong)code), flags) != 0) return -1;
    FT_GlyphSlot slot = m_face->glyph;
    // A glyph loaded as a bitmap needs no rendering; outlines are rendered to one bit per pixel.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0) return -1;

    // Copied as 1 bit per pixel whatever the bitmap's own form (an embedded
    // strike may be grey), rows cut to what the 1024 bytes hold.
    const FT_Bitmap& bm = slot->bitmap;
    const int w = std::min((int)bm.width, 65535);
    // Rows are packed to whole bytes: a width of 13 takes 2.
    const int pitch = (w + 7) / 8;
    int rows = (int)bm.rows;
    // With a pitch of 12 the 1024 bytes hold 85 rows; any further rows are cut off.
    if (pitch > 0) rows = std::min(rows, (int)FTCharPixelInfo::BITMAP_SIZE / pitch);
    if (pitch > (int)FTCharPixelInfo::BITMAP_SIZE) rows = 0;
    memset(info->bitmap, 0, sizeof(info->bitmap));
    const int srcPitch = bm.pitch < 0 ? -bm.pitch : bm.pitch;
    for (int r = 0; r < rows && bm.buffer; ++r) {
        const unsigned char* src = bm.buffer + (size_t)r * srcPitch;
        for (int x = 0; x < w; ++x) {
            bool on;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
                on = src[x >> 3] & (0x80 >> (x & 7));
            else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
                on = src[x] >= 128;
            else
                on = false;
            // The leftmost pixel is the highest bit, the order FillBitmap reads.
            if (on) info->bitmap[r * pitch + (x >> 3)] |= (uint8_t)(0x80 >> (x & 7));
        }
    }
    info->width = (uint16_t)w;
    info->rows = (uint16_t)rows;
    info->pitch = (uint16_t)pitch;
    CMonoClock::Now(&info->lastUse);
    return 0;
}

// Serves a glyph from the cache or renders and stores it. size is not part of the key, so the
// cache is valid for one font size only.
int CQuendaOSD::GetCharBitmapDB(int size, int code, FTCharPixelInfo* info)
{
    struct timespec now;
    CMonoClock::Now(&now);
    auto it = m_mGlyphCache.find((uint32_t)code);
    if (it != m_mGlyphCache.end()) {
        // Refreshing the time of use keeps characters on display from being aged out.
        it->second.lastUse = now;
        memcpy(info, &it->second, sizeof(*info));
        return 0;
    }
    // Old entries are dropped only when the cache has outgrown its limit. Recent ones stay even
    // then, so the limit is not a hard one.
    if (m_mGlyphCache.size() > GLYPH_CACHE_KEEP) {
        for (auto e = m_mGlyphCache.begin(); e != m_mGlyphCache.end();) {
            if (e->second.lastUse.tv_sec + GLYPH_CACHE_AGE_S < now.tv_sec)
                e = m_mGlyphCache.erase(e);
            else
                ++e;
        }
    }
    int rc = GetCharBitmap(size, code, info);
    // Failures are not cached, so the next use tries again.
    if (rc != 0) return rc;
    m_mGlyphCache[(uint32_t)code] = *info;
    return 0;
}

// Has no ageing because GetBitmapInfo asks it for just twelve codes: the ten digits, '-' and ':'.
int CQuendaOSD::GetDateTimeCharBitmapDB(int size, int code, FTCharPixelInfo* info)
{
    auto it = m_mDigitCache.find((uint32_t)code);
    if (it != m_mDigitCache.end()) {
        memcpy(info, &it->second, sizeof(*info));
        return 0;
    }
    int rc = GetCharBitmap(size, code, info);
    if (rc != 0) return rc;
    m_mDigitCache[(uint32_t)code] = *info;
    return 0;
}

// Forgets the plane on this side only; the driver's plane has to be closed separately. Zeroing the
// state makes a second call harmless, as free accepts null.
void CQuendaOSD::ReleasePlane(int p)
{
    free(m_aPlanes[p].shadow);
    memset(&m_aPlanes[p], 0, sizeof(m_aPlanes[p]));
}

// Shows text on plane p, reusing the open plane where it can. Returns 1 when an open plane was
// redrawn, 0 when one was opened, -1 on failure. Mode 0 is a single line; any other value allows
// several.
int CQuendaOSD::SetText(int p, int column, int row, const char* text, int mode)
{
    const NE3_CL_HANDLE handle = GetResID();
    if (!handle || p < 0 || p >= PLANES) return -1;
    int x, y;
    RemapOSDOffset(column, row, &x, &y);
    uint16_t w, h;
    const int n = GetBitmapInfo(p, text, &w, &h, mode, column);
    (void)n;
    const unsigned int res = GetVidStdRes();
    const int pw = Width(res), ph = Height(res), margin = pw <= 720 ? 2 : 5;
    // Right alignment, now that the width is known: 1920 - 5 - 500 puts a 500 pixel text at 1415.
    // Text wider than the picture starts at 0.
    if (x < 0) {
        x = pw - margin - w;
        if (x < 0 || x > pw) x = 0;
    }
    if (y < 0) {
        y = ph - margin - h;
        if (y < 0 || y > ph) y = 0;
    }
    OSDPlaneState& s = m_aPlanes[p];
    if (s.ref) {
        const bool samePlace = s.x == x && s.y == y;
        // The text must fit and still fill at least 70 percent each way: a plane 600 wide is kept
        // for texts of 420 to 600 pixels. Anything else opens a new plane.
        const bool fits = w <= s.width && h <= s.height && w >= s.width * 70 / 100 && h >= s.height * 70 / 100;
        // The clock's plane keeps its size and place while it is open; a
        // change of the clock's mode closes it first (SetDateTime).
        if (p == 0 || (fits && samePlace)) {
            FillBitmap(p);
            // The driver takes the position as one word, y in the high half and x in the low.
            return ne3_cl_post_set_osd(handle, s.ref, (uint32_t)s.y << 16 | s.x) >= 0 ? 1 : -1;
        }
        CloseOSD(p);
    }
    ReleasePlane(p);
    // A fifth more than needed lets the text grow a little without reopening the plane: 500 pixels
    // open 600.
    int openW = std::min(12 * w / 10, kMaxPlaneWidth);
    int openH = std::min(mode == 0 ? 12 * h / 10 : (int)h, kMaxPlaneHeight);
    tagNE3_CL_POST_THREAD_STATUS status;
    memset(&status, 0, sizeof(status));
    ne3_cl_post_thread_get_status(handle, &status);
    if (mode == 1) {
        if (status.maxPlaneHeight < openH) {
            printf("Over height: %hu/%hu\n", (unsigned short)openH, status.maxPlaneHeight);
            openH = status.maxPlaneHeight;
        }
        // The height is a divisor below, so 0 must be kept out.
        if (openH > 0) {
            // A taller plane may be less wide: at height 1080 the limit is (480 - 15) * 4 = 1860
            // pixels, at 540 it is (960 - 15) * 4 = 3780.
            const int limit = (kPlaneBudget / openH - 15) * 4;
            if (limit < openW) {
                printf("Over Width: %hu/%hu\n", (unsigned short)openW, (unsigned short)limit);
                openW = limit;
            }
        }
    }
    tagNE3_CL_POST_OSD_OPEN open;
    memset(&open, 0, sizeof(open));
    open.plane = (uint32_t)p;
    open.width = (uint16_t)std::max(0, openW);
    open.height = (uint16_t)std::max(0, openH);
    uint32_t byteSize = 0, stride = 0, ref = 0;
    tagNE3_CL_POST_OSD_MEM mem = {0, 0};
    // A plane that does not open is a failure: it stays closed and the next
    // text tries again.
    if (ne3_cl_post_open_osd(handle, &open, &byteSize, &stride) < 0) return -1;
    if (ne3_cl_post_get_osd_mem(handle, (uint32_t)p, &ref, &mem) < 0 || !ref) {
        // The state has no ref yet, so CloseOSD would refuse this plane; it must be closed
        // directly.
        ne3_cl_post_close_osd(handle, (uint32_t)p);
        return -1;
    }
    s.x = (uint16_t)x;
    s.y = (uint16_t)y;
    s.width = open.width;
    s.height = open.height;
    s.byteSize = byteSize;
    s.stride = stride;
    s.ref = ref;
    s.memAddr = mem.address;
    s.memSize = mem.size;
    // Drawing covers the plane's memory, which may be larger than the plane.
    s.shadowSize = std::max(byteSize, mem.size);
    // If this allocation fails, FillBitmap draws straight into the plane's memory.
    s.shadow = static_cast<uint8_t*>(malloc(s.shadowSize ? s.shadowSize : 1));
    if (!s.memAddr) return 0;
    FillBitmap(p);
    return ne3_cl_post_set_osd(handle, ref, (uint32_t)y << 16 | (uint32_t)x) >= 0 ? 0 : -1;
}

// Paints the plane's glyph list at 2 bits per pixel, four pixels to a byte with the leftmost in
// the lowest bits. Work is done in the shadow and copied over at the end, so the display memory
// does not show half-drawn text.
void CQuendaOSD::FillBitmap(int p)
{
    OSDPlaneState& s = m_aPlanes[p];
    uint8_t* memory = reinterpret_cast<uint8_t*>((uintptr_t)s.memAddr);
    uint8_t* buf = s.shadow ? s.shadow : memory;
    const uint32_t bufSize = s.shadow ? s.shadowSize : s.memSize;
    if (!buf || !s.stride) return;
    // 0xAA gives each pixel the value 2, the ground around the text; glyph pixels become 1, and
    // the area right of the text is set to 0 below.
    memset(buf, 0xAA, bufSize);
    const uint32_t lines = s.byteSize / s.stride;
    // Bounds every pixel write by both buffers, so a glyph outside the plane is cut off.
    const uint32_t limit = std::min(bufSize, s.memSize);
    const int maxX = (int)s.stride * 4;
    int largest = -1;
    for (const FTCharPixelInfo& g : m_aGlyphs[p]) {
        // Blanks and tabs have pitch 0 and so draw nothing.
        const int cols = std::min((int)g.width, (int)g.pitch * 8);
        for (int r = 0; r < g.rows; ++r) {
            const uint32_t Y = (uint32_t)g.y + r;
            if (Y >= lines) break;
            for (int c = 0; c < cols; ++c) {
                if (!(g.bitmap[r * g.pitch + c / 8] & (0x80 >> (c & 7)))) continue;
                const int X = g.x + c;
                if (X >= maxX) break;
                const uint32_t at = Y * s.stride + (uint32_t)X / 4;
                if (at >= limit) continue;
                // Pixel 10 lies in byte 2 at shift 4.
                const int shift = (X & 3) * 2;
                buf[at] = (uint8_t)((buf[at] & ~(3 << shift)) | (1 << shift));
                largest = std::max(largest, X);
            }
        }
    }
    // First byte after the rightmost drawn pixel: for pixel 10 it is 14 / 4 = 3, so pixels from 12
    // on are cleared. Without any drawn pixel only the first byte of each line keeps its ground.
    const uint32_t start = largest < 0 ? 1 : (uint32_t)(largest + 4) / 4;
    for (uint32_t line = 0; line < lines && start < s.stride; ++line) {
        const uint32_t from = line * s.stride + start;
        if (from >= bufSize) break;
        memset(buf + from, 0, std::min(s.stride - start, bufSize - from));
    }
    if (buf != memory && memory) memcpy(memory, buf, std::min(s.memSize, bufSize));
}

int CQuendaOSD::SetString(int p, int column, int row, const char* text, int mode)
{
    // Without text the clock's plane is closed, while other planes are only cleared and stay open
    // for reuse.
    if (!text || !*text) return p == 0 ? CloseOSD(0) : ClearOSD(p);
    return SetText(p, column, row, text, mode);
}

int CQuendaOSD::SetText(const char* text)
{
    // Closing first makes the new text open a plane of its own size instead of reusing the old
    // one.
    CloseOSD(2);
    CloseOSD(3);
    return SetString(2, 0, 0, text, 1);
}

int CQuendaOSD::SetUserTitle(const char* title)
{
    // Column and row -1 ask for the bottom right corner.
    return SetString(1, -1, -1, title, 0);
}

// Writes the local date and time as text and returns its length without the terminator, or -1. Bit
// 4 of mode adds a blank, in front when bit 2 is clear and at the end when it is set; a mode above
// 8 uses full-width characters.
int CQuendaOSD::DateTimeTextS(time_t seconds, int mode, char* out, size_t size)
{
    if (!out || size == 0) return -1;
    char text[1024];
    struct tm local;
    if (!localtime_r(&seconds, &local)) return -1;
    const char* format = !(mode & 4) ? "%F %T" : !(mode & 2) ? " %F %T" : "%F %T ";
    size_t n = strftime(text, sizeof(text), format, &local);
    size_t used = 0;
    if (mode > 8) {
        // Full width: U+FF00 + byte - 0x20, three bytes each; blanks stay.
        for (size_t i = 0; i < n && i < 22; ++i) {
            const unsigned char b = (unsigned char)text[i];
            if (b == ' ') {
                if (used + 1 >= size) break;
                out[used++] = ' ';
                continue;
            }
            // A character goes in whole or not at all, and one byte is kept for the terminator.
            if (used + 3 >= size) break;
            out[used++] = (char)0xEF;
            out[used++] = (char)0xBC;
            // '5' is 0x35 and becomes EF BC 95, which is U+FF15.
            out[used++] = (char)(b + 0x60);
        }
    } else {
        used = std::min(n, size - 1);
        memcpy(out, text, used);
    }
    out[used] = '\0';
    return (int)used;
}

// May be called more often than once a second: the same second returns at once without drawing. A
// null time closes the clock and forgets the last second, so the next call draws again.
int CQuendaOSD::SetDateTime(time_t* seconds, int mode)
{
    if (!seconds) {
        m_tLastSecond = 0;
        return SetString(0, 0, 0, nullptr, 0);
    }
    if (*seconds == m_tLastSecond) return 0;
    // The clock's plane keeps its place while open: a new place or form
    // (left or right, row, full width) needs it opened afresh.
    if (mode != m_nDateTimeMode && m_aPlanes[0].ref) CloseOSD(0);
    m_nDateTimeMode = mode;
    // A four-digit year in full width needs 18 * 3 + 2 = 56 bytes and the terminator.
    char text[3 * 32];
    if (DateTimeTextS(*seconds, mode, text, sizeof(text)) < 0) return -1;
    // Stored before drawing, so a failed draw is tried again only with the next second.
    m_tLastSecond = *seconds;
    return SetString(0, (mode & 2) ? -1 : 0, (mode & 4) ? 1 : 0, text, 0);
}

// Converts RGB to video-range Y, Cb and Cr with integer weights scaled by 256; adding 128 rounds.
// White gives 235, 128, 128 and black 16, 128, 128. Bytes 4 to 6 are constant, and the last byte
// depends on a alone.
void CQuendaOSD::ColourRecordS(unsigned char r, unsigned char g, unsigned char b, unsigned char a, uint8_t out[8])
{
    const int R = r, G = g, B = b;
    out[0] = (uint8_t)(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
    out[1] = (uint8_t)(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
    out[2] = (uint8_t)(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
    out[3] = 0;
    out[4] = 0;
    out[5] = 128;
    out[6] = 128;
    out[7] = a == 1 ? 8 : a == 2 ? 15 : 0;
}

int CQuendaOSD::SetTextFontColor(unsigned char r, unsigned char g, unsigned char b, unsigned char a)
{
    const NE3_CL_HANDLE handle = GetResID();
    tagNE3_CL_POST_OSD_MEM mem = {0, 0};
    // The record is written directly into the driver's colour memory, which must therefore hold
    // its 8 bytes.
    if (ne3_cl_post_get_osd_color_mem(handle, &mem) < 0 || !mem.address || mem.size < 8) return -1;
    ColourRecordS(r, g, b, a, reinterpret_cast<uint8_t*>((uintptr_t)mem.address));
    return ne3_cl_post_set_osd_color(handle, mem.address) >= 0 ? 0 : -1;
}

int CQuendaOSD::SetTextFontColor(int colour)
{
    // Packed as a, r, g, b from the highest byte down: 0x01FF0000 is red with a = 1. Going
    // unsigned keeps the sign bit out of the shifts.
    const uint32_t c = (uint32_t)colour;
    return SetTextFontColor((unsigned char)(c >> 16), (unsigned char)(c >> 8), (unsigned char)c,
                            (unsigned char)(c >> 24));
}

// Blanks the plane but leaves it open with its state, so a later SetText can still reuse it.
int CQuendaOSD::ClearOSD(int p)
{
    const NE3_CL_HANDLE handle = GetResID();
    if (p < 0 || p >= PLANES || !m_aPlanes[p].ref || !handle) return -1;
    return ne3_cl_post_clear_osd(handle, (uint32_t)p) >= 0 ? 0 : -1;
}

int CQuendaOSD::ClearText()
{
    // Results are ignored because ClearOSD returns -1 for every plane that is not open.
    for (int p = 0; p < PLANES; ++p) ClearOSD(p);
    return 0;
}

int CQuendaOSD::CloseOSD(int p)
{
    const NE3_CL_HANDLE handle = GetResID();
    if (p < 0 || p >= PLANES || !m_aPlanes[p].ref || !handle) return -1;
    // When the driver refuses, ref and shadow are kept, so the plane still counts as open and
    // closing can be repeated.
    if (ne3_cl_post_close_osd(handle, (uint32_t)p) < 0) return -1;
    ReleasePlane(p);
    return 0;
}
