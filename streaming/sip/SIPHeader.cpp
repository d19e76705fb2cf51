#include "SIPHeader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

int Decimal(const char* text)
{
    return text ? (int)strtol(text, nullptr, 10) : 0;
}

void AppendNumberLine(std::string& out, const char* name, int value)
{
    char line[128];
    snprintf(line, sizeof(line), "%s: %d\r\n", name, value);
    out += line;
}

} // namespace

CSIPHeader::CSIPHeader()
    : m_nVersion(20), m_nCSeq(1), m_eCSeqMethod(SIP_METHOD_NONE), m_nMaxForwards(70), m_nExpires(3600),
      m_nContentLength(0), m_nMethodOrStatus(0), m_fHasCSeq(false), m_fHasContentLength(false), m_fMalformed(false)
{
}

CSIPHeader::~CSIPHeader()
{
}

int CSIPHeader::GetStartLine(std::string&) const
{
    return 0;
}

int CSIPHeader::IsComplete() const
{
    return !m_strTo.empty() && !m_strFrom.empty() && !m_strCallID.empty() && m_nCSeq >= 0 ? 1 : 0;
}

int CSIPHeader::GetHeaderLines(std::string& out) const
{
    if (!m_strContact.empty()) out += "Contact: " + m_strContact + "\r\n";
    if (m_nExpires >= 0) AppendNumberLine(out, "Expires", m_nExpires);
    if (!m_strContentType.empty()) out += "Content-Type: " + m_strContentType + "\r\n";
    // The writer names the device's own agent; a received one is not repeated.
    for (const auto& other : m_mOthers.m_map)
        if (strcasecmp(other.first.c_str(), "user-agent") != 0) out += other.first + ": " + other.second + "\r\n";
    if (m_nContentLength >= 0) AppendNumberLine(out, "Content-Length", m_nContentLength);
    return 0;
}

int CSIPHeader::SetHeader(const char* name, const char* value)
{
    if (!name || !value) return -1;
    const auto& setters = SIPHeaderSetters().m_map;
    auto it = setters.find(name);
    if (it != setters.end()) {
        (this->*(it->second))(value);
        return 0;
    }
    m_mOthers.Update(name, value);
    return -1;
}

const char* CSIPHeader::GetHeader(const char* name) const
{
    if (!name || !*name) return nullptr;
    auto it = m_mOthers.m_map.find(name);
    return it == m_mOthers.m_map.end() ? nullptr : it->second.c_str();
}

void CSIPHeader::SetMaxForwards(const char* value)
{
    m_nMaxForwards = Decimal(value);
}

void CSIPHeader::SetExpires(const char* value)
{
    m_nExpires = Decimal(value);
}

void CSIPHeader::SetContact(const char* value)
{
    if (!m_strContact.empty()) m_strContact += ", ";
    m_strContact += value;
}

void CSIPHeader::SetCallID(const char* value)
{
    if (!m_strCallID.empty() && m_strCallID != value) m_fMalformed = true;
    m_strCallID = value;
}

void CSIPHeader::SetContentLength(const char* value)
{
    // Digits only (RFC 3261 section 20.14): no sign, no other text, no
    // value past what an int holds.
    long length = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9' && length <= 0x7FFFFFFF; ++p) length = length * 10 + (*p - '0');
    if (p == value || *p || length > 0x7FFFFFFF || (m_fHasContentLength && m_nContentLength != (int)length)) {
        m_fMalformed = true;
        if (p == value || *p) return;
    }
    m_fHasContentLength = true;
    m_nContentLength = length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length;
}

