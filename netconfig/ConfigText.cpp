/*
 * Turns configuration text into checked values and values into the text of configuration files,
 * without opening a file. The parsers walk NUL-terminated text with the small cursor helpers at
 * the top, and the writers build a whole file in a string. SplitDNSText and the SNMP and
 * supplicant writers refuse input that fails the value checks. MakeResolvConf takes its fields as
 * given, and so does MakeDhclientConf with the domain, so their DNSFields need to come from
 * SplitDNSText.
 */
#include "ConfigText.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Printable ASCII, 0x20 to 0x7e. Line ends fall below the range, and bytes from 0x80 up fail
// whether char is signed or not.
bool Printable(char c)
{
    return c >= 0x20 && c < 0x7f;
}

// Characters of the text up to the line end, at most max of them, without
// trailing blanks.
std::string LineValue(const char* p, size_t max)
{
    size_t n = 0;
    while (p[n] && p[n] != '\n' && p[n] != '\r' && n < max) ++n;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    return std::string(p, n);
}

// The next field with strtok semantics on '-': skips a run of separators,
// then reads up to the next one. Null at the end of the text.
const char* NextField(const char** cursor, std::string* field)
{
    const char* p = *cursor;
    while (*p == '-') ++p;
    if (!*p) return nullptr;
    const char* start = p;
    while (*p && *p != '-') ++p;
    field->assign(start, p - start);
    *cursor = p;
    return start;
}

bool DigitsAt(const char* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Needs digits that DigitsAt has checked; "59" gives 5, then 5 * 10 + 9 = 59.
int Number(const char* p, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Skips blanks; their number.
size_t SkipBlanks(const char** p)
{
    const char* s = *p;
    while (IsBlank(*s)) ++s;
    size_t n = (size_t)(s - *p);
    *p = s;
    return n;
}

// minDigits..maxDigits hexadecimal digits and nothing else (no sign, no
// "0x"), stopping before the first other character. 0, or -1.
int HexField(const char** p, size_t minDigits, size_t maxDigits, unsigned int* value)
{
    const char* s = *p;
    unsigned int v = 0;
    size_t n = 0;
    // Each digit shifts the value left by four bits: "1f" gives 1, then 0x1f. Callers ask for at
    // most 8 digits, which fit in 32 bits.
    for (; n < maxDigits && isxdigit((unsigned char)s[n]); ++n)
        v = v << 4 | (unsigned int)(isdigit((unsigned char)s[n]) ? s[n] - '0' : (tolower((unsigned char)s[n]) - 'a' + 10));
    if (n < minDigits) return -1;
    *value = v;
    *p = s + n;
    return 0;
}

} // namespace

bool CConfigText::IsIPv4Address(const char* text)
{
    struct in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1;
}

bool CConfigText::IsIPAddress(const char* text)
{
    struct in6_addr a;
    return text && (IsIPv4Address(text) || inet_pton(AF_INET6, text, &a) == 1);
}

bool CConfigText::IsHostName(const char* text)
{
    if (!text || !*text || strlen(text) > 253) return false;
    size_t label = 0;
    char prev = '.';
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '.') {
            // An empty label, as in ".a" or "a..b", or one that ends in a hyphen, as in "a-.b".
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            ++label;
        } else if (c == '-') {
            if (label == 0) return false;
            ++label;
        } else {
            return false;
        }
        if (label > 63) return false;
        prev = c;
    }
    // The last label has no dot after it to trigger the checks above, so its end is tested here; a
    // trailing dot is refused too.
    return prev != '-' && prev != '.';
}

bool CConfigText::IsConfigWord(const char* text)
{
    if (!text || !*text || strlen(text) > 127) return false;
    for (const char* p = text; *p; ++p)
        if (!Printable(*p) || *p == ' ' || *p == '"' || *p == '\'' || *p == '\\' || *p == '#') return false;
    return true;
}

bool CConfigText::IsQuotable(const char* text)
{
    if (!text || !*text || strlen(text) > 127) return false;
    for (const char* p = text; *p; ++p)
        if (!Printable(*p) || *p == '"' || *p == '\\') return false;
    return true;
}

int CConfigText::SplitDNSText(const char* text, DNSFields* out)
{
    *out = DNSFields();
    if (!text) return 0;
    const char* cursor = text;
    std::string field;
    std::string* servers[2] = {&out->server1, &out->server2};
    // With A an address, "A- -my-lan" gives server1 = A, an empty server2 from the blank field and
    // the domain "my-lan", whose hyphen survives because NextField is not used for it.
    for (std::string* server : servers) {
        // Text that ends early is no error: the servers read so far stand and the rest stays
        // empty.
        if (!NextField(&cursor, &field)) return 0;
        if (field[0] == ' ') continue;          // the front end's empty field
        // A mistyped server would become a "nameserver" or "search" line.
        if (!IsIPAddress(field.c_str())) {
            *out = DNSFields();
            return -1;
        }
        *server = field;
    }
    while (*cursor == '-') ++cursor;
    if (!*cursor || *cursor == ' ') return 0;
    // The domain is the rest of the text, hyphens and all.
    if (!IsHostName(cursor)) {
        *out = DNSFields();
        return -1;
    }
    out->domain = cursor;
    return 0;
}

