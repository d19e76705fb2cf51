#ifndef IPFILTER_H
#define IPFILTER_H

// The RTSP address filter: ranges of addresses from the IPFiltering table
// and the basic policy of the Network table. Policy 1 refuses the listed
// ranges and admits everyone else; any other policy admits only the listed
// ranges. A filter that cannot be read, or a row that does not parse,
// refuses every client: a broken filter must not open the camera. No I/O;
// any thread.

#include <sys/socket.h>
#include <vector>

struct IPFilterRow {
    const char* from;   // null for SQL NULL
    const char* to;
    int policy;
};

class CIPFilter {
public:
    enum { POLICY_DENY_LISTED = 1 };

    // 1 when the client is admitted, 0 when refused. readOk: the table was
    // read; ipv6: IPv6 is enabled, so IPv4 ranges also hold for the same
    // clients seen as IPv4-mapped IPv6 addresses.
    static int Admits(bool readOk, const std::vector<IPFilterRow>& rows, int ipv6, const struct sockaddr* client);
};

#endif
