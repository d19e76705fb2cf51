/*
 * Decides whether a client address may connect. The rows become binary ranges first, then the
 * first range of the client's family that contains it settles the answer, and no match gives the
 * opposite one.
 */
#include "IPFilter.h"

#include "NetUtils.h"

#include <cstring>

namespace {

struct Range {
    DualSockAddr from;
    DualSockAddr to;
};

// The IPv4 address as ::ffff:a.b.c.d.
DualSockAddr Mapped(const DualSockAddr& v4)
{
    DualSockAddr m;
    memset(&m, 0, sizeof(m));
    m.in6.sin6_family = AF_INET6;
    m.in6.sin6_addr.s6_addr[10] = 0xFF;
    m.in6.sin6_addr.s6_addr[11] = 0xFF;
    memcpy(&m.in6.sin6_addr.s6_addr[12], &v4.in4.sin_addr, 4);
    return m;
}

bool Parse(const char* text, DualSockAddr* out)
{
    memset(out, 0, sizeof(*out));
    return text && StrToSockAddr(text, &out->sa) == 1;
}

} // namespace

int CIPFilter::Admits(bool readOk, const std::vector<IPFilterRow>& rows, int ipv6, const struct sockaddr* client)
{
    if (!readOk || !client) return 0;
    // A table that was read and holds no rows admits everyone, whatever the policy.
    if (rows.empty()) return 1;

    std::vector<Range> ranges;
    int policy = POLICY_DENY_LISTED;
    for (const IPFilterRow& row : rows) {
        Range r;
        if (!Parse(row.from, &r.from) || !Parse(row.to, &r.to) || r.from.sa.sa_family != r.to.sa.sa_family)
            return 0;
        // One policy holds for the whole table: the last row's value wins.
        policy = row.policy;
        ranges.push_back(r);
        if (ipv6 && r.from.sa.sa_family == AF_INET) ranges.push_back(Range{Mapped(r.from), Mapped(r.to)});
    }
    for (const Range& r : ranges) {
        if (r.from.sa.sa_family != client->sa_family) continue;
        if (CompareSockAddr(&r.from.sa, client) <= 0 && CompareSockAddr(client, &r.to.sa) <= 0)
            return policy != POLICY_DENY_LISTED;
    }
    return policy == POLICY_DENY_LISTED;
}
