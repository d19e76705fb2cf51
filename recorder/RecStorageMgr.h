#ifndef RECSTORAGEMGR_H
#define RECSTORAGEMGR_H

// Free space on the memory card. Every 3 s while a card is mounted: with
// 200 MiB or less free, either the card recording stops and the event
// service hears of it once (OverWrite 0), or the recordings of the oldest
// day folder are listed for the continuous writer thread to delete until
// 5 % of the card is free again. Only recordings are ever deleted.
// Thread: created and destroyed by the main thread; its monitor thread
// writes the flags and builds the list; the continuous writer thread reads
// the flags and consumes the list under the list mutex.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/vfs.h>
#include <vector>

// What the storage manager asks of the recording service.
class CStorageOwner {
public:
    virtual ~CStorageOwner() = default;
    virtual int IsMounted() = 0;
    // Message 6004 to the event service: 0, or -1.
    virtual int SendStorageFull() = 0;
    virtual void StorageLog(int level, const char* text) = 0;
};

class CRecStorageMgr {
public:
    typedef int (*StatFsFn)(const char* path, struct statfs* st);
    enum : uint64_t { LOW_SPACE = 200ull << 20 };

    // statFs null: the system's, on the card's path.
    CRecStorageMgr(CStorageOwner* owner, int overWrite, StatFsFn statFs = nullptr);
    ~CRecStorageMgr();

    int Start();
    int Stop();
    int IsFull() const { return m_fFull; }
    int IsOnlyWorkFolderLeft() const { return m_fOnlyWorkFolder; }
    int IsDeleteListReady() const { return m_fListReady; }
    void SetEnabled(int flag) { m_fEnabled = flag; }
    void SetOverWrite(int value);
    void ResetCapacity() { m_fMeasured = 0; }
    void DeleteOldestFiles();

    // One check of the free space, as the monitor makes every 3 s.
    void Check();
    // Before a mount's repair, which writes indexes: with OverWrite, the
    // oldest recordings go until more than LOW_SPACE is free, as they would
    // go once the card is in use, or until none is left to go.
    void MakeRoom();
    // 1 when a day folder was found to work on, else 0.
    int BuildDeleteList();
    uint64_t Target() const { return m_uTarget; }
    // A day folder's name: exactly 8 digits. Its value, or -1.
    static long DayFolderValue(const char* name);
    // A recording's name: a digit first, 20 characters, ".DAT" or ".AVI" in it.
    static bool IsRecordingName(const char* name);

private:
    static void* MonitorLoopS(void* arg);
    void MonitorLoop();
    // The card's free bytes, its capacity measured first where it is not
    // yet: 0, or -1 when the card cannot be read.
    int FreeBytes(uint64_t* free);

    CStorageOwner* m_pOwner;
    StatFsFn m_pfnStatFs;
    pthread_t m_tMonitor;
    bool m_fThread;
    std::atomic<int> m_nOverWrite;
    std::atomic<int> m_fFull;
    std::atomic<int> m_fStop;
    std::atomic<int> m_fEnabled;
    int m_nTick;
    std::atomic<int> m_fMeasured;
    std::atomic<uint64_t> m_uCapacity;   // bytes
    std::atomic<uint64_t> m_uTarget; // bytes a deletion frees: 5 % of the card
    std::mutex m_listMutex;
    std::string m_strOldestDay;
    std::vector<std::string> m_vDeleteList;
    std::atomic<int> m_fListReady;
    std::atomic<int> m_fOnlyWorkFolder;
};

#endif
