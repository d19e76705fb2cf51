/*
 * Keeps room on the SD card for recordings. A monitor thread measures free space about every three
 * seconds; when it is low, Check either reports the card full or, with overwriting on, has
 * BuildDeleteList gather the recordings of the oldest day. Check itself does not delete listed
 * files: DeleteOldestFiles does, and MakeRoom repeats measuring, listing and deleting until there
 * is space or no progress. The list mutex is held while a list is built or used up, and
 * m_fListReady tells that one is waiting.
 */
#include "RecStorageMgr.h"

#include "EventFile.h"
#include "Messages.h"
#include "SDCard.h"
#include "SysPath.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int SystemStatFs(const char* path, struct statfs* st)
{
    return statfs(CSysPath(path), st);
}

// Deletes the recordings (with their index files) of the folder name below
// dirFd and then the folder itself when nothing else is left in it; links
// are never followed. The count of recordings deleted; *removed when the
// folder went.
int RemoveRecordingsAt(int dirFd, const char* name, bool* removed)
{
    *removed = false;
    // A link or a plain file with such a name fails to open, which counts as nothing deleted.
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = fdopendir(fd);
    if (!d) {
        // Only a successful fdopendir takes over fd; after that closedir closes it, so fd stays
        // usable for the calls in the loop.
        close(fd);
        return 0;
    }
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        struct stat st;
        if (!CRecStorageMgr::IsRecordingName(e->d_name) || fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        const std::string info = CEventFile::InfoPathOf(e->d_name);
        if (!info.empty()) unlinkat(fd, info.c_str(), 0);
        if (unlinkat(fd, e->d_name, 0) == 0) ++count;
    }
    // Removing a folder fails while anything is left in it, so the attempt below is also the test
    // for emptiness.
    closedir(d);
    *removed = unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
    return count;
}

bool IsRegular(const std::string& path, struct stat* st)
{
    // Does not follow links. The status it fills in also gives DeleteOldestFiles the file size.
    return lstat(CSysPath(path.c_str()), st) == 0 && S_ISREG(st->st_mode);
}

} // namespace

CRecStorageMgr::CRecStorageMgr(CStorageOwner* owner, int overWrite, StatFsFn statFs)
    : m_pOwner(owner), m_pfnStatFs(statFs ? statFs : &SystemStatFs), m_tMonitor(), m_fThread(false),
      m_nOverWrite(overWrite), m_fFull(0), m_fStop(1), m_fEnabled(0), m_nTick(0), m_fMeasured(0), m_uCapacity(0),
      m_uTarget(0), m_fListReady(0), m_fOnlyWorkFolder(0)
{
}

CRecStorageMgr::~CRecStorageMgr()
{
    // Joins the monitor thread, which would otherwise go on using a destroyed object.
    Stop();
}

int CRecStorageMgr::Start()
{
    if (m_fThread) return 1;
    // Cleared before the thread exists; otherwise the loop could see the old 1 and end at once.
    m_fStop = 0;
    if (pthread_create(&m_tMonitor, nullptr, &MonitorLoopS, this) != 0) {
        m_fStop = 1;
        return 0;
    }
    m_fThread = true;
    return 1;
}

int CRecStorageMgr::Stop()
{
    m_fStop = 1;
    if (m_fThread) {
        // Waits for the thread's current sleep of 100 ms and any check in progress, so it must not
        // be called from the monitor thread itself.
        pthread_join(m_tMonitor, nullptr);
        m_fThread = false;
    }
    return 1;
}

void CRecStorageMgr::SetOverWrite(int value)
{
    m_nOverWrite = value;
    // Ends the full state at once instead of waiting for the next check.
    if (value) m_fFull = 0;
}

void* CRecStorageMgr::MonitorLoopS(void* arg)
{
    static_cast<CRecStorageMgr*>(arg)->MonitorLoop();
    return nullptr;
}

void CRecStorageMgr::MonitorLoop()
{
    while (!m_fStop) {
        usleep(100000);
        m_nTick = m_nTick + 1 == 0x7F000000 ? 1 : m_nTick + 1;
        // Checks fall on ticks 1, 31, 61 and so on: the first 0.1 s after the start, then every 3
        // s. A tick that finds the card unmounted or checks disabled is not made up for.
        if (m_nTick % 30 != 1 || !m_fEnabled || !m_pOwner->IsMounted()) continue;
        Check();
    }
    m_nTick = 0;
}

