/*
 * Keeps the camera's network services in step with the configuration database. Initialize opens
 * the database, reads the settings and brings the network up; after that ConfigUpdate acts on
 * change messages, and DoOwnTasks does the timed work of one pass, such as leases, link state, the
 * web server watchdog and NTP. Dynamic DNS runs in a thread of its own, so its waits on the
 * service do not hold up a pass. The two sides meet mainly in the settings records, the request
 * number and the reported flag, which are changed under m_mutex.
 */
#include "Switchboard.h"
#include "KeyValueQuery.h"
#include "NetUtils.h"
#include "Sqlite3Wrap.h"
#include "SwitchboardUtil.h"
#include "SysPath.h"
#include "TKXLibrary.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int g_nLinkLEDSupport = 0;

namespace {

const char* const kDatabase = CSwitchboard::DATABASE;
const char kTempIPFile[] = "/usr/local/daemon/tempip.txt";

// The flag of MSG_DDNSResult for a result of the dynamic-DNS client; any
// other result is reported as 0.
int DDNSResultFlag(int result)
{
    static const struct {
        int result;
        int flag;
    } kReports[] = {
        {CDDNSClient::RESULT_FAILED, 1},
        {CDDNSClient::STATUS_HELD, 2},
        {CDDNSClient::STATUS_REFUSED_12, 3},
        {CDDNSClient::STATUS_REFUSED_21, 4},
    };
    for (const auto& r : kReports)
        if (r.result == result) return r.flag;
    return 0;
}

} // namespace

// m_fDDNSResultReported starts at 1, so results of periodic requests stay unannounced until a
// CFG_DDNS message clears it. m_tLastDDNS starts at the present time, which puts the first
// periodic request 120 seconds off. The -2 in m_nDHClientExit is a value that ReapChildren does
// not store: it records an exit code of 0 to 255, or -1 for a client ended by a signal.
CSwitchboard::CSwitchboard()
    : m_uFallbackIP(0), m_uFallbackMask(0), m_uFallbackGW(0), m_fFallbackActive(0), m_pDDNSClient(nullptr),
      m_pDB(nullptr), m_fFirstNotice(1), m_uLastIP(0), m_nLink(0), m_nPrevLink(1),
      m_nLink6(0), m_nPrevLink6(1), m_fDHCPLeased(0), m_fDHCPv6OK(0), m_tDHCPAttempt(0), m_tDHCPv6Attempt(0),
      m_tLastDDNS(NowSec()), m_tDHCPCheck(-1), m_tDHCPv6Check(-1), m_tWebCheck(-1), m_nWebPeriod(10),
      m_nDHCPPeriod(1), m_uIP(0), m_uNetmask(0), m_uGateway(0), m_fDDNSRegistered(0),
      m_tLastNTP(-1), m_pPrevSettings(new NetworkSettings()), m_pCurSettings(new NetworkSettings()),
      m_fDDNSThreadStarted(false),
      m_nDDNSRequest(0), m_fDDNSStop(0), m_fDDNSResultReported(1), m_fTempSettings(0),
      m_nLeaseState(LEASE_IDLE), m_nLeaseSteps(0), m_llLeaseNextMs(0), m_fLeaseUpdateDDNS(0),
      m_pidDHClient(-1), m_nDHClientExit(-2), m_strSNMPFixedRead("public"), m_strSNMPFixedWrite("private"),
      m_DDNSService(DDNSService::Defaults())
{
    m_nPollTimeout = 10;
    memset(&m_LastIPv6, 0, sizeof(m_LastIPv6));
    memset(m_MAC, 0, sizeof(m_MAC));
    memset(&m_SNMP, 0, sizeof(m_SNMP));
    memset(&m_8021X, 0, sizeof(m_8021X));
    memset(m_szLastTimeZone, 0, sizeof(m_szLastTimeZone));
    memset(m_szMACText, 0, sizeof(m_szMACText));
    memset(m_szLinkLocalIPv6, 0, sizeof(m_szLinkLocalIPv6));
    pthread_mutex_init(&m_mutex, nullptr);
}

