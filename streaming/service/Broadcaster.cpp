/*
 * Serves the encoders' streams to RTSP viewers and sends streams for SIP calls. A viewer's name is
 * mapped to an encoder, whose stream is built on the first lookup, kept under its table name and
 * rebuilt once a sub-stream of it goes stale; tracks are unicast or, when the settings ask for it,
 * multicast. A call gets a stream of its own, told from an encoder's by the owner tag. Lookup, the
 * ending of viewers and the start of a call share m_mtxServer. Settings, sub-streams and filters
 * come from m_pOwner, null at construction; until it is set, lookups find nothing and calls are
 * refused.
 */
#include "Broadcaster.h"

#include "DeviceServerMediaSubsession.h"
#include "DeviceSource.h"
#include "H264VideoStreamDiscreteFramer.h"
#include "JPEGDeviceSource.h"
#include "MulticastSubsession.h"
#include "OnVIFMetaSource.h"
#include "SIPDevice.h"
#include "StreamBufThr.h"
#include "VASource.h"

#include "engine/Groupsock.h"
#include "engine/JPEGVideoRTPSink.h"
#include "engine/RTCPInstance.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The server createNew made last; its destructor clears this only if it still points to that
// server.
CBroadcaster* CBroadcaster::sm_pSelf = nullptr;

namespace {

const char kDescription[] = "ZQE adapted VELTRANO RTSP streamer";
// Owner tag of a SIP call's stream: never an encoder's, so no viewer finds it.
const int kSIPOwnerTag = 0x100;
const uint8_t kNoAudioPayload = 255;   // the answer names no audio
// Numbers run from 0 to this value and start over, so none is ever -1, the value IsStale looks
// for.
const int kSessionCounterWrap = 0x7FFFFFFE;

const uint8_t kMulticastH264Type = 96;
const uint8_t kMulticastAudioType = 97;
// The data and the metadata track both use this type; their ports keep them apart.
const uint8_t kMulticastDataType = 98;

// Compares no further than the prefix, so "Master-0" also matches "Master-0/trackID=1" and
// "Master-01".
bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A decimal number and nothing else; -1 otherwise.
long DecimalOf(const char* text)
{
    // Nine digits at most, so the value fits even a 32-bit long: "12" gives 12, while "", "+1",
    // "1x" and a ten-digit text give -1.
    if (!*text || strlen(text) > 9) return -1;
    for (const char* p = text; *p; ++p)
        if (!isdigit((unsigned char)*p)) return -1;
    return strtol(text, nullptr, 10);
}

} // namespace

// Null when the listen socket cannot be opened; no server object exists then.
CBroadcaster* CBroadcaster::createNew(UsageEnvironment& env, int port, UserAuthenticationDatabase* users)
{
    NetPort listenPort((uint16_t)port);
    // Opening comes before the constructor because, for port 0, it puts the port the system picked
    // into listenPort, and the server has to be given that one.
    int sock = RTSPServer::OpenListenSocket(env, listenPort);
    if (sock < 0) return nullptr;
    sm_pSelf = new CBroadcaster(env, sock, listenPort, users);
    return sm_pSelf;
}

CBroadcaster::CBroadcaster(UsageEnvironment& env, int listenSocket, NetPort port, UserAuthenticationDatabase* users)
    : RTSPServer(env, listenSocket, port, users, 45), m_nSessionCounter(0), m_pOwner(nullptr)
{
}

CBroadcaster::~CBroadcaster()
{
    // The owner drops its pointer to this object first, so that it cannot call into a server that
    // is going away.
    if (m_pOwner) m_pOwner->SetSIPInterface(nullptr);
    // A server created later has already put itself here and must stay.
    if (sm_pSelf == this) sm_pSelf = nullptr;
}

int CBroadcaster::NextSessionNumber()
{
    // Testing before adding keeps the counter from overflowing: 0x7FFFFFFE is still given out, and
    // the next number is 0. The first number of a new server is 1.
    m_nSessionCounter = m_nSessionCounter >= kSessionCounterWrap ? 0 : m_nSessionCounter + 1;
    return m_nSessionCounter;
}

// ---- names ----

int CBroadcaster::EncoderOfName(const char* name)
{
    // Fixed names are tried first, then the owner's aliases, then a bare number. An alias "2"
    // given to encoder 0 therefore wins over the number 2, which would mean encoder 1.
    if (!name || !*name) return -1;
    if (strcmp(name, "Primary") == 0 || StartsWith(name, "Master-0")) return 0;
    if (strcmp(name, "Secondary") == 0 || StartsWith(name, "Slave-0")) return 1;
    int index = -1;
    // The range check matters because the result indexes m_astrEncoderStream.
    if (streamIndexForName(name, &index) == 0 && index >= 0 && index < ENCODERS) return index;
    const long number = DecimalOf(name);
    // Numbers in a name count from 1: "1" is encoder 0, "2" is encoder 1, and "3" is no encoder
    // unless it is an alias.
    return number == 1 || number == 2 ? (int)number - 1 : -1;
}

