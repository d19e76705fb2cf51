/*
 * Assembles one SIP message as text. A WriteMessage call stores the borrowed header and SDP
 * pointers, then Write checks the header, builds the body, stores its size in the header object
 * and appends start line, headers, blank line and body to the caller's string. The buffer form
 * goes through a local string, so a message that does not fit leaves the buffer untouched. The
 * header and SDP must stay alive for the call, and the header's content length is changed by it.
 */
#include "SIPWriter.h"

#include <cstdio>
#include <cstring>

namespace {

bool HasLineBreak(const std::string& text)
{
    return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

// A value with a line break would end its line and start a header line of
// the sender's choosing.
bool HeaderSafe(const CSIPHeader& h)
{
    const std::string* texts[] = {&h.m_strTo, &h.m_strFrom, &h.m_strCallID, &h.m_strContact, &h.m_strContentType,
                                  &h.m_strURIOrReason, &h.m_strCSeqMethodText,
                                  &h.m_strCSeqNumberText};
    for (const std::string* text : texts)
        if (HasLineBreak(*text)) return false;
    for (const std::string& via : h.m_lVia.m_list)
        if (HasLineBreak(via)) return false;
    // Names are checked too: a colon inside a name would end it early, and its remainder would be
    // read as part of the value.
    for (const auto& other : h.m_mOthers.m_map)
        if (HasLineBreak(other.first) || HasLineBreak(other.second) || other.first.find(':') != std::string::npos)
            return false;
    return true;
}

} // namespace

CSIPWriter::CSIPWriter() : m_pHeader(nullptr), m_pSDP(nullptr)
{
}

CSIPWriter::~CSIPWriter()
{
}

int CSIPWriter::WriteManscdp(std::string&)
{
    return -1;
}

int CSIPWriter::WriteManscdpXml(std::string&)
{
    return -1;
}

int CSIPWriter::WriteMessage(CSIPHeader* header, CSDPHeader* sdp, char* buffer, int size)
{
    if (!header) return -1;
    m_pHeader = header;
    m_pSDP = sdp;
    return Write(buffer, size);
}

int CSIPWriter::WriteMessage(CSIPHeader* header, CSDPHeader* sdp, std::string& out)
{
    if (!header) return -1;
    m_pHeader = header;
    m_pSDP = sdp;
    return Write(out);
}

int CSIPWriter::Write(char* buffer, int size)
{
    if (!buffer || size <= 0) return -1;
    std::string text;
    // Strictly less than size, to leave room for the NUL: a buffer of 100 takes at most 99
    // characters.
    if (Write(text) != 0 || text.size() >= (size_t)size) return -1;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// Each failure returns before the first append, so on -1 the text already in out is unchanged.
int CSIPWriter::Write(std::string& out)
{
    if (!m_pHeader) return -1;
    CSIPHeader& h = *m_pHeader;
    // A 400 answers a request that may lack the very fields it would copy:
    // it goes out with the ones present.
    const bool badRequestAnswer = !h.IsRequest() && h.m_nMethodOrStatus == 400;
    if (!h.IsComplete() && !badRequestAnswer) return -1;
    if (!HeaderSafe(h)) return -1;
    std::string start;
    if (h.GetStartLine(start) < 0) return -1;

    std::string body;
    const std::string& type = h.m_strContentType;
    if (type == "application/sdp" && m_pSDP) {
        // A half-written description is dropped; the message then goes out with an empty body.
        if (WriteSDP(body) != 0) body.clear();
    } else if (type == "application/manscdp") {
        WriteManscdp(body);
    } else if (type == "application/manscdp+xml") {
        WriteManscdpXml(body);
    }
    // Must precede GetHeaderLines, so that the lines are taken from a header that already holds
    // this body's length.
    h.m_nContentLength = (int)body.size();

    std::string lines;
    if (h.GetHeaderLines(lines) < 0) return -1;
    // Appended in place: no text is built twice.
    const auto line = [&out](const char* name, const std::string& value) {
        out.append(name).append(": ").append(value).append("\r\n");
    };
    out.reserve(out.size() + start.size() + lines.size() + body.size() + 256);
    out.append(start).append("\r\n");
    for (const std::string& via : h.m_lVia.m_list) line("Via", via);
    if (!h.m_strTo.empty()) line("To", h.m_strTo);
    if (!h.m_strFrom.empty()) line("From", h.m_strFrom);
    if (!h.m_strCallID.empty()) line("Call-ID", h.m_strCallID);
    // An answer carries its request's CSeq exactly as received, an empty
    // one included: never a number the request did not carry.
    const bool echoed = !h.IsRequest() && h.m_fHasCSeq;
    std::string cseq = echoed ? h.m_strCSeqNumberText : std::to_string(h.m_nCSeq);
    const char* method = h.CSeqMethodText();
    // Number 20 and method MESSAGE give "20 MESSAGE"; an echoed empty number gives the method
    // alone, with no leading space.
    if (*method) cseq.append(cseq.empty() ? "" : " ").append(method);
    if (h.m_fHasCSeq || !badRequestAnswer) line("CSeq", cseq);
    out.append("User-Agent: ZQ IP Camera\r\n").append(lines).append("\r\n").append(body);
    return 0;
}

int CSIPWriter::WriteSDP(std::string& out)
{
    return m_pSDP ? m_pSDP->GetText(out) : -1;
}
