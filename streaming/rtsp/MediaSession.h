#ifndef MEDIASESSION_H
#define MEDIASESSION_H

// The receiving side's model of an SDP description: session attributes and
// one MediaSubsession per "m=" section, each of which can open its track
// (groupsocks, RTP receive source, RTCP instance). Only the RTSP client uses
// it. Event-loop thread only.
//
// The description is outside input: every line is parsed on its own copy,
// and every text read from it is held in storage as long as the line, so no
// line length can write past a buffer.

#include "engine/Media.h"
#include "engine/NetAddress.h"

#include <cstdint>

class Groupsock;
class FramedSource;
class RTPSource;
class RTCPInstance;
class MediaSubsession;

class MediaSession : public Medium {
public:
    enum { CNAME_SIZE = 100 };

    // Null, with the reason as the result message, when the description is
    // refused (an invalid line, or a track whose codec cannot be told).
    static MediaSession* createNew(UsageEnvironment& env, const char* sdpDescription);
    // Accepts only media sessions (" is not a 'MediaSession' object").
    static bool FindByName(UsageEnvironment& env, const char* name, MediaSession*& result);

    bool IsMediaSession() const override { return true; }

    bool HasSubsessions() const { return m_pSubsessionsHead != nullptr; }
    const char* CName() const { return m_szCName; }
    const char* ConnectionEndpointName() const { return m_pszConnectionEndpointName; }
    const char* SessionName() const { return m_pszSessionName; }
    const char* SessionDescription() const { return m_pszSessionDescription; }
    const char* MediaSessionType() const { return m_pszMediaSessionType; }
    const char* ControlPath() const { return m_pszControlPath; }
    // Family 0 when the description names no source filter.
    const SocketAddress& SourceFilterAddress() const { return m_sourceFilterAddr; }

    double PlayStartTime() const { return m_dPlayStartTime; }
    double PlayEndTime() const { return m_dPlayEndTime; }
    void SetPlayStartTime(double t) { m_dPlayStartTime = t; }
    void SetPlayEndTime(double t) { m_dPlayEndTime = t; }
    float Scale() const { return m_fScale; }
    void SetScale(float scale) { m_fScale = scale; }

    // Opens the tracks in order until one whose receive source has this MIME
    // type; the others are closed again. specialOffset >= 0 admits codecs
    // without a receiver of their own (their payload is passed on after that
    // many bytes).
    bool OpenTrackByMimeType(const char* mimeType, MediaSubsession*& result, int specialOffset = -1);

protected:
    explicit MediaSession(UsageEnvironment& env);
    ~MediaSession() override;

    bool InitializeWithSDP(const char* sdpDescription);

private:
    friend class MediaSubsessionIterator;

    void AppendSubsession(MediaSubsession* subsession);

    char m_szCName[CNAME_SIZE + 1];
    MediaSubsession* m_pSubsessionsHead;
    MediaSubsession* m_pSubsessionsTail;
    char* m_pszConnectionEndpointName;
    double m_dPlayStartTime;
    double m_dPlayEndTime;
    float m_fScale;
    char* m_pszMediaSessionType;
    char* m_pszSessionName;
    char* m_pszSessionDescription;
    char* m_pszControlPath;
    SocketAddress m_sourceFilterAddr;
};

class MediaSubsessionIterator {
public:
    explicit MediaSubsessionIterator(const MediaSession& session);
    virtual ~MediaSubsessionIterator();

    MediaSubsession* Next();   // null at the end
    void Reset();

private:
    const MediaSession& m_session;
    MediaSubsession* m_pNext;
};

class MediaSubsession {
public:
    virtual ~MediaSubsession();

    MediaSession& ParentSession() const { return m_parent; }

    uint16_t ClientPortNum() const { return m_uClientPortNum; }
    // Takes effect at the next OpenTrack; odd numbers are made even.
    void SetClientPortNum(uint16_t port) { m_uClientPortNum = port; }
    unsigned RTPPayloadFormat() const { return m_uRTPPayloadFormat; }
    const char* SavedMLine() const { return m_pszSavedMLine; }
    const char* MediumName() const { return m_pszMediumName; }
    const char* CodecName() const { return m_pszCodecName; }
    const char* ProtocolName() const { return m_pszProtocolName; }
    unsigned RTPTimestampFrequency() const { return m_uRTPTimestampFrequency; }
    const char* ControlPath() const { return m_pszControlPath; }
    const char* ConnectionEndpointName() const;
    // The track's own source filter, else the session's; family 0 for none.
    const SocketAddress& SourceFilterAddress() const;
    unsigned Bandwidth() const { return m_uBandwidth; }
    unsigned NumChannels() const { return m_uNumChannels; }
    unsigned VideoWidth() const { return m_uVideoWidth; }
    unsigned VideoHeight() const { return m_uVideoHeight; }
    float VideoFPS() const { return m_fVideoFPS; }
    double PlayStartTime() const { return m_dPlayStartTime; }
    double PlayEndTime() const { return m_dPlayEndTime; }
    void SetPlayStartTime(double t) { m_dPlayStartTime = t; }
    void SetPlayEndTime(double t) { m_dPlayEndTime = t; }
    float Scale() const { return m_fScale; }
    void SetScale(float scale) { m_fScale = scale; }