bool CBroadcaster::StreamNameOf(int encoder, char* buf, int size)
{
    if (encoder < 0 || encoder >= ENCODERS || !buf || size <= 0) return false;
    // The alias from the owner's tables comes first; an empty one counts as none.
    if (streamNameForIndex(encoder, buf, size) == 0 && buf[0]) return true;
    // Only encoders 0 and 1 have a fixed name to fall back on, one that EncoderOfName maps back to
    // the same encoder. The others have no stream name without an alias.
    if (encoder > 1) return false;
    snprintf(buf, size, "%s", encoder == 0 ? "Master-0" : "Slave-0");
    return true;
}

int CBroadcaster::streamIndexForName(const char* streamName, int* index)
{
    if (!m_pOwner || !streamName || !index) return -1;
    const int encoder = m_pOwner->Tables().EncoderForAlias(streamName);
    // On failure *index is left as it was, so callers have to look at the return value or preset
    // it.
    if (encoder < 0) return -1;
    *index = encoder;
    return 0;
}

int CBroadcaster::streamNameForIndex(int index, char* buffer, int bufferSize)
{
    if (!m_pOwner) return -1;
    return m_pOwner->Tables().EncoderAlias(index, buffer, bufferSize);
}

void CBroadcaster::rewriteRequestURL(char* urlPreSuffix, int preSuffixSize, char* urlSuffix, int suffixSize)
{
    if (!m_pOwner || !urlPreSuffix || !urlSuffix) return;
    // The name is taken from the prefix if that holds text, otherwise from the suffix, and is
    // replaced in that same buffer; the other one stays untouched.
    char* text = urlPreSuffix[0] ? urlPreSuffix : urlSuffix;
    const int size = urlPreSuffix[0] ? preSuffixSize : suffixSize;
    if (!text[0] || size <= 0) return;
    int encoder = -1;
    if (StartsWith(text, "Master-0")) {
        encoder = 0;
    } else if (StartsWith(text, "Slave-0")) {
        encoder = 1;
    } else if (StartsWith(text, "video") && isdigit((unsigned char)text[5])) {
        // Reads up to the first character that is no digit: "video1" and "video1x" both give
        // encoder 0. "video0" and numbers above ENCODERS leave the URL as it came.
        const long number = strtol(text + 5, nullptr, 10);
        if (number >= 1 && number <= ENCODERS) encoder = (int)number - 1;
    }
    if (encoder < 0) return;
    char alias[STREAM_NAME_SIZE];
    // Without an alias the text stays as it is; EncoderOfName still understands "Master-0" and
    // "Slave-0" by themselves.
    if (streamNameForIndex(encoder, alias, sizeof(alias)) != 0 || !alias[0]) return;
    snprintf(text, size, "%s", alias);
}

// ---- streams ----

ServerMediaSession* CBroadcaster::FindSessionByName(const char* streamName)
{
    // Held from the lookup to the end of the build, so that two requests cannot build the same
    // encoder's stream twice. The helpers called below run under it and must not lock it again,
    // since a std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mtxServer);
    if (!m_pOwner || !streamName || m_pOwner->IsServerStopping()) return nullptr;

    char name[STREAM_NAME_SIZE];
    snprintf(name, sizeof(name), "%s", streamName);
    // Whatever follows a question mark is not part of the name: "Master-0?x=1" is looked up as
    // "Master-0". The cut is made in a copy, as the caller's text is const.
    if (char* query = strchr(name, '?')) *query = '\0';
    const int encoder = EncoderOfName(name);
    if (encoder < 0 || !m_pOwner->Tables().IsEncoderEnabled(encoder)) return nullptr;
    char tableName[STREAM_NAME_SIZE];
    // Every spelling of an encoder ends in one table name here, so viewers asking for "1",
    // "Primary" or the alias share a single stream.
    if (!StreamNameOf(encoder, tableName, sizeof(tableName))) return nullptr;

    // A stream left under a name the encoder no longer has goes first.
    std::string& built = m_astrEncoderStream[encoder];
    if (!built.empty() && built != tableName) {
        ServerMediaSession* old = FindSession(built.c_str());
        // The tag is compared because another stream may have taken that name since; only this
        // encoder's own is closed.
        if (old && old->OwnerTag() == encoder) CloseServerMediaSession(old);
        // Forgotten even if no stream was found, or the old name would be searched for at each
        // lookup.
        built.clear();
    }

    ServerMediaSession* stream = FindSession(tableName);
    if (stream && stream->OwnerTag() != encoder) return nullptr;   // a SIP call's
    // The old tracks describe sub-streams that have changed, so the stream is closed with its
    // viewers and built anew in the same call.
    if (stream && IsStale(stream, encoder)) {
        CloseServerMediaSession(stream);
        stream = nullptr;
    }
    if (!stream) {
        stream = CreateServerMediaSession(encoder, tableName);
        if (!stream) return nullptr;
        // An encoder with no track to offer gets no stream. The session is not yet registered, so
        // closing it directly is enough and CloseServerMediaSession is not needed.
        if (stream->SubsessionCount() == 0) {
            Medium::CloseMedium(stream);
            return nullptr;
        }
        AddSession(stream);
        // A reference into m_astrEncoderStream: this records the name under which
        // EndEncoderViewers, or a lookup after a change of alias, finds the stream.
        built = tableName;
        // A multicast encoder sends from now on, viewers or not.
        ServerMediaSubsessionIterator it(*stream);
        while (ServerMediaSubsession* sub = it.NextSubsession())
            if (MulticastSubsession* mcast = dynamic_cast<MulticastSubsession*>(sub)) mcast->StartPlaying();
    }
    if (stream->ReferenceCount() == 0) m_pOwner->TouchSubStream(encoder);
    return stream;
}

