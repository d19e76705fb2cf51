#ifndef RECTESTUTIL_H
#define RECTESTUTIL_H

// Helpers of the recording service's tests: a mapped stand-in codec window
// under a test root, frames placed in it, and entries made from notices.

#include "QuendaPhyMemMgmt.h"
#include "RecFrameEntry.h"
#include "RecParse.h"
#include "TestDatabase.h"
#include "TestRoot.h"

#include <string>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <unistd.h>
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

// A record, clip or still request of the event service for an event now.
inline MsgRecordRequest MakeRequest(int id, int profile, int kind, int pre, int post, uint16_t flag = 0)
{
    MsgRecordRequest r = {};
    memcpy(r.hdr.sender, "Evt", 4);
    r.hdr.id = (uint16_t)id;
    r.hdr.flag = flag;
    r.profile = profile;
    r.eventTime = (int32_t)time(nullptr);
    r.echo = 77;
    r.kind = (uint16_t)kind;
    r.preSeconds = pre;
    r.postSeconds = post;
    return r;
}

// The configuration database of the test's camera: "vuzedi.db" in the
// working directory, reached also as "/usr/local/orvix/vuzedi.db".
inline int MakeCameraDatabase(const CTestRoot& root, const std::string& extraSql)
{
    std::string db = root.Dir() + "/vuzedi.db";
    if (MakeTestDatabase(db, true, extraSql) != 0) return -1;
    root.MakeDirs("/usr/local/orvix");
    return symlink(db.c_str(), root.RootPath("/usr/local/orvix/vuzedi.db").c_str());
}

#endif
