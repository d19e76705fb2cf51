#include "SIPParser.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int Decimal(const char* text)
{
    return (int)strtol(text, nullptr, 10);
}

} // namespace

int Tokenize(char* text, const char* delimiters, std::vector<char*>& tokens)
{
    tokens.clear();
    if (!text) return 0;
    char* save = nullptr;
    for (char* token = strtok_r(text, delimiters, &save); token; token = strtok_r(nullptr, delimiters, &save))
        tokens.push_back(token);
    return (int)tokens.size();
}

char* TrimBlanks(char* text)
{
    while (IsBlank(*text)) ++text;
    size_t length = strlen(text);
    while (length > 0 && IsBlank(text[length - 1])) text[--length] = '\0';
    return text;
}

void ToLowerInPlace(char* text)
{
    for (; *text; ++text) *text = (char)tolower((unsigned char)*text);
}

char* SkipLineBreaks(char* text)
{
    for (;;) {
        if (text[0] == '\r' && text[1] == '\n')
            text += 2;
        else if (text[0] == '\n')
            ++text;
        else
            return text;
    }
}

namespace {

// The line at text cut at its end, CR LF or LF alone (as many stacks send
// it); null when no line end follows. *next: the text after the line end.
char* CutLine(char* text, char** next)
{
    char* lf = strchr(text, '\n');
    if (!lf) return nullptr;
    *next = lf + 1;
    if (lf > text && lf[-1] == '\r') --lf;
    *lf = '\0';
    return text;
}

// The header line at text, cut like a line, with the lines that continue
// it (those beginning with a blank, RFC 3261 section 7.3.1) joined to it:
// each line break with the blanks around it becomes one blank. The joined
// line is shorter than the lines it was made of, so it is built in their
// place and nothing after them moves.
char* CutHeaderLine(char* text, char** next)
{
    char* line = CutLine(text, next);
    if (!line || !*line) return line;
    char* end = line + strlen(line);
    char* after = nullptr;
    for (char* more = *next; IsBlank(*more) && CutLine(more, &after); more = *next = after) {
        while (end > line && IsBlank(end[-1])) --end;
        while (IsBlank(*more)) ++more;
        *end++ = ' ';
        const size_t length = strlen(more);
        memmove(end, more, length + 1);
        end += length;
    }
    return line;
}

// Whether the header line names a field an answer copies.
bool CopiedIntoAnswer(const char* line)
{
    static const char* const kNames[] = {"via", "v", "from", "f", "to", "t", "call-id", "i", "cseq"};
    const char* colon = strchr(line, ':');
    if (!colon) return false;
    const char* start = line;
    const char* end = colon;
    while (start < end && IsBlank(*start)) ++start;
    while (end > start && IsBlank(end[-1])) --end;
    const size_t length = (size_t)(end - start);
    for (const char* name : kNames)
        if (strlen(name) == length && strncasecmp(start, name, length) == 0) return true;
    return false;
}

} // namespace

CSIPParser::CSIPParser() : m_pHeader(nullptr)
{
    m_sdp.m_strSessionName = " ";
    m_sdp.m_strTime = "0 0";
}

CSIPParser::~CSIPParser()
{
    delete m_pHeader;
}

int CSIPParser::ParseManscdp(const char*, int)
{
    return -1;
}

int CSIPParser::ParseManscdpXml(const char*, int)
{
    return -1;
}

int CSIPParser::Parse(char* text)
{
    delete m_pHeader;
    m_pHeader = nullptr;
    if (!text) return -1;
    char* line = text;
    bool badStart = false;
    for (bool first = true;; first = false) {
        char* next = nullptr;
        // The start line is never folded: a line beginning with a blank
        // after it is a header line of its own.
        const char* cut = first ? CutLine(line, &next) : CutHeaderLine(line, &next);
        if (!cut) return badStart ? -1 : 0;   // no empty line: taken without body
        if (!*line) {
            line = next;
            break;
        }
        if (!first) {
            ParseHeaderLine(line);
        } else if (ParseStartLine(line) < 0) {
            // A request whose start line is bad is still read for the
            // fields its 400 copies.
            if (!m_pHeader) return -1;
            badStart = true;
        }
        line = next;
    }
    if (badStart) return -1;
    if (!m_pHeader || m_pHeader->m_nContentLength <= 0) return 0;
    const size_t present = strlen(line);
    if ((size_t)m_pHeader->m_nContentLength > present) return SIP_PARSE_SHORT_BODY;
    line[m_pHeader->m_nContentLength] = '\0';   // bytes past the body are not the body's
    char* body = SkipLineBreaks(line);
    return ParseBody(body, (int)strlen(body));
}

int CSIPParser::ParseForAnswer(char* text)
{
    delete m_pHeader;
    m_pHeader = nullptr;
    char* next = nullptr;
    if (!text || !CutLine(text, &next) || ParseStartLine(text) < 0) return -1;
    for (char* line = next; CutHeaderLine(line, &next) && *line; line = next)
        if (CopiedIntoAnswer(line)) ParseHeaderLine(line);
    return 0;
}