int CSwitchboard::Initialize()
{
    if (CSqlite3::OpenDB(kDatabase, &m_pDB) != 0) {
        sleep(1);
        char text[160];
        snprintf(text, sizeof(text), "Open DB file(%s) Failed..", kDatabase);
        return Fail(text);
    }
    // Bound now, so that the notices and log lines of the start reach their
    // destinations; messages that arrive meanwhile wait in the socket.
    InitMsgSvr(EP_NETWORK, 1);
    InitSpecFeatures();

    // Built after InitSpecFeatures, which reads the service settings passed here, and before the
    // thread, which uses m_pDDNSClient without a null check. The thread can start ahead of the
    // settings, as it does nothing until a request is posted.
    m_pDDNSClient = new CDDNSClient(m_DDNSService);
    if (StartDDNSThread() != 0) return Fail("DDNS thread creation failed.");

    if (LoadInitialSettings() != 0) return Fail("Initial DataBase Load Failed.");
    if (RestoreTimeZone() != 0) SendLog(LOG_LVL_WARNING, "TimeZone Recovery Failed while Switchboard. startup !");

    m_fTempSettings = 0;
    if (InitNetwork() != 0) return Fail("Network Initialization Failed.");

    m_nPrevLink = m_nPrevLink6 = 1;
    m_uLastIP = GetIfIPAddr("eth0");
    memset(&m_LastIPv6, 0, sizeof(m_LastIPv6));
    m_LastIPv6.sin6_family = AF_INET6;
    GetIfAddrs("eth0", nullptr, &m_LastIPv6);

    SendLog(LOG_LVL_INFO, "Starting Web server.");
    RestartWebServer();
    m_tWebCheck = NowSec();
    WriteSNMPConf();
    ApplySupplicant();
    return 0;
}

CSwitchboard::~CSwitchboard()
{
    // The dynamic-DNS thread goes first: the client, the settings and the
    // database it uses are freed only once it has ended.
    StopDDNSThread();
    delete m_pDDNSClient;
    m_pDDNSClient = nullptr;
    if (m_pDB) sqlite3_close(m_pDB);
    m_pDB = nullptr;
    delete m_pPrevSettings;
    delete m_pCurSettings;
    pthread_mutex_destroy(&m_mutex);
}

int CSwitchboard::Fail(const char* text)
{
    fprintf(stderr, "%s\n", text);
    SendLog(LOG_LVL_WARNING, text);
    return -1;
}

void CSwitchboard::InitSpecFeatures()
{
    CKeyValueQuery kv;
    kv.SetConversion(CKeyValueQuery::GetInt);
    static const char* const kKeys[] = {"LinkLEDSupport"};
    int led[1] = {g_nLinkLEDSupport};
    if (kv.GetValues(m_pDB, kKeys, led, 1) != 0) SendLog(LOG_LVL_WARNING, " DB access failed (SpecialFeature)");
    g_nLinkLEDSupport = led[0];

    // Words that the service would otherwise carry built in.
    const struct {
        const char* key;
        std::string* value;
    } settings[] = {
        {"SNMPv3ReadWord", &m_strSNMPFixedRead},   {"SNMPv3WriteWord", &m_strSNMPFixedWrite},
        {"DDNSServer", &m_DDNSService.host},       {"DDNSDomain", &m_DDNSService.domain},
        {"DDNSKey", &m_DDNSService.key},           {"DDNSIV", &m_DDNSService.iv},
    };
    for (const auto& s : settings) {
        char value[128];
        if (kv.GetStrValue(m_pDB, s.key, value, sizeof(value)) == 0 && value[0]) *s.value = value;
    }
}

int CSwitchboard::LoadInitialSettings()
{
    m_tDHCPCheck = m_tDHCPv6Check = m_tWebCheck = -1;
    LoadSNMPSettings(&m_SNMP);
    LoadIEEE8021XSettings(&m_8021X);
    return LoadNetworkTable();
}