bool CBroadcaster::IsStale(ServerMediaSession*, int encoder)
{
    // CreateServerMediaSession gives each sub-stream it uses a number of 0 or more, so -1 on a
    // configured one means that the present stream was not built on it. A missing or unconfigured
    // sub-stream is not stale.
    auto stale = [this, encoder](int kind) {
        CSubStream* sub = m_pOwner->FindSubStream(encoder, kind);
        return sub && sub->IsConfigured() && sub->GetSessionNumber() == -1;
    };
    if (stale(CSubStream::KIND_VIDEO)) return true;
    // Audio and data count only while they would get a track. A rebuild would not number a
    // sub-stream that is switched off, so the stream would look stale at every lookup and cut off
    // its viewers each time.
    if (stale(CSubStream::KIND_AUDIO) && m_pOwner->Tables().IsAudioEnabled()) return true;
    return !m_pOwner->IsDataDropped() && stale(CSubStream::KIND_DATA);
}

void CBroadcaster::EndEncoderViewers(int encoder)
{
    if (!m_pOwner || encoder < 0 || encoder >= ENCODERS) return;
    std::lock_guard<std::mutex> lock(m_mtxServer);
    // Searched by the name it was built under, not the present alias, which may have changed
    // since.
    const std::string& built = m_astrEncoderStream[encoder];
    ServerMediaSession* stream = built.empty() ? nullptr : FindSession(built.c_str());
    // A stream built since on the new format stays.
    if (stream && stream->OwnerTag() == encoder && IsStale(stream, encoder)) CloseServerMediaSession(stream);
}

void CBroadcaster::CloseServerMediaSession(ServerMediaSession* stream)
{
    if (!stream) return;
    // Left without the stream they would wait for ever on an open connection.
    EndViewersOfStream(stream);
    // Both are set before RemoveSession, the last use of the pointer; callers must treat the
    // stream as gone afterwards.
    stream->SetDeleteWhenUnreferenced(1);
    stream->SetReferenceCount(0);
    RemoveSession(stream);
}

