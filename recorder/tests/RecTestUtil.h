#ifndef RECTESTUTIL_H
#define RECTESTUTIL_H

// Helpers of the recording service's tests: a mapped stand-in codec window
// under a test root, frames placed in it, and entries made from notices.

#include "QuendaPhyMemMgmt.h"
#include "RecFrameEntry.h"
#include "RecParse.h"
#include "TestRoot.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Maps a fresh stand-in window under the test root; released at the end.
class CTestWindow {
public:
    CTestWindow()
    {
        CQuendaPhyMemMgmt::ReleaseInstance();
        CQuendaPhyMemMgmt::CreateStandInWindow();
        m_pWindow = CQuendaPhyMemMgmt::InitInstance();
    }
    ~CTestWindow() { CQuendaPhyMemMgmt::ReleaseInstance(); }
    CQuendaPhyMemMgmt* Get() const { return m_pWindow; }
    uint8_t* Base() const { return (uint8_t*)m_pWindow->GetBase(); }
    // Places bytes in the next free place of region 1; their window offset.
    uint32_t Place(const std::vector<uint8_t>& bytes)
    {
        uint32_t at = m_uNext;
        memcpy(Base() + at, bytes.data(), bytes.size());
        m_uNext += ((uint32_t)bytes.size() + 63) & ~63u;
        return at;
    }

private:
    CQuendaPhyMemMgmt* m_pWindow;
    uint32_t m_uNext = 0x100000;
};

#endif
