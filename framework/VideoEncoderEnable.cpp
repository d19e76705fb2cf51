#include "VideoEncoderEnable.h"

#include <cstring>

int CVideoEncoderEnable::Parse(const char* cell, int* value)
{
    if (!value) return -1;
    if (!cell) {
        *value = 0;
        return 0;
    }
    if (strcmp(cell, "0") != 0 && strcmp(cell, "1") != 0) return -1;
    *value = cell[0] - '0';
    return 0;
}