// Reads the row into a local record and moves it in only when it is complete, so a failed read
// keeps both stored records. Each good read shifts the current settings to previous, even when
// nothing changed, so the two differ only by what changed between the last two reads, and a caller
// has to compare them before the next one. On the first read the previous record is all zero.
int CSwitchboard::LoadNetworkTable()
{
    CSqlite3Wrap q;
    NetworkSettings fresh;
    q.SetSQL("select * from Network");
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1 || FillNetworkSettings(FirstRow(q).data(), q.Cols(), &fresh) != 0) {
        SendLog(LOG_LVL_WARNING, " DB access failed (Network Table)");
        return -1;
    }
    // The dynamic-DNS thread reads ddnsEnable from both records; the lock keeps it from seeing one
    // moved and the other not.
    pthread_mutex_lock(&m_mutex);
    *m_pPrevSettings = *m_pCurSettings;
    *m_pCurSettings = fresh;
    pthread_mutex_unlock(&m_mutex);

    if (m_uIP == 0 && fresh.mode == 0 &&
        TakeIPv4Address(fresh.IPAddress, fresh.SubnetMask, fresh.Gateway, "DB") != 0)
        return -1;
    m_nWebPeriod = 10;
    m_nDHCPPeriod = 1;
    return 0;
}

void CSwitchboard::FillHeader(MsgHeader* hdr, int id, int flag)
{
    memcpy(hdr->sender, m_szName, sizeof(hdr->sender));
    hdr->id = (uint16_t)id;
    hdr->flag = (uint16_t)flag;
}

int CSwitchboard::SendHeader(const char* dest, int id, int flag)
{
    MsgHeader hdr;
    FillHeader(&hdr, id, flag);
    return SendTo(dest, &hdr, sizeof(hdr));
}

int CSwitchboard::SendStopStreamer(int okLevel)
{
    MsgInt msg;
    memset(&msg, 0, sizeof(msg));
    FillHeader(&msg.hdr, MSG_StopStreamer, 0);
    msg.value = -1;
    int rc = SendTo(EP_STREAMER, &msg, sizeof(msg));
    if (rc < 0)
        SendLog(LOG_LVL_WARNING, " Sending MSG_StopStreamer to Broadcaster. Failed.");
    else
        SendLog(okLevel, " Sending MSG_StopStreamer to Broadcaster.");
    return rc;
}

// Request 1 (initialise and register) is never replaced by the periodic 2,
// which it includes.
void CSwitchboard::RequestDDNS(int request)
{
    pthread_mutex_lock(&m_mutex);
    if (request == 1 || m_nDDNSRequest != 1) m_nDDNSRequest = request;
    pthread_mutex_unlock(&m_mutex);
}

void CSwitchboard::RestartDiscovery()
{
    SendLog(LOG_LVL_INFO, " Restart mDNSd(Bonjour).");
    RunProgram({"killall", "mdnsd", "zc_responder"});
    RunProgram({"killall", "-10", "probe_responder"});
}

int CSwitchboard::ConfigUpdateS(void* obj, MsgHeader* msg)
{
    return static_cast<CSwitchboard*>(obj)->ConfigUpdate(msg);
}

int CSwitchboard::TerminateSelfS(void* obj, MsgHeader* msg)
{
    return static_cast<CSwitchboard*>(obj)->TerminateSelf(msg);
}

