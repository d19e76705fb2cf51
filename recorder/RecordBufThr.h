#ifndef RECORDBUFTHR_H
#define RECORDBUFTHR_H

// The recording service's message thread "Rth": frame notices into the
// pre-event ring and the record queues, record windows from the event
// service, clip and still requests and their replies, the card settings
// (SDConfig), the weekly time table and the per-profile record flags.
// Thread: its own message loop ("Rth"). The writer threads call the
// reasons, idle, reply and configuration operations; each of those takes
// the mutex of what it reads (window, flags, still, clip reply, config).
// The loop never waits for the database: a table that another process
// holds keeps its last copy and is read again at a later pass.

#include "BasicMsgThr.h"
#include "BusyReads.h"
#include "DelayQueue.h"
#include "RecDataStream.h"
#include "RecFrameEntry.h"
#include "RecMessages.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

class CQuendaCustomShm;
class CQuendaPhyMemMgmt;

// The first row of SDConfig, by column position.
struct SDConfigRecord {
    int32_t VideoEncoderID;
    int32_t RecordingType;            // 1 continuous, 2 by time table, else events only
    char TimeTable[340];              // 7 x 48 characters, '1' = record in that half hour
    int32_t NetworkFailureRecording;
    char RecordingServerAddress[48];
    int32_t OverWrite;
    int32_t FileFormat;               // non-zero AVI, 0 data files
    int32_t SDRecording;              // non-zero: the base recording goes to the card
    int32_t FTPServerID;              // < 0: no timer events
    int32_t FTPInterval;              // seconds between timer events
};

// What the record buffer thread needs of the process that owns it. Called
// on the thread that takes the frame notices: none of these waits for a
// file, the card or the database.
class CRecordOwner {
public:
    virtual ~CRecordOwner() {}
    virtual int IsMounted() = 0;
    // The card recording of the profile ends at its writer's next step.
    virtual void EndCardRecording(int profile) = 0;
    // Called with the window mutex held: the writer resets the profile's
    // card recording before it writes again.
    virtual void ResetRecordingAfterWindow(int profile) = 0;
    virtual void ApplyStorageConfig() = 0;
    virtual void ResetLastTimerEvent() = 0;
};

struct RecordWindow {
    int kind;          // one reason bit: 2, 4, 8 or 16
    int64_t start;     // monotonic seconds
    int64_t end;
    bool operator<(const RecordWindow& o) const { return kind < o.kind; }
};

class CRecordBufThr : public CBasicMsgThr {
public:
    enum { GROUP_CARD = 0, GROUP_CLIP = 1, GROUPS = 2 };
    enum { MANUAL_EARLIEST = 10 };
    enum { RING_MAX_ENTRIES = 8192 };
    enum { FLAG_SDCONFIG = 0x1, FLAG_EVENT = 0x2 };

    CRecordBufThr();
    ~CRecordBufThr() override;

    // Opens the own database handle and reads the settings: 0, or -1 when
    // the database cannot be opened.
    int Open();
    void SetOwner(CRecordOwner* owner) { m_pOwner = owner; }
    int Initialize(const char* id, int mode) override;
    int DoInitTask() override;
    int DoOwnTasks() override;
    int StopThread() override { return -1; }
    int IsInitComplete() const { return m_fInitComplete.load(); }

    // ---- handlers ----
    static int ConfigUpdateS(void* obj, MsgHeader* msg);
    static int EventRecordRequestS(void* obj, MsgHeader* msg);
    static int Reserved2002S(void* obj, MsgHeader* msg);
    static int FrameArrivedS(void* obj, MsgHeader* msg);
    static int JPEGFrameArrivedS(void* obj, MsgHeader* msg);
    static int FTPFileRequestS(void* obj, MsgHeader* msg);
    static int JPEGFileRequestS(void* obj, MsgHeader* msg);
    static int HandleGBTCommandS(void* obj, MsgHeader* msg);

    int ConfigUpdate(MsgHeader* msg, int len);
    int EventRecordRequest(MsgHeader* msg, int len);
    int FrameArrived(const void* bytes, int len);
    int JPEGFrameArrived(const void* bytes, int len);
    int FTPFileRequest(MsgHeader* msg, int len);
    int JPEGFileRequest(MsgHeader* msg, int len);
    int HandleGBTCommand(MsgHeader* msg, int len);

