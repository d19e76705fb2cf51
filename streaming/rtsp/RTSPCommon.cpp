#include "RTSPCommon.h"
#include "Locale.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Copies text[from..to] (inclusive) into out of size bytes; false when it does not fit.
bool CopyRange(const char* text, long from, long to, char* out, unsigned size)
{
    long len = to - from + 1;
    if (len < 0) len = 0;
    if (size == 0 || (unsigned long)len + 1 > size) return false;
    memcpy(out, text + from, len);
    out[len] = '\0';
    return true;
}

} // namespace

int ParseRequestLine(const char* text, unsigned length, char* cmdName, unsigned cmdNameSize,
                     char* urlPreSuffix, unsigned urlPreSuffixSize, char* urlSuffix,
                     unsigned urlSuffixSize, char* cseq, unsigned cseqSize)
{
    if (!text || !cmdName || !urlPreSuffix || !urlSuffix || !cseq || cmdNameSize == 0 ||
        urlPreSuffixSize == 0 || urlSuffixSize == 0 || cseqSize == 0)
        return 0;
    const long n = length;
    urlPreSuffix[0] = urlSuffix[0] = cseq[0] = '\0';

    // Command name, up to the first blank.
    long i = 0;
    bool blank = false;
    for (; i < (long)cmdNameSize - 1 && i < n; ++i) {
        if (IsBlank(text[i])) {
            blank = true;
            break;
        }
        cmdName[i] = text[i];
    }
    cmdName[i] = '\0';
    if (!blank) return 0;

    long p = i;
    long j = p + 1;
    while (j < n && IsBlank(text[j])) ++j;

    // Skip "rtsp://host" or "rtsp:" (any case) when the URL is absolute.
    for (long s = j; s < n - 8; ++s) {
        if (tolower((unsigned char)text[s]) == 'r' && tolower((unsigned char)text[s + 1]) == 't' &&
            tolower((unsigned char)text[s + 2]) == 's' && tolower((unsigned char)text[s + 3]) == 'p' &&
            text[s + 4] == ':' && text[s + 5] == '/') {
            s += 5;
            if (text[s + 1] == '/') {
                s += 2;
                while (s < n && text[s] != '/' && text[s] != ' ') ++s;
            }
            p = s;
            break;
        }
    }

    // The URL ends before " RTSP/".
    long k = -1;
    for (long s = p + 1; s < n - 5; ++s) {
        if (strncmp(&text[s], "RTSP/", 5) == 0) {
            k = s - 1;
            break;
        }
    }
    if (k < 0) return 0;
    const long rtspAt = k + 1;
    while (k > p && text[k] == ' ') --k;

    long k1 = k;
    while (k1 > p && text[k1] != '/') --k1;
    if (!CopyRange(text, k1 + 1, k, urlSuffix, urlSuffixSize)) return 0;

    long k3 = k1 - 1;
    while (k3 > p && text[k3] != '/') --k3;
    if (!CopyRange(text, k3 + 1, k1 - 1, urlPreSuffix, urlPreSuffixSize)) return 0;

    // CSeq, after the protocol version.
    for (long s = rtspAt + 6; s < n - 5; ++s) {
        if (strncmp(&text[s], "CSeq:", 5) != 0) continue;
        s += 5;
        while (s < n && IsBlank(text[s])) ++s;
        if (s >= n || cseqSize == 1) return 0;
        unsigned c = 0;
        for (; s < n && c < cseqSize - 1; ++s, ++c) {
            if (text[s] == '\r' || text[s] == '\n') {
                cseq[c] = '\0';
                return 1;
            }
            cseq[c] = text[s];
        }
        cseq[c] = '\0';
        return 0;
    }
    return 0;
}

int ParseNptRange(const char* text, double* start, double* end)
{
    if (!text || !start || !end) return 0;
    const char* p = text;
    for (; *p; ++p)
        if (strncasecmp(p, "Range: ", 7) == 0) break;
    if (!*p) return 0;
    p += 7;
    while (*p == ' ') ++p;

    // Numbers use '.' whatever the process locale says.
    Locale numeric("C", LC_NUMERIC);
    double a, b;
    int result = 0;
    if (sscanf(p, "npt = %lf - %lf", &a, &b) == 2) {
        *start = a;
        *end = b;
        result = 1;
    } else if (sscanf(p, "npt = %lf -", &a) == 1) {
        *start = a;
        *end = 0;
        result = 1;
    }
    return result;
}
