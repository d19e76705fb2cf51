#ifndef SDCARD_H
#define SDCARD_H

// The memory card as the system sees it: presence, the mount table, and
// mount, unmount, remount and format through the outside programs (always
// from an argument vector). The mount table is read from "/proc/mounts" on
// the camera; under ORVIX_ROOT, where the card's mount is the stand-ins'
// business and the kernel's table knows nothing of it, from the listing of
// the "mount" program ("<device> on <dir> type <type> (<options>)").
// Thread: any; it keeps no state.

#include <string>

struct MountEntry {
    std::string device;
    std::string dir;
    std::string type;
    std::string options;   // comma-separated
};

class CSDCard {
public:
    enum EFormat { TABLE_PROC = 0, TABLE_LISTING = 1 };

    // 0 when the card presence folder holds an "mmc0" entry, else -1.
    static int IsCardPresent();
    // The entry of the card partition, matched as a whole field: 0, or -1
    // when the partition is not listed or the table cannot be read.
    static int FindPartition(MountEntry* out);
    // 1 when the partition is mounted read-only.
    static int IsMountReadOnly();
    // Mounted at the mount point with the type "vfat": usable.
    static bool IsUsable(const MountEntry& e);

    static int Mount();
    static int Remount();
    static int Unmount();
    // fdisk with "/sbin/mkpart" as its input, then mkdosfs: 0, or -1.
    static int Partition();
    static int MakeFileSystem();
    static int PartitionExists();

    // 1 with the first folder or file of path below the mount point that is
    // a symbolic link in *link, else 0 (a part that is missing is no link).
    static int FindLink(const std::string& path, std::string* link);
    // The recordings folder, the day folder and its work folder ".rec",
    // each made (mode 0755) where missing: 0; -1 when one cannot be made;
    // -2 with *link when one is a symbolic link, which is never followed.
    static int MakeRecordFolders(const std::string& day, std::string* link);

    // Parses a mount table of either format (no I/O) and finds the line
    // whose device field is device: 0 with the entry, else -1.
    static int ParseMountTable(const std::string& text, int format, const char* device, MountEntry* out);
    static bool HasOption(const std::string& options, const char* option);

    static const char* const kPresenceDir;
    static const char* const kDevice;
    static const char* const kPartition;
    static const char* const kMountPoint;
    static const char* const kFsType;
    static const char* const kRecordDir;
};

#endif
