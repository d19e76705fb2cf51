#ifndef ARCHIVER_H
#define ARCHIVER_H

// The recording service's process object: the endpoint "Rec" (card
// commands), the record buffer thread "Rth", the eight recordings (card and
// clip for each profile), the three writer threads that empty the record
// queues into files, the storage manager and the memory-card state.
// Thread: the main thread owns it and runs "Rec" and DoOwnTasks. The
// writer threads use the recordings under the recording mutex, the mounted
// flag under the mount mutex, the card failure and restore flags under the
// card-state mutex; flags read across threads are atomics.

#include "BasicMsgSvr.h"
#include "BusyReads.h"
#include "DelayQueue.h"
#include "EventFile.h"
#include "RecStorageMgr.h"
#include "ProcessSpec.h"
#include "RecordBufThr.h"
#include "WritingStat.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <string>

class CArchiver : public CBasicMsgSvr, public CProcessSpec, public CRecordOwner, public CStorageOwner {
public:
    enum { KIND_CARD = 0, KIND_CLIP = 1, KINDS = 2 };
    enum { TARGET_CARD = 0, TARGET_CLIP = 1, TARGET_STILL = 2 };
    enum { CARD_FINE = 0, CARD_REMOVED = 1, CARD_READ_ONLY = 2 };
    enum { SD_MOUNTED = 0x1, SD_RECORDING = 0x2, SD_ERROR = 0x4 };
    enum { FRAGMENT_LIMIT = 1073741824, CLIP_LIMIT = 20971520 };
    // The configuration database this service reads.
    static constexpr const char* DATABASE = "/usr/local/orvix/vuzedi.db";

    CArchiver();
    ~CArchiver() override;

    // Start-up after construction: "Rec" bound with its handlers, the record
    // buffer thread, the settings, the writer threads. 0, or -1 after the
    // failure was handed to the log.
    int Initialize();
    // The ordered end: writers stopped and joined, recordings finished when
    // finish is set (SIGTERM) or left in ".rec" (message 7), the record
    // buffer thread stopped and joined.
    void Shutdown(bool finish);

    int DoOwnTasks() override;
    void InitSpecFeatures() override;

    // ---- recording ----
    int StartRecord(const RecFrameEntry& f, int reasons, time_t t, int kind);
    void StopRecord(int kind, int profile);
    void EndCardRecording(int profile) override;
    int RecordFrame(const RecFrameEntry& e, int reasons, int profile, int kind);
    int IsFragmentTime(int profile);
    int MakeFileName(char* path, int profile, time_t t, int target);
    int SaveJPEGFile(const uint8_t* data, int length, time_t t);
    void ResetRecordingAfterWindow(int profile) override;
    // One entry of the profile's queue into its file; the frames gathered
    // are written once no entry waits behind it.
    int ContinuousRecordStep(int profile);
    int EventRecordStep(int profile);
    int WriteJPEGFrame(int profile);
    int IsRecordingOpen(int kind, int profile);

    // The program is stopping: a mount's repair ends before its next file.
    bool IsStopping() const { return m_aStop[0] != 0; }

    // Pure parts of the above, for tables.
    static int IsFragmentTimeS(const struct tm& nowUtc, const struct tm& startUtc);
    // The 20-character name of a card file: UTC time, the zone's offset, 'D'
    // or 'N' for daylight saving time, the profile, the extension.
    static int FormatCardName(char* out, size_t size, const struct tm& utc, long eastOffset, int dst, int profile,
                              int fileFormat);
    // Paths of t in the process's zone: the card file's day folder and name,
    // a clip and a still under "/tmp". 0, or -1 when the name does not fit.
    static int CardDayAndName(time_t t, int profile, int fileFormat, std::string* day, std::string* name);
    static int ClipPath(char* out, const char* host, int profile, time_t t, int fileFormat);
    static int StillPath(char* out, const char* prefix, int mode, time_t t);
    static int ShouldSendTimerEvent(int alwaysFTP, char scheduleChar, int recordingType, time_t now, time_t last,
                                    int interval, int serverId);

    // ---- card ----
    int IsMounted() override;
    int SendStorageFull() override;
    void StorageLog(int level, const char* text) override { SendLog(level, text); }
    // 1 when a recording has path open.
    int IsOpenRecording(const std::string& path);
    void SetMounted(int flag);
    // The continuous writer thread's mount check: mounts a present card and
    // completes its mount, repairing it first once per mount. 0 usable.
    int CheckMount();
    // The mount's repair (once per mount) with the card state free, so that
    // no command waits for it, then, under the card state, the mount
    // completed unless the card failed or was unmounted meanwhile. The
    // continuous writer thread's only.
    void CompleteMount(int fresh);
    void ApplyStorageConfig() override;
    void ResetLastTimerEvent() override { m_tLastTimerEvent = 0; }
    int MountCard();
    int UnmountCard();
    int FormatCard();
    int FormatAndReply();
    void Remount3Times();
    int SendSDStatus();
    // Every pass: a pulled card's files are closed and its mount undone, at
    // the first pass that finds no mount's repair running.
    void CardPresenceStep();
    int DeleteRecording(const char* name);
    int CheckDownload();
    // The card proved read-only (the restore walk, or three failed
    // remounts; under the card-state mutex): its recordings end and none
    // starts until DoOwnTasks finds it writable again.
    void CardCorrupted();

