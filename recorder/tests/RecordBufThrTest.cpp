// The record buffer thread in this process: windows and the pre-event copy,
// record flags, requests and their replies, the time zone. Runs in an IPC
// namespace of its own (the thread attaches the snapshot and status segments).
#include "NoticeTestUtil.h"
#include "DatagramPeer.h"
#include "MonoClock.h"
#include "RecTestUtil.h"
#include "RecordBufThr.h"
#include "TestNamespace.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/time.h>

namespace {

// Drives a CRecordBufThr by calling its handlers directly with notices and requests, then reads
// its queues, windows, replies and settings. Time is g_nNowNs, moved by hand, so the age of a
// frame and the end of a window are exact; the Motion JPEG check alone reads the wall clock for
// its limit. Each test enters its namespace first and then calls Start(), which builds the
// database, window and thread in that order. What the thread asks of its owner lands in
// CFakeOwner, where the tests look it up.
int64_t g_nNowNs = 0;
void FixedClock(struct timespec* now) { *now = CMonoClock::FromNs(g_nNowNs); }
const int64_t kSecond = 1000000000LL;

// Notes the calls the thread makes on its owner instead of acting on them. Tests change mounted to
// put the card in or take it out.
class CFakeOwner : public CRecordOwner {
public:
    int IsMounted() override { return mounted; }
    void EndCardRecording(int profile) override { stops.push_back(profile); }
    void ResetRecordingAfterWindow(int profile) override { resets.push_back(profile); }
    void ApplyStorageConfig() override { ++applied; }
    void ResetLastTimerEvent() override { ++timerResets; }
    int mounted = 1;
    // One entry per call, in call order, so comparing the whole vector checks the profile and also
    // that there was no second call.
    std::vector<int> stops, resets;
    int applied = 0, timerResets = 0;
};

// The window and the thread are held by pointer because they can only be made in Start(), after
// the clock and the database are in place.
class RecordBufThrTest : public ::testing::Test {
protected:
    // The sql runs on the new database before the thread reads it, so it decides the configuration
    // a test begins with.
    void Start(const std::string& sql)
    {
        g_nNowNs = 1000 * kSecond;
        CMonoClock::SetSource(FixedClock);
        ASSERT_EQ(MakeCameraDatabase(m_root, sql), 0);
        m_pWindow.reset(new CTestWindow());
        m_pThr.reset(new CRecordBufThr());
        ASSERT_EQ(m_pThr->Open(), 0);
        m_pThr->LoadRecordProfiles();
        m_pThr->SetOwner(&m_owner);
    }
    // The thread goes before the window, since the frames it keeps point into the mapped memory.
    // The clock is given back last, so the thread never sees time jump while it is being torn
    // down.
    void TearDown() override
    {
        m_pThr.reset();
        m_pWindow.reset();
        CMonoClock::SetSource(nullptr);
    }
    // A video frame of profile p captured at the current test time.
    void Video(int p, bool key, int codec = 1)
    {
        std::vector<uint8_t> f = key ? KeyFrame(40) : PFrame(30);
        MsgQuendaBuf n = VideoNotice(p, 1, ++m_nSeq, m_pWindow->Place(f), (uint32_t)f.size(), key, codec);
        // Splits the test time into seconds and nanoseconds: 990.3 s becomes 990 and 300000000.
        n.monoTime = {(int32_t)(g_nNowNs / kSecond), (int32_t)(g_nNowNs % kSecond)};
        m_pThr->FrameArrived(&n, QUENDABUF_VIDEO_SIZE);
    }
    void Audio(int profile)
    {
        // 320 bytes are placed for the notice's two parts of 160.
        MsgQuendaBuf n = AudioNotice(profile, 1, 2, m_pWindow->Place(std::vector<uint8_t>(320, 0xFF)));
        n.region = 1;
        n.monoTime = {(int32_t)(g_nNowNs / kSecond), (int32_t)(g_nNowNs % kSecond)};
        m_pThr->FrameArrived(&n, QUENDABUF_AUDIO_SIZE);
    }
    // The id picks the handler: MSG_EventRecordRequest goes to the card's, any other id to the
    // clip's. The event time is the wall clock's now, which the thread has to map to the test's
    // clock.
    void Request(int id, int profile, int kind, int pre, int post, uint16_t flag = 0)
    {
        MsgRecordRequest r = MakeRequest(id, profile, kind, pre, post, flag);
        if (id == MSG_EventRecordRequest) m_pThr->EventRecordRequest(&r.hdr, sizeof(r));
        else m_pThr->FTPFileRequest(&r.hdr, sizeof(r));
    }
    // Takes the entries out of queue q, so a second call returns only what was queued since.
    std::vector<RecFrameEntry> Take(int p, int q)
    {
        std::vector<RecFrameEntry> out;
        RecFrameEntry e;
        while (m_pThr->Stream(p)->TakeFront(q, &e) == 1) out.push_back(e);
        return out;
    }

