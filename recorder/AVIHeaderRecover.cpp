#include "AVIHeaderRecover.h"

#include "AVIChunkScan.h"
#include "DataFileScan.h"
#include "Archiver.h"
#include "EventFile.h"
#include "Messages.h"
#include "RecStorageMgr.h"
#include "SDCard.h"
#include "SysPath.h"
#include "WriteVectors.h"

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

long PreadBytes(void* ctx, uint64_t offset, uint8_t* out, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(*(int*)ctx, out + got, length - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += (size_t)n;
    }
    return (long)got;
}

// Reads of a file through a window of its bytes, for the walks that read
// it forward a few bytes at a time; long reads go to the file.
class CFileWindow {
public:
    explicit CFileWindow(int fd) : m_fd(fd), m_bytes(kWindowBytes) {}

    static long Read(void* ctx, uint64_t offset, uint8_t* out, size_t length)
    {
        CFileWindow* w = (CFileWindow*)ctx;
        if (length > kDirectBytes) return PreadBytes(&w->m_fd, offset, out, length);
        if (offset < w->m_start || offset + length > w->m_start + w->m_length) {
            const long n = PreadBytes(&w->m_fd, offset, w->m_bytes.data(), w->m_bytes.size());
            w->m_start = offset;
            w->m_length = n > 0 ? (size_t)n : 0;
            if (n < 0) return -1;
        }
        const size_t n = std::min<size_t>(length, (size_t)(w->m_start + w->m_length - offset));
        memcpy(out, &w->m_bytes[(size_t)(offset - w->m_start)], n);
        return (long)n;
    }

    // After a write to the file: what was read before is read again.
    void Forget() { m_length = 0; }

private:
    static const size_t kWindowBytes = 131072;
    static const size_t kDirectBytes = 16384;
    int m_fd;
    std::vector<uint8_t> m_bytes;
    uint64_t m_start = 0;
    size_t m_length = 0;
};

// What the walk of an AVI file finds: each mended header written at once,
// the index entries kept while they take at most a few MiB (a recording of
// minutes takes far less); past that they are let go, and the index is
// listed from the mended file once the walk is done.
class CScanOut : public CAVIScanSink {
public:
    CScanOut(int fd, CFileWindow* window) : m_fd(fd), m_window(window) { entries.reserve(kKeptEntries); }

    int Fix(const AVIHeaderFix& f) override
    {
        m_window->Forget();
        if (WriteAllAt(m_fd, &f.header, sizeof(f.header), (off_t)f.offset) == 0) return 0;
        error = errno;
        return -1;
    }

    int Chunk(const AVIIndexEntry& e) override
    {
        if (entries.size() < kKeptEntries && !tooMany) {
            entries.push_back(e);
        } else if (!tooMany) {
            tooMany = true;
            std::vector<AVIIndexEntry>().swap(entries);
        }
        return 0;
    }

    int error = 0;   // of a mended header's write that failed
    bool tooMany = false;
    std::vector<AVIIndexEntry> entries;

private:
    static const size_t kKeptEntries = 262144;
    int m_fd;
    CFileWindow* m_window;
};

// The entries of an idx1 chunk appended in batches from where they begin.
class CIndexAppend : public CAVIScanSink {
public:
    CIndexAppend(int fd, uint64_t at) : m_fd(fd), m_at(at) { m_batch.reserve(kBatch); }

    int Chunk(const AVIIndexEntry& e) override
    {
        m_batch.push_back(e);
        ++count;
        return m_batch.size() == kBatch ? Flush() : 0;
    }

    int Append(const std::vector<AVIIndexEntry>& entries)
    {
        for (const AVIIndexEntry& e : entries)
            if (Chunk(e) != 0) return -1;
        return 0;
    }

    int Flush()
    {
        const size_t bytes = m_batch.size() * sizeof(AVIIndexEntry);
        if (WriteAllAt(m_fd, m_batch.data(), bytes, (off_t)m_at) != 0) return -1;
        m_at += bytes;
        m_batch.clear();
        return 0;
    }

