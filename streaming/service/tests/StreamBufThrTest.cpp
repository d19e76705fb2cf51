/*
 * Drives the streaming service through its message socket and checks what it does to sub-streams,
 * stored settings and the log. A test delivers a frame notice or a control message, the service
 * handles it before the helper returns, and the test then reads the sub-stream's state or the
 * texts that reached the "Log" peer. Many tests plant a session number first: it survives when a
 * message leaves the stream alone and turns to -1 when the stream is stopped. Settings are changed
 * by SQL in the test database, followed by the message that makes the service read them. The last
 * tests check the SIP registration rules without a service.
 */
#include "NoticeTestUtil.h"
#include "GBTManager.h"
#include "StreamBufThr.h"

#include "DatagramPeer.h"
#include "QuendaPhyMemMgmt.h"
#include "TestDatabase.h"
#include "TestRoot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <sqlite3.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// The process object in this process, with its endpoint bound, a database
// from the simulated camera's settings, a file-backed codec window and
// peers standing for "Log" and "Mai". Messages are delivered through the
// real socket and handled one at a time.
class StreamService : public ::testing::Test {
protected:
    // SQL run while the database is made, before the service first reads it. Fixtures that need
    // other start-up settings override this; SetUp runs after construction, so its call reaches
    // the override.
    virtual std::string ExtraSql() { return ""; }

    void SetUp() override
    {
        // The database and the window come first because the service is initialized on top of
        // both.
        ASSERT_EQ(MakeTestDatabase("vuzedi.db", true, ExtraSql()), 0);
        ASSERT_EQ(CQuendaPhyMemMgmt::CreateStandInWindow(), 0);
        svc = new CStreamBufThr();
        ASSERT_EQ(svc->Initialize("Str"), 0);
    }
    void TearDown() override
    {
        // The service goes before the window that its queued frames lie in. After a SetUp that
        // failed early svc is still null, and deleting null does nothing.
        delete svc;
        CQuendaPhyMemMgmt::ReleaseInstance();
    }

    void Deliver(const void* msg, size_t len)
    {
        // One message is sent and one is handled, so its effects can be checked as soon as this
        // returns. A failed assertion leaves this helper but not the test that called it.
        ASSERT_EQ(sender.SendTo("Str", msg, len), (int)len);
        svc->ProcessMsg();
    }
    // Sends exactly the record size that belongs to the notice's type. A test that wants a short
    // record calls Deliver with its own length.
    void DeliverNotice(const MsgQuendaBuf& n) { Deliver(&n, n.type == 0 ? QUENDABUF_VIDEO_SIZE : QUENDABUF_AUDIO_SIZE); }
    void DeliverInt(int id, int flag, int value, const char* from = "Web")
    {
        MsgInt m;
        memset(&m, 0, sizeof(m));
        // Copies three characters without a terminator, so from must hold at least three; the rest
        // of the field stays zero from the memset. Some messages are judged by this name, as in
        // the StopStreamer test.
        memcpy(m.hdr.sender, from, 3);
        m.hdr.id = (uint16_t)id;
        m.hdr.flag = (uint16_t)flag;
        m.value = value;
        Deliver(&m, sizeof(m));
    }
    // Puts a frame into the window; its offset.
    uint32_t Place(const std::vector<uint8_t>& frame, uint32_t offset)
    {
        // Does not check the offset. The tests keep their frames apart by hand, at 4096, 8192,
        // 65536 and 131072. The bytes have to be in place before the notice is delivered, since
        // the service looks into the frame while handling it.
        memcpy((uint8_t*)CQuendaPhyMemMgmt::InitInstance()->GetBase() + offset, frame.data(), frame.size());
        return offset;
    }
    // A configured H.264 stream on the encoder, one key frame queued.
    void StartH264(int encoder, int generation = 1)
    {
        // Encoders share offset 4096. That does no harm, because the same key frame is written
        // there each time.
        std::vector<uint8_t> key = KeyFrame();
        DeliverNotice(VideoNotice(encoder, generation, 1, Place(key, 4096), key.size(), true));
    }
    // An encoder without this sub-stream yields an all-zero record, which reads as not configured
    // and has session number 0 rather than -1. Use FindSubStream where the difference matters.
    SubStreamSpec Spec(int encoder, int kind)
    {
        SubStreamSpec s;
        memset(&s, 0, sizeof(s));
        CSubStream* sub = svc->FindSubStream(encoder, kind);
        if (sub) sub->GetSpec(&s);
        return s;
    }
    // Texts logged since the last call, each with its level.
    std::vector<std::pair<int, std::string>> Logs(int waitMs = 0)
    {
        std::vector<std::pair<int, std::string>> out;
        for (;;) {
            // waitMs applies to each receive, so the drain ends after that much silence. An empty
            // or undersized message ends it too.
            std::vector<unsigned char> m = log.Receive(waitMs);
            if (m.size() < sizeof(MsgStr)) break;
            const MsgStr* s = reinterpret_cast<const MsgStr*>(m.data());
            out.emplace_back(s->hdr.flag, std::string(s->text));
        }
        return out;
    }
    bool Logged(int level, const std::string& text, int waitMs = 0)
    {
        // Drains the log on the way: texts that do not match are gone afterwards. To check several
        // texts of one step, take them with a single call to Logs.
        for (auto& l : Logs(waitMs))
            if (l.first == level && l.second == text) return true;
        return false;
    }

    // Members are built in this order and before SetUp, so the peers are already listening when
    // the service logs its first text.
    CTestRoot root;
    CDatagramPeer log{"Log"};
    CDatagramPeer mai{"Mai"};
    CDatagramPeer sender{"Tst"};
    CStreamBufThr* svc = nullptr;
};

} // namespace

