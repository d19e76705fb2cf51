/*
 * Finds out the state of the memory card and changes it by running the system's own programs. No
 * result is cached: FindPartition reads the mount table afresh at each call and ParseMountTable
 * picks the partition's line from it, which IsMountReadOnly then checks for its options.
 * MakeRecordFolders builds the folder tree for a day and calls FindLink around each step, so that
 * recordings stay on the card.
 */
#include "SDCard.h"

#include "SysExec.h"
#include "SysPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

const char* const CSDCard::kPresenceDir = "/sys/devices/platform/mmc_host/mmc0";
const char* const CSDCard::kDevice = "/dev/mmcblk0";
const char* const CSDCard::kPartition = "/dev/mmcblk0p1";
const char* const CSDCard::kMountPoint = "/mnt/sdcard";
const char* const CSDCard::kFsType = "vfat";
const char* const CSDCard::kRecordDir = "/mnt/sdcard/ZQE_IPCAM";

int CSDCard::IsCardPresent()
{
    DIR* dir = opendir(CSysPath(kPresenceDir));
    if (!dir) return -1;
    int rc = -1;
    // Only the first four characters are compared, so a name such as "mmc0:0001" counts too.
    while (struct dirent* d = readdir(dir))
        if (strncmp(d->d_name, "mmc0", 4) == 0) rc = 0;
    closedir(dir);
    return rc;
}

// Splits each line at white space and checks its shape first, so short or foreign lines are
// skipped. The first line for the device wins, and *out is written only then.
int CSDCard::ParseMountTable(const std::string& text, int format, const char* device, MountEntry* out)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string w;
        while (fields >> w) f.push_back(w);
        MountEntry e;
        if (format == TABLE_PROC) {
            if (f.size() < 4) continue;
            e = MountEntry{f[0], f[1], f[2], f[3]};
        } else {
            // In "/dev/mmcblk0p1 on /mnt/sdcard type vfat (rw,sync)" fields 0, 2 and 4 are device,
            // folder and type; field 5 without its brackets gives "rw,sync".
            if (f.size() < 6 || f[1] != "on" || f[3] != "type") continue;
            std::string opts = f[5];
            if (opts.size() < 2 || opts.front() != '(' || opts.back() != ')') continue;
            e = MountEntry{f[0], f[2], f[4], opts.substr(1, opts.size() - 2)};
        }
        if (e.device == device) {
            *out = e;
            return 0;
        }
    }
    return -1;
}

// Whole items are compared, so "ro" is not found in "rw,errors=remount-ro".
bool CSDCard::HasOption(const std::string& options, const char* option)
{
    std::istringstream in(options);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == option) return true;
    return false;
}

int CSDCard::FindPartition(MountEntry* out)
{
    std::string text;
    int format;
    if (CSysPath::Root()) {
        const char* argv[] = {"mount", nullptr};
        if (CSysExec::RunOutput(argv, &text) != 0) return -1;
        format = TABLE_LISTING;
    } else {
        std::ifstream f("/proc/mounts");
        if (!f) return -1;
        std::ostringstream all;
        all << f.rdbuf();
        text = all.str();
        format = TABLE_PROC;
    }
    return ParseMountTable(text, format, kPartition, out);
}

// Also 0 when the partition is not listed or the table cannot be read, so 0 does not prove a
// writable mount.
int CSDCard::IsMountReadOnly()
{
    MountEntry e;
    return FindPartition(&e) == 0 && HasOption(e.options, "ro") ? 1 : 0;
}

bool CSDCard::IsUsable(const MountEntry& e)
{
    return e.dir == kMountPoint && e.type == kFsType;
}

int CSDCard::Mount()
{
    const char* argv[] = {"mount", "-t", kFsType, kPartition, kMountPoint, nullptr};
    return CSysExec::Run(argv) == 0 ? 0 : -1;
}

int CSDCard::Remount()
{
    const char* argv[] = {"mount", "-o", "remount,rw", kPartition, kMountPoint, nullptr};
    return CSysExec::Run(argv) == 0 ? 0 : -1;
}

int CSDCard::Unmount()
{
    const char* argv[] = {"umount", kMountPoint, nullptr};
    return CSysExec::Run(argv) == 0 ? 0 : -1;
}

int CSDCard::Partition()
{
    const char* argv[] = {"/sbin/fdisk", kDevice, nullptr};
    return CSysExec::RunInput(argv, "/sbin/mkpart") == 0 ? 0 : -1;
}

int CSDCard::MakeFileSystem()
{
    const char* argv[] = {"/sbin/mkdosfs", "-F", "32", kPartition, nullptr};
    return CSysExec::Run(argv) == 0 ? 0 : -1;
}

int CSDCard::PartitionExists()
{
    struct stat st;
    return stat(CSysPath(kPartition), &st) == 0 ? 1 : 0;
}

// Tests one longer prefix of path per round: for "/mnt/sdcard/ZQE_IPCAM/d" first
// "/mnt/sdcard/ZQE_IPCAM", then the whole path. The mount point itself is not tested.
int CSDCard::FindLink(const std::string& path, std::string* link)
{
    const std::string mount = kMountPoint;
    // The next character must be a slash, or "/mnt/sdcard2" would pass as a path on the card.
    if (path.compare(0, mount.size(), mount) != 0 || (path.size() > mount.size() && path[mount.size()] != '/'))
        return 0;
    for (size_t at = mount.size(); at < path.size();) {
        size_t next = path.find('/', at + 1);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(0, next);
        struct stat st;
        // lstat looks at the link itself, where stat would follow it.
        if (lstat(CSysPath(part.c_str()), &st) != 0) return 0;
        if (S_ISLNK(st.st_mode)) {
            *link = part;
            return 1;
        }
        at = next;
    }
    return 0;
}

int CSDCard::MakeRecordFolders(const std::string& day, std::string* link)
{
    // Parents come first, since mkdir makes a single level.
    for (const std::string& dir : {std::string(kRecordDir), day, day + "/.rec"}) {
        // Needed before mkdir, which reports EEXIST for a link as well, and that counts as success
        // below.
        if (FindLink(dir, link) != 0) return -2;
        if (mkdir(CSysPath(dir.c_str()), 0755) != 0 && errno != EEXIST) {
            perror(dir.c_str());
            return -1;
        }
        // Made meanwhile as a link: not followed either.
        if (FindLink(dir, link) != 0) return -2;
    }
    return 0;
}
