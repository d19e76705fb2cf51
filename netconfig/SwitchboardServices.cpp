// Time zone and clock, resolver files, web server, SNMP daemon and the 802.1X
// supplicant with its certificates.

#include "ConfigText.h"
#include "Sqlite3Wrap.h"
#include "Switchboard.h"
#include "SwitchboardUtil.h"
#include "SysClock.h"
#include "SysPath.h"
#include "TimeZone.h"
#include "TKXLibrary.h"
#include "TextFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLocaltime[] = "/etc/localtime";
const char kZoneInfo[] = "/usr/share/zoneinfo/";
const char kDhclientConf[] = "/etc/dhclient.conf";
const char kResolvConf[] = "/etc/resolv.conf";
const char kSnmpdConf[] = "/usr/local/snmp/sbin/snmpd.conf";
const char kWpaConf[] = "/usr/local/etc/wpa_supplicant.conf";
const char kAuthStatusFile[] = "/usr/local/etc/802.1x.status";
const char kUploadFolder[] = "/tmp";
const size_t kMaxCertificate = 1024 * 1024;

// Certificate sections in order, with their file and database column.
const struct {
    int section;
    const char* path;
    const char* update;
} kCertificates[] = {
    {CFG_CACert, "/usr/local/etc/CA_CERT", "update IEEE802 set CACertificate = ?"},
    {CFG_ClientCert, "/usr/local/etc/CLIENT_CERT", "update IEEE802 set ClientCertificate = ?"},
    {CFG_ClientKey, "/usr/local/etc/CLIENT_PRIVATEKEY", "update IEEE802 set ClientPrivateKey = ?"},
};

// The name of an uploaded file: a plain name directly in the upload folder,
// neither "." nor "..", with no folder of its own. Null for any other path.
const char* UploadedName(const char* path)
{
    size_t n = strlen(kUploadFolder);
    if (strncmp(path, kUploadFolder, n) != 0 || path[n] != '/') return nullptr;
    const char* name = path + n + 1;
    if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return nullptr;
    return name;
}

enum { MOVE_REFUSED = -1, MOVE_FAILED = -2 };

// A file that is the upload alone: regular, and no other name of another
// file (a hard link in the upload folder to a file elsewhere).
bool IsOwnFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Gives the moved file its mode through a descriptor that is no link, so that
// a link slipped in under the upload's name never changes another file.
int SecureTarget(const char* to)
{
    int fd = open(CSysPath(to), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && IsOwnFile(st) && fchmod(fd, 0600) == 0;
    if (fd >= 0) close(fd);
    if (ok) return 0;
    unlink(CSysPath(to));
    return MOVE_FAILED;
}

// Moves an uploaded file into place, readable by its owner only. The upload
// folder is opened without following a link and the upload is taken from it
// only as a regular file with no other name: a rename on one file system,
// else a copy that replaces the target whole, then the upload goes. 0,
// MOVE_REFUSED for anything but such a file, or MOVE_FAILED.
int MoveUpload(const char* uploaded, const char* to)
{
    const char* name = UploadedName(uploaded);
    if (!name) return MOVE_REFUSED;
    int dir = open(CSysPath(kUploadFolder), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return MOVE_REFUSED;
    struct stat st;
    int rc = MOVE_REFUSED;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnFile(st)) {
        rc = MOVE_FAILED;
        if (renameat(dir, name, AT_FDCWD, CSysPath(to)) == 0) {
            rc = SecureTarget(to);
        } else if (errno == EXDEV) {
            int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            std::string content;
            if (fd >= 0 && fstat(fd, &st) == 0 && IsOwnFile(st) && (size_t)st.st_size <= kMaxCertificate &&
                CTextFile::ReadFrom(fd, &content, kMaxCertificate) == 0 && CTextFile::Replace(to, content, 0600) == 0) {
                unlinkat(dir, name, 0);
                rc = 0;
            }
            if (fd >= 0) close(fd);
        }
    }
    close(dir);
    return rc;
}

} // namespace

// ---- time zone and clock ----

