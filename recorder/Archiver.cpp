/*
 * Runs the life of the SD card and of the threads that record to it: it starts and stops the
 * writers, mounts the card, has unfinished recordings repaired first, and carries out the mount,
 * unmount, format and delete commands. The message loop takes commands and makes the periodic
 * checks, while a writer thread completes mounts, since a repair takes long. Both take
 * m_cardStateMutex to mount, unmount or give up the card. The repair runs outside that mutex with
 * m_fRepairing set, and work that would disturb it is refused or put off. The mounted flag goes
 * down before recordings are stopped.
 */
#include "Archiver.h"

#include "AVIHeaderRecover.h"
#include "KeyValueQuery.h"
#include "RecParse.h"
#include "RecStorageMgr.h"
#include "SDCard.h"
#include "Sqlite3Wrap.h"
#include "SysPath.h"
#include "TKXLibrary.h"
#include "TimeZone.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

// When set, the periodic status is not sent, a read-only mount is not taken for a failure, and the
// unmount command suspends recording even with no card mounted.
int CArchiver::sm_fGPIO49SDLock = 0;
int CArchiver::sm_fNonBlinkingLED = 0;

namespace {

const char* const kOwnDBPath = CArchiver::DATABASE;

void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // nanosleep puts the time left back into ts, so a signal does not shorten the wait. For 2500
    // ms, ts starts as 2 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

// No thread is started and no database opened here; Initialize does both. The null pointers and
// cleared started flags let Shutdown and the destructor cope with an Initialize that stopped half
// way. With m_tLastTimerEvent at 0 the first timer event is due as soon as the schedule allows
// one.
CArchiver::CArchiver()
    : m_pRecordBufThr(nullptr), m_pStorageMgr(nullptr), m_pDB(nullptr), m_pLoopDB(nullptr), m_pClipDB(nullptr),
      m_busyReads(this, &m_delayQueue, ReadTableS, this, "[Rec]"), m_fClipHostBusy(false), m_fMounted(0), m_tFormat(),
      m_fFormatRunning(false), m_fFormatStarted(false), m_fSuspend(0), m_fCardRemoved(0), m_fRemovalOwed(false),
      m_nRemountAttempts(0), m_fCardFailure(0), m_fRestoreDone(0), m_fRepairing(false), m_nStatusCountdown(5),
      m_nCardState(CARD_FINE), m_tLastTimerEvent(0), m_nAudioEnable(0), m_nAlwaysFTP(0), m_fRtReported(false),
      m_fAviReported(false),      m_nBadFormatReported(-1), m_fNotFatReported(false)
{
    m_nPollTimeout = 200;
    memset(m_aRecording, 0, sizeof(m_aRecording));
    memset(m_aRecStart, 0, sizeof(m_aRecStart));
    memset(m_aNow, 0, sizeof(m_aNow));
    memset(m_aNowUtc, 0, sizeof(m_aNowUtc));
    for (int p = 0; p < REC_PROFILES; ++p) {
        m_aResetStat[p] = 0;
        m_aEndCard[p] = 0;
        m_aWaitIFrame[p] = 0;
    }
    for (int i = 0; i < 3; ++i) {
        m_aStop[i] = 0;
        m_aThreadStarted[i] = false;
    }
    for (int p = 0; p < REC_PROFILES; ++p) m_aEventFile[KIND_CLIP][p].SetUploadClip(1);
}

// Joins no writer or format thread itself. Those threads hold a pointer to this object, so
// Shutdown has to come first.
CArchiver::~CArchiver()
{
    delete m_pStorageMgr;
    delete m_pRecordBufThr;
    for (sqlite3* db : {m_pDB, m_pLoopDB, m_pClipDB})
        if (db) sqlite3_close(db);
}

// Called before the buffer thread and the writers start, so they find both flags already set.
// Without a database both stay 0.
void CArchiver::InitSpecFeatures()
{
    static const char* const kKeys[] = {"GPIO49SDLock", "NonBlinkingLED"};
    int values[2] = {0, 0};
    CKeyValueQuery q;
    if (!m_pDB || q.GetValues(m_pDB, kKeys, values, 2) != 0) SendLog(LOG_LVL_WARNING, "[Rec] DB access failed (SpecialFeature)");
    sm_fGPIO49SDLock = values[0];
    sm_fNonBlinkingLED = values[1];
}

// The callback m_busyReads was given in the constructor. It compares for equality, so it expects
// one table per call: two tables joined in one value would read only AlwaysFTP.
int CArchiver::ReadTableS(void* owner, int table)
{
    CArchiver* self = static_cast<CArchiver*>(owner);
    return table == TABLE_AUDIO ? self->ReadAudioEnable() : self->ReadAlwaysFTP();
}

// A busy database gives READ_BUSY, so that m_busyReads can try again, and another error gives -1;
// both leave the last value in place. Only the number 1 turns the feature on: a missing row, a
// null or a 2 gives 0.
int CArchiver::ReadAlwaysFTP()
{
    CSqlite3Wrap q;
    q.SetSQL("select value from SpecialFeature where key='AlwaysFTP'");
    if (!m_pLoopDB || q.GetTable(m_pLoopDB) != 0) {
        if (CSqlite3::Busy(m_pLoopDB)) return CBusyReads::READ_BUSY;
        SendLog(LOG_LVL_WARNING, "[Rec] DB access failed (SpecialFeature)");
        return -1;
    }
    m_nAlwaysFTP = q.Rows() > 0 && q.Cell(0, 0) && atoi(q.Cell(0, 0)) == 1 ? 1 : 0;
    return 0;
}

// Returns as ReadAlwaysFTP does. A missing row or a null sets m_nAudioEnable to -1, which keeps it
// apart from a stored 0; a failed read leaves the old value.
int CArchiver::ReadAudioEnable()
{
    CSqlite3Wrap q;
    q.SetSQL("select Enable from Audio where AudioID=0");
    if (!m_pLoopDB || q.GetTable(m_pLoopDB) != 0) {
        if (CSqlite3::Busy(m_pLoopDB)) return CBusyReads::READ_BUSY;
        SendLog(LOG_LVL_WARNING, "[Rec] DB access failed (Audio Table)");
        return -1;
    }
    m_nAudioEnable = q.Rows() > 0 && q.Cell(0, 0) ? atoi(q.Cell(0, 0)) : -1;
    return 0;
}

// Returns a reference to the member itself, which the next successful call overwrites. A busy or
// failing database leaves the last name in it. m_fClipHostBusy limits the log to one message when
// a busy spell begins and one when a read succeeds again.
const std::string& CArchiver::ReadClipHost(sqlite3* db)
{
    CSqlite3Wrap q;
    q.SetSQL("select DDNSHostname from Network");
    if (db && q.GetTable(db) == 0) {
        if (m_fClipHostBusy) SendLog(LOG_LVL_INFO, "[Rec] DDNS host name read after the database was busy");
        m_fClipHostBusy = false;
        m_strClipHost = q.Rows() > 0 && q.Cell(0, 0) ? q.Cell(0, 0) : "";
    } else if (CSqlite3::Busy(db)) {
        if (!m_fClipHostBusy) SendLog(LOG_LVL_WARNING, "[Rec] Database busy: clips are named with the DDNS host name last read");
        m_fClipHostBusy = true;
    } else {
        SendLog(LOG_LVL_WARNING, "[Rec] DB access failed (Network Table)");
    }
    return m_strClipHost;
}

int CArchiver::AudioConfigUpdateS(void* obj, MsgHeader* msg)
{
    (void)msg;
    // The message carries nothing that is used: it only prompts a new read of the table, now or,
    // if the database is busy, later.
    static_cast<CArchiver*>(obj)->m_busyReads.Read(TABLE_AUDIO);
    return 0;
}

int CArchiver::CreateWriter(pthread_t* tid, void* (*fn)(void*))
{
    pthread_attr_t attr;
    struct sched_param param;
    // One below the highest FIFO priority; on Linux, where the highest is 99, this gives 98.
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    int rc = -1;
    if (pthread_attr_init(&attr) == 0) {
        // Without PTHREAD_EXPLICIT_SCHED the new thread would inherit its creator's scheduling,
        // and the policy and priority set here would be ignored.
        if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
            pthread_attr_setschedpolicy(&attr, SCHED_FIFO) == 0 && pthread_attr_setschedparam(&attr, &param) == 0)
            rc = pthread_create(tid, &attr, fn, this);
        pthread_attr_destroy(&attr);
    }
    // Only a refusal by pthread_create leads to the second attempt. If the attributes could not be
    // prepared, rc is still -1, which is neither code, and the call fails.
    if (rc == EPERM || rc == EINVAL) {
        // Without the right to real-time scheduling the writers run as any thread.
        if (!m_fRtReported.exchange(true))
            SendLog(LOG_LVL_WARNING, "[Rec] Real-time scheduling refused: writing threads run with default scheduling.");
        rc = pthread_create(tid, nullptr, fn, this);
    }
    return rc == 0 ? 0 : -1;
}

