/*
 * Paints the caption and date/time band with GDI and returns its pixels in the caller's buffer.
 * Create must succeed first, as it makes the memory device context that the drawing goes through.
 * PaintBand then puts a fresh bitmap in that context, has the text drawn, takes the bitmap out
 * again and reads its bits back. The context and the colour table live as long as the painter; the
 * bitmap lives for one call.
 */
#include "GdiBandPainter.h"

#include <cstring>

namespace {

// Flags that may be combined; without any, text starts at the left and top of its rectangle.
const int kCentre = 1;
const int kRight = 2;
const int kMiddle = 4;
const int kBottom = 8;
// Not quite black, because pure black in the band lets the picture show through and the shadow
// would vanish.
const COLORREF kShadow = 0x050505;
const COLORREF kWhite = 0xFFFFFF;

RECT ToRect(const BandRect& r)
{
    return RECT{r.left, r.top, r.right, r.bottom};
}

// BITMAPINFO declares room for a single colour, while GetDIBits may write up to 256 behind the
// header.
struct BandInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
};

} // namespace

CGdiBandPainter::CGdiBandPainter() : m_dc(nullptr), m_colours()
{
}

CGdiBandPainter::~CGdiBandPainter()
{
    if (m_dc)
        DeleteDC(m_dc);
}

int CGdiBandPainter::Create()
{
    m_dc = CreateCompatibleDC(nullptr);
    return m_dc ? 0 : -1;
}

// Text is shifted only when room is left over, so text larger than the rectangle keeps its start
// visible. With left 3, room for 698 and text 200 wide, centring gives x = 3 + 249 = 252.
void CGdiBandPainter::DrawTextLine(const WCHAR* text, int length, const RECT& rect, int height, COLORREF colour,
                                   const WCHAR* face, int weight, int align)
{
    HFONT font = CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FF_SWISS, face);
    if (!font)
        return;
    HGDIOBJ oldFont = SelectObject(m_dc, font);
    SIZE size;
    if (oldFont && GetTextExtentPoint32W(m_dc, text, length, &size)) {
        int x = rect.left;
        int y = rect.top;
        const int roomX = rect.right - rect.left - size.cx;
        const int roomY = rect.bottom - rect.top - size.cy;
        if ((align & kCentre) && roomX > 0)
            x += roomX / 2;
        if ((align & kRight) && roomX > 0)
            x += roomX;
        if ((align & kMiddle) && roomY > 0)
            y += roomY / 2;
        if ((align & kBottom) && roomY > 0)
            y += roomY;
        const COLORREF oldColour = SetTextColor(m_dc, colour);
        TextOutW(m_dc, x, y, text, length);
        SetTextColor(m_dc, oldColour);
    }
    // The old font goes back first, so that ours is no longer selected when it is deleted.
    if (oldFont)
        SelectObject(m_dc, oldFont);
    DeleteObject(font);
}

void CGdiBandPainter::DrawCaption(const RECT& rect, const uint16_t* caption)
{
    if (IsRectEmpty(&rect))
        return;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(caption);
    // Reads at most 32 units, so a caption without a terminator is cut there.
    const int length = static_cast<int>(wcsnlen(text, 32));
    const int height = rect.bottom - rect.top;
    const RECT shadow = {rect.left + 1, rect.top + 1, rect.right + 1, rect.bottom + 1};
    // The shadow lies one pixel right and down and is drawn first, so the white text covers it
    // where they overlap.
    DrawTextLine(text, length, shadow, height, kShadow, L"Tahoma", FW_BOLD, kMiddle);
    DrawTextLine(text, length, rect, height, kWhite, L"Tahoma", FW_BOLD, kMiddle);
}

