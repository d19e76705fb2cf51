// The writer threads of the recording service and the files they make.

#include "Archiver.h"

#include "RecParse.h"
#include "RecStorageMgr.h"
#include "SDCard.h"
#include "SysPath.h"
#include "TimeZone.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// nanosleep stores the unslept time back into ts, so a sleep broken by a signal resumes with the
// remainder instead of starting over. 1500 ms becomes 1 s and 500000000 ns.
void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct LocalInfo {
    struct tm local;
    long eastOffset;   // seconds east of UTC of the zone's standard time
};

// The lock spans tzset, localtime_r and the read of the global timezone, so both fields come from
// the same zone setting. timezone counts seconds west of UTC, hence the sign change: one hour east
// gives -3600 there and 3600 here. Daylight saving time shows only in local.tm_isdst, not in the
// offset.
LocalInfo LocalOf(time_t t)
{
    LocalInfo li;
    std::lock_guard<std::mutex> lock(CTimeZone::Lock());
    tzset();
    localtime_r(&t, &li.local);
    li.eastOffset = -timezone;
    return li;
}

} // namespace

// ---- threads ----

void* CArchiver::ContinuousRecordThread(void* arg)
{
    CArchiver* self = static_cast<CArchiver*>(arg);
    while (!self->m_aStop[0]) {
        if (self->CheckMount() < 0) {
            // Without a usable mount the queued card entries are thrown away, so the queues do not
            // fill up with frames that no file can take.
            for (int p = 0; p < REC_PROFILES; ++p) self->m_pRecordBufThr->Stream(p)->Drain(CRecDataStream::CARD);
            SleepMs(100);
            continue;
        }
        if (self->m_fSuspend) {
            // Runs on each suspended pass, so the card files are closed before the loop idles, and
            // no step can open a new one until the flag is cleared.
            self->StopCardRecordings();
            SleepMs(30);
            continue;
        }
        // A step returns -1 when it took no entry. Only a pass in which no profile took one
        // sleeps, so a backlog is written without pauses.
        bool worked = false;
        for (int p = 0; p < REC_PROFILES; ++p) {
            if (self->m_pRecordBufThr->GetRecordFlags(p) & (CRecordBufThr::FLAG_SDCONFIG | CRecordBufThr::FLAG_EVENT)) {
                if (self->ContinuousRecordStep(p) >= 0) worked = true;
            } else if (self->IsRecordingOpen(KIND_CARD, p)) {
                // The profile is no longer recorded at all: its file ends now.
                self->StopRecord(KIND_CARD, p);
            }
        }
        if (!worked) SleepMs(30);
    }
    return nullptr;
}

void* CArchiver::EventRecordThread(void* arg)
{
    CArchiver* self = static_cast<CArchiver*>(arg);
    while (!self->m_aStop[1]) {
        bool any = false;
        for (int p = 0; p < REC_PROFILES; ++p) {
            // A profile is skipped only when all four hold: no event flag, no open clip, no window
            // and an empty queue. A clip whose event flag was just cleared therefore still gets
            // its steps until it is closed and answered.
            if (!(self->m_pRecordBufThr->GetRecordFlags(p) & CRecordBufThr::FLAG_EVENT) &&
                !self->IsRecordingOpen(KIND_CLIP, p) && self->m_pRecordBufThr->WindowCount(CRecordBufThr::GROUP_CLIP, p) == 0 &&
                self->m_pRecordBufThr->Stream(p)->Size(CRecDataStream::CLIP) == 0)
                continue;
            any = true;
            CRecDataStream* s = self->m_pRecordBufThr->Stream(p);
            // What was gathered is written before the wait, so no frame sits in memory while the
            // thread blocks on an empty queue.
            if (s->Size(CRecDataStream::CLIP) == 0) {
                self->FlushRecording(KIND_CLIP, p);
                s->WaitQueue(16000000, CRecDataStream::CLIP);
            }
            self->EventRecordStep(p);
        }
        SleepMs(any ? 5 : 33);
    }
    return nullptr;
}

