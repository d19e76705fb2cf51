/*
 * Checks how a media session numbers its tracks, builds its SDP text, derives a range from track
 * durations and settles on a playing scale. Fake tracks give canned answers, so each expected text
 * can be written out in full: Head builds the session part and a test appends the track sections
 * it expects. The fixture holds the environment and closes every session registered in m_vSessions
 * when a test ends.
 */
#include "EngineTestUtil.h"

#include "engine/SocketHelpers.h"
#include "rtsp/ServerMediaSession.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A track with a fixed SDP section, kind, duration and scale answer.
class CFakeTrack : public ServerMediaSubsession {
public:
    static CFakeTrack* createNew(UsageEnvironment& env, const char* sdp, int kind = -1, float duration = 0)
    {
        // The SDP pointer is stored without copying, so the text must outlive the track; the tests
        // pass literals. A null one plays a track that cannot describe itself.
        return new CFakeTrack(env, sdp, kind, duration);
    }

    const char* SdpText(int) override { return m_pszSdp; }
    int PrepareStream(unsigned, const SocketAddress&, NetPort&, NetPort&, int, uint8_t, uint8_t, SocketAddress&,
                      uint8_t&, int&, NetPort&, NetPort&, void*&) override
    {
        // The streaming calls are empty stubs, there because the base class wants them; these
        // tests describe sessions but start no stream.
        return 0;
    }
    void StartStream(unsigned, void*, RTCPHandlerProc*, void*, uint16_t&, uint32_t&) override {}
    int IsEnable() override { return m_fEnabled; }
    int subsessionKind() override { return m_nKind; }
    float Duration() override { return m_fDuration; }
    void AdjustScale(float& scale) override
    {
        // A limit of 0 means any scale is accepted. With a limit of 2, a scale of 3 becomes 2 and
        // 1.5 stays.
        if (m_fMaxScale > 0 && scale > m_fMaxScale) scale = m_fMaxScale;
    }

    int m_fEnabled = 1;
    float m_fMaxScale = 0;

private:
    CFakeTrack(UsageEnvironment& env, const char* sdp, int kind, float duration)
        : ServerMediaSubsession(env), m_pszSdp(sdp), m_nKind(kind), m_fDuration(duration)
    {
    }
    const char* m_pszSdp;
    int m_nKind;
    float m_fDuration;
};

class ServerMediaSessionTest : public ::testing::Test {
protected:
    ~ServerMediaSessionTest() override
    {
        // Runs before the members are destroyed, so the environment e is still alive while the
        // sessions close.
        for (ServerMediaSession* s : m_vSessions) Medium::CloseMedium(s);
    }
    ServerMediaSession* Make(const char* name, int ssm = 0, const char* misc = nullptr)
    {
        ServerMediaSession* s = ServerMediaSession::createNew(e.Env(), name, "the info", "the description", ssm, misc);
        m_vSessions.push_back(s);
        return s;
    }
    std::string Sdp(ServerMediaSession* s, int family = AF_INET, int metadata = 0)
    {
        char* sdp = s->BuildSdp(family, metadata);
        // A failed build shows up as the text "(null)", so a test can compare it like any other
        // result. The caller owns the array, and delete[] accepts null.
        std::string text = sdp ? sdp : "(null)";
        delete[] sdp;
        return text;
    }
    std::string Head(ServerMediaSession* s, const std::string& address, const char* range = "a=range:npt=0-\r\n")
    {
        char origin[64];
        // The session id in the origin line is the creation time, seconds followed by microseconds
        // padded to six digits: 1700000000 s and 42 us give 1700000000000042. It is read from the
        // session itself, so the expected text matches whenever the test runs.
        snprintf(origin, sizeof(origin), "%ld%06ld", (long)s->CreationTime().tv_sec,
                 (long)s->CreationTime().tv_usec);
        return std::string("v=0\r\no=- ") + origin + " 1 IN IP4 " + address +
               "\r\ns=the description\r\ni=the info\r\nt=0 0\r\na=tool:TALVERA Streaming Media v2008.12.19\r\n"
               "a=type:broadcast\r\na=control:*\r\na=ORVIXVer:103\r\n" +
               range + "a=x-qt-text-nam:the description\r\na=x-qt-text-inf:the info\r\n";
    }

    CEngine<> e;
    std::vector<ServerMediaSession*> m_vSessions;
};

} // namespace

