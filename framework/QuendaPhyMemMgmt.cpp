/*
 * Maps the codec window device into the process and turns window offsets into addresses.
 * InitInstance builds the one shared object, whose constructor maps the window. Unmap and
 * ReleaseInstance end the life of every address GetUsrPtr gave out. Where a file stands in for the
 * device, CreateStandInWindow has to come before the mapping.
 */
#include "QuendaPhyMemMgmt.h"
#include "SysPath.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char kWindowDevice[] = "/dev/arm9_map_public";
}

CQuendaPhyMemMgmt* CQuendaPhyMemMgmt::sm_pSelf = nullptr;

const CQuendaPhyMemMgmt::ShmPos CQuendaPhyMemMgmt::sm_stShmPos[REGIONS] = {
    {0x0, 0x22B000},       {0x22B000, 0x2151000}, {0x237C000, 0x10D5000}, {0x3451000, 0x10D5000},
    {0x4526000, 0x3F6000}, {0x491C000, 0},        {0x491C000, 0},         {0x4A1B000, 0xFF000},
};

CQuendaPhyMemMgmt* CQuendaPhyMemMgmt::InitInstance()
{
    // The object is returned even when mapping failed: GetBase is then null, and MapPhyAddr can be
    // called again.
    if (!sm_pSelf) sm_pSelf = new CQuendaPhyMemMgmt();
    return sm_pSelf;
}

void CQuendaPhyMemMgmt::ReleaseInstance()
{
    delete sm_pSelf;
    sm_pSelf = nullptr;
}

CQuendaPhyMemMgmt::CQuendaPhyMemMgmt() : m_pBase(nullptr), m_uSize(WINDOW_SIZE)
{
    MapPhyAddr();
}

CQuendaPhyMemMgmt::~CQuendaPhyMemMgmt()
{
    Unmap();
}

int CQuendaPhyMemMgmt::MapPhyAddr()
{
    if (m_uSize == 0) return -1;
    if (m_pBase) return 0;
    int fd = open(CSysPath(kWindowDevice), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    void* p = mmap(nullptr, m_uSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives its descriptor.
    close(fd);
    if (p == MAP_FAILED) return -1;
    m_pBase = p;
    return 0;
}

int CQuendaPhyMemMgmt::Unmap()
{
    if (m_pBase && m_pBase != MAP_FAILED) {
        munmap(m_pBase, m_uSize);
        // No address into the released window may be handed out afterwards.
        m_pBase = nullptr;
    }
    return 0;
}

void* CQuendaPhyMemMgmt::GetUsrPtr(int region, uint32_t offset, uint32_t size) const
{
    if (!m_pBase || region < 0 || region >= (int)REGIONS) return nullptr;
    // Summed in 64 bits: in 32, offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 and pass.
    if ((uint64_t)offset + size > m_uSize) return nullptr;
    return (unsigned char*)m_pBase + offset;
}

int CQuendaPhyMemMgmt::CreateStandInWindow()
{
    if (!CSysPath::Root()) return -1;
    mkdir(CSysPath("/dev"), 0755);
    int fd = open(CSysPath(kWindowDevice), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // Touching mapped pages beyond a file's end raises SIGBUS, so the file gets the full window
    // size.
    int rc = ftruncate(fd, WINDOW_SIZE);
    close(fd);
    return rc == 0 ? 0 : -1;
}
