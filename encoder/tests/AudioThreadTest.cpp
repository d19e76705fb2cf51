// The audio input thread and the audio output threads on a real database
// file, real endpoints and the codec stand-in, each test in an IPC
// namespace of its own (the codec core attaches the status block).
#include "AudEncodeThr.h"
#include "ChildSignal.h"
#include "AudOutIPCThr.h"
#include "AudOutThr.h"
#include "AudioProducer.h"
#include "CVThr.h"
#include "CodecCore.h"
#include "CommonAPI.h"
#include "DatagramPeer.h"
#include "G711Encode.h"
#include "G726Encode.h"
#include "MonoClock.h"
#include "ProcessSpec.h"
#include "QuendaCustomShm.h"
#include "QuendaPhyMemMgmt.h"
#include "TestDatabase.h"
#include "TestNamespace.h"
#include "TestRoot.h"
#include "AudioTestSupport.h"
#include "g711.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The camera/video thread as far as the audio encoders ask it: profile 0 runs.
class TestCV : public CCVThr {
public:
    TestCV()
    {
        sm_pSelf = this;
        SetProfileCount(1);
    }
    ~TestCV() override { sm_pSelf = nullptr; }
};

struct AudioFixture {
    CTestRoot root;
    std::unique_ptr<CQuendaCustomShm> status;
    VCHAN_HANDLE channel = 0;
    std::unique_ptr<TestCV> cv;
    CDatagramPeer str{EP_STREAMER}, enc{EP_ENCODER}, rec{EP_RECORDER}, log{EP_LOG}, mai{EP_MAIN}, web{EP_WEB};

    explicit AudioFixture(const std::string& sql = "")
    {
        root.MakeDirs("/usr/local/orvix");
        root.MakeDirs("/tmp");
        status.reset(new CQuendaCustomShm(STATUS_SHM_LOCK_NAME, STATUS_SHM_LOCK_FILE, STATUS_SHM_KEY, STATUS_SHM_SIZE));
        EXPECT_EQ(0, MakeTestDatabase("vuzedi.db", true, sql));
        CProcessSpec::sm_spec[5] = 1;
        CProcessSpec::sm_spec[6] = 1;
        VChan_CreateInstance(0, &channel);
        cv.reset(new TestCV());
    }
    ~AudioFixture()
    {
        if (CAudOutIPCThr::sm_pSelf) {
            CAudOutIPCThr::sm_pSelf->StopThread();
            CAudOutIPCThr::sm_pSelf->JoinThread();
        }
        CAudOutThr::DestoryInstance();
        CAudEncodeThr::DestoryInstance();
        cv.reset();
        VChan_ReleaseInstance(channel);
    }

    // Every datagram but frame notices that reaches a peer within ms.
    static std::vector<std::vector<unsigned char>> All(CDatagramPeer& p, int ms = 300)
    {
        std::vector<std::vector<unsigned char>> out;
        for (int64_t end = CMonoClock::NowNs() + ms * 1000000LL; CMonoClock::NowNs() < end;) {
            std::vector<unsigned char> d = p.Receive(50);
            if (d.size() >= sizeof(MsgHeader) && ((MsgHeader*)d.data())->id != MSG_QuendaFrame) out.push_back(d);
        }
        return out;
    }
    // The next datagram but frame notices within ms.
    static std::vector<unsigned char> Next(CDatagramPeer& p, int ms)
    {
        for (int64_t end = CMonoClock::NowNs() + ms * 1000000LL; CMonoClock::NowNs() < end;) {
            std::vector<unsigned char> d = p.Receive(100);
            if (d.size() >= sizeof(MsgHeader) && ((MsgHeader*)d.data())->id != MSG_QuendaFrame) return d;
        }
        return {};
    }
    // The log texts within ms.
    std::vector<std::string> Logs(int ms = 300)
    {
        std::vector<std::string> out;
        for (auto& d : All(log, ms)) out.push_back(MsgStrText((MsgStr*)d.data()));
        return out;
    }
    // Waits up to ms for a log text.
    bool WaitLog(const std::string& text, int ms)
    {
        for (int64_t end = CMonoClock::NowNs() + ms * 1000000LL; CMonoClock::NowNs() < end;) {
            std::vector<unsigned char> d = log.Receive(200);
            if (!d.empty() && text == MsgStrText((MsgStr*)d.data())) return true;
        }
        return false;
    }
    void Drain()
    {
        for (CDatagramPeer* p : {&str, &enc, &rec, &log, &mai, &web}) All(*p, 50);
    }
    std::vector<int16_t> Played() { return PlayedSamples(root); }
};

