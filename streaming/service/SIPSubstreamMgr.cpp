/*
 * Keeps a group of sub-streams for each SIP call name and passes frames to them. GetSubStream
 * creates the group at the first lookup, PushFrame feeds the groups that match, and RemoveSession
 * or the destructor deletes them. The map owns the groups, so a pointer from GetSubStream is valid
 * only until its call is removed.
 */
#include "SIPSubstreamMgr.h"

#include "QuendaPhyMemMgmt.h"

#include <vector>

CSIPSubstreamMgr::CSIPSubstreamMgr(CQuendaPhyMemMgmt* window) : m_pWindow(window), m_fProgramStreamAudio(0)
{
}

CSIPSubstreamMgr::~CSIPSubstreamMgr()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_mSessions.m_map) delete entry.second;
    m_mSessions.m_map.clear();
}

CSubStream* CSIPSubstreamMgr::GetSubStream(const char* name, int encoder, int kind)
{
    if (!name || !m_pWindow || !m_pWindow->GetBase() || kind < 0 || kind > CSubStream::KIND_DATA) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    CSubStreams*& subs = m_mSessions.m_map[name];
    if (!subs) subs = new CSubStreams();
    CSubStream* sub = subs->Get(kind);
    sub->Attach(encoder, kind, m_pWindow, 0);
    // Handed over at every lookup, so a sub-stream that already exists gets the current settings
    // too.
    sub->SetDSCPSource(m_dscp);
    sub->SetSendSPSPPS(m_fSendSPSPPS);
    return sub;
}

int CSIPSubstreamMgr::HasSession(const char* name)
{
    if (!name || !*name) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mSessions.m_map.count(name) ? 1 : 0;
}

void CSIPSubstreamMgr::RemoveSession(const char* name)
{
    if (!name || !*name) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mSessions.m_map.find(name);
    if (it == m_mSessions.m_map.end()) return;
    delete it->second;
    m_mSessions.m_map.erase(it);
}

// Returns 0 even when no call took the frame. Kind 2 passes the check but is delivered to no call.
int CSIPSubstreamMgr::PushFrame(int encoder, int kind, const FrameDescriptor& desc)
{
    if (kind < 0 || kind > CSubStream::KIND_DATA || encoder < 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_mSessions.m_map) {
        CSubStreams* subs = entry.second;
        if (kind == CSubStream::KIND_VIDEO) {
            if (subs->m_video.GetEncoder() == encoder) subs->m_video.PushFrame(desc);
        } else if (kind == CSubStream::KIND_AUDIO) {
            (m_fProgramStreamAudio ? subs->m_video : subs->m_audio).PushFrame(desc);
        }
    }
    return 0;
}

void CSIPSubstreamMgr::ResetEncoderSessions(int encoder)
{
    // The names are collected first because RemoveSession locks m_mutex itself, and one thread
    // must not lock a std::mutex twice.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_mSessions.m_map) {
            CSubStreams* subs = entry.second;
            if (subs->m_video.GetEncoder() != encoder) continue;
            subs->m_video.Invalidate();
            subs->m_audio.Invalidate();
            names.push_back(entry.first);
        }
    }
    for (const std::string& name : names) {
        OnSIPSessionDropped(name);
        RemoveSession(name.c_str());
    }
}