TEST_F(StreamService, InitReadsTheSettingsAndSaysSo)
{
    // Sent during SetUp, before the test body began, and still waiting in the peer's socket.
    EXPECT_TRUE(Logged(1, "Init Completed"));
    StreamerConfig cfg;
    svc->GetStreamerConfig(&cfg);
    EXPECT_EQ(cfg.RTSPPort, 8554);
    EXPECT_EQ(cfg.TTL, 16);
    EXPECT_EQ(cfg.IPv6Support, 1);
    EXPECT_EQ(cfg.IPFragmentation, 0);
    for (int e = 0; e < 4; ++e) {
        // Encoders 0 to 3 have settings of their own; encoder 5 below stands for one that has none
        // and gets -1.
        MulticastConfig mc;
        ASSERT_EQ(svc->Settings().GetMulticast(e, &mc), 0) << e;
        EXPECT_EQ(mc.MulticastUsage, 0);
        EXPECT_STREQ(mc.audioAddress, mc.videoAddress);   // no audio group of its own
    }
    MulticastConfig mc;
    EXPECT_EQ(svc->Settings().GetMulticast(5, &mc), -1);   // no Stream row
    char alias[64];
    ASSERT_EQ(svc->Settings().GetSensorAlias(0, alias, sizeof(alias)), 0);
    EXPECT_STREQ(alias, "Sensor1");
    EXPECT_EQ(svc->Settings().GetSensorCount(), 1);
    EXPECT_EQ(svc->IsHighFrameRate(), 0);
}

TEST_F(StreamService, VideoNoticesConfigureTheEncoderOncePerGeneration)
{
    StartH264(0);
    SubStreamSpec v = Spec(0, CSubStream::KIND_VIDEO);
    EXPECT_EQ(v.configured, 1);
    EXPECT_EQ(v.codec, 1);
    EXPECT_EQ(v.generation, 1);
    EXPECT_EQ(v.highProfile, 1);
    // The three bytes are profile, constraint flags and level. Profile 0x64 is 100, High, which
    // agrees with highProfile above.
    EXPECT_EQ(v.profileLevelId, 0x648029u);
    // Microseconds per frame: 1000000 / 30 gives 33333.
    EXPECT_EQ(v.interval, 33333);
    EXPECT_STRNE(v.sprop, "");
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->QueueLength(), 1u);
    // A video notice also feeds the encoder's data sub-stream, which is configured and queues the
    // frame as well.
    SubStreamSpec d = Spec(0, CSubStream::KIND_DATA);
    EXPECT_EQ(d.configured, 1);
    EXPECT_EQ(d.codec, 1);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_DATA)->QueueLength(), 1u);
    // Kept to show later that the parameter sets survive a notice of the same generation and come
    // back after a new one.
    const std::string sprop = v.sprop;

    // Same generation: a built stream stays current, also through a GOP
    // change, whose group length the queue takes.
    svc->FindSubStream(0, CSubStream::KIND_VIDEO)->SetSessionNumber(5);
    EXPECT_EQ(v.groupLength, 30);
    std::vector<uint8_t> p = PFrame();
    MsgQuendaBuf regrouped = VideoNotice(0, 1, 2, Place(p, 8192), p.size(), false);
    regrouped.u.video.gopLength = 10;
    DeliverNotice(regrouped);
    v = Spec(0, CSubStream::KIND_VIDEO);
    // Still 5, so a changed group length alone does not make clients start over.
    EXPECT_EQ(v.sessionNumber, 5);
    EXPECT_EQ(v.groupLength, 10);
    EXPECT_EQ(std::string(v.sprop), sprop);

    // New generation: stale, and the parameter sets come from the next key frame.
    DeliverNotice(VideoNotice(0, 2, 1, Place(p, 8192), p.size(), false));
    // This notice carried a P frame, which has no parameter sets, so sprop is empty until
    // StartH264 delivers a key frame of generation 2 below.
    v = Spec(0, CSubStream::KIND_VIDEO);
    EXPECT_EQ(v.sessionNumber, -1);
    EXPECT_EQ(v.generation, 2);
    EXPECT_STREQ(v.sprop, "");
    StartH264(0, 2);
    EXPECT_EQ(std::string(Spec(0, CSubStream::KIND_VIDEO).sprop), sprop);
}

TEST_F(StreamService, HostileNoticesAreDroppedOrBoundedAndCounted)
{
    std::vector<uint8_t> key = KeyFrame();
    MsgQuendaBuf good = VideoNotice(0, 1, 1, Place(key, 4096), key.size(), true);
    // Sent through Deliver so that the length can be cut to 40 bytes; the content itself is valid.
    Deliver(&good, 40);                                                             // short
    // Starts 8 bytes before the end of the window and is 64 long, so 56 bytes would lie beyond it.
    DeliverNotice(VideoNotice(0, 1, 1, CQuendaPhyMemMgmt::WINDOW_SIZE - 8, 64, true)); // outside
    DeliverNotice(VideoNotice(7, 1, 1, 4096, key.size(), true));                    // no Stream row
    std::vector<uint8_t> junk(64, 0x5A);
    DeliverNotice(VideoNotice(1, 1, 1, Place(junk, 65536), junk.size(), true));     // no start code
    DeliverNotice(AudioNotice(0, 1, 9, 131072));                                    // nine parts

    // Each notice breaks one rule, so each counter must stand at exactly one.
    EXPECT_EQ(svc->GetNoticeFaults(NOTICE_SHORT), 1u);
    EXPECT_EQ(svc->GetNoticeFaults(NOTICE_OUTSIDE_WINDOW), 1u);
    EXPECT_EQ(svc->GetNoticeFaults(NOTICE_NO_SUBSTREAM), 1u);
    EXPECT_EQ(svc->GetNoticeFaults(NOTICE_NO_START_CODE), 1u);
    EXPECT_EQ(svc->GetNoticeFaults(NOTICE_AUDIO_PARTS), 1u);
    EXPECT_EQ(svc->FindSubStream(7, CSubStream::KIND_VIDEO), nullptr);
    // The sub-stream exists, unlike encoder 7's, but the frame without a start code was not
    // queued.
    EXPECT_EQ(svc->FindSubStream(1, CSubStream::KIND_VIDEO)->QueueLength(), 0u);
    FrameDescriptor a;
    ASSERT_EQ(svc->FindSubStream(0, CSubStream::KIND_AUDIO)->ReadFrame(&a, nullptr, 0), 0);
    // The nine-part group is cut, not refused: it is queued with seven parts.
    EXPECT_EQ(a.partCount, 7);

    // Each kind is logged once, then only counted.
    Deliver(&good, 40);
    EXPECT_EQ(svc->GetNoticeFaults(NOTICE_SHORT), 2u);
    // Nothing has read the log yet in this test, so this drain covers both short notices and must
    // find a single text.
    int shortLogs = 0;
    for (auto& l : Logs())
        if (l.second == "Frame notice refused or cut: shorter than its record") ++shortLogs;
    EXPECT_EQ(shortLogs, 1);
}