// Each step relies on those before it: the endpoint for logging, the databases for the settings,
// the buffer thread for the configuration, the storage manager for the writers. A -1 undoes
// nothing; Shutdown tells from the pointers and started flags how far the start came.
int CArchiver::Initialize()
{
    // "Rec" first, so that a start-up failure reaches the log service; its
    // messages wait until the loop runs.
    if (OpenEndpoint() != 0) return -1;
    CSqlite3::OpenDB(kOwnDBPath, &m_pDB);
    // With BUSY_FAIL a read made while another process holds the database comes back as busy,
    // which the table reads turn into a later attempt and ReadClipHost into the old name.
    CSqlite3::OpenDB(kOwnDBPath, &m_pLoopDB, CSqlite3::BUSY_FAIL);
    CSqlite3::OpenDB(kOwnDBPath, &m_pClipDB, CSqlite3::BUSY_FAIL);
    m_pRecordBufThr = new CRecordBufThr();
    if (!m_pDB || !m_pLoopDB || !m_pClipDB || m_pRecordBufThr->Open() != 0) {
        SleepMs(1000);
        SendLogF(LOG_LVL_WARNING, "Open DB file(%s) Failed..", kOwnDBPath);
        return -1;
    }
    InitSpecFeatures();
    m_pRecordBufThr->SetOwner(this);
    if (m_pRecordBufThr->Initialize(EP_RECBUFFER, 1) != 0 || m_pRecordBufThr->StartThread(1) != 0) {
        SendLog(LOG_LVL_WARNING, "[Rec] Record buffer thread start failed.");
        return -1;
    }
    while (!m_pRecordBufThr->IsInitComplete()) SleepMs(10);

    m_nAudioEnable = 0;
    for (int k = 0; k < KINDS; ++k)
        for (int p = 0; p < REC_PROFILES; ++p) m_aEventFile[k][p].SaveEnd();
    // Read again from the loop while another process holds the database.
    m_busyReads.Read(TABLE_AUDIO | TABLE_ALWAYSFTP);
    ReadClipHost(m_pDB);

    // Asked for only after IsInitComplete, so the overwrite setting comes from a buffer thread
    // that has finished its own start.
    SDConfigRecord c;
    m_pRecordBufThr->GetConfig(&c);
    // Has to exist before the writers are created: the mount that one of them completes uses
    // m_pStorageMgr without a null check.
    m_pStorageMgr = new CRecStorageMgr(this, c.OverWrite);

    static const char* const kFailures[3] = {
        "[Rec] Scheduled Record file writing thread creation fail.",
        "[Rec] Event Record file writing thread creation fail.",
        "[Rec] JPEG Record file writing thread creation fail.",
    };
    // The same index selects the entry, its failure text, its stop flag and its started flag, so
    // the order must agree in all of them. Index 0 is the continuous writer, whose stop flag also
    // ends the retries of a format.
    void* (*const entries[3])(void*) = {ContinuousRecordThread, EventRecordThread, JPEGRecordThread};
    for (int i = 0; i < 3; ++i) {
        if (CreateWriter(&m_aThreads[i], entries[i]) != 0) {
            SendLog(LOG_LVL_WARNING, kFailures[i]);
            return -1;
        }
        // Set per thread, so that when the second creation fails Shutdown joins the first thread
        // and no other.
        m_aThreadStarted[i] = true;
    }
    m_pStorageMgr->Start();
    return 0;
}

