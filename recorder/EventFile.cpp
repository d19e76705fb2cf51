/*
 * Writes one recording at a time, either as a data file with its index or through an AVI writer,
 * and moves it to its day folder at the end. SaveBegin() opens the file, WriteFrame() or
 * WriteAVIFrame() passes a frame through CheckFrame() and TakeOutOfWindow() before writing it, and
 * SaveEnd() flushes, completes the file and keeps or deletes it. Data file records are gathered in
 * memory and go out in Flush(), followed by the index entries that wait for them. The length and
 * counts run ahead of the disk, so m_stFlushed holds them as of the last whole write.
 */
#include "EventFile.h"

#include "RecDataStream.h"
#include "SysPath.h"
#include "TimeZone.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int LocalDst(time_t t)
{
    struct tm lt;
    std::lock_guard<std::mutex> lock(CTimeZone::Lock());
    localtime_r(&t, &lt);
    return lt.tm_isdst > 0 ? 1 : 0;
}

std::string DirName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The n-th name tried for a recording whose stem is taken: a second later
// for a name that begins with the time of day (past the day's last second,
// a second earlier than the earliest tried), else the stem with "_<n>"; ""
// when there is none.
std::string CandidateStem(const std::string& stem, int n)
{
    if (n == 0) return stem;
    bool timed = stem.size() >= 6;
    for (size_t i = 0; i < 6 && timed; ++i) timed = stem[i] >= '0' && stem[i] <= '9';
    if (!timed) return stem + "_" + std::to_string(n);
    const int t0 = ((stem[0] - '0') * 10 + stem[1] - '0') * 3600 + ((stem[2] - '0') * 10 + stem[3] - '0') * 60 +
                   (stem[4] - '0') * 10 + stem[5] - '0';
    // Names move forward to 23:59:59 and then back from the stem's own time: "235958" has one
    // second left, so n = 1 gives "235959" and n = 2 gives 86398 - (2 - 1), which is "235957".
    const int later = 86399 - t0;
    const int s = n <= later ? t0 + n : t0 - (n - later);
    if (s < 0 || s >= 86400) return "";
    char t[16];
    snprintf(t, sizeof(t), "%02d%02d%02d", s / 3600, s / 60 % 60, s % 60);
    return t + stem.substr(6);
}

} // namespace

// Moves a recording's files as one set under a common new stem, so that data file and index still
// match. Returns the first file's new name, or "" on failure.
std::string CEventFile::MoveIntoFolder(const std::vector<std::string>& files, const std::string& folder)
{
    if (files.empty()) return "";
    const std::string first = BaseName(files[0]);
    const std::string stem = first.substr(0, first.find('.'));
    for (int n = 0; n < 1000; ++n) {
        const std::string cand = CandidateStem(stem, n);
        if (cand.empty()) {
            errno = EEXIST;
            break;
        }
        std::vector<std::string> to;
        bool taken = false;
        for (const std::string& f : files) {
            // Only the stem's length is cut off, so each name must begin with the first file's
            // stem: beside "101500.DAT", "101500.INFO" leaves ".INFO".
            to.push_back(folder + "/" + cand + BaseName(f).substr(stem.size()));
            struct stat st;
            if (lstat(CSysPath(to.back().c_str()), &st) == 0) taken = true;
        }
        if (taken) continue;
        size_t moved = 0;
        while (moved < files.size() && RenameNoReplace(files[moved].c_str(), to[moved].c_str()) == 0) ++moved;
        if (moved == files.size()) return cand + first.substr(stem.size());
        // Saved because the moves back may change errno, and it decides what follows: EEXIST goes
        // on to the next name, another error ends the search.
        const int err = errno;
        // A name taken meanwhile: the moved ones go back and the next name is tried.
        while (moved-- > 0) RenameNoReplace(to[moved].c_str(), files[moved].c_str());
        errno = err;
        if (err != EEXIST) break;
    }
    return "";
}