// The fuzzer's findings: an unbounded interval overflowed the group's byte
// budget and the sources' frame durations, a wall time with microseconds out
// of range became a negative RTP time. Such notices leave the stream as it was.
TEST_F(StreamService, NoticesOutsideTheRecordsRangesLeaveTheStreamAsItWas)
{
    StartH264(0);
    std::vector<uint8_t> p = PFrame();
    // This notice and the JPEG one carry new generations, 2 and 3, and the JPEG one another codec.
    // If either were taken, the checks of generation, codec and interval below would show it.
    MsgQuendaBuf unbounded = VideoNotice(0, 2, 2, Place(p, 8192), p.size(), false);
    unbounded.interval = 0x7FFFFFFF;
    unbounded.u.video.gopLength = 255;
    MsgQuendaBuf jpeg = VideoNotice(0, 3, 3, 8192, p.size(), true, 0);
    jpeg.interval = 0x40000000;
    // Same generation as the running stream, so acceptance would show as a second frame in the
    // queue.
    MsgQuendaBuf negativeUs = VideoNotice(0, 1, 4, 8192, p.size(), false);
    negativeUs.wallTime = {1700000000, -5};
    MsgQuendaBuf audio = AudioNotice(0, 1, 2, 131072);
    // One past the largest valid nanosecond value, 999999999.
    audio.monoTime = {10, 1000000000};
    for (const MsgQuendaBuf* n : {&unbounded, &jpeg, &negativeUs, &audio}) DeliverNotice(*n);

    EXPECT_EQ(svc->GetNoticeFaults(NOTICE_OUT_OF_RANGE), 4u);
    SubStreamSpec v = Spec(0, CSubStream::KIND_VIDEO);
    EXPECT_EQ(v.generation, 1);
    EXPECT_EQ(v.codec, 1);
    EXPECT_EQ(v.interval, 33333);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->QueueLength(), 1u);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_AUDIO)->QueueLength(), 0u);
    EXPECT_TRUE(Logged(LOG_LVL_WARNING, "Frame notice refused or cut: interval or capture time out of range"));
}

TEST_F(StreamService, JPEGQualityChangeFlushesTheVideoQueue)
{
    std::vector<uint8_t> jpeg(200, 0xFF);
    Place(jpeg, 4096);
    auto notice = [&](int seq, int q) {
        MsgQuendaBuf n = VideoNotice(1, 1, seq, 4096, jpeg.size(), true, 0);
        n.u.video.jpegQ = (uint8_t)q;
        n.u.video.gopLength = 0;
        return n;
    };
    DeliverNotice(notice(1, 50));
    CSubStream* video = svc->FindSubStream(1, CSubStream::KIND_VIDEO);
    FrameDescriptor d;
    // A read marks the queue as in use. Without a recent reader, pushed frames replace each other
    // and the next two would not add up to a length of 2.
    ASSERT_EQ(video->ReadFrame(&d, nullptr, 0), 0);
    DeliverNotice(notice(2, 50));
    DeliverNotice(notice(3, 50));
    EXPECT_EQ(video->QueueLength(), 2u);
    // Frames 2 and 3 were made at quality 50, so they are thrown away and frame 4 is left alone in
    // the queue.
    DeliverNotice(notice(4, 60));
    EXPECT_EQ(video->QueueLength(), 1u);
    EXPECT_EQ(video->GetJPEGQ(), 60);
    // The quality changes within generation 1 and does not count as a new configuration.
    EXPECT_EQ(Spec(1, CSubStream::KIND_VIDEO).generation, 1);
}

TEST_F(StreamService, AudioFeedsTheAudioOfEveryEncoderThatExists)
{
    StartH264(1);
    StartH264(2);
    // One audio notice serves several encoders: 1 and 2, which video notices brought up, and 0,
    // which had no video here. Encoder 3 gets no audio sub-stream, although its multicast settings
    // can be read.
    DeliverNotice(AudioNotice(0, 4, 2, 131072));
    for (int e : {0, 1, 2}) {
        SubStreamSpec a = Spec(e, CSubStream::KIND_AUDIO);
        EXPECT_EQ(a.configured, 1) << e;
        EXPECT_EQ(a.codec, 0) << e;
        EXPECT_EQ(a.generation, 4) << e;
        EXPECT_EQ(svc->FindSubStream(e, CSubStream::KIND_AUDIO)->QueueLength(), 1u) << e;
    }
    EXPECT_EQ(svc->FindSubStream(3, CSubStream::KIND_AUDIO), nullptr);
}

