#include "RtspFraming.h"

#include <strings.h>

namespace {

const char kContentLength[] = "Content-Length";
const unsigned kContentLengthSize = sizeof(kContentLength) - 1;

bool IsBlank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// Blanks and the line breaks of a header field folded over lines.
bool IsSpace(uint8_t c)
{
    return IsBlank(c) || c == '\r' || c == '\n';
}

// The length of the header name at the start of the line when it names
// the Content-Length (SIP's compact form "l" too), else 0.
unsigned LengthNameSize(const uint8_t* line, unsigned size, bool compact)
{
    if (size > kContentLengthSize && strncasecmp((const char*)line, kContentLength, kContentLengthSize) == 0)
        return kContentLengthSize;
    if (compact && size > 1 && (line[0] == 'l' || line[0] == 'L') && (IsBlank(line[1]) || line[1] == ':')) return 1;
    return 0;
}

// The body length a header field announces: -1 when the field is not a
// Content-Length header, -2 when its value is not a number; values above
// limit come back as limit + 1.
long BodyLength(const uint8_t* line, unsigned size, unsigned long limit, bool compact)
{
    unsigned i = LengthNameSize(line, size, compact);
    if (i == 0) return -1;
    while (i < size && IsBlank(line[i])) ++i;
    if (i == size || line[i] != ':') return -1;
    ++i;
    while (i < size && IsSpace(line[i])) ++i;
    unsigned long value = 0;
    unsigned digits = 0;
    for (; i < size && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
        if (value <= limit) value = value * 10 + (line[i] - '0');
    while (i < size && IsSpace(line[i])) ++i;
    if (digits == 0 || i != size) return -2;
    return value > limit ? (long)limit + 1 : (long)value;
}

int MessageLength(const uint8_t* bytes, unsigned count, unsigned maxLength, unsigned* headerLength,
                  unsigned* messageLength, bool sip)
{
    unsigned long body = 0;
    bool sawLength = false;
    // The header field last seen, read once the line after it shows that it
    // is whole: SIP folds a field over the lines that begin with a blank
    // (RFC 3261 section 7.3.1).
    unsigned fieldStart = 0, fieldEnd = 0;
    const auto readField = [&]() -> bool {
        if (sawLength || fieldEnd == fieldStart) return true;
        const long value = BodyLength(bytes + fieldStart, fieldEnd - fieldStart, maxLength, sip);
        if (value == -2) return false;
        if (value >= 0) {
            body = (unsigned long)value;
            sawLength = true;
        }
        return true;
    };
    unsigned lineStart = 0;
    bool crLines = false;   // the last line ended with a lone CR
    for (unsigned i = 0; i < count; ++i) {
        if (i >= maxLength) return RTSP_MESSAGE_TOO_LONG;
        if (bytes[i] != '\r' && bytes[i] != '\n') continue;
        // A CR as the last byte may be the first half of CR LF: wait for the
        // next, unless the lines so far ended with CR alone.
        if (bytes[i] == '\r' && i + 1 == count && !(crLines && i == lineStart)) break;
        unsigned next = bytes[i] == '\r' && i + 1 < count && bytes[i + 1] == '\n' ? i + 2 : i + 1;
        crLines = bytes[i] == '\r' && next == i + 1;
        if (i == lineStart) {
            if (!readField()) return RTSP_MESSAGE_BAD_LENGTH;
            if (next > maxLength) return RTSP_MESSAGE_TOO_LONG;
            unsigned long total = next + body;
            if (total > maxLength) return RTSP_MESSAGE_TOO_LONG;
            if (headerLength) *headerLength = next;
            if (messageLength) *messageLength = (unsigned)total;
            return total <= count ? (int)total : RTSP_MESSAGE_INCOMPLETE;
        }
        if (sip && IsBlank(bytes[lineStart]) && fieldEnd > fieldStart) {
            fieldEnd = i;
        } else {
            if (!readField()) return RTSP_MESSAGE_BAD_LENGTH;
            fieldStart = lineStart;
            fieldEnd = i;
        }
        lineStart = next;
        i = next - 1;
    }
    return count >= maxLength ? RTSP_MESSAGE_TOO_LONG : RTSP_MESSAGE_INCOMPLETE;
}

} // namespace

int RtspMessageLength(const uint8_t* bytes, unsigned count, unsigned maxLength, unsigned* headerLength,
                      unsigned* messageLength)
{
    return MessageLength(bytes, count, maxLength, headerLength, messageLength, false);
}

int SipMessageLength(const uint8_t* bytes, unsigned count, unsigned maxLength, unsigned* headerLength,
                     unsigned* messageLength)
{
    return MessageLength(bytes, count, maxLength, headerLength, messageLength, true);
}