int CSwitchboard::SetZoneLink(const char* zone)
{
    if (!CTimeZone::IsZoneName(zone)) return -1;
    std::string target = std::string(kZoneInfo) + zone;
    struct stat st;
    if (stat(CSysPath(target.c_str()), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("%s: %s\n", target.c_str(), strerror(errno ? errno : ENOENT));
        return -1;
    }
    // The new link replaces the old in one step: there is always a local time.
    std::string temp = std::string(kLocaltime) + ".new";
    unlink(CSysPath(temp.c_str()));
    if (symlink(target.c_str(), CSysPath(temp.c_str())) != 0 ||
        rename(CSysPath(temp.c_str()), CSysPath(kLocaltime)) != 0) {
        printf("%s: %s\n", kLocaltime, strerror(errno));
        unlink(CSysPath(temp.c_str()));
        return -1;
    }
    setenv("TZ", (std::string(":") + zone).c_str(), 1);
    tzset();
    return 0;
}

int CSwitchboard::RestoreTimeZone()
{
    char zone[64];
    snprintf(zone, sizeof(zone), "%s", m_pCurSettings->TimeZone);
    if (SetZoneLink(zone) != 0) return -1;
    SendLogF(LOG_LVL_INFO, " Set Initial Time Zone(%s)", zone);
    printf(" Set Initial Time Zone(%s)\n", zone);
    return 0;
}

int CSwitchboard::UpdateTimeZone(const char* zone)
{
    if (SetZoneLink(zone) != 0) return -1;
    SendLogF(LOG_LVL_INFO, " Update Time Zone(%s)", zone);
    pthread_mutex_lock(&m_mutex);
    snprintf(m_pCurSettings->TimeZone, sizeof(m_pCurSettings->TimeZone), "%s", zone);
    pthread_mutex_unlock(&m_mutex);
    CSqlite3Wrap q;
    if (q.ExecBound(m_pDB, "update Network set TimeZone = ?", {zone}) != 0)
        SendLog(LOG_LVL_WARNING, " Applying TimeZone change to DB Failed!");
    return 0;
}

int CSwitchboard::SetTimeExplicitly(const char* text)
{
    if (m_pCurSettings->timeMode >= 2) return 0;
    int year, month, day, hour, min, sec;
    if (CConfigText::ParseTimeText(text, &year, &month, &day, &hour, &min, &sec) != 0) return -1;
    int tmYear = year >= 1900 ? year - 1900 : year;
    if (tmYear < 100 || tmYear > 136) return -1;

    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = tmYear;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    struct tm asked = tm;
    time_t t = mktime(&tm);
    if (tm.tm_hour != hour) {
        tm = asked;
        tm.tm_isdst = 1;
        t = mktime(&tm);
    }
    // A time that cannot be set is a failure, not a success without effect.
    if (t < 946652400 || t > 0x7FFFFFFE) return -1;

    struct timeval tv = {t, 0};
    if (CSysClock::SetTime(&tv) != 0) return -1;
    struct tm now;
    localtime_r(&t, &now);
    SendLogF(LOG_LVL_INFO, "Setting Date & Time explicitly(%04d/%02d/%02d %02d:%02d:%02d)", now.tm_year + 1900, now.tm_mon + 1,
         now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    return 0;
}

int CSwitchboard::DoNTPSync()
{
    const char* server = m_pCurSettings->ntpServer;
    if (m_pCurSettings->timeMode != 2 || !server[0]) return -1;
    // Handed to ntpdate as its one argument: a name or an address, never an option.
    if (!CConfigText::IsHostName(server) && !CConfigText::IsIPAddress(server)) return -1;
    SpawnProgram({"/usr/sbin/ntpdate", server});
    SendLogF(LOG_LVL_INFO, "DoNTPSync cmd=[%s %s]", "/usr/sbin/ntpdate", server);
    m_tLastNTP = NowSec();
    return 0;
}

// ---- resolver ----

int CSwitchboard::WriteDNSFiles(const char* text)
{
    CConfigText::DNSFields dns;
    if (CConfigText::SplitDNSText(text, &dns) != 0) return -1;
    if (CTextFile::Replace(kDhclientConf, CConfigText::MakeDhclientConf(dns), 0644) != 0) return -1;
    std::string resolv;
    CTextFile::Read(kResolvConf, &resolv);
    std::string current = CConfigText::FirstNameserver(resolv);
    return CTextFile::Replace(kResolvConf, CConfigText::MakeResolvConf(dns, current), 0644);
}

// ---- web server ----

void CSwitchboard::StartWebServer(int port, int protocol)
{
    RunProgram({"killall", "devctl.fcgi", "altctl.fcgi", "rpcctl.fcgi", "php-cgi", "httpd"});
    char portText[16];
    snprintf(portText, sizeof(portText), "%d", port);
    const char* conf = protocol ? "/usr/local/httpd/conf/httpd_ssl.conf" : "/usr/local/httpd/conf/httpd.conf";
    SpawnProgram({"/usr/local/httpd/sbin/httpd.sh", "-p", portText, "-f", conf});
}

void CSwitchboard::RestartWebServer()
{
    int port = m_pCurSettings->WebPort;
    // No port, or none a server could listen on: plain HTTP on 80.
    if (port <= 0 || port > 65535)
        StartWebServer(80, 0);
    else
        StartWebServer(port, m_pCurSettings->WebProtocol);
}

void CSwitchboard::WebServerWatchdog()
{
    if (CTKXSystem::FindPID("httpd") < 0 || CTKXSystem::FindPID("php-cgi") < 0 ||
        CTKXSystem::FindPID("rpcctl.fcgi") < 0) {
        printf("_____ Web server is dead. restart !!____\n");
        RestartWebServer();
    }
}

// ---- SNMP ----

// A one-row record: a failed or empty result leaves it as it was, and says so.
template <class R>
int CSwitchboard::LoadRecord(const char* sql, int (*fill)(const char* const*, int, R*), R* rec)
{
    CSqlite3Wrap q;
    q.SetSQL("%s", sql);
    R fresh;
    if (q.GetTable(m_pDB) != 0 || q.Rows() < 1 || fill(FirstRow(q).data(), q.Cols(), &fresh) != 0) {
        SendLogF(LOG_LVL_WARNING, " DB access failed (%s): %s", sql, q.ErrMsg() ? q.ErrMsg() : "no row");
        return -1;
    }
    *rec = fresh;
    return 0;
}

int CSwitchboard::LoadSNMPSettings(SNMPSettings* rec)
{
    return LoadRecord(SNMP_SETTINGS_SQL, FillSNMPSettings, rec);
}

int CSwitchboard::WriteSNMPConf()
{
    RunProgram({"killall", "snmpd"});
    const SNMPSettings& s = m_SNMP;
    if (!s.support) return -1;
    if (s.version == 1 && !s.v3Enable) return -1;
    if (s.version == 0 && !s.v1Enable && !s.v2Enable) return -1;

    CConfigText::SNMPText t;
    t.version = s.version;
    t.v1Enable = s.v1Enable;
    t.v2Enable = s.v2Enable;
    t.readCommunity = s.readCommunity;
    t.writeCommunity = s.writeCommunity;
    t.user = s.securityName;
    t.password = s.password;
    t.fixedRead = m_strSNMPFixedRead;
    t.fixedWrite = m_strSNMPFixedWrite;
    std::string conf;
    if (CConfigText::MakeSnmpdConf(t, &conf) != 0) {
        SendLog(LOG_LVL_WARNING, "SNMP settings cannot be written to snmpd.conf.");
        return -1;
    }
    if (CTextFile::Replace(kSnmpdConf, conf, 0600) != 0) return -1;
    SpawnProgram({"/usr/local/snmp/sbin/run.sh"});
    return 0;
}

// ---- 802.1X ----

int CSwitchboard::LoadIEEE8021XSettings(IEEE8021XSettings* rec)
{
    return LoadRecord(IEEE8021X_SETTINGS_SQL, FillIEEE8021XSettings, rec);
}

int CSwitchboard::WriteWpaSupplicantConf()
{
    const IEEE8021XSettings& s = m_8021X;
    std::string conf;
    bool complete = s.ID[0] && s.Password[0] && s.CACertificate && s.ClientCertificate && s.ClientPrivateKey;
    if (complete && CConfigText::MakeWpaSupplicantConf(s.EAPOLVersion, s.ID, s.Password, &conf) != 0) {
        // Checked before the file is touched: the old one stays.
        SendLog(LOG_LVL_WARNING, "EAP_ID or Private key password cannot be written to wpa_supplicant.conf !");
        return 0;
    }
    if (CTextFile::Replace(kWpaConf, conf, 0600) != 0) {
        SendLog(LOG_LVL_WARNING, "Error occured while creating wpa_supplicant.conf");
        return 0;
    }
    if (!complete) {
        SendLog(LOG_LVL_WARNING, "EAP_ID or Private key password is empty !");
        return 0;
    }
    return 1;
}

void CSwitchboard::ApplySupplicant()
{
    if (m_8021X.Enable && WriteWpaSupplicantConf() == 1) {
        RunProgram({"killall", "wpa_supplicant"});
        SpawnProgram({"/usr/local/bin/run_wpa_supplicant.sh"});
    } else if (CTKXSystem::FindPID("wpa_supplicant") > 0) {
        RunProgram({"killall", "wpa_supplicant"});
    }
}

void CSwitchboard::PollAuthStatus()
{
    int status = 0;
    if (CTKXSystem::FindPID("wpa_supplicant") > 0) {
        std::string out;
        RunProgramOutput({"/usr/local/bin/wpa_cli", "-p/tmp/wpa_supplicant", "status"}, &out);
        std::string state;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(pos, end - pos);
            if (line.find("wpa_state") != std::string::npos) state += line + "\n";
            pos = end + 1;
        }
        std::string written;
        if (CTextFile::Replace(kAuthStatusFile, state, 0644) != 0 ||
            CTextFile::Read(kAuthStatusFile, &written) != 0)
            printf("Error opening %s !!\n", kAuthStatusFile);
        else
            status = CConfigText::ParseAuthStatus(written);
    }
    if (status != m_8021X.AuthStatus) {
        UpdateAuthStatus(status);
        m_8021X.AuthStatus = status;
    }
}

void CSwitchboard::UpdateAuthStatus(int status)
{
    CSqlite3Wrap q;
    std::string value = std::to_string(status);
    if (q.ExecBound(m_pDB, "update IEEE802 set AuthStatus = ?", {value.c_str()}) != 0)
        SendLog(LOG_LVL_WARNING, "Updating IEEE802 Auth status failed!");
}

void CSwitchboard::UpdateCertStatus(int section, int value)
{
    for (const auto& c : kCertificates) {
        if (c.section != section) continue;
        CSqlite3Wrap q;
        std::string text = std::to_string(value);
        if (q.ExecBound(m_pDB, c.update, {text.c_str()}) != 0) SendLog(LOG_LVL_WARNING, "Updating IEEE802 CERT status failed!");
    }
}

int CSwitchboard::InstallCertificate(int section, const char* uploaded)
{
    const char* target = nullptr;
    for (const auto& c : kCertificates)
        if (c.section == section) target = c.path;
    int rc = target ? MoveUpload(uploaded, target) : MOVE_REFUSED;
    if (rc == MOVE_REFUSED)
        SendLog(LOG_LVL_WARNING, "Refused certificate file: not an uploaded file.");
    else if (rc != 0)
        SendLog(LOG_LVL_WARNING, "Moving certificate file failed.");
    else
        UpdateCertStatus(section, 1);
    // The web front end waits for the echo whatever came of it.
    SendHeader(EP_WEB, MSG_ConfigUpdate, section);
    return rc;
}

void CSwitchboard::DeleteCertificate(int which)
{
    const char* path = which == 0 ? kCertificates[0].path : which == 1 ? kCertificates[1].path : kCertificates[2].path;
    unlink(CSysPath(path));
    if (CTKXSystem::FindPID("wpa_supplicant") > 0) RunProgram({"killall", "wpa_supplicant"});
}
