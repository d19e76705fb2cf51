// The real Compressor keeps its settings when the database does not give
// good ones: a table made unreadable by a schema change, or held by another
// process beyond the busy time-out, or a value out of its range. A failed
// read keeps the last good settings, in memory and in the status block,
// says so in the log, and is tried again later; the frame path never waits
// for the database; a refused value is named in the log. Each test runs in
// an IPC namespace of its own (fixed keys).
#include "CodecTestSupport.h"
#include "JpegConsumer.h"
#include "MonoClock.h"
#include "ProcessFixture.h"
#include "TestNamespace.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/shm.h>
#include <vector>

namespace {

// The status block as Compressor keeps it, read-only.
struct StatusBlockView {
    const volatile SharedStatusBlock* block = nullptr;
    StatusBlockView()
    {
        int id = shmget(STATUS_SHM_KEY, STATUS_SHM_SIZE, 0);
        void* at = id < 0 ? (void*)-1 : shmat(id, nullptr, SHM_RDONLY);
        if (at != (void*)-1) block = (const volatile SharedStatusBlock*)at;
    }
    ~StatusBlockView()
    {
        if (block) shmdt((const void*)block);
    }
};

// Waits up to seconds for cond, checked every 50 ms.
bool Eventually(int seconds, const std::function<bool()>& cond)
{
    int64_t end = CMonoClock::NowNs() + (int64_t)seconds * 1000000000LL;
    while (!cond()) {
        if (CMonoClock::NowNs() > end) return false;
        usleep(50000);
    }
    return true;
}

// Takes every datagram reaching the peers for ms, handing each to seen
// with the peer's index: no peer's queue ever fills meanwhile.
void Listen(const std::vector<CDatagramPeer*>& peers, int ms,
            const std::function<void(size_t, const std::vector<unsigned char>&)>& seen)
{
    int64_t end = CMonoClock::NowNs() + (int64_t)ms * 1000000;
    for (int64_t now = CMonoClock::NowNs(); now < end; now = CMonoClock::NowNs()) {
        std::vector<pollfd> fds;
        for (CDatagramPeer* p : peers) fds.push_back(pollfd{p->Fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), (int)((end - now) / 1000000) + 1) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) seen(i, peers[i]->Receive(0));
    }
}

std::string LogText(const std::vector<unsigned char>& d)
{
    if (d.size() <= 12 || ProcessFixture::Header(d).id != MSG_Log) return "";
    return std::string((const char*)d.data() + 12, strnlen((const char*)d.data() + 12, d.size() - 12));
}

// A talk-back data record (2017) that says it carries said bytes of audio
// and carries carried bytes.
struct MsgAudioOutDataBytes {
    std::vector<unsigned char> bytes;
    MsgAudioOutDataBytes(uint16_t said, size_t carried) : bytes(sizeof(MsgHeader) + carried, 0x55)
    {
        MsgHeader h;
        memset(&h, 0, sizeof(h));
        memcpy(h.sender, EP_WEB, 4);
        h.id = MSG_AudioOutData;
        h.flag = said;
        memcpy(bytes.data(), &h, sizeof(h));
    }
};

struct UnreadableCase {
    const char* name;
    const char* breakSql;
    const char* dest;
    uint16_t id, flag;
    const char* logged;   // what the log says of the skipped read
    // What still holds after the message; the block holds what it held before.
    std::function<bool(ProcessFixture&, const SharedStatusBlock& before, const volatile SharedStatusBlock* now)> kept;
};