int CArchiver::OpenEndpoint()
{
    // The handlers are registered before the endpoint opens, so that the first message to arrive
    // already finds its handler.
    RegMsgHandler(MSG_Command, SDCardCommandS);
    RegMsgHandler(MSG_AudioConfigChanged, AudioConfigUpdateS);
    int rc = InitMsgSvr(EP_RECORDER, 1);
    if (rc != 0) return rc;
    AddListener();
    return 0;
}

// Suspends mounting, then raises all three stop flags before the first join, so that the writers
// wind down side by side. Recordings are finished only after the joins, when no writer can still
// be adding to them, and before the storage manager stops. With finish false they are not stopped
// here.
void CArchiver::Shutdown(bool finish)
{
    m_fSuspend = 1;
    for (int i = 0; i < 3; ++i) m_aStop[i] = 1;
    for (int i = 0; i < 3; ++i)
        if (m_aThreadStarted[i]) {
            pthread_join(m_aThreads[i], nullptr);
            m_aThreadStarted[i] = false;
        }
    JoinFormatThread();
    if (finish)
        for (int k = 0; k < KINDS; ++k)
            for (int p = 0; p < REC_PROFILES; ++p) StopRecord(k, p);
    if (m_pStorageMgr) m_pStorageMgr->Stop();
    if (m_pRecordBufThr && m_pRecordBufThr->IsStarted()) {
        // The loop must be told to end before the join, which would otherwise wait for a thread
        // that keeps running.
        m_pRecordBufThr->ExitLoop();
        m_pRecordBufThr->JoinThread();
    }
}

// ---- periodic work ----

int CArchiver::ShouldSendTimerEvent(int alwaysFTP, char scheduleChar, int recordingType, time_t now, time_t last,
                                    int interval, int serverId)
{
    // The schedule counts only while alwaysFTP is off. Type 1 then passes in marked and unmarked
    // slots, type 2 in marked ones only, and other types in none.
    if (!alwaysFTP) {
        bool marked = scheduleChar == '1';
        if (!((marked && (recordingType == 1 || recordingType == 2)) || (!marked && recordingType == 1))) return 0;
    }
    // A clock set back before the last event starts the interval anew.
    if (now >= last && (int64_t)now < (int64_t)last + interval) return 0;
    // With last at 1000 and an interval of 60, a time of 1059 has already returned 0, while 1060
    // gets here, and so does 990 after the clock was set back. A negative server stops the event
    // even with alwaysFTP on.
    return serverId >= 0 ? 1 : 0;
}