    // ---- settings ----
    enum { READ_BUSY = CBusyReads::READ_BUSY };
    // 0, -1 (logged; the copy stays), or READ_BUSY: another process holds
    // the database (the copy stays; nothing logged).
    int LoadSDCardTable();
    int LoadRecordProfiles();
    // Reads the tables marked in tables now, or at a later pass while the
    // database is busy; a section's change handling follows its read.
    enum { TABLE_PROFILES = 0x1, TABLE_SDCONFIG = 0x2 };
    void ReadTables(int tables) { m_busyReads.Read(tables); }
    int PendingTables() const { return m_busyReads.Pending(); }
    int LoadFTPFileConfig(std::string* prefix, int* mode);
    void GetConfig(SDConfigRecord* out);
    int IsScheduledNow(time_t t);
    uint8_t GetRecordFlags(int profile);
    int SetTimeZone(const char* name);

    // 1 while frames of the profile go to its card file: its base
    // recording (with SDRecording) or an open card window.
    int IsCardRecordingOn(int profile);

    // ---- windows, reasons and queues ----
    int ScanWindows(int profile, int group, int64_t now, int* reasons, int64_t* earliest);
    int GetRecordReasons(int group, int profile);
    int AddWindow(int group, int profile, int kind, int64_t start, int64_t end);
    int WindowCount(int group, int profile);
    void ClearWindows(int group, int profile);
    int FeedCardQueue(int profile, RecFrameEntry& e);
    int FeedClipQueue(int profile, RecFrameEntry& e);
    void CopyPreEvent(int group, int64_t start, int profile, int reasons);
    int IsCardQueueIdle(int profile);
    int IsClipQueueIdle(int profile);
    CRecDataStream* Stream(int profile) { return profile >= 0 && profile < REC_PROFILES ? m_apStreams[profile] : nullptr; }
    unsigned NoticesDropped() const { return m_uNoticesDropped.load(); }

    // ---- replies (writer threads) ----
    void SetFTPFileName(int profile, const char* path);
    int SendFTPFileReply(int profile);
    int SendJPEGFileReply(const char* path);

private:
    void SetBaseReason(int profile, int bit, bool on);
    static int BaseReasonOf(int recordingType);
    int64_t MonoSecond() const;
    // The SDConfig section's handling after its read: storage settings, the
    // reset of a changed base recording, the notice to the event service.
    void ApplySDConfigChange(const SDConfigRecord& prev);
    // One table of ReadTables, with its change handling.
    static int ReadTableS(void* owner, int table);

    CRecordOwner* m_pOwner;
    sqlite3* m_pOwnDB;                        // the writer threads' reads: they may wait
    sqlite3* m_pLoopDB;                       // this loop's reads: busy fails at once
    CQuendaPhyMemMgmt* m_pWindow;
    CQuendaCustomShm* m_pJpegShm;
    CQuendaCustomShm* m_pStatusShm;
    CDelayQueue m_delayQueue;
    CRecDataStream* m_apStreams[REC_PROFILES];
    std::atomic<int> m_fInitComplete;
    std::atomic<unsigned> m_uNoticesDropped;
    unsigned m_uFaultsLogged;                 // faults already logged, one bit each
    CBusyReads m_busyReads;                   // this loop only
    bool m_fSDConfigChanged;                  // a 1/7000 waits for its read

    std::mutex m_configMutex;                 // the two records and the time table
    SDConfigRecord m_stCurConfig;
    SDConfigRecord m_stPrevConfig;
    char m_aWeeklySchedule[7][49];
    std::atomic<int> m_aBaseReasons[REC_PROFILES];

    std::mutex m_windowMutex;                 // window sets and the ring
    std::multiset<RecordWindow> m_aWindows[GROUPS][REC_PROFILES];
    std::deque<RecFrameEntry> m_dRing;
    int64_t m_aJpegSecond[2][REC_PROFILES];   // [0] queues, [1] ring: last Motion JPEG second admitted

    std::mutex m_flagsMutex;
    uint8_t m_aRecordFlags[REC_PROFILES];

    std::mutex m_stillMutex;                  // the still request and its reply
    int m_fStillRequested;
    MsgFileReply m_stStillReply;

    std::mutex m_clipReplyMutex;              // one prepared clip reply per profile
    MsgFileReply m_aClipReply[REC_PROFILES];

    char m_szTimeZone[64];
};

#endif
