#include "SIPLog.h"

#include "Messages.h"

#include <cstdarg>
#include <cstdio>

SIPLogSink g_pfnSIPLog = nullptr;

void SIPLog(int level, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (g_pfnSIPLog) {
        g_pfnSIPLog(level, text);
        return;
    }
    const char* name = level == LOG_LVL_ERROR ? "error" : level == LOG_LVL_WARNING ? "warning" : "info";
    fprintf(stderr, "SIP %s: %s\n", name, text);
}
