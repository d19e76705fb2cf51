#ifndef QUENDAOSD_H
#define QUENDAOSD_H

#include "Font.h"

#include <ctime>

// The on-screen text of one encoder: title, user strings, free text and the
// clock, drawn by the codec core's post-processor from planes this object
// fills. Every codec object is one; the audio codecs use nothing of it.
// This base keeps no planes yet: its setters accept the settings and draw
// nothing.
// Thread: the camera/video thread, or any thread holding its overlay mutex.
class CQuendaOSD : public CFont {
public:
    CQuendaOSD() {}
    ~CQuendaOSD() override {}

    int SetTextFontSize(int size);
    int SetTextFontColor(int colour);
    int SetTextFontColor(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
    int SetUserTitle(const char* title);
    int SetString(int kind, int x, int y, const char* text, int flag);
    int SetText(const char* text);
    int SetDateTime(time_t* seconds, int mode);

    // Selects the text areas for the model class and capture mode.
    static void SetQuendaOSDAreaS(int modelClass, int captureMode);
    // Column of the right-aligned title at a font size for the primary
    // resolution code; -1 when the code has no alignment table.
    static int AlignedTitleColumnS(int resolutionCode, int fontSize, int captureMode);
};

#endif