// Handles one change notice, chosen by the header's flag, which also decides whether the message
// is read as MsgStr or MsgInt. Cases that compare or use the Network settings reload the table
// first and give up when that fails. The result is 0 in every case, unknown flags included.
int CSwitchboard::ConfigUpdate(MsgHeader* msg)
{
    MsgStr* str = (MsgStr*)msg;
    switch (msg->flag) {
    case CFG_StreamerAnnounce:
        RestartDiscovery();
        break;
    case CFG_Time: {
        if (LoadNetworkTable() != 0) break;
        // The text starts with a three-letter tag and its value follows without a separator:
        // "TMZUTC" gives the zone "UTC". A tag other than the three below does nothing beyond the
        // reload.
        const char* text = MsgStrText(str);
        if (strncmp(text, "NTP", 3) == 0) {
            if (m_pCurSettings->timeMode == 2 && DoNTPSync() != 0) SendLog(LOG_LVL_WARNING, " NTP Synchronization failed.");
        } else if (strncmp(text, "TMZ", 3) == 0) {
            const char* zone = text + 3;
            if (strcmp(zone, m_szLastTimeZone) != 0) {
                // Remembered only once applied, so that a failed name can be sent again.
                if (UpdateTimeZone(zone) != 0)
                    SendLog(LOG_LVL_WARNING, " Setting Time Zone failed.");
                else
                    snprintf(m_szLastTimeZone, sizeof(m_szLastTimeZone), "%s", zone);
            }
        } else if (strncmp(text, "TST", 3) == 0) {
            if (SetTimeExplicitly(text + 3) != 0) SendLog(LOG_LVL_WARNING, " Manual Time setting or PC Time Sync. failed.");
        }
        break;
    }
    case CFG_WebServer: {
        if (LoadNetworkTable() != 0) break;
        const NetworkSettings& p = *m_pPrevSettings;
        const NetworkSettings& c = *m_pCurSettings;
        if (p.WebPort != c.WebPort || p.WebProtocol != c.WebProtocol ||
            memcmp(p.webExtra, c.webExtra, sizeof(c.webExtra)) != 0) {
            SendLog(LOG_LVL_WARNING, " Restart Web server");
            RunProgram({"killall", "-10", "probe_responder"});
            RestartWebServer();
            SendLog(LOG_LVL_INFO, " Restart mDNSd(Bonjour).");
            RunProgram({"killall", "mdnsd", "zc_responder"});
        }
        break;
    }
    case CFG_ARPPing:
        if (SendHeader(EP_ARP, MSG_ARPPingUse, 0) < 0) SendLog(LOG_LVL_WARNING, " Failed to send notify(MSG_ARPPingUse) to Lookout.");
        break;
    case CFG_Address:
    case CFG_Address2:
        // "/etc/dhclient.conf" holds the DNS settings of section 4004: it stays.
        if (LoadNetworkTable() != 0 || !IsAddressingChanged()) break;
        SendStopStreamer(2);
        // The new addressing applies whether or not the streaming service heard of it.
        if (InitNetwork() != 0) SendLog(LOG_LVL_WARNING, " Network Initialization Failed.");
        break;
    case CFG_DNS:
        // Nothing is reloaded here: the new DNS settings come in the message itself. The network
        // is set up again only once they are written, and without a check for a change.
        if (WriteDNSFiles(MsgStrText(str)) != 0) {
            SendLog(LOG_LVL_WARNING, " Updating DNS setting failed.");
            break;
        }
        SendLog(LOG_LVL_INFO, " Complete updating DNS setting to system.");
        SendStopStreamer(2);
        if (InitNetwork() != 0) SendLog(LOG_LVL_WARNING, " Network Initialization Failed.");
        RestartWebServer();
        break;
    case CFG_DDNS: {
        if (LoadNetworkTable() != 0) break;
        const NetworkSettings& p = *m_pPrevSettings;
        const NetworkSettings& c = *m_pCurSettings;
        // With nothing changed no request is posted, so the thread would send no result; the
        // answer 0 goes out from here instead.
        if (p.ddnsEnable == c.ddnsEnable && strcmp(p.DDNSHostname, c.DDNSHostname) == 0) {
            SendHeader(EP_WEB, MSG_DDNSResult, 0);
        } else {
            pthread_mutex_lock(&m_mutex);
            // Request and flag are set under one lock, so the thread cannot take the request and
            // finish it while the flag still reads as reported, which would leave EP_WEB without
            // its result.
            m_nDDNSRequest = 1;
            m_fDDNSResultReported = 0;
            pthread_mutex_unlock(&m_mutex);
        }
        break;
    }
    case CFG_SNMP: {
        // Loaded into a copy, so that m_SNMP changes, and the configuration is rewritten, only
        // after a good read that differs. The 802.1X case follows the same pattern.
        SNMPSettings fresh = m_SNMP;
        if (LoadSNMPSettings(&fresh) == 0 && memcmp(&fresh, &m_SNMP, sizeof(fresh)) != 0) {
            m_SNMP = fresh;
            WriteSNMPConf();
        }
        break;
    }
    case CFG_IEEE8021X: {
        IEEE8021XSettings fresh = m_8021X;
        if (LoadIEEE8021XSettings(&fresh) == 0 && memcmp(&fresh, &m_8021X, sizeof(fresh)) != 0) {
            m_8021X = fresh;
            ApplySupplicant();
        }
        break;
    }
    case CFG_CACert:
    case CFG_ClientCert:
    case CFG_ClientKey:
        InstallCertificate(msg->flag, MsgStrText(str));
        break;
    case CFG_DeleteCert:
        DeleteCertificate(((MsgInt*)msg)->value);
        break;
    default:
        break;
    }
    return 0;
}