ServerMediaSession* CBroadcaster::CreateServerMediaSession(int encoder, const char* streamName)
{
    ServerMediaSession* stream = ServerMediaSession::createNew(Env(), streamName, streamName, kDescription, 0, nullptr);
    if (!stream) return nullptr;
    // One number for all sub-streams of this build. It is used up even when the build fails.
    const int number = NextSessionNumber();
    auto fail = [stream]() -> ServerMediaSession* {
        Medium::CloseMedium(stream);
        return nullptr;
    };
    MulticastConfig mcBuf;
    // Null means unicast. Otherwise it points to the local mcBuf, so nothing that outlives this
    // call may keep it; the sink makers below do not capture it.
    const MulticastConfig* mc =
        m_pOwner->Settings().GetMulticast(encoder, &mcBuf) == 0 && mcBuf.MulticastUsage != 0 ? &mcBuf : nullptr;

    CSubStream* video = m_pOwner->FindSubStream(encoder, CSubStream::KIND_VIDEO);
    ServerMediaSubsession* videoTrack = nullptr;
    // An encoder without a video sub-stream can still give a stream with audio alone, but then has
    // neither data nor metadata.
    if (video) {
        SubStreamSpec spec;
        video->GetSpec(&spec);
        // An H.264 encoder whose sprop text is still empty gives no stream. Nothing is kept of the
        // attempt, so a later lookup tries again.
        if (!spec.configured || spec.codec < 0 || (spec.codec == 1 && !spec.sprop[0])) return fail();
        // Has to come before the track is made: the multicast makers copy the number from the
        // sub-stream into their source. The same order holds for audio and data.
        video->SetSessionNumber(number);
        videoTrack = MakeVideoSubsession(video, spec, mc);
        if (!videoTrack || !stream->AppendSubsession(videoTrack)) return fail();
    }

    if (m_pOwner->Tables().IsAudioEnabled()) {
        CSubStream* audio = m_pOwner->FindSubStream(encoder, CSubStream::KIND_AUDIO);
        // Audio that is not configured is left out, but configured audio without a codec fails the
        // whole stream.
        if (audio && audio->IsConfigured()) {
            const int codec = audio->GetCodec();
            if (codec < 0) return fail();
            audio->SetSessionNumber(number);
            ServerMediaSubsession* track = MakeAudioSubsession(audio, codec, mc);
            if (!track || !stream->AppendSubsession(track)) return fail();
        }
    }

    if (!m_pOwner->IsDataDropped() && videoTrack) {
        CSubStream* data = m_pOwner->FindSubStream(encoder, CSubStream::KIND_DATA);
        if (data && data->IsConfigured()) {
            if (data->GetCodec() < 0) return fail();
            data->SetSessionNumber(number);
            ServerMediaSubsession* track = MakeDataSubsession(data, mc);
            if (!track || !stream->AppendSubsession(track)) return fail();
        }
    }

    StreamerConfig cfg;
    m_pOwner->GetStreamerConfig(&cfg);
    if (video && cfg.ONVIFMetadataStreaming) {
        // The metadata track is a bonus: a stream goes out without it.
        if (ServerMediaSubsession* track = MakeMetadataSubsession(video, mc)) {
            m_pOwner->Settings().RefreshLocalAddresses();
            if (!stream->AppendSubsession(track)) Medium::CloseMedium(track);
        }
    }
    // Set only on a finished stream; FindSessionByName and EndEncoderViewers take a stream for an
    // encoder's only if the tag equals its index.
    stream->SetOwnerTag(encoder);
    return stream;
}

// ---- the media of a stream ----

ServerMediaSubsession* CBroadcaster::MakeVideoSubsession(CSubStream* video, const SubStreamSpec& spec,
                                                         const MulticastConfig* mc)
{
    // Codec 0 is JPEG and 1 is H.264; any other gives null, and the caller then drops the whole
    // stream.
    if (!mc) {
        if (spec.codec == 0) return MJPEGServerMediaSubsession::createNew(Env(), video, 1);
        if (spec.codec == 1) return H264VideoServerMediaSubsession::createNew(Env(), video, 1, 1);
        return nullptr;
    }
    if (spec.codec == 0) {
        JPEGDeviceSource* source = JPEGDeviceSource::createNew(Env(), video);
        source->SetSessionNumber(video->GetSessionNumber());
        return MakeMulticast(mc->videoAddress, mc->VideoRTPPort, video, source,
                             [](UsageEnvironment& env, Groupsock* gs) -> RTPSink* {
                                 return JPEGVideoRTPSink::createNew(env, gs);
                             },
                             DeviceServerMediaSubsession::KBPS_JPEG);
    }
    if (spec.codec == 1) {
        DeviceSource* device = DeviceSource::createNew(Env(), video);
        device->SetSessionNumber(video->GetSessionNumber());
        device->SetSplit(spec.codec);
        H264VideoStreamDiscreteFramer* framer = H264VideoStreamDiscreteFramer::createNew(Env(), device);
        // The sink maker holds its own copy, so it does not depend on how long the caller's spec
        // lives.
        const SubStreamSpec copy = spec;
        return MakeMulticast(mc->videoAddress, mc->VideoRTPPort, video, framer,
                             [copy](UsageEnvironment& env, Groupsock* gs) {
                                 return H264VideoServerMediaSubsession::NewSink(env, gs, kMulticastH264Type, copy);
                             },
                             DeviceServerMediaSubsession::KBPS_H264);
    }
    return nullptr;
}

ServerMediaSubsession* CBroadcaster::MakeAudioSubsession(CSubStream* audio, int codec, const MulticastConfig* mc)
{
    if (!mc) return AudioServerMediaSubsession::createNew(Env(), audio, 1, codec);
    // Multicast takes codecs 0 to 3. The check stands before the source is created, so there is
    // nothing to release.
    if (codec < 0 || codec > 3) return nullptr;
    DeviceSource* source = DeviceSource::createNew(Env(), audio);
    source->SetSessionNumber(audio->GetSessionNumber());
    MulticastSubsession* track = MakeMulticast(
        mc->audioAddress, mc->AudioRTPPort, audio, source,
        [codec](UsageEnvironment& env, Groupsock* gs) {
            return AudioServerMediaSubsession::NewSink(env, gs, codec, kMulticastAudioType);
        },
        DeviceServerMediaSubsession::KBPS_SMALL);
    // On null MakeMulticast has already released the source, here and in the other makers.
    if (track) track->SetSubStream(audio);
    return track;
}