    // ---- handlers ----
    static int SDCardCommandS(void* obj, MsgHeader* msg);
    static int AudioConfigUpdateS(void* obj, MsgHeader* msg);
    int SDCardCommand(MsgHeader* msg, int len);

    static int sm_fGPIO49SDLock;
    static int sm_fNonBlinkingLED;

private:
    static void* ContinuousRecordThread(void* arg);
    static void* EventRecordThread(void* arg);
    static void* JPEGRecordThread(void* arg);
    static void* FormatThread(void* arg);
    int CreateWriter(pthread_t* tid, void* (*fn)(void*));
    // The card step's work on the entry taken (null: none was there).
    int CardEntryStep(int profile, int reasons, const RecFrameEntry* e);
    // Starts the card recording at a key frame where needed and writes the entry.
    void WriteCardEntry(int profile, int reasons, const RecFrameEntry& e);
    int ClipEntryStep(int profile, int reasons, const RecFrameEntry& e);
    // Writes what the recording gathered; a failed write ends it.
    void FlushRecording(int kind, int profile);
    void RecordingFailed(int kind, int profile);
    int OpenEndpoint();
    void StepTime(int kind, time_t now);
    // The settings this loop reads, each a table of m_busyReads: 0, -1
    // (logged; the copy stays) or CBusyReads::READ_BUSY.
    enum { TABLE_AUDIO = 0x1, TABLE_ALWAYSFTP = 0x2 };
    static int ReadTableS(void* owner, int table);
    int ReadAudioEnable();
    int ReadAlwaysFTP();
    // The DDNS host name that names a clip, read at each clip from db; a
    // read that fails keeps the name last read (the clip thread's only).
    const std::string& ReadClipHost(sqlite3* db);
    // Finishes every card recording (as far as the card still takes it) and
    // closes its files: nothing of the card stays open for its unmount.
    void StopCardRecordings();
    // Every 25th pass: remounts a card that turned read-only, or takes a
    // given-up card back once it is writable; skipped while a mount's repair
    // holds the card state.
    void CheckReadOnly();
    void JoinFormatThread();
    // Under the card state: mounts a present card's partition where it is
    // not mounted yet. 0 when it is mounted at the mount point as FAT.
    int MountPartition();
    // Under the card state, for a command that needs the card idle: 1 (and
    // the refusal logged) while a mount's repair runs.
    int RefusedForRepair(const char* command);

    CRecordBufThr* m_pRecordBufThr;
    CRecStorageMgr* m_pStorageMgr;
    sqlite3* m_pDB;                               // start-up reads: they may wait
    sqlite3* m_pLoopDB;                           // "Rec" reads: busy fails at once
    sqlite3* m_pClipDB;                           // the clip thread's reads: busy fails at once
    CDelayQueue m_delayQueue;                     // "Rec"'s timed work
    CBusyReads m_busyReads;
    std::string m_strClipHost;
    bool m_fClipHostBusy;

    std::mutex m_mountMutex;
    int m_fMounted;
    std::mutex m_recMutex;                        // open, write and close of the recordings
    int m_aRecording[KINDS][REC_PROFILES];
    CEventFile m_aEventFile[KINDS][REC_PROFILES];
    struct tm m_aRecStart[KINDS][REC_PROFILES];   // UTC
    std::string m_strLastFile;
    std::string m_strLinkReported;                // a link met on the card's folders, logged once (continuous thread)
    CWritingStat m_aWritingStat[KINDS][REC_PROFILES];   // the writer thread of its kind only
    std::atomic<int> m_aResetStat[REC_PROFILES];        // a window expired: the writer resets the card recording
    std::atomic<int> m_aEndCard[REC_PROFILES];          // the writer ends the card recording
    std::atomic<int> m_aWaitIFrame[REC_PROFILES];
    // Time of each writer's step (the card step by the continuous thread, the clip step by the clip thread).
    time_t m_aNow[KINDS];
    struct tm m_aNowUtc[KINDS];

    pthread_t m_aThreads[3];
    bool m_aThreadStarted[3];
    pthread_t m_tFormat;
    std::atomic<bool> m_fFormatRunning;
    bool m_fFormatStarted;
    std::atomic<int> m_fSuspend;
    std::atomic<int> m_aStop[3];
    std::atomic<int> m_fCardRemoved;
    bool m_fRemovalOwed;                          // the card was found absent, its removal not yet taken (main thread)
    int m_nRemountAttempts;
    // Held only for short steps, never for a mount's repair: commands, the
    // mount check and the repair meet through it. Never taken under the
    // recording mutex.
    std::mutex m_cardStateMutex;
    int m_fCardFailure;
    int m_fRestoreDone;
    bool m_fRepairing;                            // a mount's repair runs (card state)
    int m_nStatusCountdown;
    std::atomic<int> m_nCardState;
    std::atomic<time_t> m_tLastTimerEvent;
    std::atomic<int> m_nAudioEnable;
    std::atomic<int> m_nAlwaysFTP;
    std::atomic<bool> m_fRtReported;
    std::atomic<bool> m_fAviReported;
    std::atomic<int> m_nBadFormatReported;        // FileFormat value last said to be no file format; -1 none
    bool m_fNotFatReported;
};

#endif