    CTestRoot m_root;
    CFakeOwner m_owner;
    std::unique_ptr<CTestWindow> m_pWindow;
    std::unique_ptr<CRecordBufThr> m_pThr;
    int m_nSeq = 0;
};

} // namespace

// Frames that arrive while nothing records must still be available later, for the seconds before
// an event. The numbers below follow from frames at 990.0, 990.1 and so on to 1001.9, with key
// frames on whole seconds.
TEST_F(RecordBufThrTest, AnEventWindowStartsAtTheKeyFrameBeforeItsPreEventTimeAndQueuesNothingTwice)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    // With base recording off, only an event window can bring frames into the card queue.
    Start("update SDConfig set RecordingType=0;");
    // 12 s of profile 0 at 10 frames a second, a key frame each second, and
    // profile 1's audio twice a second; no recording yet.
    g_nNowNs = 990 * kSecond;
    for (int i = 0; i < 120; ++i) {
        Video(0, i % 10 == 0);
        if (i % 5 == 0) Audio(1);
        g_nNowNs += kSecond / 10;
    }
    EXPECT_EQ(m_pThr->Stream(0)->Size(CRecDataStream::CARD), 0u);
    EXPECT_EQ(m_pThr->IsCardQueueIdle(0), 1);

    // At 1002: an event of kind 1, 5 s before and 10 s after.
    Request(MSG_EventRecordRequest, 0, 1, 5, 10);
    // This frame at 1002.0 is the first inside the open window; the queue is then expected to hold
    // the earlier frames and this one behind them.
    Video(0, false);
    std::vector<RecFrameEntry> q = Take(0, CRecDataStream::CARD);
    ASSERT_FALSE(q.empty());
    EXPECT_TRUE(q.front().IsKeyVideo());
    // The event at 1002 less 5 seconds is 997, and a key frame was captured at exactly that
    // second, so the copy need not reach further back.
    EXPECT_EQ(q.front().capture.tv_sec, 997);
    EXPECT_EQ(q.front().capture.tv_nsec, 0);
    size_t video = 0, audio = 0;
    int64_t last = 0;
    for (const RecFrameEntry& e : q) {
        int64_t ns = CMonoClock::ToNs(e.capture);
        // Equal times are allowed because a video frame and the audio sent with it share one
        // capture time.
        EXPECT_GE(ns, last);   // in order, none twice
        last = ns;
        if (e.IsVideo()) {
            ++video;
            EXPECT_EQ(e.profile, 0);
            EXPECT_TRUE(e.reasons & REC_EVENT_KIND1);
        } else {
            ++audio;
        }
    }
    EXPECT_EQ(video, 50u + 1);   // 997.0 .. 1001.9 from the ring, and the new frame
    // Audio at 997.0, 997.5 and so on to 1001.5 makes ten. It was sent on profile 1, yet it
    // belongs in profile 0's recording, so audio is not filtered by profile as video is.
    EXPECT_EQ(audio, 10u);

    // Later frames follow one by one: the ring is not copied again.
    g_nNowNs += kSecond / 10;
    Video(0, false);
    EXPECT_EQ(Take(0, CRecDataStream::CARD).size(), 1u);

    // After the window: the card queue goes idle and the recording waits for a key frame.
    g_nNowNs = 1013 * kSecond;
    // The window ended at 1002 + 10 = 1012, so even a key frame at 1013 is not queued.
    Video(0, true);
    EXPECT_TRUE(Take(0, CRecDataStream::CARD).empty());
    EXPECT_EQ(m_pThr->IsCardQueueIdle(0), 1);
    EXPECT_EQ(m_owner.resets, std::vector<int>{0});
}