MsgInt Int(uint16_t id, uint16_t flag, int32_t value)
{
    MsgInt m;
    memset(&m, 0, sizeof(m));
    memcpy(m.hdr.sender, EP_WEB, 4);
    m.hdr.id = id;
    m.hdr.flag = flag;
    m.value = value;
    return m;
}

struct ConfigCase {
    const char* name;
    const char* sql;
    bool audioChanged;      // 2009 to "Enc" and "Rec"
    int stopFlag;           // 3001 flag, -1 for none
    int codec;              // codec afterwards
    bool recreated;
    int inputSelect;        // codec chip register 25 afterwards
    bool logged;
};

// Settings before: G.711 µ-law from the microphone, input and output on.
TEST(AudEncodeThr, ConfigurationUpdateOutcomes)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    const ConfigCase cases[] = {
        {"codec only", "UPDATE Audio SET Codec = 3 WHERE Type = 0", false, 0, 3, true, 0xC0, true},
        {"input disabled", "UPDATE Audio SET Enable = 0 WHERE Type = 0", true, 0x100, 0, false, 0xC0, true},
        {"microphone only", "UPDATE Audio SET Mic = 0 WHERE Type = 0", false, -1, 0, false, 0, true},
        {"codec 7 keeps the codec", "UPDATE Audio SET Codec = 7 WHERE Type = 0", false, -1, 0, false, 0xC0, false},
        {"detection only", "UPDATE AudioDetect SET MinSensitivity = 20", false, -1, 0, false, 0xC0, true},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFixture fx;
        CAudEncodeThr* au = CAudEncodeThr::InitInstance();
        ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
        au->SetAudInType();
        ASSERT_NE(nullptr, au->Encoder());
        EXPECT_NE(0u, au->Encoder()->GetResID());
        CAudEncode* before = au->Encoder();
        fx.Drain();
        ASSERT_EQ(0, RunSql("vuzedi.db", c.sql));
        EXPECT_EQ(0, au->ConfigUpdate());

        EXPECT_EQ(c.audioChanged ? 1u : 0u, AudioFixture::All(fx.enc).size());
        EXPECT_EQ(c.audioChanged ? 1u : 0u, AudioFixture::All(fx.rec).size());
        auto stops = AudioFixture::All(fx.str);
        ASSERT_EQ(c.stopFlag < 0 ? 0u : 1u, stops.size());
        if (c.stopFlag >= 0) {
            MsgInt* m = (MsgInt*)stops[0].data();
            EXPECT_EQ(MSG_StopStreamer, m->hdr.id);
            EXPECT_EQ(c.stopFlag, m->hdr.flag);
            EXPECT_EQ(-1, m->value);
        }
        EXPECT_EQ(c.codec, au->Settings().Codec);
        EXPECT_EQ(c.recreated, au->Encoder() != before);
        if (c.codec >= 2) {
            EXPECT_NE(nullptr, dynamic_cast<CG726Encode*>(au->Encoder()));
        }
        EXPECT_NE(0u, au->Encoder()->GetResID());
        EXPECT_EQ(c.inputSelect, CAudioProducer::InputSelect());
        bool logged = false;
        for (const std::string& t : fx.Logs()) logged = logged || t == "Configuration updated (Audio)";
        EXPECT_EQ(c.logged, logged);
    }
}

TEST(AudEncodeThr, FailedSettingsReadLeavesNoEndpointButTheThreadStops)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    AudioFixture fx("DELETE FROM AudioDetect");
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    EXPECT_EQ(-1, au->Initialize(EP_AUDIOIN));
    EXPECT_LT(au->GetSocket(), 0);
    ASSERT_EQ(0, au->StartThread(1));
    // Its loop runs, and StopThread ends it without message 7.
    for (int i = 0; i < 100 && au->GetPassCount() < 3; ++i) usleep(50000);
    EXPECT_GE(au->GetPassCount(), 3u);
    au->StopThread();
    EXPECT_EQ(0, au->JoinThread());
}