ServerMediaSubsession* CBroadcaster::MakeDataSubsession(CSubStream* data, const MulticastConfig* mc)
{
    if (!mc) return VAServerMediaSubsession::createNew(Env(), data, 1);
    VASource* source = VASource::createNew(Env(), data);
    source->SetSessionNumber(data->GetSessionNumber());
    MulticastSubsession* track =
        MakeMulticast(mc->dataAddress, mc->DataRTPPort, data, source,
                      [](UsageEnvironment& env, Groupsock* gs) {
                          return DeviceServerMediaSubsession::NewApplicationSink(env, gs, kMulticastDataType, "VAdata");
                      },
                      DeviceServerMediaSubsession::KBPS_SMALL);
    // Kind 0 marks the data track and kind 1 the metadata track, which are multicast to the same
    // group.
    if (track) track->SetKind(0);
    return track;
}

ServerMediaSubsession* CBroadcaster::MakeMetadataSubsession(CSubStream* video, const MulticastConfig* mc)
{
    if (video->GetCodec() < 0) return nullptr;
    if (!mc) return COnVIFMetaServerMediaSubsession::createNew(Env(), video, 1, MetadataReader());
    COnVIFMetaSource* source = COnVIFMetaSource::createNew(Env(), video, MetadataReader());
    source->SetSessionNumber(video->GetSessionNumber());
    // Two ports above the data track, whose RTCP takes the one in between: with DataRTPPort 5004,
    // data uses 5004 and 5005, metadata 5006 and 5007.
    MulticastSubsession* track =
        MakeMulticast(mc->dataAddress, mc->DataRTPPort + 2, video, source,
                      [](UsageEnvironment& env, Groupsock* gs) {
                          return DeviceServerMediaSubsession::NewApplicationSink(env, gs, kMulticastDataType,
                                                                                 "vnd.onvif.metadata");
                      },
                      DeviceServerMediaSubsession::KBPS_SMALL);
    if (track) track->SetKind(1);
    return track;
}

// Takes over the source whatever happens: it ends up in the returned track, or is closed before
// null is returned, so callers must not touch it after a failure.
MulticastSubsession* CBroadcaster::MakeMulticast(const char* group, int port, CSubStream* subStream,
                                                 FramedSource* source, const SinkMaker& makeSink, unsigned rtcpKbps)
{
    SocketAddress address{};
    StreamerConfig cfg;
    m_pOwner->GetStreamerConfig(&cfg);
    // Port 65535 is refused because RTCP uses the port above: 65534 is the highest that leaves
    // room for it.
    if (!source || !group || StrToSockAddr(group, &address.sa) != 1 || port <= 0 || port >= 65535) {
        Medium::CloseMedium(source);
        return nullptr;
    }
    const uint8_t ttl = (uint8_t)cfg.TTL;
    Groupsock* rtpGS = new Groupsock(Env(), address, NetPort((uint16_t)port), ttl);
    Groupsock* rtcpGS = new Groupsock(Env(), address, NetPort((uint16_t)(port + 1)), ttl);
    RTPSink* sink = nullptr;
    RTCPInstance* rtcp = nullptr;
    // The sink is made only when both sockets are open. Each later step needs the one before, so a
    // failure anywhere leaves the rest null and ends in the cleanup below.
    if (rtpGS->SocketNum() >= 0 && rtcpGS->SocketNum() >= 0) {
        subStream->ApplyDSCP(rtpGS->SocketNum());
        sink = makeSink(Env(), rtpGS);
    }
    if (sink) {
        char cname[101];
        if (gethostname(cname, sizeof(cname)) != 0) cname[0] = '\0';
        // gethostname may leave a name that was cut short without its closing zero.
        cname[sizeof(cname) - 1] = '\0';
        rtcp = RTCPInstance::createNew(Env(), rtcpGS, rtcpKbps, (const unsigned char*)cname, sink, nullptr, false);
    }
    MulticastSubsession* track = rtcp ? MulticastSubsession::createNew(sink, source, rtcp) : nullptr;
    // Taken down against the order of building: RTCP refers to the sink, and both use the sockets,
    // which therefore go last.
    if (!track) {
        Medium::CloseMedium(rtcp);
        Medium::CloseMedium(sink);
        Medium::CloseMedium(source);
        delete rtpGS;
        delete rtcpGS;
    }
    return track;
}

// ---- hooks ----

int CBroadcaster::isViewerLimitReached()
{
    if (!m_pOwner) return RTSPServer::isViewerLimitReached();
    StreamerConfig cfg;
    m_pOwner->GetStreamerConfig(&cfg);
    // With MaxViewer 10 the answer is 1 as soon as ten client sessions are counted.
    return CountClientSessions() >= cfg.MaxViewer ? 1 : 0;
}