// One pass of the message loop. Nothing here waits for a repair: the card checks only try the
// state mutex and leave their work to a later pass when it is taken.
int CArchiver::DoOwnTasks()
{
    m_delayQueue.HandleTasks();
    CardPresenceStep();
    unsigned pass = GetPassCount();
    if (pass % 5 == 0 && !sm_fGPIO49SDLock) SendSDStatus();
    if (pass % 25 == 0) CheckReadOnly();

    time_t now = time(nullptr);
    SDConfigRecord c;
    m_pRecordBufThr->GetConfig(&c);
    struct tm lt;
    {
        // localtime_r reads the time zone of the whole process, so the lock keeps a change of zone
        // from coming in between.
        std::lock_guard<std::mutex> lock(CTimeZone::Lock());
        localtime_r(&now, &lt);
    }
    // Half-hour slots run from 0 to 47, and each weekday has 48 of them, Sunday first. On a
    // Wednesday at 13:45 the slot is 825 / 30 = 27 and the table index 48 * 3 + 27 = 171. A table
    // too short for the index counts as unmarked.
    int slot = (lt.tm_hour * 60 + lt.tm_min) / 30;
    char mark = (int)strlen(c.TimeTable) > 48 * lt.tm_wday + slot ? c.TimeTable[48 * lt.tm_wday + slot] : '\0';
    if (ShouldSendTimerEvent(m_nAlwaysFTP, mark, c.RecordingType, now, m_tLastTimerEvent, c.FTPInterval,
                             c.FTPServerID)) {
        MsgEvent ev;
        memset(&ev, 0, sizeof(ev));
        memcpy(ev.hdr.sender, EP_RECORDER, 4);
        ev.hdr.id = MSG_TimerEvent;
        ev.time.tv_sec = (int32_t)now;
        ev.code = 128;
        // The time is noted only after a successful send, so a failed event is tried again at the
        // next pass and not an interval later.
        if (SendTo(EP_EVENT, &ev, sizeof(ev)) < 0) SendLog(LOG_LVL_WARNING, "Fail to raise Timer Event to Herald !!");
        else m_tLastTimerEvent = now;
    }
    return 0;
}

// ---- card ----

int CArchiver::IsMounted()
{
    std::lock_guard<std::mutex> lock(m_mountMutex);
    return m_fMounted;
}

// Changes the flag alone and mounts or unmounts nothing. Its mutex is separate from the card
// state, so it can be called with m_cardStateMutex held, as the unmount and format paths do.
void CArchiver::SetMounted(int flag)
{
    std::lock_guard<std::mutex> lock(m_mountMutex);
    m_fMounted = flag;
}

void CArchiver::StopCardRecordings()
{
    for (int p = 0; p < REC_PROFILES; ++p) StopRecord(KIND_CARD, p);
}

// IsCardPresent gives 0 for a card that is there. A removal passes through two flags:
// m_fRemovalOwed remembers it until the card state can be taken, and m_fCardRemoved then stands
// until a card is back, which keeps one removal from being handled at every pass.
void CArchiver::CardPresenceStep()
{
    if (CSDCard::IsCardPresent() != 0 && !m_fCardRemoved) m_fRemovalOwed = true;
    if (m_fRemovalOwed) {
        // The loop does not wait for a mount's repair: the removal is taken
        // at the first pass after it, even when the card is back by then (a
        // new one).
        std::unique_lock<std::mutex> lock(m_cardStateMutex, std::try_to_lock);
        // m_fRemovalOwed is still set on this return, so the removal is not lost if the card is
        // put back before the next pass.
        if (!lock.owns_lock() || m_fRepairing) return;
        m_fRemovalOwed = false;
        // No new file on the pulled card, then every file on it finished
        // where the card still takes it, and closed: the unmount finds none open.
        const int mounted = IsMounted();
        SetMounted(0);
        StopCardRecordings();
        // A card given up as read-only goes with it: its mount is undone
        // and the card put in next is taken as a new one.
        if (mounted || m_fCardFailure) {
            m_nCardState = CARD_REMOVED;
            if (mounted) SleepMs(1000);
            CSDCard::Unmount();
            // With the attempts, the failure and the repair mark cleared, the next card gets its
            // own three remounts and its own repair.
            m_nRemountAttempts = 0;
            m_fCardFailure = m_fRestoreDone = 0;
        }
        m_fCardRemoved = 1;
    }
    if (m_fCardRemoved && CSDCard::IsCardPresent() == 0) {
        // Putting a card in also ends the suspension left by an unmount or format command, so
        // recording resumes without a mount command.
        m_fSuspend = 0;
        m_fCardRemoved = 0;
    }
}

// Returns 0 when the card can be recorded to. It may run a whole repair before it returns, so it
// must not be called from the message loop.
int CArchiver::CheckMount()
{
    if (IsMounted()) return 0;
    if (m_fSuspend) {
        StopCardRecordings();
        return -1;
    }
    if (CSDCard::IsCardPresent() != 0) return -1;
    CompleteMount(1);
    // CompleteMount returns no result, and the flag tells whether the mount went through.
    if (!IsMounted()) return -1;
    m_nCardState = CARD_FINE;
    return 0;
}