void CSIPHeader::SetCSeq(const char* value)
{
    const int number = m_nCSeq;
    const std::string method = m_strCSeqMethodText;
    const bool again = m_fHasCSeq;
    m_fHasCSeq = true;
    m_eCSeqMethod = SIP_METHOD_NONE;
    m_strCSeqMethodText.clear();
    const char* blank = strpbrk(value, " \t");
    m_strCSeqNumberText.assign(value, blank ? (size_t)(blank - value) : strlen(value));
    // Digits only, at most 2^31-1 (RFC 3261 section 8.1.1.5).
    int64_t parsed = 0;
    bool valid = !m_strCSeqNumberText.empty();
    for (char c : m_strCSeqNumberText) {
        if (c < '0' || c > '9' || (parsed = parsed * 10 + (c - '0')) > 0x7FFFFFFF) {
            valid = false;
            break;
        }
    }
    m_nCSeq = valid ? (int)parsed : 0;
    if (!valid) m_fMalformed = true;
    if (blank) {
        while (*blank == ' ' || *blank == '\t') ++blank;
        m_strCSeqMethodText = blank;
        const ESIPMethods* known = GetMethodByName(blank);
        if (known) m_eCSeqMethod = *known;
    }
    if (again && (number != m_nCSeq || method != m_strCSeqMethodText)) m_fMalformed = true;
}

int CSIPHeader::CSeqAfter(int number, int steps)
{
    int64_t next = (int64_t)(number > 0 ? number : 0) + (steps > 0 ? steps : 0);
    while (next > 0x7FFFFFFF) next -= 0x7FFFFFFF;
    return next > 0 ? (int)next : 1;
}

void CSIPHeader::SetVersionText(const char* text)
{
    if (text && text[0] >= '0' && text[0] <= '9' && text[1] == '.' && text[2] >= '0' && text[2] <= '9' && !text[3])
        m_nVersion = (text[0] - '0') * 10 + (text[2] - '0');
    else
        m_nVersion = -1;
}

const char* CSIPHeader::CSeqMethodText() const
{
    const char* name = GetMethodName(m_eCSeqMethod);
    return name ? name : m_strCSeqMethodText.c_str();
}

std::string CSIPHeader::TagOf(const std::string& value)
{
    // The tag follows the URI: in a name-addr after its closing bracket.
    const size_t bracket = value.find('>');
    size_t at = value.find(";tag=", bracket == std::string::npos ? 0 : bracket);
    if (at == std::string::npos) return "";
    at += 5;
    return value.substr(at, value.find_first_of("; \t", at) - at);
}

bool CSIPHeader::HasMandatoryFields() const
{
    return !m_strTo.empty() && !m_strFrom.empty() && !m_strCallID.empty() && m_fHasCSeq;
}

int CSIPHeader::CopyForResponse(const CSIPHeader* request, bool addTag)
{
    if (!request) return -1;
    m_strFrom = request->m_strFrom;
    m_strCallID = request->m_strCallID;
    m_nCSeq = request->m_nCSeq;
    m_eCSeqMethod = request->m_eCSeqMethod;
    m_strCSeqMethodText = request->m_strCSeqMethodText;
    m_strCSeqNumberText = request->m_strCSeqNumberText;
    m_fHasCSeq = request->m_fHasCSeq;
    m_lVia.m_list = request->m_lVia.m_list;
    m_strTo = request->m_strTo;
    if (addTag) AddToTag();
    return 0;
}

int CSIPHeader::AddToTag()
{
    if (m_strTo.empty()) return -1;
    if (HasToTag()) return 0;
    char tag[64];
    if (FormatRandom(";tag=%d", tag, sizeof(tag)) != 0) return -1;
    m_strTo += tag;
    return 0;
}

void CSIPHeader::MakeContact(const char* user, const char* address, int port)
{
    char contact[1024];
    snprintf(contact, sizeof(contact), "<sip:%s@%s:%d>", user ? user : "", address ? address : "", port);
    m_strContact = contact;
}

// ---- requests ----

int CSIPRequestHeader::GetStartLine(std::string& out) const
{
    const char* name = GetMethodName(m_nMethodOrStatus);
    if (!name || m_nVersion < 0) return -1;
    char version[32];
    snprintf(version, sizeof(version), "SIP/%d.%d", m_nVersion / 10, m_nVersion % 10);
    out += std::string(name) + " " + m_strURIOrReason + " " + version;
    return 0;
}

