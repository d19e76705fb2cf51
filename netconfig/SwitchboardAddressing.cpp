// Addressing of eth0 and the supervision of the link, DHCP and DHCPv6.

#include "ConfigText.h"
#include "NetUtils.h"
#include "Sqlite3Wrap.h"
#include "Switchboard.h"
#include "SwitchboardUtil.h"
#include "SysPath.h"
#include "TKXLibrary.h"
#include "TextFile.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace {

// Being able to read this file is what switches InitNetwork to temporary addressing; its contents
// are checked afterwards.
const char kTempIPFile[] = "/usr/local/daemon/tempip.txt";
const char kIf[] = "eth0";

// Excludes both zero, which TextToIP yields for bad text, and the failure value of the address
// readers, so no ping is started towards either.
bool IsUsableGateway(uint32_t gw)
{
    return gw != 0 && gw != NETADDR_FAIL;
}

// A valid IPv6 address text and prefix length, as given to ifconfig.
bool IsIPv6WithPrefix(const char* addr, int prefix)
{
    // inet_pton takes the bare address only, so text such as "fe80::1/64" is refused; the prefix
    // length has to come separately.
    struct in6_addr a;
    return inet_pton(AF_INET6, addr, &a) == 1 && prefix >= 1 && prefix <= 128;
}

} // namespace

