#include "AVIHeaderRecover.h"

#include "AVIChunkScan.h"
#include "Archiver.h"
#include "EventFile.h"
#include "Messages.h"
#include "RecStorageMgr.h"
#include "SDCard.h"
#include "SysPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int PreadHeader(void* ctx, uint64_t offset, uint8_t out[8])
{
    return pread(*(int*)ctx, out, 8, (off_t)offset) == 8 ? 0 : -1;
}

bool EndsWith(const std::string& s, const char* tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool IsRegular(const std::string& path)
{
    struct stat st;
    return lstat(CSysPath(path.c_str()), &st) == 0 && S_ISREG(st.st_mode);
}

// The names of a folder that do not begin with a dot, in byte order.
std::set<std::string> Names(const std::string& folder, int* rc)
{
    std::set<std::string> names;
    DIR* d = opendir(CSysPath(folder.c_str()));
    *rc = d ? 0 : -1;
    if (!d) return names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    return names;
}

// Side files of the recorder's own clips in "/tmp" ("….AVI.header"), not
// of a clip still being written.
void RemoveClipSideFiles(const CAVIHeaderRecover::IsOpenFn& isOpen)
{
    int rc;
    for (const std::string& n : Names("/tmp", &rc)) {
        std::string path = "/tmp/" + n;
        struct stat st;
        if (!EndsWith(n, ".AVI.header") || lstat(CSysPath(path.c_str()), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (!isOpen(path.substr(0, path.size() - 7))) unlink(CSysPath(path.c_str()));
    }
}

} // namespace

int CAVIFileWriter::Recover(const char* path, AVIRepairReport* report)
{
    AVIRepairReport own;
    if (!report) report = &own;
    *report = AVIRepairReport();
    Close();
    m_vIndex.clear();
    int fd = open(CSysPath(path), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    uint8_t first[4] = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_size >= 4 && pread(fd, first, 4, 0) != 4)) {
        close(fd);
        return -1;
    }
    report->fileBytes = (uint64_t)st.st_size;
    // A header was written: the file is finished.
    if (first[0] | first[1] | first[2] | first[3]) {
        close(fd);
        report->outcome = AVIRepairReport::FINISHED;
        return 0;
    }
    m_strPath = path;
    uint8_t side[sizeof(AVISideInfo) + 1];
    int sideFd = open(CSysPath(SidePath(m_strPath).c_str()), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t n = sideFd >= 0 ? pread(sideFd, side, sizeof(side), 0) : -1;
    struct stat sst;
    bool regular = sideFd >= 0 && fstat(sideFd, &sst) == 0 && S_ISREG(sst.st_mode);
    if (sideFd >= 0) close(sideFd);
    AVIScan scan;
    if (!regular || n < 0 || AVIParseSide(side, (size_t)n, &m_stSide) != 0) {
        close(fd);
        m_strPath.clear();
        return -1;
    }
    // Cut off before its first video frame: a recording without video goes,
    // as it does when it is closed.
    if (AVIScanChunks(m_stSide, (uint64_t)st.st_size, &PreadHeader, &fd, &scan) != 0 || scan.videoChunks == 0) {
        m_nFd = fd;
        CloseAndRemove();
        report->outcome = AVIRepairReport::REMOVED;
        return 0;
    }
    report->videoChunks = scan.videoChunks;
    report->audioChunks = scan.audioChunks;
    report->keptBytes = scan.cut;
    m_nFd = fd;
    m_nVideoCodec = (int)m_stSide.codec;
    m_stSide.videoChunks = scan.videoChunks;
    m_stSide.audioChunks = scan.audioChunks;
    m_stSide.moviBytes = scan.moviBytes;
    m_stSide.largestChunk = scan.largestChunk;
    m_stSide.idx1Bytes = 0;
    m_uPcmBytes = scan.pcmBytes;
    m_vIndex.swap(scan.index);
    // Whatever follows the last good chunk goes: RIFF and movi cover every byte.
    if (ftruncate(fd, (off_t)scan.cut) != 0 || lseek(fd, (off_t)scan.cut, SEEK_SET) < 0) {
        Close();
        return -1;
    }
    m_uPos = scan.cut;
    if (WriteIndex() != 0) {
        Close();
        return -1;
    }
    // The end time at the recorded rate: it feeds only the bytes-per-second field.
    uint32_t scale, rate, us;
    RateOf(m_stSide.frameRate, &scale, &rate, &us);
    int64_t end = (int64_t)m_stSide.startSec * 1000000000LL + m_stSide.startNsec +
                  (int64_t)m_stSide.videoChunks * us * 1000LL;
    m_stSide.endSec = (uint32_t)(end / 1000000000LL);
    m_stSide.endNsec = (uint32_t)(end % 1000000000LL);
    if (m_stSide.idx1Bytes == 0) m_stSide.endSec = m_stSide.endNsec = 0;
    if (WriteHeader() != 0) return -1;
    report->outcome = AVIRepairReport::REPAIRED;
    return 0;
}

int CAVIHeaderRecover::RecoverFolder(const std::string& folder, const IsOpenFn& isOpen, const LogFn& log)
{
    int rc;
    std::set<std::string> names = Names(folder, &rc);
    if (rc != 0) return -1;
    for (const std::string& n : names) {
        size_t dot = n.rfind('.');
        if (dot == std::string::npos || n.compare(dot + 1, std::string::npos, "header") != 0) continue;
        std::string avi = folder + "/" + n.substr(0, n.find(".header"));
        if (isOpen(avi) || !IsRegular(avi)) continue;
        CAVIHeaderRecover r;
        AVIRepairReport report;
        r.Recover(avi.c_str(), &report);
        char text[MSGSTR_TEXT_SIZE];
        if (report.outcome == AVIRepairReport::REPAIRED)
            snprintf(text, sizeof(text), "[Rec] Repaired %s: kept %u video and %u audio chunks, %llu of its %llu bytes",
                     avi.c_str(), report.videoChunks, report.audioChunks, (unsigned long long)report.keptBytes,
                     (unsigned long long)report.fileBytes);
        else if (report.outcome == AVIRepairReport::REMOVED)
            snprintf(text, sizeof(text), "[Rec] Removed %s: it was cut before its first video frame (%llu bytes)",
                     avi.c_str(), (unsigned long long)report.fileBytes);
        else if (report.outcome == AVIRepairReport::FAILED)
            snprintf(text, sizeof(text), "[Rec] Cannot repair %s: kept as it is", avi.c_str());
        else
            continue;
        log(text);
    }
    return 0;
}

int CAVIHeaderRecover::RestoreWalk(const IsOpenFn& isOpen, const std::function<bool()>& isReadOnly, const LogFn& log)
{
    int rc;
    const std::string root = CSDCard::kRecordDir;
    std::set<std::string> days = Names(root, &rc);
    for (const std::string& day : days) {
        if (CRecStorageMgr::DayFolderValue(day.c_str()) < 0) continue;
        const std::string dayPath = root + "/" + day, work = dayPath + "/.rec";
        struct stat st;
        if (lstat(CSysPath(work.c_str()), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Every entry of the day must be examinable, or the day is left as it is.
        bool probe = true;
        DIR* d = opendir(CSysPath(dayPath.c_str()));
        while (d && probe) {
            struct dirent* e = readdir(d);
            if (!e) break;
            if (strncmp(e->d_name, "..", 2) == 0 || strncmp(e->d_name, ".rec", 4) == 0) continue;
            struct stat est;
            probe = lstat(CSysPath((dayPath + "/" + e->d_name).c_str()), &est) == 0;
        }
        if (d) closedir(d);
        if (isReadOnly()) return -1;
        if (!d || !probe) continue;
        RecoverFolder(work, isOpen, log);
        // A recording's files (a data file and its index) move together.
        std::map<std::string, std::vector<std::string>> recordings;
        for (const std::string& n : Names(work, &rc)) {
            const std::string from = work + "/" + n;
            if (!IsRegular(from)) continue;
            if (EndsWith(n, ".header")) {
                if (!isOpen(from.substr(0, from.size() - 7))) unlink(CSysPath(from.c_str()));
                continue;
            }
            recordings[n.substr(0, n.find('.'))].push_back(from);
        }
        for (const auto& r : recordings) {
            if (std::any_of(r.second.begin(), r.second.end(), isOpen)) continue;
            const std::string name = r.second[0].substr(work.size() + 1);
            // Never over a file of the same name in the day folder: then under a free one.
            const std::string moved = CEventFile::MoveIntoFolder(r.second, dayPath);
            if (moved.empty())
                log("[Rec] Cannot move " + r.second[0] + " into " + dayPath + ": " + strerror(errno));
            else if (moved != name)
                log("[Rec] " + r.second[0] + " is kept as " + dayPath + "/" + moved + ": its name was taken");
        }
        RemoveClipSideFiles(isOpen);
        rmdir(CSysPath(work.c_str()));
    }
    return 0;
}

void RestoreMissingRecordFile(CArchiver* archiver)
{
    archiver->SetRestoreDone(1);
    auto isOpen = [archiver](const std::string& path) { return archiver->IsOpenRecording(path) != 0; };
    auto readOnly = [] { return CSDCard::IsMountReadOnly() != 0; };
    auto log = [archiver](const std::string& text) { archiver->SendLog(LOG_LVL_INFO, text.c_str()); };
    if (CAVIHeaderRecover::RestoreWalk(isOpen, readOnly, log) == 0) return;
    printf("[%s]_____File system is CORRUPTED from beginning !!!! No retry to remount !_______\n",
           "RestoreMissingRecordFile");
    archiver->SendLog(LOG_LVL_WARNING,
                      "MMCSD mount status changed to Read-Only !!, Check SDCard's file system corruption !!!");
    archiver->CardCorrupted();
}