// Makes sure a usable partition is mounted but leaves the mounted flag down; CompleteMount raises
// it after any repair. Called with m_cardStateMutex held. A partition already in the mount table
// is not mounted again.
int CArchiver::MountPartition()
{
    // A card given up as read-only waits for DoOwnTasks to find it writable.
    if (CSDCard::IsCardPresent() != 0 || m_fCardFailure) return -1;
    MountEntry e;
    if (CSDCard::FindPartition(&e) != 0) {
        if (sm_fGPIO49SDLock) printf("SD Card is able to be written.. Mount with Read/Write Mode\n");
        if (CSDCard::Mount() != 0) {
            perror(CSDCard::kMountPoint);
            return -1;
        }
        // Looked up again because the checks below need the new entry of the mount table, not just
        // the success of the call.
        if (CSDCard::FindPartition(&e) != 0) {
            SendLog(LOG_LVL_WARNING, "Mount() Failed !");
            return -1;
        }
    }
    // Only a FAT file system mounted at the mount point is used; nothing is
    // ever written into the bare mount point.
    if (!CSDCard::IsUsable(e)) {
        // Logged once, since the mount is tried again and again; the flag is cleared when a usable
        // file system is found.
        if (!m_fNotFatReported) SendLog(LOG_LVL_WARNING, "Mounted file system is not MSDOS_FS !");
        m_fNotFatReported = true;
        return -1;
    }
    m_fNotFatReported = false;
    return 0;
}

// Works in two locked sections with the repair between them. The first mounts and claims the
// repair, the second checks that the card is still there and raises the mounted flag. An unmount
// can slip in between when no repair runs, and the second look at the mount table catches that
// too.
void CArchiver::CompleteMount(int fresh)
{
    bool repair;
    {
        std::lock_guard<std::mutex> lock(m_cardStateMutex);
        if (MountPartition() != 0) return;
        repair = !m_fRestoreDone;
        // Marked as done before the repair starts, so a later completion of the same mount does
        // not repeat it. Paths that end the mount or the failure clear it.
        m_fRestoreDone = 1;
        m_fRepairing = repair;
    }
    int walked = 0;
    if (repair) {
        // The repair takes long: commands, status and the loop's checks go
        // on meanwhile. Those that need the card idle are refused while it
        // runs. A full card makes room first where old recordings may go,
        // so that the repair can write its indexes.
        SDConfigRecord c;
        m_pRecordBufThr->GetConfig(&c);
        m_pStorageMgr->SetOverWrite(c.OverWrite);
        m_pStorageMgr->MakeRoom();
        walked = RestoreMissingRecordFile(this);
    }
    std::lock_guard<std::mutex> lock(m_cardStateMutex);
    m_fRepairing = false;
    // A walk that met a read-only card gives it up, which sets m_fCardFailure, so the next line
    // returns with the card unmounted for the writers.
    if (walked != 0) CardCorrupted();
    if (m_fCardFailure) return;
    // Another program may have unmounted the card meanwhile, between two of
    // the repair's files. Its mount is completed only when it is still
    // there, so that nothing is written into the bare mount point;
    // otherwise the card is taken up again as a new mount, repaired again.
    MountEntry e;
    if (CSDCard::FindPartition(&e) != 0 || !CSDCard::IsUsable(e)) {
        m_fRestoreDone = 0;
        SendLog(LOG_LVL_WARNING, "[Rec] The card was unmounted during its repair: its mount is not completed");
        return;
    }
    // Raised only here for a new mount, after the repair, so that no new recording starts in a
    // folder still being repaired.
    SetMounted(1);
    ApplyStorageConfig();
    if (fresh) m_pStorageMgr->ResetCapacity();
}

void CArchiver::ApplyStorageConfig()
{
    SDConfigRecord c;
    m_pRecordBufThr->GetConfig(&c);
    if (!m_pStorageMgr) return;
    m_pStorageMgr->SetOverWrite(c.OverWrite);
    // Also turns the storage manager on again after CardCorrupted has turned it off.
    m_pStorageMgr->SetEnabled(1);
}

// Makes one attempt per call despite its name; CheckReadOnly calls it again at a later check.
// Failures one and two return with the card still in use, and the third reaches CardCorrupted. A
// success sets the count back to 0. The caller holds m_cardStateMutex.
void CArchiver::Remount3Times()
{
    printf("[%s]__Warning__ MMCSD mount status changed to Read-Only !!!\n", "Remount3Times");
    SendLog(LOG_LVL_WARNING, "MMCSD mount status changed to Read-Only !!, Check SDCard's file system corruption !!!");
    if (m_nRemountAttempts < 3) {
        if (CSDCard::Remount() == 0) {
            m_nRemountAttempts = 0;
            return;
        }
        ++m_nRemountAttempts;
        printf("Remount failed (%s) !!\n", CSDCard::kPartition);
        SendLog(LOG_LVL_WARNING, "MMCSD remounting failed !!");
        if (m_nRemountAttempts < 3) return;
    }
    CardCorrupted();
    SendLog(LOG_LVL_WARNING, "MMCSD stays read-only after 3 remounts: nothing is recorded to it until it is writable");
}

// Called with m_cardStateMutex held. The failure flag goes up first, so that MountPartition
// refuses the card, then the mounted flag comes down, so that no file is opened while the others
// are stopped. The partition stays mounted, which lets CheckReadOnly see it become writable.
void CArchiver::CardCorrupted()
{
    m_fCardFailure = 1;
    SetMounted(0);
    StopCardRecordings();
    if (m_pStorageMgr) m_pStorageMgr->SetEnabled(0);
    m_nCardState = CARD_READ_ONLY;
}

