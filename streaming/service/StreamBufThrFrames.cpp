// Frame notices (message 2022) and the per-encoder sub-streams they feed.

#include "StreamBufThr.h"

#include "Broadcaster.h"

#include "QuendaPhyMemMgmt.h"
#include "SDPManager.h"

#include <cstdio>

// Makes all three kinds of an encoder together. Returns 0 when they already exist, and -1 without
// a mapped window or multicast settings for the encoder.
int CStreamBufThr::CreateSubStreams(int encoder)
{
    MulticastConfig mc;
    if (!m_pWindow || !m_pWindow->GetBase() || m_settings.GetMulticast(encoder, &mc) != 0) return -1;
    std::lock_guard<std::mutex> lock(m_mtxSubStreams);
    if (m_mSubStreams.m_map.count(encoder)) return 0;
    CSubStreams* subs = new CSubStreams();
    for (int kind = CSubStream::KIND_VIDEO; kind <= CSubStream::KIND_DATA; ++kind) {
        subs->Get(kind)->Attach(encoder, kind, m_pWindow, mc.EnableMCF);
        subs->Get(kind)->SetDSCPSource(DSCPSource());
        subs->Get(kind)->SetSendSPSPPS(sm_spec[SPEC_SendSPSPPS]);
    }
    // Entered in the map only when fully set up, since the event-loop thread may find it as soon
    // as the lock is released.
    m_mSubStreams.m_map[encoder] = subs;
    return 0;
}

CSubStream* CStreamBufThr::FindSubStream(int encoder, int kind)
{
    std::lock_guard<std::mutex> lock(m_mtxSubStreams);
    auto it = m_mSubStreams.m_map.find(encoder);
    return it == m_mSubStreams.m_map.end() ? nullptr : it->second->Get(kind);
}

// Looks up, makes, then looks up again, because FindSubStream and CreateSubStreams each take the
// map mutex themselves. A kind out of range is refused before anything is made.
CSubStream* CStreamBufThr::GetSubStream(int encoder, int kind)
{
    if (kind < CSubStream::KIND_VIDEO || kind > CSubStream::KIND_DATA) return nullptr;
    CSubStream* sub = FindSubStream(encoder, kind);
    if (sub || CreateSubStreams(encoder) != 0) return sub;
    return FindSubStream(encoder, kind);
}

void CStreamBufThr::TouchSubStream(int encoder)
{
    CSubStream* video = FindSubStream(encoder, CSubStream::KIND_VIDEO);
    if (video) video->TouchRequest();
}

void CStreamBufThr::ResetEncoder(int encoder)
{
    ResetEncoderSessions(encoder);
    EndEncoderViewers(encoder);
}

void CStreamBufThr::EndEncoderViewers(int encoder)
{
    // m_pServer is read when the posted call runs, so it acts on the server of that moment; with
    // none, the cast gives null and nothing happens.
    PostToLoop([this, encoder] {
        if (CBroadcaster* server = dynamic_cast<CBroadcaster*>(m_pServer)) server->EndEncoderViewers(encoder);
    });
}

int CStreamBufThr::GotQuendaFrame(MsgHeader* msg)
{
    MsgQuendaBuf notice;
    FrameDescriptor desc;
    int fault = 0;
    unsigned cut = 0;
    const int rc = CFrameNotice::Parse(msg, GetMsgLen(), m_pWindow, &notice, &desc, &fault, &cut);
    // Good notices are counted too, since one that parses may still have been cut.
    m_noticeFaults.CountParse(rc != 0, fault, cut);
    if (rc != 0) return -1;
    return notice.type == CFrameNotice::TYPE_VIDEO ? GotVideoNotice(notice, desc) : GotAudioNotice(notice, desc);
}