TEST_F(StreamService, StopStreamerClearsWhatTheSenderDisabled)
{
    // The columns say what is still configured on encoder 1 afterwards. With flag 0x100, "CNV"
    // clears video and data but leaves audio, "EAu" clears all three, and "Web" clears none; with
    // flag 0 "CNV" clears none either. Encoder -1 addresses every encoder, so encoder 0 is stopped
    // too.
    struct Case {
        const char* sender;
        int flag, encoder;
        bool videoConfigured, audioConfigured, dataConfigured;
        bool otherStopped;
    } cases[] = {
        {"CNV", 0x100, 1, false, true, false, false},
        {"EAu", 0x100, 1, false, false, false, false},
        {"Web", 0x100, 1, true, true, true, false},
        {"CNV", 0, 1, true, true, true, false},
        {"CNV", 0x100, -1, false, true, false, true},
    };
    // Rises with each case, so that the audio is configured anew after a case has cleared it.
    int generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " encoder " + std::to_string(c.encoder));
        StartH264(0);
        StartH264(1);
        DeliverNotice(AudioNotice(0, ++generation, 1, 131072));
        // Marked after the notices, because a notice of a new generation sets the session number
        // to -1 by itself.
        for (int e : {0, 1})
            for (int k = 0; k < 3; ++k) svc->FindSubStream(e, k)->SetSessionNumber(9);

        DeliverInt(MSG_StopStreamer, c.flag, c.encoder, c.sender);
        EXPECT_EQ(Spec(1, CSubStream::KIND_VIDEO).configured, c.videoConfigured);
        EXPECT_EQ(Spec(1, CSubStream::KIND_AUDIO).configured, c.audioConfigured);
        EXPECT_EQ(Spec(1, CSubStream::KIND_DATA).configured, c.dataConfigured);
        // Whatever stays configured, the stopped encoder loses its session and its queued frames
        // in all three sub-streams.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(Spec(1, k).sessionNumber, -1);
            EXPECT_EQ(svc->FindSubStream(1, k)->QueueLength(), 0u);
            EXPECT_EQ(Spec(0, k).sessionNumber, c.otherStopped ? -1 : 9);
        }
    }
}

TEST_F(StreamService, FlushStreamsTakesEncodersFromTheMask)
{
    // Bit n stands for encoder n: 0x2 names encoder 1 alone and 0x3 names both. 0xF0 sets bits 4
    // to 7, which name no encoder started here, and flushes nothing.
    struct Case {
        uint32_t mask;
        bool flushed0, flushed1;
    } cases[] = {{0, false, false}, {0x2, false, true}, {0x3, true, true}, {0xF0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // Run again for each mask. No reader is active, so a new key frame replaces one left from
        // the round before and the length stays at 1.
        StartH264(0);
        StartH264(1);
        DeliverInt(MSG_FlushStreams, 0, (int)c.mask);
        EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->QueueLength(), c.flushed0 ? 0u : 1u);
        EXPECT_EQ(svc->FindSubStream(1, CSubStream::KIND_DATA)->QueueLength(), c.flushed1 ? 0u : 1u);
        // Flushing drops frames but leaves the configuration, so the stream can go on with the
        // next frame.
        EXPECT_EQ(Spec(1, CSubStream::KIND_VIDEO).configured, 1);
    }
}

TEST_F(StreamService, ResetAudioStreamsUnconfiguresAudioOnly)
{
    StartH264(0);
    DeliverNotice(AudioNotice(0, 1, 1, 131072));
    // A session number other than -1, so that the check below can tell a reset from a value that
    // was there before.
    svc->FindSubStream(0, CSubStream::KIND_AUDIO)->SetSessionNumber(3);
    DeliverInt(MSG_ResetAudioStreams, 0, 0);
    SubStreamSpec a = Spec(0, CSubStream::KIND_AUDIO);
    EXPECT_EQ(a.configured, 0);
    EXPECT_EQ(a.sessionNumber, -1);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_AUDIO)->QueueLength(), 0u);
    EXPECT_EQ(Spec(0, CSubStream::KIND_VIDEO).configured, 1);
}

TEST_F(StreamService, BoostNoticeNeedsAnEncoderAndARate)
{
    StartH264(0);
    auto boost = [&](int encoder, int rate, int seconds) {
        MsgVidStimpack m;
        memset(&m, 0, sizeof(m));
        memcpy(m.hdr.sender, "CNV", 3);
        m.hdr.id = MSG_VidStimpack;
        m.encoder = encoder;
        m.frameRate = rate;
        m.seconds = seconds;
        Deliver(&m, sizeof(m));
    };
    // An encoder without a sub-stream, a rate of zero and a negative encoder are each ignored,
    // which leaves the interval at 33333.
    boost(4, 10, 5);
    boost(0, 0, 5);
    boost(-1, 10, 5);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->GetFrameInterval(), 33333);
    boost(0, 10, 5);
    // 10 frames a second make 1000000 / 10 = 100000 microseconds.
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->GetFrameInterval(), 100000);
}

TEST_F(StreamService, ConfigUpdateOfUnknownSectionsAndEncodersChangesNothing)
{
    StartH264(0);
    svc->FindSubStream(0, CSubStream::KIND_VIDEO)->SetSessionNumber(4);
    MsgInt m;
    memset(&m, 0, sizeof(m));
    m.hdr.id = MSG_ConfigUpdate;
    m.hdr.flag = CFG_Capture;
    // Called directly instead of through the socket, to see the return value: an unknown section
    // gives -1, while a known section with an encoder that does not exist gives 0 and changes
    // nothing.
    EXPECT_EQ(svc->ConfigUpdate(&m.hdr), -1);
    m.hdr.flag = CFG_Multicast;
    m.value = 9;
    EXPECT_EQ(svc->ConfigUpdate(&m.hdr), 0);
    EXPECT_EQ(Spec(0, CSubStream::KIND_VIDEO).sessionNumber, 4);
}

