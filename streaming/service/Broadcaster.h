#ifndef BROADCASTER_H
#define BROADCASTER_H

// The stream service's RTSP server: the library's server with every hook
// answered for the camera, and the side of the SIP bridge that builds,
// plays and ends the streams of SIP calls.
//
// One encoder, one stream: every name of an encoder ("Master-0", "Primary",
// "1", its alias, "video1" after the URL rewrite) finds the same stream,
// entered in the table under the encoder's own name (its alias, else
// "Master-0" or "Slave-0"). So the encoder's queues have one reader per
// track and a multicast encoder one sender per group, however many names
// its viewers use.
//
// Event-loop thread. The message thread reaches it only through the loop
// (CVeltranoThr::PostToLoop); the owner's settings are read through copies.

#include "SIPVeltranoInterace.h"
#include "OnVIFMetaSource.h"
#include "rtsp/RTSPServer.h"

#include <functional>
#include <mutex>
#include <string>

class CStreamBufThr;
class CSubStream;
class FramedSource;
class Groupsock;
class MulticastSubsession;
class RTPSink;
struct MulticastConfig;
struct SubStreamSpec;

class CBroadcaster : public RTSPServer, public CSIPVeltranoInterace {
public:
    enum {
        STREAM_NAME_SIZE = 256,
        ENCODERS = 4,
        // Connections beyond the viewers: players between connecting and
        // DESCRIBE, which the viewer limit answers.
        CONNECTION_HEADROOM = 64,
    };

    static CBroadcaster* createNew(UsageEnvironment& env, int port, UserAuthenticationDatabase* users);
    ~CBroadcaster() override;

    void SetOwner(CStreamBufThr* owner) { m_pOwner = owner; }
    CStreamBufThr* Owner() const { return m_pOwner; }

    // The encoder a name stands for; -1 for none.
    int EncoderOfName(const char* name);
    // The name under which the encoder's stream stands in the table; false
    // when it has none.
    bool StreamNameOf(int encoder, char* buf, int size);

    // ---- the server's hooks ----
    ServerMediaSession* FindSessionByName(const char* streamName) override;
    int isViewerLimitReached() override;
    // How the metadata sources read the owner's inputs.
    MetadataInputsFn MetadataReader();
    // MaxViewer and the headroom, never fewer than the server's own bound.
    unsigned ConnectionBound() override;
    static unsigned ConnectionBoundFor(int maxViewer);
    void notifySessionEvent(int code, const SocketAddress* clientAddress, int a, int b) override;
    void noteClientConnection(const SocketAddress* clientAddress, int closing) override;
    int useShortLivenessTimeout(const SocketAddress* clientAddress) override;
    int streamIndexForName(const char* streamName, int* index) override;
    int streamNameForIndex(int index, char* buffer, int bufferSize) override;
    int useLongLivenessTimeout() override;
    int isClientAllowed(int clientSocket, const SocketAddress* clientAddress, const char* urlSuffix) override;
    void rewriteRequestURL(char* urlPreSuffix, int preSuffixSize, char* urlSuffix, int suffixSize) override;
    void noteClientSessionClosed(RTSPClientSession* session) override;
    void noteStreamSocketReleased(int rtpSocket, int pushed) override;

    // Forced removal: the stream goes now, its viewers are ended.
    virtual void CloseServerMediaSession(ServerMediaSession* stream);
    // The encoder's stream, when its sub-streams no longer serve it (a new
    // format, a stop), goes with its viewers.
    void EndEncoderViewers(int encoder);

    // ---- the SIP bridge ----
    int StartSIPStream(const char* name, int encoder, int localVideoPort, int localAudioPort,
                       uint8_t videoPayloadType, uint8_t audioPayloadType, const void* destination,
                       int remoteVideoPort, int remoteAudioPort, ServerMediaSession** stream,
                       RTSPServer::RTSPClientSession** pushed, const char* connection, int64_t ssrc) override;
    void* PlaySIPStream(RTSPServer::RTSPClientSession* pushed) override;
    void* CloseSIPStream(ServerMediaSession* stream) override;
    int ForwardPTZCmd(const char* text) override;
    int ForwardTeleBoot(const char* text) override;
    int ForwardAlarmCmd(const char* text) override;
    int ForwardRecordCmd(const char* text) override;
    int ForwardGuardCmd(const char* text) override;
    int ForwardTimeSync(const char* text) override;
    int ForwardIFrameRequest(int encoder) override;
    int UpdateAlarmStatus() override;

    // Where a SIP call's media goes: the caller's address, unless the
    // connection text (network type, address type, address) names an
    // address; that address must be the caller's. 0, or -1 to refuse.
    static int SIPDestination(const SocketAddress& caller, const char* connection, SocketAddress* out);

    static CBroadcaster* sm_pSelf;

protected:
    CBroadcaster(UsageEnvironment& env, int listenSocket, NetPort port, UserAuthenticationDatabase* users);

    ServerMediaSession* CreateServerMediaSession(int encoder, const char* streamName);
    ServerMediaSession* CreateSIPServerMediaSession(const char* name, int encoder, int localVideoPort,
                                                    int localAudioPort, uint8_t videoPayloadType,
                                                    uint8_t audioPayloadType, int64_t ssrc);

private:
    bool IsStale(ServerMediaSession* stream, int encoder);
    // The subsession of one medium of the encoder's stream, unicast or multicast.
    ServerMediaSubsession* MakeVideoSubsession(CSubStream* video, const SubStreamSpec& spec,
                                               const MulticastConfig* mc);
    ServerMediaSubsession* MakeAudioSubsession(CSubStream* audio, int codec, const MulticastConfig* mc);
    ServerMediaSubsession* MakeDataSubsession(CSubStream* data, const MulticastConfig* mc);
    ServerMediaSubsession* MakeMetadataSubsession(CSubStream* video, const MulticastConfig* mc);
    typedef std::function<RTPSink*(UsageEnvironment&, Groupsock*)> SinkMaker;
    // The groupsocks, sink and RTCP instance of a multicast medium around
    // the source (which it closes on failure); null when any part fails.
    MulticastSubsession* MakeMulticast(const char* group, int port, CSubStream* subStream, FramedSource* source,
                                       const SinkMaker& makeSink, unsigned rtcpKbps);
    int NextSessionNumber();
    int ForwardText(const char* dest, int flag, const char* text);

    int m_nSessionCounter;
    CStreamBufThr* m_pOwner;
    std::mutex m_mtxServer;   // FindSessionByName and StartSIPStream
    std::string m_astrEncoderStream[ENCODERS];   // the table name each encoder's stream was built under
};

#endif
