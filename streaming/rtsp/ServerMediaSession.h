#ifndef SERVERMEDIASESSION_H
#define SERVERMEDIASESSION_H

// One named stream of the RTSP server: its ordered tracks, the texts of its
// SDP header, the number of client sessions that set it up, and the SDP that
// DESCRIBE answers with. Event-loop thread only (the server's stream table,
// which holds these, has its own mutex).

#include "engine/Media.h"
#include "engine/NetAddress.h"
#include "engine/RTCPInstance.h"

#include <cstdint>
#include <sys/time.h>

class ServerMediaSubsession;

// Version of the SDP dialect, announced as "a=ORVIXVer:%d".
enum { ORVIX_SDP_VERSION = 103 };

class ServerMediaSession : public Medium {
public:
    // Null texts take the defaults ("" for the name, the library's text for
    // info and description, "" for the extra lines).
    static ServerMediaSession* createNew(UsageEnvironment& env, const char* streamName = nullptr,
                                         const char* info = nullptr, const char* description = nullptr,
                                         int isSSM = 0, const char* miscSdpLines = nullptr);
    // Accepts only server media sessions; otherwise the result message says
    // "<name> is not a 'ServerMediaSession' object".
    static bool FindByName(UsageEnvironment& env, const char* name, ServerMediaSession*& result);

    bool IsServerMediaSession() const override { return true; }

    // 1, or 0 when the track belongs to a session already.
    int AppendSubsession(ServerMediaSubsession* subsession);
    void resetSubsessionFlag();

    // The SDP for a client that reached the server over the address family
    // (2 or 10); with metadataRequested the metadata tracks replace the plain
    // ones. A new[] text, or null when a track gives no SDP.
    char* BuildSdp(int family, int metadataRequested);

    // The scale all tracks agree on, close to the one asked for.
    void AdjustScale(float& scale);
    // The tracks' common duration; minus the longest when they differ.
    float StreamDuration();

    const char* StreamName() const { return m_pszStreamName; }
    const char* Info() const { return m_pszInfo; }
    const char* Description() const { return m_pszDescription; }
    unsigned SubsessionCount() const { return m_uSubsessionCount; }
    ServerMediaSubsession* FirstSubsession() const { return m_pSubsessionsHead; }
    const struct timeval& CreationTime() const { return m_tvCreationTime; }

    unsigned ReferenceCount() const { return m_uReferenceCount; }
    void IncrementReferenceCount() { ++m_uReferenceCount; }
    void DecrementReferenceCount()
    {
        if (m_uReferenceCount > 0) --m_uReferenceCount;
    }
    void SetReferenceCount(unsigned count) { m_uReferenceCount = count; }
    int DeleteWhenUnreferenced() const { return m_fDeleteWhenUnreferenced; }
    void SetDeleteWhenUnreferenced(int value) { m_fDeleteWhenUnreferenced = value; }
    int OwnerTag() const { return m_nOwnerTag; }
    void SetOwnerTag(int tag) { m_nOwnerTag = tag; }

protected:
    ServerMediaSession(UsageEnvironment& env, const char* streamName, const char* info,
                       const char* description, int isSSM, const char* miscSdpLines);
    ~ServerMediaSession() override;

private:
    friend class ServerMediaSubsessionIterator;

    int m_fIsSSM;
    ServerMediaSubsession* m_pSubsessionsHead;
    ServerMediaSubsession* m_pSubsessionsTail;
    unsigned m_uSubsessionCount;
    char* m_pszStreamName;
    char* m_pszInfo;
    char* m_pszDescription;
    char* m_pszMiscSdpLines;
    struct timeval m_tvCreationTime;
    unsigned m_uReferenceCount;
    int m_fDeleteWhenUnreferenced;
    int m_nOwnerTag;
};

class ServerMediaSubsessionIterator {
public:
    explicit ServerMediaSubsessionIterator(ServerMediaSession& session);
    virtual ~ServerMediaSubsessionIterator();

    ServerMediaSubsession* NextSubsession();   // null at the end
    void Rewind();

private:
    ServerMediaSession& m_session;
    ServerMediaSubsession* m_pNext;
};

// One track of a stream. The stream token handed out by PrepareStream
// stands for one client's stream of this track.
class ServerMediaSubsession : public Medium {
public:
    // The track's SDP section for the address family, cached by the track;
    // null when the track cannot describe itself now.
    virtual const char* SdpText(int family) = 0;
    // Sets up a client's stream: destinations, server ports and the token.
    // 0, or negative when no stream could be made (the token stays null).
    virtual int PrepareStream(unsigned sessionId, const SocketAddress& clientAddress, NetPort& clientRtpPort,
                              NetPort& clientRtcpPort, int tcpSocket, uint8_t rtpChannelId,
                              uint8_t rtcpChannelId, SocketAddress& destination, uint8_t& ttl,
                              int& isMulticast, NetPort& serverRtpPort, NetPort& serverRtcpPort,
                              void*& streamToken) = 0;
    virtual void StartStream(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler,
                             void* rrHandlerData, uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) = 0;
    virtual void PauseStream(unsigned sessionId, void* streamToken);
    // The client's RTCP alone: its reports go and its receiver reports are
    // taken, but none of its RTP (a stream on hold, RFC 3264 section 5.1).
    virtual void StartReports(unsigned sessionId, void* streamToken, RTCPHandlerProc* rrHandler,
                              void* rrHandlerData);
    virtual void SeekStream(unsigned sessionId, void* streamToken, double seekNpt);
    virtual void ScaleStream(unsigned sessionId, void* streamToken, float scale);
    // Ends the client's stream; the token becomes null once nothing uses it.
    virtual void EndStream(unsigned sessionId, void*& streamToken);
    // The track's streams stop at once, each receiver told with an RTCP BYE;
    // the client sessions still end theirs. Nothing for tracks without.
    virtual void CloseStreams();
    virtual void AdjustScale(float& scale);
    // 0 for a live track; negative when tracks of a stream differ.
    virtual float Duration();
    // The RTP socket of a client's stream, -1 when there is none.
    virtual int rtpSocketForStream(void* streamToken);
    // 0 leaves the track out of the SDP (not ready).
    virtual int IsEnable();
    // -1 for tracks every viewer gets; 0 plain-viewer tracks, 1 metadata tracks.
    virtual int subsessionKind();

    // "trackID=%d" with the track number; null before the track is appended.
    const char* TrackIdText();
    // A new[] "a=range:" line for the track, "" when the stream has one
    // range for all tracks; null without a parent.
    char* RangeSdpLine();
    void SetSdpAddressAndPort(const SocketAddress& address, uint16_t port);

    ServerMediaSession* ParentSession() const { return m_pParentSession; }
    unsigned TrackNumber() const { return m_uTrackNumber; }
    ServerMediaSubsession* Next() const { return m_pNext; }

protected:
    explicit ServerMediaSubsession(UsageEnvironment& env);
    ~ServerMediaSubsession() override;

    SocketAddress m_sdpAddress;   // printed in on-demand "c=" lines
    uint16_t m_uSdpPort;          // printed in on-demand "m=" lines

private:
    friend class ServerMediaSession;
    friend class ServerMediaSubsessionIterator;

    ServerMediaSession* m_pParentSession;
    int m_fSpare;
    ServerMediaSubsession* m_pNext;
    unsigned m_uTrackNumber;
    char* m_pszTrackId;
};

#endif