// The index goes first, so that a stop between the two leaves no index without its data file. Only
// the data file's unlink gives the result, as a recording may have no index.
int CEventFile::RemoveRecording(const std::string& path)
{
    const std::string info = InfoPathOf(path);
    if (!info.empty()) unlink(CSysPath(info.c_str()));
    return unlink(CSysPath(path.c_str()));
}

int CEventFile::RenameNoReplace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, CSysPath(from), AT_FDCWD, CSysPath(to), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: link and unlink never replace either.
    if (link(CSysPath(from), CSysPath(to)) == 0) return unlink(CSysPath(from));
    if (errno == EEXIST) return -1;
    struct stat st;
    // rename() replaces what it finds, so it is reached only when lstat() found nothing under the
    // new name.
    if (lstat(CSysPath(to), &st) == 0) return -1;
    return rename(CSysPath(from), CSysPath(to));
}

CEventFile::CEventFile()
    : m_nDataFd(-1), m_nInfoFd(-1), m_nFirstKeySec(0), m_nLastFrameSec(0), m_uVideoFrames(0), m_fStarted(0),
      m_fSkipToKey(0), m_fUploadClip(0), m_uLength(0), m_pAVI(nullptr), m_stFlushed()
{
    memset(&m_stHeader, 0, sizeof(m_stHeader));
    memset(&m_stInfo, 0, sizeof(m_stInfo));
    memset(&m_stInfoHeader, 0, sizeof(m_stInfoHeader));
    memset(&m_stPendingEntry, 0, sizeof(m_stPendingEntry));
}

CEventFile::~CEventFile()
{
    // Flushed while the writer and the descriptors are still there. A data file dropped here keeps
    // the zero frame count and duration of SaveBegin(); SaveEnd() is what fills them in.
    Flush();
    delete m_pAVI;
    CloseDataFile();
    CloseInfoFile();
}

void CEventFile::CloseDataFile()
{
    if (m_nDataFd >= 0) close(m_nDataFd);
    m_nDataFd = -1;
    // What is still gathered is dropped, not written: callers that want it in the file call
    // Flush() first.
    m_gather.Clear();
    m_vPendingIndex.clear();
}

void CEventFile::CloseInfoFile()
{
    if (m_nInfoFd >= 0) close(m_nInfoFd);
    m_nInfoFd = -1;
}

std::string CEventFile::InfoPathOf(const std::string& path)
{
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".DAT") != 0) return std::string();
    return path.substr(0, path.size() - 3) + "INFO";
}

int CEventFile::CreateDataFile(const char* path)
{
    if (m_nDataFd >= 0) {
        fdatasync(m_nDataFd);
        CloseDataFile();
    }
    // A clip under "/tmp" is made new, never through a link someone laid there.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (m_fUploadClip ? O_EXCL : O_TRUNC);
    m_nDataFd = open(CSysPath(path), flags, 0644);
    if (m_nDataFd < 0) {
        perror(path);
        return 0;
    }
    m_uLength = 0;
    m_gather.Reset();
    // Flush() writes at this length and cuts back to it, so it starts at zero together with
    // m_uLength.
    m_stFlushed = Flushed{0, 0, 0, 0};
    return 1;
}

int CEventFile::CreateInfoFile(const char* path)
{
    std::string info = InfoPathOf(path);
    if (info.empty()) return 0;
    if (m_nInfoFd >= 0) {
        fdatasync(m_nInfoFd);
        CloseInfoFile();
    }
    m_nInfoFd = open(CSysPath(info.c_str()), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_nInfoFd < 0) {
        printf("CreateInfoFile : [%s]\n", info.c_str());
        return 0;
    }
    m_strInfoPath = info;
    return 1;
}

