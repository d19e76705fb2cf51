#ifndef SIPSUBSTREAMMGR_H
#define SIPSUBSTREAMMGR_H

// The sub-streams of the SIP calls, by call name: each call's video
// sub-stream receives the frames of the encoder it is bound to, and its audio
// reaches the call as the mode wants it. Pushes and resets come from the
// message thread, lookups from the event-loop thread; the manager mutex
// guards the map in every operation.

#include "SubStream.h"
#include "TKXLibrary.h"

#include <mutex>
#include <string>

class CQuendaPhyMemMgmt;

class CSIPSubstreamMgr {
public:
    explicit CSIPSubstreamMgr(CQuendaPhyMemMgmt* window);
    virtual ~CSIPSubstreamMgr();

    // The call's sub-stream of that kind, made when missing and bound to the
    // encoder; null without a mapped window or for a kind above 2.
    CSubStream* GetSubStream(const char* name, int encoder, int kind);
    int HasSession(const char* name);
    void RemoveSession(const char* name);

    // Video (kind 0): into the video sub-stream of every call bound to the
    // encoder. Audio (kind 1): in GB/T 28181 mode into every call's video
    // sub-stream, where the program-stream packer takes it; in plain SIP mode
    // into every call's audio sub-stream, never to a video source. 0, or -1.
    int PushFrame(int encoder, int kind, const FrameDescriptor& desc);
    // Ends the calls bound to the encoder: their streams go stale and their
    // sub-streams are deleted.
    void ResetEncoderSessions(int encoder);

    void SetProgramStreamAudio(int on) { m_fProgramStreamAudio = on; }
    // What the calls' sub-streams mark their sockets with.
    void SetDSCPSource(CSubStream::DSCPFn dscp) { m_dscp = std::move(dscp); }
    // Whether the calls' readers send the SPS and PPS in band.
    void SetSendSPSPPS(int on) { m_fSendSPSPPS = on; }

protected:
    // A call's sub-streams were dropped; the owner ends the SIP call.
    virtual void OnSIPSessionDropped(const std::string& name) { (void)name; }

private:
    CTKXMap<std::string, CSubStreams*> m_mSessions;
    CQuendaPhyMemMgmt* m_pWindow;
    std::mutex m_mutex;
    int m_fProgramStreamAudio;   // GB/T 28181: audio travels in the program stream
    CSubStream::DSCPFn m_dscp;
    int m_fSendSPSPPS = 0;
};

#endif
