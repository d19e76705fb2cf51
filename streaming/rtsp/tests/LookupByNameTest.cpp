// Finding media by name: each class's lookup, with its own refusal text.

#include "RtspTestServer.h"
#include "TestNamespace.h"

#include "engine/Groupsock.h"
#include "engine/RTCPInstance.h"
#include "engine/SimpleRTPSink.h"
#include "engine/SimpleRTPSource.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RTSPClient.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// A lookup by name as a function of the name alone: the medium, or null.
template <class TKind>
std::function<Medium*(const char*)> LookupOf(UsageEnvironment& env,
                                             bool (*find)(UsageEnvironment&, const char*, TKind*&))
{
    // The environment is captured by reference and must outlive the returned function. A lookup
    // that reports failure gives null whatever it left in result, and a found object is handed
    // back as its Medium base so that all kinds can be compared alike.
    return [&env, find](const char* name) -> Medium* {
        TKind* result = nullptr;
        return find(env, name, result) ? result : nullptr;
    };
}

} // namespace

// Every lookup by name takes media of its own kind only and says why it
// refused another; the RTP lookups first say when a medium is no sink or
// no source at all.
TEST(Medium, LookupsByNameTakeTheirOwnKindOnly)
{
    // The server and the groupsocks bind ports the system picks.
    ORVIX_RUN_IN_NAMESPACE("-n");
    ASSERT_EQ(LayOutEth0(), 0);
    CTestLoop loop;
    UsageEnvironment& env = loop.Env();
    CTestStreamServer* server = CTestStreamServer::createNew(env);
    ASSERT_NE(server, nullptr);
    ServerMediaSession* stream = ServerMediaSession::createNew(env, "probe", "probe", "test stream");
    Groupsock rtpGs(env, SocketAddress{}, NetPort(0), 255);
    Groupsock rtcpGs(env, SocketAddress{}, NetPort(0), 255);
    // The sink and the source share one groupsock. Both groupsocks live on the stack, so the media
    // using them are closed at the end of the test, before they go out of scope.
    SimpleRTPSink* sink = SimpleRTPSink::createNew(env, &rtpGs, 96, 90000, "video", "X-TEST");
    SimpleRTPSource* source = SimpleRTPSource::createNew(env, &rtpGs, 96, 90000, "video/X-TEST");
    CListSource* framed = CListSource::createNew(env, {});
    RTCPInstance* rtcp = RTCPInstance::createNew(env, &rtcpGs, 100, (const unsigned char*)"camera", sink, nullptr);
    RTSPClient* client = RTSPClient::createNew(env);
    MediaSession* session = MediaSession::createNew(env, "v=0\r\ns=probe\r\n");
    ASSERT_NE(session, nullptr);

    // These values index the table below and fill the takenBy sets, so the order here must match
    // the order of the lookups. KINDS comes last and gives their number.
    enum { SOURCE, FRAMED, SINK, RTP_SINK, RTP_SOURCE, RTCP, SERVER, CLIENT, SESSION, STREAM, KINDS };
    struct CLookup {
        const char* notKind;
        std::function<Medium*(const char*)> find;
    };
    const CLookup lookups[KINDS] = {
        {" is not a media source", LookupOf<MediaSource>(env, MediaSource::LookupByName)},
        {" is not a framed source", LookupOf<FramedSource>(env, FramedSource::LookupByName)},
        {" is not a media sink", LookupOf<MediaSink>(env, MediaSink::LookupByName)},
        {" is not a RTP sink", LookupOf<RTPSink>(env, RTPSink::LookupByName)},
        {" is not a RTP source", LookupOf<RTPSource>(env, RTPSource::LookupByName)},
        {" is not a RTCP instance", LookupOf<RTCPInstance>(env, RTCPInstance::LookupByName)},
        {" is not a RTSP server", LookupOf<RTSPServer>(env, RTSPServer::FindServerByName)},
        {" is not a RTSP client", LookupOf<RTSPClient>(env, RTSPClient::FindClientByName)},
        {" is not a 'MediaSession' object", LookupOf<MediaSession>(env, MediaSession::FindByName)},
        {" is not a 'ServerMediaSession' object", LookupOf<ServerMediaSession>(env, ServerMediaSession::FindByName)},
    };
    // Each medium and the lookups that take it.
    const struct {
        Medium* medium;
        // A medium is also taken by the lookups of its base classes: the RTP source counts as a
        // media source and a framed source too, while the list source is no RTP source.
        std::set<int> takenBy;
    } media[] = {
        {sink, {SINK, RTP_SINK}},
        {source, {SOURCE, FRAMED, RTP_SOURCE}},
        {framed, {SOURCE, FRAMED}},
        {rtcp, {RTCP}},
        {server, {SERVER}},
        {client, {CLIENT}},
        {session, {SESSION}},
        {stream, {STREAM}},
    };
    // Eight media against ten lookups make 80 pairs: 12 must find the medium and 68 must refuse it
    // with the right text.
    for (const auto& m : media) {
        for (int kind = 0; kind < KINDS; ++kind) {
            std::string name = m.medium->Name();
            // Cleared for each pair, so that a refusal text left by an earlier lookup cannot pass
            // for this one's.
            env.SetResultText("");
            Medium* found = lookups[kind].find(name.c_str());
            if (m.takenBy.count(kind)) {
                EXPECT_EQ(found, m.medium) << name << lookups[kind].notKind;
                continue;
            }
            EXPECT_EQ(found, nullptr) << name << lookups[kind].notKind;
            const char* notKind = lookups[kind].notKind;
            // The RTP lookups refuse in two stages. The list source is a media source, so the RTP
            // source lookup says " is not a RTP source"; for the sink the same lookup says " is
            // not a media source".
            if (kind == RTP_SINK && !m.takenBy.count(SINK)) notKind = lookups[SINK].notKind;
            if (kind == RTP_SOURCE && !m.takenBy.count(SOURCE)) notKind = lookups[SOURCE].notKind;
            EXPECT_EQ(std::string(env.ResultText()), name + notKind);
        }
    }
    // A name that belongs to no medium gets the same message from each lookup, whatever its kind.
    for (const CLookup& lookup : lookups) {
        EXPECT_EQ(lookup.find("veltrano999"), nullptr);
        EXPECT_STREQ(env.ResultText(), "Medium veltrano999 does not exist");
    }

    Medium::CloseMedium(session);
    Medium::CloseMedium(client);
    // The RTCP instance was made with the sink, so it is closed before the sink.
    Medium::CloseMedium(rtcp);
    Medium::CloseMedium(framed);
    Medium::CloseMedium(source);
    Medium::CloseMedium(sink);
    Medium::CloseMedium(stream);
    Medium::CloseMedium(server);
}