int CEventFile::SaveBegin(int profile, const char* name, int reasons, const char* path, const RecFrameEntry& f,
                          int audio, int fileFormat)
{
    (void)reasons;
    if (!path) return 0;
    // A writer still attached finishes its file first.
    Flush();
    delete m_pAVI;
    m_pAVI = nullptr;
    if (fileFormat == 1) return SaveBeginAVI(path, f, audio);
    if (!CreateDataFile(path)) {
        printf("CEventFile::SaveBegin CreateDataFile Fail!\n");
        return 0;
    }
    if (!m_fUploadClip && !CreateInfoFile(path)) {
        printf("CEventFile::SaveBegin CreateInfoFile Fail!\n");
        CloseDataFile();
        unlink(CSysPath(path));
        return 0;
    }
    memset(&m_stHeader, 0, sizeof(m_stHeader));
    m_stHeader.magic = DATA_FILE_MAGIC;
    memcpy(m_stHeader.signature, "ZQEDB", 6);
    m_stHeader.firstFrame = DATA_FIRST_FRAME;
    m_stHeader.profile = (uint16_t)profile;
    memset(&m_stInfo, 0, sizeof(m_stInfo));
    snprintf(m_stInfo.name, sizeof(m_stInfo.name), "%s", name ? name : "");
    memset(&m_stInfoHeader, 0, sizeof(m_stInfoHeader));
    m_strPath = path;
    m_uVideoFrames = 0;
    m_fStarted = m_fSkipToKey = 0;
    m_nFirstKeySec = m_nLastFrameSec = 0;
    const void* parts[] = {&m_stHeader, &m_stInfo};
    const size_t lengths[] = {sizeof(m_stHeader), sizeof(m_stInfo)};
    // The 16 + 40 header bytes go out at once, so a recording cut short can still be recognised.
    // Its frame count is 0 until SaveEnd(), and with that DataScanFile() works the duration out
    // from the frames.
    bool ok = Gather(parts, lengths, 2) == 0 && Flush() == 0;
    if (ok && m_nInfoFd >= 0) ok = write(m_nInfoFd, &m_stInfoHeader, sizeof(m_stInfoHeader)) == sizeof(m_stInfoHeader);
    if (!ok) {
        CloseDataFile();
        CloseInfoFile();
        return 0;
    }
    return 1;
}

int CEventFile::Gather(const void* const parts[], const size_t lengths[], int n)
{
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += lengths[i];
    // The flush comes before a record that does not fit, not in the middle of one, so a file cut
    // back to its last flush ends between records. m_uLength counts gathered bytes as well, which
    // makes it the offset of the next record.
    if (!m_gather.Fits((size_t)n, total) && Flush() != 0) return -1;
    for (int i = 0; i < n; ++i) m_gather.Copy(parts[i], lengths[i]);
    m_uLength += total;
    return 0;
}

int CEventFile::TakeOutOfWindow(const RecFrameEntry& e, RecFrameEntry* out)
{
    // Read only while the window surely holds the frame, and kept only when
    // its place was not reused by the end of the copy: a write that stalled
    // or a deletion between the queue and here cannot put a newer frame's
    // bytes under this frame's header.
    bool fresh = RecFrameAgeNs(e) <= REC_WINDOW_KEEP_NS - REC_WINDOW_MARGIN_NS;
    if (fresh) {
        *out = e;
        m_vFrame.clear();
        if (e.IsVideo()) {
            m_vFrame.assign(e.data, e.data + e.length);
        } else {
            for (int i = 0; i < e.partCount && i < REC_AUDIO_PARTS; ++i)
                if (e.partData[i]) m_vFrame.insert(m_vFrame.end(), e.partData[i], e.partData[i] + e.partLength[i]);
        }
        fresh = RecFrameAgeNs(e) < REC_WINDOW_KEEP_NS;
    }
    if (!fresh) {
        // Later frames may be coded against the lost one, so CheckFrame() turns video away until
        // the next key frame. Lost audio needs no such wait.
        if (e.IsVideo()) m_fSkipToKey = 1;
        return WRITE_SKIPPED;
    }
    if (e.IsVideo()) {
        out->data = m_vFrame.data();
    } else {
        size_t at = 0;
        // The pointers are set after the copying, since a growing vector may move its bytes. Null
        // parts are passed over as above, which keeps the offsets right: lengths 160, null and 80
        // give offsets 0 and 160.
        for (int i = 0; i < e.partCount && i < REC_AUDIO_PARTS; ++i) {
            if (!e.partData[i]) continue;
            out->partData[i] = m_vFrame.data() + at;
            at += e.partLength[i];
        }
    }
    if (e.IsKeyVideo()) {
        m_fStarted = 1;
        m_fSkipToKey = 0;
    }
    return 0;
}

