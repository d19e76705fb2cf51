/*
 * Builds the source and the RTP sink of each unicast track: H.264, Motion JPEG, audio, and a
 * program stream. The track classes differ only in what they make; the base class keeps the
 * sub-stream pointer, the payload override and the last RTP socket, and serves all of them. On the
 * source side, a device source is created on the sub-stream and stamped with its current session
 * number. On the sink side, the groupsock's socket is recorded and marked first, then the sink is
 * made with the payload type that applies. The sub-stream pointer is never dereferenced directly
 * here: queries go through CSubStream::UseIfLive, so each has a fallback value for a sub-stream
 * that has gone.
 */
#include "DeviceServerMediaSubsession.h"

#include "DeviceSource.h"
#include "H264VideoStreamDiscreteFramer.h"
#include "JPEGDeviceSource.h"

#include "engine/Groupsock.h"
#include "engine/H264VideoRTPSink.h"
#include "engine/JPEGVideoRTPSink.h"
#include "engine/SimpleRTPSink.h"

// ---- DeviceServerMediaSubsession ----

DeviceServerMediaSubsession::DeviceServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream,
                                                         int reuseFirstSource, uint8_t payloadOverride,
                                                         uint16_t firstPort)
    : OnDemandServerMediaSubsession(env, reuseFirstSource, firstPort), m_pSubStream(subStream),
      m_uPayloadOverride(payloadOverride), m_nRtpSocket(-1)
{
}

void DeviceServerMediaSubsession::NoteRtpSocket(Groupsock* rtpGroupsock)
{
    // Recorded before the check, so a null groupsock resets RtpSocket() to -1 instead of leaving
    // the previous socket's number behind.
    m_nRtpSocket = rtpGroupsock ? rtpGroupsock->SocketNum() : -1;
    if (m_nRtpSocket < 0) return;
    const int sock = m_nRtpSocket;
    // If the sub-stream is gone the marking is skipped, but the socket stays recorded and the sink
    // is still built.
    CSubStream::UseIfLive(m_pSubStream, [sock](CSubStream* sub) { sub->ApplyDSCP(sock); });
}

RTPSink* DeviceServerMediaSubsession::NewApplicationSink(UsageEnvironment& env, Groupsock* rtpGroupsock,
                                                        uint8_t payloadType, const char* format)
{
    // The 1 is the channel count; false keeps each frame in packets of its own, and true sets the
    // marker bit by the end of the frame.
    return SimpleRTPSink::createNew(env, rtpGroupsock, payloadType, 90000, "application", format, 1, false, true);
}

uint8_t DeviceServerMediaSubsession::PayloadTypeFor(uint8_t dynamicType) const
{
    // NO_PAYLOAD_OVERRIDE is 255, outside RTP's 7-bit payload types, so it cannot clash with a
    // real one. With an override of 98 and a dynamic type of 96 the result is 98; with 255 it is
    // 96. An override of 0 counts as a real choice.
    return m_uPayloadOverride != NO_PAYLOAD_OVERRIDE ? m_uPayloadOverride : dynamicType;
}

int DeviceServerMediaSubsession::CurrentSessionNumber()
{
    // Stays -1 when the callback does not run, so callers need no separate test for a sub-stream
    // that has gone.
    int number = -1;
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) { number = sub->GetSessionNumber(); });
    return number;
}

// ---- H.264 ----

const char* const H264VideoServerMediaSubsession::sm_szDefaultSprop = "Z0KAMtoB4AiXlQ==,aM48gA==";

H264VideoServerMediaSubsession* H264VideoServerMediaSubsession::createNew(UsageEnvironment& env,
                                                                          CSubStream* subStream,
                                                                          int reuseFirstSource, int split,
                                                                          uint8_t payloadOverride,
                                                                          uint16_t firstPort)
{
    return new H264VideoServerMediaSubsession(env, subStream, reuseFirstSource, split, payloadOverride, firstPort);
}

H264VideoServerMediaSubsession::H264VideoServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream,
                                                               int reuseFirstSource, int split,
                                                               uint8_t payloadOverride, uint16_t firstPort)
    : DeviceServerMediaSubsession(env, subStream, reuseFirstSource, payloadOverride, firstPort), m_nSplit(split)
{
}