void CArchiver::CheckReadOnly()
{
    MountEntry e;
    if (CSDCard::FindPartition(&e) != 0) return;
    const bool readOnly = CSDCard::HasOption(e.options, "ro");
    // Skipped while a mount's repair runs: the next check, 25 passes on,
    // reads the mount table again.
    std::unique_lock<std::mutex> lock(m_cardStateMutex, std::try_to_lock);
    if (!lock.owns_lock() || m_fRepairing) return;
    if (readOnly) {
        if (!sm_fGPIO49SDLock && !m_fCardFailure) Remount3Times();
    } else if (m_fCardFailure && CSDCard::IsUsable(e)) {
        // Writable again (remounted, repaired): the next mount check takes it, repair first.
        m_fCardFailure = 0;
        // The repair that met the read-only card may have left recordings undone, so it has to run
        // again at the next mount.
        m_fRestoreDone = 0;
        m_nRemountAttempts = 0;
        m_nCardState = CARD_FINE;
        SendLog(LOG_LVL_WARNING, "MMCSD is writable again: recording to it resumes");
    }
}

int CArchiver::SendStorageFull()
{
    MsgEvent ev;
    memset(&ev, 0, sizeof(ev));
    memcpy(ev.hdr.sender, EP_RECORDER, 4);
    ev.hdr.id = MSG_StorageFull;
    struct timeval now;
    gettimeofday(&now, nullptr);
    ev.time.tv_sec = (int32_t)now.tv_sec;
    ev.time.tv_usec = (int32_t)now.tv_usec;
    ev.code = 16;
    return SendTo(EP_EVENT, &ev, sizeof(ev)) < 0 ? -1 : 0;
}

// Compares the paths as text, so another spelling of the same file counts as not open. m_recMutex
// keeps a recording from changing its path during the search.
int CArchiver::IsOpenRecording(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_recMutex);
    for (int k = 0; k < KINDS; ++k)
        for (int p = 0; p < REC_PROFILES; ++p)
            if (m_aRecording[k][p] && m_aEventFile[k][p].Path() == path) return 1;
    return 0;
}

int CArchiver::SendSDStatus()
{
    int flag = 0;
    const bool mounted = IsMounted();
    if (!mounted) {
        // While no card is mounted the countdown is put back to 5 each time, and a successful send
        // below leaves it at 4.
        m_nStatusCountdown = 5;
    } else {
        flag = SD_MOUNTED;
        if (!sm_fNonBlinkingLED) {
            for (int p = 0; p < REC_PROFILES; ++p)
                if (IsRecordingOpen(KIND_CARD, p) && !m_pRecordBufThr->IsCardQueueIdle(p)) {
                    flag |= SD_RECORDING;
                    break;
                }
        } else if (m_nStatusCountdown == 0) {
            // Starting from 4, the mounted statuses sent at 4, 3, 2 and 1 carry SD_MOUNTED, and
            // later ones carry 0 until the card goes and comes back. SD_ERROR can still be added
            // below.
            flag = 0;
        }
    }
    if (m_nCardState != CARD_FINE) flag |= SD_ERROR;
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    memcpy(m.sender, EP_RECORDER, 4);
    m.id = MSG_SDStatus;
    m.flag = (uint16_t)flag;
    if (SendTo(EP_EVENT, &m, sizeof(m)) < 0) return -1;
    if ((flag & SD_MOUNTED) || m_nStatusCountdown > 0) {
        // Reached only after a successful send, so a status that failed to go out does not use up
        // a step.
        if (m_nStatusCountdown > 0) --m_nStatusCountdown;
    }
    return 0;
}

// To be called with m_cardStateMutex held: a repair is claimed under the same mutex, so none can
// begin between this answer and the command's work.
int CArchiver::RefusedForRepair(const char* command)
{
    if (!m_fRepairing) return 0;
    SendLogF(LOG_LVL_WARNING, "[Rec] %s refused: the card's recordings are being repaired", command);
    return 1;
}

// The mount command mounts the partition; the continuous writer thread
// completes the mount at its next pass, repairing the card first where it
// must, so that the loop never waits for a repair. During one, the mount
// it completes is the one asked for.
int CArchiver::MountCard()
{
    // Ends a suspension even during a repair, so that the continuous writer's next check takes the
    // card up.
    m_fSuspend = 0;
    std::lock_guard<std::mutex> lock(m_cardStateMutex);
    if (!m_fRepairing) {
        // Lowering the flag makes that check go through CompleteMount, which would otherwise be
        // skipped for a card already marked as mounted.
        SetMounted(0);
        MountPartition();
    }
    MountEntry e;
    return CSDCard::FindPartition(&e) == 0 && CSDCard::IsUsable(e) ? 0 : -1;
}

// Under the card state from its first look at the mounted flag to its end,
// so that a mount cannot be completed between.
int CArchiver::UnmountCard()
{
    std::lock_guard<std::mutex> lock(m_cardStateMutex);
    if (RefusedForRepair("Unmount")) return -1;
    int old = IsMounted();
    if (old) {
        // Set before the flag goes down. Otherwise a writer could see an unmounted card, wait for
        // the state mutex in CompleteMount, and mount the card again right after this unmount.
        m_fSuspend = 1;
        SetMounted(0);
        StopCardRecordings();
        sync();
        SleepMs(1000);
    } else if (sm_fGPIO49SDLock) {
        m_fSuspend = 1;
    }
    if (CSDCard::Unmount() != 0) {
        perror(CSDCard::kMountPoint);
        MountEntry e;
        // The old flag comes back only if the partition is still mounted and usable, so that
        // nothing is recorded into the bare mount point.
        if (!sm_fGPIO49SDLock && CSDCard::FindPartition(&e) == 0 && CSDCard::IsUsable(e)) SetMounted(old);
        return -1;
    }
    m_nRemountAttempts = 0;
    m_fRestoreDone = m_fCardFailure = 0;
    return 0;
}