int CEventFile::Flush()
{
    if (m_pAVI) return m_pAVI->Flush();
    if (m_gather.Empty()) return 0;
    const size_t bytes = m_gather.Bytes();
    if (m_nDataFd >= 0 && m_gather.WriteTo(m_nDataFd, m_stFlushed.length) == bytes) {
        // The frames are written, so this is the state to return to from now on, even if the index
        // write below fails.
        m_stFlushed = Flushed{m_uLength, m_uVideoFrames, m_nFirstKeySec, m_nLastFrameSec};
        // The index names only key frames that are in the data file.
        const size_t index = m_vPendingIndex.size() * sizeof(InfoFileEntry);
        const bool indexed = index == 0 || m_nInfoFd < 0 ||
                             write(m_nInfoFd, m_vPendingIndex.data(), index) == (ssize_t)index;
        m_vPendingIndex.clear();
        if (indexed) return 0;
        printf("IFrame Write Fail = [%d]\n", (int)index);
        return -1;
    }
    printf("Frame Write Error size = %d\n", (int)bytes);
    m_gather.Clear();
    m_vPendingIndex.clear();
    // Nothing of a short write stays: the file ends at the last whole write, its counts with it.
    const Flushed& f = m_stFlushed;
    // ftruncate() leaves the file position alone, so it is set back too. With 1000 bytes flushed
    // and 300 gathered, a write that stops after 120 is cut from 1120 to 1000, and m_uLength falls
    // from 1300 to 1000.
    if (m_nDataFd >= 0 && (ftruncate(m_nDataFd, (off_t)f.length) != 0 || lseek(m_nDataFd, (off_t)f.length, SEEK_SET) < 0)) {}
    m_uLength = f.length;
    m_uVideoFrames = f.videoFrames;
    m_nFirstKeySec = f.firstKeySec;
    m_nLastFrameSec = f.lastFrameSec;
    return -1;
}

void CEventFile::FillVideoHeader(const RecFrameEntry& e, uint32_t frameLength, int dst, VAdataHeader* h)
{
    memset(h, 0, sizeof(*h));
    h->magic = VADATA_MAGIC;
    h->kind = VADATA_KIND_FILE;
    h->version = 1;
    h->headerLength = VADATA_HEADER_LENGTH;
    h->profile = (uint8_t)e.profile;
    h->motion = e.motion;
    h->codec = e.codec == REC_CODEC_H264 ? 1 : 0;
    h->notKeyFrame = (e.codec == REC_CODEC_H264 && e.keyFrame != 1) ? 1 : 0;
    bool turn = e.pivot && e.codec == REC_CODEC_H264;
    h->width = (uint16_t)(turn ? e.Height() : e.Width());
    h->height = (uint16_t)(turn ? e.Width() : e.Height());
    h->seconds = (uint32_t)e.arrival.tv_sec;
    h->milliseconds = (uint16_t)(e.arrival.tv_usec / 1000);
    h->daylightSaving = (uint8_t)dst;
    // ReadFrame() in the scan takes the record reasons from entryByte and the sequence number from
    // passThrough; index entries and the duration can be rebuilt from them.
    h->entryByte = e.reasons;
    h->passThrough = (uint32_t)e.sequence;
    h->frameLength = frameLength;
    h->sensor = e.sensor;
    h->features = e.feature;
}