FramedSource* H264VideoServerMediaSubsession::MakeSource(unsigned, unsigned& estimatedKbps)
{
    estimatedKbps = KBPS_H264;
    // The framer returned below wraps this source, so the session number and the split are set
    // here, while the DeviceSource is still at hand.
    DeviceSource* source = DeviceSource::createNew(Env(), m_pSubStream);
    source->SetSessionNumber(CurrentSessionNumber());
    if (m_nSplit) source->SetSplit(m_nSplit);
    return H264VideoStreamDiscreteFramer::createNew(Env(), source);
}

RTPSink* H264VideoServerMediaSubsession::NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, uint8_t payloadType,
                                                const SubStreamSpec& spec)
{
    // Parameter sets and profile fall back independently: a spec with an empty sprop but a
    // profileLevelId of its own gets the default sets with its own profile. Only a zero
    // profileLevelId makes highProfile decide, giving 0x648028 (High) when set and 0x428032
    // (Baseline) otherwise.
    const char* sprop = spec.sprop[0] ? spec.sprop : sm_szDefaultSprop;
    const uint32_t profileLevelId =
        spec.profileLevelId ? spec.profileLevelId : spec.highProfile ? 0x648028u : 0x428032u;
    return H264VideoRTPSink::createNew(env, rtpGroupsock, payloadType, profileLevelId, sprop);
}

RTPSink* H264VideoServerMediaSubsession::MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType,
                                                     FramedSource*)
{
    NoteRtpSocket(rtpGroupsock);
    // Zeroed so that a sub-stream that is gone leaves a usable spec: the empty sprop selects the
    // default parameter sets, and the zero profile fields select 0x428032.
    SubStreamSpec spec{};
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) { sub->GetSpec(&spec); });
    return NewSink(Env(), rtpGroupsock, PayloadTypeFor(rtpPayloadType), spec);
}

// ---- Motion JPEG ----

MJPEGServerMediaSubsession* MJPEGServerMediaSubsession::createNew(UsageEnvironment& env, CSubStream* subStream,
                                                                  int reuseFirstSource, uint8_t payloadOverride,
                                                                  uint16_t firstPort)
{
    return new MJPEGServerMediaSubsession(env, subStream, reuseFirstSource, payloadOverride, firstPort);
}

MJPEGServerMediaSubsession::MJPEGServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream,
                                                       int reuseFirstSource, uint8_t payloadOverride,
                                                       uint16_t firstPort)
    : DeviceServerMediaSubsession(env, subStream, reuseFirstSource, payloadOverride, firstPort)
{
}

FramedSource* MJPEGServerMediaSubsession::MakeSource(unsigned, unsigned& estimatedKbps)
{
    estimatedKbps = KBPS_JPEG;
    // The JPEG source is handed over as it is, with no framer around it as H.264 has.
    JPEGDeviceSource* source = JPEGDeviceSource::createNew(Env(), m_pSubStream);
    source->SetSessionNumber(CurrentSessionNumber());
    return source;
}

RTPSink* MJPEGServerMediaSubsession::MakeRtpSink(Groupsock* rtpGroupsock, uint8_t, FramedSource*)
{
    // RTP/JPEG has its static payload type 26 whatever was offered.
    NoteRtpSocket(rtpGroupsock);
    // No payload type is passed on, so neither the dynamic type nor an override has any effect on
    // this track.
    return JPEGVideoRTPSink::createNew(Env(), rtpGroupsock);
}

// ---- audio ----

AudioServerMediaSubsession* AudioServerMediaSubsession::createNew(UsageEnvironment& env, CSubStream* subStream,
                                                                  int reuseFirstSource, int codec,
                                                                  uint8_t payloadOverride, uint16_t firstPort)
{
    return new AudioServerMediaSubsession(env, subStream, reuseFirstSource, codec, payloadOverride, firstPort);
}

AudioServerMediaSubsession::AudioServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream,
                                                       int reuseFirstSource, int codec, uint8_t payloadOverride,
                                                       uint16_t firstPort)
    : DeviceServerMediaSubsession(env, subStream, reuseFirstSource, payloadOverride, firstPort), m_nCodec(codec)
{
}