// 3000 is answered at "Str", again every 100 ms until "Str" takes it; two-way
// audio on switches to A-law and tells "Str"; bypass and loop-back follow 2007.
TEST(AudEncodeThr, AnswersAndTwoWayAudioOverEndpoints)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    AudioFixture fx;
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
    ASSERT_EQ(0, au->StartThread(1));
    fx.Drain();

    MsgInt req = Int(MSG_SubStreamSpec, 1 << 4, 2);
    ASSERT_GT(fx.web.SendTo(EP_AUDIOIN, &req, sizeof(req)), 0);
    std::vector<unsigned char> d = AudioFixture::Next(fx.str, 3000);
    ASSERT_EQ(sizeof(MsgSubStreamSpec), d.size());
    MsgSubStreamSpec* spec = (MsgSubStreamSpec*)d.data();
    EXPECT_STREQ(EP_AUDIOIN, spec->hdr.sender);
    EXPECT_EQ(MSG_SubStreamSpec, spec->hdr.id);
    EXPECT_EQ(0x10, spec->hdr.flag);
    EXPECT_EQ(2, spec->encoder);
    EXPECT_EQ(0, spec->codec);
    EXPECT_EQ(125000, spec->interval);
    EXPECT_EQ(0u, spec->resolution);

    // Without "Str" the answer waits; the two requests make one chain.
    unlink(EP_STREAMER);
    MsgInt req1 = Int(MSG_SubStreamSpec, 1 << 4, 1);
    fx.web.SendTo(EP_AUDIOIN, &req1, sizeof(req1));
    fx.web.SendTo(EP_AUDIOIN, &req1, sizeof(req1));
    usleep(500000);
    CDatagramPeer str2(EP_STREAMER);
    std::vector<unsigned char> late = AudioFixture::Next(str2, 3000);
    ASSERT_EQ(sizeof(MsgSubStreamSpec), late.size());
    EXPECT_EQ(1, ((MsgSubStreamSpec*)late.data())->encoder);
    EXPECT_TRUE(AudioFixture::Next(str2, 500).empty());

    // Two-way audio on: A-law encoder, bypass on, "Str" told.
    MsgInt on = Int(MSG_Command, CMD_BiAudioOn, 0);
    fx.web.SendTo(EP_AUDIOIN, &on, sizeof(on));
    std::vector<unsigned char> stop = AudioFixture::Next(str2, 3000);
    ASSERT_EQ(sizeof(MsgInt), stop.size());
    EXPECT_EQ(MSG_StopStreamer, ((MsgInt*)stop.data())->hdr.id);
    EXPECT_EQ(-1, ((MsgInt*)stop.data())->value);
    EXPECT_EQ(1, au->IsBypass());
    EXPECT_EQ(1, au->Settings().Codec);
    MsgInt off = Int(MSG_Command, CMD_BiAudioOff, 0);
    fx.web.SendTo(EP_AUDIOIN, &off, sizeof(off));
    for (int i = 0; i < 50 && au->IsBypass(); ++i) usleep(50000);
    EXPECT_EQ(0, au->IsBypass());

    MsgInt bypass = Int(MSG_RequestAudioBypass, 0, 1);
    fx.web.SendTo(EP_AUDIOIN, &bypass, sizeof(bypass));
    for (int i = 0; i < 50 && !au->IsBypass(); ++i) usleep(50000);
    EXPECT_EQ(1, au->IsBypass());

    MsgHeader exit;
    memset(&exit, 0, sizeof(exit));
    memcpy(exit.sender, EP_ENCODER, 4);
    exit.id = MSG_ExitLoop;
    fx.web.SendTo(EP_AUDIOIN, &exit, sizeof(exit));
    fx.web.SendTo(EP_AUDIOOUT, &exit, sizeof(exit));
    EXPECT_EQ(0, CAudOutIPCThr::sm_pSelf->JoinThread());
    EXPECT_EQ(0, au->JoinThread());
}