TEST_F(StreamService, ConfigUpdateStopsWhatTheChangedSettingsTouch)
{
    StartH264(0);
    StartH264(1);
    // Marks both encoders as having a built stream. It is called again before each step that needs
    // both marks, since a stopped encoder is left at -1.
    auto mark = [&] {
        for (int e : {0, 1}) svc->FindSubStream(e, CSubStream::KIND_VIDEO)->SetSessionNumber(7);
    };
    auto stopped = [&](int e) { return Spec(e, CSubStream::KIND_VIDEO).sessionNumber == -1; };

    // TTL: only the encoders that use multicast.
    ASSERT_EQ(RunSql("vuzedi.db", "update Stream set MulticastUsage=1 where VideoEncoderID=1;"
                                  "update Network set TTL=32;"), 0);
    mark();
    // Has to come before the streamer update: that one goes by the stored multicast usage, and
    // encoder 1 is stored as a multicast user only after this message.
    DeliverInt(MSG_ConfigUpdate, CFG_Multicast, 1);   // usage changed: encoder 1 stops
    EXPECT_TRUE(stopped(1));
    EXPECT_FALSE(stopped(0));
    mark();
    DeliverInt(MSG_ConfigUpdate, CFG_Streamer, 0);
    EXPECT_TRUE(stopped(1));
    EXPECT_FALSE(stopped(0));
    StreamerConfig cfg;
    svc->GetStreamerConfig(&cfg);
    EXPECT_EQ(cfg.TTL, 32);

    // An audio group address alone is taken over too.
    ASSERT_EQ(RunSql("vuzedi.db", "update Stream set MulticastIPAddressAud='239.9.9.9' where VideoEncoderID=0;"), 0);
    mark();
    DeliverInt(MSG_ConfigUpdate, CFG_Multicast, 0);
    MulticastConfig mc;
    ASSERT_EQ(svc->Settings().GetMulticast(0, &mc), 0);
    // The address is stored even though the encoder has multicast off; only the restart is spared.
    EXPECT_STREQ(mc.audioAddress, "239.9.9.9");
    EXPECT_FALSE(stopped(0));   // multicast not in use

    // Motion-controlled frames: the encoder stops and its video gets the timer.
    ASSERT_EQ(RunSql("vuzedi.db", "update Stream set EnableMCF=1 where VideoEncoderID=0;"), 0);
    mark();
    DeliverInt(MSG_ConfigUpdate, CFG_Multicast, 0);
    EXPECT_TRUE(stopped(0));
    EXPECT_FALSE(stopped(1));
    EXPECT_TRUE(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->HasMotionTimer());

    // A new RTSP port: every encoder stops and the record takes the port.
    ASSERT_EQ(RunSql("vuzedi.db", "update Network set RTSPPort=9554;"), 0);
    mark();
    // A flag other than CFG_Streamer itself, yet the streaming settings are read for it as well.
    DeliverInt(MSG_ConfigUpdate, CFG_Streamer + 1, 0);
    EXPECT_TRUE(stopped(0));
    EXPECT_TRUE(stopped(1));
    svc->GetStreamerConfig(&cfg);
    EXPECT_EQ(cfg.RTSPPort, 9554);
    EXPECT_TRUE(Logged(1, "Configuration updated (Streaming)"));
}

class StreamServiceNoIPv6 : public StreamService {
    std::string ExtraSql() override { return "update Spec set IPv6Support=0;"; }
};

TEST_F(StreamServiceNoIPv6, IPv6EnableIsIgnoredWithoutSupport)
{
    StartH264(0);
    svc->FindSubStream(0, CSubStream::KIND_VIDEO)->SetSessionNumber(7);
    ASSERT_EQ(RunSql("vuzedi.db", "update Network set IPv6Enable=1;"), 0);
    DeliverInt(MSG_ConfigUpdate, CFG_Address, 0);
    StreamerConfig cfg;
    svc->GetStreamerConfig(&cfg);
    // The database now says 1, but without IPv6 support the stored value stays 0. Nothing has
    // changed for the service, so the stream is left running.
    EXPECT_EQ(cfg.IPv6Enable, 0);
    EXPECT_EQ(Spec(0, CSubStream::KIND_VIDEO).sessionNumber, 7);
}

TEST_F(StreamService, LivenessStopsAfterSevenUnchangedHeartbeats)
{
    // Empties the "Mai" peer and returns how many liveness messages it held, checking the ID and
    // value of each.
    auto liveness = [&] {
        int n = 0;
        for (std::vector<unsigned char> m; !(m = mai.Receive(0)).empty();) {
            const MsgInt* li = reinterpret_cast<const MsgInt*>(m.data());
            EXPECT_EQ(li->hdr.id, MSG_Liveness);
            EXPECT_EQ(li->value, 60000);
            ++n;
        }
        return n;
    };
    // The loop has not run yet: liveness goes on however often it is checked.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(svc->CheckLiveness(), 0);
    EXPECT_EQ(liveness(), 10);

    // Stands for a loop that ran and then hung. The first check meets a new value and the next
    // seven find it unchanged: the first seven calls still send liveness, the eighth returns -1
    // and sends nothing.
    svc->m_nHeartbeat.store(5);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(svc->CheckLiveness(), 0);
    EXPECT_EQ(liveness(), 7);
    EXPECT_EQ(svc->CheckLiveness(), -1);
    EXPECT_EQ(liveness(), 0);
    EXPECT_TRUE(Logged(1, "Network Error\n"));
}

