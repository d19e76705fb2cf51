#include "SIPContact.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

bool IsAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHex(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsTokenChar(char c)
{
    return IsAlnum(c) || (c && strchr("-.!%*_+`'~", c));
}

// The reader's position in the value and its end.
struct CCursor {
    const char* p;
    const char* end;

    bool AtEnd() const { return p >= end; }
    char Peek() const { return p < end ? *p : '\0'; }
    void SkipBlanks()
    {
        while (p < end && IsBlank(*p)) ++p;
    }
    // A run of characters of the class, at least one.
    bool Run(bool (*in)(char), std::string* out = nullptr)
    {
        const char* start = p;
        while (p < end && in(*p)) ++p;
        if (out) out->assign(start, (size_t)(p - start));
        return p > start;
    }
    // unreserved, escaped ("%" and two hex digits) and the extra marks: how
    // many characters, -1 for a broken escape.
    int UriRun(const char* marks, std::string* out = nullptr)
    {
        const char* start = p;
        while (p < end) {
            if (*p == '%') {
                if (end - p < 3 || !IsHex(p[1]) || !IsHex(p[2])) return -1;
                p += 3;
            } else if (*p && (IsAlnum(*p) || strchr("-_.!~*'()", *p) || strchr(marks, *p))) {
                ++p;
            } else {
                break;
            }
        }
        if (out) out->assign(start, (size_t)(p - start));
        return (int)(p - start);
    }
    // A quoted string with its quoted pairs resolved; false when unterminated.
    bool Quoted(std::string* out)
    {
        if (Peek() != '"') return false;
        for (++p; p < end; ++p) {
            if (*p == '"') {
                ++p;
                return true;
            }
            if (*p == '\r' || *p == '\n') return false;
            if (*p == '\\') {
                if (++p >= end || *p == '\r' || *p == '\n' || (unsigned char)*p > 0x7F) return false;
            }
            if (out) out->push_back(*p);
        }
        return false;
    }
};

const char kUserMarks[] = "&=+$,;?/";
const char kPasswordMarks[] = "&=+$,";
const char kParamMarks[] = "[]/:&+$";
const char kHeaderMarks[] = "[]/?:+$";

// Dotted decimal, four numbers of 0..255.
bool IsIPv4(const std::string& host)
{
    int parts = 0;
    size_t at = 0;
    while (at <= host.size()) {
        const size_t dot = host.find('.', at);
        const std::string part = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            atoi(part.c_str()) > 255 || ++parts > 4)
            return false;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

// Labels of letters, digits and inner hyphens; the last begins with a
// letter; one final dot may follow.
bool IsHostname(std::string host)
{
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    std::string label;
    size_t at = 0;
    for (;;) {
        const size_t dot = host.find('.', at);
        label = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
        for (char c : label)
            if (!IsAlnum(c) && c != '-') return false;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return IsAlpha(label.front());
}

bool IsHostChar(char c)
{
    return IsAlnum(c) || c == '-' || c == '.';
}

// host [":" port]: an IPv6 reference, an IPv4 address or a hostname; the
// port 1..65535 in digits.
bool ReadHostPort(CCursor& c, SIPContact* contact)
{
    if (c.Peek() == '[') {
        const char* close = (const char*)memchr(c.p, ']', (size_t)(c.end - c.p));
        if (!close) return false;
        const std::string inside(c.p + 1, close);
        unsigned char address[16];
        if (inside.empty() || inside.size() > 45 || inet_pton(AF_INET6, inside.c_str(), address) != 1) return false;
        contact->host.assign(c.p, close + 1);
        c.p = close + 1;
    } else {
        std::string host;
        if (!c.Run(IsHostChar, &host)) return false;
        const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
        if (numeric ? !IsIPv4(host) : !IsHostname(host)) return false;
        contact->host = host;
    }
    if (c.Peek() != ':') return true;
    ++c.p;
    long port = 0;
    const char* start = c.p;
    for (; !c.AtEnd() && IsDigit(*c.p); ++c.p)
        if ((port = port * 10 + (*c.p - '0')) > 65535) return false;
    if (c.p == start || port < 1) return false;
    contact->port = (int)port;
    return true;
}

// A SIP or SIPS URI, whole: scheme, userinfo, host and port, parameters
// and headers.
bool ReadURI(const char* begin, const char* end, SIPContact* contact)
{
    CCursor c{begin, end};
    const size_t length = (size_t)(end - begin);
    if (length >= 4 && strncasecmp(begin, "sip:", 4) == 0)
        c.p += 4;
    else if (length >= 5 && strncasecmp(begin, "sips:", 5) == 0)
        c.p += 5;
    else
        return false;
    // Neither a parameter nor a header holds "@": one marks the userinfo.
    if (memchr(c.p, '@', (size_t)(end - c.p))) {
        if (c.UriRun(kUserMarks, &contact->user) <= 0) return false;
        if (c.Peek() == ':') {
            ++c.p;
            if (c.UriRun(kPasswordMarks) < 0) return false;
        }
        if (c.Peek() != '@') return false;
        ++c.p;
    }
    if (!ReadHostPort(c, contact)) return false;
    while (c.Peek() == ';') {
        ++c.p;
        if (c.UriRun(kParamMarks) <= 0) return false;
        if (c.Peek() == '=') {
            ++c.p;
            if (c.UriRun(kParamMarks) <= 0) return false;
        }
    }
    if (c.Peek() == '?') {
        do {
            ++c.p;
            if (c.UriRun(kHeaderMarks) <= 0 || c.Peek() != '=') return false;
            ++c.p;
            if (c.UriRun(kHeaderMarks) < 0) return false;
        } while (c.Peek() == '&');
    }
    if (!c.AtEnd()) return false;
    contact->uri.assign(begin, end);
    return true;
}

bool IsGenValueChar(char c)
{
    return IsTokenChar(c) || c == '[' || c == ']' || c == ':';
}

// *(SEMI generic-param) up to the end of the value.
bool ReadHeaderParams(CCursor& c, SIPContact* contact)
{
    for (;;) {
        c.SkipBlanks();
        if (c.AtEnd()) return true;
        if (c.Peek() != ';') return false;
        ++c.p;
        c.SkipBlanks();
        std::string name, value;
        if (!c.Run(IsTokenChar, &name)) return false;
        c.SkipBlanks();
        if (c.Peek() == '=') {
            ++c.p;
            c.SkipBlanks();
            const char* start = c.p;
            if (c.Peek() == '"' ? !c.Quoted(nullptr) : !c.Run(IsGenValueChar)) return false;
            value.assign(start, c.p);
        }
        contact->params.emplace_back(name, value);
    }
}

} // namespace

int ParseContact(const std::string& value, SIPContact* contact)
{
    if (!contact) return -1;
    *contact = SIPContact();
    CCursor c{value.data(), value.data() + value.size()};
    c.SkipBlanks();
    // The display name: a quoted string, or token words before the bracket.
    bool bracketed = false;
    if (c.Peek() == '"') {
        if (!c.Quoted(&contact->displayName)) return -1;
        c.SkipBlanks();
        if (c.Peek() != '<') return -1;
        bracketed = true;
    } else if (c.Peek() == '<') {
        bracketed = true;
    } else {
        CCursor words = c;
        while (words.Run(IsTokenChar)) {
            const char* wordEnd = words.p;
            words.SkipBlanks();
            if (words.Peek() == '<') {
                contact->displayName.assign(c.p, wordEnd);
                c = words;
                bracketed = true;
                break;
            }
        }
    }
    if (bracketed) {
        const char* open = c.p + 1;
        const char* close = (const char*)memchr(open, '>', (size_t)(c.end - open));
        if (!close || !ReadURI(open, close, contact)) return -1;
        c.p = close + 1;
    } else {
        // A bare URI ends where its header's parameters (or a list) begin;
        // one with headers ("?") must be in brackets.
        const char* start = c.p;
        while (!c.AtEnd() && !IsBlank(*c.p) && *c.p != ';' && *c.p != ',' && *c.p != '?') ++c.p;
        if (!ReadURI(start, c.p, contact)) return -1;
    }
    if (!ReadHeaderParams(c, contact)) return -1;
    return 0;
}