// The parts of a notice in the codec window, each of the given length.
MsgQuendaBuf PlaceParts(const std::vector<std::vector<uint8_t>>& parts, int codec)
{
    CQuendaPhyMemMgmt* mem = CQuendaPhyMemMgmt::InitInstance();
    MsgQuendaBuf n;
    memset(&n, 0, sizeof(n));
    memcpy(n.hdr.sender, EP_ENCODER, 4);
    n.hdr.id = MSG_QuendaFrame;
    n.region = CCodecCore::AUDIO_REGION;
    n.type = 1;
    n.codec = codec;
    n.partCount = (int32_t)parts.size();
    uint32_t offset = 0x5000000;
    for (size_t i = 0; i < parts.size(); ++i) {
        memcpy((uint8_t*)mem->GetBase() + offset, parts[i].data(), parts[i].size());
        if (i < QUENDA_AUDIO_PARTS) {
            n.u.partOffset[i] = offset;
            n.partLength[i] = (uint32_t)parts[i].size();
        }
        offset += (uint32_t)parts[i].size();
    }
    return n;
}

TEST(AudEncodeThr, NoticeWithNinePartsBypassesItsFirstSeven)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    AudioFixture fx;
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    ASSERT_EQ(0, RunSql("vuzedi.db", "UPDATE AudioDetect SET Enable = 0"));
    ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
    std::vector<std::vector<uint8_t>> parts(9, std::vector<uint8_t>(160, 0x55));
    MsgQuendaBuf n = PlaceParts(parts, 0);
    // Neither bypass nor detection: ignored.
    EXPECT_EQ(-1, au->GotQuendaFrame(&n));
    MsgInt bypass = Int(MSG_RequestAudioBypass, 0, 1);
    au->GotBypassRequest(&bypass);
    ASSERT_NE(nullptr, CAudOutIPCThr::sm_pSelf);
    // The playback thread would take from the queue while the test counts.
    if (CAudOutThr::sm_pSelf) CAudOutThr::sm_pSelf->StopThread();
    CTimedAudQueue& q = CAudOutIPCThr::sm_pSelf->Queue();
    q.Clear();
    EXPECT_EQ(0, au->GotQuendaFrame(&n));
    EXPECT_EQ(7u, q.Size());
    // Another codec than the settings': ignored.
    MsgQuendaBuf other = PlaceParts(parts, 2);
    EXPECT_EQ(-1, au->GotQuendaFrame(&other));
    EXPECT_EQ(7u, q.Size());
    // A part over 1024 bytes is refused by the queue.
    MsgQuendaBuf big = PlaceParts({std::vector<uint8_t>(1025, 1), std::vector<uint8_t>(1024, 2)}, 0);
    q.Clear();
    EXPECT_EQ(0, au->GotQuendaFrame(&big));
    ASSERT_EQ(1u, q.Size());
}

// Parts of the microphone's test tone as the codec core encodes it.
std::vector<std::vector<uint8_t>> TonePart(int64_t firstSample, int samples)
{
    std::vector<int16_t> pcm((size_t)samples);
    for (int i = 0; i < samples; ++i) pcm[(size_t)i] = CAudioProducer::InputSample(firstSample + i, 0);
    std::vector<uint8_t> code((size_t)samples);
    G711_Encode(1, code.data(), pcm.data(), samples * 2);
    return {code};
}

