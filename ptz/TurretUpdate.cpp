/*
 * Updates the camera module's firmware from a file in the update folder and asks for a reboot once
 * that worked. CheckMCUUpdate drives it: RunMCUUpdate refreshes the known versions and lends the
 * protocol's serial descriptor to m_mcuUpdate, then UpdateModule picks the file, reads it into
 * memory, enters the boot loader and writes the image. The steps share the version strings and
 * m_strUpdateFile, so SyncMCUVersion must run before versions are compared, and LocateUpdateFile
 * before the file is read or removed.
 */
#include "SimpleConfig.h"
#include "SysExec.h"
#include "SysPath.h"
#include "Turret.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char UPDATE_DIR[] = "/data/AddOns/9";

std::string UpdatePath(const std::string& entry)
{
    return std::string(UPDATE_DIR) + "/" + entry;
}

} // namespace

// Returns 0 after a completed update, otherwise the UPDATE_* result. With notifyWeb 1 a success is
// reported by RequestRebootAfterMCUFWUpdate, before the reboot is requested.
int CTurret::CheckMCUUpdate(int notifyWeb)
{
    int result = RunMCUUpdate();
    if (result == UPDATE_DONE) {
        SendLogF(LOG_LVL_INFO, "MCU FW Updating finished, Reboot !");
        RequestRebootAfterMCUFWUpdate(notifyWeb);
        return 0;
    }
    if (notifyWeb == 1 && SendUpdateResult(result) < 0) SendLogF(LOG_LVL_WARNING, "Sending Reboot notification for Portal. failed.");
    return result;
}

int CTurret::SendUpdateResult(int result)
{
    MsgHeader msg;
    memcpy(msg.sender, EP_MAIN, sizeof(msg.sender));
    msg.id = MSG_MCUUpdateResult;
    msg.flag = (uint16_t)result;
    return SendTo(EP_WEB, &msg, sizeof(msg));
}

// Returns 0 once the reboot message is sent. If sending fails, the reboot program is run directly
// and the result is -1.
int CTurret::RequestRebootAfterMCUFWUpdate(int notifyWeb)
{
    if (notifyWeb == 1 && SendUpdateResult(0) < 0) SendLogF(LOG_LVL_WARNING, "Sending Reboot notification for Portal. failed.");
    MsgHeader msg;
    memcpy(msg.sender, EP_MAIN, sizeof(msg.sender));
    msg.id = MSG_Command;
    msg.flag = CMD_Reboot;
    if (SendTo(EP_MAIN, &msg, sizeof(msg)) >= 0) return 0;
    printf("[%s] Fail to send request reboot !!\n", "RequestRebootAfterMCUFWUpdate");
    printf("Force to reboot because IPC request to Steward failed..!\n");
    const char* const argv[] = {"/sbin/reboot", nullptr};
    CSysExec::Run(argv);
    return -1;
}

int CTurret::RunMCUUpdate()
{
    if (!m_pCamProtocol) return UPDATE_FAILED;
    m_mcuUpdate.Reset();
    SyncMCUVersion();
    // From here to Release both objects use the same descriptor. UpdateModule's early returns all
    // come back here, so the loan ends on failure too.
    m_mcuUpdate.Adopt(m_pCamProtocol->GetFd());
    int result = UpdateModule();
    m_mcuUpdate.Release();
    return result;
}

int CTurret::UpdateModule()
{
    // Emptied first so that, after a failed search, a non-empty value means a name was parsed but
    // its version was not newer.
    m_szFileVersion[0] = '\0';
    // Six digits compare as text in number order: "131231" is below "140101" and is refused, while
    // an empty, unknown version passes.
    if (m_szLiveVersion[0] && strncmp(m_szLiveVersion, "140101", 6) < 0) {
        SendLogF(LOG_LVL_WARNING, "Residential MCU Firmware is too old to support upgrading !, ( %s )", m_szLiveVersion);
        if (LocateUpdateFile() == 0) RemoveUpdateFile();
        return UPDATE_NOTHING;
    }
    if (FindMCUUpdateFile() != 0) {
        if (m_szFileVersion[0])
            SendLogF(LOG_LVL_WARNING, "No Need to Upgrade MCU FW and Complete !!, pre: %s, cur: %s", m_szLiveVersion, m_szFileVersion);
        return UPDATE_NOTHING;
    }
    // The file is checked and read before the module is touched.
    if (ReadUpdateImage() != 0) return UPDATE_FAILED;
    m_mcuUpdate.Drain();
    m_mcuUpdate.SendEnterBoot();
    if (!m_mcuUpdate.AwaitBoot()) {
        SendLogF(LOG_LVL_WARNING, "The camera module did not enter its boot loader; its firmware stays as it was");
        return UPDATE_FAILED;
    }
    if (DoMCUUpdate(CMCUupdate::FIRST_PAGE, CMCUupdate::FIRST_PAGE * 4) != 0) {
        SendLogF(LOG_LVL_WARNING, "The camera module stays in its boot loader and takes no commands until an update completes");
        return UPDATE_FAILED;
    }
    // Removed only after the image is written, so a failed attempt leaves the file for another
    // run.
    RemoveUpdateFile();
    return UPDATE_DONE;
}

