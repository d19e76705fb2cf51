/*
 * Turns a registrar's digest challenge into the Authorization value that answers it, and a
 * registrar's date into a compact time text. A challenge is first parsed into a SIPChallenge; that
 * same object is then passed to the builder, which takes realm, nonce and opaque from it and
 * counts each answer in its nonceCount. The object must therefore outlive a single request, or the
 * count would start again under the same nonce. The date reader shares only the blank skipping
 * with this path and keeps no state.
 */
#include "SIPChallenge.h"

#include "rtsp/Authenticator.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* SkipBlanks(const char* p)
{
    while (IsBlank(*p)) ++p;
    return p;
}

// Whether the comma-separated list holds the token.
bool ListHas(const std::string& list, const char* token)
{
    // Items are compared whole and with regard to case: "auth-int, auth" yields "auth-int", no
    // match, then "auth", a match. A start equal to the size is still a valid, empty last item, so
    // an empty list ends after one pass.
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        size_t first = start, last = end;
        while (first < last && IsBlank(list[first])) ++first;
        while (last > first && IsBlank(list[last - 1])) --last;
        if (list.compare(first, last - first, token) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A value written back as a quoted string.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Digits of an exact count; -1 when one is missing.
int ReadDigits(const char*& p, int count)
{
    // On failure p stays at the offending character, which may be the terminator, so a short text
    // is never read past its end.
    int value = 0;
    for (int i = 0; i < count; ++i, ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

bool ReadSeparator(const char*& p, char separator)
{
    if (*p != separator) return false;
    ++p;
    return true;
}

int DaysInMonth(int year, int month)
{
    // The month must already be 1 to 12, since it indexes the table. 2000 is a leap year, 1900 is
    // not.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

int ParseChallenge(const char* value, SIPChallenge* challenge)
{
    if (!value || !challenge) return -1;
    const char* p = SkipBlanks(value);
    // The blank after the scheme is required, so a longer word that merely begins with it is
    // refused.
    if (strncasecmp(p, "Digest", 6) != 0 || !IsBlank(p[6])) return -1;
    p += 6;
    // Filled aside and copied out at the end: a failed parse leaves the caller's challenge as it
    // was, a successful one replaces it whole, with status and nonceCount back at 0.
    SIPChallenge read;
    std::string qop;
    bool haveRealm = false, haveNonce = false;
    for (;;) {
        while (IsBlank(*p) || *p == ',') ++p;
        if (!*p) break;
        const char* nameStart = p;
        while (*p && *p != '=' && *p != ',' && !IsBlank(*p)) ++p;
        const std::string name(nameStart, (size_t)(p - nameStart));
        p = SkipBlanks(p);
        if (*p != '=') return -1;
        p = SkipBlanks(p + 1);
        std::string text;
        if (*p == '"') {
            for (++p; *p != '"'; ++p) {
                // An escaped character is taken literally, so \" does not end the string. A
                // backslash just before the terminator is not skipped over, and the next round
                // finds the end and fails.
                if (*p == '\\' && p[1]) ++p;
                if (!*p) return -1;   // unterminated
                text += *p;
            }
            ++p;
        } else {
            const char* start = p;
            while (*p && *p != ',' && !IsBlank(*p)) ++p;
            text.assign(start, (size_t)(p - start));
        }
        // Unknown names are read past and dropped; of a repeated name the last value counts.
        if (strcasecmp(name.c_str(), "realm") == 0) {
            read.realm = text;
            haveRealm = true;
        } else if (strcasecmp(name.c_str(), "nonce") == 0) {
            read.nonce = text;
            haveNonce = true;
        } else if (strcasecmp(name.c_str(), "opaque") == 0) {
            read.opaque = text;
        } else if (strcasecmp(name.c_str(), "algorithm") == 0) {
            read.algorithm = text;
        } else if (strcasecmp(name.c_str(), "qop") == 0) {
            qop = text;
        } else if (strcasecmp(name.c_str(), "stale") == 0) {
            read.stale = strcasecmp(text.c_str(), "true") == 0;
        }
    }
    // An empty realm is accepted as long as it is present; an empty nonce is not.
    if (!haveRealm || !haveNonce || read.nonce.empty()) return -1;
    read.qopAuth = ListHas(qop, "auth");
    *challenge = read;
    return 0;
}

bool ChallengeAlgorithmKnown(const SIPChallenge& challenge)
{
    return challenge.algorithm.empty() || strcasecmp(challenge.algorithm.c_str(), "MD5") == 0;
}

int BuildAuthorization(SIPChallenge* challenge, const char* user, const char* password, const char* method,
                       const char* uri, std::string* value)
{
    if (!challenge || !user || !password || !method || !uri || !value) return -1;
    if (!ChallengeAlgorithmKnown(*challenge)) return -1;
    Authenticator authenticator;
    authenticator.SetUserPassword(user, password, 0);
    char count[9] = "";
    std::string cnonce;
    if (challenge->qopAuth) {
        unsigned char random[16];
        if (!FillRandomBytes(random, sizeof(random))) return -1;
        // Two digits for each of 16 bytes plus the terminator make 33; each write's terminator is
        // overwritten by the next pair.
        char hex[33];
        for (size_t i = 0; i < sizeof(random); ++i) snprintf(hex + 2 * i, 3, "%02x", random[i]);
        cnonce = hex;
        // Raised before use, so the first answer to a nonce carries 00000001. The count stays
        // raised even if no response results.
        snprintf(count, sizeof(count), "%08x", ++challenge->nonceCount);
        // With qop the response is MD5(HA1:nonce:nc:cnonce:qop:HA2): the
        // engine's MD5(HA1:nonce:HA2) with those fields after the nonce.
        const std::string extended = challenge->nonce + ":" + count + ":" + cnonce + ":auth";
        authenticator.SetRealmNonce(challenge->realm.c_str(), extended.c_str());
    } else {
        ++challenge->nonceCount;
        authenticator.SetRealmNonce(challenge->realm.c_str(), challenge->nonce.c_str());
    }
    char* response = authenticator.DigestResponse(method, uri);
    if (!response) return -1;
    *value = "Digest username=" + Quoted(user) + ", realm=" + Quoted(challenge->realm) +
             ", nonce=" + Quoted(challenge->nonce) + ", uri=" + Quoted(uri) + ", response=\"" + response +
             "\", algorithm=MD5";
    // The response text has been copied into the value by now, and no return lies between
    // obtaining and releasing it.
    Authenticator::ReleaseResponse(response);
    if (!challenge->opaque.empty()) *value += ", opaque=" + Quoted(challenge->opaque);
    // These must be the very count and cnonce that went into the digest, or the server computes a
    // different response. The nonce field above carries the plain nonce, not the extended one.
    if (challenge->qopAuth) *value += std::string(", qop=auth, nc=") + count + ", cnonce=\"" + cnonce + "\"";
    return 0;
}

int FormatServerTime(const char* date, char* text, size_t size)
{
    if (!date || !text) return -1;
    const char* p = date;
    const int year = ReadDigits(p, 4);
    if (year < 0 || !ReadSeparator(p, '-')) return -1;
    const int month = ReadDigits(p, 2);
    // A failed read gives -1, which the lower bound catches. The month is checked before the day
    // because the day's limit depends on it.
    if (month < 1 || month > 12 || !ReadSeparator(p, '-')) return -1;
    const int day = ReadDigits(p, 2);
    if (day < 1 || day > DaysInMonth(year, month) || !ReadSeparator(p, 'T')) return -1;
    const int hour = ReadDigits(p, 2);
    if (hour < 0 || hour > 23 || !ReadSeparator(p, ':')) return -1;
    const int minute = ReadDigits(p, 2);
    if (minute < 0 || minute > 59 || !ReadSeparator(p, ':')) return -1;
    const int second = ReadDigits(p, 2);
    if (second < 0 || second > 59) return -1;
    // A fraction needs at least one digit and is cut off, not rounded: "2024-02-29T08:05:09.250"
    // gives "TST20240229080509".
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') return -1;
        while (*p >= '0' && *p <= '9') ++p;
    }
    // Only blanks may follow, so a zone suffix such as "Z" is refused.
    if (*SkipBlanks(p)) return -1;
    const int n = snprintf(text, size, "TST%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);
    // The result takes 17 characters, so the buffer needs 18; with less, the text is cut short and
    // -1 returned.
    return n > 0 && (size_t)n < size ? 0 : -1;
}