int CEventFile::WriteFrame(const RecFrameEntry& in, time_t t, int reasons)
{
    (void)t;
    if (m_nDataFd < 0) return WRITE_FAILED;
    // TakeOutOfWindow() sets m_fStarted on a key frame, so the earlier value is what tells the
    // first one, where the duration begins.
    const int wasStarted = m_fStarted;
    int check = CheckFrame(in);
    if (check != 0) return check;
    RecFrameEntry e;
    check = TakeOutOfWindow(in, &e);
    if (check != 0) return check;
    if (e.IsKeyVideo()) {
        if (!wasStarted) m_nFirstKeySec = e.capture.tv_sec;
        m_stPendingEntry.seconds = (uint32_t)e.arrival.tv_sec;
        m_stPendingEntry.reasons = (uint32_t)reasons;
        // Taken before Gather() adds this record to m_uLength, so it is where the record begins:
        // 56 for the first key frame, behind the file's headers.
        m_stPendingEntry.offset = (uint32_t)m_uLength;
    }
    m_nLastFrameSec = e.capture.tv_sec;

    if (e.type == REC_TYPE_AUDIO) {
        DataAudioHeader h;
        memset(&h, 0, sizeof(h));
        h.magic = VADATA_MAGIC;
        h.kind = VADATA_KIND_FILE;
        h.version = 2;
        h.headerLength = sizeof(h);
        h.codec = (uint8_t)e.codec;
        h.milliseconds = (uint16_t)(e.arrival.tv_usec / 1000);
        h.seconds = (uint32_t)e.arrival.tv_sec;
        h.sequence = (uint32_t)e.sequence;
        h.length = (uint32_t)e.length;
        const void* parts[REC_AUDIO_PARTS + 1] = {&h};
        size_t lengths[REC_AUDIO_PARTS + 1] = {sizeof(h)};
        int n = 1;
        for (int i = 0; i < e.partCount && i < REC_AUDIO_PARTS; ++i) {
            if (!e.partData[i] || !e.partLength[i]) continue;
            parts[n] = e.partData[i];
            lengths[n++] = e.partLength[i];
        }
        if (Gather(parts, lengths, n) != 0) return WRITE_FAILED;
        return (int)m_uLength;
    }

    ++m_uVideoFrames;
    int dst = LocalDst(e.arrival.tv_sec);
    bool analytics = e.vcaStatus != 0 && e.hasAnalytics;
    uint32_t skip = e.codec == REC_CODEC_H264 ? 0 : e.jpegHeaderLen;
    // CheckFrame() made sure that a JPEG's length exceeds jpegHeaderLen, so this cannot wrap. A
    // JPEG of 20000 bytes with a 600-byte header leaves a body of 19400, and frameLength is 19408
    // with the 8-byte header.
    uint32_t body = (uint32_t)e.length - skip;
    uint32_t frameLength = body + (e.codec == REC_CODEC_H264 ? 0 : (uint32_t)sizeof(JPEGFrameHeader));
    VAdataHeader h;
    FillVideoHeader(e, frameLength, dst, &h);
    VAdataAnalytics a;
    if (analytics) {
        // The analytics block counts as header, not as frame: the scan finds the record's end at
        // headerLength plus frameLength.
        h.headerLength = VADATA_FULL_LENGTH;
        h.analytics = 3;
        VAdataFillAnalytics(e.vcaStatus, e.analytics, &a);
    }
    JPEGFrameHeader j;
    memset(&j, 0, sizeof(j));
    j.length = sizeof(j);
    j.width = e.jpegWidth;
    j.height = e.jpegHeight;
    j.quality = e.jpegQ;
    const void* parts[4];
    size_t lengths[4];
    int n = 0;
    parts[n] = &h;
    lengths[n++] = sizeof(h);
    if (analytics) {
        parts[n] = &a;
        lengths[n++] = sizeof(a);
    }
    if (e.codec != REC_CODEC_H264) {
        parts[n] = &j;
        lengths[n++] = sizeof(j);
    }
    parts[n] = e.data + skip;
    lengths[n++] = body;
    if (Gather(parts, lengths, n) != 0) return WRITE_FAILED;
    // Queued only after Gather(), which may flush: an entry queued sooner would go to the index
    // before its frame was in the data file.
    if (e.keyFrame == 1 && !m_fUploadClip && m_nInfoFd >= 0) m_vPendingIndex.push_back(m_stPendingEntry);
    return (int)m_uLength;
}