void CGdiBandPainter::DrawDateTime(const RECT& rect, const char* dateTime)
{
    if (IsRectEmpty(&rect))
        return;
    WCHAR text[130];
    int length = 0;
    for (; dateTime[length] && length < 129; ++length)
        text[length] = static_cast<WCHAR>(static_cast<unsigned char>(dateTime[length]));
    text[length] = 0;
    const int height = rect.bottom - rect.top;
    const RECT shadow = {rect.left + 1, rect.top + 1, rect.right + 1, rect.bottom + 1};
    DrawTextLine(text, length, shadow, height, kShadow, L"Arial", FW_NORMAL, kCentre | kMiddle);
    DrawTextLine(text, length, rect, height, kWhite, L"Arial", FW_NORMAL, kCentre | kMiddle);
}

void CGdiBandPainter::DrawBand(const OverlayLayout& layout, const char* dateTime, const uint16_t* caption)
{
    const RECT all = {0, 0, layout.width, layout.bandHeight};
    // A new bitmap has undefined contents, and black is what the composing step leaves out.
    FillRect(m_dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SetBkColor(m_dc, 0);
    // Without this the white text would fill its background and wipe out the shadow beneath.
    SetBkMode(m_dc, TRANSPARENT);
    DrawCaption(ToRect(layout.caption), caption);
    DrawDateTime(ToRect(layout.dateTime), dateTime);
}

int CGdiBandPainter::PaintBand(const OverlayLayout& layout, const char* dateTime, const uint16_t* caption,
                               uint8_t* bits, size_t capacity, BandBits* out)
{
    // Four bytes a pixel covers the deepest format read back: 704 x 46 needs 129536 bytes.
    if (!m_dc || static_cast<size_t>(layout.width) * layout.bandHeight * 4 > capacity)
        return 0;
    HDC screen = GetDC(nullptr);
    if (!screen)
        return 0;
    // Made from the screen's context because a new memory context holds a monochrome bitmap, and a
    // bitmap compatible with that would have no colours.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, layout.width, layout.bandHeight);
    ReleaseDC(nullptr, screen);
    if (!bitmap)
        return 0;
    HGDIOBJ old = SelectObject(m_dc, bitmap);
    if (!old) {
        DeleteObject(bitmap);
        return 0;
    }
    DrawBand(layout, dateTime, caption);
    // GDI batches drawing calls; they must be carried out before the bits are read.
    GdiFlush();
    // A bitmap is read back while no device context holds it.
    SelectObject(m_dc, old);

    BandInfo info;
    std::memset(&info, 0, sizeof(info));
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    int result = 0;
    // With no buffer and a zero bit count, this call only fills in the header with the bitmap's
    // own format.
    if (GetDIBits(m_dc, bitmap, 0, layout.bandHeight, nullptr, reinterpret_cast<BITMAPINFO*>(&info),
                  DIB_RGB_COLORS)) {
        const int bitCount = RoundBitCount(info.header.biBitCount);
        info.header.biWidth = layout.width;
        // A positive height asks for bottom-up rows.
        info.header.biHeight = layout.bandHeight;
        info.header.biPlanes = 1;
        info.header.biBitCount = static_cast<WORD>(bitCount);
        info.header.biSizeImage = static_cast<DWORD>(layout.width * layout.bandHeight * 4);
        info.header.biCompression = BI_RGB;
        if (bitCount == 16) {
            // Read as 5-6-5.
            info.header.biCompression = BI_BITFIELDS;
            const DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
            std::memcpy(info.colours, masks, sizeof(masks));
        }
        // Fewer rows than asked for count as failure, and out is then left untouched.
        if (GetDIBits(m_dc, bitmap, 0, layout.bandHeight, bits, reinterpret_cast<BITMAPINFO*>(&info),
                      DIB_RGB_COLORS) == layout.bandHeight) {
            // Kept in the object because the caller uses the table after info is gone; the next
            // successful call overwrites it.
            std::memcpy(m_colours, info.colours, sizeof(m_colours));
            out->bitCount = bitCount;
            out->colourTable = reinterpret_cast<const uint8_t*>(m_colours);
            result = 1;
        }
    }
    DeleteObject(bitmap);
    return result;
}