char* CSwitchboard::IPToText(uint32_t addr, char* buf)
{
    const unsigned char* o = (const unsigned char*)&addr;
    snprintf(buf, 16, "%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
    return buf;
}

uint32_t CSwitchboard::TextToIP(const char* text)
{
    struct in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

// Works from m_MAC, so the hardware address has to be read first. AddLinkLocalIPv6 later uses the
// text stored here.
void CSwitchboard::MakeLinkLocalIPv6()
{
    snprintf(m_szMACText, sizeof(m_szMACText), "%02X:%02X:%02X:%02X:%02X:%02X", m_MAC[0], m_MAC[1], m_MAC[2],
             m_MAC[3], m_MAC[4], m_MAC[5]);
    MakeAutoConfIPv6Addr(m_szMACText, m_szLinkLocalIPv6);
}

int CSwitchboard::TakeIPv4Address(const char* addr, const char* netmask, const char* gateway, const char* source)
{
    static const char* const kWhat[] = {"IP Address", "Subnet Mask", "Gateway address"};
    // The negative result of ip_check selects the word to print: -2 becomes index 1, "Subnet
    // Mask". The three members change only after the whole set has passed, so a refused set leaves
    // the earlier values in place. Nothing is written to the interface here.
    int rc = ip_check(addr, netmask, gateway);
    if (rc < 0) {
        printf("Wrong %s in %s\n", kWhat[-rc - 1], source);
        return -1;
    }
    m_uIP = TextToIP(addr);
    m_uNetmask = TextToIP(netmask);
    m_uGateway = TextToIP(gateway);
    return 0;
}

// Sets up IPv4 first, then rebuilds IPv6, then restarts discovery, dynamic DNS and the gateway
// pings. It returns -1 only when the stored static IPv4 values are refused, and in that case none
// of the later steps run.
int CSwitchboard::InitNetwork()
{
    // With no last address on record, the next SuperviseIPv4 pass treats whatever nonzero address
    // it finds as new and restarts discovery.
    m_uLastIP = 0;
    memset(m_MAC, 0, sizeof(m_MAC));
    m_uFallbackIP = m_uFallbackMask = m_uFallbackGW = 0;
    m_fFallbackActive = 0;
    m_nLink = m_nLink6 = 0;
    // As at start the link counts as up: the first read of "up" must not
    // start over the lease that this initialisation begins.
    m_nPrevLink = m_nPrevLink6 = 1;
    m_nLeaseState = LEASE_IDLE;
    GetIfMACAddr(kIf, m_MAC);
    MakeLinkLocalIPv6();

    NetworkSettings& cur = *m_pCurSettings;
    bool tempTaken = false;
    std::string content;
    if (CTextFile::Read(kTempIPFile, &content) == 0) {
        CConfigText::TempIPInfo t;
        CConfigText::ParseTempIP(content, &t);
        if (!CConfigText::IsTempIPComplete(t, cur.IPv6Enable != 0)) {
            printf("\nInvalid Temp IP Info.\n");
            SendLog(LOG_LVL_WARNING, "Invalid temp IP info.");
        } else {
            printf("\nNow setting temp static IP !\n");
            // Invalid values leave the database's addressing in force.
            if (TakeIPv4Address(t.ip.c_str(), t.subnet.c_str(), t.gateway.c_str(), "tempip.txt") == 0) {
                tempTaken = true;
                int prefix = atoi(t.prefix.c_str());
                // The dynamic-DNS thread reads the settings under this mutex, so changes need it.
                // The main thread is the sole writer and may read them without it, as the code
                // around this block does.
                pthread_mutex_lock(&m_mutex);
                // Mode 0 sends the code below down the static branches for both protocols, even if
                // the database asks for DHCP. If the IPv6 text in the file is invalid, the stored
                // IPv6 address is the one tried.
                cur.mode = 0;
                cur.ipv6Mode = 0;
                // The supervisor's IPv6 address applies with its IPv4 address.
                if (cur.IPv6Enable && IsIPv6WithPrefix(t.ipv6.c_str(), prefix)) {
                    snprintf(cur.ipv6Address, sizeof(cur.ipv6Address), "%s", t.ipv6.c_str());
                    cur.ipv6Prefix = prefix;
                }
                pthread_mutex_unlock(&m_mutex);
                char text[MSGSTR_TEXT_SIZE];
                int n = snprintf(text, sizeof(text),
                                 "temp IP info, IP: %s (%08lX), subnet: %s (%08lX), gateway: %s (%08lX)",
                                 t.ip.c_str(), (unsigned long)m_uIP, t.subnet.c_str(), (unsigned long)m_uNetmask,
                                 t.gateway.c_str(), (unsigned long)m_uGateway);
                // snprintf returns the length it wanted, so n reaching the buffer size means the
                // text was cut; only an uncut text has room to append at offset n.
                if (cur.IPv6Enable && n > 0 && n < (int)sizeof(text))
                    snprintf(text + n, sizeof(text) - n, ", IPv6: %s/%d", cur.ipv6Address, cur.ipv6Prefix);
                printf("%s\n", text);
                SendLog(LOG_LVL_INFO, text);
            }
        }
        // Set for any readable file, including one whose contents were rejected.
        m_fTempSettings = 1;
    }

    RunProgram({"killall", "-10", "probe_responder"});

    char gwText[16];
    // Mode 1 is DHCP. The fallback keeps eth0 reachable while the lease is pending, and LeaseDHCP
    // only starts the client; LeaseStep follows it up from the loop. No dynamic-DNS update is
    // asked for because a registration is requested further down anyway.
    if (cur.mode == 1) {
        ApplyFallbackAddress();
        LeaseDHCP(0);
    } else {
        // When temporary values were accepted they already sit in m_uIP and its companions, and
        // the short circuit keeps the database values from overwriting them.
        if (!tempTaken && TakeIPv4Address(cur.IPAddress, cur.SubnetMask, cur.Gateway, "DB") != 0) return -1;
        printf("\nSending Killing signal to all DHCLIENT\n");
        // A DHCP client left running could replace the static address about to be applied.
        if (CTKXSystem::FindPID("dhclient") > 0) RunProgram({"killall", "dhclient"});
        ApplyIPv4Address(m_uIP, m_uNetmask, m_uGateway);
        SpawnProgram({"/bin/ping", "-c1", "-w1", IPToText(m_uGateway, gwText)});
    }

    if (cur.IPv6Enable) {
        // The flush has to come before any add, as it deletes link-local addresses too. Mode 0
        // then adds the configured address and mode 2 starts DHCPv6; any other mode stays with the
        // link-local address added here.
        FlushIPv6Addresses();
        RunProgram({"/bin/stop_dhcpv6.sh"});
        AddLinkLocalIPv6();
        if (cur.ipv6Mode == 0) {
            if (IsIPv6WithPrefix(cur.ipv6Address, cur.ipv6Prefix)) {
                char arg[64];
                snprintf(arg, sizeof(arg), "%s/%d", cur.ipv6Address, cur.ipv6Prefix);
                RunProgram({"ifconfig", kIf, "add", arg});
            } else {
                printf("Wrong IPv6 Address in DB\n");
            }
        } else if (cur.ipv6Mode == 2) {
            StartDHCPv6();
        }
    } else {
        FlushIPv6Addresses();
    }

    SendLog(LOG_LVL_INFO, "Restart mDNSd(Bonjour).");
    RunProgram({"killall", "mdnsd", "zc_responder"});
    SendLog(LOG_LVL_INFO, " Now Initialize DDNS client.");
    RequestDDNS(1);
    StartPingChain();
    return 0;
}

void CSwitchboard::ApplyIPv4Address(uint32_t addr, uint32_t netmask, uint32_t gateway)
{
    SetIfIPAddr(kIf, addr);
    SetIfNetmask(kIf, netmask);
    SetDefaultGateway(kIf, gateway);
}

// The address is remembered as well as applied: LeaseStep compares against it to recognise a real
// lease, and the active flag stops SuperviseIPv4 from asking for a dynamic-DNS update with it.
void CSwitchboard::ApplyFallbackAddress()
{
    m_uFallbackIP = TextToIP("192.168.0.16");
    m_uFallbackMask = TextToIP("255.255.255.0");
    m_uFallbackGW = TextToIP("192.168.0.1");
    m_fFallbackActive = 1;
    ApplyIPv4Address(m_uFallbackIP, m_uFallbackMask, m_uFallbackGW);
}

// Starts a lease and returns at once. Calling it again abandons the lease in progress and restarts
// the count. The old client is killed before the new one is spawned, since killall matches by name
// and would take both.
void CSwitchboard::LeaseDHCP(int updateDDNS)
{
    RunProgram({"killall", "dhclient"});
    m_pidDHClient = SpawnProgram({"/sbin/dhclient", kIf});
    m_nDHClientExit = -2;
    m_tDHCPAttempt = NowSec();
    m_fDHCPLeased = 0;
    m_fLeaseUpdateDDNS = updateDDNS;
    m_nLeaseState = LEASE_WAIT_ADDRESS;
    m_nLeaseSteps = 0;
    m_llLeaseNextMs = NowMs() + 1000;
}

// One step of a lease in progress: ten reads of the address a second apart,
// then up to 101 reads of the default route 30 ms apart.
void CSwitchboard::LeaseStep()
{
    long long now = NowMs();
    // The loop may call more often than a step is due; early calls do nothing.
    if (now < m_llLeaseNextMs) return;
    char text[16];

    if (m_nLeaseState == LEASE_WAIT_ADDRESS) {
        ++m_nLeaseSteps;
        uint32_t addr = GetIfIPAddr(kIf);
        // A server may hand out the fallback address itself: then the client's
        // own word that it bound a lease (it leaves the foreground) counts.
        bool leased = addr != NETADDR_FAIL && (addr != m_uFallbackIP || m_nDHClientExit == 0);
        if (leased) {
            SendLogF(LOG_LVL_INFO, " DHCP OK Addr. changed to =[%s]", IPToText(addr, text));
            m_fDHCPLeased = 1;
            m_fFallbackActive = 0;
            uint32_t gw = GetDefaultGateway(kIf);
            if (IsUsableGateway(gw)) SpawnProgram({"ping", "-c1", "-w1", IPToText(gw, text)});
            if (m_fLeaseUpdateDDNS) {
                pthread_mutex_lock(&m_mutex);
                SendLog(LOG_LVL_INFO, " Now Update DDNS.");
                // A registration still waiting (1) must not be lowered to a mere update (2).
                if (m_nDDNSRequest != 1) m_nDDNSRequest = 2;
                pthread_mutex_unlock(&m_mutex);
            }
            m_nLeaseState = LEASE_WAIT_ROUTE;
            m_nLeaseSteps = 0;
            // Due immediately, so the next call already makes the first route read.
            m_llLeaseNextMs = now;
        } else if (m_nLeaseSteps >= 10) {
            SendLog(LOG_LVL_WARNING, " Fail to lease ip address.");
            SendLogF(LOG_LVL_WARNING, " DHCP FAIL ADDR=[%s]", IPToText(addr, text));
            m_fDHCPLeased = 0;
            m_nLeaseState = LEASE_IDLE;
        } else {
            m_llLeaseNextMs = now + 1000;
        }
        return;
    }

    uint32_t addr = GetIfIPAddr(kIf);
    uint32_t mask = GetIfNetmask(kIf);
    if (addr == NETADDR_FAIL || mask == NETADDR_FAIL || (addr & mask) == 0) {
        FinishLease();
        return;
    }
    uint32_t gw = GetDefaultGateway(kIf);
    if (gw != NETADDR_FAIL && ((addr ^ gw) & mask) == 0) {
        FinishLease();
        return;
    }
    // Read 101 is the last, after 100 waits of 30 ms, so at least three seconds. A gateway still
    // outside the subnet by then voids the lease, which leads to a retry.
    if (++m_nLeaseSteps > 100) {
        // A network without a router is a lease all the same.
        if (gw == NETADDR_FAIL) {
            FinishLease();
            return;
        }
        printf("[DHCP] Time exceed for getting network address !!\n");
        m_fDHCPLeased = 0;
        m_nLeaseState = LEASE_IDLE;
        return;
    }
    m_llLeaseNextMs = now + 30;
}

// Ends the route wait and stores the leased values in the Network table, reading them afresh from
// the interface. Text beginning with 255 is no host address and is not stored.
void CSwitchboard::FinishLease()
{
    m_nLeaseState = LEASE_IDLE;
    if (!m_fDHCPLeased) return;
    char ip[16], mask[16], gw[16];
    IPToText(GetIfIPAddr(kIf), ip);
    IPToText(GetIfNetmask(kIf), mask);
    uint32_t gateway = GetDefaultGateway(kIf);
    bool router = gateway != NETADDR_FAIL;
    if (router)
        IPToText(gateway, gw);
    else
        gw[0] = '\0';
    printf("\n\n\n====IPAddress=%s\nSubnetMask=%s\nGateway=%s========\n\n\n", ip, mask, gw);
    if (strncmp(ip, "255", 3) == 0 || strncmp(gw, "255", 3) == 0) {
        printf("Fail to obtain new DHCP address\n");
        return;
    }
    CSqlite3Wrap q;
    // Without a router the stored gateway stays as it was.
    int rc = router ? q.ExecBound(m_pDB, "update Network set IPAddress = ?, SubnetMask = ?, Gateway = ?",
                                  {ip, mask, gw})
                    : q.ExecBound(m_pDB, "update Network set IPAddress = ?, SubnetMask = ?", {ip, mask});
    if (rc != 0) SendLog(LOG_LVL_WARNING, " Update DHCP network changes into DB Failed!");
}

// Returns 0 only when the address cannot be read; 1 means it is known, whether or not it changed.
// Netmask and gateway are refreshed only together with a changed address.
int CSwitchboard::CheckIPChange()
{
    uint32_t addr = GetIfIPAddr(kIf);
    if (addr == NETADDR_FAIL) return 0;
    if (addr == m_uIP) return 1;

    const unsigned char* o = (const unsigned char*)&addr;
    // 169.254.x.x is a self-assigned link-local address: it is recorded and logged below but not
    // announced, and the streamer is left running.
    if (!(o[0] == 169 && o[1] == 254)) {
        SendLog(LOG_LVL_INFO, " Now Notify IP Change to Herald. ");
        MsgEvent ev;
        memset(&ev, 0, sizeof(ev));
        FillHeader(&ev.hdr, MSG_IPChanged, 0);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        ev.time.tv_sec = (int32_t)tv.tv_sec;
        ev.time.tv_usec = (int32_t)tv.tv_usec;
        ev.code = 32;
        if (SendTo(EP_EVENT, &ev, sizeof(ev)) < 0) SendLog(LOG_LVL_WARNING, " Failed to send notify(MSG_IPChanged) to Herald.");
        SendStopStreamer(5);
    }
    char oldText[16], newText[16];
    if (m_uIP)
        SendLogF(LOG_LVL_INFO, " IP change: %s -> %s", IPToText(m_uIP, oldText), IPToText(addr, newText));
    else
        SendLogF(LOG_LVL_INFO, " IP: %s", IPToText(addr, newText));
    m_uIP = addr;
    m_uNetmask = GetIfNetmask(kIf);
    m_uGateway = GetDefaultGateway(kIf);
    return 1;
}

// Under DHCP the address texts are deliberately left out of the comparison, because FinishLease
// writes each lease into those same database columns and a new lease would otherwise pass for a
// changed setting.
int CSwitchboard::IsAddressingChanged()
{
    const NetworkSettings& p = *m_pPrevSettings;
    const NetworkSettings& c = *m_pCurSettings;
    if (c.mode == 1 && p.mode != 1) return 1;
    if (c.mode != 1 && (p.mode == 1 || strcmp(p.IPAddress, c.IPAddress) != 0 ||
                        strcmp(p.SubnetMask, c.SubnetMask) != 0 || strcmp(p.Gateway, c.Gateway) != 0)) {
        SendLogF(LOG_LVL_INFO, " Static Address setting changed to =[%s]", c.IPAddress);
        return 1;
    }
    if (p.IPv6Enable != c.IPv6Enable) return 1;
    // With IPv6 off before and after, differences in its mode or address have no effect.
    if (!c.IPv6Enable) return 0;
    if (p.ipv6Mode != c.ipv6Mode) {
        SendLog(LOG_LVL_INFO, "IPv6 Address Allocation Mode changed..");
        return 1;
    }
    if (strcmp(p.ipv6Address, c.ipv6Address) != 0 || p.ipv6Prefix != c.ipv6Prefix) {
        SendLogF(LOG_LVL_INFO, " IPv6 Address setting changed to = [%s/%d]", c.ipv6Address, c.ipv6Prefix);
        return 1;
    }
    return 0;
}

// Works through a copy of the kernel's list taken before the first deletion, so removals do not
// disturb the walk. The list covers all interfaces, so addresses go from every device in it, not
// just eth0.
void CSwitchboard::FlushIPv6Addresses()
{
    std::string list;
    if (CTextFile::Read("/proc/net/if_inet6", &list) != 0) return;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        // A last line without a newline is still processed.
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(pos, end - pos);
        pos = end + 1;
        CConfigText::IfInet6Entry e;
        if (CConfigText::ParseIfInet6Line(line.c_str(), &e) != 0) continue;
        char addr[64];
        snprintf(addr, sizeof(addr), "%x:%x:%x:%x:%x:%x:%x:%x/%d", e.group[0], e.group[1], e.group[2],
                 e.group[3], e.group[4], e.group[5], e.group[6], e.group[7], (int)e.prefix);
        printf("[SystemCall] ifconfig %s del %s\n", e.device, addr);
        RunProgram({"ifconfig", e.device, "del", addr});
        // Loopback loses its address like the others, so ::1 is put back to keep local IPv6
        // connections working.
        if (strcmp(e.device, "lo") == 0) {
            snprintf(addr, sizeof(addr), "::1/%d", (int)e.prefix);
            printf("[SystemCall] ifconfig %s add %s\n", e.device, addr);
            RunProgram({"ifconfig", e.device, "add", addr});
        }
    }
}

// Needs the text built by MakeLinkLocalIPv6.
void CSwitchboard::AddLinkLocalIPv6()
{
    char arg[64];
    snprintf(arg, sizeof(arg), "%s/%d", m_szLinkLocalIPv6, 64);
    RunProgram({"ifconfig", kIf, "add", arg});
}

void CSwitchboard::StartDHCPv6()
{
    RunProgram({"/bin/stop_dhcpv6.sh"});
    SpawnProgram({"/sbin/dhclient", "-6", kIf});
    m_tDHCPv6Attempt = NowSec();
    // The client has only just been started, so this records what the interface holds now;
    // SuperviseIPv6 looks again once 30 seconds have passed.
    m_fDHCPv6OK = HasGlobalIPv6();
}

int CSwitchboard::HasGlobalIPv6()
{
    char text[INET6_ADDRSTRLEN];
    if (GetIfIPv6AddrStr(kIf, text, sizeof(text)) != 0) return 0;
    // Only the fe80 prefix is excluded, so a unique local address such as fd00::1 counts as well.
    return strncmp(text, "fe80", 4) != 0 ? 1 : 0;
}

// If the state cannot be read, both link flags keep their last values and no notice goes out. The
// IPv4 and IPv6 flags come from the same text; they are separate so that each supervisor can
// detect the change for itself.
int CSwitchboard::ReadLinkState()
{
    std::string state;
    if (CTextFile::Read("/sys/class/net/eth0/operstate", &state) != 0) return -1;
    size_t pos = 0;
    while (pos < state.size()) {
        size_t end = state.find('\n', pos);
        if (end == std::string::npos) end = state.size();
        m_nLink = m_nLink6 = state.substr(pos, end - pos).find("up") != std::string::npos ? 1 : 0;
        pos = end + 1;
    }
    // The first notice goes out even without a change, so the receiver learns the starting state.
    if (g_nLinkLEDSupport && (m_fFirstNotice || m_nLink != m_nPrevLink)) {
        NotifyLinkState(m_nLink);
        m_fFirstNotice = 0;
    }
    return 0;
}

int CSwitchboard::NotifyLinkState(int state)
{
    int rc = SendHeader(EP_EVENT, MSG_LinkStatus, state);
    // The queued task carries the state, and NotifyLinkStateS hands it back to this method, which
    // queues itself again for as long as sending fails.
    if (rc < 0) m_DelayQueue.AddTask(NotifyLinkStateS, this, state, 100000);
    return rc;
}

int CSwitchboard::NotifyLinkStateS(void* obj, TaskArg* arg, const struct timespec*)
{
    return static_cast<CSwitchboard*>(obj)->NotifyLinkState((int)(intptr_t)arg->word[0]);
}

void CSwitchboard::PingGateway()
{
    char text[16];
    if (IsUsableGateway(m_uGateway)) SpawnProgram({"/bin/ping", "-c1", "-w1", IPToText(m_uGateway, text)});
    // Queued again even when no ping was possible, so the chain lives on and picks up a gateway
    // that becomes known later.
    m_DelayQueue.AddTask(PingGatewayS, this, 0, 600000000);
}

int CSwitchboard::PingGatewayS(void* obj, TaskArg*, const struct timespec*)
{
    static_cast<CSwitchboard*>(obj)->PingGateway();
    return 0;
}

// One chain of gateway pings, however often the addressing is applied.
void CSwitchboard::StartPingChain()
{
    // Each call removes one waiting task, so this repeats until none is found. Otherwise every
    // InitNetwork would add another chain that keeps requeueing itself.
    while (m_DelayQueue.EraseTask(PingGatewayS) == 1) {
    }
    PingGateway();
}

void CSwitchboard::SuperviseIPv4(long now)
{
    CheckIPChange();
    m_tDHCPCheck = now;
    ReadLinkState();
    // Only the step from down to up starts over; a link that stays up leaves the lease alone.
    if (m_nLink && !m_nPrevLink) {
        SendLog(LOG_LVL_INFO, " Ethernet Link up.");
        ApplyFallbackAddress();
        LeaseDHCP(1);
    } else if (!m_nLink && m_nPrevLink) {
        SendLog(LOG_LVL_INFO, " Ethernet Link down.");
        SendStopStreamer(5);
    }
    // The idle test protects a lease still in progress from being killed. LeaseDHCP stamps the
    // attempt time, so an attempt at second 100 is repeated at 130 at the earliest.
    if (!m_fDHCPLeased && m_nLeaseState == LEASE_IDLE && now - m_tDHCPAttempt > 29) {
        SendLog(LOG_LVL_INFO, "Retry Failed DHCP request...");
        LeaseDHCP(1);
    }
    uint32_t addr = GetIfIPAddr(kIf);
    if (addr != m_uLastIP) {
        if (addr == NETADDR_FAIL) {
            ApplyFallbackAddress();
            if (m_nLeaseState == LEASE_IDLE) LeaseDHCP(1);
        } else {
            // No update is requested while the fallback stands in; LeaseStep asks for it when the
            // real lease arrives.
            if (m_pCurSettings->ddnsEnable && !m_fFallbackActive) RequestDDNS(2);
            m_uLastIP = addr;
        }
        RestartDiscovery();
    }
    // Saved last, since both ReadLinkState and the tests above compare against the previous pass.
    m_nPrevLink = m_nLink;
}

// Runs like SuperviseIPv4 but with its own previous-link flag, so neither supervisor uses up a
// link change the other has yet to see.
void CSwitchboard::SuperviseIPv6(long now)
{
    m_tDHCPv6Check = now;
    ReadLinkState();
    if (m_nLink6 && !m_nPrevLink6) {
        SendLog(LOG_LVL_INFO, " Ethernet Link up.");
        StartDHCPv6();
    } else if (!m_nLink6 && m_nPrevLink6) {
        SendLog(LOG_LVL_INFO, " Ethernet Link down.");
        SendStopStreamer(5);
    }
    if (!m_fDHCPv6OK && now - m_tDHCPv6Attempt > 29) {
        // An address that arrived after the attempt is a success, not a reason to start over.
        if (HasGlobalIPv6()) {
            m_fDHCPv6OK = 1;
        } else {
            SendLog(LOG_LVL_INFO, "Retry Failed DHCPv6 request...");
            StartDHCPv6();
        }
    }
    struct sockaddr_in6 cur;
    // Starts out as the all-zero "any" address; if it is still that after the call, the last known
    // address is kept and discovery is not restarted.
    memset(&cur, 0, sizeof(cur));
    cur.sin6_family = AF_INET6;
    GetIfAddrs(kIf, nullptr, &cur);
    if (!IsAnySockAddr((struct sockaddr*)&cur) &&
        memcmp(&cur.sin6_addr, &m_LastIPv6.sin6_addr, sizeof(cur.sin6_addr)) != 0) {
        m_LastIPv6 = cur;
        RestartDiscovery();
    }
    m_nPrevLink6 = m_nLink6;
}