std::string ReadStatus(AudioFixture& fx)
{
    std::ifstream f(fx.root.RootPath("/tmp/ADStatus"));
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(AudEncodeThr, DetectsTheToneAndWritesTheStatusFile)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    AudioFixture fx;
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
    G711_Init();
    CAudioProducer::SetInputSelect(CAudioProducer::INPUT_MIC);
    CAudioProducer::SetInputVolume(80);
    // Within 5 s of the input change nothing is measured.
    EXPECT_EQ(-1, au->CheckAudioDetect(0, TonePart(0, 160)[0].data(), 160));
    au->SetInputChangeTime(CMonoClock::NowNs() - 6000000000LL);

    // Two seconds of 20-ms parts: averages of 25 parts, half a second each;
    // the windows with the beep (the first 200 ms of each second) are loud.
    std::vector<std::string> texts;
    for (int part = 0; part < 100; ++part) {
        auto p = TonePart(part * 160, 160);
        EXPECT_EQ(0, au->CheckAudioDetect(0, p[0].data(), 160));
        if (part % 25 == 24) texts.push_back(ReadStatus(fx));
    }
    ASSERT_EQ(4u, texts.size());
    printf("ADStatus after each average: %s | %s | %s | %s\n", texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
           texts[3].c_str());
    unsigned beep = 0, quiet = 0;
    ASSERT_EQ(2, sscanf(texts[1].c_str(), "%*d/%u/%u/", &quiet, &beep));
    EXPECT_GT(beep, quiet);
    // The default window (25 and up) takes the beep's half second only.
    EXPECT_EQ('1', texts[0][0]);
    EXPECT_EQ('0', texts[1][0]);
    // Newest first.
    EXPECT_EQ(0u, texts[3].find("0/" + std::to_string(quiet) + "/" + std::to_string(beep) + "/"));

    // Disabling detection rewrites the file with the flag 0 alone.
    ASSERT_EQ(0, RunSql("vuzedi.db", "UPDATE AudioDetect SET Enable = 0"));
    au->ConfigUpdate();
    EXPECT_EQ("0/", ReadStatus(fx));
}

TEST(AudEncodeThr, HistoryStaysBoundedWhileTheStatusFileCannotBeWritten)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    AudioFixture fx;
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
    G711_Init();
    au->SetInputChangeTime(CMonoClock::NowNs() - 6000000000LL);
    // A folder where the file should be: every write fails.
    fx.root.MakeDirs("/tmp/ADStatus");
    std::vector<uint8_t> silence(160, 0xFF);
    for (int i = 0; i < 25 * 80; ++i) au->CheckAudioDetect(0, silence.data(), 160);
    rmdir(fx.root.RootPath("/tmp/ADStatus").c_str());
    for (int i = 0; i < 25; ++i) au->CheckAudioDetect(0, silence.data(), 160);
    std::string text = ReadStatus(fx);
    // The flag and 51 values: the new one and the 50 kept.
    EXPECT_EQ(52, std::count(text.begin(), text.end(), '/')) << text;
}

// Connect, data, status and disconnect at "EAO" over real endpoints; what
// plays lands in the loudspeaker's file.
TEST(AudOutIPCThr, PlaysConnectedDataAndRefusesOversizedParts)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    AudioFixture fx;
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
    ASSERT_NE(nullptr, CAudOutIPCThr::sm_pSelf);
    G711_Init();
    fx.Drain();

    MsgHeader connect = {{'W', 'e', 'b', 0}, MSG_ConnectAudioOut, 0};
    fx.web.SendTo(EP_AUDIOOUT, &connect, sizeof(connect));
    EXPECT_TRUE(fx.WaitLog("Start audio out", 3000));
    MsgHeader status = {{'W', 'e', 'b', 0}, MSG_AudioOutStatus, 0};
    fx.web.SendTo(EP_AUDIOOUT, &status, sizeof(status));
    std::vector<unsigned char> reply = fx.web.Receive(3000);
    ASSERT_EQ(sizeof(MsgAudioOutStatus), reply.size());
    MsgAudioOutStatus* s = (MsgAudioOutStatus*)reply.data();
    EXPECT_EQ(1, s->enabled);
    EXPECT_EQ(1, s->busy);
    EXPECT_EQ(1, s->channels);
    EXPECT_EQ(8000, s->sampleRate);

    std::vector<uint8_t> sent;
    for (int r = 0; r < 5; ++r) {
        MsgAudioOutData d;
        memcpy(d.hdr.sender, EP_WEB, 4);
        d.hdr.id = MSG_AudioOutData;
        d.hdr.flag = 960;
        for (int i = 0; i < 960; ++i) d.data[i] = (uint8_t)(r * 960 + i);
        sent.insert(sent.end(), d.data, d.data + 960);
        fx.web.SendTo(EP_AUDIOOUT, &d, 8 + 960);
        usleep(150000);
    }
    // 1025 bytes, and a length beyond the datagram: not played.
    MsgAudioOutData big;
    memset(&big, 0x11, sizeof(big));
    memcpy(big.hdr.sender, EP_WEB, 4);
    big.hdr.id = MSG_AudioOutData;
    big.hdr.flag = 1025;
    std::vector<uint8_t> bytes((uint8_t*)&big, (uint8_t*)&big + 8);
    bytes.resize(8 + 1025, 0x11);
    fx.web.SendTo(EP_AUDIOOUT, bytes.data(), bytes.size());
    big.hdr.flag = 1000;
    fx.web.SendTo(EP_AUDIOOUT, &big, 8 + 100);
    usleep(400000);

    std::vector<int16_t> expected(sent.size());
    G711_Decode(0, expected.data(), sent.data(), (int)sent.size());
    EXPECT_EQ(expected, fx.Played());

    MsgHeader disconnect = {{'W', 'e', 'b', 0}, MSG_DisconnectAudioOut, 0};
    fx.web.SendTo(EP_AUDIOOUT, &disconnect, sizeof(disconnect));
    EXPECT_TRUE(fx.WaitLog("Stop audio out", 3000));
    fx.web.SendTo(EP_AUDIOOUT, &status, sizeof(status));
    reply = fx.web.Receive(3000);
    ASSERT_EQ(sizeof(MsgAudioOutStatus), reply.size());
    EXPECT_EQ(0, ((MsgAudioOutStatus*)reply.data())->busy);
}