// Unmounts under the card state, then leaves the work to FormatThread: 0 means only that the
// thread was started. The suspension outlasts the format and ends with a mount command or when a
// card is put in again.
int CArchiver::FormatCard()
{
    std::lock_guard<std::mutex> lock(m_cardStateMutex);
    if (RefusedForRepair("Format")) return -1;
    m_fSuspend = 1;
    MountEntry e;
    if (CSDCard::FindPartition(&e) == 0) {
        int old = IsMounted();
        SetMounted(0);
        StopCardRecordings();
        SleepMs(2000);
        if (CSDCard::Unmount() != 0) {
            SendLog(LOG_LVL_WARNING, "[Format] Umount failed ! - Device or Resource is Busy");
            perror(CSDCard::kMountPoint);
            if (CSDCard::FindPartition(&e) == 0 && CSDCard::IsUsable(e)) SetMounted(old);
            return -1;
        }
        m_nRemountAttempts = 0;
        m_fCardFailure = m_fRestoreDone = 0;
        m_nCardState = CARD_FINE;
        SendLog(LOG_LVL_INFO, "[Format] Unmounted, now start FORMAT.");
    }
    // An earlier format thread is joined before m_tFormat is overwritten, since its handle would
    // be lost. If it is still at work, this waits for it.
    JoinFormatThread();
    // Set before the thread exists, so that it cannot overwrite the false a quick thread stores at
    // its end.
    m_fFormatRunning = true;
    if (pthread_create(&m_tFormat, nullptr, FormatThread, this) != 0) {
        m_fFormatRunning = false;
        return -1;
    }
    m_fFormatStarted = true;
    return 0;
}

// m_fFormatStarted means that a thread is there to be joined, even one that has ended;
// m_fFormatRunning is cleared by the thread itself.
void CArchiver::JoinFormatThread()
{
    if (!m_fFormatStarted) return;
    pthread_join(m_tFormat, nullptr);
    m_fFormatStarted = false;
}

// Partitions and formats the card, then sends the format reply: the main
// loop goes on meanwhile.
void* CArchiver::FormatThread(void* arg)
{
    CArchiver* self = static_cast<CArchiver*>(arg);
    int rc = -1;
    // Gives up after 30 tries or when the program stops.
    for (int i = 0; i < 30 && !self->m_aStop[0]; ++i) {
        if (CSDCard::Partition() == 0 && CSDCard::PartitionExists()) {
            rc = 0;
            break;
        }
        // Partitioning failed but a partition exists, so that one is formatted instead of trying
        // again.
        if (CSDCard::PartitionExists()) break;
    }
    // The result of making the file system replaces that of partitioning. Without a partition
    // after a failed loop, rc stays -1 and a failure is reported.
    if (CSDCard::PartitionExists()) rc = CSDCard::MakeFileSystem();
    if (rc == 0) self->SendLog(LOG_LVL_INFO, "MMCSD format done.");
    else self->SendLog(LOG_LVL_WARNING, "MMCSD format failed.");
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    memcpy(m.sender, EP_RECORDER, 4);
    m.id = MSG_SDFormatReply;
    m.flag = rc == 0 ? 0 : 1;
    printf("Notify MMCSD Format Completion to Portal....(state:%s)\n", rc == 0 ? "Success" : "Failure");
    if (self->SendTo(EP_WEB, &m, sizeof(m)) < 0) self->SendLog(LOG_LVL_WARNING, "Fail to send MSG_SDFormatReply to Portal.");
    self->m_fFormatRunning = false;
    return nullptr;
}

// Replies only when the format could not be started. Once FormatThread runs it sends the reply
// itself, so the web side gets one answer per command.
int CArchiver::FormatAndReply()
{
    int rc = CSDCard::IsCardPresent() == 0 ? FormatCard() : -1;
    if (rc == 0) return 0;
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    memcpy(m.sender, EP_RECORDER, 4);
    m.id = MSG_SDFormatReply;
    m.flag = 1;
    printf("Notify MMCSD Format Completion to Portal....(state:%s)\n", "Failure");
    if (SendTo(EP_WEB, &m, sizeof(m)) < 0) SendLog(LOG_LVL_WARNING, "Fail to send MSG_SDFormatReply to Portal.");
    return rc;
}