int CEventFile::CheckFrame(const RecFrameEntry& e)
{
    if (e.type == REC_TYPE_AUDIO) {
        if (e.length > DATA_MAX_AUDIO) return WRITE_REFUSED;
        // Audio waits for the first key frame but not for m_fSkipToKey, as it does not depend on
        // lost video.
        return m_fStarted ? 0 : WRITE_SKIPPED;
    }
    if (e.type != REC_TYPE_VIDEO) return WRITE_REFUSED;
    if (e.length > DATA_MAX_VIDEO || e.length <= 0 || !e.data) return WRITE_REFUSED;
    if (e.codec == REC_CODEC_H264) {
        // An H.264 frame must begin with the four-byte start code, a JPEG with its FF D8 marker;
        // the length is tested first so that no byte past the end is read.
        if (e.length < 4 || memcmp(e.data, "\0\0\0\1", 4) != 0) return WRITE_SKIPPED;
    } else {
        if (e.length < 2 || e.data[0] != 0xFF || e.data[1] != 0xD8) return WRITE_SKIPPED;
        // The encoder's own JPEG header is not stored: the 8-byte header rebuilds it.
        if ((uint32_t)e.length <= e.jpegHeaderLen) return WRITE_REFUSED;
    }
    // A key frame passes whatever the state, since it is what starts a recording and ends a skip.
    if (e.keyFrame == 1) return 0;
    return m_fStarted && !m_fSkipToKey ? 0 : WRITE_SKIPPED;
}

int CEventFile::SaveBeginAVI(const char* path, const RecFrameEntry& f, int audio)
{
    m_pAVI = new CAVIFileWriter2(f.frameRate);
    // A clip under "/tmp" is made new, never through a link or over a file.
    if (m_pAVI->Create(path, f.codec, f.Width(), f.Height(), f.frameRate, audio, m_fUploadClip) != 0) {
        perror(path);
        delete m_pAVI;
        m_pAVI = nullptr;
        return 0;
    }
    m_strPath = path;
    // No index belongs to an AVI file; a path left here would be moved or deleted along with it.
    m_strInfoPath.clear();
    m_uVideoFrames = 0;
    m_fStarted = m_fSkipToKey = 0;
    return 1;
}

int CEventFile::WriteAVIFrame(const RecFrameEntry& in)
{
    if (!m_pAVI) return WRITE_FAILED;
    int check = CheckFrame(in);
    if (check != 0) return check;
    RecFrameEntry e;
    check = TakeOutOfWindow(in, &e);
    if (check != 0) return check;
    if (e.IsVideo()) ++m_uVideoFrames;
    if (m_pAVI->WriteFrame(e) < 1) return WRITE_FAILED;
    return m_pAVI->IsOpen() ? (int)m_pAVI->FileLength() : 0;
}

void CEventFile::ResetAVISync()
{
    if (m_pAVI) m_pAVI->ResetSync();
}

