#ifndef SIPLOG_H
#define SIPLOG_H

// Where the SIP device's log lines go: standard error unless the program
// (or a test) sets a sink of its own before the device starts.

typedef void (*SIPLogSink)(int level, const char* text);
extern SIPLogSink g_pfnSIPLog;

// A printf-formatted line at a LOG_LVL_* level.
void SIPLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