MetadataInputsFn CBroadcaster::MetadataReader()
{
    CStreamBufThr* owner = m_pOwner;
    if (!owner) return nullptr;
    // Captures the owner, not this server, and reads the values at each call rather than now. The
    // owner has to outlive every track that holds the function.
    return [owner](MetadataInputs* in) {
        in->srm = owner->GetSRMWord();
        in->vcaStatus = owner->GetVCAStatus();
        in->sensorCount = owner->Settings().GetSensorCount();
        in->smartAnalytics = owner->Settings().GetSmartAnalyticsSupport();
        return owner->TakeMetadataInitialized() != 0;
    };
}

unsigned CBroadcaster::ConnectionBoundFor(int maxViewer)
{
    // A negative maximum counts as 0. The bound grows with the viewers allowed but never drops
    // below MAX_CONNECTIONS.
    const long bound = (long)(maxViewer > 0 ? maxViewer : 0) + CONNECTION_HEADROOM;
    return bound > MAX_CONNECTIONS ? (unsigned)bound : (unsigned)MAX_CONNECTIONS;
}

unsigned CBroadcaster::ConnectionBound()
{
    if (!m_pOwner) return RTSPServer::ConnectionBound();
    StreamerConfig cfg;
    m_pOwner->GetStreamerConfig(&cfg);
    return ConnectionBoundFor(cfg.MaxViewer);
}

void CBroadcaster::notifySessionEvent(int code, const SocketAddress* clientAddress, int a, int b)
{
    if (m_pOwner) m_pOwner->SendClientLog(code, clientAddress ? &clientAddress->sa : nullptr, a, b);
}

void CBroadcaster::noteClientConnection(const SocketAddress* clientAddress, int closing)
{
    if (m_pOwner && clientAddress) m_pOwner->NoteRecordingServerConnection(&clientAddress->sa, closing);
}

int CBroadcaster::useShortLivenessTimeout(const SocketAddress* clientAddress)
{
    return m_pOwner && clientAddress ? m_pOwner->Settings().IsRecordingServer(&clientAddress->sa) : 0;
}

int CBroadcaster::useLongLivenessTimeout()
{
    // Mode 2 is the one in which calls are sent as a program stream.
    return m_pOwner && m_pOwner->GetSIPMode() == 2 ? 1 : 0;
}

int CBroadcaster::isClientAllowed(int, const SocketAddress* clientAddress, const char*)
{
    // Without an owner to ask, or without an address to check, the client is refused.
    if (!m_pOwner) return 0;
    return clientAddress ? m_pOwner->CheckIPFilter(&clientAddress->sa) : 0;
}

void CBroadcaster::noteClientSessionClosed(RTSPClientSession* session)
{
    // The counterpart of WatchClientSession in StartSIPStream: the SIP device must not keep a
    // session that has closed.
    CSIPDevice* device = m_pOwner ? m_pOwner->SIPDevice() : nullptr;
    if (device) device->RemoveClientSession(session);
}

void CBroadcaster::noteStreamSocketReleased(int rtpSocket, int)
{
    CSIPDevice* device = m_pOwner ? m_pOwner->SIPDevice() : nullptr;
    if (device) device->RemoveClientSocket(rtpSocket);
}

// ---- the SIP bridge ----

int CBroadcaster::SIPDestination(const SocketAddress& caller, const char* connection, SocketAddress* out)
{
    *out = caller;
    // Without a connection text the media goes to the caller. The text can only confirm that
    // address or have the call refused; it never sends the media elsewhere.
    if (!connection) return 0;
    char words[3][STREAM_NAME_SIZE] = {};
    // Expects three words as in an SDP connection line, network type, address type and address.
    // Each may fill 256 bytes with its closing zero, so STREAM_NAME_SIZE must not be smaller. With
    // fewer words the caller's address stands.
    const int count = sscanf(connection, "%255s %255s %255s", words[0], words[1], words[2]);
    if (count < 3) return 0;
    SocketAddress named{};
    if (StrToSockAddr(words[2], &named.sa) != 1) return -1;
    // As texts, so that a caller seen as an IPv4-mapped IPv6 address matches its IPv4 address.
    char namedText[64] = "", callerText[64] = "";
    SockAddrToStr(&named.sa, namedText, sizeof(namedText));
    if (SockAddrToStr(&caller.sa, callerText, sizeof(callerText)) != 0 || strcmp(namedText, callerText) != 0)
        return -1;
    return 0;
}

