/*
 * Owns encoder objects in numbered slots and passes overlay settings on to them. Init fixes the
 * number of slots, and CreateCodec fills one once InitEncoder has succeeded. An overlay setter
 * first records its value in m_applied and then goes through ForTargets, so the record changes
 * even when no encoder takes the setting. SetMode and ResetNormalModeFlags touch the record alone.
 */
#include "CodecMgr.h"
#include "H264Encode.h"
#include "MJPEGEncode.h"
#include "MonoClock.h"

#include <climits>
#include <cstdio>

CCodecMgr::~CCodecMgr()
{
    ClearAllCodecs();
}

void CCodecMgr::Init(int count)
{
    // assign overwrites the raw pointers without deleting anything, so the old encoders have to go
    // first.
    ClearAllCodecs();
    m_vCodecs.assign(count > 0 ? count : 0, nullptr);
}

CVidEncode* CCodecMgr::CreateCodec(int id, VidEncConfig* cfg, VidEncExtConfig* ext, int* factoryFlag)
{
    if (!cfg || id < 0 || id >= (int)m_vCodecs.size()) return nullptr;
    CVidEncode* codec;
    if (cfg->Codec == 1)
        codec = new CH264Encode();
    else if (cfg->Codec == 0)
        codec = new CMJPEGEncode();
    else
        return nullptr;
    if (codec->InitEncoder(id, cfg, ext) < 0) {
        // The flag has to be read before the object is deleted. The earlier returns leave
        // *factoryFlag untouched.
        if (factoryFlag) *factoryFlag = codec->GetFactoryFlag();
        delete codec;
        return nullptr;
    }
    // The old encoder goes only now, so a failed start leaves the slot as it was. Pointers to the
    // old object are dead after this.
    delete m_vCodecs[id];
    m_vCodecs[id] = codec;
    return codec;
}

int CCodecMgr::DelCodec(int id)
{
    if (id < 0 || id >= (int)m_vCodecs.size()) return -1;
    delete m_vCodecs[id];
    m_vCodecs[id] = nullptr;
    return 0;
}

void CCodecMgr::ClearAllCodecs()
{
    for (CVidEncode*& codec : m_vCodecs) {
        delete codec;
        codec = nullptr;
    }
}

CVidEncode* CCodecMgr::GetCodec(int id) const
{
    return id >= 0 && id < (int)m_vCodecs.size() ? m_vCodecs[id] : nullptr;
}

CVidEncode* CCodecMgr::GetUrgentCodec(struct timespec*, int* index)
{
    // Frames are announced by the platform; no encoder is ever more urgent
    // than the bound, so the caller's index stands.
    return index ? GetCodec(*index) : nullptr;
}

// An id inside the slots reaches that encoder alone and gives -1 for an empty slot; any other id,
// -1 included, reaches every filled slot. The result is then the last encoder's: -1 from slot 0
// and 0 from slot 2 give 0.
template <class Call>
int CCodecMgrExt::ForTargets(int e, const Call& call)
{
    if (e >= 0 && e < (int)m_vCodecs.size()) return m_vCodecs[e] ? call(*m_vCodecs[e]) : -1;
    int rc = -1;
    for (CVidEncode* codec : m_vCodecs)
        if (codec) rc = call(*codec);
    return rc;
}

int CCodecMgrExt::SetTextFontSize(int size, int e)
{
    m_applied.m_nUserTextFontSize = size;
    return ForTargets(e, [&](CVidEncode& c) { return c.SetTextFontSize(size); });
}

int CCodecMgrExt::SetTextFontColor(int colour, int e)
{
    m_applied.m_nUserTextFontColor = colour;
    return ForTargets(e, [&](CVidEncode& c) { return c.SetTextFontColor(colour); });
}

