#ifndef QUENDAPHYMEMMGMT_H
#define QUENDAPHYMEMMGMT_H

#include <cstdint>

// The codec memory window: "/dev/arm9_map_public" mapped shared once per
// process. Frame notices name a region, an absolute offset and a length;
// GetUsrPtr turns them into an address only when the range lies inside the
// window, so a notice that points outside it is refused, never read.
class CQuendaPhyMemMgmt {
public:
    enum : uint32_t { WINDOW_SIZE = 0x5A00000, REGIONS = 8 };

    struct ShmPos {
        uint32_t offset;
        uint32_t size;
    };
    // The platform's region table; no operation consults it.
    static const ShmPos sm_stShmPos[REGIONS];

    static CQuendaPhyMemMgmt* InitInstance();
    static void ReleaseInstance();

    int MapPhyAddr();
    int Unmap();
    // base + offset, or null when not mapped, the region is outside 0..7 or
    // [offset, offset + size) does not lie inside the window.
    void* GetUsrPtr(int region, uint32_t offset, uint32_t size) const;

    void* GetBase() const { return m_pBase; }
    uint32_t GetSize() const { return m_uSize; }

    // The stand-in window of the simulated camera: under ORVIX_ROOT, creates
    // the device as a sparse file of the window's size. -1 on the camera,
    // where the platform provides the device.
    static int CreateStandInWindow();

    static CQuendaPhyMemMgmt* sm_pSelf;

private:
    CQuendaPhyMemMgmt();
    virtual ~CQuendaPhyMemMgmt();
    CQuendaPhyMemMgmt(const CQuendaPhyMemMgmt&) = delete;
    CQuendaPhyMemMgmt& operator=(const CQuendaPhyMemMgmt&) = delete;

    void* m_pBase;
    uint32_t m_uSize;
};

#endif