    // "a=fmtp:" parameters.
    unsigned FmtpAuxiliaryDataSizeLength() const { return m_uAuxiliaryDataSizeLength; }
    unsigned FmtpConstantDuration() const { return m_uConstantDuration; }
    unsigned FmtpConstantSize() const { return m_uConstantSize; }
    unsigned FmtpCRC() const { return m_uCRC; }
    unsigned FmtpCtsDeltaLength() const { return m_uCtsDeltaLength; }
    unsigned FmtpDeInterleaveBufferSize() const { return m_uDeInterleaveBufferSize; }
    unsigned FmtpDtsDeltaLength() const { return m_uDtsDeltaLength; }
    unsigned FmtpIndexDeltaLength() const { return m_uIndexDeltaLength; }
    unsigned FmtpIndexLength() const { return m_uIndexLength; }
    unsigned FmtpInterleaving() const { return m_uInterleaving; }
    unsigned FmtpMaxDisplacement() const { return m_uMaxDisplacement; }
    unsigned FmtpObjectType() const { return m_uObjectType; }
    unsigned FmtpOctetAlign() const { return m_uOctetAlign; }
    unsigned FmtpProfileLevelId() const { return m_uProfileLevelId; }
    unsigned FmtpRobustSorting() const { return m_uRobustSorting; }
    unsigned FmtpSizeLength() const { return m_uSizeLength; }
    unsigned FmtpStreamStateIndication() const { return m_uStreamStateIndication; }
    unsigned FmtpStreamType() const { return m_uStreamType; }
    unsigned FmtpCpresent() const { return m_uCpresent; }
    unsigned FmtpRandomAccessIndication() const { return m_uRandomAccessIndication; }
    const char* FmtpConfig() const { return m_pszConfig; }
    const char* FmtpMode() const { return m_pszMode; }
    const char* FmtpSpropParameterSets() const { return m_pszSpropParameterSets; }

    // State of the track's SETUP, kept by the RTSP client.
    const char* SessionId() const { return m_pszSessionId; }
    void SetSessionId(const char* sessionId);
    uint16_t ServerPortNum() const { return m_uServerPortNum; }
    void SetServerPortNum(uint16_t port) { m_uServerPortNum = port; }
    int RtpChannelId() const { return m_nRtpChannelId; }
    int RtcpChannelId() const { return m_nRtcpChannelId; }
    void SetChannelIds(int rtp, int rtcp)
    {
        m_nRtpChannelId = rtp;
        m_nRtcpChannelId = rtcp;
    }

    // Creates the groupsocks, the receive source and (for RTP) the RTCP
    // instance. false with the reason as the result message; everything made
    // is released again and the client port becomes 0.
    bool OpenTrack(int specialOffset = -1);
    // Releases what OpenTrack made.
    void CloseTrack();

    Groupsock* RtpGroupsock() const { return m_pRtpSocket; }
    Groupsock* RtcpGroupsock() const { return m_pRtcpSocket; }
    RTPSource* RtpSource() const { return m_pRtpSource; }
    FramedSource* ReadSource() const { return m_pReadSource; }
    RTCPInstance* RtcpInstance() const { return m_pRtcpInstance; }

protected:
    friend class MediaSession;
    friend class MediaSubsessionIterator;

    explicit MediaSubsession(MediaSession& parent);

    // Parses the lines of the section; false when the codec cannot be told.
    bool ParseSection(const char* const* lines, unsigned count);
    void ParseFmtp(const char* line);
    // The codec of a static payload type (RFC 3551) and a guessed clock rate.
    bool FillCodecDefaults();

    // Makes the RTP and RTCP groupsocks; false with the result message set.
    bool OpenSockets();
    bool CreateReceiveSource(int specialOffset);

    MediaSession& m_parent;
    MediaSubsession* m_pNext;

    uint16_t m_uClientPortNum;
    unsigned m_uRTPPayloadFormat;
    char* m_pszSavedMLine;
    char* m_pszMediumName;
    char* m_pszCodecName;
    char* m_pszProtocolName;
    unsigned m_uRTPTimestampFrequency;
    char* m_pszControlPath;
    SocketAddress m_sourceFilterAddr;
    char* m_pszConnectionEndpointName;
    unsigned m_uBandwidth;
    unsigned m_uNumChannels;
    unsigned m_uVideoWidth;
    unsigned m_uVideoHeight;
    float m_fVideoFPS;
    double m_dPlayStartTime;
    double m_dPlayEndTime;
    float m_fScale;

    unsigned m_uAuxiliaryDataSizeLength;
    unsigned m_uConstantDuration;
    unsigned m_uConstantSize;
    unsigned m_uCRC;
    unsigned m_uCtsDeltaLength;
    unsigned m_uDeInterleaveBufferSize;
    unsigned m_uDtsDeltaLength;
    unsigned m_uIndexDeltaLength;
    unsigned m_uIndexLength;
    unsigned m_uInterleaving;
    unsigned m_uMaxDisplacement;
    unsigned m_uObjectType;
    unsigned m_uOctetAlign;
    unsigned m_uProfileLevelId;
    unsigned m_uRobustSorting;
    unsigned m_uSizeLength;
    unsigned m_uStreamStateIndication;
    unsigned m_uStreamType;
    unsigned m_uCpresent;
    unsigned m_uRandomAccessIndication;
    char* m_pszConfig;
    char* m_pszMode;
    char* m_pszSpropParameterSets;

    char* m_pszSessionId;
    uint16_t m_uServerPortNum;
    int m_nRtpChannelId;
    int m_nRtcpChannelId;

    Groupsock* m_pRtpSocket;
    Groupsock* m_pRtcpSocket;
    RTPSource* m_pRtpSource;
    FramedSource* m_pReadSource;
    RTCPInstance* m_pRtcpInstance;

private:
    MediaSubsession(const MediaSubsession&) = delete;
    MediaSubsession& operator=(const MediaSubsession&) = delete;
};

#endif