void PrintTo(const UnreadableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreadableTable : public ::testing::TestWithParam<UnreadableCase> {
};

// The table is made unreadable by a schema change, then its message comes:
// the log names what was skipped, the settings in force and in the status
// block are those of before.
TEST_P(UnreadableTable, KeepsTheLastGoodSettings)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const UnreadableCase& c = GetParam();
    ProcessFixture f;
    f.InstallAnalyticsFirmware();
    f.Start();
    ASSERT_TRUE(f.AwaitStarted({EP_CAMVIDEO, EP_ANALYTICS}));
    ASSERT_TRUE(f.AwaitFrame(0));
    StatusBlockView view;
    ASSERT_NE(view.block, nullptr);
    // Recording of profile 0 and every feature are as the defaults make them.
    ASSERT_TRUE(Eventually(30, [&] { return view.block->recProfile[0] == 1 && view.block->features == 0x0F; }));
    SharedStatusBlock before;
    memcpy(&before, (const void*)view.block, sizeof(before));

    f.Sql(c.breakSql);
    f.Send(c.dest, c.id, c.flag, 0);
    EXPECT_TRUE(f.AwaitLog(c.logged));
    EXPECT_TRUE(c.kept(f, before, view.block));
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableTable,
    ::testing::Values(
        // The recorder keeps receiving the recorded profile's frames; once the
        // table reads again, the next message takes a change.
        UnreadableCase{"SDConfig", "alter table SDConfig rename to SDConfigAway", EP_CAMVIDEO, MSG_ConfigUpdate, CFG_SDConfig,
                       "Fail to read the recording settings (SDConfig, Event)",
                       [](ProcessFixture& f, const SharedStatusBlock&, const volatile SharedStatusBlock* now) {
                           CDatagramPeer rth(EP_RECBUFFER);
                           bool recorded = f.AwaitFrame(0, 0, 30, &rth);
                           f.Sql("alter table SDConfigAway rename to SDConfig; insert into SDConfig values "
                                 "(1, 0, '', 1, '', 1, 1, 1, -1, 0)");
                           f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_SDConfig, 0);
                           bool again = Eventually(30, [&] { return now->recProfile[1] == 1; });
                           return recorded && now->recProfile[0] == 1 && again;
                       }},
        // The defined window still sees the test picture's box pass.
        UnreadableCase{"motiondetect", "alter table motiondetect rename to motiondetectAway", EP_ANALYTICS, MSG_ConfigUpdate,
                       CFG_MotionWindow, "Fail to read the motion windows (motiondetect, QuendaSVAConfig)",
                       [](ProcessFixture&, const SharedStatusBlock&, const volatile SharedStatusBlock* now) {
                           return Eventually(60, [&] { return (now->motion & 0x02) != 0; });
                       }},
        UnreadableCase{"features", "alter table VCA rename to VCAAway", EP_ENCODER,
                       MSG_AudioConfigChanged, 0, "Fail to read the feature settings (Spec, Audio, VCA, PTZConfig)",
                       [](ProcessFixture&, const SharedStatusBlock& before, const volatile SharedStatusBlock* now) {
                           return now->features == before.features;
                       }},
        // A reload of the model's values that fails keeps them: the feature
        // byte made afterwards still has analytics (the model table's 1, where
        // the model's default is 0). The second reload's line shows that the
        // feature message before it was handled.
        UnreadableCase{"Spec", "alter table Spec rename column DynamicProfileSupport to Gone", EP_ENCODER, MSG_Command,
                       CMD_ReloadFont, "Fail to read Spec",
                       [](ProcessFixture& f, const SharedStatusBlock& before, const volatile SharedStatusBlock* now) {
                           f.Send(EP_ENCODER, MSG_AudioConfigChanged, 0, 0);
                           f.Send(EP_ENCODER, MSG_Command, CMD_ReloadFont, 0);
                           return f.AwaitLog("Fail to read Spec") && now->features == before.features;
                       }},
        UnreadableCase{"VideoEncoder", "alter table VideoEncoderExt rename to VideoEncoderExtAway", EP_CAMVIDEO,
                       MSG_ConfigUpdate,
                       CFG_VideoEncoder, "Fail to read the settings of video encoder 0",
                       [](ProcessFixture& f, const SharedStatusBlock&, const volatile SharedStatusBlock*) {
                           return f.AwaitFrame(0, 1280u << 16 | 720);
                       }}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

// Another process holds the database for 6 s while the recording and the
// audio settings change: the frame notices keep going to the recorder, to
// the audio input thread and to a JPEG consumer as before, and the changes
// take effect once the lock is gone, each with a line saying it waited.
TEST(DatabaseHeld, FramePathGoesOnAndChangesComeAfterTheLock)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    // Small pictures: what is timed is the frame path, not the encoding, and
    // on a busy machine the stand-in codec's own encoding of large ones
    // would skip frames however the service forwards them.
    ProcessFixture f("update VideoEncoder set Resolution=2, FrameRate=10, GOPSize=10 where VideoEncoderID in (0, 1); "
                     "update VideoEncoder set Enable=0 where VideoEncoderID=2");
    CDatagramPeer rth(EP_RECBUFFER);
    f.Start();
    ASSERT_TRUE(f.AwaitStarted({EP_CAMVIDEO, EP_ANALYTICS}));
    CJpegConsumer consumer(f.root.RootPath("/tmp"), "J01");
    ASSERT_GE(consumer.Register(EP_CAMVIDEO, 1), 0);
    MsgQuendaBuf first;
    ASSERT_TRUE(consumer.Next(&first, 30000));
    ASSERT_TRUE(f.AwaitFrame(0, 0, 30, &rth));
    ASSERT_TRUE(f.AwaitBound(EP_AUDIOIN));
    StatusBlockView view;
    ASSERT_NE(view.block, nullptr);
    f.Sql("insert into SDConfig values (1, 0, '', 1, '', 1, 1, 1, -1, 0); "
          "update AudioDetect set MinSensitivity=MinSensitivity+1");

    std::vector<std::string> lines;
    int64_t lastRecorded = CMonoClock::NowNs(), lastJpeg = lastRecorded, recordedGap = 0, jpegGap = 0;
    bool flagsKept = true;
    std::vector<CDatagramPeer*> peers = {f.log.get(), f.str.get(), &rth, &consumer.Peer()};
    auto seen = [&](size_t peer, const std::vector<unsigned char>& d) {
        int64_t now = CMonoClock::NowNs();
        if (peer == 0 && !LogText(d).empty()) lines.push_back(LogText(d));
        if (peer == 2 && ProcessFixture::IsVideoNotice(d, 0)) {
            recordedGap = std::max(recordedGap, now - lastRecorded);
            lastRecorded = now;
        }
        if (peer == 3 && d.size() >= sizeof(MsgHeader) && ProcessFixture::Header(d).id == MSG_JPEGFrame) {
            jpegGap = std::max(jpegGap, now - lastJpeg);
            lastJpeg = now;
        }
        flagsKept = flagsKept && view.block->recProfile[0] == 1;
    };
    auto logged = [&](const std::string& text) {
        Listen(peers, 0, seen);
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    {
        // Held until both threads have met it, and six seconds at least.
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_SDConfig, 0);
        f.Send(EP_AUDIOIN, MSG_ConfigUpdate, 0, 0);
        Listen(peers, 6000, seen);
        EXPECT_TRUE(Eventually(60, [&] {
            Listen(peers, 100, seen);
            return logged("[CNV] Database busy: settings kept") && logged("[EAu] Database busy: settings kept");
        }));
    }
    EXPECT_TRUE(Eventually(30, [&] {
        Listen(peers, 100, seen);
        return view.block->recProfile[1] == 1 && logged("[CNV] Settings read after the database was busy for") &&
               logged("[EAu] Settings read after the database was busy for") && logged("Configuration updated (Audio)");
    }));
    EXPECT_TRUE(flagsKept) << "the recording flags of profile 0 were cleared";
    // A frame path that met the lock would stop for the whole busy wait of a
    // read (2.75 s); the gaps are taken where this process receives, so they
    // also hold its own scheduling on a busy machine, which stays well below.
    EXPECT_LT(recordedGap, 2000000000LL) << "frames of profile 0 to Rth paused";
    EXPECT_LT(jpegGap, 2500000000LL) << "JPEG notices paused";
    // Notices the codec core could not hand to "Str" or "Rth" here are the
    // test's own peers' full queues (ten datagrams, a tenth of a second of a
    // busy machine not scheduling this process), not a stalled frame path:
    // the gaps above are what tells that.
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// Settings sent while another process holds the database: the service
// says once that it keeps those in force, and the streams go on with them
// while the lock lasts; once the lock is gone each setting is read (the
// same encoder's messages as one) and applied, with a line saying how long
// it waited: encoder 0's groups, encoder 2's bit rate, a second motion
// window over the first, the audio output turned off in the feature byte.
TEST(DatabaseHeld, SettingsSentDuringTheLockTakeEffectAfterIt)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.InstallAnalyticsFirmware();
    f.Start();
    ASSERT_TRUE(f.AwaitFrame(0));
    StatusBlockView view;
    ASSERT_NE(view.block, nullptr);
    // The analytics run: the test picture's box passes window 0.
    ASSERT_TRUE(Eventually(60, [&] { return (view.block->motion & 0x02) != 0; }));
    f.Sql("update VideoEncoder set GOPSize=10 where VideoEncoderID=0; "
          "update VideoEncoder set BitRate=1024 where VideoEncoderID=2; "
          "insert into motiondetect select 1, X, Y, Width, Height from motiondetect where WindowID=0; "
          "update Audio set Enable=0 where Type=1");
    ASSERT_TRUE(Eventually(30, [&] { return view.block->features == 0x0F; }));

    std::vector<std::string> lines;
    auto logged = [&](const std::string& text) {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return f.Await(*f.log, 60, [&](const std::vector<unsigned char>& d) {
            lines.push_back(LogText(d));
            return lines.back().find(text) != std::string::npos;
        });
    };
    auto groupOf0 = [&](int gop) {
        return f.Await(*f.str, 60, [&](const std::vector<unsigned char>& d) {
            if (!ProcessFixture::IsVideoNotice(d, 0)) return false;
            MsgQuendaBuf n;
            memcpy(&n, d.data(), QUENDABUF_VIDEO_SIZE);
            return n.u.video.gopLength == gop;
        });
    };
    {
        CLockHolder held(CLockHolder::UNTIL_RELEASED);
        f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 0);
        f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 2);
        f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 2);
        f.Send(EP_ANALYTICS, MSG_ConfigUpdate, CFG_MotionWindow, 0);
        ASSERT_TRUE(logged("[CNV] Database busy: settings kept, read again once it is free"));
        ASSERT_TRUE(logged("[EVA] Database busy: settings kept, read again once it is free"));
        // The audio output turned off: the feature byte keeps its bit until the read.
        f.Send(EP_ENCODER, MSG_AudioConfigChanged, 0, 0);
        ASSERT_TRUE(logged("[Enc] Database busy: settings kept, read again once it is free"));
        EXPECT_EQ(view.block->features, 0x0F);
        // The stream goes on as it was while the lock lasts.
        while (!f.str->Receive(0).empty()) {
        }
        EXPECT_TRUE(groupOf0(30));
        EXPECT_EQ(view.block->motion & 0x04, 0);
    }
    EXPECT_TRUE(logged("[CNV] Settings read after the database was busy for "));
    EXPECT_TRUE(logged("[EVA] Settings read after the database was busy for "));
    EXPECT_TRUE(logged("[Enc] Settings read after the database was busy for "));
    EXPECT_TRUE(Eventually(30, [&] { return view.block->features == 0x0B; }));
    EXPECT_TRUE(logged("Configuration Update (Video0), Apply dynamic config change, GOP: 30->10"));
    EXPECT_TRUE(logged("Configuration Update (Video2), Apply dynamic config change, GOP: 15->15, CBR bitrate: 512->1024"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Configuration Update (Video2)") != std::string::npos; }),
              1);
    EXPECT_TRUE(groupOf0(10));
    EXPECT_TRUE(Eventually(60, [&] { return (view.block->motion & 0x04) != 0; })) << "window 1 sees the box";
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// Values out of their range, one after the other, each with message 1 as
// the web front end sends it: each is refused with a line naming table,
// field and value, and encoder 0 goes on with its settings; a good change
// of another encoder after them is taken.
TEST(OutOfRange, ValuesAreRefusedAndTheStreamKeepsItsSettings)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.Start();
    ASSERT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
    std::vector<std::string> lines;
    auto logged = [&](const std::string& text) {
        return f.Await(*f.log, 60, [&](const std::vector<unsigned char>& d) {
            lines.push_back(LogText(d));
            return lines.back().find(text) != std::string::npos;
        });
    };
    const struct {
        const char* set;
        const char* undo;
        const char* logged;
    } cases[] = {
        {"Resolution=99", "Resolution=4", "VideoEncoder Resolution 99 of encoder 0 is out of range: 4 kept"},
        {"BitRate=0", "BitRate=2048", "VideoEncoder BitRate 0 of encoder 0 is out of range: 2048 kept"},
        {"Codec=7", "Codec=1", "VideoEncoder Codec 7 of encoder 0 is out of range: 1 kept"},
        {"QualityType=3", "QualityType=0", "VideoEncoder QualityType 3 of encoder 0 is out of range: 0 kept"},
        {"Enable=2", "Enable=1", "VideoEncoder Enable \"2\" of encoder 0 is out of range: 1 kept"},
    };
    for (const auto& c : cases) {
        f.Sql(std::string("update VideoEncoder set ") + c.set + " where VideoEncoderID=0");
        f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 0);
        EXPECT_TRUE(logged(c.logged)) << c.set;
        f.Sql(std::string("update VideoEncoder set ") + c.undo + " where VideoEncoderID=0");
    }
    f.Sql("update VideoEncoder set BitRate=400 where VideoEncoderID=2");
    f.Send(EP_CAMVIDEO, MSG_ConfigUpdate, CFG_VideoEncoder, 2);
    EXPECT_TRUE(logged("Configuration Update (Video2), Apply dynamic config change, GOP: 15->15, CBR bitrate: 512->400"));
    for (const std::string& l : lines) EXPECT_EQ(l.find("(Video0)"), std::string::npos) << l;
    EXPECT_TRUE(f.AwaitFrame(0, 1280u << 16 | 720));
    ProcessFixture::Seen seen = f.Collect(1000);
    EXPECT_EQ(seen.lastVideo[0].codec, 1);
    EXPECT_TRUE(std::find(seen.stops.begin(), seen.stops.end(), 0) == seen.stops.end());
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