// Returns -1 when the call is refused, with *stream left alone; 1 when the stream exists but could
// not be pushed, with *stream set and *pushed null; 0 when both are set. Nothing is started here:
// PlaySIPStream does that.
int CBroadcaster::StartSIPStream(const char* name, int encoder, int localVideoPort, int localAudioPort,
                                 uint8_t videoPayloadType, uint8_t audioPayloadType, const void* destination,
                                 int remoteVideoPort, int remoteAudioPort, ServerMediaSession** stream,
                                 RTSPServer::RTSPClientSession** pushed, const char* connection, int64_t ssrc)
{
    std::lock_guard<std::mutex> lock(m_mtxServer);
    if (!m_pOwner || m_pOwner->IsServerStopping() || !name || !*name || !stream || !pushed || !destination)
        return -1;
    StreamerConfig cfg;
    m_pOwner->GetStreamerConfig(&cfg);
    if (!cfg.AnonymousEnable) return -1;
    // A call must not take over the stream of an encoder's name.
    if (EncoderOfName(name) >= 0) return -1;
    SocketAddress caller;
    // Copies a whole SocketAddress, so destination must point to one and not to a shorter IPv4
    // structure.
    memcpy(&caller, destination, sizeof(caller));
    SocketAddress target;
    if (SIPDestination(caller, connection, &target) != 0) {
        m_pOwner->SendLog(LOG_LVL_WARNING, "SIP call refused: its media address is not the caller's");
        return -1;
    }

    ServerMediaSession* sms = FindSession(name);
    // Encoders' tags are their indexes, calls' tags start at 0x100: tag 1 is the stream of encoder
    // 1, 0x101 a call's stream fed by that encoder.
    if (sms && sms->OwnerTag() < kSIPOwnerTag) return -1;   // a viewers' stream of that name
    // The call's stream whose sub-streams a reset of its encoder dropped: the
    // call holds it until it ends, which the loop does next; nothing more is
    // built on it.
    if (sms && !m_pOwner->HasSession(name)) return -1;
    // A call's stream that still has its sub-streams is used again and only gets a new push
    // session.
    if (!sms) {
        sms = CreateSIPServerMediaSession(name, encoder, localVideoPort, localAudioPort, videoPayloadType,
                                          audioPayloadType, ssrc);
        if (!sms) return -1;
        AddSession(sms);
    }

    RTSPClientSession* session = CreatePushSession(sms, target, (uint16_t)remoteVideoPort, (uint16_t)remoteAudioPort);
    *pushed = session;
    // The call owns the stream from here, also when it cannot be pushed: the
    // SIP device then declines the call and closes the stream.
    *stream = sms;
    if (!session) return 1;
    if (CSIPDevice* device = m_pOwner->SIPDevice()) device->WatchClientSession(session);
    return 0;
}

ServerMediaSession* CBroadcaster::CreateSIPServerMediaSession(const char* name, int encoder, int localVideoPort,
                                                              int localAudioPort, uint8_t videoPayloadType,
                                                              uint8_t audioPayloadType, int64_t ssrc)
{
    // The encoder's own sub-stream serves as a model only. The call gets one under its name with
    // the same spec, and the tracks are built on that.
    CSubStream* video = m_pOwner->FindSubStream(encoder, CSubStream::KIND_VIDEO);
    if (!video) return nullptr;
    SubStreamSpec spec;
    video->GetSpec(&spec);
    const bool programStream = m_pOwner->GetSIPMode() == 2;
    if (!spec.configured || spec.codec < 0 || (spec.codec == 1 && !spec.sprop[0])) return nullptr;
    // The program stream's map announces H.264: a JPEG encoder cannot go in it.
    if (programStream && spec.codec != 1) return nullptr;

    ServerMediaSession* sms = ServerMediaSession::createNew(Env(), name, name, kDescription, 0, nullptr);
    if (!sms) return nullptr;
    const int number = NextSessionNumber();
    // Goes through CloseSIPStream because the call's sub-streams, kept by the owner under its
    // name, have to go as well as the session.
    auto fail = [this, sms]() -> ServerMediaSession* {
        CloseSIPStream(sms);
        return nullptr;
    };

    CSubStream* callVideo = m_pOwner->CSIPSubstreamMgr::GetSubStream(name, encoder, CSubStream::KIND_VIDEO);
    if (!callVideo) return fail();
    callVideo->CopySpec(*video);
    const uint16_t videoPort = (uint16_t)localVideoPort;
    ServerMediaSubsession* track;
    CStreamBufThr* owner = m_pOwner;
    if (programStream)
        track = PSServerMediaSubsession::createNew(Env(), callVideo, 1, 1, videoPayloadType, videoPort,
                                                   [owner] { return owner->Tables().AudioEnableValue(); }, ssrc);
    else if (spec.codec == 0)
        track = MJPEGServerMediaSubsession::createNew(Env(), callVideo, 1, videoPayloadType, videoPort);
    else
        track = H264VideoServerMediaSubsession::createNew(Env(), callVideo, 1, 1, videoPayloadType, videoPort);
    if (!sms->AppendSubsession(track)) return fail();
    callVideo->TouchRequest();
    callVideo->SetSessionNumber(number);

    // Audio has a track of its own only where the answer names it: a call
    // has the tracks its answer names and no others.
    if (audioPayloadType != kNoAudioPayload && m_pOwner->Tables().IsAudioEnabled() && localAudioPort > 0) {
        // Audio is taken from index 0 whichever encoder gives the video.
        CSubStream* audio = m_pOwner->FindSubStream(0, CSubStream::KIND_AUDIO);
        if (audio && audio->IsConfigured()) {
            const int codec = audio->GetCodec();
            if (codec < 0) return fail();
            CSubStream* callAudio = m_pOwner->CSIPSubstreamMgr::GetSubStream(name, 0, CSubStream::KIND_AUDIO);
            if (!callAudio) return fail();
            callAudio->CopySpec(*audio);
            callAudio->SetConfigured(1);
            ServerMediaSubsession* audioTrack = AudioServerMediaSubsession::createNew(
                Env(), callAudio, 1, codec, audioPayloadType, (uint16_t)localAudioPort);
            if (!sms->AppendSubsession(audioTrack)) return fail();
            callAudio->SetSessionNumber(number);
        }
    }
    // Encoder 1 gives 0x101, which equals no encoder's index, so FindSessionByName never hands
    // this stream to a viewer.
    sms->SetOwnerTag(kSIPOwnerTag + encoder);
    return sms;
}