int CRecStorageMgr::FreeBytes(uint64_t* free)
{
    struct statfs st;
    memset(&st, 0, sizeof(st));
    if (m_pfnStatFs(CSDCard::kMountPoint, &st) != 0 || st.f_blocks == 0) return -1;
    // In bytes, 64 bits wide: a block of 512 bytes is not 0 KiB.
    const uint64_t block = (uint64_t)st.f_bsize;
    // Capacity and the deletion target, 5 % of it, are taken once and kept while m_fMeasured is
    // set: a card of 32000 MB gives a target of 1600 MB.
    if (!m_fMeasured) {
        m_uCapacity = block * (uint64_t)st.f_blocks;
        m_uTarget = (uint64_t)((double)m_uCapacity * 0.05);
        m_fMeasured = 1;
    }
    *free = block * (uint64_t)st.f_bavail;
    return 0;
}

void CRecStorageMgr::MakeRoom()
{
    uint64_t free;
    // BuildDeleteList also returns 1 when only unfinished recordings are left; m_fListReady is
    // then 0 and ends the loop.
    while (m_nOverWrite && FreeBytes(&free) == 0 && free <= LOW_SPACE && BuildDeleteList() && m_fListReady) {
        const uint64_t before = free;
        DeleteOldestFiles();
        // Without this stop, files that cannot be removed would be listed and tried again forever.
        if (FreeBytes(&free) != 0 || free <= before) break;
    }
}

void CRecStorageMgr::Check()
{
    uint64_t free;
    if (FreeBytes(&free) != 0) return;
    if (free > LOW_SPACE) {
        m_fFull = 0;
        m_fOnlyWorkFolder = 0;
        return;
    }
    if (!m_nOverWrite) {
        // m_fFull makes this a single report for each shortage. It is set even when the message
        // could not be sent, so sending is not retried.
        if (!m_fFull) {
            if (m_pOwner->SendStorageFull() != 0)
                m_pOwner->StorageLog(LOG_LVL_CRITICAL, "[Rec] Failed to send notify(MSG_StorageFull) to Herald.");
            m_pOwner->StorageLog(LOG_LVL_INFO, "[Rec] Stop Recording because Storage(SDCard) is full.");
            m_fFull = 1;
        }
        return;
    }
    // The waiting list is kept until DeleteOldestFiles has used it.
    if (m_fListReady) return;
    // 0 means neither a finished recording nor one in progress was found, or that the record
    // folder could not be opened.
    if (BuildDeleteList() == 0 && !m_fFull) {
        m_pOwner->StorageLog(LOG_LVL_WARNING, "SD Card is almost full by other files so Recording Stopped temporarily.\n"
                                        "Remove non-record files in SD Card to continue to record and Check file "
                                        "system error!");
        m_fFull = 1;
    }
}

long CRecStorageMgr::DayFolderValue(const char* name)
{
    long v = 0;
    for (int i = 0; i < 8; ++i) {
        // The terminator of a short name is no digit either, so "2024" gives -1 without reading
        // on; "202401310" fails at the ninth character.
        if (name[i] < '0' || name[i] > '9') return -1;
        v = v * 10 + (name[i] - '0');
    }
    return name[8] == '\0' ? v : -1;
}

bool CRecStorageMgr::IsRecordingName(const char* name)
{
    // For example "1234567890123456.DAT", 16 characters and the ending. Index files do not match,
    // so they go only along with their recording.
    return name[0] >= '0' && name[0] <= '9' && strlen(name) == 20 && (strstr(name, ".DAT") || strstr(name, ".AVI"));
}