TEST_F(ServerMediaSessionTest, NumbersTracksAndTakesEachOnlyOnce)
{
    ServerMediaSession* s = Make("Master-0");
    CFakeTrack* a = CFakeTrack::createNew(e.Env(), "A");
    CFakeTrack* b = CFakeTrack::createNew(e.Env(), "B");
    // A track has no id until a session takes it.
    EXPECT_EQ(a->TrackIdText(), nullptr);
    EXPECT_EQ(s->AppendSubsession(a), 1);
    // The result is a success flag and not a track number, as the second track also gives 1.
    EXPECT_EQ(s->AppendSubsession(b), 1);
    EXPECT_STREQ(a->TrackIdText(), "trackID=1");
    EXPECT_STREQ(b->TrackIdText(), "trackID=2");
    EXPECT_EQ(b->ParentSession(), s);

    ServerMediaSession* other = Make("Slave-0");
    // The track already belongs to s, so the second session refuses it and both counts stay as
    // they were.
    EXPECT_EQ(other->AppendSubsession(a), 0);
    EXPECT_EQ(other->SubsessionCount(), 0u);
    EXPECT_EQ(s->SubsessionCount(), 2u);

    ServerMediaSubsessionIterator it(*s);
    EXPECT_EQ(it.NextSubsession(), a);
    EXPECT_EQ(it.NextSubsession(), b);
    EXPECT_EQ(it.NextSubsession(), nullptr);
    it.Rewind();
    EXPECT_EQ(it.NextSubsession(), a);

    ServerMediaSession* found = nullptr;
    EXPECT_TRUE(ServerMediaSession::FindByName(e.Env(), s->Name(), found));
    EXPECT_EQ(found, s);
    // The track's name is a known medium of the wrong type, so the lookup fails and leaves its
    // reason in the result text.
    EXPECT_FALSE(ServerMediaSession::FindByName(e.Env(), a->Name(), found));
    EXPECT_EQ(std::string(e.Env().ResultText()), std::string(a->Name()) + " is not a 'ServerMediaSession' object");
}

TEST_F(ServerMediaSessionTest, SdpListsTheTracksTheViewerAskedFor)
{
    std::string address = AddrToText(LocalIPv4Address(e.Env()));
    ServerMediaSession* s = Make("Master-0");
    CFakeTrack* off = CFakeTrack::createNew(e.Env(), "m=audio off\r\n");
    off->m_fEnabled = 0;
    s->AppendSubsession(CFakeTrack::createNew(e.Env(), "m=video all\r\n"));
    s->AppendSubsession(off);
    s->AppendSubsession(CFakeTrack::createNew(e.Env(), "m=application plain\r\n", 0));
    s->AppendSubsession(CFakeTrack::createNew(e.Env(), "m=application meta\r\n", 1));

    // A track of kind -1 is listed in both cases, kind 0 when metadata is 0 and kind 1 when it is
    // 1. The disabled track appears in neither.
    EXPECT_EQ(Sdp(s), Head(s, address) + "m=video all\r\nm=application plain\r\n");
    EXPECT_EQ(Sdp(s, AF_INET, 1), Head(s, address) + "m=video all\r\nm=application meta\r\n");

    // A track that cannot describe itself spoils the whole description,
    // unless the viewer would not get it anyway.
    s->AppendSubsession(CFakeTrack::createNew(e.Env(), nullptr, 1));
    EXPECT_EQ(Sdp(s, AF_INET, 0), Head(s, address) + "m=video all\r\nm=application plain\r\n");
    EXPECT_EQ(Sdp(s, AF_INET, 1), "(null)");
}

TEST_F(ServerMediaSessionTest, SessionHeadCarriesSourceFilterAndExtraLines)
{
    std::string address = AddrToText(LocalIPv4Address(e.Env()));
    ServerMediaSession* s = Make("ssm", 1, "a=x-extra:1\r\n");
    s->AppendSubsession(CFakeTrack::createNew(e.Env(), "m=video 0\r\n"));
    std::string head = Head(s, address);
    // A source-specific session gains these two lines just before its range line, while the extra
    // text passed to Make comes after the whole head and before the tracks.
    head.insert(head.find("a=range:"),
                "a=source-filter: incl IN IP4 * " + address + "\r\na=rtcp-unicast: reflection\r\n");
    EXPECT_EQ(Sdp(s), head + "a=x-extra:1\r\nm=video 0\r\n");

    ServerMediaSession* plain = ServerMediaSession::createNew(e.Env());
    // Created directly to get the default arguments, so it has to be registered by hand for the
    // fixture to close it.
    m_vSessions.push_back(plain);
    EXPECT_STREQ(plain->StreamName(), "");
    EXPECT_STREQ(plain->Info(), "TALVERA Streaming Media v");
    EXPECT_STREQ(plain->Description(), "TALVERA Streaming Media v");
    EXPECT_EQ(plain->OwnerTag(), -1);
}