// The module's answer wins and is stored; without one the stored row is used, and with neither the
// versions stay empty. Returns 0 only when the row is first created, so -1 does not mean failure.
int CTurret::SyncMCUVersion()
{
    char live[NAME_SIZE] = "";
    if (m_pCamProtocol->QueryMCUVersion(live, sizeof(live)) != 0) live[0] = '\0';
    std::string stored;
    bool row = CSimpleConfig::Read(m_pDB, "MCUVersion", &stored) == 1;
    int rc = -1;
    if (!row && live[0]) {
        CSimpleConfig::Store(m_pDB, "MCUVersion", live);
        rc = 0;
    } else if (row) {
        if (!live[0]) snprintf(live, sizeof(live), "%s", stored.c_str());
        CSimpleConfig::Store(m_pDB, "MCUVersion", live);
    }
    snprintf(m_szLiveVersion, sizeof(m_szLiveVersion), "%s", live);
    snprintf(m_szMCUVersion, sizeof(m_szMCUVersion), "%s", live);
    return rc;
}

// Takes the first entry in directory order whose name contains ".bin" anywhere; the order is not
// sorted.
int CTurret::LocateUpdateFile()
{
    m_strUpdateFile.clear();
    DIR* dir = opendir(CSysPath(UPDATE_DIR));
    if (!dir) return -1;
    for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
        if (!strstr(e->d_name, ".bin")) continue;
        m_strUpdateFile = e->d_name;
        break;
    }
    closedir(dir);
    return m_strUpdateFile.empty() ? -1 : 0;
}

void CTurret::RemoveUpdateFile()
{
    if (!m_strUpdateFile.empty()) unlink(CSysPath(UpdatePath(m_strUpdateFile).c_str()));
}

// "QDA_150101.bin" yields "150101.bin", suffix included. "QDA_150101_x.bin" is refused, because
// the version part ends at the second underscore and holds no ".bin".
int CTurret::ParseUpdateFileName(const char* entry)
{
    const char* us = strchr(entry, '_');
    // A model part of at most 31 characters, then the version part.
    if (!us || us == entry || us - entry > 31) return -1;
    std::string version(us + 1, strcspn(us + 1, "_"));
    if (version.size() >= NAME_SIZE || version.find(".bin") == std::string::npos) return -1;
    // Only the first six characters are compared: they must be a version.
    for (size_t i = 0; i < 6; ++i)
        if (i >= version.size() || !isdigit((unsigned char)version[i])) return -1;
    snprintf(m_szFileVersion, sizeof(m_szFileVersion), "%s", version.c_str());
    return 0;
}

// Returns 0 only for a file to flash. If the current version is empty, any parsed version counts
// as newer, since an empty string sorts first.
int CTurret::FindMCUUpdateFile()
{
    if (LocateUpdateFile() != 0) return -1;
    const char* entry = m_strUpdateFile.c_str();
    if (strncmp(entry, "QD", 2) != 0) {
        SendLogF(LOG_LVL_WARNING, "[Turret] Failed to find MCU update file");
        return -1;
    }
    if (ParseUpdateFileName(entry) != 0) {
        SendLogF(LOG_LVL_WARNING, "[Turret] Failed to check version of MCU Update file");
        return -1;
    }
    // Only a newer firmware is flashed; an older or the same one is removed.
    if (strncasecmp(m_szFileVersion, m_szMCUVersion, 6) <= 0) {
        RemoveUpdateFile();
        return -1;
    }
    return 0;
}

int CTurret::ReadUpdateImage()
{
    int fd = open(CSysPath(UpdatePath(m_strUpdateFile).c_str()), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        SendLogF(LOG_LVL_WARNING, "Fail to open MCU update file\n");
        return -1;
    }
    size_t got = 0;
    // A file that is too short ends with read returning 0, which leaves errno alone; clearing it
    // keeps an older error out of the log.
    errno = 0;
    for (ssize_t n; got < CMCUupdate::IMAGE_SIZE &&
                    (n = read(fd, m_mcuUpdate.Image() + got, CMCUupdate::IMAGE_SIZE - got)) > 0;)
        got += (size_t)n;
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    if (got < CMCUupdate::IMAGE_SIZE) {
        SendLogF(LOG_LVL_WARNING, "Fail to read MCU update file, err: %s", strerror(err));
        return -1;
    }
    return 0;
}

int CTurret::DoMCUUpdate(int firstPage, int firstAddressByte)
{
    SendLogF(LOG_LVL_PROGRESS, "MCU UPDATE START!!!");
    int failure[3] = {0, 0, 0};
    if (m_mcuUpdate.WriteImage(firstPage, firstAddressByte, failure) == 0) return 0;
    SendLogF(LOG_LVL_WARNING, "MCU Update Fail!!..Retry count: %d, (%d, %d)", failure[0], failure[1], failure[2]);
    return -1;
}