// A data file's records each carry their own codec and size, so only the format has to match. An
// AVI file must also agree in codec, size, frame rate and audio.
int CEventFile::MatchesStream(int codec, int width, int height, int frameRate, int audio, int fileFormat) const
{
    // A data file takes frames only while data files are what is recorded.
    if (!m_pAVI) return fileFormat == 0 ? 1 : 0;
    if (fileFormat != 1) return 0;
    const AVISideInfo& s = m_pAVI->Side();
    return (codec ? 1 : 0) == m_pAVI->Codec() && (uint32_t)width == s.width && (uint32_t)height == s.height &&
                   (uint32_t)frameRate == s.frameRate && (audio ? 1u : 0u) == s.audio
               ? 1
               : 0;
}

void CEventFile::MoveToDayFolder()
{
    // <day>/.rec/<name> -> <day>/<name>, for this recording's own files only.
    std::string work = DirName(m_strPath);
    if (BaseName(work) != ".rec") return;
    std::string day = DirName(work);
    std::vector<std::string> files = {m_strPath};
    if (!m_strInfoPath.empty()) files.push_back(m_strInfoPath);
    const std::string moved = MoveIntoFolder(files, day);
    if (moved.empty()) perror(m_strPath.c_str());
    else if (moved != BaseName(m_strPath)) printf("[Rec] %s kept as %s/%s: its name was taken\n", m_strPath.c_str(), day.c_str(), moved.c_str());
    // rmdir() removes only an empty folder, so one that holds another recording stays.
    rmdir(CSysPath(work.c_str()));
}

int CEventFile::SaveEnd()
{
    // What was gathered goes first; after a failed write the file ends before it.
    Flush();
    if (m_pAVI) {
        // The file gets its index and header and loses its side file.
        const bool finished = m_pAVI->Finish() == 0;
        delete m_pAVI;
        m_pAVI = nullptr;
        return KeepOrDelete(finished);
    }
    if (m_nInfoFd >= 0) {
        if (lseek(m_nInfoFd, 0, SEEK_SET) == 0 && write(m_nInfoFd, &m_stInfoHeader, sizeof(m_stInfoHeader)) < 0)
            perror(m_strInfoPath.c_str());
        fdatasync(m_nInfoFd);
        CloseInfoFile();
    }
    if (m_nDataFd < 0) return 0;
    m_stInfo.frameCount = m_uVideoFrames;
    // Whole seconds of each end are subtracted, not the exact times: 100.9 to 160.1 counts as 60.
    m_stInfo.duration = (uint32_t)(m_nLastFrameSec - m_nFirstKeySec);
    if (pwrite(m_nDataFd, &m_stInfo, sizeof(m_stInfo), sizeof(DataFileHeader)) != (ssize_t)sizeof(m_stInfo))
        perror(m_strPath.c_str());
    // Synced before KeepOrDelete() moves the file, so that its data goes to the disk before its
    // name goes to the day folder.
    fdatasync(m_nDataFd);
    CloseDataFile();
    return KeepOrDelete();
}

int CEventFile::KeepOrDelete(bool finished)
{
    int kept = 0;
    if (m_uVideoFrames > 0) {
        // One whose header could not be written stays in its work folder
        // with its side file: the next mount's repair finishes it.
        if (!m_fUploadClip && finished) MoveToDayFolder();
        // Kept means not deleted: the result is 1 even when the file stays in its work folder.
        kept = 1;
    } else {
        printf("MUX DELETE FILE [%s]\n", m_strPath.c_str());
        unlink(CSysPath(m_strPath.c_str()));
        if (!m_fUploadClip && !m_strInfoPath.empty()) {
            printf("MUX DELETE FILE [%s]\n", m_strInfoPath.c_str());
            unlink(CSysPath(m_strInfoPath.c_str()));
        }
        std::string work = DirName(m_strPath);
        if (BaseName(work) == ".rec") rmdir(CSysPath(work.c_str()));
    }
    // Cleared so that the next recording, which may have no index, does not move or delete this
    // one's.
    m_strInfoPath.clear();
    m_uVideoFrames = 0;
    m_fStarted = 0;
    return kept;
}
