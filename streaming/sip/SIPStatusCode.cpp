/*
 * Turns a SIP status code into its reason phrase. The constructor fills the map once from a local
 * list; GetReason reaches the map through InitInstance, so no other call has to come first.
 */
#include "SIPStatusCode.h"

CSIPStatusCode::CSIPStatusCode()
{
    const struct {
        int code;
        const char* reason;
    } entries[] = {
        {100, "Trying"}, {101, "Dialog Establishment"}, {180, "Ringing"}, {181, "Call Is Being Forwarded"},
        {182, "Queued"}, {183, "Session Progress"}, {200, "OK"}, {300, "Multiple Choices"},
        {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {305, "Use Proxy"}, {380, "Alternative Service"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {410, "Gone"},
        {413, "Request Entity Too Large"}, {414, "Request-URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Unsupported URI Scheme"}, {420, "Bad Extension"}, {421, "Extension Required"},
        {423, "Interval Too Brief"}, {480, "Temporarily Unavailable"}, {481, "Call/Transaction Does Not Exist"},
        {482, "Loop Detected"}, {483, "Too Many Hops"}, {484, "Address Incomplete"}, {485, "Ambiguous"},
        {486, "Busy Here"}, {487, "Request Terminated"}, {488, "Not Acceptable Here"}, {491, "Request Pending"},
        {493, "Undecipherable"}, {500, "Server Internal Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Server Time-out"}, {505, "Version Not Supported"},
        {513, "Message Too Large"}, {600, "Busy Everywhere"}, {603, "Decline"}, {604, "Does Not Exist Anywhere"},
        {606, "Not Acceptable"},
    };
    // Adding or dropping a row fails the build until this number is changed too.
    static_assert(sizeof(entries) / sizeof(entries[0]) == 51, "51 status codes");
    // The map keeps the pointers alone; the string literals they point to outlive the local list.
    for (const auto& e : entries) m_mReasons.Update(e.code, e.reason);
}

CSIPStatusCode* CSIPStatusCode::InitInstance()
{
    static CSIPStatusCode* const instance = new CSIPStatusCode();
    return instance;
}

// Looks up with find, so a miss adds nothing to the shared map. Code 486 gives "Busy Here", while
// 299 is not listed and gives the fallback. The phrase returned is a literal the caller must not
// free.
const char* CSIPStatusCode::GetReason(int code)
{
    const auto& reasons = InitInstance()->m_mReasons.m_map;
    auto it = reasons.find(code);
    return it == reasons.end() ? "Server Internal Error" : it->second;
}