    uint64_t count = 0;

private:
    static const size_t kBatch = 4096;
    int m_fd;
    uint64_t m_at;
    std::vector<AVIIndexEntry> m_batch;
};

// The index of a data file's kept key frames, written over the old one as
// the walk finds them, in batches: each batch of old entries is read before
// its place is written, and an old entry that names its key frame is kept.
// The file is opened at the first entry, or at the end when there is none.
class CDataIndexOut {
public:
    explicit CDataIndexOut(const std::string& path)
        : m_path(path), m_old(kBatch * DATA_INFO_ENTRY_BYTES), m_new(kBatch * DATA_INFO_ENTRY_BYTES)
    {
    }
    ~CDataIndexOut()
    {
        if (m_fd >= 0) close(m_fd);
    }
    CDataIndexOut(const CDataIndexOut&) = delete;
    CDataIndexOut& operator=(const CDataIndexOut&) = delete;

    static int Key(void* ctx, const DataKeyFrame& key)
    {
        CDataIndexOut* x = (CDataIndexOut*)ctx;
        const size_t i = (size_t)(x->m_count - x->m_written);
        if (i == 0) {
            if (x->Open() != 0) return x->Failed();
            const long got = PreadBytes(&x->m_fd, Place(x->m_count), x->m_old.data(), x->m_old.size());
            x->m_oldLength = got > 0 ? (size_t)got : 0;
        }
        const uint8_t* old = (i + 1) * DATA_INFO_ENTRY_BYTES <= x->m_oldLength ? &x->m_old[i * DATA_INFO_ENTRY_BYTES] : nullptr;
        DataIndexEntry(key, old, &x->m_new[i * DATA_INFO_ENTRY_BYTES]);
        ++x->m_count;
        return i + 1 == kBatch && x->Flush() != 0 ? x->Failed() : 0;
    }

    int error = 0;   // of an open or write that failed

    // The rest of the entries, the header (zero) and the file's end, synced.
    int Finish()
    {
        static const uint8_t header[DATA_INFO_HEADER_BYTES] = {};
        return Open() == 0 && Flush() == 0 && WriteAllAt(m_fd, header, sizeof(header), 0) == 0 &&
                       ftruncate(m_fd, (off_t)Place(m_count)) == 0 && fdatasync(m_fd) == 0
                   ? 0
                   : -1;
    }

private:
    static const size_t kBatch = 4096;

    int Failed()
    {
        error = errno ? errno : EIO;
        return -1;
    }

    static uint64_t Place(uint64_t entry) { return DATA_INFO_HEADER_BYTES + entry * DATA_INFO_ENTRY_BYTES; }