int CSIPParser::ParseStartLine(char* line)
{
    std::vector<char*> tokens;
    const int count = Tokenize(line, " ", tokens);
    if (count < 1) return -1;
    const char* version = nullptr;
    if (strncmp(tokens[0], "SIP/", 4) == 0) {
        // A status line; its reason phrase may be empty.
        if (count < 2) return -1;
        m_pHeader = new CSIPResponseHeader();
        m_pHeader->m_nMethodOrStatus = Decimal(tokens[1]);
        m_pHeader->m_strURIOrReason = count > 2 ? tokens[2] : "";
        version = tokens[0];
    } else {
        // A method the tables do not know is still a request (answered 501).
        const ESIPMethods* method = GetMethodByName(tokens[0]);
        m_pHeader = new CSIPRequestHeader();
        m_pHeader->m_nMethodOrStatus = method ? *method : SIP_METHOD_NONE;
        m_pHeader->m_strMethodText = tokens[0];
        m_pHeader->m_strURIOrReason = count > 1 ? tokens[1] : "";
        // Method, Request-URI and version, nothing less or more.
        if (count != 3) {
            m_pHeader->m_fMalformed = true;
            return -1;
        }
        version = tokens[2];
    }
    if (strncmp(version, "SIP/", 4) != 0) {
        m_pHeader->m_fMalformed = true;
        return -1;
    }
    m_pHeader->SetVersionText(version + 4);
    return 0;
}

int CSIPParser::ParseHeaderLine(char* line)
{
    if (!m_pHeader) return -1;
    char* colon = strchr(line, ':');
    if (!colon) return -1;
    *colon = '\0';
    char* name = TrimBlanks(line);
    ToLowerInPlace(name);
    char* value = TrimBlanks(colon + 1);
    if (strcmp(name, "content-type") == 0 || strcmp(name, "c") == 0) ToLowerInPlace(value);
    m_pHeader->SetHeader(name, value);
    return 0;
}

int CSIPParser::ParseBody(char* body, int length)
{
    if (!m_pHeader || m_pHeader->m_strContentType.empty() || length < 1) return 0;
    const std::string& type = m_pHeader->m_strContentType;
    if (type == "application/sdp") return ParseSDP(body);
    if (type == "application/manscdp") return ParseManscdp(body, length);
    if (type == "application/manscdp+xml") return ParseManscdpXml(body, length);
    return -1;
}

int CSIPParser::ParseSDP(char* body)
{
    int result = 0;
    char* line = body;
    while (*line && result >= 0) {
        char* next = nullptr;
        const bool cut = CutLine(line, &next) != nullptr;
        if (cut && !*line) break;
        result = ParseSDPLine(line);
        if (!cut) break;   // a last line without line end is a line all the same
        line = next;
    }
    return result;
}

int CSIPParser::ParseSDPLine(char* line)
{
    // Several fields on one line ("y=0100000001 f="): cut before each
    // letter-and-"=" that follows a blank, and parse the pieces in turn.
    int result = 0;
    char* field = line;
    for (;;) {
        if (!(field[0] >= 'a' && field[0] <= 'z') || field[1] != '=') return -1;
        char* next = nullptr;
        char* value = field + 2;
        char* equals = strchr(value, '=');
        if (equals && equals - value >= 3 && IsBlank(equals[-2])) {
            equals[-2] = '\0';
            next = equals - 1;
        }
        result = ParseSDPField(field);
        if (!next) return result;
        field = next;
    }
}

int CSIPParser::ParseSDPField(char* line)
{
    const char letter = line[0];
    char* value = TrimBlanks(line + 2);
    switch (letter) {
    case 'v':
        m_sdp.m_nVersion = Decimal(value);
        return 0;
    case 'o':
        m_sdp.m_strOrigin = value;
        return 0;
    case 's':
        m_sdp.m_strSessionName = value;
        return 0;
    case 'c':
        m_sdp.m_strConnection = value;
        return 0;
    case 't':
        m_sdp.m_strTime = value;
        return 0;
    case 'y':
        m_sdp.m_strSSRC = value;
        return 0;
    case 'm': {
        std::vector<char*> tokens;
        if (Tokenize(value, " \t", tokens) < 4) return -1;
        const int kind = strcmp(tokens[0], "video") == 0 ? CSDPMedia::KIND_VIDEO
                         : strcmp(tokens[0], "audio") == 0 ? CSDPMedia::KIND_AUDIO
                                                           : -1;
        m_sdp.m_fMediaRead = true;
        // Another media type's payloads belong to no media of the camera.
        if (kind < 0) {
            m_sdp.m_pCurrent = nullptr;
            return 0;
        }
        m_sdp.SetMedia(kind, Decimal(tokens[1]), tokens[2]);
        m_sdp.m_pCurrent->m_nDirection = m_sdp.m_nDirection;
        for (size_t i = 3; i < tokens.size(); ++i) m_sdp.m_pCurrent->m_lPayloads.m_list.push_back(Decimal(tokens[i]));
        return 0;
    }
    case 'a': {
        CSDPMedia* media = m_sdp.m_pCurrent;
        const int direction = CSDPMedia::DirectionOf(value);
        if (!m_sdp.m_fMediaRead) {
            if (direction >= 0) m_sdp.m_nDirection = direction;
            return 0;
        }
        if (!media) return 0;
        if (direction >= 0)
            media->m_nDirection = direction;
        else if (strncmp(value, "rtpmap:", 7) == 0) {
            std::vector<char*> tokens;
            if (Tokenize(value + 7, " \t", tokens) < 2) return -1;
            char* slash = strchr(tokens[1], '/');
            if (!slash) return -1;
            *slash = '\0';
            media->AddCodec(Decimal(tokens[0]), tokens[1], Decimal(slash + 1), nullptr);
        }
        return 0;
    }
    default:
        return 0;
    }
}