pid_t StartNamed(const std::string& path, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

TEST(AudOutIPCThr, WatchdogDisconnectsWhenTheTwoWayAudioProgramEnds)
{
    // A process namespace with its own "/proc": the watchdog sees only this
    // test's processes, not another test's "audio.cgi".
    ORVIX_RUN_IN_NAMESPACE("-ipfm");
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount /proc in the namespace";
    AudioFixture fx;
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
    fx.Drain();
    // A process of that name: sleep under the name "audio.cgi".
    std::string program = fx.root.Dir() + "/audio.cgi";
    ASSERT_EQ(0, symlink("/bin/sleep", program.c_str()));
    pid_t pid = StartNamed(program, {"audio.cgi", "60"});
    ASSERT_GT(pid, 0);
    MsgHeader connect = {{'W', 'e', 'b', 0}, MSG_ConnectAudioOut, 0};
    fx.web.SendTo(EP_AUDIOOUT, &connect, sizeof(connect));
    fx.web.SendTo(EP_AUDIOOUT, &connect, sizeof(connect));
    EXPECT_TRUE(fx.WaitLog("Start audio out", 3000));
    // Alive at the first check: still connected.
    EXPECT_FALSE(fx.WaitLog("Stop audio out", 6500));
    CChildSignal::Child(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(fx.WaitLog("Stop audio out", 12000));
    EXPECT_EQ(0, CAudOutIPCThr::sm_pSelf->IsConnected());
    // One chain for both connects: one disconnect.
    EXPECT_FALSE(fx.WaitLog("Stop audio out", 6000));
}

// The two-way audio stand-in's file plays into the loudspeaker's file as
// ffmpeg decodes it.
TEST(AudOutIPCThr, TwoWayAudioStandInPlaysItsFileAsFfmpegDecodesIt)
{
    ORVIX_RUN_IN_NAMESPACE("-i");
    AudioFixture fx;
    CAudEncodeThr* au = CAudEncodeThr::InitInstance();
    ASSERT_EQ(0, au->Initialize(EP_AUDIOIN));
    std::string file = fx.root.Dir() + "/talk.al", decoded = fx.root.Dir() + "/talk.raw";
    ASSERT_EQ(0, system(("ffmpeg -v error -f lavfi -i sine=frequency=500:duration=2 -ar 8000 -ac 1 -f alaw " + file)
                            .c_str()));
    ASSERT_EQ(0, system(("ffmpeg -v error -f alaw -ar 8000 -ac 1 -i " + file + " -f s16le " + decoded).c_str()));
    pid_t pid = StartNamed(AUDIO_CGI_PATH, {"audio.cgi", file});
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_TRUE(fx.WaitLog("Stop audio out", 3000));
    std::ifstream f(decoded, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> expected(raw.size() / 2);
    memcpy(expected.data(), raw.data(), expected.size() * 2);
    EXPECT_EQ(16000u, expected.size());
    EXPECT_EQ(expected, fx.Played());
}

} // namespace
