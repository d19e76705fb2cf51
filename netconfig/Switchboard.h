#ifndef SWITCHBOARD_H
#define SWITCHBOARD_H

#include "BasicMsgSvr.h"
#include "DDNSClient.h"
#include "DelayQueue.h"
#include "NetworkSettings.h"
#include "ProcessSpec.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <sqlite3.h>
#include <string>
#include <sys/types.h>

// Whether the link LED follows eth0 (SpecialFeature LinkLEDSupport).
extern int g_nLinkLEDSupport;

// The network configuration service "Net": applies the addressing of eth0,
// DNS, time zone and time, the web server, SNMP and 802.1X settings, watches
// DHCP, DHCPv6, the link and the daemons once a second, tells the event and
// streaming services about changes, and runs the dynamic-DNS client.
// Threads: the main thread owns everything here and runs the message loop;
// the dynamic-DNS thread owns the client and reads the settings records and
// the request word under m_mutex (see DDNSThread), never holding it during a
// network exchange. Signals only ask the loop to end (CProgramLifecycle).
class CSwitchboard : public CBasicMsgSvr, public CProcessSpec {
public:
    // The configuration database this service reads.
    static constexpr const char* DATABASE = "/usr/local/orvix/vuzedi.db";

    CSwitchboard();
    // Stops and joins the dynamic-DNS thread before freeing what it uses.
    ~CSwitchboard() override;

    // Start-up: database, endpoint, dynamic-DNS thread, settings, network,
    // web server. 0, or -1 after logging why (the service cannot run).
    int Initialize();

    int DoOwnTasks() override;
    void InitSpecFeatures() override;

    int ConfigUpdate(MsgHeader* msg);
    int TerminateSelf(MsgHeader* msg);
    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    static int TerminateSelfS(void* obj, MsgHeader* msg);

    // ---- addressing and link supervision ----
    int InitNetwork();
    static void ApplyIPv4Address(uint32_t addr, uint32_t netmask, uint32_t gateway);
    void ApplyFallbackAddress();
    void LeaseDHCP(int updateDDNS);
    int CheckIPChange();
    int IsAddressingChanged();
    void FlushIPv6Addresses();
    void AddLinkLocalIPv6();
    void StartDHCPv6();
    static int HasGlobalIPv6();
    void MakeLinkLocalIPv6();
    int ReadLinkState();
    int NotifyLinkState(int state);
    void PingGateway();
    static int PingGatewayS(void* obj, TaskArg* arg, const struct timespec* due);
    static int NotifyLinkStateS(void* obj, TaskArg* arg, const struct timespec* due);
    // "%d.%d.%d.%d" of the four bytes from the lowest into a 16-byte buffer.
    static char* IPToText(uint32_t addr, char* buf);
    // Dotted decimal to network byte order, 0 when it is not such a text.
    static uint32_t TextToIP(const char* text);

    // ---- time, DNS, web server, SNMP, 802.1X ----
    int RestoreTimeZone();
    int UpdateTimeZone(const char* zone);
    int SetTimeExplicitly(const char* text);
    int DoNTPSync();
    int WriteDNSFiles(const char* text);
    static void StartWebServer(int port, int protocol);
    void RestartWebServer();
    int LoadSNMPSettings(SNMPSettings* rec);
    int WriteSNMPConf();
    int LoadIEEE8021XSettings(IEEE8021XSettings* rec);
    int WriteWpaSupplicantConf();
    void UpdateAuthStatus(int status);
    void UpdateCertStatus(int section, int value);

    // ---- dynamic DNS ----
    int LoadDDNSIdentity(DDNSIdentity* id);
    int StartDDNSThread();

private:
    enum ELeaseState { LEASE_IDLE, LEASE_WAIT_ADDRESS, LEASE_WAIT_ROUTE };

    // A start-up step that failed: logged, -1.
    int Fail(const char* text);
    int LoadInitialSettings();
    int LoadNetworkTable();
    // Validates a static address, netmask and gateway and makes them the
    // applied ones; -1 with the console line naming the wrong value and source.
    int TakeIPv4Address(const char* addr, const char* netmask, const char* gateway, const char* source);
    template <class R>
    int LoadRecord(const char* sql, int (*fill)(const char* const*, int, R*), R* rec);

    void FillHeader(MsgHeader* hdr, int id, int flag);
    int SendHeader(const char* dest, int id, int flag);
    // MSG_StopStreamer to "Str" with its log line at okLevel (failure: level 2).
    int SendStopStreamer(int okLevel);
    void RequestDDNS(int request);
    void RestartDiscovery();

    // Supervision steps of the loop.
    void SuperviseIPv4(long now);
    void SuperviseIPv6(long now);
    void LeaseStep();
    void FinishLease();
    void StartPingChain();
    void WebServerWatchdog();
    void PollAuthStatus();
    void ApplySupplicant();
    void ReapChildren();

    int SetZoneLink(const char* zone);
    int InstallCertificate(int section, const char* uploaded);
    void DeleteCertificate(int which);

    void DDNSThread();
    static void* DDNSThreadS(void* obj);
    void StopDDNSThread();

    uint32_t m_uFallbackIP, m_uFallbackMask, m_uFallbackGW;
    std::atomic<int> m_fFallbackActive;     // the fallback stands in for a pending lease
    CDelayQueue m_DelayQueue;
    CDDNSClient* m_pDDNSClient;             // used by the dynamic-DNS thread only
    sqlite3* m_pDB;
    int m_fFirstNotice;
    uint32_t m_uLastIP;
    struct sockaddr_in6 m_LastIPv6;
    int m_nLink, m_nPrevLink, m_nLink6, m_nPrevLink6;
    unsigned char m_MAC[6];
    int m_fDHCPLeased, m_fDHCPv6OK;
    long m_tDHCPAttempt, m_tDHCPv6Attempt;
    std::atomic<long> m_tLastDDNS;
    SNMPSettings m_SNMP;
    IEEE8021XSettings m_8021X;
    long m_tDHCPCheck, m_tDHCPv6Check, m_tWebCheck;
    int m_nWebPeriod, m_nDHCPPeriod;
    uint32_t m_uIP, m_uNetmask, m_uGateway;
    int m_fDDNSRegistered;                  // the dynamic-DNS thread's
    long m_tLastNTP;
    // Replaced under m_mutex; the main thread alone writes them.
    NetworkSettings* m_pPrevSettings;
    NetworkSettings* m_pCurSettings;
    pthread_t m_DDNSThread;
    bool m_fDDNSThreadStarted;
    pthread_mutex_t m_mutex;
    int m_nDDNSRequest;                     // under m_mutex: 1 register, 2 update
    std::atomic<unsigned char> m_fDDNSStop;
    unsigned char m_fDDNSResultReported;    // under m_mutex
    char m_szLastTimeZone[64];
    int m_fTempSettings;
    char m_szMACText[20];
    char m_szLinkLocalIPv6[46];

    // A DHCP lease in progress: the loop polls it instead of waiting.
    int m_nLeaseState;
    int m_nLeaseSteps;
    long long m_llLeaseNextMs;
    int m_fLeaseUpdateDDNS;
    pid_t m_pidDHClient;
    int m_nDHClientExit;            // exit status of the started client, -2 while unknown

    // Service settings that stand in for built-in words.
    std::string m_strSNMPFixedRead, m_strSNMPFixedWrite;
    DDNSService m_DDNSService;
};

#endif
