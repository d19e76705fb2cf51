#ifndef QUENDACUSTOMSHM_H
#define QUENDACUSTOMSHM_H

#include "TKXLibrary.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

// One System V segment, attached read-write. Segments are never removed:
// they outlive the processes and are found again by key.
class CSharedMemory2 {
public:
    CSharedMemory2() : m_nShmId(-1), m_pAddr(nullptr) {}
    virtual ~CSharedMemory2();

    int GetShmId() const { return m_nShmId; }
    void* GetAddr() const { return m_pAddr; }

protected:
    // Creates (zero-filled) or attaches the segment of the key; its address or null.
    void* Attach(int key, int size);

    int m_nShmId;
    void* m_pAddr;

private:
    CSharedMemory2(const CSharedMemory2&) = delete;
    CSharedMemory2& operator=(const CSharedMemory2&) = delete;
};

// One named lock: a lock file on which whole-file open-file-description
// locks are taken. A lock belongs to the object that took it: it excludes
// every other object, in this process or another, but not the threads that
// share this object, and only this object's Unlock or destruction drops it.
class CIPC {
public:
    CIPC(int fd, pid_t pid) : m_nFd(fd), m_nPid(pid) {}
    virtual ~CIPC();

    int m_nFd;      // -1 when the lock file could not be opened
    pid_t m_nPid;   // the process that opened it

private:
    CIPC(const CIPC&) = delete;
    CIPC& operator=(const CIPC&) = delete;
};

// A shared segment with a table of named locks. The default object is the
// JPEG snapshot description (key 0x4000, lock "jpeg"); the status block is
// made with the constructor with arguments (key 0x4001, lock "vuzediIPC").
class CQuendaCustomShm : public CSharedMemory2 {
public:
    enum { SNAPSHOT_KEY = 0x4000, STATUS_KEY = 0x4001, SEGMENT_SIZE = 1024, SNAPSHOT_INFO_SIZE = 84 };

    CQuendaCustomShm();
    CQuendaCustomShm(const char* name, const char* path, int key, int size);
    ~CQuendaCustomShm() override;

    // Adds the named lock on the lock file and creates or attaches the segment.
    void Init(const char* name, const char* path, int key, int size);
    // Whole-file write lock, waiting while another object (of this process
    // or another) holds it. A name never added, or one without a lock file,
    // does nothing.
    void Lock(const char* name);
    void Unlock(const char* name);
    // As Lock, but fails at once while another object holds the lock:
    // 0, or -1 (also for an unknown name).
    int LockNoWait(const char* name);

    // Copies the 84-byte description to the segment; -1 without one.
    int SetSnapshotInfo(const void* info);
    // The JPEG length at byte 8 of the shared description; 0 without one.
    uint32_t GetSnapshotLen() const;

    void* GetSnapshotInfo() const { return m_pSnapshotInfo; }
    void* GetSegment() const { return m_pSegment; }

protected:
    CTKXMap<std::string, CIPC*> m_mLocks;
    void* m_pSnapshotInfo;
    void* m_pSegment;

private:
    CIPC* FindLock(const char* name);
};

#endif
