// The network texts Switchboard takes from outside: the DNS text of the web
// front end and the files made from it, the resolver file, the kernel's IPv6
// address lines, the supervisor's temporary settings, the supplicant's status,
// a manual time, addresses and the address/netmask/gateway triple.
//
// Input: a selector byte, then the text (for the triple, three texts
// separated by '\n').

#include "ConfigText.h"
#include "NetUtils.h"
#include "TimeZone.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void CheckDNS(const std::string& text)
{
    CConfigText::DNSFields f;
    if (CConfigText::SplitDNSText(text.c_str(), &f) != 0) {
        if (!f.server1.empty() || !f.server2.empty() || !f.domain.empty()) abort();
        return;
    }
    // What is taken never adds a line or a quote to the files.
    for (const std::string* v : {&f.server1, &f.server2, &f.domain})
        if (v->find_first_of("\n\r\"\\") != std::string::npos) abort();
    for (const std::string* v : {&f.server1, &f.server2})
        if (!v->empty() && !CConfigText::IsIPAddress(v->c_str())) abort();
    std::string resolv = CConfigText::MakeResolvConf(f, CConfigText::FirstNameserver(text));
    std::string dhclient = CConfigText::MakeDhclientConf(f);
    if (resolv.size() + dhclient.size() > 4 * text.size() + 200) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string text((const char*)data + 1, size - 1);
    const char* s = text.c_str();
    switch (data[0] % 8) {
    case 0:
        CheckDNS(text);
        break;
    case 1: {
        std::string first = CConfigText::FirstNameserver(text);
        if (!first.empty() && !CConfigText::IsIPAddress(first.c_str())) abort();
        break;
    }
    case 2: {
        CConfigText::IfInet6Entry e;
        if (CConfigText::ParseIfInet6Line(s, &e) == 0 &&
            (e.prefix > 128 || !e.device[0] || e.device[0] == '-' || strchr(e.device, ' ')))
            abort();
        break;
    }
    case 3: {
        CConfigText::TempIPInfo t;
        CConfigText::ParseTempIP(text, &t);
        CConfigText::IsTempIPComplete(t, true);
        break;
    }
    case 4:
        CConfigText::ParseAuthStatus(text);
        break;
    case 5: {
        int y, mo, d, h, mi, sec;
        if (CConfigText::ParseTimeText(s, &y, &mo, &d, &h, &mi, &sec) == 0 && (mo < 1 || mo > 12 || d < 1 || d > 31))
            abort();
        break;
    }
    case 6: {
        DualSockAddr a;
        memset(&a, 0, sizeof(a));
        if (StrToSockAddr(s, &a.sa) == 1) {
            char back[64];
            SockAddrToStr(&a.sa, back, sizeof(back));
        }
        CConfigText::IsHostName(s);
        CTimeZone::IsZoneName(s);
        CConfigText::IsConfigWord(s);
        CConfigText::IsQuotable(s);
        break;
    }
    default: {
        std::string parts[3];
        size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            size_t end = text.find('\n', at);
            parts[i] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        ip_check(parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
        break;
    }
    }
    return 0;
}
