#ifndef SIPPARSER_H
#define SIPPARSER_H

// Turns the text of one received SIP message into a header object and, for
// an SDP body, the session description. Lines end with CR LF or with LF
// alone; a header line goes on over the lines after it that begin with a
// blank, joined before it is read. Works in place on a writable text that
// ends with a NUL (it cuts lines and tokens by writing NULs). No I/O: bytes
// in, a result out. One per received message, owned by the reader that made
// it (event-loop thread).

#include "SDPHeader.h"
#include "SIPHeader.h"

#include <vector>

enum {
    SIP_PARSE_FAILED = -1,
    // The header was read, but the body its Content-Length announces is not
    // all there.
    SIP_PARSE_SHORT_BODY = -2
};

// Splits in place at runs of the delimiters, like strtok_r; the count.
int Tokenize(char* text, const char* delimiters, std::vector<char*>& tokens);
// The text without leading and trailing blanks and tabs.
char* TrimBlanks(char* text);
void ToLowerInPlace(char* text);
// The text after any line ends (CR LF or LF) at its start.
char* SkipLineBreaks(char* text);

class CSIPParser {
public:
    CSIPParser();
    virtual ~CSIPParser();

    // The MANSCDP bodies, which only the GB/T 28181 parser reads.
    virtual int ParseManscdp(const char* body, int length);
    virtual int ParseManscdpXml(const char* body, int length);

    // 0 when the message was taken; the body parser's result when it has a
    // body; SIP_PARSE_SHORT_BODY; -1 for a null text or a bad start line
    // (a request's header then holds the fields read, marked malformed).
    int Parse(char* text);
    // The start line and only the fields an answer copies (Via, From, To,
    // Call-ID, CSeq): the cheap read of a request refused unread. 0, or -1.
    int ParseForAnswer(char* text);
    int ParseStartLine(char* line);
    int ParseHeaderLine(char* line);
    int ParseBody(char* body, int length);
    int ParseSDP(char* body);
    int ParseSDPLine(char* line);

    CSIPHeader* Header() const { return m_pHeader; }
    CSDPHeader& SDP() { return m_sdp; }

private:
    int ParseSDPField(char* line);

    CSIPHeader* m_pHeader;   // owned
    CSDPHeader m_sdp;

    CSIPParser(const CSIPParser&) = delete;
    CSIPParser& operator=(const CSIPParser&) = delete;
};

#endif
