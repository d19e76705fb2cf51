/*
 * Builds the lookup tables the SIP code shares and makes its random numbers. One array of method
 * names serves number-to-name lookups and also fills the name-to-method map, while a second map
 * leads from header names to setters. Both maps sit in one static object reached through Tables(),
 * so whichever lookup comes first builds it. The random numbers are apart from this and come from
 * a pool per thread.
 */
#include "SIPTables.h"

#include "SIPHeader.h"
#include "rtsp/Authenticator.h"

#include <cstdio>
#include <cstring>

namespace {

// Indexed by ESIPMethods, so the order must follow the enum; slot 0 is SIP_METHOD_NONE and has no
// name.
const char* const kMethodNames[SIP_METHOD_LAST + 1] = {
    nullptr, "REGISTER", "INVITE", "ACK", "BYE", "CANCEL", "OPTIONS", "NOTIFY", "INFO", "MESSAGE", "SUBSCRIBE",
};

struct CTables {
    CTKXMap<std::string, ESIPMethods> methods;
    CFuncMap<std::string, SIPHeaderSetter> setters;

    CTables()
    {
        for (int m = SIP_REGISTER; m <= SIP_METHOD_LAST; ++m) methods.Update(kMethodNames[m], (ESIPMethods)m);
        // Full names, then the compact forms of RFC 3261 section 7.3.3.
        const struct {
            const char* name;
            const char* compact;
            SIPHeaderSetter setter;
        } entries[] = {
            {"from", "f", &CSIPHeader::SetFrom},
            {"to", "t", &CSIPHeader::SetTo},
            {"via", "v", &CSIPHeader::AddVia},
            {"contact", "m", &CSIPHeader::SetContact},
            {"call-id", "i", &CSIPHeader::SetCallID},
            {"max-forwards", nullptr, &CSIPHeader::SetMaxForwards},
            {"cseq", nullptr, &CSIPHeader::SetCSeq},
            {"expires", nullptr, &CSIPHeader::SetExpires},
            {"content-length", "l", &CSIPHeader::SetContentLength},
            {"content-type", "c", &CSIPHeader::SetContentType},
        };
        for (const auto& e : entries) {
            setters.AddFunc(e.name, e.setter);
            if (e.compact) setters.AddFunc(e.compact, e.setter);
        }
    }
};

// Built on first use; C++ makes that once, whichever thread comes first.
const CTables& Tables()
{
    static const CTables tables;
    return tables;
}

} // namespace

void InitSIPTables()
{
    Tables();
}

// Exact match: "INVITE" is found, "invite" is not. The pointer leads into the static table, so the
// caller does not own it.
const ESIPMethods* GetMethodByName(const char* name)
{
    if (!name) return nullptr;
    auto it = Tables().methods.m_map.find(name);
    return it == Tables().methods.m_map.end() ? nullptr : &it->second;
}

const char* GetMethodName(int method)
{
    return method >= SIP_REGISTER && method <= SIP_METHOD_LAST ? kMethodNames[method] : nullptr;
}

const CFuncMap<std::string, SIPHeaderSetter>& SIPHeaderSetters()
{
    return Tables().setters;
}

namespace {

// Random words taken from the system a block at a time: one system call
// serves many tags and branches, and each word is used once.
bool NextRandomWord(uint32_t* value)
{
    thread_local uint32_t pool[64];
    thread_local size_t left = 0;
    if (left == 0) {
        // A failed fill leaves left at 0, so the next call tries again and no stale word is handed
        // out.
        if (!FillRandomBytes((unsigned char*)pool, sizeof(pool))) return false;
        left = sizeof(pool) / sizeof(pool[0]);
    }
    *value = pool[--left];
    pool[left] = 0;
    return true;
}

} // namespace

int FormatRandom(const char* format, char* buffer, int size)
{
    if (!format || !buffer || size <= 0) return -1;
    uint32_t value = 0;
    if (!NextRandomWord(&value)) {
        buffer[0] = '\0';
        return -1;
    }
    // Without its top bit the value is never negative as an int: 0xFFFFFFFF prints as 2147483647.
    // A result too long for the buffer is cut short, and 0 is still returned.
    snprintf(buffer, (size_t)size, format, (int)(value & 0x7FFFFFFFu));
    return 0;
}
