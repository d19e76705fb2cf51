#ifndef SIPTABLES_H
#define SIPTABLES_H

// The process-wide tables of the SIP stack: method names, the header
// setters the parser calls by header name, and the random source of tags,
// branches and generated Call-IDs. Built once by SIPModuleInit before the
// event loop starts and read-only afterwards, so any thread may read them.

#include "TKXLibrary.h"

#include <string>

enum ESIPMethods {
    SIP_METHOD_NONE = 0,
    SIP_REGISTER = 1,
    SIP_INVITE = 2,
    SIP_ACK = 3,
    SIP_BYE = 4,
    SIP_CANCEL = 5,
    SIP_OPTIONS = 6,
    SIP_NOTIFY = 7,
    SIP_INFO = 8,
    SIP_MESSAGE = 9,
    SIP_SUBSCRIBE = 10,
    SIP_METHOD_LAST = SIP_SUBSCRIBE
};

class CSIPHeader;
typedef void (CSIPHeader::*SIPHeaderSetter)(const char* value);

void InitSIPTables();
// The method of an upper-case name, or null.
const ESIPMethods* GetMethodByName(const char* name);
// The name of a method, or null.
const char* GetMethodName(int method);
// Lower-case header name (compact forms included) -> setter.
const CFuncMap<std::string, SIPHeaderSetter>& SIPHeaderSetters();

// Writes a random 31-bit number through the format (one "%d") into the
// buffer: tags, Via branches and Call-IDs nobody can foretell. 0, or -1
// when the system gave no random bytes.
int FormatRandom(const char* format, char* buffer, int size);

#endif