void* CBroadcaster::PlaySIPStream(RTSPServer::RTSPClientSession* pushed)
{
    if (!pushed) return nullptr;
    pushed->StartStreams();
    // The cast comes before the change to void* because a base class may lie at another address
    // within the object; the receiver must cast back to exactly this type.
    return static_cast<CSIPVeltranoInterace*>(this);
}

void* CBroadcaster::CloseSIPStream(ServerMediaSession* stream)
{
    // Takes no lock, because a failed build calls it while StartSIPStream holds m_mtxServer.
    if (stream) {
        // Done first, as the name is read from the stream, which may be gone after
        // CloseServerMediaSession. Once the owner has dropped the name, HasSession no longer finds
        // it.
        if (m_pOwner && stream->StreamName()[0]) m_pOwner->RemoveSession(stream->StreamName());
        stream->resetSubsessionFlag();
        CloseServerMediaSession(stream);
    }
    return static_cast<CSIPVeltranoInterace*>(this);
}

int CBroadcaster::ForwardText(const char* dest, int flag, const char* text)
{
    // The forwarders below differ only in the endpoint and the command they name; -1 means there
    // is no owner to send through.
    return m_pOwner ? m_pOwner->SendTextMsg(dest, MSG_GBTCommand, flag, text) : -1;
}

int CBroadcaster::ForwardPTZCmd(const char* text)
{
    return ForwardText(EP_PTZ, GBT_PTZCmd, text);
}

int CBroadcaster::ForwardTeleBoot(const char* text)
{
    return ForwardText(EP_MAIN, GBT_TeleBoot, text);
}

int CBroadcaster::ForwardAlarmCmd(const char* text)
{
    return ForwardText(EP_EVENT, GBT_AlarmCmd, text);
}

int CBroadcaster::ForwardRecordCmd(const char* text)
{
    return ForwardText(EP_RECBUFFER, GBT_RecordCmd, text);
}

int CBroadcaster::ForwardGuardCmd(const char* text)
{
    return ForwardText(EP_EVENT, GBT_GuardCmd, text);
}

int CBroadcaster::ForwardTimeSync(const char* text)
{
    // Not sent through ForwardText, since the time goes out as a configuration update and not as a
    // MSG_GBTCommand.
    return m_pOwner ? m_pOwner->SendTextMsg(EP_NETWORK, MSG_ConfigUpdate, CFG_Time, text) : -1;
}

int CBroadcaster::ForwardIFrameRequest(int encoder)
{
    // Key frames are requested this way only in SIP mode 2; in other modes nothing is sent and the
    // result is -1.
    if (!m_pOwner || m_pOwner->GetSIPMode() != 2) return -1;
    MsgInt msg;
    // Cleared first, so that header fields not set below go out as zero.
    memset(&msg, 0, sizeof(msg));
    memcpy(msg.hdr.sender, m_pOwner->GetName(), 3);
    msg.hdr.id = MSG_ForceIFrame;
    msg.value = encoder;
    return m_pOwner->SendTo(EP_CAMVIDEO, &msg, sizeof(msg));
}

int CBroadcaster::UpdateAlarmStatus()
{
    return m_pOwner ? m_pOwner->UpdateAlarmStatus() : -1;
}