TEST_F(RecordBufThrTest, ContinuousRecordingQueuesEveryFrameWhileMountedAndMotionJpegOncePerSecond)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    // The database's own first row is left as it is: continuous recording of profile 0.
    Start("");
    Video(0, true);
    Video(0, false);
    Audio(0);
    Video(1, true);   // profile 1 has no base recording
    EXPECT_EQ(Take(0, CRecDataStream::CARD).size(), 3u);
    EXPECT_TRUE(Take(1, CRecDataStream::CARD).empty());
    EXPECT_EQ(m_pThr->GetRecordReasons(CRecordBufThr::GROUP_CARD, 0), REC_CONTINUOUS);

    m_owner.mounted = 0;
    Video(0, true);
    EXPECT_TRUE(Take(0, CRecDataStream::CARD).empty());
    m_owner.mounted = 1;

    // Motion JPEG: the first frame of each wall-clock second.
    struct timeval before, after;
    int queued = 0;
    do {
        Take(0, CRecDataStream::CARD);
        gettimeofday(&before, nullptr);
        // Codec 0 is Motion JPEG. Five frames sent across the turn of a second could queue two, so
        // a try counts only if both clock readings show the same second.
        for (int i = 0; i < 5; ++i) Video(0, true, 0);
        gettimeofday(&after, nullptr);
        queued = (int)Take(0, CRecDataStream::CARD).size();
    } while (before.tv_sec != after.tv_sec);
    EXPECT_EQ(queued, 1);

    // A notice of profile 5 and a bad one are dropped and counted.
    unsigned dropped = m_pThr->NoticesDropped();
    std::vector<uint8_t> f = KeyFrame(10);
    MsgQuendaBuf n = VideoNotice(5, 1, 1, m_pWindow->Place(f), (uint32_t)f.size(), true);
    m_pThr->FrameArrived(&n, QUENDABUF_VIDEO_SIZE);
    // Ten bytes is too short for any notice, so this call fails on its length, whatever the
    // profile says.
    m_pThr->FrameArrived(&n, 10);
    EXPECT_EQ(m_pThr->NoticesDropped(), dropped + 2);
}

// Kind 64 is the manual request: flag 0x100 starts the recording and flag 0 ends it. The profile
// recorded is the one in SDConfig, here 1, not the one in the request.
TEST_F(RecordBufThrTest, ManualRecordingOpensOneWindowAndItsEndStopsTheRecording)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    Start("update SDConfig set RecordingType=0, VideoEncoderID=1;");
    Request(MSG_EventRecordRequest, 3, 64, 0, 0, 0x100);
    // Repeating the start must not stack a second window, or one end request might not be enough
    // to stop.
    Request(MSG_EventRecordRequest, 3, 64, 0, 0, 0x100);
    EXPECT_EQ(m_pThr->WindowCount(CRecordBufThr::GROUP_CARD, 1), 1);
    EXPECT_EQ(m_pThr->WindowCount(CRecordBufThr::GROUP_CARD, 3), 0);
    // A kind-16 window reaches over the whole ring and never expires.
    int reasons = 0;
    int64_t earliest = 0;
    // At second 1000000 this event window, which ends at 2000, is long over, so the scan must
    // report the manual reason alone.
    m_pThr->AddWindow(CRecordBufThr::GROUP_CARD, 1, REC_EVENT_KIND1, 900, 2000);
    EXPECT_EQ(m_pThr->ScanWindows(1, CRecordBufThr::GROUP_CARD, 1000000, &reasons, &earliest), 1);
    EXPECT_EQ(earliest, CRecordBufThr::MANUAL_EARLIEST);
    EXPECT_EQ(reasons, REC_MANUAL);
    // The end request names profile 0, yet the owner is told to stop profile 1, where the manual
    // window is.
    Request(MSG_EventRecordRequest, 0, 64, 0, 0, 0);
    EXPECT_EQ(m_owner.stops, std::vector<int>{1});
    EXPECT_EQ(m_pThr->WindowCount(CRecordBufThr::GROUP_CARD, 1), 0);
    // Unknown kinds and profiles are ignored.
    Request(MSG_EventRecordRequest, 0, 16, 5, 5);
    Request(MSG_EventRecordRequest, 4, 1, 5, 5);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(m_pThr->WindowCount(CRecordBufThr::GROUP_CARD, p), 0);
}

