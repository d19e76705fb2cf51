#ifndef SIPCONTACT_H
#define SIPCONTACT_H

// The reader of a Contact value, the remote target a caller names (RFC 3261
// sections 20.10 and 25.1): a name-addr, an optional display name (token
// words or a quoted string) before a URI in angle brackets, or an
// addr-spec, a bare URI; either followed by header parameters. Without
// brackets the parameters after the URI are the header's, not the URI's.
// Only one SIP or SIPS URI is taken: "*" (REGISTER's form), a list, or any
// other scheme is refused. No I/O: bytes in, the parts or an error out.

#include <string>
#include <utility>
#include <vector>

struct SIPContact {
    std::string displayName;   // quotes and escapes resolved; "" without one
    std::string uri;           // the URI as written, without brackets
    std::string user;          // "" without a user part
    std::string host;          // as written; an IPv6 reference with its brackets
    int port = 0;              // 1..65535, 0 when the URI names none
    std::vector<std::pair<std::string, std::string>> params;   // the header's, as written
};

// 0 and the parts, or -1 when the value breaks the grammar.
int ParseContact(const std::string& value, SIPContact* contact);

#endif
