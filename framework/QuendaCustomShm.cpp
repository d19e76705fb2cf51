#include "QuendaCustomShm.h"
#include "SysPath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

CSharedMemory2::~CSharedMemory2()
{
    if (m_pAddr) shmdt(m_pAddr);
}

void* CSharedMemory2::Attach(int key, int size)
{
    int id = shmget((key_t)key, (size_t)size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = shmat(id, nullptr, 0);
    if (addr == (void*)-1) return nullptr;
    m_nShmId = id;
    m_pAddr = addr;
    return addr;
}

CIPC::~CIPC()
{
    if (m_nFd != -1) close(m_nFd);
}

CQuendaCustomShm::CQuendaCustomShm() : m_pSnapshotInfo(nullptr), m_pSegment(nullptr)
{
    Init("jpeg", "/usr/local/orvix/HSS", SNAPSHOT_KEY, SEGMENT_SIZE);
    m_pSnapshotInfo = m_pSegment;
}

CQuendaCustomShm::CQuendaCustomShm(const char* name, const char* path, int key, int size)
    : m_pSnapshotInfo(nullptr), m_pSegment(nullptr)
{
    Init(name, path, key, size);
}

CQuendaCustomShm::~CQuendaCustomShm()
{
    for (auto& entry : m_mLocks.m_map) delete entry.second;
    m_mLocks.m_map.clear();
}

void CQuendaCustomShm::Init(const char* name, const char* path, int key, int size)
{
    if (name && path) {
        // Segment and lock file belong to the camera's own user, as its
        // endpoints do: no other local user may read or lock them.
        int fd = open(CSysPath(path), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) fchmod(fd, 0600);
        CIPC* lock = new CIPC(fd, getpid());
        auto it = m_mLocks.m_map.find(name);
        if (it != m_mLocks.m_map.end()) delete it->second;
        m_mLocks.Update(name, lock);
    }
    m_pSegment = m_pAddr ? nullptr : Attach(key, size);
}

CIPC* CQuendaCustomShm::FindLock(const char* name)
{
    if (!name) return nullptr;
    auto it = m_mLocks.m_map.find(name);
    if (it == m_mLocks.m_map.end() || it->second->m_nFd == -1) return nullptr;
    return it->second;
}

namespace {

// An open-file-description lock: it belongs to this object's open of the
// file, so no other object's unlock or close, and no other descriptor of
// the file closed anywhere in the process, can drop it.
int WholeFileLock(CIPC* lock, short type, int cmd)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;   // required of these locks
    int rc;
    // An interrupted wait has not taken the lock: wait again.
    do {
        rc = fcntl(lock->m_nFd, cmd, &fl);
    } while (rc < 0 && errno == EINTR && cmd == F_OFD_SETLKW);
    return rc;
}

} // namespace

void CQuendaCustomShm::Lock(const char* name)
{
    CIPC* lock = FindLock(name);
    if (lock) WholeFileLock(lock, F_WRLCK, F_OFD_SETLKW);
}

void CQuendaCustomShm::Unlock(const char* name)
{
    CIPC* lock = FindLock(name);
    if (lock) WholeFileLock(lock, F_UNLCK, F_OFD_SETLK);
}

int CQuendaCustomShm::LockNoWait(const char* name)
{
    CIPC* lock = FindLock(name);
    return lock ? WholeFileLock(lock, F_WRLCK, F_OFD_SETLK) : -1;
}

int CQuendaCustomShm::SetSnapshotInfo(const void* info)
{
    if (!m_pSnapshotInfo || !info) return -1;
    memcpy(m_pSnapshotInfo, info, SNAPSHOT_INFO_SIZE);
    return 0;
}

uint32_t CQuendaCustomShm::GetSnapshotLen() const
{
    if (!m_pSnapshotInfo) return 0;
    uint32_t len;
    memcpy(&len, (const unsigned char*)m_pSnapshotInfo + 8, sizeof(len));
    return len;
}