    int Open()
    {
        if (m_fd >= 0) return 0;
        m_fd = open(CSysPath(m_path.c_str()), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        struct stat st;
        return m_fd >= 0 && fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
    }

    int Flush()
    {
        const size_t bytes = (size_t)(m_count - m_written) * DATA_INFO_ENTRY_BYTES;
        if (WriteAllAt(m_fd, m_new.data(), bytes, (off_t)Place(m_written)) != 0) return -1;
        m_written = m_count;
        return 0;
    }

    std::string m_path;
    int m_fd = -1;
    uint64_t m_count = 0, m_written = 0;
    std::vector<uint8_t> m_old, m_new;
    size_t m_oldLength = 0;
};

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
    CFileWindow window(fd);
    if (!regular || n < 0 || AVIParseSide(side, (size_t)n, &m_stSide) != 0) {
        // A lost or damaged side file: the chunks tell what it held.
        if (AVIInferSide((uint64_t)st.st_size, &CFileWindow::Read, &window, &m_stSide) != 0) {
            close(fd);
            m_strPath.clear();
            return -1;
        }
        report->sideRebuilt = true;
    }
    // Damaged chunk headers are mended as the walk finds them, so that the
    // movi list reads through.
    AVIScan scan;
    CScanOut found(fd, &window);
    const int scanned = AVIScanChunks(m_stSide, (uint64_t)st.st_size, &CFileWindow::Read, &window, &found, &scan);
    if (found.error) {
        close(fd);
        m_strPath.clear();
        report->outcome = AVIRepairReport::WRITE_FAILED;
        report->error = found.error;
        return -1;
    }
    // Cut off before its first video frame: a recording without video goes,
    // as it does when it is closed.
    if (scanned != 0 || scan.videoChunks == 0) {
        m_nFd = fd;
        CloseAndRemove();
        report->outcome = AVIRepairReport::REMOVED;
        return 0;
    }
    report->videoChunks = scan.videoChunks;
    report->audioChunks = scan.audioChunks;
    report->keptBytes = scan.cut;
    report->resyncs = scan.resyncs;
    m_nFd = fd;
    m_nVideoCodec = (int)m_stSide.codec;
    m_stSide.videoChunks = scan.videoChunks;
    m_stSide.audioChunks = scan.audioChunks;
    m_stSide.moviBytes = scan.moviBytes;
    m_stSide.largestChunk = scan.largestChunk;
    m_stSide.idx1Bytes = 0;
    m_uPcmBytes = scan.pcmBytes;
    // Whatever follows the last good chunk goes: RIFF and movi cover every
    // byte. Then the index of the chunks as the walk took them.
    const uint64_t pad = scan.cut & 1;
    const uint64_t entries = (uint64_t)scan.videoChunks + scan.audioChunks;
    AVIChunkHeader idx1;
    memcpy(idx1.fourcc, "idx1", 4);
    idx1.size = (uint32_t)(entries * sizeof(AVIIndexEntry));
    static const uint8_t zero = 0;
    CIndexAppend index(fd, scan.cut + pad + sizeof(idx1));
    // A write that fails (the card full, say) leaves the file as the walk
    // found it, its header still zero: the next repair makes it again.
    errno = 0;
    if (ftruncate(fd, (off_t)scan.cut) != 0 || (pad && WriteAllAt(fd, &zero, 1, (off_t)scan.cut) != 0) ||
        WriteAllAt(fd, &idx1, sizeof(idx1), (off_t)(scan.cut + pad)) != 0 ||
        (found.tooMany ? AVIListChunks(m_stSide, scan.cut, &CFileWindow::Read, &window, &index)
                       : index.Append(found.entries)) != 0 ||
        index.Flush() != 0 || index.count != entries) {
        report->outcome = AVIRepairReport::WRITE_FAILED;
        report->error = errno ? errno : EIO;
        if (ftruncate(fd, (off_t)scan.cut) != 0) {}
        Close();
        return -1;
    }
    m_uPos = scan.cut + pad + sizeof(idx1) + idx1.size;
    m_stSide.moviBytes += (uint32_t)pad;
    m_stSide.idx1Bytes = (uint32_t)(sizeof(idx1) + idx1.size);
    // The end time at the recorded rate: it feeds only the bytes-per-second field.
    uint32_t scale, rate, us;
    RateOf(m_stSide.frameRate, &scale, &rate, &us);
    int64_t end = (int64_t)m_stSide.startSec * 1000000000LL + m_stSide.startNsec +
                  (int64_t)m_stSide.videoChunks * us * 1000LL;
    m_stSide.endSec = (uint32_t)(end / 1000000000LL);
    m_stSide.endNsec = (uint32_t)(end % 1000000000LL);
    errno = 0;
    if (WriteHeader() != 0) {
        report->outcome = AVIRepairReport::WRITE_FAILED;
        report->error = errno ? errno : EIO;
        return -1;
    }
    report->outcome = AVIRepairReport::REPAIRED;
    return 0;
}