int CArchiver::DeleteRecording(const char* name)
{
    char path[REC_PATH_SIZE];
    if (CRecParse::MakeDeletePath(name, path, sizeof(path)) != 0) {
        SendLog(LOG_LVL_WARNING, "[Rec] Invalid file name to remove !");
        return -1;
    }
    // A link on the card leads off it: nothing is deleted through one.
    std::string link;
    if (CSDCard::FindLink(path, &link) != 0) {
        SendLogF(LOG_LVL_WARNING, "[Rec] %s is a symbolic link: nothing is deleted through it", link.c_str());
        return -1;
    }
    SendLogF(LOG_LVL_INFO, "[Rec] Delete File : %s", name);
    // A card recording whose file is to be deleted is finished first: its
    // destination in the day folder is what the name names.
    for (int p = 0; p < REC_PROFILES; ++p) {
        std::string dest;
        {
            // Held only while the path is read and compared; its scope closes before StopRecord is
            // called.
            std::lock_guard<std::mutex> lock(m_recMutex);
            if (!m_aRecording[KIND_CARD][p]) continue;
            const std::string& cur = m_aEventFile[KIND_CARD][p].Path();
            size_t slash = cur.rfind('/');
            size_t work = slash == std::string::npos ? std::string::npos : cur.rfind('/', slash - 1);
            if (work == std::string::npos) continue;
            // Drops the work folder from the path: /card/day/.rec/a.avi becomes /card/day/a.avi.
            // The recording is stopped if the name to delete is that path or its info file, as
            // deleting then finds the file at its final place.
            dest = cur.substr(0, work) + cur.substr(slash);
            std::string info = CEventFile::InfoPathOf(dest);
            if (dest != path && info != path) continue;
        }
        StopRecord(KIND_CARD, p);
    }
    CEventFile::RemoveRecording(path);
    return 0;
}

int CArchiver::CheckDownload()
{
    // The web server still holds files of the card open: look at its descriptors.
    long pid = CTKXSystem::FindPID("httpd");
    // Stays -1 when no httpd process is found, becomes 0 when it holds nothing on the card, and 1
    // when it does. The reply's flag is 1 for anything but 0.
    int open = -1;
    if (pid > 0) {
        open = 0;
        std::string mount = std::string(CSysPath(CSDCard::kMountPoint));
        std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        if (DIR* dir = opendir(fdDir.c_str())) {
            while (struct dirent* d = readdir(dir)) {
                if (d->d_name[0] == '.') continue;
                char target[PATH_MAX];
                std::string link = fdDir + "/" + d->d_name;
                ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
                if (n <= 0) continue;
                // readlink does not terminate the text it writes, and one byte was kept free for
                // this.
                target[n] = '\0';
                // The character after the mount path must be a slash or the end. With a mount
                // point of /mnt/sd, a file under /mnt/sdb begins with the same text but is not
                // counted.
                if (strncmp(target, mount.c_str(), mount.size()) == 0 &&
                    (target[mount.size()] == '/' || target[mount.size()] == '\0') && !strstr(target, "Package_"))
                    open = 1;
            }
            closedir(dir);
        }
    }
    MsgHeader m;
    memset(&m, 0, sizeof(m));
    memcpy(m.sender, EP_RECORDER, 4);
    m.id = MSG_ChekcSDFileDownload;
    m.flag = open != 0 ? 1 : 0;
    printf("Notify MSG_ChekcSDFileDownload to Portal....(state:%s)\n", m.flag ? "NO MORE DOWNLOAD" : "OK");
    if (SendTo(EP_WEB, &m, sizeof(m)) < 0) SendLog(LOG_LVL_WARNING, "Fail to send MSG_ChekcSDFileDownload to Portal.");
    return open;
}

int CArchiver::SDCardCommandS(void* obj, MsgHeader* msg)
{
    CArchiver* self = static_cast<CArchiver*>(obj);
    self->SDCardCommand(msg, self->GetMsgLen());
    return 0;
}

// Returns 0 whatever becomes of the command; failures go to the log or into a reply. Each length
// is checked before the message is read as a longer type.
int CArchiver::SDCardCommand(MsgHeader* msg, int len)
{
    if (msg->flag == CMD_SDCard) {
        if (len < (int)sizeof(MsgInt)) return 0;
        int cmd = reinterpret_cast<MsgInt*>(msg)->value;
        if (cmd == 1) {
            SendLog(LOG_LVL_INFO, "CMD : Format MMCSD card");
            FormatAndReply();
        } else if (cmd == 2) {
            SendLog(LOG_LVL_INFO, "CMD : Mount SDcard");
            if (MountCard() < 0) SendLog(LOG_LVL_WARNING, "Mounting MMCSD Failed !");
            else m_nCardState = CARD_FINE;
        } else if (cmd == 3) {
            SendLog(LOG_LVL_INFO, "CMD : UnMount SDcard");
            if (UnmountCard() < 0) SendLog(LOG_LVL_WARNING, "Unmount MMCSD Failed !");
            else m_nCardState = CARD_FINE;
        } else {
            // Reached for any value other than 1, 2 and 3.
            CheckDownload();
        }
    } else if (msg->flag == CMD_SDDeleteFile) {
        if (len < 13) {
            SendLog(LOG_LVL_WARNING, "[Rec] Invalid file name to remove !");
            return 0;
        }
        DeleteRecording(MsgStrText(reinterpret_cast<MsgStr*>(msg)));
    } else if (msg->flag == CMD_ReloadAlwaysFTP) {
        m_busyReads.Read(TABLE_ALWAYSFTP);
    }
    return 0;
}