int CCodecMgrExt::SetTextFontColor(unsigned char r, unsigned char g, unsigned char b, unsigned char a, int e)
{
    // Packs a, r, g, b from the top byte down: r 0x11, g 0x22, b 0x33, a 0x44 give 0x44112233. The
    // unsigned casts keep a large a from overflowing a signed shift.
    m_applied.m_nUserTextFontColor = (int)((uint32_t)b | (uint32_t)g << 8 | (uint32_t)r << 16 | (uint32_t)a << 24);
    return ForTargets(e, [&](CVidEncode& c) { return c.SetTextFontColor(r, g, b, a); });
}

int CCodecMgrExt::SetText(const char* text, int e)
{
    m_applied.m_strUserText = text ? text : "";
    return ForTargets(e, [&](CVidEncode& c) { return c.SetText(text); });
}

int CCodecMgrExt::SetUserTitle(const char* title, int e)
{
    m_applied.m_strUserTitle = title ? title : "";
    m_applied.m_nEnableUserTitle = m_applied.m_strUserTitle.empty() ? 0 : 1;
    return ForTargets(e, [&](CVidEncode& c) { return c.SetUserTitle(title); });
}

int CCodecMgrExt::SetString(int kind, int x, int y, const char* text, int e)
{
    std::string value = text ? text : "";
    if (kind == 1) {
        m_applied.m_strUserTitle = value;
        if (value.empty()) {
            m_applied.m_nEnableUserTitle = 0;
        } else if (x == 0 && y == -1) {
            m_applied.m_nEnableUserTitle = 2;
        } else if (x == -1) {
            m_applied.m_nEnableUserTitle = 5;
            // The record drops the last character, so "abc" is kept as "ab", while the encoders
            // get the full text. The empty case is taken above, as pop_back needs a character.
            m_applied.m_strUserTitle.pop_back();
        } else if (x == 1) {
            m_applied.m_nEnableUserTitle = 6;
        }
    } else if (kind == 2 || kind == 3) {
        int& enable = kind == 2 ? m_applied.m_nEnableUserString1 : m_applied.m_nEnableUserString2;
        std::string& str = kind == 2 ? m_applied.m_strUserString1 : m_applied.m_strUserString2;
        unsigned char* pos = kind == 2 ? m_applied.m_aUserStringPos1 : m_applied.m_aUserStringPos2;
        enable = value.empty() ? 0 : 1;
        str = value;
        pos[0] = (unsigned char)x;
        pos[1] = (unsigned char)y;
    }
    return ForTargets(e, [&](CVidEncode& c) { return c.SetString(kind, x, y, text, 0); });
}

int CCodecMgrExt::SetDateTime(long* now, int flag)
{
    m_applied.m_nEnableDateTime = flag;
    time_t t = now ? (time_t)*now : 0;
    return ForTargets(-1, [&](CVidEncode& c) { return c.SetDateTime(now ? &t : nullptr, flag); });
}

void CCodecMgrExt::SetMode(int mode)
{
    // Going back to mode 0 does not restore the flags cleared here; the setters have to set them
    // again.
    if (mode != 0) {
        m_applied.m_nTextMode = 1;
        m_applied.m_nEnableDateTime = m_applied.m_nEnableUserTitle = 0;
        m_applied.m_nEnableUserString1 = m_applied.m_nEnableUserString2 = 0;
    } else {
        m_applied.m_nTextMode = 0;
    }
}

int CCodecMgrExt::ResetNormalModeFlags()
{
    struct timespec ts;
    CMonoClock::Now(&ts);
    int rc = fprintf(stderr, "\033[31m[%s@%d %ld.%09ld] Reset normal mode flags to redraw again\n\033[0m",
                     "ResetNormalModeFlags", 499, (long)ts.tv_sec, ts.tv_nsec);
    // Only the flags go; the recorded texts and positions stay.
    m_applied.m_nEnableDateTime = m_applied.m_nEnableUserTitle = 0;
    m_applied.m_nEnableUserString1 = m_applied.m_nEnableUserString2 = 0;
    return rc;
}