void* CArchiver::JPEGRecordThread(void* arg)
{
    CArchiver* self = static_cast<CArchiver*>(arg);
    // Stills are taken from profile 2's stream alone; WriteJPEGFrame and the file name in
    // SaveJPEGFile use the same profile. A wait that ends with no still queued is harmless, since
    // WriteJPEGFrame then returns 0.
    CRecDataStream* s = self->m_pRecordBufThr->Stream(2);
    while (!self->m_aStop[2]) {
        s->WaitQueue(160000000, CRecDataStream::JPEG);
        self->WriteJPEGFrame(2);
    }
    return nullptr;
}

// Fixes one time for the whole step: the file name, the recorded start and the fragment check all
// derive from it, so they cannot disagree across a second's edge. Each writer thread has its own
// slot, which is why no lock is taken.
void CArchiver::StepTime(int kind, time_t now)
{
    m_aNow[kind] = now;
    gmtime_r(&now, &m_aNowUtc[kind]);
}

// The answer may be out of date once the lock is released, because other threads can end a
// recording. RecordFrame, StopRecord and FlushRecording therefore test the flag again under the
// mutex.
int CArchiver::IsRecordingOpen(int kind, int profile)
{
    std::lock_guard<std::mutex> lock(m_recMutex);
    return m_aRecording[kind][profile];
}

// Takes at most one entry and returns 0 if there was one, -1 if not. CardEntryStep runs in both
// cases, because pending end and reset requests, a full card and a closed window must be handled
// even when no frames arrive.
int CArchiver::ContinuousRecordStep(int p)
{
    int reasons = m_pRecordBufThr->GetRecordReasons(CRecordBufThr::GROUP_CARD, p);
    CRecDataStream* s = m_pRecordBufThr->Stream(p);
    if (s->Size(CRecDataStream::CARD) == 0) {
        // Nothing gathered waits while the writer does.
        FlushRecording(KIND_CARD, p);
        if (s->m_nCardIdle == 0) s->WaitQueue(30000000, CRecDataStream::CARD);
    }
    RecFrameEntry e;
    // Starts at 0 so that a step which takes nothing still reaches the flush below.
    size_t left = 0;
    const bool taken = s->TakeFront(CRecDataStream::CARD, &e, &left) == 1;
    const int rc = CardEntryStep(p, reasons, taken ? &e : nullptr);
    // Frames already waiting join one write; none waits for a later frame.
    if (left == 0) FlushRecording(KIND_CARD, p);
    return rc;
}

int CArchiver::CardEntryStep(int p, int reasons, const RecFrameEntry* taken)
{
    StepTime(KIND_CARD, time(nullptr));
    CWritingStat& stat = m_aWritingStat[KIND_CARD][p];
    // exchange reads and clears the request in one operation, so a request set by another thread
    // at that moment is either handled now or kept for the next step, never wiped unseen.
    if (m_aEndCard[p].exchange(0)) StopRecord(KIND_CARD, p);
    if (m_aResetStat[p].exchange(0)) {
        stat.Clear();
        std::lock_guard<std::mutex> lock(m_recMutex);
        m_aEventFile[KIND_CARD][p].ResetAVISync();
    }

    const bool open = IsRecordingOpen(KIND_CARD, p);
    // The cut waits for a key frame because a new file can only begin with one. The same frame
    // then finds no recording open in WriteCardEntry and becomes the first of the next file, so
    // nothing is lost between the two.
    if (taken && open && taken->IsKeyVideo() && IsFragmentTime(p)) {
        printf("[Record] Encountered new I-Frame,  It's Time to do Fragment !!!\n");
        StopRecord(KIND_CARD, p);
    }
    // With no room to be gained the recording ends and the taken entry is dropped. It still counts
    // as work, so the thread goes on emptying the queue without sleeping.
    if (m_pStorageMgr->IsFull() || m_pStorageMgr->IsOnlyWorkFolderLeft()) {
        StopRecord(KIND_CARD, p);
        return taken ? 0 : -1;
    }
    if (!taken) {
        // Its recording ended (turned off, its window closed) and what was
        // queued is written: the file is finished now, not at a later frame.
        if (open && !m_pRecordBufThr->IsCardRecordingOn(p)) StopRecord(KIND_CARD, p);
        return -1;
    }
    const RecFrameEntry& e = *taken;
    WriteCardEntry(p, reasons, e);
    // Old recordings go after the frame is out of the codec window: a long
    // deletion never ages a taken frame past the window's keep.
    if (m_pStorageMgr->IsDeleteListReady()) m_pStorageMgr->DeleteOldestFiles();
    return 0;
}

