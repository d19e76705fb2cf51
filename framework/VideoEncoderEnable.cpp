/*
 * Turns the stored text of an encoder's enable cell into 0 or 1, and words the line for a text
 * that is refused.
 */
#include "VideoEncoderEnable.h"

#include <cstdio>
#include <cstring>

int CVideoEncoderEnable::Parse(const char* cell, int* value)
{
    if (!value || !cell) return -1;
    // The whole text is compared, so "01" and "1 " are refused as well as "2".
    if (strcmp(cell, "0") != 0 && strcmp(cell, "1") != 0) return -1;
    *value = cell[0] - '0';
    return 0;
}

void CVideoEncoderEnable::Refusal(const char* cell, int encoder, int kept, char* text, size_t size)
{
    if (cell)
        snprintf(text, size, "VideoEncoder Enable \"%.16s\" of encoder %d is out of range: %d kept", cell, encoder,
                 kept);
    else
        snprintf(text, size, "VideoEncoder Enable NULL of encoder %d is out of range: %d kept", encoder, kept);
}
