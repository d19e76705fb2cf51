/*
 * Holds SQL statements for the settings records and copies result rows into those records cell by
 * cell. Each fill checks the column count first, so a row that is too short returns -1 with the
 * record untouched; a NULL cell becomes 0 or an empty text.
 */
#include "NetworkSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const SNMP_SETTINGS_SQL =
    "select spec.SNMPSupport, net.SNMPVersion, net.SNMPv1Enable, net.SNMPv2Enable, net.SNMPReadCommunity, "
    "net.SNMPWriteCommunity, net.SNMPv3Enable, net.SNMPSecurityName, net.SNMPPassword  from Spec spec, "
    "Network net";

const char* const IEEE8021X_SETTINGS_SQL =
    "select Enable, EAPOLVersion, ID, Password, CACertificate, ClientCertificate, ClientPrivateKey, AuthStatus "
    "from IEEE802";

const char* const DDNS_IDENTITY_SQL =
    "select a.Version, a.ModelName, b.WebPort, b.DDNSHostname from System a, Network b";

namespace {

int Int(const char* cell)
{
    // Base 10 is fixed, so that "010" reads as 10; text without leading digits gives 0.
    return cell ? (int)strtol(cell, nullptr, 10) : 0;
}

// Copies the text cut to the field (a longer value is cut, never overrun).
template <size_t N>
void Text(const char* cell, char (&field)[N])
{
    snprintf(field, N, "%s", cell ? cell : "");
}

} // namespace

int FillNetworkSettings(const char* const* c, int cols, NetworkSettings* ns)
{
    if (cols < NETWORK_COLUMNS) return -1;
    // snprintf writes nothing after the terminating NUL, so this zeroing is what makes the bytes
    // behind a short text equal in two records.
    memset(ns, 0, sizeof(*ns));
    ns->mode = Int(c[0]);
    Text(c[1], ns->IPAddress);
    Text(c[2], ns->SubnetMask);
    Text(c[3], ns->Gateway);
    ns->ddnsEnable = Int(c[4]);
    Text(c[5], ns->DDNSHostname);
    ns->unused6 = Int(c[6]);
    ns->timeMode = Int(c[7]);
    ns->unused8 = Int(c[8]);
    Text(c[9], ns->ntpServer);
    ns->ntpIntervalCode = Int(c[10]);
    ns->unused11 = Int(c[11]);
    ns->WebPort = Int(c[12]);
    ns->WebProtocol = Int(c[13]);
    for (int i = 0; i < 4; ++i) ns->unused14[i] = Int(c[14 + i]);
    Text(c[18], ns->TimeZone);
    // Columns 19 to 24 are passed over; the record keeps no field for them.
    for (int i = 0; i < 3; ++i) ns->webExtra[i] = Int(c[25 + i]);
    ns->unused28 = Int(c[28]);
    ns->IPv6Enable = Int(c[29]);
    ns->ipv6Mode = Int(c[30]);
    Text(c[31], ns->ipv6Address);
    ns->ipv6Prefix = Int(c[32]);
    return 0;
}

int NTPIntervalSeconds(int code)
{
    switch (code) {
    case 1: return 86400;
    case 2: return 604800;
    case 3: return 2592000;
    default: return 3600;
    }
}

int FillSNMPSettings(const char* const* c, int cols, SNMPSettings* s)
{
    if (cols < 9) return -1;
    memset(s, 0, sizeof(*s));
    s->support = Int(c[0]);
    s->version = Int(c[1]);
    s->v1Enable = Int(c[2]);
    s->v2Enable = Int(c[3]);
    Text(c[4], s->readCommunity);
    Text(c[5], s->writeCommunity);
    // The cells follow the select list, not the struct: v3Enable comes after both communities
    // here, although the struct declares it before them.
    s->v3Enable = Int(c[6]);
    Text(c[7], s->securityName);
    Text(c[8], s->password);
    return 0;
}

int FillIEEE8021XSettings(const char* const* c, int cols, IEEE8021XSettings* s)
{
    if (cols < 8) return -1;
    memset(s, 0, sizeof(*s));
    s->Enable = Int(c[0]);
    s->EAPOLVersion = Int(c[1]);
    Text(c[2], s->ID);
    Text(c[3], s->Password);
    s->CACertificate = Int(c[4]);
    s->ClientCertificate = Int(c[5]);
    s->ClientPrivateKey = Int(c[6]);
    s->AuthStatus = Int(c[7]);
    return 0;
}

// Unlike the other fills, this one does not zero the record: mac is not part of the row and stays
// as the caller set it.
int FillDDNSIdentity(const char* const* c, int cols, DDNSIdentity* id)
{
    if (cols < 4) return -1;
    Text(c[0], id->version);
    Text(c[1], id->modelName);
    id->webPort = (uint32_t)Int(c[2]);
    Text(c[3], id->hostname);
    id->identity = 1;
    return 0;
}