int CStreamBufThr::GotVideoNotice(const MsgQuendaBuf& n, const FrameDescriptor& desc)
{
    const int encoder = n.profile;
    CSubStream* video = GetSubStream(encoder, CSubStream::KIND_VIDEO);
    if (!video) {
        m_noticeFaults.Count(NOTICE_NO_SUBSTREAM);
        return -1;
    }
    // Kept for the data sub-stream below, which takes the new format on the same answer.
    const bool newSpec = video->IsNewFormat(n.generation);
    if (newSpec) {
        // The format is taken before the viewers are ended, so those who return find the new one.
        video->TakeVideoFormat(n);
        ResetEncoder(encoder);
        // Codec 0 is described at once without parameters; codec 1 has to wait for the parameter
        // sets of a key frame.
        if (n.codec == 0 && m_pSDPManager) m_pSDPManager->SetVideoConfig(encoder, 1, 0, 0, 6600, nullptr);
    } else {
        video->FollowVideoNotice(n);
    }
    // Done only until the parameter sets are known, so later key frames skip the search.
    if (n.codec == 1 && desc.keyFrame && !video->HasSprop()) {
        if (!CFrameNotice::HasStartCode(desc.data, desc.length)) {
            m_noticeFaults.Count(NOTICE_NO_START_CODE);
            return -1;
        }
        // Sets that are too long are only counted; the frame still goes out.
        if (video->ExtractSprop(desc.data, desc.length) == -2) m_noticeFaults.Count(NOTICE_SPROP_TOO_LONG);
        if (m_pSDPManager) {
            char sprop[SPROP_TEXT_SIZE] = "";
            video->GetSprop(sprop, sizeof(sprop));
            char fmtp[2048];
            snprintf(fmtp, sizeof(fmtp), "packetization-mode=1;profile-level-id=%X;sprop-parameter-sets=%s",
                     CFrameNotice::ProfileLevelId(n.u.video.h264Level, n.u.video.h264Profile), sprop);
            m_pSDPManager->SetVideoConfig(encoder, 1, 1, 0, 6600, fmtp);
        }
    }
    int rc = video->PushFrame(desc);
    // The same frame feeds the SIP sub-streams, which are kept apart from the encoder's own.
    CSIPSubstreamMgr::PushFrame(encoder, CSubStream::KIND_VIDEO, desc);

    CSubStream* data = GetSubStream(encoder, CSubStream::KIND_DATA);
    if (!data) return rc;
    if (newSpec) data->TakeFormat(n);
    return data->PushDataFrame(desc);
}

int CStreamBufThr::GotAudioNotice(const MsgQuendaBuf& n, const FrameDescriptor& desc)
{
    CSubStream* reference = GetSubStream(n.profile, CSubStream::KIND_AUDIO);
    if (!reference) {
        m_noticeFaults.Count(NOTICE_NO_SUBSTREAM);
        return -1;
    }
    // Decided before the loop, which also gives the reference itself the new format.
    const bool newSpec = reference->IsNewFormat(n.generation);
    if (newSpec && m_pSDPManager) m_pSDPManager->SetAudioConfig(1, n.codec, 8000, 0, 6800);

    // One audio encoder serves every profile: each encoder's audio gets the frame.
    std::vector<std::pair<int, CSubStreams*>> encoders;
    {
        // The list is copied so that the mutex is not held through the resets and pushes; the
        // entries outlive the lock.
        std::lock_guard<std::mutex> lock(m_mtxSubStreams);
        for (auto& entry : m_mSubStreams.m_map) encoders.emplace_back(entry.first, entry.second);
    }
    bool first = true;
    for (auto& entry : encoders) {
        CSubStream& audio = entry.second->m_audio;
        // Codec -1 marks audio that has no format yet, such as that of an encoder added after the
        // last change. The reset ends all of the encoder's viewers, not just its audio.
        if (newSpec || audio.GetCodec() == -1) {
            audio.Invalidate();
            ResetEncoder(entry.first);
            audio.TakeFormat(n);
        }
        audio.PushFrame(desc);
        // SIP gets the frame once per notice, under the notice's profile: with three encoders
        // there are three audio pushes and one SIP push.
        if (first) CSIPSubstreamMgr::PushFrame(n.profile, CSubStream::KIND_AUDIO, desc);
        first = false;
    }
    return -1;
}