int CAVIHeaderRecover::RecoverDataFile(const std::string& path, DataRepairReport* report)
{
    *report = DataRepairReport();
    int fd = open(CSysPath(path.c_str()), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // Counts in its header do not make it whole: a finished file can be cut
    // too, and its index damaged. Every one is walked, its index written
    // first: its entries name the key frames kept, its header stays zero.
    CFileWindow window(fd);
    CDataIndexOut index(CEventFile::InfoPathOf(path));
    DataScan scan;
    // A failed write (the card full, say) leaves the file for the next
    // repair, its counts still those it had: it is made again then.
    if (DataScanFile((uint64_t)st.st_size, &CFileWindow::Read, &window, &CDataIndexOut::Key, &index, &scan) != 0) {
        // Its index could not be written, or it is no data file at all.
        if (index.error) {
            report->outcome = AVIRepairReport::WRITE_FAILED;
            report->error = index.error;
        }
        close(fd);
        return -1;
    }
    report->fileBytes = (uint64_t)st.st_size;
    // Cut off before its first video frame: it goes as it does when it is closed.
    if (scan.videoFrames == 0) {
        close(fd);
        if (CEventFile::RemoveRecording(path) != 0) return -1;
        report->outcome = AVIRepairReport::REMOVED;
        return 0;
    }
    errno = 0;
    bool ok = index.Finish() == 0;
    // Then the data, its counts last: a repair cut short is made again at the next mount.
    uint8_t counts[8];
    memcpy(counts, &scan.videoFrames, 4);
    memcpy(counts + 4, &scan.duration, 4);
    ok = ok && ftruncate(fd, (off_t)scan.cut) == 0 && fdatasync(fd) == 0 &&
         WriteAllAt(fd, counts, sizeof(counts), DATA_FRAME_COUNT_AT) == 0 && fdatasync(fd) == 0;
    close(fd);
    if (!ok) {
        report->outcome = AVIRepairReport::WRITE_FAILED;
        report->error = errno ? errno : EIO;
        return -1;
    }
    report->outcome = AVIRepairReport::REPAIRED;
    report->videoFrames = scan.videoFrames;
    report->audioFrames = scan.audioFrames;
    report->keyFrames = scan.keyFrames;
    report->seconds = scan.duration;
    report->keptBytes = scan.cut;
    return 0;
}

int CAVIHeaderRecover::RecoverFolder(const std::string& folder, const IsOpenFn& isOpen, const LogFn& log,
                                     std::set<std::string>* unfinished, const StoppingFn& stopping)
{
    int rc;
    const std::set<std::string> names = Names(folder, &rc);
    if (rc != 0) return -1;
    // Recordings: AVI files, with a side file or without, and data files.
    std::set<std::string> files;
    for (const std::string& n : names) {
        const size_t dot = n.rfind('.');
        if (dot == std::string::npos) continue;
        if (n.compare(dot + 1, std::string::npos, "header") == 0) files.insert(n.substr(0, n.find(".header")));
        else if (EndsWith(n, ".AVI") || EndsWith(n, ".DAT")) files.insert(n);
    }
    for (const std::string& n : files) {
        const std::string path = folder + "/" + n;
        if (stopping && stopping()) {
            unfinished->insert(n.substr(0, n.find('.')));
            continue;
        }
        if (isOpen(path) || !IsRegular(path)) continue;
        char text[MSGSTR_TEXT_SIZE];
        AVIRepairReport::EOutcome outcome;
        int error;
        uint64_t fileBytes;
        if (EndsWith(n, ".DAT")) {
            DataRepairReport report;
            RecoverDataFile(path, &report);
            outcome = report.outcome;
            error = report.error;
            fileBytes = report.fileBytes;
            snprintf(text, sizeof(text),
                     "[Rec] Repaired %s: kept %u video frames (%u key) and %u audio frames, %u s, %llu of its "
                     "%llu bytes",
                     path.c_str(), report.videoFrames, report.keyFrames, report.audioFrames, report.seconds,
                     (unsigned long long)report.keptBytes, (unsigned long long)report.fileBytes);
        } else {
            CAVIHeaderRecover r;
            AVIRepairReport report;
            r.Recover(path.c_str(), &report);
            outcome = report.outcome;
            error = report.error;
            fileBytes = report.fileBytes;
            snprintf(text, sizeof(text),
                     "[Rec] Repaired %s%s: kept %u video and %u audio chunks, %llu of its %llu bytes%s",
                     path.c_str(), report.sideRebuilt ? " from its chunks (its side file was lost or damaged)" : "",
                     report.videoChunks, report.audioChunks, (unsigned long long)report.keptBytes,
                     (unsigned long long)report.fileBytes, report.resyncs ? ", damaged stretches passed over" : "");
        }
        if (outcome == AVIRepairReport::FINISHED) continue;
        if (outcome == AVIRepairReport::REMOVED)
            snprintf(text, sizeof(text), "[Rec] Removed %s: it was cut before its first video frame (%llu bytes)",
                     path.c_str(), (unsigned long long)fileBytes);
        else if (outcome == AVIRepairReport::FAILED)
            snprintf(text, sizeof(text), "[Rec] Cannot repair %s: kept as it is", path.c_str());
        else if (outcome == AVIRepairReport::WRITE_FAILED)
            snprintf(text, sizeof(text), "[Rec] Cannot repair %s now (%s): it stays in its work folder for the next mount",
                     path.c_str(), strerror(error));
        log(text);
        if (outcome == AVIRepairReport::WRITE_FAILED) unfinished->insert(n.substr(0, n.find('.')));
    }
    return 0;
}

int CAVIHeaderRecover::RestoreWalk(const IsOpenFn& isOpen, const std::function<bool()>& isReadOnly, const LogFn& log,
                                   const StoppingFn& stopping)
{
    int rc;
    const std::string root = CSDCard::kRecordDir;
    // No link under the card is followed: what it leads to is not the card's.
    std::string link;
    if (CSDCard::FindLink(root, &link) != 0) {
        log("[Rec] Skipped " + link + ": a symbolic link on the card is not followed");
        return 0;
    }
    std::set<std::string> days = Names(root, &rc);
    for (const std::string& day : days) {
        if (stopping && stopping()) break;
        if (CRecStorageMgr::DayFolderValue(day.c_str()) < 0) continue;
        const std::string dayPath = root + "/" + day, work = dayPath + "/.rec";
        if (CSDCard::FindLink(work, &link) != 0) {
            log("[Rec] Skipped " + link + ": a symbolic link on the card is not followed");
            continue;
        }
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
        std::set<std::string> unfinished;
        RecoverFolder(work, isOpen, log, &unfinished, stopping);
        // A recording's files (a data file and its index) move together;
        // one the repair could not finish stays, its side file with it.
        std::map<std::string, std::vector<std::string>> recordings;
        for (const std::string& n : Names(work, &rc)) {
            const std::string from = work + "/" + n;
            if (!IsRegular(from) || unfinished.count(n.substr(0, n.find('.')))) continue;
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

int RestoreMissingRecordFile(CArchiver* archiver)
{
    auto isOpen = [archiver](const std::string& path) { return archiver->IsOpenRecording(path) != 0; };
    auto readOnly = [] { return CSDCard::IsMountReadOnly() != 0; };
    auto log = [archiver](const std::string& text) { archiver->SendLog(LOG_LVL_INFO, text.c_str()); };
    auto stopping = [archiver] { return archiver->IsStopping(); };
    if (CAVIHeaderRecover::RestoreWalk(isOpen, readOnly, log, stopping) == 0) return 0;
    printf("[%s]_____File system is CORRUPTED from beginning !!!! No retry to remount !_______\n",
           "RestoreMissingRecordFile");
    archiver->SendLog(LOG_LVL_WARNING,
                      "MMCSD mount status changed to Read-Only !!, Check SDCard's file system corruption !!!");
    return -1;
}