int CRecStorageMgr::BuildDeleteList()
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    const char* root = CSDCard::kRecordDir;
    int rootFd = open(CSysPath(root), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) return 0;
    DIR* d = fdopendir(rootFd);
    if (!d) {
        close(rootFd);
        return 0;
    }
    std::vector<long> days;
    while (struct dirent* e = readdir(d)) {
        long v = DayFolderValue(e->d_name);
        if (v < 0) continue;
        // One unsigned comparison checks both ends: 20240131 gives 240131 and passes, while
        // 19991231 goes below zero, wraps to a huge value and is out of range.
        if ((unsigned long)(v - 20000000) > 2000000UL) {
            // No day of recordings: its recordings go, anything else in it stays.
            bool removed;
            const int count = RemoveRecordingsAt(rootFd, e->d_name, &removed);
            if (count || removed) {
                char text[MSGSTR_TEXT_SIZE];
                snprintf(text, sizeof(text), "[Rec] Card almost full: deleted %d recordings of %s/%s (no day of recordings)%s",
                         count, root, e->d_name, removed ? " and the folder" : "; what else it holds stays");
                m_pOwner->StorageLog(LOG_LVL_INFO, text);
            }
            continue;
        }
        struct stat st;
        // A link or file named like a day is passed over.
        if (fstatat(rootFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        days.push_back(v);
    }
    closedir(d);
    // Year, month and day in this order make the numeric order the order of time.
    std::sort(days.begin(), days.end());

    // The oldest day that holds a recording; days with nothing to delete are
    // passed over (an empty one removed, other files left as they are).
    bool work = false;
    for (long v : days) {
        // Values in the accepted range have eight digits, so the number turns back into the exact
        // folder name.
        const std::string path = std::string(root) + "/" + std::to_string(v);
        DIR* day = opendir(CSysPath(path.c_str()));
        if (!day) continue;
        bool dayWork = false;
        std::vector<std::string> list;
        while (struct dirent* e = readdir(day)) {
            const char* n = e->d_name;
            // Tested first, so a name containing ".rec" never gets into the delete list.
            if (strstr(n, ".rec")) {
                dayWork = true;
            } else if (IsRecordingName(n)) {
                list.push_back(n);
            }
        }
        closedir(day);
        if (!list.empty()) {
            // The search ends at the first day with recordings, so a list never mixes days and
            // m_strOldestDay holds for all its names.
            m_strOldestDay = path;
            m_vDeleteList.swap(list);
            m_fOnlyWorkFolder = 0;
            m_fListReady = 1;
            return 1;
        }
        // A day with work in progress is kept; for the others rmdir succeeds only if the folder is
        // empty.
        if (dayWork) work = true;
        else if (rmdir(CSysPath(path.c_str())) == 0)
            m_pOwner->StorageLog(LOG_LVL_INFO, ("[Rec] Card almost full: removed the empty folder " + path).c_str());
    }
    // Only recordings still being written: every card recording stops.
    if (work) {
        m_fOnlyWorkFolder = 1;
        return 1;
    }
    return 0;
}

void CRecStorageMgr::DeleteOldestFiles()
{
    std::lock_guard<std::mutex> lock(m_listMutex);
    uint64_t freed = 0;
    std::string names;
    int count = 0;
    // A directory is read in no fixed order; the names begin with the time of day, so sorting puts
    // the oldest first.
    std::sort(m_vDeleteList.begin(), m_vDeleteList.end());
    for (const std::string& name : m_vDeleteList) {
        std::string path = m_strOldestDay + "/" + name;
        struct stat st;
        // The file may have gone since the list was built. Its size has to be read before the
        // removal.
        if (!IsRegular(path, &st)) continue;
        if (CEventFile::RemoveRecording(path) != 0) continue;
        freed += (uint64_t)st.st_size;
        ++count;
        names += " " + name;
        // With a target of 1600 MB and files of 100 MB, 16 files go. The index files are not
        // counted.
        if (freed >= m_uTarget) break;
    }
    if (count) {
        char text[MSGSTR_TEXT_SIZE];
        snprintf(text, sizeof(text), "[Rec] Card almost full: deleted %d recordings (%llu MiB) of %s:%s", count,
                 (unsigned long long)(freed >> 20), m_strOldestDay.c_str(), names.c_str());
        m_pOwner->StorageLog(LOG_LVL_INFO, text);
    }
    // Names not reached are dropped as well, and the next low-space check lists afresh. This
    // happens even if nothing could be deleted.
    m_vDeleteList.clear();
    m_fListReady = 0;
    m_fFull = 0;
}