// A clip window stays open until its clip is done, and a further request for that profile is
// refused meanwhile. Other profiles are independent and may be answered in any order.
TEST_F(RecordBufThrTest, ClipRequestsGetOneReplyPerProfileAndASecondIsRefusedWhileOpen)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    Start("");
    CDatagramPeer evt(EP_EVENT), log(EP_LOG), mai(EP_MAIN);
    ASSERT_EQ(m_pThr->Initialize(EP_RECBUFFER, 1), 0);
    Request(MSG_FTPFileRequest, 0, 8, 5, 10);
    Request(MSG_FTPFileRequest, 1, 1, 5, 10);
    // Kind 16 is no clip kind, so no window opens for profile 2.
    Request(MSG_FTPFileRequest, 2, 16, 5, 10);
    EXPECT_EQ(m_pThr->WindowCount(CRecordBufThr::GROUP_CLIP, 0), 1);
    EXPECT_EQ(m_pThr->WindowCount(CRecordBufThr::GROUP_CLIP, 2), 0);
    int reasons = 0;
    m_pThr->ScanWindows(0, CRecordBufThr::GROUP_CLIP, 1000, &reasons, nullptr);
    // Kinds are single bits, and the fourth of them, 8, shows up as REC_EVENT_KIND4 in the
    // reasons.
    EXPECT_EQ(reasons, REC_EVENT_KIND4);
    Request(MSG_FTPFileRequest, 0, 2, 5, 10);   // refused: the first is not done
    EXPECT_EQ(m_pThr->WindowCount(CRecordBufThr::GROUP_CLIP, 0), 1);

    // Profile 1 is named and answered before profile 0, the reverse of the requests, so a reply
    // that mixed up the two would show in its kind or path.
    m_pThr->SetFTPFileName(1, "/tmp/cam_01_20240101_120000.DAT");
    m_pThr->SetFTPFileName(0, "/tmp/cam_00_20240101_120000.DAT");
    ASSERT_GT(m_pThr->SendFTPFileReply(1), 0);
    std::vector<unsigned char> r = evt.Receive(5000);
    ASSERT_EQ(r.size(), sizeof(MsgFileReply));
    MsgFileReply reply;
    memcpy(&reply, r.data(), sizeof(reply));
    EXPECT_EQ(reply.hdr.id, MSG_FTPFileRequest);
    EXPECT_EQ(reply.hdr.flag, 0);
    // The 77 is the echo value MakeRequest() put in the request, handed back unchanged.
    EXPECT_EQ(reply.value12, 77);
    EXPECT_EQ(reply.value16, 1);
    EXPECT_STREQ(reply.path, "/tmp/cam_01_20240101_120000.DAT");
    // The length includes the terminating zero.
    EXPECT_EQ(reply.pathLength, (int)strlen(reply.path) + 1);
    ASSERT_GT(m_pThr->SendFTPFileReply(0), 0);
    r = evt.Receive(5000);
    memcpy(&reply, r.data(), sizeof(reply));
    EXPECT_EQ(reply.value16, 8);   // the kind as received
    EXPECT_STREQ(reply.path, "/tmp/cam_00_20240101_120000.DAT");
    // A clip that could not be named is answered as a failure.
    m_pThr->SetFTPFileName(1, "");
    m_pThr->SendFTPFileReply(1);
    r = evt.Receive(5000);
    memcpy(&reply, r.data(), sizeof(reply));
    EXPECT_EQ(reply.hdr.flag, FILE_REPLY_FAILED);
}