// Ends the process by sending it SIGINT, with the pid taken from the pid file. A negative pid from
// there returns 0 with nothing sent; a failing kill is only printed and still returns 0.
int CSwitchboard::TerminateSelf(MsgHeader*)
{
    long pid = CTKXSystem::ReadPIDFile("Switchboard");
    if (pid < 0) return 0;
    // The pid file names this process; any other process is left alone.
    if (pid != (long)getpid()) {
        printf("send_signal_to_proc: pid file names %ld, not this process\n", pid);
        return -1;
    }
    if (kill((pid_t)pid, SIGINT) != 0) printf("send_signal_to_proc kill : %s\n", strerror(errno));
    return 0;
}

// Does one pass of the timed work. ReapChildren comes first, so the DHCP client's exit is already
// recorded when LeaseStep runs. The clock is read once, so the intervals below are measured
// against the same second.
int CSwitchboard::DoOwnTasks()
{
    ReapChildren();
    long now = NowSec();

    if (GetPassCount() % 100 == 0) {
        SendLiveness(0);
        m_DelayQueue.HandleTasks();
    }
    if (Elapsed(m_tLastDDNS.load(), 120, now)) RequestDDNS(2);
    if (m_fTempSettings) {
        unlink(CSysPath(kTempIPFile));
        m_fTempSettings = 0;
    }

    // A lease in progress is polled here; supervision waits for its end, as
    // it would behind a lease that blocks.
    if (m_nLeaseState != LEASE_IDLE) LeaseStep();

    // True on a pass in which a lease is under way or IPv4 supervision ran; it then keeps the IPv6
    // part below from reading the link state as well.
    bool dhcpBranch = false;
    if (m_pCurSettings->mode == 1) {
        if (m_nLeaseState != LEASE_IDLE) {
            dhcpBranch = true;
        } else if (Elapsed(m_tDHCPCheck, m_nDHCPPeriod, now)) {
            dhcpBranch = true;
            SuperviseIPv4(now);
        }
    } else if (g_nLinkLEDSupport && Elapsed(m_tDHCPCheck, 1, now)) {
        m_tDHCPCheck = now;
        ReadLinkState();
        // Only a change is announced, not the same state every second.
        m_nPrevLink = m_nLink;
    }

    if (m_pCurSettings->IPv6Enable && m_pCurSettings->ipv6Mode == 2) {
        if (Elapsed(m_tDHCPv6Check, 1, now)) SuperviseIPv6(now);
    } else if (!dhcpBranch && g_nLinkLEDSupport && Elapsed(m_tDHCPv6Check, 1, now)) {
        m_tDHCPv6Check = now;
        ReadLinkState();
        m_nPrevLink6 = m_nLink6;
    }

    if (Elapsed(m_tWebCheck, m_nWebPeriod, now)) {
        m_tWebCheck = now;
        WebServerWatchdog();
    }
    if (m_pCurSettings->timeMode == 2 &&
        Elapsed(m_tLastNTP, NTPIntervalSeconds(m_pCurSettings->ntpIntervalCode), now))
        DoNTPSync();
    if (GetPassCount() % 300 == 0 && m_8021X.Enable) PollAuthStatus();
    return 0;
}

// Programs started without waiting (DHCP client, pings, daemon scripts) are
// collected here; the DHCP client's own end tells whether it bound a lease.
void CSwitchboard::ReapChildren()
{
    int status = 0;
    pid_t pid;
    // WNOHANG keeps the pass from blocking: waitpid gives 0 while the remaining children still run
    // and -1 when there are none, and either ends the loop. Several children may have ended since
    // the last pass, hence the loop.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == m_pidDHClient) {
            m_nDHClientExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pidDHClient = -1;
        }
    }
}

// ---- dynamic DNS ----