TEST_F(StreamService, RecordingServerStatusWaitsForTheEventServiceAWhile)
{
    struct timeval before;
    gettimeofday(&before, nullptr);
    // No "Evt" endpoint exists yet, so the first attempt fails and the status is kept for a retry.
    EXPECT_EQ(svc->SendRecordingServerStatus(1), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    {
        // Lives in this block alone, so that the endpoint is gone again for the second half of the
        // test.
        CDatagramPeer evt("Evt");
        std::vector<unsigned char> m;
        for (int i = 0; i < 100 && m.empty(); ++i) {
            // The retry happens inside DoOwnTasks and may not be due on the first call, hence the
            // repeated tries.
            svc->DoOwnTasks();
            m = evt.Receive(0);
        }
        ASSERT_EQ(m.size(), sizeof(MsgEvent));
        const MsgEvent* e = reinterpret_cast<const MsgEvent*>(m.data());
        EXPECT_EQ(e->hdr.id, MSG_RecordingServerStatus);
        EXPECT_EQ(e->hdr.flag, 1);
        // The message must carry the time of the event and not that of the retry which delivered
        // it.
        EXPECT_LE(e->time.tv_sec - before.tv_sec, 1);   // the time of the first attempt
    }

    // Without "Evt" for good, the retries end and say so.
    EXPECT_EQ(svc->SendRecordingServerStatus(0), -1);
    // The retries take about 5 s; a loaded machine may stretch them.
    auto start = std::chrono::steady_clock::now();
    bool said = false;
    // Runs until the text appears; the 60 seconds just keep a failure from hanging the test. Each
    // Logged call drains the log, so the result is kept in said.
    while (!said && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        svc->DoOwnTasks();
        said = Logged(2, "Event service unreachable: recording server status dropped");
    }
    EXPECT_TRUE(said);
}

class StreamServiceGBT : public StreamService {
protected:
    // The value '2' is what GetSIPMode reports in these tests.
    std::string ExtraSql() override { return "insert into SpecialFeature values ('SIPGBTSupport', '2');"; }
};

TEST_F(StreamServiceGBT, RunsWithTheGBTDeviceFilledFromItsSettings)
{
    EXPECT_EQ(svc->GetSIPMode(), 2);
    EXPECT_EQ(svc->IsHighFrameRate(), 1);
    EXPECT_FALSE(Logged(LOG_LVL_WARNING, "SIP device not available"));
    SIPConfig sip;
    GBTConfig gbt;
    svc->Settings().GetSIP(&sip);
    svc->Settings().GetGBT(&gbt);
    EXPECT_EQ(sip.localPort, 5060);
    EXPECT_STREQ(gbt.info.deviceType, "IPC");
    EXPECT_STREQ(gbt.info.firmware, "IPC100.1.0.0");
    EXPECT_EQ(gbt.alarm.alarmInputs, 1);
    EXPECT_STREQ(gbt.alarm.input[0].deviceID, "34020000001340000001");
    EXPECT_EQ(gbt.alarm.input[0].dutyState, 1);
    EXPECT_EQ(gbt.keepAlive, 60);
    // The device's manager holds the device ID and the blocks its answers report.
    CGBTManager* manager = CGBTManager::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_STREQ(manager->m_szDeviceID, sip.userID);
    // memcmp covers padding too, so the manager's block has to match the stored one byte for byte,
    // not just field by field.
    EXPECT_EQ(memcmp(&manager->m_info, &gbt.info, sizeof(gbt.info)), 0);
    EXPECT_EQ(memcmp(&manager->m_status, &gbt.alarm, sizeof(gbt.alarm)), 0);
    // Frames flow as without SIP.
    StartH264(0);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->QueueLength(), 1u);
}

class StreamServiceQoS : public StreamService {
    std::string ExtraSql() override
    {
        // Support and values are set together before start-up, so the sub-streams have their DSCP
        // from their first frame on.
        return "insert into SpecialFeature values ('QoSSupport', '1'); update QoS set VideoDSCP=46, AudioDSCP=34;";
    }
};

TEST_F(StreamServiceQoS, SubStreamsMarkTheirSocketsWithTheirDSCP)
{
    StartH264(0);
    DeliverNotice(AudioNotice(0, 1, 1, 131072));
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Reads the mark back from the kernel. v starts at -1, so a failed getsockopt cannot pass for
    // a real value.
    auto tos = [&] {
        int v = -1;
        socklen_t len = sizeof(v);
        getsockopt(sock, IPPROTO_IP, IP_TOS, &v, &len);
        return v;
    };
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->ApplyDSCP(sock), 0);
    // DSCP fills the upper six bits of the TOS byte: 46 << 2 is 184, and 34 << 2 below is 136.
    EXPECT_EQ(tos(), 46 << 2);
    // The same socket is marked again, so the audio value must replace the video one.
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_AUDIO)->ApplyDSCP(sock), 0);
    EXPECT_EQ(tos(), 34 << 2);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_AUDIO)->ApplyDSCP(-1), -1);

    // A changed value rebuilds the server; the sockets then get the new one.
    ASSERT_EQ(RunSql("vuzedi.db", "update QoS set AudioDSCP=10;"), 0);
    svc->FindSubStream(0, CSubStream::KIND_VIDEO)->SetSessionNumber(3);
    DeliverInt(MSG_ConfigUpdate, CFG_QoS, 0);
    // Only the audio value changed, yet the video stream is stopped as well, because the whole
    // server is rebuilt.
    EXPECT_EQ(Spec(0, CSubStream::KIND_VIDEO).sessionNumber, -1);
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_AUDIO)->ApplyDSCP(sock), 0);
    EXPECT_EQ(tos(), 10 << 2);
    close(sock);
}

TEST_F(StreamService, WithoutQoSSupportNoSocketIsMarked)
{
    StartH264(0);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The database has no QoSSupport entry from this fixture, so the call refuses and returns -1.
    EXPECT_EQ(svc->FindSubStream(0, CSubStream::KIND_VIDEO)->ApplyDSCP(sock), -1);
    close(sock);
}

TEST_F(StreamServiceGBT, OnlyAChangedSIPSettingRebuilds)
{
    StartH264(0);
    auto mark = [&] { svc->FindSubStream(0, CSubStream::KIND_VIDEO)->SetSessionNumber(7); };
    auto stopped = [&] { return Spec(0, CSubStream::KIND_VIDEO).sessionNumber == -1; };
    // The stored ports are the GB/T 28181 port; the table's own do not count.
    ASSERT_EQ(RunSql("vuzedi.db", "update SIP set ServerPort=5090, LocalPort=5070;"), 0);
    mark();
    DeliverInt(MSG_ConfigUpdate, CFG_SIP, 0);
    EXPECT_FALSE(stopped());
    ASSERT_EQ(RunSql("vuzedi.db", "update SIP set ServerAddress='192.0.2.9';"), 0);
    // No new mark is needed, since the update before left the session number at 7.
    DeliverInt(MSG_ConfigUpdate, CFG_SIP, 0);
    EXPECT_TRUE(stopped());
    SIPConfig sip;
    svc->Settings().GetSIP(&sip);
    EXPECT_STREQ(sip.server, "192.0.2.9");
    // Still 5060, although the table has held 5090 since the first update.
    EXPECT_EQ(sip.serverPort, 5060);
}

