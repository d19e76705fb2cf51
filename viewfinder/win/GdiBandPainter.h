#ifndef GDIBANDPAINTER_H
#define GDIBANDPAINTER_H

#include <windows.h>

#include "Overlay.h"

// Draws the overlay band with GDI into a bitmap compatible with the screen
// and reads it back. Owned by the filter; used on the streaming thread.
class CGdiBandPainter : public CBandPainter {
public:
    CGdiBandPainter();
    ~CGdiBandPainter() override;
    CGdiBandPainter(const CGdiBandPainter&) = delete;
    CGdiBandPainter& operator=(const CGdiBandPainter&) = delete;

    // The memory device context; 0 or -1.
    int Create();

    int PaintBand(const OverlayLayout& layout, const char* dateTime, const uint16_t* caption, uint8_t* bits,
                  size_t capacity, BandBits* out) override;

private:
    void DrawBand(const OverlayLayout& layout, const char* dateTime, const uint16_t* caption);
    void DrawCaption(const RECT& rect, const uint16_t* caption);
    void DrawDateTime(const RECT& rect, const char* dateTime);
    void DrawTextLine(const WCHAR* text, int length, const RECT& rect, int height, COLORREF colour,
                      const WCHAR* face, int weight, int align);

    HDC m_dc;
    RGBQUAD m_colours[256];
};

#endif