TEST_F(RecordBufThrTest, RecordFlagsComeFromEveryRowAndSettingsFromTheFirst)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    // The new SDConfig row adds profile 2 to the first row's profile 0. Of the events, 3 records
    // to the card and 1 has an FTP server, and either is enough for FLAG_EVENT; the event of 2 has
    // neither and must add nothing.
    Start("insert into SDConfig values (2, 2, '', 0, '', 0, 0, 1, -1, 0);"
          "insert into Event (VideoEncoderID, SDRecording, FTPServerID) values (3, 1, -1); insert into Event (VideoEncoderID, SDRecording, FTPServerID) values (1, 0, 2); insert into Event (VideoEncoderID, SDRecording, FTPServerID) values (2, 0, -1);");
    EXPECT_EQ(m_pThr->GetRecordFlags(0), CRecordBufThr::FLAG_SDCONFIG);
    EXPECT_EQ(m_pThr->GetRecordFlags(1), CRecordBufThr::FLAG_EVENT);
    EXPECT_EQ(m_pThr->GetRecordFlags(2), CRecordBufThr::FLAG_SDCONFIG);
    EXPECT_EQ(m_pThr->GetRecordFlags(3), CRecordBufThr::FLAG_EVENT);
    SDConfigRecord c;
    m_pThr->GetConfig(&c);
    // Had the second row been used, this would be 2.
    EXPECT_EQ(c.VideoEncoderID, 0);
    EXPECT_EQ(c.RecordingType, 1);

    // A failed read keeps what was read before.
    RunSql(m_root.Dir() + "/vuzedi.db", "drop table SDConfig;");
    EXPECT_EQ(m_pThr->LoadSDCardTable(), -1);
    m_pThr->GetConfig(&c);
    EXPECT_EQ(c.RecordingType, 1);
}

TEST_F(RecordBufThrTest, ATimeZoneIsTakenOnlyWhenItNamesAZoneFile)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    Start("");
    // Zone files are looked up under the test root, so this is the only zone that exists here.
    m_root.WriteFile("/usr/share/zoneinfo/Asia/Seoul", "TZif");
    // Builds the same layout as the zone parser's tests: header, length at 8, text at 12. The text
    // must carry its "TMZ" tag, and len counts it.
    auto send = [&](const std::string& text, int32_t len) {
        std::vector<uint8_t> m(12 + text.size() + 1, 0);
        MsgHeader* h = (MsgHeader*)m.data();
        h->id = MSG_ConfigUpdate;
        h->flag = CFG_Time;
        memcpy(m.data() + 8, &len, 4);
        memcpy(m.data() + 12, text.c_str(), text.size());
        m_pThr->ConfigUpdate(h, (int)m.size());
    };
    setenv("TZ", "UTC0", 1);
    send("TMZAsia/Seoul", 13);
    // The leading colon is the POSIX form of TZ whose meaning is left to the system; glibc reads
    // the rest as a zone file's name.
    EXPECT_STREQ(getenv("TZ"), ":Asia/Seoul");
    // TZ is put back behind the thread's back, so a repeated zone that was applied again would
    // overwrite it and be noticed.
    setenv("TZ", "UTC0", 1);
    send("TMZAsia/Seoul", 13);   // the same zone again changes nothing
    EXPECT_STREQ(getenv("TZ"), "UTC0");
    // The first climbs out of the zone folder and the last is an absolute path; the middle one is
    // well formed but has no file, so a good name alone is not enough.
    for (const char* bad : {"TMZ../../../etc/passwd", "TMZEurope/Nowhere", "TMZ/etc/localtime"}) {
        send(bad, (int32_t)strlen(bad));
        EXPECT_STREQ(getenv("TZ"), "UTC0") << bad;
    }
}