TEST_F(ServerMediaSessionTest, DurationsDecideTheRangeLines)
{
    std::string address = AddrToText(LocalIPv4Address(e.Env()));
    ServerMediaSession* same = Make("same");
    CFakeTrack* a = CFakeTrack::createNew(e.Env(), "m=a\r\n", -1, 5);
    same->AppendSubsession(a);
    same->AppendSubsession(CFakeTrack::createNew(e.Env(), "m=b\r\n", -1, 5));
    // Equal durations become the duration of the stream, and the range then stands once in the
    // session head.
    EXPECT_EQ(same->StreamDuration(), 5);
    EXPECT_EQ(Sdp(same), Head(same, address, "a=range:npt=0-5.000\r\n") + "m=a\r\nm=b\r\n");
    char* range = a->RangeSdpLine();
    // The session already states the range, so the track's own line is empty. It is still an
    // allocated string that must be freed.
    EXPECT_STREQ(range, "");
    delete[] range;

    // Tracks of different lengths: no range for the stream, one per track.
    ServerMediaSession* mixed = Make("mixed");
    CFakeTrack* t10 = CFakeTrack::createNew(e.Env(), "m=a\r\n", -1, 10);
    CFakeTrack* t0 = CFakeTrack::createNew(e.Env(), "m=b\r\n", -1, 0);
    mixed->AppendSubsession(t10);
    mixed->AppendSubsession(CFakeTrack::createNew(e.Env(), "m=c\r\n", -1, 20));
    mixed->AppendSubsession(t0);
    // Differing durations are signalled by the longest one made negative: 10, 20 and 0 give -20.
    EXPECT_EQ(mixed->StreamDuration(), -20);
    EXPECT_EQ(Sdp(mixed), Head(mixed, address, "") + "m=a\r\nm=c\r\nm=b\r\n");
    range = t10->RangeSdpLine();
    EXPECT_STREQ(range, "a=range:npt=0-10.000\r\n");
    delete[] range;
    range = t0->RangeSdpLine();
    // A duration of 0 gives a range with no end, even beside tracks of known length.
    EXPECT_STREQ(range, "a=range:npt=0-\r\n");
    delete[] range;

    CFakeTrack* orphan = CFakeTrack::createNew(e.Env(), "m=x\r\n");
    // Without a parent session there is no stream duration to compare with, so the result is null
    // and not an empty string.
    EXPECT_EQ(orphan->RangeSdpLine(), nullptr);
    // No session took this track, so the test closes it itself.
    Medium::CloseMedium(orphan);
    EXPECT_EQ(Make("empty")->StreamDuration(), 0);
}

TEST_F(ServerMediaSessionTest, ScaleIsOneAllTracksAccept)
{
    ServerMediaSession* s = Make("scale");
    CFakeTrack* fast = CFakeTrack::createNew(e.Env(), "m=a\r\n");
    CFakeTrack* slow = CFakeTrack::createNew(e.Env(), "m=b\r\n");
    fast->m_fMaxScale = 4;
    slow->m_fMaxScale = 2;
    s->AppendSubsession(fast);
    s->AppendSubsession(slow);
    float scale = 1.5f;
    s->AdjustScale(scale);
    // 1.5 lies under both limits, so it comes back unchanged.
    EXPECT_EQ(scale, 1.5f);
    scale = 3;   // 3 and 2: both take 2, the one closest to 1
    s->AdjustScale(scale);
    EXPECT_EQ(scale, 2);

    ServerMediaSession* none = Make("none");
    scale = 3;
    none->AdjustScale(scale);
    // With no track to ask, the scale falls back to normal speed.
    EXPECT_EQ(scale, 1);
}