// The order matters: a changed format closes the file first, then a key frame may open a new one,
// and only then are the drop and wait checks made. If a non-key frame brings the change, the old
// file ends there and entries are skipped until the next key frame.
void CArchiver::WriteCardEntry(int p, int reasons, const RecFrameEntry& e)
{
    CWritingStat& stat = m_aWritingStat[KIND_CARD][p];
    SDConfigRecord c;
    m_pRecordBufThr->GetConfig(&c);
    if (IsRecordingOpen(KIND_CARD, p) && e.IsVideo()) {
        // The mutex must be released before StopRecord, which locks it again; std::mutex is not
        // recursive.
        std::unique_lock<std::mutex> lock(m_recMutex);
        int match = m_aEventFile[KIND_CARD][p].MatchesStream(e.codec, e.Width(), e.Height(), e.frameRate,
                                                             m_nAudioEnable, c.FileFormat);
        lock.unlock();
        // A new stream format starts a new file; the repair ran at the mount already.
        if (!match) StopRecord(KIND_CARD, p);
    }
    if (!IsRecordingOpen(KIND_CARD, p)) {
        if (!e.IsKeyVideo()) return;
        stat.Clear();
        printf("First I Frame So, Start Record \n");
        if (!StartRecord(e, reasons, m_aNow[KIND_CARD], KIND_CARD)) return;
        m_aWaitIFrame[p] = 0;
    }
    // Tested before the key frame wait, so a key frame that is dropped does not end the wait; the
    // next one written does.
    if (stat.ShouldDrop(e) != 0) return;
    if (m_aWaitIFrame[p]) {
        if (!e.IsKeyVideo()) return;
        m_aWaitIFrame[p] = 0;
    }
    // Only results above WRITE_SKIPPED enter the statistics, so frames that were refused, skipped
    // or failed do not influence later drop decisions.
    if (RecordFrame(e, reasons, p, KIND_CARD) > CEventFile::WRITE_SKIPPED) stat.Add(e);
}

int CArchiver::EventRecordStep(int p)
{
    int reasons = m_pRecordBufThr->GetRecordReasons(CRecordBufThr::GROUP_CLIP, p);
    StepTime(KIND_CLIP, time(nullptr));
    CRecDataStream* s = m_pRecordBufThr->Stream(p);
    // The clip is closed before its reply is sent, so whoever receives the file name finds a
    // finished file. This comes before the next entry is taken, which may already belong to a new
    // clip.
    if (IsRecordingOpen(KIND_CLIP, p) && m_pRecordBufThr->IsClipQueueIdle(p)) {
        StopRecord(KIND_CLIP, p);
        m_pRecordBufThr->SendFTPFileReply(p);
    }
    RecFrameEntry e;
    size_t left = 0;
    if (s->TakeFront(CRecDataStream::CLIP, &e, &left) == 1) ClipEntryStep(p, reasons, e);
    if (left == 0) FlushRecording(KIND_CLIP, p);
    return 0;
}