int AudioServerMediaSubsession::IsEnable()
{
    // The default of 1 holds when the sub-stream is gone or is not of the audio kind; only a live
    // audio sub-stream can turn the track off through IsConfigured().
    int enabled = 1;
    CSubStream::UseIfLive(m_pSubStream, [&](CSubStream* sub) {
        if (sub->GetKind() == CSubStream::KIND_AUDIO) enabled = sub->IsConfigured();
    });
    return enabled;
}

// The camera's G.726 packs code words most significant bit first, which
// RTP names AAL2-G726; "G726-" would tell players the other order.
RTPSink* AudioServerMediaSubsession::NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, int codec,
                                             uint8_t dynamicType)
{
    static const struct {
        int payloadType;   // -1: dynamic
        const char* name;
    } kFormats[] = {{0, "PCMU"}, {8, "PCMA"}, {-1, "AAL2-G726-24"}, {-1, "AAL2-G726-32"}};
    // Must come before the table lookup, since codec is used directly as the index into the four
    // formats.
    if (codec < 0 || codec > 3) return nullptr;
    // The sign is tested on the int, before the narrowing that would turn -1 into 255. With a
    // dynamicType of 97, codec 1 still sends as 8, while codec 2 sends as 97.
    const uint8_t payloadType = kFormats[codec].payloadType < 0 ? dynamicType : (uint8_t)kFormats[codec].payloadType;
    return SimpleRTPSink::createNew(env, rtpGroupsock, payloadType, 8000, "audio", kFormats[codec].name, 1, false,
                                    true);
}

FramedSource* AudioServerMediaSubsession::MakeSource(unsigned, unsigned& estimatedKbps)
{
    estimatedKbps = KBPS_SMALL;
    DeviceSource* source = DeviceSource::createNew(Env(), m_pSubStream);
    source->SetSessionNumber(CurrentSessionNumber());
    return source;
}

RTPSink* AudioServerMediaSubsession::MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource*)
{
    NoteRtpSocket(rtpGroupsock);
    // An override therefore reaches only the two G.726 codecs; PCMU and PCMA keep types 0 and 8.
    // An unknown codec makes this return null, after the socket has already been recorded.
    return NewSink(Env(), rtpGroupsock, m_nCodec, PayloadTypeFor(rtpPayloadType));
}

// ---- program stream ----

PSServerMediaSubsession* PSServerMediaSubsession::createNew(UsageEnvironment& env, CSubStream* subStream,
                                                            int reuseFirstSource, int split, uint8_t payloadOverride,
                                                            uint16_t firstPort, std::function<int()> audioEnable,
                                                            int64_t ssrc)
{
    return new PSServerMediaSubsession(env, subStream, reuseFirstSource, split, payloadOverride, firstPort,
                                       std::move(audioEnable), ssrc);
}

PSServerMediaSubsession::PSServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource,
                                                 int split, uint8_t payloadOverride, uint16_t firstPort,
                                                 std::function<int()> audioEnable, int64_t ssrc)
    : DeviceServerMediaSubsession(env, subStream, reuseFirstSource, payloadOverride, firstPort), m_nSplit(split),
      m_audioEnable(std::move(audioEnable)), m_nSSRC(ssrc)
{
}

FramedSource* PSServerMediaSubsession::MakeSource(unsigned, unsigned& estimatedKbps)
{
    estimatedKbps = KBPS_SMALL;
    DeviceSource* source = DeviceSource::createNew(Env(), m_pSubStream);
    // The payload is a program stream whatever the split value says.
    source->SetPS(1);
    // A split of 0 leaves the source's own setting untouched.
    if (m_nSplit) source->SetSplit(m_nSplit);
    // The audio setting is asked afresh for each source made here, not fixed when the track is
    // created. The test matters because calling an empty std::function throws; without a callback
    // the value is 0.
    source->SetPSAudio(m_audioEnable ? m_audioEnable() : 0);
    source->SetSessionNumber(CurrentSessionNumber());
    return source;
}

RTPSink* PSServerMediaSubsession::MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource*)
{
    NoteRtpSocket(rtpGroupsock);
    // Unlike JPEG and G.711, the program stream has no static type, so an override is applied here
    // in full.
    RTPSink* sink = NewApplicationSink(Env(), rtpGroupsock, PayloadTypeFor(rtpPayloadType), "PS");
    // The platform matches the stream to its call by the SSRC it offered.
    if (sink && m_nSSRC >= 0) sink->SetSSRC((uint32_t)m_nSSRC);
    return sink;
}