// Malformed values and values out of range that the service refuses, each
// with the message that makes it read them: one log line per refusal,
// naming what was refused; a burst of the same refusal gives no more.
TEST(Refusal, EachIsLoggedAndABurstIsPaced)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    ProcessFixture f;
    f.InstallAnalyticsFirmware();
    f.Start();
    ASSERT_TRUE(f.AwaitStarted({EP_ANALYTICS}));
    ASSERT_TRUE(f.AwaitFrame(0));
    ASSERT_TRUE(f.AwaitBound(EP_AUDIOOUT));
    auto restoreMask = [](ProcessFixture& p) {
        MsgStr m;
        memset(&m, 0, sizeof(m));
        memcpy(m.hdr.sender, EP_PTZ, 4);
        m.hdr.id = MSG_ShowOSD;
        p.ptz->SendTo(EP_CAMVIDEO, &m, 12);
    };
    auto talkBack = [](ProcessFixture& p, uint16_t said, size_t carried) {
        MsgAudioOutDataBytes r(said, carried);
        p.web->SendTo(EP_AUDIOOUT, r.bytes.data(), r.bytes.size());
    };
    const struct {
        const char* sql;
        std::function<void(ProcessFixture&)> send;
        const char* logged;
    } cases[] = {
        {"update QuendaWebOSD set value='2&4&0&0&0&240&352&240&352&0&3&1&1' where key='PMZone'", restoreMask,
         "QuendaWebOSD PMZone \"2&4&0&0&0&240&352&240&352&0&3&1&1\" is malformed: the 1 zones before the fault are drawn"},
        {"update QuendaWebOSD set value='5&4&1&1&1&1&1&1&1&1&4&2&2&2&2&2&2&2&2&4&3&3&3&3&3&3&3&3&4&4&4&4&4&4&4&4&4&4&5&5&5&5"
         "&5&5&5&5' where key='PMZone'",
         restoreMask, "QuendaWebOSD PMZone has 5 zones: the first 4 drawn, 1 dropped"},
        {"update SVAConfig set value='1&1&0&0' where key='Intrusion_Zone'",
         [](ProcessFixture& p) { p.Send(EP_ANALYTICS, MSG_ConfigUpdate, CFG_VCA, 0); },
         "SVAConfig Intrusion_Zone \"1&1&0&0\" is malformed: rule Intrusion is off"},
        {"update QuendaSVAConfig set FDSensitivity=9", [](ProcessFixture& p) { p.Send(EP_ANALYTICS, MSG_ConfigUpdate, CFG_VCA, 0); },
         "QuendaSVAConfig FDSensitivity 9 is out of 1..5"},
        {"insert into motiondetect values (7, 10, 10, 50, 50)",
         [](ProcessFixture& p) { p.Send(EP_ANALYTICS, MSG_ConfigUpdate, CFG_MotionWindow, 0); },
         "motiondetect WindowID 7 refused"},
        {"select 1",
         [&](ProcessFixture& p) {
             p.Send(EP_AUDIOOUT, MSG_ConnectAudioOut, 0, 0);
             talkBack(p, 500, 100);
         },
         "Talk-back record refused: 500 bytes of audio said, 100 carried"},
    };
    for (const auto& c : cases) {
        f.Sql(c.sql);
        c.send(f);
        EXPECT_TRUE(f.AwaitLog(c.logged)) << c.logged;
    }

    // Twenty more refused records, then the end of the talk-back, which the
    // thread takes after them: no further line about them.
    for (int i = 0; i < 20; ++i) talkBack(f, 900, 10);
    f.Send(EP_AUDIOOUT, MSG_DisconnectAudioOut, 0, 0);
    int refusals = 0;
    EXPECT_TRUE(f.Await(*f.log, 60, [&](const std::vector<unsigned char>& d) {
        refusals += LogText(d).find("Talk-back record refused") != std::string::npos;
        return LogText(d).find("Stop audio out") != std::string::npos;
    }));
    EXPECT_EQ(refusals, 0);
    CChildSignal::Child(f.pid, SIGTERM);
    EXPECT_EQ(f.Wait(60), 0);
}

} // namespace