int CArchiver::ClipEntryStep(int p, int reasons, const RecFrameEntry& e)
{
    CRecDataStream* s = m_pRecordBufThr->Stream(p);
    SDConfigRecord c;
    m_pRecordBufThr->GetConfig(&c);
    if (IsRecordingOpen(KIND_CLIP, p) && e.IsVideo()) {
        std::unique_lock<std::mutex> lock(m_recMutex);
        int match = m_aEventFile[KIND_CLIP][p].MatchesStream(e.codec, e.Width(), e.Height(), e.frameRate,
                                                             m_nAudioEnable, c.FileFormat);
        lock.unlock();
        if (!match) StopRecord(KIND_CLIP, p);
    }
    CWritingStat& stat = m_aWritingStat[KIND_CLIP][p];
    if (!IsRecordingOpen(KIND_CLIP, p)) {
        if (!e.IsKeyVideo()) return 0;
        stat.Clear();
        printf("First I Frame So, Start Record \n");
        if (!StartRecord(e, reasons, m_aNow[KIND_CLIP], KIND_CLIP)) {
            // No clip can be made for this request: it gets the failure reply now.
            m_pRecordBufThr->SetFTPFileName(p, "");
            m_pRecordBufThr->SendFTPFileReply(p);
            m_pRecordBufThr->ClearWindows(CRecordBufThr::GROUP_CLIP, p);
            s->Drain(CRecDataStream::CLIP);
            return 0;
        }
    }
    if (stat.ShouldDrop(e) != 0) return 0;
    int size = RecordFrame(e, reasons, p, KIND_CLIP);
    if (size > CEventFile::WRITE_SKIPPED) stat.Add(e);
    // CLIP_LIMIT is 20 * 1024 * 1024 bytes. A full clip is not closed here: clearing the windows
    // and draining the queue lets a later EventRecordStep find it idle, close it and send the
    // reply.
    if (size > CLIP_LIMIT || size == CEventFile::WRITE_FAILED) {
        // The clip is full (or its file failed): this profile's clip ends
        // once its queue is empty.
        m_pRecordBufThr->ClearWindows(CRecordBufThr::GROUP_CLIP, p);
        s->Drain(CRecDataStream::CLIP);
    }
    return 0;
}

// The still is named after the arrival time of its frame, not the time of writing, so a delay in
// this thread does not shift the name.
int CArchiver::WriteJPEGFrame(int p)
{
    RecFrameEntry e;
    std::vector<uint8_t> bytes;
    if (m_pRecordBufThr->Stream(p)->TakeStill(&e, &bytes) != 1) return 0;
    return SaveJPEGFile(bytes.data(), (int)bytes.size(), e.arrival.tv_sec);
}