std::string CConfigText::MakeDhclientConf(const DNSFields& dns)
{
    std::string s;
    if (!dns.domain.empty()) s += "supersede domain-name \"" + dns.domain + "\";\n";
    // The second server is written first, since the next prepend puts server1 in front of it. An
    // empty server fails the address test and gets no line.
    if (IsIPv4Address(dns.server2.c_str())) s += "prepend domain-name-servers " + dns.server2 + ";\n";
    if (IsIPv4Address(dns.server1.c_str())) s += "prepend domain-name-servers " + dns.server1 + ";\n";
    return s;
}

std::string CConfigText::FirstNameserver(const std::string& resolvConf)
{
    size_t pos = 0;
    while (pos < resolvConf.size()) {
        size_t end = resolvConf.find('\n', pos);
        if (end == std::string::npos) end = resolvConf.size();
        // The word has to stand at the start of the line, so an indented or commented-out entry is
        // passed over.
        if (resolvConf.compare(pos, 10, "nameserver") == 0) {
            const char* p = resolvConf.c_str() + pos + 10;
            while (*p == ' ' || *p == '\t') ++p;
            // Room for the longest IPv6 address text.
            std::string value = LineValue(p, INET6_ADDRSTRLEN - 1);
            // The first such line decides: when its value is no address the result is empty, and
            // later lines are not tried.
            return IsIPAddress(value.c_str()) ? value : std::string();
        }
        pos = end + 1;
    }
    return std::string();
}

std::string CConfigText::MakeResolvConf(const DNSFields& dns, const std::string& currentFirst)
{
    std::string s;
    if (!dns.domain.empty()) s += "search " + dns.domain + "\n";
    const std::string& first = dns.server1.empty() ? currentFirst : dns.server1;
    if (!first.empty()) s += "nameserver " + first + "\n";
    if (!dns.server2.empty()) s += "nameserver " + dns.server2 + "\n";
    return s;
}

int CConfigText::MakeSnmpdConf(const SNMPText& snmp, std::string* out)
{
    bool v3 = snmp.version == 1;
    const std::string& readWord = v3 ? snmp.fixedRead : snmp.readCommunity;
    const std::string& writeWord = v3 ? snmp.fixedWrite : snmp.writeCommunity;
    // Both words end up unquoted on a com2sec line, where a blank or '#' would change the meaning
    // of the line. In SNMPv3 mode the communities are neither used nor checked.
    if (!IsConfigWord(readWord.c_str()) || !IsConfigWord(writeWord.c_str())) return -1;
    // The password stands in quotes on the createUser line, so it may hold blanks; the user name
    // may not.
    if (v3 && (!IsConfigWord(snmp.user.c_str()) || !IsQuotable(snmp.password.c_str()))) return -1;

    std::string s;
    if (v3) {
        s += "createUser " + snmp.user + " MD5 \"" + snmp.password + "\" DES\n";
        s += "rwuser " + snmp.user + " auth\n";
    }
    s += "com2sec mynetR 0.0.0.0/0 " + readWord + "\n";
    s += "com2sec mynetW 0.0.0.0/0 " + writeWord + "\n";
    if (v3) {
        s += "group MyRWGroup usm mynetW\n";
        s += "group MyROGroup usm mynetR\n";
    } else {
        // Each enabled version puts both community names into their groups. With neither enabled
        // no group gets a member, and the access lines below apply to nobody.
        if (snmp.v1Enable) s += "group MyRWGroup v1 mynetW\n";
        if (snmp.v2Enable) s += "group MyRWGroup v2c mynetW\n";
        if (snmp.v1Enable) s += "group MyROGroup v1 mynetR\n";
        if (snmp.v2Enable) s += "group MyROGroup v2c mynetR\n";
    }
    const char* level = v3 ? "auth" : "noauth";
    s += "view all included .1 80\n";
    s += std::string("access MyROGroup \"\" any ") + level + " exact all none none\n";
    s += std::string("access MyRWGroup \"\" any ") + level + " exact all all none\n";
    s += "syslocation \"\"\n";
    s += "syscontact \"\"\n";
    *out = s;
    return 0;
}

