#ifndef NETWORKSETTINGS_H
#define NETWORKSETTINGS_H

// The settings records that Switchboard reads from the configuration
// database, and their fill from a result row taken by position. The fills do
// no I/O: cells in, record out. Records are compared whole with memcmp, so
// they are zeroed before they are filled.

#include <cstdint>

// The one row of table Network ("select * from Network"); the column order is
// the database format.
struct NetworkSettings {
    int  mode;                  // 0: IPv4 addressing static, 1: DHCP
    char IPAddress[32];
    char SubnetMask[32];
    char Gateway[32];
    int  ddnsEnable;
    char DDNSHostname[40];
    int  unused6;
    int  timeMode;              // 2: time from NTP; below 2: manual setting allowed
    int  unused8;
    char ntpServer[32];
    int  ntpIntervalCode;       // 1: a day, 2: a week, 3: 30 days, else an hour
    int  unused11;
    int  WebPort;               // 0: 80
    int  WebProtocol;           // 0: HTTP, else HTTPS
    int  unused14[4];
    char TimeZone[64];
    int  webExtra[3];           // columns 25-27: any change restarts the web server
    int  unused28;
    int  IPv6Enable;
    int  ipv6Mode;              // 0 static, 2 DHCPv6, other: link-local only
    char ipv6Address[46];
    int  ipv6Prefix;
};

enum { NETWORK_COLUMNS = 33 };

// 0, or -1 when the row has fewer than NETWORK_COLUMNS columns.
int FillNetworkSettings(const char* const* cells, int cols, NetworkSettings* ns);
// Seconds between NTP synchronisations for an interval code.
int NTPIntervalSeconds(int code);

struct SNMPSettings {
    int  support;
    int  version;               // 1: SNMPv3 mode, other values community mode
    int  v1Enable;
    int  v2Enable;
    int  v3Enable;
    char readCommunity[128];
    char writeCommunity[128];
    char securityName[128];
    char password[128];
};

// The statement and the fill of one row of it.
extern const char* const SNMP_SETTINGS_SQL;
int FillSNMPSettings(const char* const* cells, int cols, SNMPSettings* s);

struct IEEE8021XSettings {
    int  Enable;
    int  EAPOLVersion;
    char ID[128];
    char Password[128];
    int  CACertificate;         // the file is present
    int  ClientCertificate;
    int  ClientPrivateKey;
    int  AuthStatus;            // 0 none, 1 associated, 2 authenticated
};

extern const char* const IEEE8021X_SETTINGS_SQL;
int FillIEEE8021XSettings(const char* const* cells, int cols, IEEE8021XSettings* s);

// What the dynamic-DNS client says about the camera.
struct DDNSIdentity {
    char     mac[20];           // "%02x:%02x:%02x:%02x:%02x:%02x"
    char     hostname[40];
    char     version[32];
    char     modelName[12];
    uint32_t webPort;
    uint8_t  identity;          // 1 once the system row was read
};

extern const char* const DDNS_IDENTITY_SQL;
// Version, ModelName, WebPort and DDNSHostname of one row.
int FillDDNSIdentity(const char* const* cells, int cols, DDNSIdentity* id);

#endif