int CArchiver::SaveJPEGFile(const uint8_t* data, int length, time_t t)
{
    char path[REC_PATH_SIZE];
    if (length <= 0 || !MakeFileName(path, 2, t, TARGET_STILL)) return -1;
    // Made new, never through a link or over a file someone laid in "/tmp".
    int fd = open(CSysPath(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_EXCL makes an existing name fail here as well, so a second still with the same path is not
    // saved and no reply is sent for it.
    if (fd < 0) {
        perror(path);
        return -1;
    }
    ssize_t done = 0;
    // write may accept only part of the data, so the loop goes on from done. An interrupted call
    // is repeated; any other error, or a result of 0, ends the loop.
    while (done < length) {
        ssize_t w = write(fd, data + done, (size_t)(length - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
    }
    if (done != length) printf("________written length mismatched(wlen = %d, i_nJPEGLen = %d_______\n", (int)done, length);
    close(fd);
    return m_pRecordBufThr->SendJPEGFileReply(path);
}

// ---- recordings ----

int CArchiver::StartRecord(const RecFrameEntry& f, int reasons, time_t t, int kind)
{
    // The profile comes from the frame itself and indexes every table below, so it is checked
    // first. The result is nonzero when a recording is open on return, including one that was open
    // already.
    const int p = f.profile;
    if (p < 0 || p >= REC_PROFILES) return 0;
    SDConfigRecord c;
    m_pRecordBufThr->GetConfig(&c);
    // A value that names no file format makes no file; the next key frame after a valid one does.
    if (c.FileFormat != 0 && c.FileFormat != 1) {
        // exchange returns the value reported before, so each bad value is logged once and not at
        // every key frame. A valid format sets the marker back to -1, after which the same bad
        // value is logged again.
        if (m_nBadFormatReported.exchange(c.FileFormat) != c.FileFormat)
            SendLogF(LOG_LVL_WARNING, "[Rec] FileFormat %d is neither data files (0) nor AVI (1): nothing is recorded",
                     c.FileFormat);
        return 0;
    }
    m_nBadFormatReported = -1;
    char path[REC_PATH_SIZE];
    // kind is passed as the target, which works because KIND_CARD equals TARGET_CARD and KIND_CLIP
    // equals TARGET_CLIP; keep the two enums aligned. It runs before the recording mutex is taken,
    // so making folders or reading the host name does not hold up the other writers.
    if (!MakeFileName(path, p, t, kind)) return 0;
    if (kind == KIND_CLIP) m_pRecordBufThr->SetFTPFileName(p, path);
    std::lock_guard<std::mutex> lock(m_recMutex);
    if (m_aRecording[kind][p]) {
        printf("Recording started already !!\n");
        return 1;
    }
    // Nothing new on a card that is being pulled, unmounted or given up.
    if (kind == KIND_CARD && !IsMounted()) return 0;
    m_strLastFile = path;
    int rc = m_aEventFile[kind][p].SaveBegin(p, "", reasons, path, f, m_nAudioEnable, c.FileFormat);
    if (rc) {
        m_aRecording[kind][p] = 1;
        m_aRecStart[kind][p] = m_aNowUtc[kind];
        m_fAviReported = false;
    } else {
        printf("Save Begin Fail VideoProfile #[%d] File[%s]\n", p, path);
        // Said once, not at every key frame that tries again.
        if (c.FileFormat == 1 && !m_fAviReported.exchange(true))
            SendLogF(LOG_LVL_WARNING, "[Rec] Cannot create the AVI file %s", path);
    }
    return rc;
}

// May be called for a recording that is not open, and then does nothing. The caller must not hold
// the recording mutex. SaveEnd runs under it, so no frame can be written into a file that is being
// finished.
void CArchiver::StopRecord(int kind, int profile)
{
    if (kind < 0 || kind >= KINDS || profile < 0 || profile >= REC_PROFILES) return;
    std::lock_guard<std::mutex> lock(m_recMutex);
    if (!m_aRecording[kind][profile]) return;
    printf("StopRecord [%d][%d]\n", kind, profile);
    m_aEventFile[kind][profile].SaveEnd();
    m_aRecording[kind][profile] = 0;
}

int CArchiver::RecordFrame(const RecFrameEntry& e, int reasons, int profile, int kind)
{
    // The inner block releases the mutex before RecordingFailed or StopRecord, which both need it.
    int rc;
    {
        std::lock_guard<std::mutex> lock(m_recMutex);
        // Ended by another thread meanwhile: nothing failed.
        if (!m_aRecording[kind][profile]) return CEventFile::WRITE_REFUSED;
        CEventFile& f = m_aEventFile[kind][profile];
        rc = f.HasAVIWriter() ? f.WriteAVIFrame(e) : f.WriteFrame(e, m_aNow[kind], reasons);
    }
    if (rc == CEventFile::WRITE_FAILED) {
        RecordingFailed(kind, profile);
        return CEventFile::WRITE_FAILED;
    }
    // FRAGMENT_LIMIT is 1024 * 1024 * 1024 bytes. The frame that reaches it is already in the
    // file, so its size is still returned as a success, and the next key frame opens a new file.
    if (rc >= FRAGMENT_LIMIT) {
        StopRecord(kind, profile);
        return rc;
    }
    return rc;
}

void CArchiver::RecordingFailed(int kind, int profile)
{
    printf("#### FAIL TO RECORD A FRAME ####\n");
    SendLog(LOG_LVL_WARNING, "Fail to record a frame !");
    StopRecord(kind, profile);
}

void CArchiver::FlushRecording(int kind, int profile)
{
    int rc;
    {
        std::lock_guard<std::mutex> lock(m_recMutex);
        if (!m_aRecording[kind][profile]) return;
        rc = m_aEventFile[kind][profile].Flush();
    }
    if (rc != 0) RecordingFailed(kind, profile);
}

// Sets two flags only. The next CardEntryStep clears the statistics and the AVI sync, and
// WriteCardEntry then skips entries up to a key frame, so the file continues at a point that can
// be decoded.
void CArchiver::ResetRecordingAfterWindow(int p)
{
    if (p < 0 || p >= REC_PROFILES) return;
    // Applied by the writer before it writes again: the caller never waits for a file.
    m_aResetStat[p] = 1;
    m_aWaitIFrame[p] = 1;
}

void CArchiver::EndCardRecording(int p)
{
    if (p >= 0 && p < REC_PROFILES) m_aEndCard[p] = 1;
}

// Cuts on clock minutes divisible by five, not on a file's age. Started at 10:02:30, a file goes
// on at 10:04:59 and is cut at 10:05:00. Started at 10:05:10, it goes on at 10:05:40, as the start
// minute never cuts. A new hour or day cuts at once, and so does a clock set back: 10:05:05 gives
// 5 + 320 = 325, below 330. The factor 64 exceeds any seconds value, so minutes always outweigh
// seconds.
int CArchiver::IsFragmentTimeS(const struct tm& now, const struct tm& start)
{
    if (now.tm_year != start.tm_year || now.tm_mon != start.tm_mon || now.tm_mday != start.tm_mday ||
        now.tm_hour != start.tm_hour)
        return 1;
    if (now.tm_min <= start.tm_min) return now.tm_sec + 64 * now.tm_min < start.tm_sec + 64 * start.tm_min ? 1 : 0;
    return now.tm_min % 5 == 0 ? 1 : 0;
}

int CArchiver::IsFragmentTime(int p)
{
    struct tm start;
    {
        std::lock_guard<std::mutex> lock(m_recMutex);
        start = m_aRecStart[KIND_CARD][p];
    }
    return IsFragmentTimeS(m_aNowUtc[KIND_CARD], start);
}

int CArchiver::FormatCardName(char* out, size_t size, const struct tm& utc, long eastOffset, int dst, int profile,
                              int fileFormat)
{
    // 07:05:09 UTC, offset 3600, no daylight saving, profile 1 and format 0 give
    // "070509+03600N01O.DAT". The sign and zero padding keep the offset six characters wide, so
    // names keep a fixed length.
    int n = snprintf(out, size, "%02d%02d%02d%+06ld%c%02dO.%s", utc.tm_hour, utc.tm_min, utc.tm_sec, eastOffset,
                     dst ? 'D' : 'N', profile, fileFormat ? "AVI" : "DAT");
    return n > 0 && (size_t)n < size ? 0 : -1;
}

// Folder and name both use UTC, so a file's day and time always belong together. The outputs are
// assigned only on success.
int CArchiver::CardDayAndName(time_t t, int profile, int fileFormat, std::string* day, std::string* name)
{
    struct tm utc;
    gmtime_r(&t, &utc);
    char dayPath[64], file[32];
    snprintf(dayPath, sizeof(dayPath), "%s/%04d%02d%02d", CSDCard::kRecordDir, utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday);
    LocalInfo li = LocalOf(t);
    if (FormatCardName(file, sizeof(file), utc, li.eastOffset, li.local.tm_isdst > 0, profile, fileFormat) != 0)
        return -1;
    *day = dayPath;
    *name = file;
    return 0;
}

// Unlike card files, clips carry local time. The buffer behind out must hold REC_PATH_SIZE bytes;
// a longer path returns -1.
int CArchiver::ClipPath(char* out, const char* host, int profile, time_t t, int fileFormat)
{
    LocalInfo li = LocalOf(t);
    const struct tm& l = li.local;
    int n = snprintf(out, REC_PATH_SIZE, "%s/%s_%02d_%04d%02d%02d_%02d%02d%02d.%s", "/tmp", host, profile,
                     l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec,
                     fileFormat ? "AVI" : "DAT");
    return n > 0 && n < REC_PATH_SIZE ? 0 : -1;
}

int CArchiver::StillPath(char* out, const char* prefix, int mode, time_t t)
{
    LocalInfo li = LocalOf(t);
    const struct tm& l = li.local;
    // Mode 0 writes local date and time; any other mode writes the plain seconds of t, which do
    // not depend on the zone.
    int n = mode == 0 ? snprintf(out, REC_PATH_SIZE, "%s/%s_%04d%02d%02d_%02d%02d%02d.JPG", "/tmp", prefix,
                                 l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec)
                      : snprintf(out, REC_PATH_SIZE, "%s/%s_%ld.JPG", "/tmp", prefix, (long)t);
    return n > 0 && n < REC_PATH_SIZE ? 0 : -1;
}

// Returns 1 with the path, or 0 with an empty path, the reverse of the 0 and -1 of the helpers it
// calls. path must hold REC_PATH_SIZE bytes.
int CArchiver::MakeFileName(char* path, int profile, time_t t, int target)
{
    path[0] = '\0';
    SDConfigRecord c;
    m_pRecordBufThr->GetConfig(&c);
    int rc = -1;
    if (target == TARGET_CARD) {
        std::string day, name;
        if (CardDayAndName(t, profile, c.FileFormat, &day, &name) != 0) return 0;
        std::string work = day + "/.rec", link;
        const int made = CSDCard::MakeRecordFolders(day, &link);
        if (made == -2 && link != m_strLinkReported)
            SendLog(LOG_LVL_WARNING, ("[Rec] " + link + " is a symbolic link: no recording is written through it").c_str());
        // Remembers the link just reported, or forgets it once the folders can be made, so a link
        // that turns up again later is logged anew.
        m_strLinkReported = made == -2 ? link : std::string();
        if (made != 0) return 0;
        rc = snprintf(path, REC_PATH_SIZE, "%s/%s", work.c_str(), name.c_str()) < REC_PATH_SIZE ? 0 : -1;
    } else if (target == TARGET_CLIP) {
        char host[64] = "";
        snprintf(host, sizeof(host), "%s", ReadClipHost(m_pClipDB).c_str());
        // The host name becomes part of a path: a plain name, or none.
        if (host[0] && !CRecParse::IsPlainName(host, 63)) {
            SendLog(LOG_LVL_WARNING, "[Rec] DDNSHostname cannot name a clip file");
            return 0;
        }
        rc = ClipPath(path, host, profile, t, c.FileFormat);
    } else {
        std::string prefix;
        int mode = -1;
        if (m_pRecordBufThr->LoadFTPFileConfig(&prefix, &mode) != 0 || prefix.empty()) return 0;
        if (!CRecParse::IsPlainName(prefix.c_str(), 127)) {
            SendLog(LOG_LVL_WARNING, "[Rec] The still prefix cannot name a file");
            return 0;
        }
        rc = StillPath(path, prefix.c_str(), mode, t);
    }
    // A path that did not fit was still written in shortened form, so it is emptied before the
    // failure is returned.
    if (rc != 0) {
        path[0] = '\0';
        return 0;
    }
    return 1;
}