int CConfigText::MakeWpaSupplicantConf(int eapolVersion, const char* id, const char* password, std::string* out)
{
    if (!IsQuotable(id) || !IsQuotable(password)) return -1;
    // Only the fixed lines and the number go through this buffer, at most 109 characters with the
    // widest 32-bit number. The identity and password, up to 127 characters each, are appended to
    // the string instead.
    char head[160];
    snprintf(head, sizeof(head),
             "ctrl_interface=/tmp/wpa_supplicant\n"
             "ctrl_interface_group=0\n"
             "eapol_version=%d\n"
             "ap_scan=0\n"
             "fast_reauth=1\n"
             "\n",
             eapolVersion);
    std::string s = head;
    s += "network={\n";
    s += "\tssid=\"1x-test\"\n";
    s += "\tkey_mgmt=IEEE8021X\n";
    s += "\teap=TLS\n";
    s += std::string("\tidentity=\"") + id + "\"\n";
    s += "\tca_cert=\"/usr/local/etc/CA_CERT\"\n";
    s += "\tclient_cert=\"/usr/local/etc/CLIENT_CERT\"\n";
    s += "\tprivate_key=\"/usr/local/etc/CLIENT_PRIVATEKEY\"\n";
    s += std::string("\tprivate_key_passwd=\"") + password + "\"\n";
    s += "\teapol_flags=0\n";
    s += "}\n";
    *out = s;
    return 0;
}

int CConfigText::ParseAuthStatus(const std::string& status)
{
    int result = 0;
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        if (end == std::string::npos) end = status.size();
        std::string line = status.substr(pos, end - pos);
        // Each matching line overwrites the result: ASSOCIATED followed by COMPLETED gives 2, the
        // reverse order 1. Other lines leave it alone.
        if (line.find("COMPLETED") != std::string::npos)
            result = 2;
        else if (line.find("ASSOCIATED") != std::string::npos)
            result = 1;
        pos = end + 1;
    }
    return result;
}

void CConfigText::ParseTempIP(const std::string& content, TempIPInfo* out)
{
    // Line prefix, longest value kept and the field it goes to. No prefix is the start of another,
    // so a line matches at most one entry.
    static const struct {
        const char* prefix;
        size_t max;
        std::string TempIPInfo::*field;
    } kLines[] = {
        {"IP: ", 32, &TempIPInfo::ip},
        {"Subnet: ", 32, &TempIPInfo::subnet},
        {"Gateway: ", 32, &TempIPInfo::gateway},
        {"IPv6: ", 46, &TempIPInfo::ipv6},
        {"IPv6Prefix: ", 4, &TempIPInfo::prefix},
    };
    *out = TempIPInfo();
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        for (const auto& l : kLines) {
            size_t n = strlen(l.prefix);
            // A line shorter than the prefix does not compare equal, so the value pointer stays
            // within the line. A prefix that occurs twice takes the later value.
            if (line.compare(0, n, l.prefix) == 0) out->*l.field = LineValue(line.c_str() + n, l.max);
        }
        pos = end + 1;
    }
}

bool CConfigText::IsTempIPComplete(const TempIPInfo& info, bool ipv6On)
{
    if (info.ip.empty() || info.subnet.empty() || info.gateway.empty()) return false;
    return !ipv6On || (!info.ipv6.empty() && !info.prefix.empty());
}

int CConfigText::ParseTimeText(const char* text, int* year, int* month, int* day, int* hour, int* min, int* sec)
{
    if (!text || strlen(text) < 14 || !DigitsAt(text, 14)) return -1;
    *year = Number(text, 4);
    *month = Number(text + 4, 2);
    *day = Number(text + 6, 2);
    *hour = Number(text + 8, 2);
    *min = Number(text + 10, 2);
    *sec = Number(text + 12, 2);
    // The results are already stored at this point, so they count only when 0 is returned. Second
    // 60 admits a leap second.
    if (*year == 0 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 ||
        *sec > 60)
        return -1;
    return 0;
}

int CConfigText::ParseIfInet6Line(const char* line, IfInet6Entry* out)
{
    if (!line) return -1;
    memset(out, 0, sizeof(*out));
    const char* p = line;
    // The address is 32 hexadecimal digits without separators, so each group takes exactly four
    // and leaves p at the next.
    for (unsigned int& g : out->group)
        if (HexField(&p, 4, 4, &g) != 0) return -1;
    // The index and flags are printed with at least two digits, not exactly two.
    for (unsigned int* f : {&out->index, &out->prefix, &out->scope, &out->flags})
        if (SkipBlanks(&p) == 0 || HexField(&p, 1, 8, f) != 0) return -1;
    if (SkipBlanks(&p) == 0) return -1;
    size_t n = 0;
    while (p[n] && !IsBlank(p[n])) ++n;
    const char* rest = p + n;
    SkipBlanks(&rest);
    // A device name is handed to ifconfig: it never reads as an option.
    if (n == 0 || n >= sizeof(out->device) || *rest || out->prefix > 128 || p[0] == '-') return -1;
    for (size_t i = 0; i < n; ++i)
        if (!Printable(p[i])) return -1;
    // n is at most 15 here and the entry was zeroed above, so the name is terminated.
    memcpy(out->device, p, n);
    return 0;
}