// A settings read that fails (a missing row) changes nothing: no stored
// setting, no stream stopped, and the failure is logged.
TEST_F(StreamServiceGBT, AFailedSettingsReadChangesNothingAndIsLogged)
{
    StartH264(0);
    // Throws away the start-up texts, so that the checks below see just what the failed reads log.
    Logs();
    struct Stored {
        SIPConfig sip;
        GBTConfig gbt;
        StreamerConfig streamer;
    };
    // Snapshots what the service holds in memory. The snapshots are compared with memcmp, so the
    // getters have to fill the whole records, padding included.
    auto stored = [&] {
        Stored s;
        svc->Settings().GetSIP(&s.sip);
        svc->Settings().GetGBT(&s.gbt);
        svc->GetStreamerConfig(&s.streamer);
        return s;
    };
    const Stored before = stored();
    // The GB/T 28181 settings have no section of their own here: they are read with CFG_SIP, so
    // two tables are tested through one message.
    struct Case {
        const char* table;   // its rows are taken away
        int section;
        const char* logged;
    } cases[] = {
        {"SIP", CFG_SIP, "Fail to read the SIP settings: kept as they were"},
        {"GBT", CFG_SIP, "Fail to read the GB/T 28181 settings: kept as they were"},
        {"Network", CFG_Streamer, "Fail to read the streaming settings: kept as they were"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string table = c.table;
        // Moves the rows aside, so the table is still there but the read finds no row.
        ASSERT_EQ(RunSql("vuzedi.db", "create table Kept as select * from " + table + "; delete from " + table + ";"), 0);
        svc->FindSubStream(0, CSubStream::KIND_VIDEO)->SetSessionNumber(7);
        DeliverInt(MSG_ConfigUpdate, c.section, 0);
        // Put back before the checks, so the next case starts from a full database; Kept is
        // dropped because the next case creates it again.
        ASSERT_EQ(RunSql("vuzedi.db", "insert into " + table + " select * from Kept; drop table Kept;"), 0);

        EXPECT_EQ(Spec(0, CSubStream::KIND_VIDEO).sessionNumber, 7) << "a stream was stopped";
        const Stored now = stored();
        EXPECT_EQ(memcmp(&now.sip, &before.sip, sizeof(now.sip)), 0);
        EXPECT_EQ(memcmp(&now.gbt, &before.gbt, sizeof(now.gbt)), 0);
        EXPECT_EQ(memcmp(&now.streamer, &before.streamer, sizeof(now.streamer)), 0);
        EXPECT_TRUE(Logged(LOG_LVL_WARNING, c.logged));
        // A read that fails on a missing row is given up, while one that meets a locked database
        // is put off and tried again.
        EXPECT_EQ(svc->DeferredConfigUpdates(), 0u);
    }
}

// Configuration messages that come while another connection holds the
// database locked change nothing yet and are said once; once the database
// can be read they take effect in the order they came, each saying that it
// waited.
TEST_F(StreamServiceGBT, UpdatesThatMeetALockedDatabaseTakeEffectWhenItIsFree)
{
    StartH264(0);
    svc->FindSubStream(0, CSubStream::KIND_VIDEO)->SetSessionNumber(7);
    // Written before the lock is taken. The service has had no message about it and still holds
    // the old server, which is read next for comparison.
    ASSERT_EQ(RunSql("vuzedi.db", "update SIP set ServerAddress='192.0.2.77'; update Network set TTL=32;"), 0);
    SIPConfig sip;
    svc->Settings().GetSIP(&sip);
    const std::string server = sip.server;
    Logs();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open("vuzedi.db", &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    // Three messages but two sections: the second CFG_SIP joins the one already waiting, so two
    // updates are deferred.
    for (int section : {CFG_SIP, CFG_Streamer, CFG_SIP}) DeliverInt(MSG_ConfigUpdate, section, 0);
    EXPECT_EQ(svc->DeferredConfigUpdates(), 2u);
    EXPECT_EQ(Spec(0, CSubStream::KIND_VIDEO).sessionNumber, 7);
    svc->Settings().GetSIP(&sip);
    EXPECT_EQ(sip.server, server);
    std::vector<std::pair<int, std::string>> said = Logs();
    // One text covers all three messages and names the section that met the lock first.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::make_pair((int)LOG_LVL_WARNING,
                                      std::string("Database busy: configuration update 3006 waits until it can be read")));

    // Closing the connection rolls back its open transaction and so releases the lock.
    sqlite3_close(holder);
    const auto start = std::chrono::steady_clock::now();
    while (svc->DeferredConfigUpdates() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        svc->DoOwnTasks();
    ASSERT_EQ(svc->DeferredConfigUpdates(), 0u);

    EXPECT_EQ(Spec(0, CSubStream::KIND_VIDEO).sessionNumber, -1);
    svc->Settings().GetSIP(&sip);
    EXPECT_STREQ(sip.server, "192.0.2.77");
    StreamerConfig cfg;
    svc->GetStreamerConfig(&cfg);
    EXPECT_EQ(cfg.TTL, 32);
    std::vector<std::string> waited;
    for (auto& l : Logs())
        if (l.second.rfind("Configuration update ", 0) == 0) waited.push_back(l.second.substr(0, 40));
    // 3006 comes first because its first message arrived before the one for 3000.
    EXPECT_EQ(waited, (std::vector<std::string>{"Configuration update 3006 read after wai",
                                                "Configuration update 3000 read after wai"}));
}

// The tables the event loop consults keep their copies while the database
// is locked: a refresh then reads nothing and the copy answers; a lock that
// outlasts more than one refresh is said once.
TEST_F(StreamService, TableCopiesAnswerWhileTheDatabaseIsLocked)
{
    // Fills the copies while the database is free; the later checks need something to fall back
    // on.
    ASSERT_EQ(svc->RefreshTableCopies(), 0);
    Logs();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open("vuzedi.db", &holder), SQLITE_OK);
    // The new level is written but not committed, so the lock stays and the copy must go on
    // answering with the old level, 0.
    ASSERT_EQ(sqlite3_exec(holder, "begin exclusive; update User set Level=1 where UserID='admin';", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(svc->RefreshTableCopies(), -1);
    EXPECT_EQ(svc->Tables().UserLevel("admin"), 0);
    std::vector<std::pair<int, std::string>> said = Logs();
    // Three refreshes fail in a row, but the warning must appear exactly once among the texts.
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         std::make_pair((int)LOG_LVL_WARNING,
                                        std::string("Database busy: viewers are served from the tables' last copies"))),
              1);
    // Makes the level visible and frees the lock; the copy takes it over with the next refresh,
    // not before.
    ASSERT_EQ(sqlite3_exec(holder, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_EQ(svc->RefreshTableCopies(), 0);
    EXPECT_EQ(svc->Tables().UserLevel("admin"), 1);
}

TEST_F(StreamService, HighFrameRateFollowsTheSensor)
{
    ASSERT_EQ(RunSql("vuzedi.db", "update VideoSource set SensorFrameRate=60;"), 0);
    // No configuration message was delivered, so the answer comes from the database at the time of
    // the call. Without a sensor row it is -1, which tells unknown from not high.
    EXPECT_EQ(svc->IsHighFrameRate(), 1);
    ASSERT_EQ(RunSql("vuzedi.db", "delete from VideoSource;"), 0);
    EXPECT_EQ(svc->IsHighFrameRate(), -1);
}

TEST(StreamBufThrRules, SIPRegistrationChoice)
{
    // With gbtEnable off, registering takes SIP enabled, a user and a password; lacking one of
    // them, the choice is to unregister, and the expiry is 3600. With gbtEnable on, an empty user
    // does not matter, an empty password means doing nothing, and the expiry is the GBT one, here
    // 600.
    struct Case {
        int sipEnable;
        const char* user;
        const char* password;
        int gbtEnable, gbtExpiry;
        int action, expiry;
    } cases[] = {
        {1, "", "pw", 0, 0, CSIPRegistration::SIP_UNREGISTER, 3600},
        {1, "cam", "pw", 0, 0, CSIPRegistration::SIP_REGISTER, 3600},   // plain SIP: a real expiry
        {1, "cam", "", 0, 0, CSIPRegistration::SIP_UNREGISTER, 3600},
        {1, "", "pw", 1, 600, CSIPRegistration::SIP_REGISTER, 600},
        {1, "", "", 1, 600, CSIPRegistration::SIP_NOTHING, 600},
        {0, "cam", "pw", 0, 0, CSIPRegistration::SIP_UNREGISTER, 3600},
    };
    for (const Case& c : cases) {
        SIPConfig sip;
        GBTConfig gbt;
        memset(&sip, 0, sizeof(sip));
        memset(&gbt, 0, sizeof(gbt));
        sip.enable = c.sipEnable;
        strcpy(sip.userID, c.user);
        strcpy(sip.password, c.password);
        gbt.enable = c.gbtEnable;
        gbt.expiry = c.gbtExpiry;
        int expiry = 0;
        EXPECT_EQ(CSIPRegistration::Choose(sip, gbt, &expiry), c.action) << c.user << "/" << c.password;
        EXPECT_EQ(expiry, c.expiry);
    }
}

TEST(StreamBufThrRules, KeepAliveIsDueOncePerPeriodAtItsMark)
{
    // The object remembers its mark between calls, so the order of these checks matters. With a
    // period of 60 the marks fall at 6060, 6120 and so on: 6061 is one second late and still
    // counts, while 6125 is five seconds late and does not.
    CSIPRegistration reg;
    EXPECT_FALSE(reg.KeepAliveDue(6000, 60));   // the first check only takes the mark
    EXPECT_FALSE(reg.KeepAliveDue(6030, 60));
    EXPECT_TRUE(reg.KeepAliveDue(6061, 60));
    EXPECT_FALSE(reg.KeepAliveDue(6062, 60));   // sent for this mark already
    EXPECT_FALSE(reg.KeepAliveDue(6125, 60));   // too late past the mark
    EXPECT_FALSE(reg.KeepAliveDue(6180, 60));   // a mark was missed: the count starts over
    EXPECT_TRUE(reg.KeepAliveDue(6241, 60));
    // A period of zero is never due.
    EXPECT_FALSE(reg.KeepAliveDue(6180, 0));
    // The check is aimed at a full second: 30 s less the 250000 µs already gone leaves 29750000
    // µs.
    EXPECT_EQ(CSIPRegistration::NextCheckUs(6000, 250000, 30), 30 * 1000000L - 250000);
}

TEST(StreamBufThrRules, KeepAliveStep)
{
    // The steps listed are the largest divisor below the interval: 30 for 60, 15 for 45, 1 for 7.
    // Checks spaced that way land on each keep-alive mark. An interval of 1 has no smaller divisor
    // and gives 0, as do zero and negative ones.
    struct Case {
        int interval, step;
    } cases[] = {{60, 30}, {45, 15}, {7, 1}, {2, 1}, {1, 0}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) EXPECT_EQ(CSIPRegistration::KeepAliveStep(c.interval), c.step) << c.interval;
}