int CSwitchboard::StartDDNSThread()
{
    if (pthread_create(&m_DDNSThread, nullptr, DDNSThreadS, this) != 0) return -1;
    m_fDDNSThreadStarted = true;
    return 0;
}

void CSwitchboard::StopDDNSThread()
{
    if (!m_fDDNSThreadStarted) return;
    // The flag is set before Abort, so the thread that Abort wakes finds it at its next loop test.
    // Without Abort the join could wait out a reply, up to 3 x 5 = 15 seconds.
    m_fDDNSStop = 1;
    if (m_pDDNSClient) m_pDDNSClient->Abort();
    pthread_join(m_DDNSThread, nullptr);
    m_fDDNSThreadStarted = false;
}

void* CSwitchboard::DDNSThreadS(void* obj)
{
    static_cast<CSwitchboard*>(obj)->DDNSThread();
    return nullptr;
}

// Fills in the MAC first, so that it is there even when the database read fails; the other fields
// then keep the caller's values, which are zero in DDNSThread. Six pairs of digits and five colons
// make 17 characters, within the 20 of the field.
int CSwitchboard::LoadDDNSIdentity(DDNSIdentity* id)
{
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    GetIfMACAddr("eth0", mac);
    snprintf(id->mac, sizeof(id->mac), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    CSqlite3Wrap q;
    q.SetSQL("%s", DDNS_IDENTITY_SQL);
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1) return -1;
    return FillDDNSIdentity(FirstRow(q).data(), q.Cols(), id);
}

// Looks for a request every 10 ms and runs it outside the lock, so that an exchange with the
// service does not hold up the main thread at m_mutex. Request 1 sets the identity afresh and
// registers; request 2 refreshes an existing registration or tries again to register.
void CSwitchboard::DDNSThread()
{
    while (!m_fDDNSStop) {
        struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);

        pthread_mutex_lock(&m_mutex);
        int request = m_nDDNSRequest;
        // Cleared before the work starts, so that a request posted during the exchange is kept for
        // the next round.
        if (request == 1 || request == 2) m_nDDNSRequest = 0;
        int wasEnabled = m_pPrevSettings->ddnsEnable;
        int enabled = m_pCurSettings->ddnsEnable;
        pthread_mutex_unlock(&m_mutex);
        if (request != 1 && request != 2) continue;

        bool hasResult = false;
        int result = 0;
        if (request == 1) {
            DDNSIdentity id;
            memset(&id, 0, sizeof(id));
            LoadDDNSIdentity(&id);
            m_pDDNSClient->SetIdentity(id.mac, id.hostname, id.version, id.modelName, id.identity);
            m_pDDNSClient->SetWebPort(id.webPort);

            // wasEnabled comes from the previous settings: a service that was on gets an update
            // before it is registered again. When it has just been switched off, this is the only
            // exchange.
            if (wasEnabled) m_pDDNSClient->UpdateWithFollowUps();
            if (enabled) {
                m_fDDNSRegistered = 0;
                result = m_pDDNSClient->Register();
                m_fDDNSRegistered = result >= 0 || result == CDDNSClient::STATUS_HELD;
            }
            // Set even when the service is now off: result is then still 0, and EP_WEB receives
            // flag 0 as its answer.
            hasResult = true;
        } else if (enabled) {
            if (m_fDDNSRegistered) {
                if (!m_fFallbackActive) {
                    result = m_pDDNSClient->Update();
                    hasResult = true;
                }
            } else {
                result = m_pDDNSClient->Register();
                m_fDDNSRegistered = result == 0;
                hasResult = true;
            }
        }
        // Set after a failed request too, and after one that sent nothing because
        // m_fFallbackActive was set, so that the 120 seconds start afresh.
        m_tLastDDNS = NowSec();

        if (hasResult) {
            pthread_mutex_lock(&m_mutex);
            // Only the first result after the flag is cleared is sent; later periodic ones find it
            // set and stay unannounced.
            if (!m_fDDNSResultReported) {
                SendHeader(EP_WEB, MSG_DDNSResult, DDNSResultFlag(result));
                m_fDDNSResultReported = 1;
            }
            pthread_mutex_unlock(&m_mutex);
        }
    }
}
