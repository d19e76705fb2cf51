/*
 * Parses RTSP request text into buffers and variables the caller owns: the request line with its
 * CSeq, a Transport header, an npt range, and a test of a digest URI against the requested URL.
 * The four public functions don't call each other and share no state; the small helpers above them
 * do the bounded copying, number checks and URL reduction. Success is 0 for the Transport parser
 * but 1 for the request line and range parsers. Only ParseRequestLine takes a length; the others
 * rely on a terminating NUL.
 */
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
    // An empty URL part arrives with to one below from and becomes an empty string, not an error.
    if (len < 0) len = 0;
    if (size == 0 || (unsigned long)len + 1 > size) return false;
    memcpy(out, text + from, len);
    out[len] = '\0';
    return true;
}

// A decimal number from 0 to max, the whole text; -1 otherwise.
long Number(const std::string& text, long max)
{
    // Six digits at most keep the sum below from overflowing a long.
    if (text.empty() || text.size() > 6) return -1;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= max ? value : -1;
}

// "a-b" or "a" (then b = a + 1, or none when next is false): false when a
// number is missing or out of range.
bool NumberPair(const std::string& text, long max, bool next, int& first, int& second)
{
    size_t dash = text.find('-');
    long a = Number(text.substr(0, dash), max);
    // With max 65535, "5000" gives 5000 and 5001, while "65535" alone fails because its implied
    // partner is 65536. The outputs are written only after both numbers pass.
    long b = dash == std::string::npos ? (next ? a + 1 : 0) : Number(text.substr(dash + 1), max);
    if (a < 0 || b < 0 || b > max) return false;
    first = (int)a;
    second = (int)b;
    return true;
}

std::string Trimmed(const char* from, const char* to)
{
    while (from < to && IsBlank(*from)) ++from;
    while (to > from && IsBlank(to[-1])) --to;
    return std::string(from, to);
}

// The path of an RTSP URL: after "rtsp://host[:port]" or "rtsp:", without a
// '/' at its end; "/" for the root.
std::string UrlPath(std::string url)
{
    if (strncasecmp(url.c_str(), "rtsp:", 5) == 0) {
        size_t from = 5;
        if (url.compare(from, 2, "//") == 0) {
            from = url.find('/', from + 2);
            if (from == std::string::npos) from = url.size();
        }
        url.erase(0, from);
    }
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url.empty() ? "/" : url;
}

} // namespace

bool DigestUriNamesRequest(const char* uri, const char* request)
{
    // Missing or empty input never matches.
    if (!uri || !request || !*uri) return false;
    const char* p = request;
    while (*p && !IsBlank(*p)) ++p;
    while (IsBlank(*p)) ++p;
    // The second word of the request is its URL; it may end at a blank or at the line end.
    const char* end = p;
    while (*end && !IsBlank(*end) && *end != '\r' && *end != '\n') ++end;
    if (end == p) return false;
    std::string requestUrl(p, end);
    return requestUrl == uri || UrlPath(requestUrl) == UrlPath(uri);
}

int ParseTransportHeader(const char* value, RTSPTransport& out)
{
    // Resetting first means no value survives from an earlier parse. On -1, out still holds the
    // fields read before the bad one.
    out = RTSPTransport();
    const char* p = value;
    while (p && *p && *p != '\r' && *p != '\n') {
        const char* end = p;
        while (*end && *end != ';' && *end != '\r' && *end != '\n') ++end;
        std::string field = Trimmed(p, end);
        p = *end == ';' ? end + 1 : end;

        size_t eq = field.find('=');
        std::string name = field.substr(0, eq);
        std::string arg = eq == std::string::npos ? "" : Trimmed(field.c_str() + eq + 1, field.c_str() + field.size());
        bool ok = true;
        if (strcasecmp(field.c_str(), "RTP/AVP/TCP") == 0) {
            out.mode = RTSPTransport::MODE_RTP_TCP;
        } else if (strcasecmp(field.c_str(), "RAW/RAW/UDP") == 0 || strcasecmp(field.c_str(), "MP2T/H2221/UDP") == 0) {
            out.mode = RTSPTransport::MODE_RAW_UDP;
            out.rawName = field;
        } else if (eq == std::string::npos) {
            // Bare words such as "unicast" carry no value to store and are skipped; names not
            // listed below are ignored too.
            continue;
        } else if (strcasecmp(name.c_str(), "client_port") == 0) {
            // The meaning of a single port depends on the mode already read, so the transport name
            // has to precede client_port. In raw UDP mode "client_port=5000" gives 5000 and 0,
            // otherwise 5000 and 5001.
            ok = NumberPair(arg, 65535, out.mode != RTSPTransport::MODE_RAW_UDP, out.clientRtpPort,
                            out.clientRtcpPort);
        } else if (strcasecmp(name.c_str(), "server_port") == 0 || strcasecmp(name.c_str(), "port") == 0) {
            ok = NumberPair(arg, 65535, true, out.serverRtpPort, out.serverRtcpPort);
        } else if (strcasecmp(name.c_str(), "interleaved") == 0) {
            ok = NumberPair(arg, 255, true, out.rtpChannel, out.rtcpChannel);
        } else if (strcasecmp(name.c_str(), "ttl") == 0) {
            // The ttl is only range-checked; its value isn't kept.
            ok = Number(arg, 255) >= 0;
        } else if (strcasecmp(name.c_str(), "destination") == 0) {
            out.destination = arg;
        }
        if (!ok) return -1;
    }
    return 0;
}

int ParseRequestLine(const char* text, unsigned length, char* cmdName, unsigned cmdNameSize,
                     char* urlPreSuffix, unsigned urlPreSuffixSize, char* urlSuffix,
                     unsigned urlSuffixSize, char* cseq, unsigned cseqSize)
{
    if (!text || !cmdName || !urlPreSuffix || !urlSuffix || !cseq || cmdNameSize == 0 ||
        urlPreSuffixSize == 0 || urlSuffixSize == 0 || cseqSize == 0)
        return 0;
    // Signed, so that bounds such as n - 8 go negative for short input instead of wrapping round.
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
    // No blank found means the text ended or the name didn't fit. The blank itself must fall
    // within the scanned range, so the longest accepted name is cmdNameSize - 2 characters.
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
            // From here p is the lower limit for the backward scans: the slash after the host, or
            // the blank after the command name when no absolute URL was found.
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
    // Kept separately because k now moves back over the spaces to the last URL character.
    const long rtspAt = k + 1;
    while (k > p && text[k] == ' ') --k;

    // Only the last two path segments are kept. For "/a/b/c" the suffix is "c" and the pre-suffix
    // "b"; for "/c" k1 stops at p and the pre-suffix is empty.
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
        // A one-byte buffer has room only for the terminator.
        if (s >= n || cseqSize == 1) return 0;
        unsigned c = 0;
        for (; s < n && c < cseqSize - 1; ++s, ++c) {
            // Success needs the line end to be seen, so a CSeq that is cut off by the buffer or by
            // the end of the text returns 0.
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
    // Locals keep the caller's values untouched when neither form matches.
    double a, b;
    int result = 0;
    // The closed form has to be tried first, since the open one would also accept "npt=10-20" and
    // lose the 20. "npt=10-" converts one number here, falls through, and yields start 10 and end
    // 0, which stands for no end given.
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
