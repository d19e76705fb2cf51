/*
 * Plays the receiving side of the JPEG stream: it sends requests over a datagram peer named after
 * its id, waits for frame notices, and copies the picture a notice points to out of mapped memory.
 * The notice carries only region and offset; the length comes from shared memory.
 */
#include "JpegConsumer.h"
#include "MonoClock.h"
#include "QuendaCustomShm.h"
#include "QuendaPhyMemMgmt.h"

#include <cstring>

CJpegConsumer::CJpegConsumer(const std::string& rootTmp, const std::string& id)
    : m_strId(id), m_pPeer(new CDatagramPeer(rootTmp + "/" + id))
{
}

CJpegConsumer::~CJpegConsumer()
{
}

int CJpegConsumer::Register(const char* dest, uint16_t flag)
{
    MsgHeader h;
    memset(&h, 0, sizeof(h));
    // At most four characters are copied, so a longer id is cut and a four-character one has no
    // terminator.
    memcpy(h.sender, m_strId.c_str(), m_strId.size() < 4 ? m_strId.size() : 4);
    h.id = MSG_JPEGStream;
    h.flag = flag;
    return m_pPeer->SendTo(dest, &h, sizeof(h));
}

int CJpegConsumer::Ask(const char* dest, int32_t value)
{
    MsgInt m;
    memset(&m, 0, sizeof(m));
    memcpy(m.hdr.sender, m_strId.c_str(), m_strId.size() < 4 ? m_strId.size() : 4);
    m.hdr.id = MSG_JPEGSnapshot;
    m.value = value;
    return m_pPeer->SendTo(dest, &m, sizeof(m));
}

bool CJpegConsumer::Next(MsgQuendaBuf* notice, int ms, size_t* size)
{
    int64_t end = CMonoClock::NowNs() + (int64_t)ms * 1000000;
    // Short and unrelated messages are dropped without extending the deadline. With ms 0 nothing
    // is read.
    while (CMonoClock::NowNs() < end) {
        std::vector<unsigned char> d = m_pPeer->Receive(50);
        if (d.size() < sizeof(MsgHeader)) continue;
        memset(notice, 0, sizeof(*notice));
        memcpy(notice, d.data(), d.size() < sizeof(*notice) ? d.size() : sizeof(*notice));
        if (notice->hdr.id != MSG_JPEGFrame) continue;
        if (size) *size = d.size();
        return true;
    }
    return false;
}

std::vector<uint8_t> CJpegConsumer::CopySnapshot(const MsgQuendaBuf& notice)
{
    if (!m_pShm) m_pShm.reset(new CQuendaCustomShm());
    std::vector<uint8_t> out;
    // Length and bytes are read under one lock so that they belong together.
    m_pShm->Lock("jpeg");
    uint32_t len = m_pShm->GetSnapshotLen();
    CQuendaPhyMemMgmt* window = CQuendaPhyMemMgmt::InitInstance();
    window->MapPhyAddr();
    const uint8_t* p = (const uint8_t*)window->GetUsrPtr(notice.region, notice.offset, len);
    if (len && p) out.assign(p, p + len);
    m_pShm->Unlock("jpeg");
    return out;
}