int CSIPRequestHeader::IsComplete() const
{
    return CSIPHeader::IsComplete() && m_nMaxForwards >= 0 ? 1 : 0;
}

int CSIPRequestHeader::GetHeaderLines(std::string& out) const
{
    if (m_nMaxForwards >= 0) AppendNumberLine(out, "Max-Forwards", m_nMaxForwards);
    return CSIPHeader::GetHeaderLines(out);
}

void CSIPRequestHeader::AddLocalVia(const char* address, int port, bool tcp)
{
    if (!address || !*address) return;
    char branch[64];
    if (FormatRandom("z9hG4bK%d", branch, sizeof(branch)) != 0) return;
    char via[1024];
    snprintf(via, sizeof(via), "SIP/2.0/%s %s:%d;rport;branch=%s", tcp ? "TCP" : "UDP", address, port, branch);
    m_lVia.m_list.push_back(via);
}

int CSIPRequestHeader::BuildRequest(int method, const char* callID, const char* user, const char* server,
                                    const char* localAddress, int localPort, bool tcp)
{
    if (!callID || !*callID || !user || !*user || !server || !*server || !localAddress || !*localAddress) return -1;
    m_nMethodOrStatus = method;
    m_eCSeqMethod = method;
    m_fHasCSeq = true;
    m_strURIOrReason = std::string("sip:") + server;
    char to[1024];
    snprintf(to, sizeof(to), "<sip:%s@%s>", user, server);
    m_strTo = to;
    char tag[64];
    if (FormatRandom(";tag=%d", tag, sizeof(tag)) != 0) return -1;
    m_strFrom = std::string(to) + tag;
    MakeContact(user, localAddress, localPort);
    m_strCallID = callID;
    AddLocalVia(localAddress, localPort, tcp);
    m_nCSeq = 1;
    return 0;
}

int CSIPRequestHeader::BuildAuthorizedRequest(int method, const char* uri, const char* contact,
                                              const CSIPHeader* challenge, const char* localAddress, int localPort,
                                              bool tcp)
{
    if (!challenge) return -1;
    return BuildStoredRequest(method, uri, contact, challenge->m_strTo.c_str(), challenge->m_strFrom.c_str(),
                              challenge->m_strCallID.c_str(), challenge->m_nCSeq, localAddress, localPort, tcp);
}

int CSIPRequestHeader::BuildStoredRequest(int method, const char* uri, const char* contact, const char* to,
                                          const char* from, const char* callID, int cseqBase,
                                          const char* localAddress, int localPort, bool tcp)
{
    if (!uri || !*uri) return -1;
    m_nMethodOrStatus = method;
    m_eCSeqMethod = method;
    m_fHasCSeq = true;
    m_strURIOrReason = uri;
    m_strContact = contact ? contact : "";
    m_strTo = to ? to : "";
    m_strFrom = from ? from : "";
    m_strCallID = callID ? callID : "";
    AddLocalVia(localAddress, localPort, tcp);
    m_nCSeq = CSeqAfter(cseqBase, 1);
    return 0;
}

int CSIPRequestHeader::CopyReversed(const CSIPHeader* other)
{
    if (!other) return -1;
    m_strCallID = other->m_strCallID;
    m_nCSeq = other->m_nCSeq;
    m_eCSeqMethod = other->m_eCSeqMethod;
    m_nMethodOrStatus = other->m_eCSeqMethod;
    m_fHasCSeq = true;
    m_lVia.m_list = other->m_lVia.m_list;
    m_strFrom = other->m_strTo;
    m_strTo = other->m_strFrom;
    return 0;
}

// ---- responses ----

int CSIPResponseHeader::GetStartLine(std::string& out) const
{
    char line[96];
    snprintf(line, sizeof(line), "SIP/%d.%d %d ", m_nVersion / 10, m_nVersion % 10, m_nMethodOrStatus);
    out += line + m_strURIOrReason;
    return 0;
}
