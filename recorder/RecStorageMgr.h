#ifndef RECSTORAGEMGR_H
#define RECSTORAGEMGR_H

// Free space on the memory card. This build keeps no watch: the card is
// never reported full and no recording is ever deleted for space.
// Thread: created and destroyed by the main thread; the flags are read by
// the continuous writer thread.

#include <atomic>

class CArchiver;

class CRecStorageMgr {
public:
    CRecStorageMgr(CArchiver* archiver, int overWrite) : m_pArchiver(archiver), m_nOverWrite(overWrite), m_fEnabled(0) {}

    int Start() { return 1; }
    int Stop() { return 1; }
    int IsFull() const { return 0; }
    int IsOnlyWorkFolderLeft() const { return 0; }
    int IsDeleteListReady() const { return 0; }
    void DeleteOldestFiles() {}
    void SetEnabled(int flag) { m_fEnabled = flag; }
    void SetOverWrite(int value) { m_nOverWrite = value; }
    void ResetCapacity() {}

private:
    CArchiver* m_pArchiver;
    std::atomic<int> m_nOverWrite;
    std::atomic<int> m_fEnabled;
};

#endif
