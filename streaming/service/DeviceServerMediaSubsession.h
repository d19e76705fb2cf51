#ifndef DEVICESERVERMEDIASUBSESSION_H
#define DEVICESERVERMEDIASUBSESSION_H

// The unicast tracks of the camera's streams: each one is tied to a
// sub-stream of an encoder (or of a SIP call) and makes the source and RTP
// sink that serve it. With reuse set, every client of the track shares one
// source and sink, so the sub-stream's queue has one reader however many
// viewers watch. Event-loop thread; the sub-stream is used only while it is
// alive (see CSubStream::UseIfLive).

#include "SubStream.h"
#include "rtsp/OnDemandServerMediaSubsession.h"

#include <functional>

struct SubStreamSpec;

class DeviceSource;

class DeviceServerMediaSubsession : public OnDemandServerMediaSubsession {
public:
    enum { NO_PAYLOAD_OVERRIDE = 255, DEFAULT_FIRST_PORT = 6970 };
    // RTCP session bandwidths (kbit/s) of the tracks.
    enum { KBPS_H264 = 4500, KBPS_JPEG = 12800, KBPS_SMALL = 64 };

    // The sink of data at 90 kHz (program stream, analytics records,
    // metadata documents): one frame per run of packets, the marker bit on
    // the run's last packet.
    static RTPSink* NewApplicationSink(UsageEnvironment& env, Groupsock* rtpGroupsock, uint8_t payloadType,
                                       const char* format);

    int IsEnable() override { return 1; }
    CSubStream* SubStream() const { return m_pSubStream; }
    // The socket of the groupsock last given to MakeRtpSink; -1 before.
    int RtpSocket() const { return m_nRtpSocket; }

protected:
    DeviceServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource,
                                uint8_t payloadOverride = NO_PAYLOAD_OVERRIDE, uint16_t firstPort = DEFAULT_FIRST_PORT);

    // Records the sink's socket and marks it with the stream's DSCP value.
    void NoteRtpSocket(Groupsock* rtpGroupsock);
    uint8_t PayloadTypeFor(uint8_t dynamicType) const;
    // The sub-stream's session number now; -1 when it is gone.
    int CurrentSessionNumber();

    CSubStream* m_pSubStream;
    uint8_t m_uPayloadOverride;
    int m_nRtpSocket;
};

class H264VideoServerMediaSubsession : public DeviceServerMediaSubsession {
public:
    static H264VideoServerMediaSubsession* createNew(UsageEnvironment& env, CSubStream* subStream,
                                                     int reuseFirstSource, int split,
                                                     uint8_t payloadOverride = NO_PAYLOAD_OVERRIDE,
                                                     uint16_t firstPort = DEFAULT_FIRST_PORT);
    // The sprop-parameter-sets of a stream whose encoder has not told its own.
    static const char* const sm_szDefaultSprop;
    // The sink with the stream's parameter sets and profile-level-id.
    static RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, uint8_t payloadType,
                            const SubStreamSpec& spec);

protected:
    H264VideoServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource, int split,
                                   uint8_t payloadOverride, uint16_t firstPort);
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override;
    RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) override;

private:
    int m_nSplit;
    std::function<int()> m_audioEnable;
};

class MJPEGServerMediaSubsession : public DeviceServerMediaSubsession {
public:
    static MJPEGServerMediaSubsession* createNew(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource,
                                                 uint8_t payloadOverride = NO_PAYLOAD_OVERRIDE,
                                                 uint16_t firstPort = DEFAULT_FIRST_PORT);

protected:
    MJPEGServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource,
                               uint8_t payloadOverride, uint16_t firstPort);
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override;
    RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) override;
};

class AudioServerMediaSubsession : public DeviceServerMediaSubsession {
public:
    // codec: 0 G.711 µ-law, 1 A-law, 2 G.726 24 kbit/s, 3 G.726 32 kbit/s.
    static AudioServerMediaSubsession* createNew(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource,
                                                 int codec, uint8_t payloadOverride = NO_PAYLOAD_OVERRIDE,
                                                 uint16_t firstPort = DEFAULT_FIRST_PORT);
    // Left out of the SDP while the audio sub-stream is not configured.
    int IsEnable() override;

    // The sink of a codec (its static payload type, or dynamicType for
    // G.726); null for an unknown codec.
    static RTPSink* NewSink(UsageEnvironment& env, Groupsock* rtpGroupsock, int codec, uint8_t dynamicType);

protected:
    AudioServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource, int codec,
                               uint8_t payloadOverride, uint16_t firstPort);
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override;
    RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) override;

private:
    int m_nCodec;
};

// The program stream of a GB/T 28181 call (format "PS", 90 kHz).
class PSServerMediaSubsession : public DeviceServerMediaSubsession {
public:
    // audioEnable: the audio setting (Audio.Enable) when a source is made;
    // ssrc: the SSRC the sink sends with, or negative for its own.
    static PSServerMediaSubsession* createNew(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource,
                                              int split, uint8_t payloadOverride, uint16_t firstPort,
                                              std::function<int()> audioEnable, int64_t ssrc = -1);
    int subsessionKind() override { return 0; }

protected:
    PSServerMediaSubsession(UsageEnvironment& env, CSubStream* subStream, int reuseFirstSource, int split,
                            uint8_t payloadOverride, uint16_t firstPort, std::function<int()> audioEnable,
                            int64_t ssrc);
    FramedSource* MakeSource(unsigned sessionId, unsigned& estimatedKbps) override;
    RTPSink* MakeRtpSink(Groupsock* rtpGroupsock, uint8_t rtpPayloadType, FramedSource* source) override;

private:
    int m_nSplit;
    std::function<int()> m_audioEnable;
    int64_t m_nSSRC;
};

#endif
